// Sequences of framed commands with any parameters and area sizes, against a
// trusted application started as the HAL starts it: a board with a finger
// on it and a group with two fingers enrolled from it. Both areas of every command carry
// guard bytes at both ends (poisoned under AddressSanitizer); the reply
// length must stay inside the response area.
//
// Input: byte 0 picks the chip; then records of
//   u8 command id (taken modulo 48, so unknown ids occur too)
//   u8 area kinds: bits 0-1 the request area (0 the HAL's, 1 just the frame,
//      2 tiny, 3 sized by the first u16), bits 2-3 the response area (0 the
//      HAL's, 1 sized by the second u16, 2 or 3 tiny)
//   u16 request size, u16 response size
//   u8 n, then n parameter bytes (the rest of the request area is zero).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fp/fp_cmd.h"
#include "fp/hw_auth_token.h"
#include "fp/tci_fp_frame.h"
#include "fp_db.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_platform.h"
#include "fp_tee_file.h"
#include "sim/fp_sim.h"
#include "fuzz_device_root.h"
#include "ta_guarded_area.h"
#include "tee/inter_app.h"
#include "tee/spi.h"
#include "tee/time.h"
#include "vorantis_spi.h"

namespace {

using fp::test::GuardedArea;

constexpr size_t kMaxCommands = 24;
const uint16_t kChips[] = {0x0415, 0x0423, 0x0422};

std::vector<uint8_t> g_wrapped_key;
std::vector<uint8_t> g_database;
// Images of each stored enrolment: as many as eight touches of a board
// finger give on the first chip.
constexpr uint32_t kEnrolImages = 3;
std::string g_fpdata;

// Runs one command; aborts when it touched anything outside its areas or
// reported more reply than the response area holds. The response area.
std::vector<uint8_t> run(uint32_t id, const uint8_t* params, size_t n, uint32_t request_area, uint32_t response_area) {
  GuardedArea request(request_area);
  GuardedArea response(response_area, 0xA5);
  uint8_t head[TCI_FP_REQ_PARAMS] = {};
  uint32_t declared = static_cast<uint32_t>(4 + n);
  memcpy(head + TCI_FP_REQ_PAYLOAD_LENGTH, &declared, 4);
  memcpy(head + TCI_FP_REQ_CMD, &id, 4);
  memcpy(request.data(), head, request_area < sizeof head ? request_area : sizeof head);
  if (request_area > TCI_FP_REQ_PARAMS && n > 0) {
    memcpy(request.data() + TCI_FP_REQ_PARAMS, params, n < request_area - TCI_FP_REQ_PARAMS ? n : request_area - TCI_FP_REQ_PARAMS);
  }
  tz_app_cmd_handler(request.data(), request_area, response.data(), response_area);
  if (!request.guards_intact() || !response.guards_intact()) abort();
  if (response_area >= TCI_FP_RSP_REPLY) {
    uint32_t length;
    memcpy(&length, response.data() + TCI_FP_RSP_LENGTH, 4);
    if (length > response_area - TCI_FP_RSP_REPLY) abort();
  }
  return std::vector<uint8_t>(response.data(), response.data() + response_area);
}

std::vector<uint8_t> run_simple(uint32_t id, const std::vector<uint8_t>& params = {}) {
  return run(id, params.data(), params.size(), TCI_FP_HAL_REQUEST_AREA, TCI_FP_HAL_RESPONSE_AREA);
}

uint32_t get32(const std::vector<uint8_t>& response, uint32_t offset) {
  uint32_t v;
  memcpy(&v, response.data() + offset, 4);
  return v;
}

std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

void put(std::vector<uint8_t>& out, uint64_t v, int bytes, bool big_endian) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (big_endian ? bytes - 1 - i : i))));
}

