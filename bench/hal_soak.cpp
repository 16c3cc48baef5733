// Soak of the delivered HAL library as the framework drives it for a long
// time: dlopen, "HMI", open, one enrolled finger, then hundreds of
// authentication cycles on the virtual board (the enrolled finger and
// strangers alternating, a cancel in every fifth cycle, an enumeration in
// every tenth, a close and reopen in every twenty-fifth). It prints the
// process's resident memory and open descriptors as the cycles go, and the
// outcome of every cycle. A measurement, not a test: it asserts nothing
// about time; a flat line after the warm-up is what a long-running HAL
// must show.
//
// usage: bench_hal_soak [--cycles N] [--with-records]
//   --cycles N       cycles to run (default 300)
//   --with-records   switch the host layers' test records (SPI transcript,
//                    liblog capture, secure world's log ring) on, as a test
//                    does, to see what they cost
#include <android/log_capture.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fp_phone.h"
#include "fp_phone_messages.h"
#include "hardware/fingerprint.h"
#include "kernel/vorantis_node.h"
#include "sim/fp_sim.h"
#include "tee/heap.h"
#include "tee/log.h"
#include "tee/spi.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kGid = 0;
constexpr uint32_t kFinger = 21;

// A message of one of the kinds in `types` (taking every message up to it);
// type 0 when none came within the time.
fingerprint_msg_t wait_msg(std::initializer_list<int> types, std::chrono::milliseconds timeout) {
  fingerprint_msg_t found{};
  fp_phone_wait_message(
      [&](const fingerprint_msg_t& m) {
        for (int t : types) {
          if (m.type == t) found = m;
        }
        return found.type != 0;
      },
      timeout);
  return found;
}

void drop_msgs() { fp_phone_take_messages(); }

bool wait_armed() { return fp_phone_wait_armed(10s); }

void place(uint32_t seed, int32_t x_um, int32_t y_um, uint32_t touch) { fp_phone_place(seed, x_um, y_um, touch); }

long rss_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kib;
}

int open_fds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the descriptor of the listing itself
}

struct Hal {
  void* library = nullptr;
  hw_module_t* hmi = nullptr;
  fingerprint_device_t* dev = nullptr;
  char folder[64] = {};

  bool open() {
    hw_device_t* device = nullptr;
    if (hmi->methods->open(hmi, FINGERPRINT_HARDWARE_MODULE_ID, &device) != 0) return false;
    dev = reinterpret_cast<fingerprint_device_t*>(device);
    dev->set_notify(dev, fp_phone_notify);
    return dev->set_active_group(dev, kGid, folder) == 0;
  }
  void close() {
    if (dev != nullptr) dev->common.close(&dev->common);
    dev = nullptr;
  }
};

// Touches of the finger until the enrolment reports remaining 0: its id, or 0.
uint32_t enrol(Hal& hal) {
  hw_auth_token_t token;
  if (fp_phone_gatekeeper_token(hal.dev->pre_enroll(hal.dev), 0x5EC0DE, &token) != 0) return 0;
  hal.dev->enroll(hal.dev, &token, kGid, 60);
  for (int touch = 0; touch < 40; ++touch) {
    if (!wait_armed()) return 0;
    place(kFinger, (touch % 5 - 2) * 1000, (touch % 3 - 1) * 1000, static_cast<uint32_t>(touch + 1));
    fingerprint_msg_t m = wait_msg({FINGERPRINT_TEMPLATE_ENROLLING, FINGERPRINT_ERROR}, 10s);
    std::this_thread::sleep_for(20ms);
    fp_sim_lift_finger();
    if (m.type == FINGERPRINT_ERROR || m.type == 0) return 0;
    if (m.data.enroll.remaining == 0) return m.data.enroll.finger.fid;
  }
  return 0;
}

