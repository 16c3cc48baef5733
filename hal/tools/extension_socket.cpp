/*
 * Wraps a Unix stream socket in an extension_socket record that pairs it with a self-pipe used to
 * cancel waits. extension_socket_create binds and listens on a device path mapped to its host
 * file. extension_socket_accept and extension_socket_from_sockfd yield connection records, and
 * remove_extension_socket closes all three descriptors and frees the record. Reads and writes poll
 * before each chunk, and descriptor sends poll when the socket is full, always on both the socket
 * and the pipe. So extension_socket_cancel from another thread ends a pending wait with
 * FP_HAL_CANCELLED. Transfers are exact-length and return 0 only once every byte has moved.
 */
#include "extension_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "jni_util.h"

namespace {

// The limit includes the terminating NUL: a host path of this length or longer takes the
// /proc/self/fd route in bind_host_path.
constexpr size_t kPathBytes = sizeof(sockaddr_un::sun_path);  // 108

// Every descriptor starts at -1, so close_all on a half-built record closes only what was opened;
// null when fp_malloc fails.
extension_socket* new_record() {
  auto* s = static_cast<extension_socket*>(fp_malloc(sizeof(extension_socket)));
  if (s != nullptr) {
    s->sockfd = -1;
    s->cancel_read = -1;
    s->cancel_write = -1;
  }
  return s;
}

// poll_extension_socket watches the read end and extension_socket_cancel writes the other; on
// failure both fields stay -1 and -errno is returned.
int open_cancel_pipe(extension_socket* s) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  s->cancel_read = fds[0];
  s->cancel_write = fds[1];
  return 0;
}

// Adds O_NONBLOCK to the flags already set; -errno if reading or setting them fails.
int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
  return 0;
}

// Resetting all three to -1 makes a second call close nothing.
void close_all(extension_socket* s) {
  if (s->sockfd >= 0) close(s->sockfd);
  if (s->cancel_read >= 0) close(s->cancel_read);
  if (s->cancel_write >= 0) close(s->cancel_write);
  s->sockfd = s->cancel_read = s->cancel_write = -1;
}

// Binds fd to the host file of a device path. The device root makes host
// paths longer than the device path; when the host path does not fit the
// address, the socket is bound through the descriptor of its folder
// ("/proc/self/fd/N/name"), which names the same file.
int bind_host_path(int fd, const char* host) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Short enough to bind directly; a stale socket file at the path is removed first, since bind
  // fails on an existing file.
  if (strlen(host) < kPathBytes) {
    memcpy(addr.sun_path, host, strlen(host) + 1);
    unlink(host);
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -errno;
  }
  const char* slash = strrchr(host, '/');
  char folder[4096];
  // Copies the part before the last slash, e.g. "/a/b/sock" gives "/a/b"; when the only slash is
  // the first character the result is empty and "/" is opened instead.
  snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - host), host);
  int dir = open(folder[0] != '\0' ? folder : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -errno;
  // E.g. descriptor 5 and name "sock" give "/proc/self/fd/5/sock"; if even that does not fit, the
  // result is -ENAMETOOLONG and nothing is unlinked or bound.
  int n = snprintf(addr.sun_path, kPathBytes, "/proc/self/fd/%d/%s", dir, slash + 1);
  int rc = -ENAMETOOLONG;
  if (n > 0 && static_cast<size_t>(n) < kPathBytes) {
    unlinkat(dir, slash + 1, 0);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -errno;
  }
  // The folder descriptor is needed only while bind resolves the path, so it is closed on every
  // outcome.
  close(dir);
  return rc;
}

