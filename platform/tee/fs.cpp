/*
 * Maps device paths to host paths and forwards open, close, seek and rename to the host calls,
 * turning any failure into the service's failure result. Only rename is a step of the fault
 * switches.
 */
#include "tee/fs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "file_faults_internal.h"
#include "host_file.h"
#include "tee/tee_result.h"

using tee_fs_faults::Verdict;

extern "C" int qsee_fs_open(const char* path, int flags) {
  char host[4096];
  if (tee_host_file::map(path, host, sizeof host) != 0) return TEE_RESULT_FAILED;
  int fd = open(host, flags | O_CLOEXEC, 0600);
  if (fd < 0) return TEE_RESULT_FAILED;
  return fd;
}

extern "C" int qsee_fs_close(int fd) { return close(fd) == 0 ? TEE_RESULT_OK : TEE_RESULT_FAILED; }

extern "C" int64_t qsee_fs_lseek(int fd, int64_t offset, int whence) {
  off_t pos = lseek(fd, static_cast<off_t>(offset), whence);
  if (pos < 0) return TEE_RESULT_FAILED;
  return static_cast<int64_t>(pos);
}

extern "C" int qsee_fs_rename(const char* from, const char* to) {
  char host_from[4096];
  char host_to[4096];
  if (tee_host_file::map(from, host_from, sizeof host_from) != 0 ||
      tee_host_file::map(to, host_to, sizeof host_to) != 0) {
    return TEE_RESULT_FAILED;
  }
  // Mapping fails before this point, so a bad path is not counted as a step.
  tee_fs_faults::Decision d = tee_fs_faults::begin_step(tee_fs_faults::Kind::Rename);
  if (d.verdict == Verdict::Fail) return TEE_RESULT_FAILED;
  if (rename(host_from, host_to) != 0) return TEE_RESULT_FAILED;
  tee_host_file::sync_parent(host_to);
  // A torn verdict lets the rename happen and reach storage, then reports failure to the caller.
  return d.verdict == Verdict::Torn ? TEE_RESULT_FAILED : TEE_RESULT_OK;
}
