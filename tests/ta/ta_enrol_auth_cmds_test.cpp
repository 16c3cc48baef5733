// Enrolment, authentication and the stored fingers through the commands, on
// injected touches of the board's finger model judged by the fixture stage
// (ta_algo_fixture.h) in place of the configurations' variants: fingers
// enrolled and stored (the file read back by the Python readers), matched
// with a token the Python writer mints alike, others rejected; the duplicate
// check, slots with a gap, expired and missing token keys, and what DEINIT
// ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fp/fp_cmd_layout.h"
#include "fp_algomodule.h"
#include "fp_algorithm.h"
#include "fp_ta.h"
#include "fp_ta_bio_result.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "sim/fp_sim.h"
#include "ta_algo_fixture.h"
#include "ta_algo_flow_support.h"
#include "ta_cmd_fixture.h"
#include "ta_flows.h"
#include "ta_test_util.h"
#include "tee/heap.h"
#include "tee/time.h"

namespace fp::test {
namespace {

// AUTHENTICATE's reply, as the channel's layout places it.
constexpr uint32_t kAuthReplyBytes = sizeof(fp_rsp_authenticate);
constexpr uint32_t kFidAt = FP_FIELD_AT(fp_rsp_authenticate, fid);
constexpr uint32_t kTokenLengthAt = FP_FIELD_AT(fp_rsp_authenticate, token_length);
constexpr uint32_t kTokenAt = FP_FIELD_AT(fp_rsp_authenticate, token);
constexpr uint32_t kTokenBytes = 69;

class EnrolAuth : public TaCommandTest {
 protected:
  void TearDown() override {
    TaCommandTest::TearDown();
    fp_algo_set_variants(nullptr);
    setProperty(FP_ALGO_PROP_ENR_SAMPLES, 0);
    fixture_registry_clear();
  }

  // The HAL's start-up, then the fixture stage judges the touches.
  void start_fixture(const SensorSize& sensor, uint32_t gid = 7, bool key = true) {
    sensor_ = sensor;
    start(sensor.hw_id, gid, key);
    fp_algo_set_variants(kFlowVariants);
    fp_config->verify_level = static_cast<uint32_t>(sensor.fixture_level);
  }

  // Touch `i` of an enrolment of finger `seed`; other touches at an offset.
  std::vector<uint8_t> enrol_touch(uint32_t seed, int i) {
    int32_t x, y, r;
    fixture_enrol_pose(sensor_.width, i, &x, &y, &r);
    return fixture_sensor_touch_at(seed, x, y, r, sensor_.width, sensor_.height).pixels;
  }
  std::vector<uint8_t> touch(uint32_t seed, int32_t x_um, int32_t y_um, int32_t rotation_mdeg = 1500) {
    return fixture_sensor_touch_at(seed, x_um, y_um, rotation_mdeg, sensor_.width, sensor_.height).pixels;
  }

  // The fixture's touches stand in for the sensor's captures.
  int32_t inject(const std::vector<uint8_t>& pixels) { return inject_as_capture(pixels); }

  // The fingerprint token the Python writer mints alike with the tests' key
  // (what AUTHENTICATE must issue).
  std::vector<uint8_t> mint(uint64_t challenge, uint64_t user_id, uint64_t authenticator_id, uint64_t timestamp) {
    std::string out;
    std::string cmd = python_tool("fp_hw_token.py") + " " + to_hex(test_token_key()) + " 0 " +
                      std::to_string(challenge) + " " + std::to_string(user_id) + " " +
                      std::to_string(authenticator_id) + " 2 " + std::to_string(timestamp);
    EXPECT_EQ(run_command(cmd, {}, &out), 0);
    return from_hex(out);
  }

  // PRE_ENROLL, AUTHORIZE_ENROL with a token for `user_id`, START_ENROLL.
  void begin_enrolment(uint64_t user_id) {
    CmdReply pre = send(TCI_FP_CMD_PRE_ENROLL);
    ASSERT_EQ(pre.status, 0);
    std::vector<uint8_t> token = sign_token(test_token_key(), pre.u64(8), user_id, 0, 1000);
    ASSERT_EQ(send(TCI_FP_CMD_AUTHORIZE_ENROL, Params().u32(kTokenBytes).raw(token)).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_START_ENROLL).status, 0);
  }

  // Touches through ENROLL_IMG until the enrolment has all its images.
  std::vector<fp_lib_enroll_data_t> touches(uint32_t seed) {
    std::vector<fp_lib_enroll_data_t> steps;
    for (int i = 0; i < 40; ++i) {
      if (inject(enrol_touch(seed, i)) != 0) continue;
      CmdReply r = send(TCI_FP_CMD_ENROLL_IMG);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.length, 36u);
      if (r.status != 0) break;
      steps.push_back(enroll_data(r));
      if (steps.back().current_count >= steps.back().total_count) break;
    }
    EXPECT_FALSE(steps.empty());
    if (!steps.empty()) {
      EXPECT_EQ(steps.back().current_count, steps.back().total_count);
    }
    return steps;
  }