// One exact-length transfer loop for both directions.
template <typename Io>
int32_t transfer(extension_socket* s, size_t length, int16_t events, Io io, const char* what) {
  // Returns the poll result whenever it is not the requested events (cancelled, hangup or -errno).
  // A zero-byte transfer means the peer closed and gives FP_HAL_NOT_DONE. EAGAIN, EWOULDBLOCK and
  // EINTR go back to polling; e.g. a 10-byte read arriving as 6 then 4 bytes takes two rounds.
  size_t done = 0;
  while (done < length) {
    int32_t rc = poll_extension_socket(s, events);
    if (rc != events) return rc;
    ssize_t n = io(done);
    if (n == 0) return FP_HAL_NOT_DONE;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      int err = -errno;
      if (enable_logd_in_release_mode.load() != 0) FP_LOGD(" extension_socket %s failed: %d", what, err);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// On success it shows up to the first four bytes as a word; a shorter buffer leaves the remaining
// bytes of the word zero.
void log_transfer(const char* what, const void* buffer, size_t length, int32_t rc) {
  if (enable_logd_in_release_mode.load() == 0) return;
  if (rc == 0) {
    uint32_t first = 0;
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
  // The device path is checked against the address limit before mapping, and this failure sets
  // errno to EOVERFLOW; a failed allocation returns null earlier without setting it.
  if (path == nullptr || strlen(path) >= kPathBytes) {
    FP_LOGE(" extension_socket socket path too long");
    fp_free(s);
    errno = EOVERFLOW;
    return nullptr;
  }
  char host[4096];
  // Maps the device path to its host file under the device root, which may make it too long to
  // bind directly.
  int rc = fp_device_path(path, host, sizeof host);
  if (rc != 0) {
    FP_LOGE(" extension_socket bind error: %d", rc);
    fp_free(s);
    return nullptr;
  }
  // The steps run in order and the first failure closes whatever was opened and frees the record.
  // The listener is non-blocking so a caller that polled it never blocks in accept.
  s->sockfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->sockfd < 0) {
    FP_LOGE(" extension_socket socket create error: %d", -errno);
  } else if ((rc = set_nonblocking(s->sockfd)) != 0) {
    FP_LOGE(" extension_socket socket create error: %d", rc);
  } else if ((rc = bind_host_path(s->sockfd, host)) != 0) {
    FP_LOGE(" extension_socket bind error: %d", rc);
  } else if (listen(s->sockfd, 1) != 0) {
    FP_LOGE(" extension_socket listen error: %d", -errno);
  } else if (open_cancel_pipe(s) != 0) {
    FP_LOGE(" extension_socket pipe error: %d", -errno);
  } else {
    return s;
  }
  close_all(s);
  fp_free(s);
  return nullptr;
}

extension_socket* extension_socket_accept(extension_socket* listen_socket) {
  // Null for a null listener or on any failure; the new record has its own cancel pipe, so
  // cancelling it does not wake the listener.
  if (listen_socket == nullptr) return nullptr;
  extension_socket* s = new_record();
  if (s == nullptr) return nullptr;
  // The listening socket is non-blocking: the caller polls it first. The
  // connection itself stays blocking; every transfer polls before it.
  s->sockfd = accept4(listen_socket->sockfd, nullptr, nullptr, SOCK_CLOEXEC);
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
  // fd is stored only after the pipe opens and fd is made non-blocking; on failure it is not
  // closed here and stays with the caller.
  if (fd < 0 || open_cancel_pipe(s) != 0 || set_nonblocking(fd) != 0) {
    close_all(s);
    fp_free(s);
    return nullptr;
  }
  s->sockfd = fd;
  return s;
}

void remove_extension_socket(extension_socket* s) {
  // Null is ignored; afterwards the record is freed, so no thread may still be waiting on it.
  if (s == nullptr) return;
  close_all(s);
  fp_free(s);
}

int32_t poll_extension_socket(extension_socket* s, int16_t events) {
  if (s == nullptr) return -EINVAL;
  // Waits without a timeout on the socket for the requested events and on the cancel pipe for
  // input.
  pollfd fds[2] = {{s->sockfd, events, 0}, {s->cancel_read, POLLIN, 0}};
  int n;
  do {
    n = poll(fds, 2, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  // Cancellation wins over ready data. One byte is consumed per wait, so two cancel calls end two
  // waits; any other pipe event also reports FP_HAL_CANCELLED.
  if (fds[1].revents != 0) {
    if ((fds[1].revents & POLLIN) != 0) {
      char byte;
      if (read(s->cancel_read, &byte, 1) != 1) return -errno;
    }
    return FP_HAL_CANCELLED;
  }
  // Returns events itself when any requested bit is ready, which callers compare against; error or
  // hangup without a requested bit gives FP_HAL_HANGUP.
  if ((fds[0].revents & events) != 0) return events;
  return FP_HAL_HANGUP;
}

int32_t extension_socket_get(extension_socket* s, void* buffer, size_t length) {
  // A null buffer is allowed only with length 0, which returns 0 without polling.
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

// Sends the length as four bytes in host byte order, then the bytes; a zero length sends only the
// prefix, and a failed prefix skips the payload.
int32_t extension_socket_write_byte_array(extension_socket* s, const void* bytes, uint32_t length) {
  try {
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
  // The SCM_RIGHTS message rides on one data byte, since ancillary data on a stream socket needs
  // payload; fd itself stays open here.
  char data = 0;
  iovec iov{&data, 1};
  // Zeroed and aligned so CMSG_FIRSTHDR yields a usable header inside the buffer.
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
  // Tries first and waits only when the socket is full: EINTR retries at once, EAGAIN polls for
  // POLLOUT and retries unless cancelled or hung up.
  for (;;) {
    if (sendmsg(s->sockfd, &msg, MSG_NOSIGNAL) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    int32_t rc = poll_extension_socket(s, POLLOUT);
    if (rc != POLLOUT) return rc;
  }
}

// The byte stays in the pipe until a poll consumes it, so a cancel with no wait pending ends the
// next wait.
int32_t extension_socket_cancel(extension_socket* s) {
  if (s == nullptr) return -EINVAL;
  const char one = 1;
  ssize_t n = write(s->cancel_write, &one, 1);
  if (n != 1) return n < 0 ? -errno : -EIO;
  return 0;
}

}  // extern "C"
