// A tool client of the extension socket service over plain descriptors,
// for the C++ tests (the protocol itself is checked by the Python client).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ext_socket_fd.h"
#include "fp_extension.h"

namespace fp::test {

inline constexpr uint32_t M = EXTENSION_RSP_MAGIC;
inline constexpr int kGuardMs = 20000;  // hang guard of every wait

// A tool client over plain descriptors.
class Client {
 public:
  ~Client() { close_all(); }
  void close_all() {
    if (cmd >= 0) close(cmd);
    if (data >= 0) close(data);
    cmd = data = -1;
  }
  bool connect(const std::string& host) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (try_connect(host)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void send_words(std::initializer_list<uint32_t> ws) {
    std::vector<uint32_t> v(ws);
    ASSERT_EQ(send(cmd, v.data(), v.size() * 4, MSG_NOSIGNAL), static_cast<ssize_t>(v.size() * 4));
  }
  // The next `n` bytes of fd, or fewer when it closes or the guard passes.
  static std::vector<uint8_t> read_n(int fd, size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kGuardMs) != 1) break;
      uint8_t buf[4096];
      ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  std::vector<uint32_t> read_words(size_t n) {
    std::vector<uint8_t> b = read_n(cmd, n * 4);
    std::vector<uint32_t> w(b.size() / 4);
    memcpy(w.data(), b.data(), w.size() * 4);
    return w;
  }
  // Whether the service closed the connection (guarded).
  bool closed_by_peer() {
    pollfd p{cmd, POLLIN, 0};
    if (poll(&p, 1, kGuardMs) != 1) return false;
    char c;
    return read(cmd, &c, 1) == 0;
  }

  int cmd = -1;
  int data = -1;
  size_t first_bytes = 0;

 private:
  bool try_connect(const std::string& host) {
    close_all();
    std::string folder = host.substr(0, host.rfind('/'));
    int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir,
             host.substr(host.rfind('/') + 1).c_str());
    cmd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = ::connect(cmd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(dir);
    if (rc != 0) return false;
    data = receive_passed_fd(cmd, &first_bytes);
    return data >= 0;
  }
};


}  // namespace fp::test
