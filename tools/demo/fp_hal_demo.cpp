// The demo of the HAL library as the Android framework uses it: it prepares
// a phone (device root, firmware, the sensor on the virtual board), loads
// the library with dlopen, finds its module record "HMI", opens the device,
// enrols a finger of the board with a token signed as the gatekeeper signs
// it, authenticates that finger and another one, lists the fingers and
// removes them, printing every message the library sends.
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fp_phone.h"
#include "fp_tool_args.h"
#include "hardware/fingerprint.h"
#include "sim/fp_sim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGid = 0;
constexpr uint32_t kEnrolledFinger = 21;
constexpr uint32_t kOtherFinger = 9021;
constexpr int kEnrolTouches = 40;  // a stalled enrolment is cancelled after these

std::mutex g_mu;
std::condition_variable g_cv;
int g_count = 0;
std::vector<fingerprint_msg_t> g_all;  // every message, in the order the library sent them
bool g_error = false;  // an error arrived since the step began

// Messages in words. The demo shows what the library sends, unchanged, and
// says beside each code what it means.
const char* error_name(int32_t code) {
  switch (code) {
    case 1: return "hardware unavailable";
    case 2: return "unable to process";
    case 3: return "timeout";
    case 4: return "no space";
    case 5: return "cancelled";
    case 6: return "unable to remove";
    case 7: return "lock-out";
    default: return "vendor error";
  }
}

std::string acquired_text(int32_t code) {
  switch (code) {
    case 0: return "good: captured";
    case 1: return "partial: too little of the finger on the sensor";
    case 2: return "insufficient: the image was not good enough";
    case 3: return "imager dirty, or the image too poor to use: touch again";
    case 4: return "too slow";
    case 5: return "too fast: the finger left before the capture";
    case 2000: return "vendor: same area as an earlier touch, not taken";
    default: return "vendor code";
  }
}

std::string describe(const fingerprint_msg_t* m) {
  char line[512];
  switch (m->type) {
    case FINGERPRINT_ERROR:
      snprintf(line, sizeof line, "error %d (%s)", m->data.error, error_name(m->data.error));
      break;
    case FINGERPRINT_ACQUIRED:
      snprintf(line, sizeof line, "acquired %d (%s)", m->data.acquired, acquired_text(m->data.acquired).c_str());
      break;
    case FINGERPRINT_TEMPLATE_ENROLLING:
      if (m->data.enroll.finger.fid == 0) {
        snprintf(line, sizeof line, "enrolling gid %u fid 0x0, %u sample%s remaining (touches to go)",
                 m->data.enroll.finger.gid, m->data.enroll.remaining, m->data.enroll.remaining == 1 ? "" : "s");
      } else {
        snprintf(line, sizeof line, "enrolling gid %u fid 0x%x, %u samples remaining (enrolled)",
                 m->data.enroll.finger.gid, m->data.enroll.finger.fid, m->data.enroll.remaining);
      }
      break;
    case FINGERPRINT_TEMPLATE_REMOVED:
      snprintf(line, sizeof line, "removed gid %u fid 0x%x, %u remaining", m->data.removed.finger.gid,
               m->data.removed.finger.fid, m->data.removed.remaining);
      break;
    case FINGERPRINT_AUTHENTICATED: {
      const hw_auth_token_t& t = m->data.authenticated.hat;
      const uint64_t challenge = t.challenge;
      const uint64_t authenticator_id = t.authenticator_id;
      if (m->data.authenticated.finger.fid == 0) {
        snprintf(line, sizeof line, "authenticated gid %u fid 0x0 (no match: the finger is not enrolled)",
                 m->data.authenticated.finger.gid);
      } else {
        snprintf(line, sizeof line,
                 "authenticated gid %u fid 0x%x (a match), token for operation 0x%" PRIx64
                 ", authenticator id 0x%" PRIx64 ", its HMAC %s",
                 m->data.authenticated.finger.gid, m->data.authenticated.finger.fid, challenge, authenticator_id,
                 fp_phone_verify_token(&t) == 0 ? "verifies" : "does NOT verify");
      }
      break;
    }
    case FINGERPRINT_TEMPLATE_ENUMERATING:
      snprintf(line, sizeof line, "enumerating gid %u fid 0x%x, %u remaining%s", m->data.enumerated.finger.gid,
               m->data.enumerated.finger.fid, m->data.enumerated.remaining,
               m->data.enumerated.finger.fid == 0 ? " (the list is complete)" : "");
      break;
    default:
      snprintf(line, sizeof line, "type %d", m->type);
  }
  return line;
}

// The screen: the messages of one touch (or step) on one line, a message
// that comes again and again in a row shown once with its count, so that a
// burst stays visible as a burst without filling the screen.
std::mutex g_screen;
std::string g_pending;    // the line being filled
std::string g_last_text;  // its last message
int g_repeats = 0;        // how often that message came in a row

void close_repeats_locked() {
  if (g_repeats > 1) g_pending += " x " + std::to_string(g_repeats) + " in a row";
  g_repeats = 0;
}

