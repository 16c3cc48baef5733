// The HAL's side of one command: building the payload, framing it in the
// QSEECom shared buffer (the whole request area is written), the round trip
// into trelk64 and storing the reply; also the largest payload the HAL sends
// and the token-key fetch from keymaster64.
#include <benchmark/benchmark.h>

#include <android/log_capture.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp/fp_cmd.h"
#include "fpTa_commandprocessor.h"
#include "fp_tee_qsee.h"

namespace fs = std::filesystem;

namespace {

std::string g_root;

void remove_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

void install(const char* name, const char* folder) {
  fp_device_mkdirs(folder);
  char dest[4096];
  fp_device_path((std::string(folder) + "/" + name + ".so").c_str(), dest, sizeof dest);
  fs::copy_file(fs::path(FP_BENCH_FIRMWARE_DIR) / (std::string(name) + ".so"), dest,
                fs::copy_options::overwrite_existing);
}

bool open_session() {
  android_log_set_stderr(0);
  if (g_root.empty()) {
    g_root = (fs::temp_directory_path() / ("fp-bench-hal-" + std::to_string(getpid()))).string();
    atexit(remove_root);
    setenv("FP_DEVICE_ROOT", g_root.c_str(), 1);
    install("trelk64", "/vendor/etc/firmware");
    install("keymaster64", "/system/etc/firmware");
  }
  return qsee_sessionHandle != nullptr || taOpen() == 0;
}

void BM_HalCommand(benchmark::State& state) {
  if (!open_session()) {
    state.SkipWithError("cannot start trelk64");
    return;
  }
  fpTaCmdProcessor p;
  for (auto _ : state) benchmark::DoNotOptimize(p.send_cmd_no_payload(static_cast<int32_t>(state.range(0))));
}
BENCHMARK(BM_HalCommand)->Arg(TCI_FP_CMD_GET_TEMPLATE_COUNT);

void BM_HalFullPayload(benchmark::State& state) {
  if (!open_session()) {
    state.SkipWithError("cannot start trelk64");
    return;
  }
  fpTaCmdProcessor p;
  std::string image(25600, 'x');
  for (auto _ : state) {
    p.constructInjectloadCmd(image.data(), 25600, 0);
    benchmark::DoNotOptimize(p.sendCmd());
  }
}
BENCHMARK(BM_HalFullPayload);

void BM_KeymasterKeyFetch(benchmark::State& state) {
  if (!open_session()) {
    state.SkipWithError("cannot start trelk64");
    return;
  }
  for (auto _ : state) {
    uint8_t* key = nullptr;
    uint32_t length = 0;
    benchmark::DoNotOptimize(fp_qsee_km_get_encapsulated_key(&key, &length));
    fp_qsee_km_release_encapsulated_key(key);
  }
}
BENCHMARK(BM_KeymasterKeyFetch);

}  // namespace

BENCHMARK_MAIN();
