/*
 * Test-side helpers that frame commands the way the HAL does, pass them through tz_app_cmd_handler
 * between guarded request and response areas, and read the reply back. TaCommandTest builds on
 * SensorTest. Its SetUp leaves the trusted application initialised and then deinitialised, with
 * the tests' token key held by keymaster. Its start sends the HAL's start-up commands in order.
 * Other helpers write and read the stored database files through the outside Python tools, and
 * sweep_allocations fails each heap allocation of a command in turn.
 */
#include "ta_cmd_fixture.h"

#include <cstring>
#include <filesystem>

#include "fp_db.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_state.h"
#include "fp_tee_file.h"
#include "qseecom/keymaster.h"
#include "sim/fp_sim.h"
#include "ta_test_util.h"
#include "tee/device_secret.h"
#include "tee/file_faults.h"
#include "tee/heap.h"
#include "tee/random.h"

namespace fp::test {

namespace {
// Sequence number shared by every framed command; it counts 1 up to 100001 and then wraps back to
// 0.
uint32_t g_sequence = 0;
}  // namespace

CmdReply run_command_frame(uint32_t id, const std::vector<uint8_t>& params, uint32_t request_area,
                           uint32_t response_area) {
  GuardedArea request(request_area);
  GuardedArea response(response_area, 0xA5);  // stale bytes: the handler clears them
  std::vector<uint8_t> frame(TCI_FP_REQ_PARAMS + params.size(), 0);
  // The declared length covers the command id word plus the parameters; for example, 8 parameter
  // bytes declare 12.
  uint32_t declared = static_cast<uint32_t>(4 + params.size());
  g_sequence = g_sequence < 100001 ? g_sequence + 1 : 0;
  memcpy(frame.data() + TCI_FP_REQ_PAYLOAD_LENGTH, &declared, 4);
  memcpy(frame.data() + TCI_FP_REQ_SEQUENCE, &g_sequence, 4);
  memcpy(frame.data() + TCI_FP_REQ_CMD, &id, 4);
  if (!params.empty()) memcpy(frame.data() + TCI_FP_REQ_PARAMS, params.data(), params.size());
  // A frame longer than its area is cut, as a smaller area would cut it.
  memcpy(request.data(), frame.data(), std::min<size_t>(frame.size(), request_area));
  tz_app_cmd_handler(request.data(), request_area, response.data(), response_area);
  CmdReply r;
  // A response area under 8 bytes cannot hold status and length, so the reply keeps CmdReply's own
  // initial values.
  if (response_area >= 8) {
    memcpy(&r.status, response.data(), 4);
    memcpy(&r.length, response.data() + 4, 4);
    // The whole area after the header is kept, not just `length` bytes, so tests can check that
    // bytes past the reply length were cleared.
    r.reply.assign(response.data() + 8, response.data() + response_area);
  }
  r.guards_intact = request.guards_intact() && response.guards_intact();
  EXPECT_TRUE(r.guards_intact) << "command " << id << " touched bytes outside its areas";
  return r;
}

std::vector<uint8_t> test_token_key() {
  std::vector<uint8_t> k(32);
  // The bytes run 0xC0 through 0xDF, one per index.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(0xC0 + i);
  return k;
}

std::string empty_finger_hex(size_t padding) {
  // Type 'P', the store's magic "QXMT\0", version 3, no count given, no
  // attributes.
  return "5051584d540003ff00" + std::string(2 * padding, 'f');
}

void TaCommandTest::SetUp() {
  SensorTest::SetUp();
  tee_fs_faults_clear();
  // The device secret and the keymaster image must be in place before the token key is stored and
  // wrapped.
  install_test_device_secret();
  root_.install_image("keymaster64", "/system/etc/firmware");
  std::vector<uint8_t> key = test_token_key();
  ASSERT_EQ(tee_secret_file_set(KEYMASTER_AUTH_TOKEN_KEY_PATH, key.data(), 32), 0);
  wrapped_key_ = wrapped_key_from_keymaster();
  ASSERT_FALSE(wrapped_key_.empty());
  // INIT followed by DEINIT leaves the application initialised once and stopped, and the log is
  // then emptied, so each test starts from the state before INIT.
  tz_app_init();
  stop();
  tee_log_clear();
}

void TaCommandTest::TearDown() {
  stop();
  tee_fs_faults_clear();
  tee_random_use_system();
  SensorTest::TearDown();
}

void TaCommandTest::start(uint16_t hw_id, uint32_t gid, bool key) {
  // Stopping first lets a test call start again, for example with a different chip or group.
  stop();
  install(hw_id, 0x31);
  std::vector<uint8_t> wrapped = key ? wrapped_key_ : std::vector<uint8_t>();
  CmdReply k = send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY,
                    Params().u32(0).u32(static_cast<uint32_t>(wrapped.size())).raw(wrapped));
  ASSERT_EQ(k.status, 0);
  CmdReply init = send(TCI_FP_CMD_INIT);
  // When no wrapped key is handed over, INIT is expected to answer -1.
  ASSERT_EQ(init.status, key ? 0 : -1);
  ASSERT_EQ(send(TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(gid)).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_LOAD_TEMPLATE).status, 0);
  clear_transcript();
  tee_log_clear();
}

