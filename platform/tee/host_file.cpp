/*
 * Helpers behind the file services: path mapping through the device root, folder creation,
 * complete writes, and folder syncs that make name changes durable.
 */
#include "host_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fp/devroot.h"

namespace tee_host_file {

int map(const char* device_path, char* out, size_t size) {
  if (device_path == nullptr) return -EINVAL;
  return fp_device_path(device_path, out, size);
}

int make_parent(const char* device_path) {
  const char* slash = strrchr(device_path, '/');
  // "/a" needs no folder and returns 0; "/data/x/f" creates "/data/x".
  if (slash == nullptr || slash == device_path) return 0;
  char folder[4096];
  size_t n = static_cast<size_t>(slash - device_path);
  if (n >= sizeof folder) return -ENAMETOOLONG;
  memcpy(folder, device_path, n);
  folder[n] = '\0';
  return fp_device_mkdirs(folder);
}

int write_all(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  // Retries on EINTR and after partial writes; a write of 0 bytes becomes -EIO.
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

void sync_parent(const char* host_path) {
  char folder[4096];
  size_t n = strlen(host_path);
  // An over-long path skips the sync silently, and open or fsync failures are ignored.
  if (n >= sizeof folder) return;
  memcpy(folder, host_path, n + 1);
  char* slash = strrchr(folder, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  // A path such as "/f" leaves an empty folder name, which means the root.
  int fd = open(folder[0] != '\0' ? folder : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace tee_host_file