  // A whole enrolment: the new finger id (0 when END_ENROLL failed).
  uint32_t enrol(uint32_t seed, uint64_t user_id) {
    begin_enrolment(user_id);
    touches(seed);
    CmdReply end = send(TCI_FP_CMD_END_ENROLL);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.length, 8u);
    return end.u32(4);
  }

  uint32_t count() { return send(TCI_FP_CMD_GET_TEMPLATE_COUNT).u32(4); }

  // On 0x0415, fingers 111, 222 and 333 enrolled from six touches each by
  // users 1, 2 and 3 (slots 0, 1 and 2): their finger ids.
  std::vector<uint32_t> three_fingers() {
    start_fixture(kSensor0415);
    EXPECT_EQ(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(FP_ALGO_PROP_ENR_SAMPLES).u32(6)).status, 0);
    std::vector<uint32_t> ids;
    for (uint32_t f = 1; f <= 3; ++f) {
      ids.push_back(enrol(111 * f, f));
      EXPECT_NE(ids.back(), 0u);
    }
    return ids;
  }

  // The packed template of each used slot of the database in memory (empty
  // for a free slot).
  static std::vector<std::vector<uint8_t>> slot_bytes() {
    const fp_ta_context* context = fp_ta_get_context();
    std::vector<std::vector<uint8_t>> out(FP_DB_MAX_FINGERS);
    for (uint32_t slot = 0; slot < FP_DB_MAX_FINGERS; ++slot) {
      fp_db_entry_t* entry = nullptr;
      if (fp_db_get_entry(context->user_db, context->active_gid, slot, &entry) == 0) {
        out[slot].assign(entry->blob, entry->blob + entry->blob_size);
      }
    }
    return out;
  }

  // Every candidate is its slot's packed template read in place (the same
  // bytes, not a copy of them, and not writable through the candidate).
  static void expect_candidates_read_their_slots() {
    const fp_ta_context* context = fp_ta_get_context();
    const int32_t* slot_map = fp_ta_slot_map();
    for (int32_t i = 0; i < candidate_size; ++i) {
      SCOPED_TRACE("candidate " + std::to_string(i));
      const fp_template_handle h = fp_algo_candidate_set()->handles[i];
      ASSERT_NE(h, nullptr);
      ASSERT_NE(*h, nullptr);
      fp_db_entry_t* entry = nullptr;
      ASSERT_EQ(fp_db_get_entry(context->user_db, context->active_gid, static_cast<uint32_t>(slot_map[i]), &entry), 0);
      EXPECT_EQ(qmx_template_get_type(*h), entry->blob[0]);
      ASSERT_EQ(qmx_template_get_size(*h), entry->blob_size - 1);
      EXPECT_EQ(qmx_template_get_data(*h), entry->blob + 1);
      EXPECT_EQ(qmx_template_is_writable(*h), 0);
    }
  }

  // A new authentication session (`operation`) with `candidates` stored
  // fingers read in place, in which `probe`, captured then, matches
  // candidate `index`, finger `finger_id`.
  void expect_session_matches(uint64_t operation, int32_t candidates, const std::vector<uint8_t>& probe,
                              int32_t index, uint32_t finger_id) {
    ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(operation)).status, 0);
    ASSERT_EQ(candidate_size, candidates);
    expect_candidates_read_their_slots();
    ASSERT_EQ(inject(probe), 0);
    CmdReply match = send(TCI_FP_CMD_AUTHENTICATE);
    EXPECT_EQ(identify_data(match).index, index);
    EXPECT_EQ(match.u32(kFidAt), finger_id);
    EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
  }

  SensorSize sensor_{};
};

bool zero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string hex32(uint32_t v) {
  char s[9];
  snprintf(s, sizeof s, "%08x", v);
  return s;
}

// A finger enrolled from its touches and stored, matched with a token the
// Python writer mints alike (challenge the operation id, the user id of the
// enrolment's token, the database's authenticator id, the capture time), the
// same image identified twice alike, another finger rejected without token.
TEST_F(EnrolAuth, EnrolAuthenticateAndRejectOnEverySensor) {
  for (const SensorSize& sensor : {kSensor0415, kSensor0423, kSensor0422}) {
    SCOPED_TRACE(hex32(sensor.hw_id));
    const uint32_t gid = sensor.hw_id;  // a group of its own per sensor
    start_fixture(sensor, gid);
    begin_enrolment(0x51);
    std::vector<fp_lib_enroll_data_t> steps = touches(101);
    ASSERT_FALSE(steps.empty());
    // A touch taken advances the count by one; one the library could not
    // take says why and leaves it.
    int32_t taken = 0;
    for (const fp_lib_enroll_data_t& step : steps) {
      taken += step.enroll_result == 0 ? 1 : 0;
      EXPECT_EQ(step.current_count, taken);
      EXPECT_EQ(step.reserved, 0);
      EXPECT_EQ(step.total_count, steps[0].total_count);
    }
    EXPECT_EQ(steps.back().progress, 100);
    CmdReply end = send(TCI_FP_CMD_END_ENROLL);
    ASSERT_EQ(end.status, 0);
    const uint32_t finger_id = end.u32(4);
    EXPECT_NE(finger_id, 0u);
    CmdReply fids = send(TCI_FP_CMD_GET_ENROLLED_FIDS);
    EXPECT_EQ(fids.u32(4), finger_id);
    EXPECT_EQ(fids.u32(24), 1u);
    const uint32_t size = send(TCI_FP_CMD_GET_TEMPLATE_SIZE).u32(4);
    CmdReply stored = send(TCI_FP_CMD_STORETEMPLATE);
    EXPECT_EQ(stored.status, 0);
    EXPECT_EQ(stored.u32(8), size);
    // The slot's template id begins with the finger id, big-endian.
    std::string parsed = parse_database_file(gid);
    EXPECT_NE(parsed.find("slot 0 used id " + hex32(finger_id)), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("finger " + std::to_string(finger_id) + " suid 81 blob "), std::string::npos) << parsed;

    const uint64_t operation = 0xABCDEF0123ull;
    const uint64_t authenticator_id = send(TCI_FP_CMD_GET_TEMPLATE_DB_ID).u64(8);
    ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(operation)).status, 0);
    // A capture of the board sets the capture time; the touch injected
    // after it is the image identified.
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    ASSERT_EQ(fp_sim_place_finger(5, &pose), 0);
    ASSERT_NE(send(TCI_FP_CMD_CAPTURE_IMAGE).status, 1);
    fp_sim_lift_finger();
    const uint64_t capture_time = fp_ta_get_context()->last_capture_time;
    ASSERT_EQ(inject(touch(101, -100, 100)), 0);
    CmdReply match = send(TCI_FP_CMD_AUTHENTICATE);
    EXPECT_EQ(match.status, 0);
    EXPECT_EQ(match.length, kAuthReplyBytes);
    fp_lib_identify_data_t d = identify_data(match);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.index, 0);
    EXPECT_EQ(match.u32(kFidAt), finger_id);
    EXPECT_EQ(match.u32(kTokenLengthAt), kTokenBytes);
    EXPECT_EQ(match.bytes(kTokenAt, kTokenBytes), mint(operation, 0x51, authenticator_id, capture_time));
    EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), finger_id);
    EXPECT_EQ(fp_bio_last_result()->matched, 1);
    EXPECT_EQ(fp_bio_last_result()->finger_id, finger_id);
    EXPECT_EQ(fp_bio_last_result()->user_id, gid);
    EXPECT_EQ(fp_bio_last_result()->transaction_id, operation);
    // The same image again: a capture is signed for once, so it is no match.
    CmdReply again = send(TCI_FP_CMD_AUTHENTICATE);
    EXPECT_EQ(identify_data(again).result, 0);
    EXPECT_TRUE(zero(again.bytes(kFidAt, 4)));
    EXPECT_TRUE(zero(again.bytes(kTokenAt, kTokenBytes)));
    EXPECT_EQ(fp_bio_last_result()->matched, 0);

    ASSERT_EQ(inject(touch(202, 200, -300)), 0);
    CmdReply other = send(TCI_FP_CMD_AUTHENTICATE);
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.length, kAuthReplyBytes);
    EXPECT_EQ(identify_data(other).result, 0);
    EXPECT_LT(identify_data(other).index, 0);
    EXPECT_TRUE(zero(other.bytes(kFidAt, 4)));
    EXPECT_EQ(other.u32(kTokenLengthAt), kTokenBytes);
    EXPECT_TRUE(zero(other.bytes(kTokenAt, kAuthReplyBytes - kTokenAt)));
    EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), 0u);
    EXPECT_EQ(fp_bio_last_result()->matched, 0);
    EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
    stop();
    fp_algo_set_variants(nullptr);
  }
}

