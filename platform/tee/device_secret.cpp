/*
 * Keeps fixed-length secrets in host files named by device paths, behind one mutex. Reading a
 * secret that has no file creates one from random bytes with mode 0600 and returns those bytes.
 * Setting a secret overwrites its file. Both paths sync the data to disk before they report
 * success.
 */
#include "tee/device_secret.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_file.h"

namespace {

std::mutex g_mutex;

int host_path(const char* device_path, char* out, size_t size) {
  int rc = tee_host_file::make_parent(device_path);
  if (rc != 0) return rc;
  return tee_host_file::map(device_path, out, size);
}

// The file must hold exactly length bytes; for example, with length 32 a 31-byte or a 33-byte file
// gives -EIO.
int read_exact(int fd, uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  uint8_t extra;
  return read(fd, &extra, 1) == 0 ? 0 : -EIO;  // a longer file is not ours
}

int write_synced(int fd, const uint8_t* data, size_t length) {
  int rc = tee_host_file::write_all(fd, data, length);
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  return rc;
}

}  // namespace

extern "C" int tee_secret_file(const char* device_path, uint8_t* out, uint32_t length) {
  // The 256-byte limit matches the secret buffer used when the file is first created.
  if (device_path == nullptr || out == nullptr || length == 0 || length > 256) return -EINVAL;
  std::lock_guard<std::mutex> lock(g_mutex);
  char path[4096];
  int rc = host_path(device_path, path, sizeof path);
  if (rc != 0) return rc;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    rc = read_exact(fd, out, length);
    close(fd);
    return rc;
  }
  // Any open error other than a missing file is returned without creating anything.
  if (errno != ENOENT) return -errno;
  // First use: fresh random bytes that only this user can read.
  uint8_t secret[256];
  if (getrandom(secret, length, 0) != static_cast<ssize_t>(length)) return -EIO;
  // O_EXCL makes the call fail rather than overwrite a file that appeared after the open above.
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  rc = write_synced(fd, secret, length);
  close(fd);
  if (rc == 0) {
    memcpy(out, secret, length);
    // Syncs the directory so the new file's entry also survives a crash.
    tee_host_file::sync_parent(path);
  } else {
    // A partly written file is removed, so the next call creates the secret again.
    unlink(path);
  }
  memset(secret, 0, sizeof secret);
  return rc;
}

extern "C" int tee_secret_file_set(const char* device_path, const uint8_t* secret, uint32_t length) {
  // There is no upper length bound here; a later tee_secret_file with another length fails its
  // exact-size check.
  if (device_path == nullptr || secret == nullptr || length == 0) return -EINVAL;
  std::lock_guard<std::mutex> lock(g_mutex);
  char path[4096];
  int rc = host_path(device_path, path, sizeof path);
  if (rc != 0) return rc;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  rc = write_synced(fd, secret, length);
  // O_CREAT sets the mode only for a new file, so an existing file gets 0600 here.
  if (rc == 0 && fchmod(fd, 0600) != 0) rc = -errno;
  close(fd);
  return rc;
}

extern "C" int tee_device_secret(uint8_t out[TEE_DEVICE_SECRET_BYTES]) {
  return tee_secret_file(TEE_DEVICE_SECRET_PATH, out, TEE_DEVICE_SECRET_BYTES);
}

extern "C" int tee_device_secret_set(const uint8_t secret[TEE_DEVICE_SECRET_BYTES]) {
  return tee_secret_file_set(TEE_DEVICE_SECRET_PATH, secret, TEE_DEVICE_SECRET_BYTES);
}
