// The first message of the extension socket service: the data socket's
// descriptor passed with SCM_RIGHTS and its one data byte.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>

namespace fp::test {

// The passed descriptor, or -1; *bytes receives the data bytes that came
// with it.
inline int receive_passed_fd(int sock, size_t* bytes = nullptr) {
  char data[8];
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);  // a signal, not the service, ended the wait
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (n <= 0 || c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  if (bytes != nullptr) *bytes = static_cast<size_t>(n);
  return fd;
}

}  // namespace fp::test