// With the duplicate check on, a touch of a stored finger is reported as
// such and not counted; with it off (TA_CONFIG) it is taken like any other.
TEST_F(EnrolAuth, DuplicateCheckFollowsTaConfig) {
  start_fixture(kSensor0415);
  ASSERT_NE(enrol(101, 1), 0u);
  struct Case {
    uint32_t detect;
    uint32_t seed;
    int32_t result;
    int32_t current;
  } cases[] = {{1, 101, 3, 0}, {0, 101, 0, 1}, {1, 303, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("detect " + std::to_string(c.detect) + " finger " + std::to_string(c.seed));
    ASSERT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(c.detect).u32(1)).status, 0);
    begin_enrolment(1);
    ASSERT_EQ(inject(touch(c.seed, 100, -100)), 0);
    CmdReply r = send(TCI_FP_CMD_ENROLL_IMG);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(enroll_data(r).enroll_result, c.result);
    EXPECT_EQ(enroll_data(r).current_count, c.current);
  }
  EXPECT_EQ(count(), 1u);
}

// Fingers in slots 0 and 2 only: a match of the second candidate reports
// slot 2 and its finger id; the update replaces that slot's template only;
// removing an unknown finger keeps the candidates loaded.
TEST_F(EnrolAuth, SlotsWithAGap) {
  const std::vector<uint32_t> ids = three_fingers();
  const uint32_t a = ids[0];
  const uint32_t b = ids[1];
  const uint32_t c = ids[2];
  ASSERT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(b)).status, 0);
  CmdReply fids = send(TCI_FP_CMD_GET_ENROLLED_FIDS);
  EXPECT_EQ(fids.u32(4), a);
  EXPECT_EQ(fids.u32(8), c);
  EXPECT_EQ(fids.u32(24), 2u);

  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(9)).status, 0);
  EXPECT_EQ(candidate_size, 2);
  EXPECT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(0x7777)).status, -509);
  EXPECT_EQ(candidate_size, 2);
  EXPECT_EQ(fp_ta_templates_stale(), 0u);

  ASSERT_EQ(inject(touch(333, 200, 300)), 0);
  CmdReply r = send(TCI_FP_CMD_AUTHENTICATE);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(identify_data(r).result, 1);
  EXPECT_EQ(identify_data(r).index, 2);
  EXPECT_EQ(r.u32(kFidAt), c);
  EXPECT_EQ(token_fields(r.bytes(kTokenAt, kTokenBytes)).user_id, 3u);

  const std::vector<uint8_t> before = packed_database();
  CmdReply updated = send(TCI_FP_CMD_UPDATE_TEMPLATE);
  EXPECT_EQ(updated.status, 0);
  EXPECT_EQ(updated.length, 8u);
  EXPECT_EQ(updated.u32(4), 1u);
  EXPECT_NE(packed_database(), before);
  EXPECT_EQ(send(TCI_FP_CMD_GET_ENROLLED_FIDS).bytes(0, 28), fids.bytes(0, 28));
  const uint32_t size = send(TCI_FP_CMD_GET_TEMPLATE_SIZE).u32(4);
  EXPECT_EQ(send(TCI_FP_CMD_STORETEMPLATE).u32(8), size);
  const std::vector<uint8_t> stored = packed_database();
  // The updated finger still matches, from the database after a restart.
  stop();
  start_fixture(kSensor0415);
  EXPECT_EQ(packed_database(), stored);
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(10)).status, 0);
  ASSERT_EQ(inject(touch(333, -200, -100)), 0);
  EXPECT_EQ(identify_data(send(TCI_FP_CMD_AUTHENTICATE)).index, 2);
  ASSERT_EQ(inject(touch(111, 100, 100)), 0);
  CmdReply first = send(TCI_FP_CMD_AUTHENTICATE);
  EXPECT_EQ(identify_data(first).index, 0);
  EXPECT_EQ(first.u32(kFidAt), a);
}

// Each stored finger is held once: the candidates read their slots' packed
// templates in place. Identification leaves those bytes as they are; an
// update replaces its slot's template, the candidate reads the new one, and
// the file stored afterwards holds the same bytes. Commands that replace or
// free a slot's bytes while candidates are loaded (a second update, a
// removal) leave no candidate reading bytes that are gone (the address
// sanitiser's build catches a read of freed bytes).
TEST_F(EnrolAuth, CandidatesReadTheStoredTemplatesInPlace) {
  const std::vector<uint32_t> ids = three_fingers();
  const uint32_t a = ids[0];
  const uint32_t b = ids[1];
  const uint32_t c = ids[2];
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(9)).status, 0);
  ASSERT_EQ(candidate_size, 3);
  expect_candidates_read_their_slots();
  const std::vector<std::vector<uint8_t>> enrolled = slot_bytes();

  ASSERT_EQ(inject(touch(222, 200, 300)), 0);
  CmdReply match = send(TCI_FP_CMD_AUTHENTICATE);
  ASSERT_EQ(identify_data(match).result, 1);
  ASSERT_EQ(identify_data(match).index, 1);
  EXPECT_EQ(slot_bytes(), enrolled);
  ASSERT_EQ(send(TCI_FP_CMD_UPDATE_TEMPLATE).u32(4), 1u);
  std::vector<std::vector<uint8_t>> updated = slot_bytes();
  EXPECT_NE(updated[1], enrolled[1]);
  EXPECT_EQ(updated[0], enrolled[0]);
  EXPECT_EQ(updated[2], enrolled[2]);
  expect_candidates_read_their_slots();
  // A second update, from a new capture of the same touch, frees the bytes
  // the first one stored.
  ASSERT_EQ(inject(touch(222, 200, 300)), 0);
  ASSERT_EQ(identify_data(send(TCI_FP_CMD_AUTHENTICATE)).result, 1);
  EXPECT_EQ(send(TCI_FP_CMD_UPDATE_TEMPLATE).status, 0);
  expect_candidates_read_their_slots();
  // The same touch captured again, against the updated finger as the slot
  // holds it.
  ASSERT_EQ(inject(touch(222, 200, 300)), 0);
  CmdReply again = send(TCI_FP_CMD_AUTHENTICATE);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(identify_data(again).index, 1);
  EXPECT_EQ(again.u32(kFidAt), b);
  updated = slot_bytes();
  EXPECT_EQ(updated[0], enrolled[0]);
  EXPECT_EQ(updated[2], enrolled[2]);
  ASSERT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  const std::vector<uint8_t> database = packed_database();
  stop();
  start_fixture(kSensor0415);
  EXPECT_EQ(packed_database(), database);
  EXPECT_EQ(slot_bytes(), updated);

  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(10)).status, 0);
  expect_candidates_read_their_slots();
  const std::vector<uint8_t> probe = touch(333, -100, 200);
  ASSERT_EQ(inject(probe), 0);
  EXPECT_EQ(identify_data(send(TCI_FP_CMD_AUTHENTICATE)).index, 2);
  // A removal frees a slot's bytes and drops the candidates.
  ASSERT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(a)).status, 0);
  EXPECT_EQ(candidate_size, 0);
  expect_session_matches(11, 2, probe, 2, c);
}

