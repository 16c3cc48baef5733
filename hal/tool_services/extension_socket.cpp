/*
 * Builds and drives the tool service's UNIX stream sockets, each record holding a socket and both
 * ends of its own cancel pipe. A listening socket is bound either to the host file of a device
 * path or, by bare name, inside a folder opened one component at a time without following links.
 * Accept and from_sockfd wrap connections. Every transfer loops until the exact length has moved,
 * polling the socket and the cancel pipe together before each read or send, so one byte from
 * extension_socket_cancel ends any wait with FP_HAL_CANCELLED. Callers release records with
 * remove_extension_socket.
 */
#include "extension_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "jni_util.h"

namespace {

// A path copied into an address must be shorter than this so its terminating NUL fits: a 107-byte
// path fits, a 108-byte one does not.
constexpr size_t kPathBytes = sizeof(sockaddr_un::sun_path);  // 108

// All three descriptors start at -1, so close_all on a half-built record closes only what was
// actually opened.
extension_socket* new_record() {
  auto* s = static_cast<extension_socket*>(fp_malloc(sizeof(extension_socket)));
  if (s != nullptr) {
    s->sockfd = -1;
    s->cancel_read = -1;
    s->cancel_write = -1;
  }
  return s;
}

// On failure nothing is stored, so both pipe fields stay -1 and the negated errno is returned.
int open_cancel_pipe(extension_socket* s) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  s->cancel_read = fds[0];
  s->cancel_write = fds[1];
  return 0;
}

// Keeps the descriptor's other status flags and adds O_NONBLOCK; a failure of either fcntl returns
// its negated errno.
int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
  return 0;
}

// Resetting every field to -1 makes a second call on the same record close nothing twice.
void close_all(extension_socket* s) {
  if (s->sockfd >= 0) close(s->sockfd);
  if (s->cancel_read >= 0) close(s->cancel_read);
  if (s->cancel_write >= 0) close(s->cancel_write);
  s->sockfd = s->cancel_read = s->cancel_write = -1;
}

// Binds fd to `name` inside the folder open as `dir`, through the folder's
// descriptor ("/proc/self/fd/N/name"): the address names that folder's file
// however long its path, and whatever its path names by now.
int bind_in_folder(int fd, int dir, const char* name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // For folder descriptor 12 and name "sock" this writes "/proc/self/fd/12/sock" (21 bytes); a
  // result that fills the whole array was truncated and is refused.
  int n = snprintf(addr.sun_path, kPathBytes, "/proc/self/fd/%d/%s", dir, name);
  if (n <= 0 || static_cast<size_t>(n) >= kPathBytes) return -ENAMETOOLONG;
  // A socket file left by an earlier run would make bind fail with EADDRINUSE; the unlink's own
  // result is ignored because a missing file is the usual case.
  unlinkat(dir, name, 0);
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -errno;
}

// Binds fd to the host file of a device path. The device root makes host
// paths longer than the device path; when the host path does not fit the
// address, the socket is bound through the descriptor of its folder.
int bind_host_path(int fd, const char* host) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length test leaves room for the NUL, so the path is copied whole into the address and
  // bound directly.
  if (strlen(host) < kPathBytes) {
    memcpy(addr.sun_path, host, strlen(host) + 1);
    unlink(host);
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -errno;
  }
  const char* slash = strrchr(host, '/');
  char folder[4096];
  // The folder is the host path up to its last slash: "/a/b/sock" gives "/a/b", and "/sock" gives
  // an empty string, which the next line turns into "/".
  snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - host), host);
  int dir = open(folder[0] != '\0' ? folder : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -errno;
  // Only the part after the last slash is bound, relative to the opened folder.
  int rc = bind_in_folder(fd, dir, slash + 1);
  close(dir);
  return rc;
}

