// Storing and loading the template database: pack, encrypt, write the backup
// with fsync, rename; and read, verify, decrypt, unpack. One to five fingers
// of realistic template sizes; time and the peak of the secure-world heap.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fp_db.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_platform.h"
#include "tee/device_secret.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace fs = std::filesystem;

namespace {

// Root directory for this process's files, set on the first setup call; the process id in the name
// keeps concurrent runs apart.
std::string g_root;

// Uses the error_code overload, so a failed removal during atexit does not throw.
void remove_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

// A fresh database of `fingers` templates of `size` bytes in the context,
// with its files paths set (loaded once, empty).
fp_ta_context* setup(int64_t fingers, int64_t size) {
  // Runs only on the first call: it creates the root, registers its removal at exit, points
  // FP_DEVICE_ROOT at it, sets the device secret and sets the log mask to 0.
  if (g_root.empty()) {
    g_root = (fs::temp_directory_path() / ("fp-bench-db-" + std::to_string(getpid()))).string();
    fs::create_directories(g_root);
    atexit(remove_root);
    setenv("FP_DEVICE_ROOT", g_root.c_str(), 1);
    uint8_t secret[32] = {1};
    tee_device_secret_set(secret);
    qsee_log_set_mask(0);
  }
  fp_ta_context* ctx = fp_ta_get_context();
  // Dropping the old database and deleting its stored file makes fp_db_load begin empty, not from
  // an earlier benchmark's data.
  if (ctx->user_db != nullptr) fp_db_destroy(&ctx->user_db);
  fs::remove(g_root + "/data/system/users/0/fpdata/user_data_0");
  fp_db_load(ctx, 0);
  for (int64_t i = 0; i < fingers; ++i) {
    auto* p = static_cast<uint8_t*>(fp_ta_malloc(static_cast<uint32_t>(size)));
    // Each finger gets a distinct byte pattern that wraps modulo 256, e.g. k=9, i=0 gives 279,
    // stored as 23.
    for (int64_t k = 0; k < size; ++k) p[k] = static_cast<uint8_t>(k * 31 + i);
    template_t t{p, static_cast<uint32_t>(size)};
    fp_db_add_fingerprint(ctx->user_db, 0, static_cast<uint64_t>(i), &t, nullptr);
  }
  return ctx;
}

// The peak is measured relative to the bytes already live before the loop, and throughput counts
// packed bytes per iteration.
void report(benchmark::State& state, size_t live_before, uint32_t packed) {
  state.counters["peak_heap_bytes"] = static_cast<double>(tee_heap_peak_bytes() - live_before);
  state.counters["db_bytes"] = packed;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * packed);
}

void BM_DbStore(benchmark::State& state) {
  fp_ta_context* ctx = setup(state.range(0), state.range(1));
  uint32_t packed = 0;
  fp_db_packed_size(ctx->user_db, &packed);
  size_t live = tee_heap_live_bytes();
  // The peak is reset after setup, so it reflects only the timed loop.
  tee_heap_reset_peak();
  for (auto _ : state) {
    uint32_t size = 0;
    if (fp_db_store(ctx, &size) != 0) state.SkipWithError("store failed");
  }
  report(state, live, packed);
}

void BM_DbLoad(benchmark::State& state) {
  fp_ta_context* ctx = setup(state.range(0), state.range(1));
  uint32_t packed = 0;
  fp_db_packed_size(ctx->user_db, &packed);
  uint32_t size = 0;
  // The database is stored once and then destroyed, so every timed load reads the file from disk.
  if (fp_db_store(ctx, &size) != 0) state.SkipWithError("store failed");
  fp_db_destroy(&ctx->user_db);
  size_t live = tee_heap_live_bytes();
  tee_heap_reset_peak();
  for (auto _ : state) {
    if (fp_db_load(ctx, 0) != 0) state.SkipWithError("load failed");
  }
  report(state, live, packed);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t fingers = 1; fingers <= 5; ++fingers) {
    // The sizes are 4 KiB, 32 KiB and 100 KiB, giving 15 argument pairs per benchmark.
    for (int64_t size : {4 << 10, 32 << 10, 100 << 10}) b->Args({fingers, size});
  }
  b->ArgNames({"fingers", "template_bytes"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_DbStore)->Apply(sizes);
BENCHMARK(BM_DbLoad)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