// UPDATE_TEMPLATE with each of its allocations failing in turn: a failure
// code with the slots as they were, or success with the matched slot
// replaced and every candidate reading its slot's template in place. The
// updated finger is made straight into the bytes the slot takes (it is never
// copied), so the matched candidate reads the slot's bytes even when it could
// not be made again.
TEST_F(EnrolAuth, EveryAllocationOfAnUpdateLeavesCandidatesHoldingTheirSlots) {
  three_fingers();
  ASSERT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  const std::vector<uint8_t> probe = touch(222, 200, 300);
  stop();
  const std::string file = root_.host("/data/system/users/0/fpdata/user_data_7");
  const std::vector<uint8_t> stored = read_file(file);
  std::vector<std::vector<uint8_t>> before;
  int updates = 0;
  const int failed = sweep_allocations(
      [&] {
        write_file(file, stored);
        start_fixture(kSensor0415);
        ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(3)).status, 0);
        ASSERT_EQ(inject(probe), 0);
        ASSERT_EQ(identify_data(send(TCI_FP_CMD_AUTHENTICATE)).index, 1);
        before = slot_bytes();
      },
      [&] { return send(TCI_FP_CMD_UPDATE_TEMPLATE); },
      [&](uint64_t, const CmdReply& r) {
        const std::vector<std::vector<uint8_t>> after = slot_bytes();
        EXPECT_EQ(after[0], before[0]);
        EXPECT_EQ(after[2], before[2]);
        if (r.status != 0 || r.u32(4) != 1) {
          EXPECT_EQ(after[1], before[1]);
          return;
        }
        EXPECT_NE(after[1], before[1]);
        expect_candidates_read_their_slots();
        ++updates;
      });
  EXPECT_GT(failed, 5);
  // Updates that came through a failed allocation, the two of making the
  // candidate read the slot again among them.
  EXPECT_GT(updates, 2);
}

// A match, then the finger before it removed and the candidates reloaded by
// the next enrolment's start, so that the matched candidate's place holds
// another finger: the match went with the candidates it was made against,
// and an update then writes no slot (it would have put the other finger's
// template, with this probe in it, in the matched finger's slot).
TEST_F(EnrolAuth, AnUpdateAfterTheCandidatesWereReloadedWritesNoSlot) {
  const uint32_t a = three_fingers()[0];
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(10)).status, 0);
  ASSERT_EQ(inject(touch(222, -100, 200)), 0);
  ASSERT_EQ(identify_data(send(TCI_FP_CMD_AUTHENTICATE)).index, 1);
  ASSERT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(a)).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_START_ENROLL).status, 0);
  ASSERT_EQ(candidate_size, 2);
  const std::vector<std::vector<uint8_t>> before = slot_bytes();
  CmdReply update = send(TCI_FP_CMD_UPDATE_TEMPLATE);
  EXPECT_EQ(update.status, 0);
  EXPECT_EQ(update.u32(4), 0u);
  EXPECT_EQ(slot_bytes(), before);
  expect_candidates_read_their_slots();
}

// LOAD_TEMPLATE in an authentication session replaces the database the
// candidates read: no candidate is left reading the freed bytes, the match
// made before it updates nothing, and the next session reads the loaded
// slots in place and matches against them.
TEST_F(EnrolAuth, LoadTemplateLeavesNoCandidateOnTheOldDatabase) {
  const uint32_t b = three_fingers()[1];
  ASSERT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  const std::vector<std::vector<uint8_t>> stored = slot_bytes();
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(12)).status, 0);
  ASSERT_EQ(candidate_size, 3);
  const std::vector<uint8_t> probe = touch(222, 200, 300);
  ASSERT_EQ(inject(probe), 0);
  ASSERT_EQ(identify_data(send(TCI_FP_CMD_AUTHENTICATE)).index, 1);

  ASSERT_EQ(send(TCI_FP_CMD_LOAD_TEMPLATE).status, 0);
  EXPECT_EQ(slot_bytes(), stored);
  expect_candidates_read_their_slots();
  CmdReply update = send(TCI_FP_CMD_UPDATE_TEMPLATE);
  EXPECT_EQ(update.status, 0);
  EXPECT_EQ(update.u32(4), 0u);
  EXPECT_EQ(slot_bytes(), stored);

  expect_session_matches(13, 3, probe, 1, b);
}

// END_ENROLL stores a finger only from an enrolment that has taken all the
// images it requires, whatever the token: before, it answers -40953 with no
// finger id and stores nothing, and the enrolment stays open, so that its
// remaining touches complete it and END_ENROLL then stores the finger.
TEST_F(EnrolAuth, EndEnrollStoresOnlyAWholeEnrolment) {
  constexpr uint32_t kImages = 4;
  for (uint32_t taken : {0u, 1u, kImages - 1}) {
    SCOPED_TRACE(std::to_string(taken) + " images taken");
    start_fixture(kSensor0422);
    ASSERT_EQ(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(FP_ALGO_PROP_ENR_SAMPLES).u32(kImages)).status, 0);
    begin_enrolment(5);
    uint32_t accepted = 0;
    for (int i = 0; i < 40 && accepted < taken; ++i) {
      if (inject(enrol_touch(404, i)) != 0) continue;
      CmdReply r = send(TCI_FP_CMD_ENROLL_IMG);
      ASSERT_EQ(r.status, 0);
      accepted = static_cast<uint32_t>(enroll_data(r).current_count);
    }
    ASSERT_EQ(accepted, taken);
    const std::vector<uint8_t> db = packed_database();
    CmdReply early = send(TCI_FP_CMD_END_ENROLL);
    EXPECT_EQ(early.status, -40953);
    EXPECT_EQ(early.length, 8u);
    EXPECT_EQ(early.u32(4), 0u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(packed_database(), db);
    ASSERT_NE(fp_algo_session(), nullptr) << "the enrolment stays open";
    touches(404);
    CmdReply end = send(TCI_FP_CMD_END_ENROLL);
    EXPECT_EQ(end.status, 0);
    EXPECT_NE(end.u32(4), 0u);
    EXPECT_EQ(count(), 1u);
  }
}

