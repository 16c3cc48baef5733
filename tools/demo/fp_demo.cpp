// The demo: plays the phone around the fingerprint stack on this host. It
// prepares a device root and the virtual board, starts the trusted
// application through the loader and talks to it as the HAL does: start-up,
// an enrolment from touches of a synthetic finger, authentication of that
// finger (its token checked with the key the gatekeeper shares) and of
// another one, removal and enumeration.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fp/devroot.h"
#include "fp_tool_args.h"
#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp/tci_fp_frame.h"
#include "qseecom/keymaster.h"
#include "qseecom/ta_loader.h"
#include "sim/fp_sim.h"
#include "ta_flows.h"
#include "tee/device_secret.h"
#include "tee/time.h"

namespace fs = std::filesystem;
using fp::test::CmdReply;
using fp::test::Flows;
using fp::test::LoaderTa;
using fp::test::Params;

namespace {

constexpr uint16_t kChip = 0x0415;
constexpr uint32_t kFinger = 7;
constexpr uint32_t kOtherFinger = 8;
constexpr uint64_t kUserId = 0x5EC0DE;
constexpr uint64_t kOperation = 0xC0FFEE;

bool install(const std::string& firmware_dir, const char* name, const char* folder) {
  if (fp_device_mkdirs(folder) != 0) return false;
  char dest[4096];
  std::string device = std::string(folder) + "/" + name + ".so";
  if (fp_device_path(device.c_str(), dest, sizeof dest) != 0) return false;
  std::error_code ec;
  fs::copy_file(fs::path(firmware_dir) / (std::string(name) + ".so"), dest, fs::copy_options::overwrite_existing, ec);
  if (ec) fprintf(stderr, "demo: cannot install %s.so: %s\n", name, ec.message().c_str());
  return !ec;
}

const char* cmd_name(uint32_t id) {
  for (const auto& e : fp_cmd_names) {
    if (e.id == id) return e.name;
  }
  return "unknown command";
}

CmdReply show(LoaderTa& ta, uint32_t id, const Params& params = {}) {
  CmdReply r = ta.send(id, params);
  printf("  %-38s status %-6d reply %u bytes\n", cmd_name(id), r.status, r.length);
  return r;
}

void print_attempt(const CmdReply& r, const std::vector<uint8_t>& key) {
  fp_lib_identify_data_t d = fp::test::identify_data(r);
  if (r.status != 0) {
    printf("    attempt failed: status %d\n", r.status);
  } else if (d.result == 1) {
    std::vector<uint8_t> token = r.bytes(FP_FIELD_AT(fp_rsp_authenticate, token), HW_AUTH_TOKEN_SIZE);
    fp::test::TokenFields f = fp::test::token_fields(token);
    printf("    match: finger id %u, slot %d; token for challenge 0x%llx, user 0x%llx, token timestamp %llu ms (the secure "
           "clock when it was signed, not a match time), HMAC %s\n",
           r.u32(FP_FIELD_AT(fp_rsp_authenticate, fid)),
           d.index, static_cast<unsigned long long>(f.challenge), static_cast<unsigned long long>(f.user_id),
           static_cast<unsigned long long>(f.timestamp),
           fp::test::token_verifies(key, token) ? "verified" : "WRONG");
  } else {
    printf("    no match (identify index %d: no enrolled finger matched), no token\n", d.index);
  }
}

// What an enrolment step's result says, in words.
const char* enrol_result_text(int32_t result) {
  switch (result) {
    case 0: return "taken";
    case 1: return "not taken, the same area as an earlier touch (progress shows what it would have brought)";
    case 3: return "not taken, the finger is already enrolled";
    case 6: return "not taken, a partial touch";
    default: return "not taken (the enrolment did not count it)";
  }
}

constexpr const char* kUsage =
    "usage: fp_demo [FIRMWARE_DIR [DEVICE_ROOT]]\n"
    "Plays the phone around the trusted application on this host: start-up, an enrolment\n"
    "from touches of a synthetic finger, authentication of that finger and of another one,\n"
    "removal and enumeration, as commands on the channel.\n"
    "  FIRMWARE_DIR  the built trelk64.so and keymaster64.so (default: the build's)\n"
    "  DEVICE_ROOT   the folder standing in for the phone's file system (default: a new\n"
    "                fp-demo-root in the temporary folder)\n";

}  // namespace