// An enrolment of board finger `seed` through the commands, authorised with
// a token signed under `key`: kEnrolImages images from at most eight
// touches, then END_ENROLL (which stores only a whole enrolment).
void enrol(uint32_t seed, const uint8_t* key) {
  std::vector<uint8_t> pre = run_simple(TCI_FP_CMD_PRE_ENROLL);
  uint64_t challenge = get32(pre, TCI_FP_RSP_REPLY + 8) | static_cast<uint64_t>(get32(pre, TCI_FP_RSP_REPLY + 12)) << 32;
  std::vector<uint8_t> token;
  put(token, 0, 1, false);
  put(token, challenge, 8, false);
  put(token, 100 + seed, 8, false);
  put(token, 0, 8, false);
  put(token, HW_AUTH_PASSWORD, 4, true);
  put(token, 0, 8, true);
  token.resize(69);
  if (fp_hmac_sha256(token.data(), 37, key, 32, token.data() + 37) != 0) abort();
  std::vector<uint8_t> params = le32(69);
  params.insert(params.end(), token.begin(), token.end());
  run_simple(TCI_FP_CMD_AUTHORIZE_ENROL, params);
  std::vector<uint8_t> images = le32(0x8002);
  const std::vector<uint8_t> count = le32(kEnrolImages);
  images.insert(images.end(), count.begin(), count.end());
  run_simple(TCI_FP_CMD_SET_PROPERTY, images);
  run_simple(TCI_FP_CMD_START_ENROLL);
  for (int32_t i = 0; i < 8; ++i) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.touch_seed = seed * 100 + static_cast<uint32_t>(i);
    pose.x_um = (i % 5 - 2) * 600;
    pose.y_um = (i / 5 % 5 - 2) * 600;
    pose.rotation_mdeg = (i % 7 - 3) * 2500;
    if (fp_sim_place_finger(seed, &pose) != 0) abort();
    if (get32(run_simple(TCI_FP_CMD_CAPTURE_IMAGE), TCI_FP_RSP_STATUS) != 0) continue;
    std::vector<uint8_t> step = run_simple(TCI_FP_CMD_ENROLL_IMG);
    if (get32(step, TCI_FP_RSP_REPLY + 20) >= get32(step, TCI_FP_RSP_REPLY + 24)) break;
  }
  fp_sim_lift_finger();
  if (get32(run_simple(TCI_FP_CMD_END_ENROLL), TCI_FP_RSP_STATUS) != 0) abort();
}

// A group-0 database with two fingers of the board enrolled through the
// commands, so that identification and template updates meet templates the
// library made.
std::vector<uint8_t> make_database(const uint8_t* key) {
  tee_spi_reset();
  vorantis_spi_forget_state();
  fp_sim_install(kChips[0], 0x31);
  std::vector<uint8_t> key_params = le32(0);
  std::vector<uint8_t> length = le32(static_cast<uint32_t>(g_wrapped_key.size()));
  key_params.insert(key_params.end(), length.begin(), length.end());
  key_params.insert(key_params.end(), g_wrapped_key.begin(), g_wrapped_key.end());
  run_simple(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, key_params);
  if (get32(run_simple(TCI_FP_CMD_INIT), TCI_FP_RSP_STATUS) != 0) abort();
  run_simple(TCI_FP_CMD_SET_ACTIVE_GROUP, le32(0));
  for (uint32_t seed : {7u, 8u}) enrol(seed, key);
  const fp_db_t* db = fp_ta_get_context()->user_db;
  uint32_t size = 0;
  fp_db_packed_size(db, &size);
  std::vector<uint8_t> bytes(size);
  if (fp_db_pack_into(db, bytes.data(), size) != 0) abort();
  run_simple(TCI_FP_CMD_DEINIT);
  return bytes;
}