void TaCommandTest::store_database_file(uint32_t gid, const std::string& json) {
  std::string image;
  ASSERT_EQ(run_command(python_tool("fp_db_format.py") + " write", std::vector<uint8_t>(json.begin(), json.end()),
                        &image),
            0);
  std::string path = FP_DB_FOLDER "user_data_" + std::to_string(gid);
  // The anchors are forgotten before the write so that the new file is not judged against an
  // earlier one.
  forget_database_anchors();
  ASSERT_EQ(fp_tee_file_write(path.c_str(), 0, reinterpret_cast<const uint8_t*>(image.data()),
                              static_cast<uint32_t>(image.size())),
            0);
}

std::string TaCommandTest::parse_database_file(uint32_t gid) {
  std::string plain;
  std::string path = root_.host(FP_DB_FOLDER "user_data_" + std::to_string(gid));
  // A readable marker rather than an empty string, so a missing file shows up clearly in
  // comparisons.
  if (!file_exists(path)) return "<no file>";
  std::string secret = to_hex(test_device_secret());
  // The hex device secret lets the outside tool open the secure file; its plain bytes then feed
  // the format parser.
  EXPECT_EQ(run_command(python_tool("fp_secure_file.py") + " " + secret, read_file(path), &plain), 0);
  std::string parsed;
  EXPECT_EQ(run_command(python_tool("fp_db_format.py") + " parse", std::vector<uint8_t>(plain.begin(), plain.end()),
                        &parsed),
            0);
  return parsed;
}

std::vector<uint8_t> TaCommandTest::packed_database() {
  const fp_db_t* db = fp_ta_get_context()->user_db;
  uint32_t size = 0;
  // There is no database before INIT or after DEINIT; that case, and any packing error, give an
  // empty vector.
  if (db == nullptr || fp_db_packed_size(db, &size) != 0) return {};
  std::vector<uint8_t> bytes(size);
  if (fp_db_pack_into(db, bytes.data(), size) != 0) return {};
  return bytes;
}

std::map<std::string, std::vector<uint8_t>> TaCommandTest::data_files() const {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<uint8_t>> out;
  std::error_code ec;
  // With the error_code form, a missing /data folder or an unreadable entry ends the walk quietly
  // instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root_.host("/data"), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().string()] = read_file(it->path().string());
  }
  return out;
}

int TaCommandTest::sweep_allocations(const std::function<void()>& state, const std::function<CmdReply()>& command,
                                     const std::function<void(uint64_t n, const CmdReply& r)>& judge) {
  int failed = 0;
  for (uint64_t n = 1; n < 100000; ++n) {
    const size_t baseline = tee_heap_leak_report(nullptr);
    state();
    tee_heap_fail_nth(n);
    const CmdReply r = command();
    // A pending count of 0 means the command reached its n-th allocation, so this run really had a
    // failure.
    const bool reached = tee_heap_fail_pending() == 0;
    // Failure injection is switched off before judge and DEINIT, so their own allocations succeed.
    tee_heap_fail_nth(0);
    if (reached) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " status " + std::to_string(r.status));
      judge(n, r);
      ++failed;
    } else {
      EXPECT_EQ(r.status, 0) << "without a failed allocation the command works here";
    }
    stop();
    EXPECT_EQ(tee_heap_leak_report(nullptr), baseline) << "allocation " << n << " leaked";
    // The loop ends at the first run where no allocation failed, or at the first fatal assertion,
    // so it stops after n-1 failed allocations.
    if (!reached || ::testing::Test::HasFatalFailure()) break;
  }
  return failed;
}

int32_t TaCommandTest::inject_as_capture(const std::vector<uint8_t>& pixels) {
  const int32_t status =
      send(TCI_FP_CMD_INJECT, Params().u32(0).u32(static_cast<uint32_t>(pixels.size())).raw(pixels)).status;
  // The flag is set whatever INJECT returned.
  g_fp_ta_state.frame.captured = true;
  return status;
}

}  // namespace fp::test
