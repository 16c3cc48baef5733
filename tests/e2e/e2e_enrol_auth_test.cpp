// trelk64 loaded by the host loader and driven as the HAL drives it, on each
// sensor of the virtual board, with the variants and models the library
// ships: keymaster64's wrapped token key, INIT and the start-up commands; an
// enrolment authorised by a token the test signs, from touches awaited
// through the board's interrupt; the stored finger authenticated with a
// token that OpenSSL verifies here under the keymaster's key; another finger
// rejected without token; the finger still known to a fresh session;
// removal and enumeration.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "qseecom/keymaster.h"
#include "sim/fp_sim.h"
#include "ta_flows.h"
#include "ta_shipped_models.h"
#include "ta_test_util.h"
#include "tee/device_secret.h"
#include "tee/time.h"
#include "test_support.h"

namespace fp::test {
namespace {

constexpr uint32_t kFinger = 41;
constexpr uint32_t kOtherFinger = 97;
constexpr uint64_t kUserId = 0x5EC0DE0001ull;
constexpr uint64_t kOperation = 0x0123456789ABCDEFull;
constexpr uint32_t kAttempts = 3;  // touches an attempt may take, as a user tries again

bool zero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

class EndToEnd : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    key_ = install_loader_images(root_);
    wrapped_ = keymaster_wrapped_key();
    ASSERT_FALSE(wrapped_.empty());
    // The board's busy waits need no real time.
    tee_time_use_virtual(1000);
    tee_time_set_step(1);
    fp_sim_install(GetParam(), 0x31);
  }
  void TearDown() override {
    // The sensor device is the platform's: a session ends with DEINIT, as
    // the HAL ends it, so that the next one opens it afresh.
    if (ta_ != nullptr) ta_->send(TCI_FP_CMD_DEINIT);
    ta_.reset();
    fp_sim_lift_finger();
    tee_time_use_real();
  }

  CmdReply send(uint32_t id, const Params& params = {}) { return ta_->send(id, params); }

  // A new session and the HAL's start-up: the wrapped key, INIT, version,
  // feature words, TEE information, the user's group and its database.
  void start_session(const char* image = "trelk64") {
    if (ta_ != nullptr) ta_->send(TCI_FP_CMD_DEINIT);
    ta_.reset();
    ta_ = std::make_unique<LoaderTa>(image);
    ASSERT_TRUE(ta_->started());
    flows_.send = ta_->sender();
    flows_.wait_irq = true;
    ASSERT_EQ(send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY,
                   Params().u32(0).u32(static_cast<uint32_t>(wrapped_.size())).raw(wrapped_))
                  .status,
              0);
    ASSERT_EQ(send(TCI_FP_CMD_INIT).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_GET_VERSION).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(1)).status, 0);
    CmdReply info = send(TCI_FP_CMD_GET_TEE_INFO);
    ASSERT_EQ(info.status, 0);
    ASSERT_EQ(info.u32(8), GetParam());
    ASSERT_EQ(send(TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(0)).status, 0);
    ASSERT_EQ(send(TCI_FP_CMD_LOAD_TEMPLATE).status, 0);
  }

  // Touches of `finger` until one matches (at most kAttempts): the last
  // AUTHENTICATE reply.
  CmdReply authenticate(uint32_t finger, uint32_t first_touch) {
    CmdReply r;
    for (uint32_t i = 0; i < kAttempts; ++i) {
      r = flows_.authenticate(finger, first_touch + i);
      if (r.status == 0 && identify_data(r).result == 1) break;
    }
    return r;
  }

  // A match: its finger id, a token for the operation whose HMAC OpenSSL
  // verifies under the keymaster's key.
  void expect_match(const CmdReply& r, uint32_t finger_id, uint64_t authenticator_id) {
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.length, sizeof(fp_rsp_authenticate));
    EXPECT_EQ(identify_data(r).result, 1);
    EXPECT_EQ(identify_data(r).index, 0);
    EXPECT_EQ(r.u32(FP_FIELD_AT(fp_rsp_authenticate, fid)), finger_id);
    EXPECT_EQ(r.u32(FP_FIELD_AT(fp_rsp_authenticate, token_length)), 69u);
    const std::vector<uint8_t> token = r.bytes(FP_FIELD_AT(fp_rsp_authenticate, token), 69);
    EXPECT_TRUE(token_verifies(key_, token));
    const TokenFields f = token_fields(token);
    EXPECT_EQ(f.version, 0);
    EXPECT_EQ(f.challenge, kOperation);
    EXPECT_EQ(f.user_id, kUserId);
    EXPECT_EQ(f.authenticator_id, authenticator_id);
    EXPECT_EQ(f.type, 2u);
    EXPECT_NE(f.timestamp, ~0ull);
    EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), finger_id);
  }

  DeviceRoot root_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> wrapped_;
  std::unique_ptr<LoaderTa> ta_;
  Flows flows_;
};

