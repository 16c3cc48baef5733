// The HAL's hot small paths: handing a one-shot task to the worker (every
// framework operation pays it), a request-sized socket round trip of the tool
// service, and one motion event through the gesture engine.
#include <benchmark/benchmark.h>

#include <android/log_capture.h>
#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "extension_socket.h"
#include "fp_nav.h"
#include "fpworker.h"

namespace {

std::atomic<int> ran{0};
void oneshot(void*) { ran++; }

void BM_WorkerHandOver(benchmark::State& state) {
  android_log_set_stderr(0);
  thread_task w(nullptr);
  for (auto _ : state) {
    w.pause_thread();
    w.set_thread_task(oneshot, nullptr);
    w.resume_thread();
  }
  w.pause_thread();
}
BENCHMARK(BM_WorkerHandOver);

void BM_SocketRoundTrip(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  extension_socket* a = extension_socket_from_sockfd(sv[0]);
  extension_socket* b = extension_socket_from_sockfd(sv[1]);
  std::thread echo([&] {
    uint32_t req[4];
    while (extension_socket_get(b, req, sizeof req) == 0) {
      if (extension_socket_put(b, req, sizeof req) != 0) break;
    }
  });
  uint32_t req[4] = {0x00C03D06, 24, 0, 0};
  for (auto _ : state) {
    extension_socket_put(a, req, sizeof req);
    extension_socket_get(a, req, sizeof req);
  }
  extension_socket_cancel(b);
  echo.join();
  remove_extension_socket(a);
  remove_extension_socket(b);
}
BENCHMARK(BM_SocketRoundTrip);

class NullKeys : public fpNavKeySink {
 public:
  int click_key(unsigned, int) override { return 0; }
};

void BM_GestureMotionEvent(benchmark::State& state) {
  NullKeys keys;
  init_enhanced_navi_setting();
  process_navi_event(0, 0, NAV_EVENT_DOWN, &keys);
  for (auto _ : state) process_navi_event(3, -2, NAV_EVENT_MOVE, &keys);
  process_navi_event(0, 0, NAV_EVENT_UP, &keys);
  fp_nav_reset();
}
BENCHMARK(BM_GestureMotionEvent);

}  // namespace

BENCHMARK_MAIN();
