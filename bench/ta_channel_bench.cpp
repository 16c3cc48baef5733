// One command round trip through the loader into the trusted application:
// framing, dispatch, reply. Watched as the trusted application grows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp/fp_cmd.h"
#include "fp/tci_fp_frame.h"
#include "qseecom/ta_loader.h"

namespace fs = std::filesystem;

namespace {

// The device root, created once per process and named with the pid so that concurrent runs use
// separate folders.
std::string g_root;

// Uses the error_code overload, so a failed removal at exit does not throw.
void remove_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

// Points FP_DEVICE_ROOT at the temporary root, copies the image into its firmware folder and
// starts the loader. Returns null when the start fails.
ta_session* start_session() {
  if (g_root.empty()) {
    g_root = (fs::temp_directory_path() / ("fp-bench-root-" + std::to_string(getpid()))).string();
    atexit(remove_root);
  }
  setenv("FP_DEVICE_ROOT", g_root.c_str(), 1);
  fp_device_mkdirs("/vendor/etc/firmware");
  char dest[4096];
  fp_device_path("/vendor/etc/firmware/trelk64.so", dest, sizeof dest);
  // Without an error_code this throws if the image is missing.
  fs::copy_file(fs::path(FP_BENCH_FIRMWARE_DIR) / "trelk64.so", dest, fs::copy_options::overwrite_existing);
  ta_session* s = nullptr;
  // The shared buffer is sized for the request and response areas together.
  if (ta_loader_start("/vendor/etc/firmware", "trelk64", TCI_FP_HAL_REQUEST_AREA + TCI_FP_HAL_RESPONSE_AREA, &s) != 0)
    return nullptr;
  return s;
}

void BM_CommandRoundTrip(benchmark::State& state) {
  ta_session* s = start_session();
  if (s == nullptr) {
    state.SkipWithError("cannot start trelk64");
    return;
  }
  uint8_t* buf = ta_loader_buffer(s);
  // The fifth word is the command id taken from the argument.
  uint32_t frame[5] = {4, 1, 0, 0, static_cast<uint32_t>(state.range(0))};
  for (auto _ : state) {
    // The request is rewritten every round, so each send starts from the same bytes.
    memcpy(buf, frame, sizeof frame);
    ta_loader_send(s, buf, TCI_FP_HAL_REQUEST_AREA, buf + TCI_FP_HAL_RESPONSE_OFFSET, TCI_FP_HAL_RESPONSE_AREA);
    benchmark::DoNotOptimize(buf[TCI_FP_HAL_RESPONSE_OFFSET]);
  }
  ta_loader_shutdown(s);
}

}  // namespace

// The argument is the command id: GET_VERSION, GET_TEMPLATE_COUNT, an unknown id.
BENCHMARK(BM_CommandRoundTrip)->Arg(TCI_FP_CMD_GET_VERSION)->Arg(TCI_FP_CMD_GET_TEMPLATE_COUNT)->Arg(47);

BENCHMARK_MAIN();