// UPDATE_TEMPLATE learns from a capture only after that capture matched,
// and once: the same capture sent again changes nothing (one touch repeated
// filled a template with itself), nor does a capture that did not match (the
// finger matched before it stays as it is); a new matching capture learns
// again. The matched finger's slot shows what was learnt.
TEST_F(EnrolAuth, UpdateLearnsOnceFromAMatchedCapture) {
  three_fingers();
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(9)).status, 0);
  struct Step {
    const char* what;
    uint32_t seed;
    int32_t x_um;
    bool capture;  // a new capture before UPDATE_TEMPLATE (else the one before)
    int32_t result;  // AUTHENTICATE's result after a new capture
    uint32_t updated;
  } steps[] = {
      {"a match", 222, 200, true, 1, 1},
      {"the same capture again", 222, 200, false, 1, 0},
      {"and again", 222, 200, false, 1, 0},
      {"another finger", 999, 0, true, 0, 0},
      {"the same capture again", 999, 0, false, 0, 0},
      {"a new match", 222, -100, true, 1, 1},
      {"the same capture again", 222, -100, false, 1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.capture) {
      ASSERT_EQ(inject(touch(s.seed, s.x_um, 300)), 0);
      CmdReply a = send(TCI_FP_CMD_AUTHENTICATE);
      ASSERT_EQ(a.status, 0);
      ASSERT_EQ(identify_data(a).result, s.result);
    }
    const std::vector<std::vector<uint8_t>> before = slot_bytes();
    CmdReply u = send(TCI_FP_CMD_UPDATE_TEMPLATE);
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.u32(4), s.updated);
    const std::vector<std::vector<uint8_t>> after = slot_bytes();
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[1] != before[1], s.updated == 1);
    expect_candidates_read_their_slots();
  }
}

// A token older than the challenge's lifetime at END_ENROLL: -501, no
// finger id, nothing stored, the packed template released.
TEST_F(EnrolAuth, ExpiredTokenAtEndEnrollStoresNothing) {
  start_fixture(kSensor0422);
  ASSERT_EQ(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(FP_ALGO_PROP_ENR_SAMPLES).u32(4)).status, 0);
  const size_t live = tee_heap_live_count();
  begin_enrolment(5);
  touches(404);
  tee_time_advance(600001);
  const std::vector<uint8_t> db = packed_database();
  CmdReply end = send(TCI_FP_CMD_END_ENROLL);
  EXPECT_EQ(end.status, -501);
  EXPECT_EQ(end.length, 8u);
  EXPECT_EQ(end.u32(4), 0u);
  EXPECT_EQ(logged(" get secure user id error!!!!!!!!!!!!!!!!!!! "), 1u);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(packed_database(), db);
  EXPECT_EQ(tee_heap_live_count(), live);
}

// A token authorises one enrolment: the finished enrolment uses its challenge
// up, so the same token handed in again is refused, and an enrolment run
// without a new authorisation stores nothing.
TEST_F(EnrolAuth, ATokenEnrolsOneFinger) {
  start_fixture(kSensor0422);
  ASSERT_EQ(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(FP_ALGO_PROP_ENR_SAMPLES).u32(4)).status, 0);
  CmdReply pre = send(TCI_FP_CMD_PRE_ENROLL);
  ASSERT_EQ(pre.status, 0);
  const std::vector<uint8_t> token = sign_token(test_token_key(), pre.u64(8), 5, 0, 1000);
  ASSERT_EQ(send(TCI_FP_CMD_AUTHORIZE_ENROL, Params().u32(kTokenBytes).raw(token)).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_START_ENROLL).status, 0);
  touches(404);
  ASSERT_EQ(send(TCI_FP_CMD_END_ENROLL).status, 0);
  ASSERT_EQ(count(), 1u);

  EXPECT_EQ(send(TCI_FP_CMD_AUTHORIZE_ENROL, Params().u32(kTokenBytes).raw(token)).status, -501);
  EXPECT_EQ(logged("validate_incoming_token outgoing_challenge is zero!!!!!"), 1u);
  ASSERT_EQ(send(TCI_FP_CMD_START_ENROLL).status, 0);
  touches(505);
  CmdReply end = send(TCI_FP_CMD_END_ENROLL);
  EXPECT_EQ(end.status, -501);
  EXPECT_EQ(end.u32(4), 0u);
  EXPECT_EQ(count(), 1u);
}

// Five stored fingers are the most: START_ENROLL refuses before opening a
// session. Four leave room (the duplicate check off: their templates hold
// nothing to compare a touch with).
TEST_F(EnrolAuth, StartEnrollCountsTheStoredFingers) {
  for (uint32_t stored : {4u, 5u}) {
    SCOPED_TRACE(stored);
    std::string slots;
    for (uint32_t i = 0; i < 5; ++i) {
      if (i > 0) slots += ", ";
      slots += i < stored ? "{\"id\": \"" + hex32(i + 1) + std::string(56, 'e') + "\", \"suid\": 1, \"blob\": \"" +
                                empty_finger_hex() + "\"}"
                          : "null";
    }
    store_database_file(7, "{\"version\": 4, \"authenticator_id\": 3, \"user\": {\"gid\": 7, \"creation_nonce\": \"" +
                               std::string(64, 'c') + "\", \"update_nonce\": \"" + std::string(64, 'c') +
                               "\", \"slots\": [" + slots + "]}}");
    start_fixture(kSensor0415);
    ASSERT_EQ(count(), stored);
    ASSERT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(0).u32(1)).status, 0);
    CmdReply r = send(TCI_FP_CMD_START_ENROLL);
    if (stored == 4) {
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(fp_algo_session(), nullptr);
    } else {
      EXPECT_EQ(r.status, -505);
      EXPECT_EQ(logged("fingerprint count[5] is more than TEMPLATE_MAX_COUNT[5]"), 1u);
      EXPECT_EQ(fp_algo_session(), nullptr);
    }
  }
}