int main(int argc, char** argv) {
  std::string firmware_dir = FP_DEMO_FIRMWARE_DIR;
  std::string root_dir = (fs::temp_directory_path() / "fp-demo-root").string();
  fp::tools::Args args("fp_demo", kUsage, argc, argv);
  for (int position = 0; args.next(); ++position) {
    std::string value;
    if (!args.positional(&value) || position > 1) args.unknown();
    (position == 0 ? firmware_dir : root_dir) = value;
  }
  fs::create_directories(root_dir);
  setenv("FP_DEVICE_ROOT", root_dir.c_str(), 1);
  printf("== The trusted application on its channel, as the HAL drives it\n");
  printf("device root: %s\n", root_dir.c_str());
  if (!install(firmware_dir, "trelk64", "/vendor/etc/firmware") ||
      !install(firmware_dir, "keymaster64", "/system/etc/firmware")) {
    return 1;
  }
  // The board's busy waits need no real time.
  tee_time_use_virtual(1000);
  tee_time_set_step(1);
  fp_sim_install(kChip, 0x31);
  printf("virtual board: sensor 0x%04x\n", kChip);
  // The gatekeeper and keymaster share the token key.
  std::vector<uint8_t> key(KEYMASTER_AUTH_TOKEN_KEY_BYTES);
  std::vector<uint8_t> wrapped = fp::test::keymaster_wrapped_key();
  if (wrapped.empty() || tee_secret_file(KEYMASTER_AUTH_TOKEN_KEY_PATH, key.data(), KEYMASTER_AUTH_TOKEN_KEY_BYTES) != 0) {
    fprintf(stderr, "demo: no token key from keymaster64\n");
    return 1;
  }

  LoaderTa s;
  if (!s.started()) {
    fprintf(stderr, "demo: cannot start trelk64\n");
    return 1;
  }
  printf("trusted application trelk64 started\n");
  printf("\n== Start-up\n");
  show(s, TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(static_cast<uint32_t>(wrapped.size())).raw(wrapped));
  if (show(s, TCI_FP_CMD_INIT).status != 0) return 1;
  show(s, TCI_FP_CMD_GET_VERSION);
  show(s, TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(1));
  CmdReply info = show(s, TCI_FP_CMD_GET_TEE_INFO);
  printf("    configuration %s, algorithm release %s\n",
         reinterpret_cast<const char*>(info.reply.data() + FP_FIELD_AT(fp_tee_info, config_name)),
         reinterpret_cast<const char*>(info.reply.data() + FP_FIELD_AT(fp_tee_info, algo_version)));
  show(s, TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(0));
  show(s, TCI_FP_CMD_LOAD_TEMPLATE);

  Flows flows;
  flows.send = s.sender();
  flows.wait_irq = true;
  printf("\n== Enrolment of finger %u (each touch: WAIT_FOR_FINGER, interrupt, CHECK_FINGER_PRESENT, CAPTURE_IMAGE, "
         "ENROLL_IMG)\n",
         kFinger);
  int32_t started = flows.begin_enrolment(key, kUserId);
  uint32_t finger_id = 0;
  if (started != 0) {
    printf("  the enrolment could not start: status %d\n", started);
  } else {
    std::vector<fp_lib_enroll_data_t> steps = flows.enrol_touches(kFinger);
    // A line that comes again in a row is shown once, with its count.
    std::string last;
    int repeats = 0;
    auto put_last = [&] {
      if (repeats > 1) last += " x " + std::to_string(repeats) + " in a row";
      if (repeats > 0) printf("%s\n", last.c_str());
    };
    for (const fp_lib_enroll_data_t& d : steps) {
      // A touch with a non-zero result did not count; its progress is only
      // what it would have brought. The reply's coverage is this touch's
      // finger area in mm^2 (the area half of the capture's quality word: a
      // finger over the whole sensor shows the sensor's area every time),
      // not the enrolment's total coverage in percent, which no reply
      // carries (the trusted application logs it as "total coverage").
      char line[256];
      snprintf(line, sizeof line, "  image %2d of %d, progress %3d%%, quality %3d, touch area %2d mm^2, result %d: %s",
               d.current_count, d.total_count, d.progress, d.quality, d.coverage, d.enroll_result,
               enrol_result_text(d.enroll_result));
      if (repeats > 0 && last == line) {
        ++repeats;
        continue;
      }
      put_last();
      last = line;
      repeats = 1;
    }
    put_last();
    CmdReply end = show(s, TCI_FP_CMD_END_ENROLL);
    finger_id = end.u32(FP_FIELD_AT(fp_rsp_end_enroll, fid));
    printf("    new finger id %u\n", finger_id);
    CmdReply stored = show(s, TCI_FP_CMD_STORETEMPLATE);
    printf("    database stored, %u bytes\n", stored.u32(FP_FIELD_AT(fp_rsp_store_template, size)));

    printf("\n== Authentication (operation 0x%llx)\n", static_cast<unsigned long long>(kOperation));
    show(s, TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(kOperation));
    printf("  finger %u:\n", kFinger);
    print_attempt(flows.authenticate(kFinger, 900), key);
    show(s, TCI_FP_CMD_UPDATE_TEMPLATE);
    printf("  finger %u:\n", kOtherFinger);
    print_attempt(flows.authenticate(kOtherFinger, 900), key);
    show(s, TCI_FP_CMD_END_AUTHENTICATE);
    show(s, TCI_FP_CMD_DEEP_SLEEP);
  }

  printf("\n== Removal and enumeration\n");
  show(s, TCI_FP_CMD_REMOVE, Params().u32(0).u32(finger_id));
  show(s, TCI_FP_CMD_STORETEMPLATE);
  CmdReply fids = show(s, TCI_FP_CMD_GET_ENROLLED_FIDS);
  printf("    %u fingers enrolled\n", fids.u32(24));
  show(s, TCI_FP_CMD_DEINIT);
  printf("trusted application shut down\n");
  return 0;
}
