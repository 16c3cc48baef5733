// Fuzz target: a request stream from a tool client into the extension
// socket service, over a facade whose proxy hands out a stub test interface
// (capture and finger detect answer at once, extended command 7 returns
// data). Each input is one connection: the bytes go in, the write side is
// shut, and replies and reports are read until the service ends the
// connection. Every request must be answered or end the connection (a hang
// aborts), and the service must take the next client; the sanitizers watch
// the service's buffers.
#include <android/log_capture.h>

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ext_socket_fd.h"
#include "ext_socket_stub.h"

namespace {

using namespace fp::test;

fpDameonImpl* g_daemon = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_daemon == nullptr) g_daemon = start_stub_service(false);
  if (size > 1 << 16) return 0;
  int cmd = connect_stub_service();
  // The descriptor of the data socket with its one byte.
  int report = receive_passed_fd(cmd);
  if (report < 0) {
    fprintf(stderr, "no descriptor from the service\n");
    abort();
  }
  fcntl(cmd, F_SETFL, O_NONBLOCK);
  fcntl(report, F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  bool shut = false;
  bool open_cmd = true;
  while (open_cmd) {
    if (sent == size && !shut) {
      shutdown(cmd, SHUT_WR);
      shut = true;
    }
    pollfd p[2] = {{cmd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0}, {report, POLLIN, 0}};
    const int ready = poll(p, 2, 20000);
    if (ready < 0 && errno == EINTR) continue;  // the fuzzer's own timer signal
    if (ready <= 0) {
      fprintf(stderr, "the service neither answered nor ended the connection\n");
      abort();
    }
    if ((p[1].revents & POLLIN) != 0) {
      char sink[65536];
      while (read(report, sink, sizeof sink) > 0) {
      }
    }
    if ((p[0].revents & POLLOUT) != 0 && !shut) {
      ssize_t n = send(cmd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) shut = true;
    }
    if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
      char sink[65536];
      ssize_t n;
      while ((n = read(cmd, sink, sizeof sink)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open_cmd = false;
    }
  }
  close(cmd);
  close(report);
  // Any task the requests posted has ended once the worker is idle; the
  // service has let go of the connection once the next one is taken.
  g_daemon->lock_mutex();
  g_daemon->goto_idle();
  g_daemon->unlock_mutex();
  return 0;
}