// A frame the trusted application will not sign for (identified a second
// time, put in place of a capture, captured before BEGIN_AUTHENTICATE) is
// answered as no match: no finger id, no token, nothing posted or learnt.
// A caller that took any match for an authentication could otherwise hand
// the framework a finger id without the token that proves it.
TEST_F(EnrolAuth, AFrameNotSignedForIsNoMatch) {
  start_fixture(kSensor0415);
  const uint32_t finger_id = enrol(101, 1);
  ASSERT_NE(finger_id, 0u);
  const std::vector<uint8_t> genuine = touch(101, -100, 100);
  struct Case {
    const char* name;
    std::function<void()> frame;
  };
  const Case cases[] = {
      {"the same capture again",
       [&] {
         ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(21)).status, 0);
         ASSERT_EQ(inject(genuine), 0);
         CmdReply first = send(TCI_FP_CMD_AUTHENTICATE);
         ASSERT_EQ(identify_data(first).result, 1);
         ASSERT_EQ(first.u32(kFidAt), finger_id);
         ASSERT_TRUE(token_verifies(test_token_key(), first.bytes(kTokenAt, kTokenBytes)));
       }},
      {"an image put in place of a capture",
       [&] {
         ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(22)).status, 0);
         ASSERT_EQ(send(TCI_FP_CMD_INJECT, Params().u32(0).u32(static_cast<uint32_t>(genuine.size())).raw(genuine))
                       .status,
                   0);
       }},
      {"a capture from before BEGIN_AUTHENTICATE",
       [&] {
         ASSERT_EQ(inject(genuine), 0);
         ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(23)).status, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.frame();
    CmdReply r = send(TCI_FP_CMD_AUTHENTICATE);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, kAuthReplyBytes);
    EXPECT_EQ(identify_data(r).result, 0);
    EXPECT_EQ(identify_data(r).index, -1);
    EXPECT_TRUE(zero(r.bytes(kFidAt, 4)));
    EXPECT_TRUE(zero(r.bytes(kTokenAt, kTokenBytes)));
    EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), 0u);
    EXPECT_EQ(fp_bio_last_result()->matched, 0);
    const std::vector<uint8_t> before = packed_database();
    CmdReply update = send(TCI_FP_CMD_UPDATE_TEMPLATE);
    EXPECT_EQ(update.status, 0);
    EXPECT_EQ(update.u32(4), 0u);
    EXPECT_EQ(packed_database(), before);
    EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
  }
}

// A token answers the authentication that is open: a capture taken after
// that authentication was left (for an enrolment, or ended) is no match for
// it, though it is the trusted application's own and fresh. Otherwise a touch
// given to an enrolment would mint a token for the operation id of an
// authentication the framework had long cancelled.
TEST_F(EnrolAuth, NoTokenOutsideAnOpenAuthentication) {
  start_fixture(kSensor0415);
  const uint32_t finger_id = enrol(101, 1);
  ASSERT_NE(finger_id, 0u);
  const std::vector<uint8_t> genuine = touch(101, -100, 100);
  struct Case {
    const char* name;
    uint32_t duplicate_check;
    bool end_authentication;
  } cases[] = {
      {"an enrolment started over the authentication", 0, false},
      {"an enrolment with the duplicate check started after END_AUTHENTICATE", 1, true},
      {"an enrolment with the duplicate check started over the authentication", 1, false},
  };
  uint64_t operation = 41;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(c.duplicate_check).u32(1)).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(operation)).status, 0);
    if (c.end_authentication) {
      ASSERT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
    }
    begin_enrolment(1);
    ASSERT_EQ(inject(genuine), 0);
    CmdReply r = send(TCI_FP_CMD_AUTHENTICATE);
    EXPECT_EQ(identify_data(r).result, 0);
    EXPECT_TRUE(zero(r.bytes(kFidAt, 4)));
    const std::vector<uint8_t> token = r.bytes(kTokenAt, kTokenBytes);
    EXPECT_TRUE(zero(token)) << "a token for operation " << token_fields(token).challenge
                             << (token_verifies(test_token_key(), token) ? ", signed" : ", unsigned");
    EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), 0u);
    EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
    ++operation;
  }
}