void setup_once() {
  fp::fuzz::use_device_root("ta_cmd_sequence_fuzz-root");
  tee_time_use_virtual(1000);
  tee_time_set_step(1);
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xC0 + i);
  uint8_t sealed[256];
  uint32_t sealed_length = sizeof sealed;
  if (qsee_encapsulate_inter_app_message("keymaster64", key, 32, sealed, &sealed_length) != 0) abort();
  g_wrapped_key.assign(sealed, sealed + sealed_length);
  g_fpdata = std::string(getenv("FP_DEVICE_ROOT")) + FP_DB_FOLDER;
  tz_app_init();
  std::error_code ec;
  std::filesystem::remove_all(g_fpdata, ec);
  g_database = make_database(key);
}

// The HAL's start-up on a fresh board, with the stored group in place.
void start(uint16_t chip) {
  run_simple(TCI_FP_CMD_DEINIT);
  std::error_code ec;
  std::filesystem::remove_all(g_fpdata, ec);
  if (fp_tee_file_write(FP_DB_FOLDER "user_data_0", 0, g_database.data(), static_cast<uint32_t>(g_database.size())) !=
      0) {
    abort();
  }
  tee_spi_reset();
  vorantis_spi_forget_state();
  fp_sim_install(chip, 0x31);
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  if (fp_sim_place_finger(7, &pose) != 0) abort();
  std::vector<uint8_t> key_params = le32(0);
  std::vector<uint8_t> length = le32(static_cast<uint32_t>(g_wrapped_key.size()));
  key_params.insert(key_params.end(), length.begin(), length.end());
  key_params.insert(key_params.end(), g_wrapped_key.begin(), g_wrapped_key.end());
  run_simple(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, key_params);
  run_simple(TCI_FP_CMD_INIT);
  run_simple(TCI_FP_CMD_SET_ACTIVE_GROUP, le32(0));
  run_simple(TCI_FP_CMD_LOAD_TEMPLATE);
}

uint32_t request_size(uint32_t kind, uint32_t value, size_t n) {
  switch (kind) {
    case 0:
      return TCI_FP_HAL_REQUEST_AREA;
    case 1:
      return static_cast<uint32_t>(TCI_FP_REQ_PARAMS + n);
    case 2:
      return value % 32;
    default:
      return value % (TCI_FP_HAL_REQUEST_AREA + 1);
  }
}

uint32_t response_size(uint32_t kind, uint32_t value) {
  switch (kind) {
    case 0:
      return TCI_FP_HAL_RESPONSE_AREA;
    case 1:
      return value % (TCI_FP_HAL_RESPONSE_AREA + 1);
    default:
      return value % 64;
  }
}

void ensure_setup() {
  static bool ready = false;
  if (!ready) {
    setup_once();
    ready = true;
  }
}

}  // namespace

// The enrolments of the setup take a while under the sanitizers: libFuzzer
// runs them here, outside any input's time limit; the replay driver gets
// them with its first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ensure_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ensure_setup();
  if (size < 1) return 0;
  start(kChips[data[0] % 3]);
  size_t pos = 1;
  for (size_t count = 0; count < kMaxCommands && pos + 6 <= size; ++count) {
    uint32_t id = data[pos] % 48;
    uint8_t kinds = data[pos + 1];
    uint32_t request_value = static_cast<uint32_t>(data[pos + 2]) | static_cast<uint32_t>(data[pos + 3]) << 8;
    uint32_t response_value = static_cast<uint32_t>(data[pos + 4]) | static_cast<uint32_t>(data[pos + 5]) << 8;
    pos += 6;
    size_t n = pos < size ? data[pos] : 0;
    pos += 1;
    if (n > size - (pos < size ? pos : size)) n = size - (pos < size ? pos : size);
    const uint8_t* params = data + (pos < size ? pos : size);
    pos += n;
    uint32_t request_area = request_size(kinds & 3, request_value, n);
    uint32_t response_area = response_size(kinds >> 2 & 3, response_value);
    run(id, params, n, request_area, response_area);
  }
  run_simple(TCI_FP_CMD_DEINIT);
  return 0;
}