void flush_locked() {
  close_repeats_locked();
  if (!g_pending.empty()) printf("%s\n", g_pending.c_str());
  g_pending.clear();
  g_last_text.clear();
  fflush(stdout);
}

// A line of the demo's own, after the messages before it.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_screen);
  flush_locked();
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
}

// Starts the line that the next messages join.
void begin_line(const std::string& head) {
  std::lock_guard<std::mutex> lock(g_screen);
  flush_locked();
  g_pending = head;
}

void show_message(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_screen);
  if (text == g_last_text) {
    ++g_repeats;
    return;
  }
  close_repeats_locked();
  g_pending += g_pending.empty() ? "  message: " : (g_pending.back() == ':' ? " " : "; ");
  g_pending += text;
  g_last_text = text;
  g_repeats = 1;
}

// The framework's callback: every message is shown.
void on_message(const fingerprint_msg_t* m) {
  show_message(describe(m));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_count;
    g_all.push_back(*m);
    if (m->type == FINGERPRINT_ERROR) g_error = true;
  }
  g_cv.notify_all();
}

// Waits up to `ms` for the message after the first `seen`; its copy (and `seen` counts it), or type 0
// when none came. Messages are taken one by one in their order, so none is passed over however
// many came while the caller was not looking.
fingerprint_msg_t next_message(int& seen, int ms = 8000) {
  std::unique_lock<std::mutex> lock(g_mu);
  g_cv.wait_for(lock, std::chrono::milliseconds(ms), [seen] { return g_count > seen; });
  if (g_count <= seen) return fingerprint_msg_t{};
  return g_all[static_cast<size_t>(seen++)];
}

// A step begins: errors before it do not count.
void begin_step() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_error = false;
}

bool error_in_step() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_error;
}

int messages() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_count;
}

// Waits until the library waits for the finger (the board's detection is armed).
void wait_for_the_wait() {
  for (int i = 0; i < 4000 && fp_sim_detect_armed() == 0; ++i) std::this_thread::sleep_for(1ms);
}

void touch(uint32_t seed, uint32_t n) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  // Touches 500 um apart over +-2 mm and turned a little: closer ones at
  // one angle are near-duplicates an enrolment does not take.
  pose.x_um = static_cast<int32_t>((n * 37) % 9) * 500 - 2000;
  pose.y_um = static_cast<int32_t>((n * 53) % 9) * 500 - 2000;
  pose.rotation_mdeg = static_cast<int32_t>((n * 29) % 11) * 2000 - 10000;
  pose.touch_seed = n;
  wait_for_the_wait();
  begin_line("  touch " + std::to_string(n) + ":");
  fp_sim_place_finger(seed, &pose);
}

void lift() {
  std::this_thread::sleep_for(20ms);
  wait_for_the_wait();
  fp_sim_lift_finger();
}

// Touches of `seed` until a message of `type` (or an error) ends the step;
// that message. An error of the step before a touch ends it at once.
fingerprint_msg_t touches_until(uint32_t seed, int32_t type, int max_touches) {
  fingerprint_msg_t m{};
  for (int n = 1; n <= max_touches && !error_in_step(); ++n) {
    int seen = messages();
    touch(seed, static_cast<uint32_t>(n));
    for (;;) {
      m = next_message(seen);
      if (m.type == 0) break;
      if (m.type == FINGERPRINT_ERROR || m.type == type) break;
      // The touch is done with: the library waits for the next one.
      if (m.type == FINGERPRINT_TEMPLATE_ENROLLING) break;
      if (m.type == FINGERPRINT_ACQUIRED && m.data.acquired != FINGERPRINT_ACQUIRED_GOOD) break;
    }
    lift();
    if (m.type == FINGERPRINT_ERROR || m.type == 0) return m;
    if (m.type == type && (type != FINGERPRINT_TEMPLATE_ENROLLING || m.data.enroll.remaining == 0)) return m;
  }
  return m;
}

}  // namespace

constexpr const char* kUsage =
    "usage: fp_hal_demo FIRMWARE_DIR HAL_LIBRARY [DEVICE_ROOT]\n"
    "Loads the HAL library as the Android framework does and enrols, authenticates, lists\n"
    "and removes fingers of the virtual board, showing every message the library sends (a\n"
    "message repeated in a row once, with its count) and what it means.\n"
    "  FIRMWARE_DIR  the built trelk64.so and keymaster64.so\n"
    "  HAL_LIBRARY   the built libvorantis_fingerprint.default.so\n"
    "  DEVICE_ROOT   the folder standing in for the phone's file system (default: a new\n"
    "                fp-hal-demo-root in the temporary folder)\n"
    "The library's own log (liblog) is shown only with FP_ANDROID_LOG=1 in the environment.\n";