INSTANTIATE_TEST_SUITE_P(Chips, EndToEnd, ::testing::Values(0x0415, 0x0423, 0x0422),
                         [](const ::testing::TestParamInfo<uint16_t>& p) {
                           char name[16];
                           snprintf(name, sizeof name, "hw%04x", p.param);
                           return std::string(name);
                         });

TEST_P(EndToEnd, EnrolAuthenticateRejectRestartRemove) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_EQ(flows_.begin_enrolment(key_, kUserId), 0);
  const std::vector<fp_lib_enroll_data_t> steps = flows_.enrol_touches(kFinger);
  ASSERT_EQ(flows_.last_status, 0);
  ASSERT_FALSE(steps.empty());
  const fp_lib_enroll_data_t last = steps.back();
  if (last.current_count < last.total_count && !shipped_models_trained_for_chip(GetParam())) {
    GTEST_SKIP() << "the verifier models of this configuration carry no trained tables yet: the enrolment "
                 << "took " << last.current_count << " of " << last.total_count << " images in " << steps.size()
                 << " touches (the rest answered " << last.enroll_result << ")";
  }
  ASSERT_EQ(last.current_count, last.total_count) << "after " << steps.size() << " touches";
  CmdReply end = send(TCI_FP_CMD_END_ENROLL);
  ASSERT_EQ(end.status, 0);
  const uint32_t finger_id = end.u32(4);
  ASSERT_NE(finger_id, 0u);
  ASSERT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  const uint64_t authenticator_id = send(TCI_FP_CMD_GET_TEMPLATE_DB_ID).u64(8);

  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(kOperation)).status, 0);
  expect_match(authenticate(kFinger, 500), finger_id, authenticator_id);
  EXPECT_EQ(send(TCI_FP_CMD_UPDATE_TEMPLATE).status, 0);
  for (uint32_t i = 0; i < kAttempts; ++i) {
    SCOPED_TRACE("other finger, touch " + std::to_string(i));
    CmdReply other = flows_.authenticate(kOtherFinger, 600 + i);
    ASSERT_EQ(other.status, 0);
    EXPECT_EQ(other.length, sizeof(fp_rsp_authenticate));
    EXPECT_EQ(identify_data(other).result, 0);
    EXPECT_EQ(other.u32(FP_FIELD_AT(fp_rsp_authenticate, fid)), 0u);
    EXPECT_TRUE(zero(other.bytes(FP_FIELD_AT(fp_rsp_authenticate, token), 69)));
    EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), 0u);
  }
  EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  EXPECT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);

  // A fresh session loads the stored finger and still knows it.
  ta_.reset();
  ASSERT_NO_FATAL_FAILURE(start_session());
  CmdReply fids = send(TCI_FP_CMD_GET_ENROLLED_FIDS);
  EXPECT_EQ(fids.u32(24), 1u);
  EXPECT_EQ(fids.u32(4), finger_id);
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(kOperation)).status, 0);
  expect_match(authenticate(kFinger, 700), finger_id, authenticator_id);
  EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);

  EXPECT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(0).u32(finger_id)).status, 0);
  EXPECT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  fids = send(TCI_FP_CMD_GET_ENROLLED_FIDS);
  EXPECT_EQ(fids.u32(24), 0u);
  EXPECT_TRUE(zero(fids.bytes(4, 20)));
  EXPECT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
}

// The test and factory commands against the product image and the factory
// image, on one sensor.
class FactoryGate : public EndToEnd {
 protected:
  // A finger enrolled and stored in a session of `image`: its finger id.
  uint32_t enrolled(const char* image) {
    start_session(image);
    const uint32_t finger_id = flows_.enrol(kFinger, key_, kUserId);
    EXPECT_NE(finger_id, 0u);
    return finger_id;
  }
  static std::vector<uint8_t> token_of(const CmdReply& r) {
    return r.bytes(FP_FIELD_AT(fp_rsp_authenticate, token), 69);
  }
};

INSTANTIATE_TEST_SUITE_P(Chip, FactoryGate, ::testing::Values(0x0415),
                         [](const ::testing::TestParamInfo<uint16_t>& p) {
                           char name[16];
                           snprintf(name, sizeof name, "hw%04x", p.param);
                           return std::string(name);
                         });

// The product image serves none of the test and factory commands: image
// injection, the image read-outs, the device's debug commands and the block
// transfer answer as unknown commands, with no reply, whatever they carry.
TEST_P(FactoryGate, TheProductImageServesNoTestOrFactoryCommand) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_EQ(flows_.capture(kFinger, 1), 0);
  const std::vector<uint8_t> image(88 * 112, 0x80);
  const struct {
    uint32_t id;
    Params params;
  } rows[] = {
      {TCI_FP_CMD_INJECT, Params().u32(0).u32(static_cast<uint32_t>(image.size())).raw(image)},
      {TCI_FP_CMD_STORE_SPLIT_BMP, Params().u32(0)},
      {TCI_FP_CMD_RETRIVE_IMAGE, Params().u32(0)},
      {TCI_FP_CMD_DEBUG_FINGER_DETECT, Params().u32(3).raw({10, 11, 240})},
      {TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE, {}},
      {TCI_FP_CMD_SEND_BLOCK_TO_TA, Params().u32(16).u32(16).raw(std::vector<uint8_t>(16, 7))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const CmdReply r = send(row.id, row.params);
    EXPECT_EQ(r.status, -512);
    EXPECT_EQ(r.length, 0u);
    EXPECT_TRUE(zero(r.reply)) << "an unknown command writes nothing";
  }
}