// One stored finger damaged (bytes that are no multitemplate, its last bytes
// cut off, the first stored template's length field pointing past the end,
// a part of it that only the matcher reads) is dropped alone at LOAD_TEMPLATE, its id logged, and the load answers
// -507 as for a lost database, so that the framework hears of the loss. The
// other fingers are listed, authenticate with their tokens, and the damaged
// finger's touch is no match.
TEST_F(EnrolAuth, ADamagedFingerIsDroppedAlone) {
  const std::vector<uint32_t> ids = three_fingers();
  const std::vector<std::vector<uint8_t>> blobs = slot_bytes();
  std::vector<uint64_t> suids(3);
  for (uint32_t slot = 0; slot < 3; ++slot) {
    ASSERT_EQ(fp_db_get_secure_user_id(fp_ta_get_context()->user_db, 7, slot, &suids[slot]), 0);
  }
  std::vector<std::string> template_ids(3);
  for (uint32_t slot = 0; slot < 3; ++slot) {
    uint8_t id[FP_DB_ID_BYTES];
    ASSERT_EQ(fp_db_get_template_id(fp_ta_get_context()->user_db, 7, slot, id), 0);
    template_ids[slot] = to_hex(id, sizeof id);
  }
  const std::vector<uint8_t>& good = blobs[1];
  ASSERT_GT(good.size(), 64u);
  ASSERT_EQ(good[0], 'P');
  // The first stored template's bytes, found through the library's reading
  // of the finger; the four bytes before them are its length.
  size_t data_at = 0;
  {
    qmx_template* tpl = qmx_template_create('P', good.data() + 1, static_cast<uint32_t>(good.size() - 1));
    qmx_multitemplate* mt = tpl != nullptr ? qmx_multitemplate_deserialize(tpl) : nullptr;
    ASSERT_NE(mt, nullptr);
    ASSERT_NE(mt->store->first, nullptr);
    const uint8_t* data = qmx_template_get_data(mt->store->first->tpl);
    const uint32_t length = qmx_template_get_size(mt->store->first->tpl);
    const auto found = std::search(good.begin(), good.end(), data, data + length);
    ASSERT_NE(found, good.end());
    data_at = static_cast<size_t>(found - good.begin());
    ASSERT_GE(data_at, 5u);
    ASSERT_EQ(static_cast<uint32_t>(good[data_at - 4]) << 24 | good[data_at - 3] << 16 | good[data_at - 2] << 8 |
                  good[data_at - 1],
              length);
    qmx_multitemplate_release(mt);
    qmx_template_release(tpl);
  }
  std::vector<uint8_t> no_multitemplate(17, 0xAB);
  no_multitemplate[0] = 'P';
  std::vector<uint8_t> cut(good.begin(), good.end() - 9);
  std::vector<uint8_t> long_length = good;
  for (size_t k = 4; k >= 1; --k) long_length[data_at - k] = 0x7F;
  // The first stored template read as a multitemplate still, but its
  // container's second byte (of the tag the matcher looks for) broken: only
  // the match verifier reads it, so before the finger was kept and every
  // probe that reached it ended as a miss.
  std::vector<uint8_t> unreadable_part = good;
  unreadable_part[data_at + 1] ^= 0xFF;
  {
    qmx_template* tpl =
        qmx_template_create('P', unreadable_part.data() + 1, static_cast<uint32_t>(unreadable_part.size() - 1));
    qmx_multitemplate* mt = tpl != nullptr ? qmx_multitemplate_deserialize(tpl) : nullptr;
    ASSERT_NE(mt, nullptr);
    qmx_multitemplate_release(mt);
    qmx_template_release(tpl);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
  };
  const Case cases[] = {
      {"no multitemplate", no_multitemplate},
      {"cut short", cut},
      {"a length past the end", long_length},
      {"a part only the matcher reads", unreadable_part},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string slots;
    for (uint32_t slot = 0; slot < 5; ++slot) {
      if (slot > 0) slots += ", ";
      if (slot >= 3) {
        slots += "null";
        continue;
      }
      slots += "{\"id\": \"" + template_ids[slot] + "\", \"suid\": " + std::to_string(suids[slot]) +
               ", \"blob\": \"" + to_hex(slot == 1 ? c.blob : blobs[slot]) + "\"}";
    }
    store_database_file(7, "{\"version\": 4, \"authenticator_id\": 5, \"user\": {\"gid\": 7, \"creation_nonce\": \"" +
                               std::string(64, 'c') + "\", \"update_nonce\": \"" + std::string(64, 'd') +
                               "\", \"slots\": [" + slots + "]}}");
    tee_log_clear();
    EXPECT_EQ(send(TCI_FP_CMD_LOAD_TEMPLATE).status, -507);
    EXPECT_EQ(logged("gid 7: the template of finger " + std::to_string(ids[1]) + " (slot 1) is damaged: dropped"),
              1u);
    CmdReply fids = send(TCI_FP_CMD_GET_ENROLLED_FIDS);
    EXPECT_EQ(fids.u32(24), 2u);
    EXPECT_EQ(fids.u32(4), ids[0]);
    EXPECT_EQ(fids.u32(8), ids[2]);
    ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(31)).status, 0);
    EXPECT_EQ(candidate_size, 2);
    const struct {
      uint32_t seed;
      uint32_t finger_id;
    } touches[] = {{111, ids[0]}, {333, ids[2]}, {222, 0}};
    for (const auto& t : touches) {
      SCOPED_TRACE(t.seed);
      ASSERT_EQ(inject(touch(t.seed, 200, -100)), 0);
      CmdReply r = send(TCI_FP_CMD_AUTHENTICATE);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.u32(kFidAt), t.finger_id);
      EXPECT_EQ(token_verifies(test_token_key(), r.bytes(kTokenAt, kTokenBytes)), t.finger_id != 0);
    }
    EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
  }
}

// A match whose token cannot be signed (INIT got no token key) is no match:
// no token, no finger id, unmatched posted. After a restart with the key
// the stored finger matches, and a touch standing in for a capture, with
// no capture time since INIT, is signed with the time of the match.
TEST_F(EnrolAuth, MatchWithoutTokenIsNoMatch) {
  start_fixture(kSensor0423);
  ASSERT_EQ(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(FP_ALGO_PROP_ENR_SAMPLES).u32(5)).status, 0);
  const uint32_t finger_id = enrol(505, 8);
  ASSERT_NE(finger_id, 0u);
  ASSERT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  stop();

  start_fixture(kSensor0423, 7, false);
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(11)).status, 0);
  ASSERT_EQ(inject(touch(505, 300, 0)), 0);
  CmdReply r = send(TCI_FP_CMD_AUTHENTICATE);
  EXPECT_EQ(r.status, -501);
  EXPECT_EQ(r.length, kAuthReplyBytes);
  EXPECT_TRUE(zero(r.bytes(kFidAt, 4)));
  EXPECT_TRUE(zero(r.bytes(kTokenAt, kTokenBytes)));
  EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), 0u);
  EXPECT_EQ(fp_bio_last_result()->matched, 0);
  EXPECT_EQ(fp_ta_get_context()->last_identify.finger_id, 0u);
  EXPECT_EQ(fp_ta_get_context()->last_identify.time, ~0ull);
  stop();

  start_fixture(kSensor0423);
  ASSERT_EQ(fp_ta_get_context()->last_capture_time, ~0ull);
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(12)).status, 0);
  ASSERT_EQ(inject(touch(505, 300, 0)), 0);
  const uint64_t before = qsee_get_uptime();
  CmdReply matched = send(TCI_FP_CMD_AUTHENTICATE);
  const uint64_t after = qsee_get_uptime();
  EXPECT_EQ(matched.status, 0);
  EXPECT_EQ(matched.u32(kFidAt), finger_id);
  std::vector<uint8_t> token = matched.bytes(kTokenAt, kTokenBytes);
  EXPECT_TRUE(token_verifies(test_token_key(), token));
  EXPECT_GT(token_fields(token).timestamp, before);
  EXPECT_LT(token_fields(token).timestamp, after);
  EXPECT_EQ(fp_bio_last_result()->matched, 1);
}