// One authentication cycle: 'M' a match of the enrolled finger, 'R' a
// stranger refused, 'C' cancelled while waiting, '?' anything else.
char cycle(Hal& hal, int i) {
  drop_msgs();
  if (!wait_armed()) return '?';
  hal.dev->authenticate(hal.dev, 0x1000 + static_cast<uint64_t>(i), kGid);
  if (i % 5 == 4) {
    // The framework gives up while the flow waits for the finger.
    std::this_thread::sleep_for(5ms);
    hal.dev->cancel(hal.dev);
    fingerprint_msg_t m = wait_msg({FINGERPRINT_ERROR}, 5s);
    return m.type == FINGERPRINT_ERROR && m.data.error == FINGERPRINT_ERROR_CANCELED ? 'C' : '?';
  }
  const bool genuine = i % 2 == 0;
  std::this_thread::sleep_for(20ms);
  place(genuine ? kFinger : 9000 + static_cast<uint32_t>(i), 150, -150, 500 + static_cast<uint32_t>(i));
  fingerprint_msg_t m = wait_msg({FINGERPRINT_AUTHENTICATED, FINGERPRINT_ERROR}, 20s);
  fp_sim_lift_finger();
  char outcome = '?';
  if (m.type == FINGERPRINT_AUTHENTICATED) outcome = m.data.authenticated.finger.fid != 0 ? 'M' : 'R';
  // A refused stranger leaves the flow waiting for the next touch: the
  // framework ends it.
  if (outcome != 'M') hal.dev->cancel(hal.dev);
  if (genuine && outcome != 'M') outcome = '?';
  if (!genuine && outcome != 'R') outcome = '?';
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 300;
  bool records = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--with-records") == 0) {
      records = true;
    } else {
      fprintf(stderr, "usage: %s [--cycles N] [--with-records]\n", argv[0]);
      return 2;
    }
  }
  if (records) {
    tee_spi_record(1);
    android_log_capture_enable(1);
    tee_log_record(1);
  }
  if (cycles < 1) cycles = 1;
  android_log_set_stderr(0);
  const std::string root =
      (std::filesystem::temp_directory_path() / ("fp-soak-" + std::to_string(getpid()))).string();
  Hal hal;
  if (fp_phone_prepare_root(root.c_str(), FP_BENCH_FIRMWARE_DIR) != 0 ||
      fp_phone_user_folder(kGid, hal.folder, sizeof hal.folder) != 0) {
    fprintf(stderr, "cannot prepare the phone in %s\n", root.c_str());
    return 1;
  }
  vorantis_node_reset();
  fp_sim_install(0x0415, 23);
  hal.library = dlopen(FP_BENCH_HAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (hal.library != nullptr) hal.hmi = static_cast<hw_module_t*>(dlsym(hal.library, HAL_MODULE_INFO_SYM_AS_STR));
  if (hal.hmi == nullptr || !hal.open()) {
    fprintf(stderr, "cannot open the HAL module: %s\n", hal.library == nullptr ? dlerror() : "open failed");
    return 1;
  }
  if (enrol(hal) == 0) {
    fprintf(stderr, "the enrolment did not complete\n");
    return 1;
  }
  printf("soak of %d authentication cycles through the HAL module (M match, R stranger refused, C cancelled)\n",
         cycles);
  printf("%8s %10s %6s %10s %10s %10s  outcomes since the last line\n", "cycle", "RSS KiB", "fds", "SPI kept",
         "log kept", "TEE kept");
  printf("%8d %10ld %6d %10zu %10zu %10zu  (after the enrolment)\n", 0, rss_kib(), open_fds(), tee_spi_event_count(),
         android_log_capture_count(), tee_log_count());
  std::string outcomes;
  int unexpected = 0;
  for (int i = 1; i <= cycles; ++i) {
    if (i % 25 == 0) {
      hal.close();
      if (!hal.open()) {
        fprintf(stderr, "reopen failed at cycle %d\n", i);
        return 1;
      }
    }
    if (i % 10 == 0) {
      drop_msgs();
      hal.dev->enumerate(hal.dev);
      fingerprint_msg_t m = wait_msg({FINGERPRINT_TEMPLATE_ENUMERATING}, 5s);
      if (m.type != FINGERPRINT_TEMPLATE_ENUMERATING) ++unexpected;
    }
    const char c = cycle(hal, i);
    outcomes += c;
    if (c == '?') ++unexpected;
    if (i == 1 || i == 10 || i == 25 || i % 50 == 0 || i == cycles) {
      printf("%8d %10ld %6d %10zu %10zu %10zu  %s\n", i, rss_kib(), open_fds(), tee_spi_event_count(),
             android_log_capture_count(), tee_log_count(), outcomes.c_str());
      fflush(stdout);
      outcomes.clear();
    }
  }
  hal.close();
  printf("unexpected outcomes: %d\n", unexpected);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return unexpected == 0 ? 0 : 1;
}