// Even the factory image, which takes an injected image, signs only a frame
// it captured itself after BEGIN_AUTHENTICATE, once per frame, and learns
// only from such a frame; any other frame is answered as no match (no finger
// id, no token): a touch read out with RETRIVE_IMAGE and injected again
// brings no posted result and no template update; the same capture
// authenticated twice brings one token; a capture of an earlier operation,
// or taken before BEGIN_AUTHENTICATE, brings none.
TEST_P(FactoryGate, OnlyAFrameCapturedHereIsSignedOrLearntFrom) {
  const uint32_t finger_id = enrolled("trelk64_factory");
  ASSERT_NE(finger_id, 0u);
  const uint64_t authenticator_id = send(TCI_FP_CMD_GET_TEMPLATE_DB_ID).u64(8);
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(kOperation)).status, 0);
  const CmdReply genuine = authenticate(kFinger, 500);
  expect_match(genuine, finger_id, authenticator_id);

  // The same capture again: not signed again, so no match.
  const CmdReply again = send(TCI_FP_CMD_AUTHENTICATE);
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(identify_data(again).result, 0);
  EXPECT_EQ(again.u32(FP_FIELD_AT(fp_rsp_authenticate, fid)), 0u);
  EXPECT_TRUE(zero(token_of(again)));
  EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), 0u);

  // The genuine touch read out, then injected into a new authentication.
  const CmdReply read = send(TCI_FP_CMD_RETRIVE_IMAGE, Params().u32(0));
  ASSERT_EQ(read.status, 0);
  const std::vector<uint8_t> image = read.bytes(8, 88 * 112);
  EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(kOperation + 1)).status, 0);
  // The previous operation's capture, still the working image: not signed
  // for the new operation.
  const CmdReply previous = send(TCI_FP_CMD_AUTHENTICATE);
  ASSERT_EQ(previous.status, 0);
  EXPECT_EQ(identify_data(previous).result, 0);
  EXPECT_TRUE(zero(token_of(previous)));
  ASSERT_EQ(send(TCI_FP_CMD_INJECT, Params().u32(0).u32(static_cast<uint32_t>(image.size())).raw(image)).status, 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const CmdReply injected = send(TCI_FP_CMD_AUTHENTICATE);
    ASSERT_EQ(injected.status, 0);
    EXPECT_EQ(identify_data(injected).result, 0) << "never signed for, so no match";
    EXPECT_EQ(injected.u32(FP_FIELD_AT(fp_rsp_authenticate, fid)), 0u);
    EXPECT_TRUE(zero(token_of(injected)));
    EXPECT_EQ(send(TCI_FP_CMD_GET_LAST_IDENTIFY_ID).u32(4), 0u);
  }
  const CmdReply update = send(TCI_FP_CMD_UPDATE_TEMPLATE);
  EXPECT_EQ(update.status, 0);
  EXPECT_EQ(update.u32(4), 0u) << "nothing learnt from the injected image";

  // A capture of its own in the same authentication is signed, and learnt from.
  const CmdReply own = authenticate(kFinger, 600);
  ASSERT_EQ(own.status, 0);
  ASSERT_EQ(identify_data(own).result, 1);
  const std::vector<uint8_t> token = token_of(own);
  EXPECT_TRUE(token_verifies(key_, token));
  EXPECT_EQ(token_fields(token).challenge, kOperation + 1);
  const CmdReply learnt = send(TCI_FP_CMD_UPDATE_TEMPLATE);
  EXPECT_EQ(learnt.status, 0);
  EXPECT_EQ(learnt.u32(4), 1u);
  EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);

  // A capture taken before BEGIN_AUTHENTICATE: not signed, no match.
  ASSERT_EQ(flows_.capture_touch(kFinger, 700), 0);
  fp_sim_lift_finger();
  ASSERT_EQ(send(TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(kOperation + 2)).status, 0);
  const CmdReply early = send(TCI_FP_CMD_AUTHENTICATE);
  ASSERT_EQ(early.status, 0);
  EXPECT_EQ(identify_data(early).result, 0);
  EXPECT_TRUE(zero(token_of(early)));
  EXPECT_EQ(send(TCI_FP_CMD_END_AUTHENTICATE).status, 0);
}

}  // namespace
}  // namespace fp::test