// Opens the folder `name` inside `dir` without following a symbolic link,
// creating it (mode `mode`) when it is missing. `flags` adds O_PATH or
// O_RDONLY. The descriptor, or a negative errno; a symbolic link or a file
// in its place is logged.
int open_folder_at(int dir, const char* name, mode_t mode, int flags, const char* device_path) {
  const int how = flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, name, how);
  // Only a missing entry is created; any other failure goes straight to the error report below.
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is accepted because another process may create the folder between the openat and the
    // mkdirat; the reopen uses the same O_NOFOLLOW flags, so a link put there in the meantime is
    // still refused.
    if (mkdirat(dir, name, mode) != 0 && errno != EEXIST) {
      int err = -errno;
      FP_LOGE(" extension_socket cannot create %s: %d", device_path, err);
      return err;
    }
    fd = openat(dir, name, how);
  }
  if (fd >= 0) return fd;
  int err = -errno;
  // The fstatat only chooses the log line: the returned code stays the openat's errno (ELOOP for a
  // link).
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    FP_LOGE(" extension_socket %s is a symbolic link: refused", device_path);
  } else {
    FP_LOGE(" extension_socket %s cannot be opened as a folder: %d", device_path, err);
  }
  return err;
}

// Each step runs only after the previous one succeeded; the first failure is logged and returned,
// leaving any descriptors already opened in s for the caller's close_all. A non-negative dir means
// name is a bare name inside that folder; -1 means name is a full host path. The backlog is one
// pending connection.
int listen_on(extension_socket* s, int dir, const char* name) {
  int rc;
  s->sockfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->sockfd < 0) {
    rc = -errno;
    FP_LOGE(" extension_socket socket create error: %d", rc);
  } else if ((rc = set_nonblocking(s->sockfd)) != 0) {
    FP_LOGE(" extension_socket socket create error: %d", rc);
  } else if ((rc = dir >= 0 ? bind_in_folder(s->sockfd, dir, name) : bind_host_path(s->sockfd, name)) != 0) {
    FP_LOGE(" extension_socket bind error: %d", rc);
  } else if (listen(s->sockfd, 1) != 0) {
    rc = -errno;
    FP_LOGE(" extension_socket listen error: %d", rc);
  } else if ((rc = open_cancel_pipe(s)) != 0) {
    FP_LOGE(" extension_socket pipe error: %d", rc);
  }
  return rc;
}

// One exact-length transfer loop for both directions.
template <typename Io>
int32_t transfer(extension_socket* s, size_t length, int16_t events, Io io, const char* what) {
  size_t done = 0;
  while (done < length) {
    // Anything but the requested mask (hang-up, cancellation or a negated errno) ends the transfer
    // with that value unchanged.
    int32_t rc = poll_extension_socket(s, events);
    if (rc != events) return rc;
    ssize_t n = io(done);
    // A read that returns 0 means the peer closed the connection before the full length arrived.
    if (n == 0) return FP_HAL_NOT_DONE;
    if (n < 0) {
      // The socket may be non-blocking and readiness may not last until the call, so these errors
      // go back to polling instead of failing.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      int err = -errno;
      if (enable_logd_in_release_mode.load() != 0) FP_LOGD(" extension_socket %s failed: %d", what, err);
      return err;
    }
    // Partial transfers accumulate: a 10-byte read answered with 6 and then 4 bytes makes two
    // passes.
    done += static_cast<size_t>(n);
  }
  return 0;
}

void log_transfer(const char* what, const void* buffer, size_t length, int32_t rc) {
  if (enable_logd_in_release_mode.load() == 0) return;
  if (rc == 0) {
    uint32_t first = 0;
    // Fewer than four bytes leave the missing bytes of the word zero; a zero length logs a first
    // word of 0.
    memcpy(&first, buffer, length < 4 ? length : 4);
    FP_LOGD(" extension_socket %s %zu bytes, first word 0x%x", what, length, first);
  } else {
    FP_LOGD(" extension_socket %s result %d", what, rc);
  }
}

}  // namespace