int main(int argc, char** argv) {
  std::string positional[3];
  fp::tools::Args args("fp_hal_demo", kUsage, argc, argv);
  int given = 0;
  while (args.next()) {
    if (given >= 3 || !args.positional(&positional[given])) args.unknown();
    ++given;
  }
  if (given < 2) args.fail("FIRMWARE_DIR and HAL_LIBRARY are needed");
  // The library's log only when asked for: the messages are what the demo
  // shows.
  if (getenv("FP_ANDROID_LOG") == nullptr) setenv("FP_ANDROID_LOG", "0", 1);
  const std::string firmware = positional[0];
  const std::string hal_library = positional[1];
  const std::string root = given > 2 ? positional[2] : (fs::temp_directory_path() / "fp-hal-demo-root").string();
  say("== The HAL library as the framework uses it\n");
  if (fp_phone_prepare_root(root.c_str(), firmware.c_str()) != 0) {
    fprintf(stderr, "demo: cannot prepare the device root %s\n", root.c_str());
    return 1;
  }
  char folder[64];
  fp_phone_user_folder(static_cast<int32_t>(kGid), folder, sizeof folder);
  fp_sim_install(0x0415, 23);
  say("device root %s, sensor 0x0415 revision 23 on the virtual board\n", root.c_str());

  void* library = dlopen(hal_library.c_str(), RTLD_NOW);
  if (library == nullptr) {
    fprintf(stderr, "demo: dlopen: %s\n", dlerror());
    return 1;
  }
  auto* hmi = static_cast<hw_module_t*>(dlsym(library, HAL_MODULE_INFO_SYM_AS_STR));
  if (hmi == nullptr) {
    fprintf(stderr, "demo: no module record HMI\n");
    return 1;
  }
  say("dlopen %s: module \"%s\" (%s), API %d.%d\n", hal_library.c_str(), hmi->id, hmi->name, hmi->module_api_version >> 8,
         hmi->module_api_version & 0xFF);

  hw_device_t* device = nullptr;
  int rc = hmi->methods->open(hmi, FINGERPRINT_HARDWARE_MODULE_ID, &device);
  say("open: %d\n", rc);
  if (rc != 0) return 1;
  auto* dev = reinterpret_cast<fingerprint_device_t*>(device);
  dev->set_notify(dev, on_message);
  say("set_active_group(%u, %s): %d\n", kGid, folder, dev->set_active_group(dev, kGid, folder));
  say("authenticator id 0x%" PRIx64 "\n", dev->get_authenticator_id(dev));

  say("\n== Enrolment of finger %u\n", kEnrolledFinger);
  const uint64_t challenge = dev->pre_enroll(dev);
  say("pre_enroll: challenge 0x%" PRIx64 "\n", challenge);
  hw_auth_token_t token;
  fp_phone_gatekeeper_token(challenge, 0x5EC0DE, &token);
  begin_step();
  say("gatekeeper token signed for the challenge; enroll:\n");
  fflush(stdout);
  say("enroll: %d\n", dev->enroll(dev, &token, kGid, 60));
  std::this_thread::sleep_for(200ms);
  fingerprint_msg_t last = touches_until(kEnrolledFinger, FINGERPRINT_TEMPLATE_ENROLLING, kEnrolTouches);
  const uint32_t fid = last.type == FINGERPRINT_TEMPLATE_ENROLLING ? last.data.enroll.finger.fid : 0;
  if (fid == 0 && last.type != FINGERPRINT_ERROR) {
    say("the enrolment did not complete in %d touches; cancel: %d\n", kEnrolTouches, dev->cancel(dev));
  }
  say("post_enroll: %d\n", dev->post_enroll(dev));
  say("authenticator id 0x%" PRIx64 "\n", dev->get_authenticator_id(dev));

  for (uint32_t finger : {kEnrolledFinger, kOtherFinger}) {
    say("\n== Authentication with finger %u\n", finger);
    begin_step();
    const int auth = dev->authenticate(dev, 0xA11CE, kGid);
    say("authenticate: %d\n", auth);
    fingerprint_msg_t m = touches_until(finger, FINGERPRINT_AUTHENTICATED, fid != 0 ? 3 : 1);
    if (fid == 0) {
      say("  (no finger is enrolled: the library takes one capture and ends)\n");
    } else if (m.type != FINGERPRINT_AUTHENTICATED) {
      say("cancel: %d\n", dev->cancel(dev));
    } else if (m.data.authenticated.finger.fid == 0) {
      say("  (the configured retries: one no-match held back, the second reported; then the retry window:\n"
          "   for two seconds the resting finger is captured and identified again, as fast as the board\n"
          "   gives images, a match reported, no-matches not; the library then waits for the lift)\n");
    }
  }

  say("\n== The enrolled fingers\n");
  int seen = messages();
  say("enumerate:\n");
  fflush(stdout);
  say("enumerate: %d\n", dev->enumerate(dev));
  for (;;) {
    fingerprint_msg_t m = next_message(seen, 2000);
    if (m.type != FINGERPRINT_TEMPLATE_ENUMERATING || m.data.enumerated.finger.fid == 0) break;
  }
  seen = messages();
  say("remove(%u, 0x%x%s): %d\n", kGid, fid, fid == 0 ? ", every finger" : "", dev->remove(dev, kGid, fid));
  next_message(seen, 2000);
  // The library reads the new id once the removal is reported.
  std::this_thread::sleep_for(100ms);
  say("authenticator id 0x%" PRIx64 "\n", dev->get_authenticator_id(dev));
  say("close: %d\n", dev->common.close(&dev->common));
  say("%s", "");
  return 0;
}