// DEINIT ends an open enrolment, the candidates, the probe of the last
// match and a block transfer: nothing is left on the heap, and a second
// DEINIT finds nothing to do. After a new INIT no enrolment is open.
TEST_F(EnrolAuth, DeinitEndsWhatIsOpen) {
  const size_t live = tee_heap_live_count();
  start_fixture(kSensor0415);
  ASSERT_NE(enrol(101, 1), 0u);
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(1)).status, 0);
  ASSERT_EQ(inject(touch(101, 0, 300)), 0);
  ASSERT_EQ(identify_data(send(TCI_FP_CMD_AUTHENTICATE)).result, 1);
  begin_enrolment(1);
  ASSERT_EQ(inject(enrol_touch(202, 0)), 0);
  ASSERT_EQ(send(TCI_FP_CMD_ENROLL_IMG).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_SEND_BLOCK_TO_TA, Params().u32(2000).u32(1000).raw(std::vector<uint8_t>(1000, 3))).u32(4),
            1000u);
  ASSERT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
  EXPECT_EQ(tee_heap_live_count(), live);
  EXPECT_EQ(fp_algo_session(), nullptr);
  EXPECT_EQ(candidate_size, 0);
  EXPECT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
  EXPECT_EQ(tee_heap_live_count(), live);
  start_fixture(kSensor0415);
  EXPECT_EQ(send(TCI_FP_CMD_ENROLL_IMG).status, -501);
  // The transfer ended with DEINIT: a block of a new total starts afresh.
  EXPECT_EQ(send(TCI_FP_CMD_SEND_BLOCK_TO_TA, Params().u32(500).u32(500).raw(std::vector<uint8_t>(500, 4))).status, 0);
}

// END_AUTHENTICATE, which the HAL sends when an enrolment is cancelled, ends
// the enrolment's session at once: nothing of it stays on the heap, and no
// further image is added to it.
TEST_F(EnrolAuth, EndAuthenticateEndsAnOpenEnrolment) {
  start_fixture(kSensor0415);
  const size_t live = tee_heap_live_count();
  begin_enrolment(1);
  ASSERT_EQ(inject(enrol_touch(202, 0)), 0);
  ASSERT_EQ(send(TCI_FP_CMD_ENROLL_IMG).status, 0);
  ASSERT_NE(fp_algo_session(), nullptr);
  EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
  EXPECT_EQ(fp_algo_session(), nullptr);
  EXPECT_EQ(tee_heap_live_count(), live);
  ASSERT_EQ(inject(enrol_touch(202, 1)), 0);
  EXPECT_EQ(send(TCI_FP_CMD_ENROLL_IMG).status, -501);
  EXPECT_EQ(send(TCI_FP_CMD_END_ENROLL).u32(4), 0u);
  EXPECT_EQ(count(), 0u);
}

// Enrolment, authentication and the image commands in a state where each
// works, with each of their allocations failing in turn: a failure code or
// an honest result (never a match without its token), stored files and the
// packed database as they were after a failure, nothing left on the heap.
TEST_F(EnrolAuth, EveryAllocationOfEnrolmentAndAuthentication) {
  start_fixture(kSensor0415);
  ASSERT_EQ(send(TCI_FP_CMD_SET_PROPERTY, Params().u32(FP_ALGO_PROP_ENR_SAMPLES).u32(5)).status, 0);
  ASSERT_NE(enrol(101, 1), 0u);
  ASSERT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  // Touches are made while the configuration is in force: the fixture
  // knows them as its preprocessing leaves them.
  const std::vector<uint8_t> probe = touch(101, 100, -50, -3000);
  const std::vector<uint8_t> fresh = enrol_touch(202, 0);
  stop();
  const std::string file = root_.host("/data/system/users/0/fpdata/user_data_7");
  const std::vector<uint8_t> stored = read_file(file);
  auto begin_and_match = [&] {
    ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(3)).status, 0);
    ASSERT_EQ(inject(probe), 0);
    ASSERT_EQ(identify_data(send(TCI_FP_CMD_AUTHENTICATE)).result, 1);
  };
  struct Case {
    uint32_t id;
    Params params;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {TCI_FP_CMD_START_ENROLL, {}, [] {}},
      {TCI_FP_CMD_ENROLL_IMG, {}, [&] {
         ASSERT_EQ(send(TCI_FP_CMD_START_ENROLL).status, 0);
         ASSERT_EQ(inject(fresh), 0);
       }},
      {TCI_FP_CMD_END_ENROLL, {}, [&] {
         begin_enrolment(2);
         touches(202);
       }},
      {TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(3), [] {}},
      {TCI_FP_CMD_AUTHENTICATE, {}, [&] {
         ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(3)).status, 0);
         ASSERT_EQ(inject(probe), 0);
       }},
      {TCI_FP_CMD_UPDATE_TEMPLATE, {}, begin_and_match},
      {TCI_FP_CMD_END_AUTHENTICATE, {}, begin_and_match},
      {TCI_FP_CMD_INJECT, Params().u32(0).u32(static_cast<uint32_t>(probe.size())).raw(probe), [] {}},
      {TCI_FP_CMD_GET_IMAGE_QUALITY, {}, [&] { ASSERT_EQ(inject(probe), 0); }},
      {TCI_FP_CMD_STORE_SPLIT_BMP, Params().u32(1), [&] { ASSERT_EQ(inject(probe), 0); }},
      {TCI_FP_CMD_CAPTURE_IMAGE, {}, [] {
         fp_sim_pose pose;
         fp_sim_pose_init(&pose);
         ASSERT_EQ(fp_sim_place_finger(5, &pose), 0);
         fp_config->min_coverage = 0;
       }},
  };
  int failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fp_cmd_names[fp_ta_find_cmd(static_cast<int32_t>(c.id))].name);
    std::map<std::string, std::vector<uint8_t>> before_files;
    std::vector<uint8_t> before_db;
    auto state = [&] {
      write_file(file, stored);
      start_fixture(kSensor0415);
      c.prepare();
      before_files = data_files();
      before_db = packed_database();
    };
    auto judge = [&](uint64_t n, const CmdReply& r) {
      if (c.id == TCI_FP_CMD_AUTHENTICATE) {
        const std::vector<uint8_t> token = r.bytes(kTokenAt, kTokenBytes);
        const int32_t result = identify_data(r).result;
        // The probe is the enrolled finger's: running out of memory on the
        // way is an error, never a miss that would count towards a lock-out.
        EXPECT_FALSE(r.status == 0 && result == 0) << "allocation " << n << " failed, answered as no match";
        if (r.status == 0 && (result == 1 || result == 2)) {
          EXPECT_TRUE(token_verifies(test_token_key(), token)) << "a match comes with its token";
          EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), r.u32(kFidAt));
        } else {
          EXPECT_TRUE(zero(token));
          EXPECT_EQ(r.u32(kFidAt), 0u);
          EXPECT_EQ(fp_bio_last_result()->matched, 0);
        }
      }
      if (r.status == 0) return;
      EXPECT_EQ(data_files(), before_files);
      EXPECT_EQ(packed_database(), before_db);
    };
    failed += sweep_allocations(state, [&] { return send(c.id, c.params); }, judge);
  }
  EXPECT_GT(failed, 20);
}

}  // namespace
}  // namespace fp::test
