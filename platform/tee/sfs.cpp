/*
 * Runs secure-file calls against host files. Each call maps the secure path to a host path with
 * tee_host_file::map and then works on an ordinary descriptor. Open gives back that descriptor
 * plus one as the handle, so a returned 0 always means the open failed. Every failure stores an
 * errno in one process-wide code that qsee_sfs_error reports. Open reports failure as 0; the other
 * calls report it as TEE_RESULT_FAILED.
 */
#include "tee/sfs.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "host_file.h"
#include "tee/tee_result.h"

namespace {

// Holds the errno of the latest failure. Success never clears it, so it only means something right
// after a call has failed.
std::atomic<int> g_error{0};

int failed(int code) {
  g_error = code;
  return TEE_RESULT_FAILED;
}

// A handle is the host descriptor plus one, so that 0 can mean failure.
int fd_of(int handle) { return handle - 1; }

}  // namespace

extern "C" int qsee_sfs_open(const char* path, int flags) {
  char host[4096];
  int rc = tee_host_file::map(path, host, sizeof host);
  // The parent directory is made only when the open may create the file. The helpers report a
  // negative errno, which is negated before it is stored.
  if (rc == 0 && (flags & O_CREAT) != 0) rc = tee_host_file::make_parent(path);
  if (rc != 0) {
    g_error = -rc;
    return 0;
  }
  // The 0600 mode only matters when O_CREAT makes a new file.
  int fd = open(host, flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    g_error = errno;
    return 0;
  }
  // The parent is synced only on opens that could have created the file.
  if ((flags & O_CREAT) != 0) tee_host_file::sync_parent(host);
  // For example, host descriptor 3 becomes handle 4.
  return fd + 1;
}

extern "C" int qsee_sfs_write(int handle, const uint8_t* data, uint32_t length) {
  if (handle <= 0 || (data == nullptr && length != 0)) return failed(EINVAL);
  int rc = tee_host_file::write_all(fd_of(handle), data, length);
  // Success returns the full requested length.
  return rc != 0 ? failed(-rc) : static_cast<int>(length);
}

extern "C" int qsee_sfs_read(int handle, uint8_t* data, uint32_t length) {
  if (handle <= 0 || (data == nullptr && length != 0)) return failed(EINVAL);
  uint32_t done = 0;
  while (done < length) {
    // EINTR is retried, and end of file stops the loop early. With 40 bytes left in the file, a
    // request for 100 returns 40.
    ssize_t n = read(fd_of(handle), data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int>(done);
}

extern "C" int qsee_sfs_close(int handle) {
  if (handle <= 0) return failed(EBADF);
  int fd = fd_of(handle);
  int rc = 0;
  if (fsync(fd) != 0 && errno != EINVAL && errno != EBADF) rc = errno;  // read-only handles need no sync
  // Close runs even if the sync failed. A close error replaces any sync error.
  if (close(fd) != 0) rc = errno;
  return rc != 0 ? failed(rc) : 0;
}

extern "C" int qsee_sfs_rm(const char* path) {
  char host[4096];
  int rc = tee_host_file::map(path, host, sizeof host);
  if (rc != 0) return failed(-rc);
  if (unlink(host) != 0) return failed(errno);
  // The parent is synced so the removal is recorded in the directory.
  tee_host_file::sync_parent(host);
  return 0;
}

extern "C" int qsee_sfs_error(void) { return g_error; }
