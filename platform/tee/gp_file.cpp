/*
 * Reads and replaces whole files for the persistent-object helpers. Both write forms share
 * write_file, which maps the path, takes one Write step of the fault switches, creates folders,
 * truncates and writes the file, then syncs file and folder. The lambda each form passes decides
 * where the bytes come from. Removal is its own step.
 */
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "file_faults_internal.h"
#include "host_file.h"
#include "tee/gp_storage.h"

using tee_fs_faults::Verdict;

extern "C" int gpFileIO_Read_File(void*, const char* path, uint8_t* buffer, uint32_t size, uint32_t offset,
                                  uint32_t* read_bytes) {
  // Zeroed first, so every error leaves the count at 0, even a read error after some bytes
  // arrived.
  if (read_bytes != nullptr) *read_bytes = 0;
  if (buffer == nullptr && size != 0) return -EINVAL;
  char host[4096];
  int rc = tee_host_file::map(path, host, sizeof host);
  if (rc != 0) return rc;
  int fd = open(host, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  uint32_t done = 0;
  while (done < size) {
    // Loops because pread may return fewer bytes; the position is summed as off_t rather than
    // uint32_t.
    ssize_t n = pread(fd, buffer + done, size - done, static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -errno;
      break;
    }
    // End of file: the bytes read so far are reported without error.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  close(fd);
  if (rc == 0 && read_bytes != nullptr) *read_bytes = done;
  return rc;
}

namespace {

// Replaces the file at `path` with `size` bytes that `put` writes to the open
// descriptor (put(fd, count) writes the first `count`; 0 or a negative errno),
// as one step of the fault switches.
template <typename Put>
int write_file(const char* path, uint32_t size, uint32_t* written_bytes, Put put) {
  if (written_bytes != nullptr) *written_bytes = 0;
  char host[4096];
  int rc = tee_host_file::map(path, host, sizeof host);
  if (rc != 0) return rc;
  tee_fs_faults::Decision d = tee_fs_faults::begin_step(tee_fs_faults::Kind::Write);
  // Returns before folders are created or the file is opened, so the old file stays whole.
  if (d.verdict == Verdict::Fail) return -EIO;
  rc = tee_host_file::make_parent(path);
  if (rc != 0) return rc;
  int fd = open(host, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  uint32_t count = size;
  // Example: size 100 with a torn verdict of 40 writes 40 bytes; a short verdict of 200 writes all
  // 100.
  if ((d.verdict == Verdict::Short || d.verdict == Verdict::Torn) && d.bytes < size) count = d.bytes;
  rc = put(fd, count);
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  if (close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0) tee_host_file::sync_parent(host);
  if (rc != 0) return rc;
  // The torn bytes are already synced; the caller sees -EIO and *written_bytes stays 0.
  if (d.verdict == Verdict::Torn) return -EIO;
  if (written_bytes != nullptr) *written_bytes = count;
  return 0;
}

}  // namespace

extern "C" int gpFileIO_Write_File(void*, const char* path, const uint8_t* buffer, uint32_t size, uint32_t offset,
                                   uint32_t* written_bytes) {
  if (written_bytes != nullptr) *written_bytes = 0;
  if ((buffer == nullptr && size != 0) || offset != 0) return -EINVAL;
  return write_file(path, size, written_bytes,
                    [&](int fd, uint32_t count) { return tee_host_file::write_all(fd, buffer, count); });
}

extern "C" int gpFileIO_Write_File_From(void*, const char* path, uint32_t size, tee_byte_source source, void* arg,
                                        uint8_t* block, uint32_t block_size, uint32_t* written_bytes) {
  if (written_bytes != nullptr) *written_bytes = 0;
  if (source == nullptr || (size != 0 && (block == nullptr || block_size == 0))) return -EINVAL;
  return write_file(path, size, written_bytes, [&](int fd, uint32_t count) {
    // A torn or short write stores the first `count` bytes of the pieces.
    int rc = 0;
    for (uint32_t done = 0; rc == 0 && done < count;) {
      const uint32_t piece = size - done < block_size ? size - done : block_size;
      rc = source(arg, done, block, piece);
      // Example: size 10, block 4, count 6. The first piece of 4 bytes is kept whole, the second
      // keeps 2 of its 4, and the loop then stops, so the source is never asked for bytes 8 and 9.
      const uint32_t keep = count - done < piece ? count - done : piece;
      if (rc == 0) rc = tee_host_file::write_all(fd, block, keep);
      done += piece;
    }
    return rc;
  });
}

extern "C" int gpFileIO_Remove_File(void*, const char* path) {
  char host[4096];
  int rc = tee_host_file::map(path, host, sizeof host);
  if (rc != 0) return rc;
  tee_fs_faults::Decision d = tee_fs_faults::begin_step(tee_fs_faults::Kind::Remove);
  if (d.verdict == Verdict::Fail) return -EIO;
  if (unlink(host) != 0) return -errno;
  tee_host_file::sync_parent(host);
  // A torn verdict removes the file and syncs the folder, then reports -EIO.
  return d.verdict == Verdict::Torn ? -EIO : 0;
}
