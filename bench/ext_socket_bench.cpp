// The extension socket service with a test interface that answers at once,
// so that the figures are the service's own: command 24 (image size) from
// the client's write to the last reply byte, with the worker idle and with
// the navigation loop running (every command stops it and starts it again);
// and command 29 with capture mode 1 from the request to the last byte of
// its 25,600-byte report 12.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ext_socket_fd.h"
#include "ext_socket_stub.h"

namespace {

using namespace fp::test;

struct Connection {
  int cmd = -1;
  int data = -1;
  explicit Connection(fpDameonImpl*) {
    cmd = connect_stub_service();
    data = receive_passed_fd(cmd);
    if (data < 0) abort();
  }
  ~Connection() {
    close(cmd);
    close(data);
  }
};

void read_all(int fd, void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, p + done, n - done);
    if (got <= 0) abort();
    done += static_cast<size_t>(got);
  }
}

fpDameonImpl* service(bool navigation) {
  static fpDameonImpl* daemons[2] = {};
  fpDameonImpl*& d = daemons[navigation ? 1 : 0];
  if (d == nullptr) {
    // One service at a time listens on the socket.
    delete daemons[navigation ? 0 : 1];
    daemons[navigation ? 0 : 1] = nullptr;
    d = start_stub_service(navigation);
  }
  return d;
}

void BM_Command24RoundTrip(benchmark::State& state) {
  Connection c(service(state.range(0) != 0));
  const uint32_t request = 24;
  uint32_t reply[3];
  for (auto _ : state) {
    if (write(c.cmd, &request, sizeof request) != sizeof request) abort();
    read_all(c.cmd, reply, sizeof reply);
  }
  if (reply[0] != EXTENSION_RSP_MAGIC || reply[1] != 160) state.SkipWithError("unexpected reply");
}
BENCHMARK(BM_Command24RoundTrip)->ArgName("navigation")->Arg(0)->Arg(1)->UseRealTime();

void BM_CaptureReport25600(benchmark::State& state) {
  Connection c(service(false));
  const uint32_t request[2] = {29, 1};
  std::vector<uint8_t> image(FP_TOOL_IMAGE_BYTES);
  uint32_t head[3];
  for (auto _ : state) {
    if (write(c.cmd, request, sizeof request) != sizeof request) abort();
    uint32_t magic;
    read_all(c.cmd, &magic, sizeof magic);
    read_all(c.data, head, sizeof head);
    read_all(c.data, image.data(), head[2]);
  }
  if (head[0] != 12 || head[1] != 0 || head[2] != FP_TOOL_IMAGE_BYTES) state.SkipWithError("unexpected report");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FP_TOOL_IMAGE_BYTES);
}
BENCHMARK(BM_CaptureReport25600)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