extern "C" {

extension_socket* extension_socket_create(const char* path) {
  extension_socket* s = new_record();
  if (s == nullptr) return nullptr;
  // Only the device path is measured here; its host path may be longer and is then bound through
  // its folder.
  if (path == nullptr || strlen(path) >= kPathBytes) {
    FP_LOGE(" extension_socket socket path too long");
    fp_free(s);
    errno = EOVERFLOW;
    return nullptr;
  }
  char host[4096];
  // fp_device_path gives the host path of the device path below the device root; its non-zero
  // result is logged and the record freed.
  int rc = fp_device_path(path, host, sizeof host);
  if (rc != 0) {
    FP_LOGE(" extension_socket bind error: %d", rc);
    fp_free(s);
    return nullptr;
  }
  // -1 selects binding by host path.
  if (listen_on(s, -1, host) == 0) return s;
  close_all(s);
  fp_free(s);
  return nullptr;
}

int extension_socket_open_folder(const char* device_path, mode_t mode) {
  const char* root = fp_device_root();
  // Only absolute device paths are accepted, and only when a device root exists.
  if (device_path == nullptr || device_path[0] != '/' || root == nullptr) return -EINVAL;
  char path[4096];
  // The copy is needed because strtok_r writes NULs into the string it splits.
  if (snprintf(path, sizeof path, "%s", device_path) >= static_cast<int>(sizeof path)) return -ENAMETOOLONG;
  // The device root is the platform's; every folder below it is checked.
  int dir = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -errno;
  char* save = nullptr;
  // Empty components collapse, so "/data//x" gives "data" then "x"; "/" alone gives no component
  // and is refused.
  char* name = strtok_r(path, "/", &save);
  if (name == nullptr) {
    close(dir);
    return -EINVAL;
  }
  for (;;) {
    // The next component is fetched first so the loop knows whether the current one is the last,
    // which gets the caller's mode and a readable descriptor.
    char* next = strtok_r(nullptr, "/", &save);
    // "." and ".." are refused so the walk can neither leave the device root nor revisit a folder
    // it already checked.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      close(dir);
      return -EINVAL;
    }
    // Parents missing on a host root are made as the other services make
    // theirs; only the last one must be ours.
    int fd = open_folder_at(dir, name, next == nullptr ? mode : 0770, next == nullptr ? O_RDONLY : O_PATH,
                            device_path);
    // The parent's descriptor is closed once the child is opened or has failed, so at most one
    // folder stays open at the end.
    close(dir);
    if (fd < 0) return fd;
    dir = fd;
    if (next == nullptr) break;
    name = next;
  }
  struct stat st {};
  // The owner is read from the opened descriptor, so the check applies to the very folder that was
  // walked to.
  if (fstat(dir, &st) != 0) {
    int err = -errno;
    close(dir);
    return err;
  }
  // A folder another user made beforehand stays theirs: they could delete
  // or replace the socket in it.
  if (st.st_uid != geteuid()) {
    FP_LOGE(" extension_socket %s is owned by uid %u, not by this service's %u: refused", device_path,
            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    close(dir);
    return -EPERM;
  }
  // The last folder was opened O_RDONLY because Linux refuses fchmod on an O_PATH descriptor;
  // changing the mode through the descriptor affects the checked folder, not whatever its path
  // names by now.
  if (fchmod(dir, mode) != 0) {
    int err = -errno;
    FP_LOGE(" extension_socket chmod %s error: %d", device_path, err);
    close(dir);
    return err;
  }
  return dir;
}

extension_socket* extension_socket_create_in(int folder, const char* name) {
  // The name must be one non-empty component without a slash, so the socket is always created
  // directly inside the given folder.
  if (folder < 0 || name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr) return nullptr;
  extension_socket* s = new_record();
  if (s == nullptr) return nullptr;
  if (listen_on(s, folder, name) == 0) return s;
  close_all(s);
  fp_free(s);
  return nullptr;
}

extension_socket* extension_socket_accept(extension_socket* listen_socket) {
  if (listen_socket == nullptr) return nullptr;
  extension_socket* s = new_record();
  if (s == nullptr) return nullptr;
  // The listening socket is non-blocking: the caller polls it first. The
  // connection itself stays blocking; every transfer polls before it.
  s->sockfd = accept4(listen_socket->sockfd, nullptr, nullptr, SOCK_CLOEXEC);
  // A connection without its own cancel pipe is refused: every later transfer polls that pipe.
  if (s->sockfd < 0 || open_cancel_pipe(s) != 0) {
    FP_LOGE(" extension_socket accept error");
    close_all(s);
    fp_free(s);
    return nullptr;
  }
  return s;
}

extension_socket* extension_socket_from_sockfd(int fd) {
  extension_socket* s = new_record();
  if (s == nullptr) return nullptr;
  // The descriptor is stored only on success; on failure sockfd is still -1, so close_all leaves
  // fd open and the caller keeps it.
  if (fd < 0 || open_cancel_pipe(s) != 0 || set_nonblocking(fd) != 0) {
    close_all(s);
    fp_free(s);
    return nullptr;
  }
  s->sockfd = fd;
  return s;
}

void remove_extension_socket(extension_socket* s) {
  if (s == nullptr) return;
  close_all(s);
  fp_free(s);
}

int32_t poll_extension_socket(extension_socket* s, int16_t events) {
  if (s == nullptr) return -EINVAL;
  pollfd fds[2] = {{s->sockfd, events, 0}, {s->cancel_read, POLLIN, 0}};
  int n;
  do {
    // There is no time-out; an interrupted poll is restarted.
    n = poll(fds, 2, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  // The cancel pipe is checked first, so a pending cancel wins even when the socket is ready as
  // well.
  if (fds[1].revents != 0) {
    // Exactly one byte is consumed, so each cancel ends one wait; a pipe reporting hang-up without
    // data still counts as cancelled.
    if ((fds[1].revents & POLLIN) != 0) {
      char byte;
      if (read(s->cancel_read, &byte, 1) != 1) return -errno;
    }
    return FP_HAL_CANCELLED;
  }
  // The requested mask is returned, not the full revents, so callers compare against what they
  // asked for.
  if ((fds[0].revents & events) != 0) return events;
  // Reached when the socket reported only POLLHUP, POLLERR or POLLNVAL.
  return FP_HAL_HANGUP;
}

int32_t extension_socket_get(extension_socket* s, void* buffer, size_t length) {
  // A zero length with any buffer returns 0 without polling, since the transfer loop never runs.
  if (s == nullptr || (buffer == nullptr && length > 0)) return -EINVAL;
  int32_t rc;
  try {
    auto* p = static_cast<uint8_t*>(buffer);
    rc = transfer(
        s, length, POLLIN, [&](size_t done) { return read(s->sockfd, p + done, length - done); }, "read");
  } catch (...) {
    FP_LOGE(" extension_socket socket_read error, catched! return -EIO");
    return FP_HAL_IO_ERROR;
  }
  log_transfer("read", buffer, length, rc);
  return rc;
}

int32_t extension_socket_put(extension_socket* s, const void* buffer, size_t length) {
  if (s == nullptr || (buffer == nullptr && length > 0)) return -EINVAL;
  int32_t rc;
  try {
    auto* p = static_cast<const uint8_t*>(buffer);
    // MSG_NOSIGNAL: a peer that went away is an ordinary error (-EPIPE),
    // never a SIGPIPE that ends the host process.
    rc = transfer(
        s, length, POLLOUT, [&](size_t done) { return send(s->sockfd, p + done, length - done, MSG_NOSIGNAL); },
        "write");
  } catch (...) {
    FP_LOGE(" extension_socket socket_write error, catched! return -EIO");
    return FP_HAL_IO_ERROR;
  }
  log_transfer("write", buffer, length, rc);
  return rc;
}

int32_t extension_socket_write_byte_array(extension_socket* s, const void* bytes, uint32_t length) {
  try {
    // The prefix is the four bytes of length in host byte order; length 3 sends 7 bytes in all,
    // length 0 only the 4-byte prefix.
    int32_t rc = extension_socket_put(s, &length, sizeof length);
    if (rc == 0 && length > 0) rc = extension_socket_put(s, bytes, length);
    return rc;
  } catch (...) {
    FP_LOGE(" extension_socket extension_socket_write_byte_array error, catched! return -EIO");
    return FP_HAL_IO_ERROR;
  }
}

int32_t extension_socket_send_fd(extension_socket* s, int fd) {
  if (s == nullptr) return -EINVAL;
  // A stream socket carries SCM_RIGHTS only with at least one byte of ordinary data, hence the
  // single zero byte.
  char data = 0;
  iovec iov{&data, 1};
  // The control buffer is aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA address it
  // correctly.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    // The sender's own copy of fd stays open; the peer receives a new descriptor for the same
    // file.
    if (sendmsg(s->sockfd, &msg, MSG_NOSIGNAL) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    // Only a full non-blocking socket waits here, and that wait can be cancelled like any
    // transfer.
    int32_t rc = poll_extension_socket(s, POLLOUT);
    if (rc != POLLOUT) return rc;
  }
}

int32_t extension_socket_cancel(extension_socket* s) {
  if (s == nullptr) return -EINVAL;
  const char one = 1;
  // With no wait in progress the byte stays in the pipe and ends the next poll on this record.
  ssize_t n = write(s->cancel_write, &one, 1);
  // A write that returns without error but moves no byte is reported as -EIO.
  if (n != 1) return n < 0 ? -errno : -EIO;
  return 0;
}

}  // extern "C"
