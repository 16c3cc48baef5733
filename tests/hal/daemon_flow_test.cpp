// The enrolment, authentication, removal and enumeration flows against a
// scripted proxy: tables of scripted answers against the messages the
// framework receives and the operations sent to the trusted application.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_test_util.h"
#include "fpTac_assistant.h"
#include "fp_hal_module.h"
#include "hal_test_util.h"
#include "test_support.h"

namespace fp::test {
namespace {

using Strings = std::vector<std::string>;

constexpr int32_t kGid = 7;

// ---------------------------------------------------------------------------
// Enrolment

struct EnrolCase {
  const char* name;
  std::vector<std::pair<const char*, int32_t>> config;
  int32_t authorize_rc;
  int32_t start_rc;
  std::vector<int32_t> captures;
  std::vector<EnrolStep> enrols;
  int32_t store_rc;
  int32_t store_fid;
  Strings messages;
  // Expected operations; empty: not compared.
  Strings calls;
  int32_t result;
  std::vector<int32_t> fids_after;
  int64_t paused_ms = 0;  // time spent in retry pauses
  bool engineer = false;
  bool stop_at_store = false;
  bool stop_before_feeding = false;
};

const Strings kEnd = {"finish", "authid", "sleep"};

Strings cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const EnrolCase kEnrolCases[] = {
    {"ThreeTouches", {}, 0, 0, {0, 0, 0}, {{0, 0, 1, 3}, {0, 0, 2, 3}, {0, 0, 3, 3}}, 0, 0x51,
     {"acq 0", "enrolling 7 0 2", "acq 0", "enrolling 7 0 1", "acq 0", "enrolling 7 81 0"},
     cat({{"authorize", "start", "capture 3", "enroll_img", "capture 3", "enroll_img", "capture 3", "enroll_img",
           "store"},
          kEnd}),
     0, {0x51}},
    {"FirstCountZeroReportsTotalLessOne", {}, 0, 0, {0, 0}, {{0, 0, 0, 3}, {0, 0, 3, 3}}, 0, 0x51,
     {"acq 0", "enrolling 7 0 2", "acq 0", "enrolling 7 81 0"}, {}, 0, {0x51}},
    {"TokenTooOld", {}, -110, 0, {0}, {}, 0, 0x51, {"err 3"}, {"authorize", "authid", "sleep"}, -22, {}},
    {"TokenRefused", {}, -501, 0, {0}, {}, 0, 0x51, {"err 1"}, {"authorize", "authid", "sleep"}, -22, {}},
    {"AuthorisationSwitchedOff", {{"fp_config_feature_disable_authorize_enroll", 1}}, -501, 0, {0},
     {{0, 0, 1, 1}}, 0, 0x51, {"acq 0", "enrolling 7 81 0"},
     cat({{"start", "capture 3", "enroll_img", "store"}, kEnd}), 0, {0x51}},
    {"ComparesWithTheSettingsFileFirst", {{"fp_config_feature_enable_sync_xml", 1}}, 0, 0, {0}, {{0, 0, 1, 1}}, 0,
     0x51, {"acq 0", "enrolling 7 81 0"}, cat({{"list", "authorize", "start", "capture 3", "enroll_img", "store"}, kEnd}),
     0, {0x51}},
    {"EngineerModeIgnoresTheToken", {}, -501, 0, {0}, {{0, 0, 1, 1}}, 0, 0x51, {"acq 0", "enrolling 7 81 0"}, {}, 0,
     {0x51}, 0, true},
    {"StartRefused", {}, 0, -1, {}, {}, 0, 0x51, {"err 4"}, cat({{"authorize", "start"}, kEnd}), -28, {}},
    {"BadQualityRecapturesAtOnce", {}, 0, 0, {0, 0}, {{0, 4, 0, 3}, {0, 0, 3, 3}}, 0, 0x51,
     {"acq 0", "acq 3", "acq 0", "enrolling 7 81 0"}, {}, 0, {0x51}},
    {"DuplicateSaysNothingWithTheBuiltInHooks", {}, 0, 0, {0, 0}, {{0, 3, 1, 3}, {0, 0, 3, 3}}, 0, 0x51,
     {"acq 0", "acq 0", "enrolling 7 81 0"}, {}, 0, {0x51}},
    {"SameAreaSendsTheHooksCode", {}, 0, 0, {0, 0}, {{0, 1, 1, 3}, {0, 0, 3, 3}}, 0, 0x51,
     {"acq 0", "acq 2000", "acq 0", "enrolling 7 81 0"}, {}, 0, {0x51}},
    {"PartialImage", {}, 0, 0, {0, 0}, {{0, 6, 1, 3}, {0, 0, 3, 3}}, 0, 0x51,
     {"acq 0", "acq 1", "acq 0", "enrolling 7 81 0"}, {}, 0, {0x51}},
    {"NegativeResultEnds", {}, 0, 0, {0}, {{0, -1, 1, 3}}, 0, 0x51, {"acq 0", "err 2"},
     cat({{"authorize", "start", "capture 3", "enroll_img"}, kEnd}), 0, {}},
    {"FeedingFailureEnds", {}, 0, 0, {0}, {{-2, 0, 1, 3}}, 0, 0x51, {"acq 0", "err 2"}, {}, -2, {}},
    {"DirtyCaptureIsRetriedAfterTwentyMs", {}, 0, 0, {8, 0}, {{0, 0, 1, 1}}, 0, 0x51,
     {"acq 3", "acq 0", "enrolling 7 81 0"}, {}, 0, {0x51}, 20},
    {"LiftTooFastIsRetried", {}, 0, 0, {-151, 0}, {{0, 0, 1, 1}}, 0, 0x51, {"acq 5", "acq 0", "enrolling 7 81 0"},
     {}, 0, {0x51}, 20},
    {"UnavailableSensorEndsWithHardwareError", {}, 0, 0, {5, -2}, {}, 0, 0x51, {"err 1"},
     cat({{"authorize", "start", "capture 3", "capture 3"}, kEnd}), -2, {}, 20},
    {"StoppedInTheWaitSaysNothing", {}, 0, 0, {}, {}, 0, 0x51, {},
     cat({{"authorize", "start", "capture 3"}, kEnd}), -2016, {}},
    {"FailedStoreTakesTheFingerOut", {}, 0, 0, {0}, {{0, 0, 1, 1}}, -5, 0x51, {"acq 0", "err 4"},
     cat({{"authorize", "start", "capture 3", "enroll_img", "store", "remove 81"}, kEnd}), 0, {}},
    {"StoreWithFingerIdZero", {}, 0, 0, {0}, {{0, 0, 1, 1}}, 0, 0, {"acq 0", "err 4"}, {}, 0, {}},
    {"StopDuringTheStoreRemovesTheFingerSilently", {}, 0, 0, {0}, {{0, 0, 1, 1}}, 0, 0x51, {"acq 0"},
     cat({{"authorize", "start", "capture 3", "enroll_img", "store", "list", "remove 81", "remove 0", "authid"},
          kEnd}),
     0, {}, 0, false, true},
    {"FullCountWithoutAcceptanceEndsWithAnError", {}, 0, 0, {0}, {{0, 1, 3, 3}}, 0, 0x51,
     {"acq 0", "acq 2000", "err 2"}, cat({{"authorize", "start", "capture 3", "enroll_img"}, kEnd}), 0, {}},
    {"PartialImageAtFullCountEndsWithAnError", {}, 0, 0, {0}, {{0, 6, 2, 2}}, 0, 0x51, {"acq 0", "acq 1", "err 2"},
     {}, 0, {}},
    {"OlderCountSaysNothing", {}, 0, 0, {0, 0, 0}, {{0, 0, 2, 4}, {0, 0, 1, 4}, {0, 0, 4, 4}}, 0, 0x51,
     {"acq 0", "enrolling 7 0 2", "acq 0", "acq 0", "enrolling 7 81 0"}, {}, 0, {0x51}},
    {"StopAfterCaptureFeedsNothing", {}, 0, 0, {0}, {{0, 0, 1, 1}}, 0, 0x51, {"acq 0"},
     cat({{"authorize", "start", "capture 3", "enroll_img"}, kEnd}), -2016, {}, 0, false, false, true},
};

class EnrolFlow : public DaemonTest, public ::testing::WithParamInterface<EnrolCase> {};

TEST_P(EnrolFlow, MessagesAndOperations) {
  const EnrolCase& c = GetParam();
  for (const auto& [name, value] : c.config) config_.set(name, value);
  FakeClock clock;
  make_daemon(kGid);
  g_engineer_mode_enroll_status.store(c.engineer ? 1 : 0);
  proxy_->authorize_rc = c.authorize_rc;
  proxy_->start_rc = c.start_rc;
  proxy_->captures.assign(c.captures.begin(), c.captures.end());
  proxy_->enrols.assign(c.enrols.begin(), c.enrols.end());
  proxy_->store_rc = c.store_rc;
  proxy_->store_fid = c.store_fid;
  proxy_->on_call = [&](const std::string& op) {
    if ((c.stop_at_store && op == "store") || (c.stop_before_feeding && op == "enroll_img")) {
      proxy_->set_stop_status(true);
    }
  };
  const int64_t start = FakeClock::now();
  hw_auth_token_t token{};
  token.challenge = 0x77;

  int32_t result = daemon_->tac()->enroll(&token, kGid, 60);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(messages(), c.messages);
  if (!c.calls.empty()) {
    Strings calls = proxy_->calls();
    // The authenticator id read at the start of the facade is not the flow's.
    EXPECT_EQ(calls, c.calls);
  }
  EXPECT_EQ(proxy_->fids, c.fids_after);
  EXPECT_EQ(FakeClock::now() - start, c.paused_ms);
  EXPECT_EQ(daemon_->tac()->get_authenticator_id(), proxy_->authenticator_id);
  if (proxy_->count_calls("authorize") != 0) {
    const uint64_t challenge = proxy_->last_token.challenge;  // packed: copied before comparing
    EXPECT_EQ(challenge, 0x77u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EnrolFlow, ::testing::ValuesIn(kEnrolCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DaemonTest, PausedEnrolmentCapturesWithoutFeedingUntilResumed) {
  FakeClock clock;
  make_daemon(kGid);
  proxy_->captures = {0, 0, 0};
  proxy_->enrols = {{0, 0, 1, 1}};
  int captures = 0;
  proxy_->on_call = [&](const std::string& op) {
    if (op.rfind("capture", 0) == 0 && ++captures == 1) daemon_->service_control(FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE, 0);
    if (op.rfind("capture", 0) == 0 && captures == 3) daemon_->service_control(FP_SERVICE_CONTROL_CMD_ENROLL_RESUME, 0);
  };
  const int64_t start = FakeClock::now();
  daemon_->tac()->enroll(nullptr, kGid, 0);
  // Two captures while paused (50 ms apart), the third fed.
  EXPECT_EQ(proxy_->count_calls("capture"), 3u);
  EXPECT_EQ(proxy_->count_calls("enroll_img"), 1u);
  EXPECT_EQ(FakeClock::now() - start, 100);
  EXPECT_EQ(messages(), (Strings{"acq 0", "acq 0", "acq 0", "enrolling 7 81 0"}));
}

// ---------------------------------------------------------------------------
// Authentication

constexpr int32_t kAuthGid = 3;
constexpr uint64_t kOperation = 99;

struct AuthCase {
  const char* name;
  std::vector<std::pair<const char*, int32_t>> config;
  std::vector<int32_t> fids;
  int32_t count_rc;
  int32_t begin_rc;
  std::vector<int32_t> captures;
  std::vector<IdentifyStep> identifies;
  Strings messages;
  Strings calls;  // empty: not compared
  int32_t failed_after;
  int32_t screen = 1;
  int64_t paused_ms = 0;
};

const IdentifyStep kMiss{0, 0, -1, 0};
const IdentifyStep kMatch{0, 1, 0, 5};

const AuthCase kAuthCases[] = {
    {"NoFingerAnswersAtOnceAndSleeps", {}, {}, 0, 0, {0}, {}, {"err 2"}, {"count", "sleep"}, 0},
    {"UnknownCountIsAHardwareError", {}, {5}, -2, 0, {0}, {}, {"err 1"}, {"count", "sleep"}, 0},
    {"BeginRefused", {}, {5}, 0, -2, {0}, {}, {"err 2"}, {"count", "begin 99", "end", "sleep"}, 0},
    {"Match", {}, {5}, 0, 0, {0}, {kMatch}, {"acq 0", "auth 3 5"},
     {"count", "begin 99", "capture 3", "identify", "update", "end", "sleep"}, 0},
    {"MatchOfKindTwoNeverUpdatesAndWaits", {}, {5}, 0, 0, {0}, {{0, 2, 0, 5}}, {"acq 0", "auth 3 5"},
     {"count", "begin 99", "capture 3", "identify", "end", "sleep"}, 0, 1, 15},
    {"StopDuringAMatchingIdentificationSendsNothing", {}, {5}, 0, 0, {0}, {{0, 1, 0, 5, true}}, {"acq 0"}, {}, 0},
    {"FirstNoWaitUpStyle", {{"fp_config_feature_auth_first_enter_nowait_up", 1}}, {5}, 0, 0, {0}, {kMatch},
     {"acq 0", "auth 3 5"}, {"count", "begin 99", "capture 2", "identify", "update", "end", "sleep"}, 0},
    {"RetryOffReportsEveryMissAndWaitsForTheLift", {{"fp_config_feature_auth_unmatch_retry", 0}}, {5}, 0, 0, {0, 0},
     {kMiss, kMiss}, {"acq 0", "auth 3 0", "acq 0", "auth 3 0"},
     {"count", "begin 99", "capture 3", "identify", "capture 3", "identify", "capture 3", "end", "sleep"}, 2},
    {"ScreenOffReportsAnyMissAsAuthenticated", {{"fp_config_feature_auth_unmatch_retry", 0}}, {5}, 0, 0, {0},
     {{0, 0, -4, 0}}, {"acq 0", "auth 3 0"}, {}, 1, 0},
    {"PartialMissWithTheScreenOn", {{"fp_config_feature_auth_unmatch_retry", 0}}, {5}, 0, 0, {0}, {{0, 0, -4, 0}},
     {"acq 0", "acq 1"}, {}, 1},
    {"DirtyMissWithTheScreenOn", {{"fp_config_feature_auth_unmatch_retry", 0}}, {5}, 0, 0, {0}, {{0, 0, -12, 0}},
     {"acq 0", "acq 3"}, {}, 1},
    {"MissWithoutFlagsSaysNothingButCounts", {{"fp_config_feature_auth_unmatch_retry", 0}}, {5}, 0, 0, {0},
     {{0, 0, 0, 0}}, {"acq 0"}, {}, 1},
    {"NotAFingerWithTheScreenOnIsAnOrdinaryMiss", {{"fp_config_feature_auth_unmatch_retry", 0}}, {5}, 0, 0, {0},
     {{0, 0, -3, 0}}, {"acq 0", "auth 3 0"}, {}, 1},
    {"DefaultsHoldTheFirstMissReportTheSecondThenStaySilent", {}, {5}, 0, 0, {0, 0, 0}, {kMiss, kMiss, kMiss},
     {"acq 0", "acq 0", "auth 3 0", "acq 0"},
     {"count", "begin 99", "capture 3", "identify", "capture 0", "identify", "capture 0", "identify", "capture 0",
      "end", "sleep"},
     1},
    {"LiftReportsTheHeldMiss", {}, {5}, 0, 0, {0, -151}, {kMiss}, {"acq 0", "auth 3 0"},
     {"count", "begin 99", "capture 3", "identify", "capture 0", "capture 2", "end", "sleep"}, 1},
    {"LowQualityCaptureWaitsForTheLiftNextTime", {{"fp_config_feature_auth_first_enter_nowait_up", 1}}, {5}, 0, 0,
     {8, 0}, {kMatch}, {"acq 3", "acq 0", "auth 3 5"},
     {"count", "begin 99", "capture 2", "capture 3", "identify", "update", "end", "sleep"}, 0, 1, 20},
    {"UnavailableSensor", {}, {5}, 0, 0, {-2}, {}, {"err 1"}, {"count", "begin 99", "capture 3", "end", "sleep"}, 0},
    {"IdentificationFailure", {}, {5}, 0, 0, {0}, {{-22, 0, 0, 0}}, {"acq 0", "err 2"}, {}, 0},
    {"ContinuousMatching", {{"fp_config_feature_auth_success_continuous", 1}}, {5}, 0, 0, {0, 0}, {kMatch, kMatch},
     {"acq 0", "auth 3 5", "acq 0", "auth 3 5"},
     {"count", "begin 99", "capture 3", "identify", "update", "capture 3", "identify", "update", "capture 3", "end",
      "sleep"},
     0},
};

class AuthFlow : public DaemonTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthFlow, MessagesAndOperations) {
  const AuthCase& c = GetParam();
  for (const auto& [name, value] : c.config) config_.set(name, value);
  FakeClock clock;
  make_daemon(kAuthGid);
  g_screen_on_off_status.store(c.screen);
  proxy_->fids = c.fids;
  proxy_->count_rc = c.count_rc;
  proxy_->begin_rc = c.begin_rc;
  proxy_->captures.assign(c.captures.begin(), c.captures.end());
  proxy_->identifies.assign(c.identifies.begin(), c.identifies.end());
  proxy_->take_calls();
  const int64_t start = FakeClock::now();

  daemon_->tac()->authenticate(kOperation, kAuthGid);

  EXPECT_EQ(messages(), c.messages);
  if (!c.calls.empty()) {
    EXPECT_EQ(proxy_->calls(), c.calls);
  }
  EXPECT_EQ(daemon_->tac()->failed_auth_count(), c.failed_after);
  EXPECT_EQ(FakeClock::now() - start, c.paused_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, AuthFlow, ::testing::ValuesIn(kAuthCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DaemonTest, MatchesOfKindTwoAndQuickMatchesUpdateNothing) {
  config_.set("fp_config_feature_auth_success_continuous", 1);
  config_.set("fp_config_feature_auth_hal_control_update_tplt", 1);
  FakeClock clock;
  make_daemon(kAuthGid);
  proxy_->fids = {5};
  proxy_->captures = {0, 0, 0, 0};
  proxy_->identifies = {{0, 1, 0, 5}, {0, 2, 0, 5}, {0, 1, 0, 5}, {0, 1, 0, 5}};
  int capture = 0;
  // The second and third touch follow 500 ms after the one before, the
  // fourth 1500 ms.
  proxy_->on_call = [&](const std::string& op) {
    if (op.rfind("capture", 0) != 0) return;
    ++capture;
    if (capture == 2 || capture == 3) FakeClock::advance(500);
    if (capture == 4) FakeClock::advance(1500);
  };
  daemon_->tac()->authenticate(kOperation, kAuthGid);
  Strings calls = proxy_->calls();
  Strings seen;
  for (const std::string& call : calls) {
    if (call == "identify" || call == "update") seen.push_back(call);
  }
  // First match of the process: update. Kind two: none, and it forbids the
  // quick one after it. After more than a second: update again.
  EXPECT_EQ(seen, (Strings{"identify", "update", "identify", "identify", "identify", "update"}));
}

TEST_F(DaemonTest, FiftyReportedMissesLockAuthenticationOutForThirtySeconds) {
  config_.set("fp_config_feature_auth_unmatch_retry", 0);
  FakeClock clock;
  make_daemon(kAuthGid);
  proxy_->fids = {5};
  for (int i = 0; i < 51; ++i) proxy_->captures.push_back(0);
  for (int i = 0; i < 50; ++i) proxy_->identifies.push_back(kMiss);
  daemon_->tac()->authenticate(kOperation, kAuthGid);
  Strings msgs = take_messages();
  ASSERT_EQ(msgs.size(), 102u);
  EXPECT_EQ(msgs[99], "auth 3 0");
  // The 51st capture finds the flow locked: no identification for it.
  EXPECT_EQ(msgs[100], "acq 0");
  EXPECT_EQ(msgs[101], "err 7");
  EXPECT_EQ(proxy_->count_calls("identify"), 50u);
  EXPECT_EQ(daemon_->tac()->failed_auth_count(), 50);

  // At the very moment (elapsed 0) and up to 29999 ms later it stays locked,
  // sending nothing to the trusted application.
  for (int64_t later : {0, 29999}) {
    SCOPED_TRACE(later);
    FakeClock::advance(later);
    proxy_->take_calls();
    daemon_->tac()->authenticate(kOperation, kAuthGid);
    EXPECT_EQ(take_messages(), (Strings{"err 7"}));
    EXPECT_TRUE(proxy_->calls().empty());
  }
  // 30 s after the last start the counter starts again at 0.
  FakeClock::advance(1);
  proxy_->captures = {0};
  proxy_->identifies = {kMatch};
  daemon_->tac()->authenticate(kOperation, kAuthGid);
  EXPECT_EQ(take_messages(), (Strings{"acq 0", "auth 3 5"}));
  EXPECT_EQ(daemon_->tac()->failed_auth_count(), 0);
}

TEST_F(DaemonTest, AMatchResetsTheFailedCounter) {
  config_.set("fp_config_feature_auth_unmatch_retry", 0);
  config_.set("fp_config_feature_auth_success_continuous", 1);
  FakeClock clock;
  make_daemon(kAuthGid);
  proxy_->fids = {5};
  proxy_->captures = {0, 0, 0};
  proxy_->identifies = {kMiss, kMiss, kMatch};
  daemon_->tac()->authenticate(kOperation, kAuthGid);
  EXPECT_EQ(daemon_->tac()->failed_auth_count(), 0);
}

// ---------------------------------------------------------------------------
// Removal and enumeration

struct RemoveCase {
  const char* name;
  std::vector<int32_t> fids;
  int32_t fid;
  int32_t list_rc;
  std::map<int32_t, int32_t> remove_rc;
  Strings messages;
  Strings calls;
  int32_t result;
  bool stop_at_second = false;
};

const RemoveCase kRemoveCases[] = {
    // A finger that is not enrolled was not removed; renewing the
    // authenticator id would void the keys of the finger that stays.
    {"UnknownFidIsNotRemoved", {}, 9, 0, {}, {"err 6"}, {"list", "authid"}, -5},
    {"UnknownFidBesideOneFingerRenewsNothing", {4}, 9, 0, {}, {"err 6"}, {"list", "authid"}, -5},
    {"OnlyFingerGoesAndTheIdIsRenewed", {4}, 4, 0, {}, {"removed 7 4 0"}, {"list", "remove 4", "remove 0", "authid"},
     0},
    {"OneOfTwo", {4, 6}, 6, 0, {}, {"removed 7 6 0"}, {"list", "remove 6", "authid"}, 0},
    {"AllOfThree", {4, 6, 8}, 0, 0, {}, {"removed 7 4 2", "removed 7 6 1", "removed 7 8 0"},
     {"list", "remove 4", "remove 6", "remove 8", "remove 0", "authid"}, 0},
    {"AllOfNone", {}, 0, 0, {}, {"removed 7 0 0"}, {"list", "remove 0", "authid"}, 0},
    // Without a new authenticator id the keys bound to the set stay valid:
    // the removal failed (a trusted application without a database, its
    // file unusable, cannot renew it).
    {"AllOfNoneWithoutANewId", {}, 0, 0, {{0, -501}}, {"err 6"}, {"list", "remove 0", "authid"}, -5},
    {"AllOfTwoWithoutANewId", {4, 6}, 0, 0, {{0, -2}}, {"removed 7 4 1", "removed 7 6 0", "err 6"},
     {"list", "remove 4", "remove 6", "remove 0", "authid"}, -5},
    {"OnlyFingerWithoutANewId", {4}, 4, 0, {{0, -2}}, {"err 6"}, {"list", "remove 4", "remove 0", "authid"}, -5},
    {"ListFailure", {4}, 4, -2, {}, {"err 6"}, {"list", "authid"}, -5},
    {"RemoveFailure", {4}, 4, 0, {{4, -2}}, {"err 6"}, {"list", "remove 4", "authid"}, -5},
    {"RemoveAllFailureStops", {4, 6}, 0, 0, {{6, -2}}, {"removed 7 4 1", "err 6"},
     {"list", "remove 4", "remove 6", "authid"}, -5},
    {"StopDuringRemoveAll", {4, 6, 8}, 0, 0, {}, {"removed 7 4 2"}, {"list", "remove 4", "remove 0", "authid"},
     -2016, true},
};

class RemoveFlow : public DaemonTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveFlow, MessagesAndOperations) {
  const RemoveCase& c = GetParam();
  make_daemon(kGid);
  proxy_->fids = c.fids;
  proxy_->list_rc = c.list_rc;
  proxy_->remove_rc = c.remove_rc;
  if (c.stop_at_second) {
    proxy_->on_call = [&](const std::string& op) {
      if (op == "remove 4") proxy_->set_stop_status(true);
    };
  }
  proxy_->take_calls();
  EXPECT_EQ(daemon_->tac()->delete_fid(kGid, c.fid, true), c.result);
  EXPECT_EQ(messages(), c.messages);
  EXPECT_EQ(proxy_->calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, RemoveFlow, ::testing::ValuesIn(kRemoveCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DaemonTest, RemovalWithoutNotifySendsNothingEvenOnFailure) {
  make_daemon(kGid);
  proxy_->fids = {4};
  proxy_->remove_rc = {{4, -2}};
  EXPECT_EQ(daemon_->tac()->delete_fid(kGid, 4, false), -5);
  EXPECT_TRUE(messages().empty());
}

// The flows act for the active group only: an operation that names another
// group (or comes before any group is active) is refused with one error
// message, sends nothing to the trusted application and names no group.
TEST_F(DaemonTest, OperationsForAnotherGroupAreRefusedAndTouchNothing) {
  for (int32_t active : {kGid, -1}) {
    SCOPED_TRACE(active);
    make_daemon(active);
    proxy_->fids = {4};
    proxy_->captures = {0};
    proxy_->identifies = {{0, 1, 0, 4}};
    const hw_auth_token_t token{};
    fpTacImpl* tac = daemon_->tac();
    for (int32_t gid : {kGid + 1, -1, 0}) {
      if (gid == active) continue;
      SCOPED_TRACE(gid);
      EXPECT_EQ(tac->enroll(&token, gid, 60), -22);
      tac->authenticate(kOperation, gid);
      EXPECT_EQ(tac->delete_fid(gid, 4, true), -5);
      EXPECT_EQ(take_messages(), (Strings{"err 1", "err 1", "err 6"}));
    }
    if (active == -1) {
      EXPECT_EQ(tac->enumerate(), -22);
      EXPECT_EQ(take_messages(), (Strings{"err 1"}));
    }
    EXPECT_TRUE(proxy_->calls().empty()) << ::testing::PrintToString(proxy_->calls());
    EXPECT_EQ(proxy_->fids, (std::vector<int32_t>{4}));
    delete daemon_;
    daemon_ = nullptr;
  }
}

TEST_F(DaemonTest, EnumerateListsEveryFingerThenCloses) {
  make_daemon();
  ASSERT_EQ(daemon_->tac()->set_active_group(kGid, "/data"), 0);
  proxy_->fids = {0x21, 0x22};
  EXPECT_EQ(daemon_->tac()->enumerate(), 0);
  EXPECT_EQ(take_messages(), (Strings{"enum 7 33 1", "enum 7 34 0", "enum 7 0 0"}));

  // A failed list reads as an empty one.
  proxy_->list_rc = -2;
  EXPECT_EQ(daemon_->tac()->enumerate(), 0);
  EXPECT_EQ(take_messages(), (Strings{"enum 7 0 0"}));

  // A stop ends it without the closing message.
  proxy_->list_rc = 0;
  proxy_->set_stop_status(true);
  EXPECT_EQ(daemon_->tac()->enumerate(), -2016);
  EXPECT_TRUE(take_messages().empty());
}

// ---------------------------------------------------------------------------
// The assistant's operations the flows use

TEST_F(DaemonTest, ImageRatioIsAPercentOfTheSensorAndZeroWhileItsSizeIsUnknown) {
  make_daemon();
  fpTacAssistant* a = daemon_->tac()->assistant();
  struct {
    int32_t width, height, area, ratio;
  } cases[] = {
      {160, 160, 32, 50}, {160, 160, 64, 100}, {160, 160, 1000, 100}, {160, 160, -5, 0}, {160, 160, 0, 0},
      {192, 56, 10, 37},  // 10 * 100 / 26.88 = 37.2
      {0, 0, 32, 0},      // the size was never told: no division by zero
      {160, 0, 32, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " area " + std::to_string(c.area));
    proxy_->width = c.width;
    proxy_->height = c.height;
    EXPECT_EQ(a->get_img_ratio(c.area), c.ratio);
  }
}

TEST_F(DaemonTest, SettingsFileSyncLogsFingersTheFrameworkDoesNotListAndChangesNothing) {
  DeviceRoot root;
  make_daemon();
  const std::string folder = root.host("/data/system/users/3");
  std::filesystem::create_directories(folder);
  const std::string xml = "<fingerprints>\n<fingerprint fingerId=\"33\" groupId=\"3\" />\n</fingerprints>\n";
  write_file(folder + "/settings_fingerprint.xml", std::vector<uint8_t>(xml.begin(), xml.end()));
  proxy_->fids = {33, 0x44};
  proxy_->take_calls();
  daemon_->tac()->assistant()->sync_fp_with_xml(3);
  EXPECT_EQ(hal_logged(kTagError, "fpTac_Assistant found a misSync fid:44,how to process it? TBD"), 1u);
  EXPECT_EQ(hal_logged(kTagError, "found a misSync fid:21"), 0u);
  EXPECT_EQ(proxy_->calls(), (Strings{"list"}));
  EXPECT_EQ(proxy_->fids, (std::vector<int32_t>{33, 0x44}));
  // A missing file is logged and nothing else happens.
  daemon_->tac()->assistant()->sync_fp_with_xml(4);
  EXPECT_EQ(hal_logged(kTagError, "fpTac_Assistant get_fp_list_from_xml error:-2"), 1u);
}

TEST_F(DaemonTest, ExtendedReportsAreRefusedInThisBuild) {
  make_daemon(kGid);
  fpTacAssistant* a = daemon_->tac()->assistant();
  EXPECT_EQ(fp_ext_info_reporter::construct_send_fid_msg(a, 2, 0x51, 1), -22);
  EXPECT_EQ(fp_ext_info_reporter::construct_send_authenticate_msg(a, 0x51, 1, 10, 20, 0), -22);
  EXPECT_EQ(hal_logged(kTagError, "fp_ext_info_reporter  do not support report ext info in release mode"), 2u);
  // With the reports on, the flows still go their way.
  g_enable_report_ext_info.store(1);
  g_enable_report_auth_result.store(1);
  proxy_->fids = {4};
  EXPECT_EQ(daemon_->tac()->delete_fid(kGid, 4, true), 0);
  EXPECT_EQ(messages(), (Strings{"removed 7 4 0"}));
  EXPECT_EQ(a->report_auth_result(4, 0), 0);
}

TEST_F(DaemonTest, AcquiredNamesAndEnrollingRemainders) {
  EXPECT_STREQ(fpTacImpl::get_acquire_msg_desc(0), "FINGERPRINT_ACQUIRED_GOOD");
  EXPECT_STREQ(fpTacImpl::get_acquire_msg_desc(1010), "FINGERPRINT_ACQUIRED_VENDOR_ALGO_FILL_IND_UP");
  EXPECT_STREQ(fpTacImpl::get_acquire_msg_desc(1003), "FINGERPRINT_ACQUIRED_ERROR_UNKNOWN");
  EXPECT_STREQ(fpTacImpl::get_acquire_msg_desc(7), "FINGERPRINT_ACQUIRED_ERROR_UNKNOWN");
  fingerprint_msg_t msg;
  memset(&msg, 0xAB, sizeof msg);
  fpTacImpl::construct_enrolling_msg(&msg, 1, 2, 0, 0);
  EXPECT_EQ(describe(msg), "enrolling 1 2 -1");
  EXPECT_EQ(msg.data.bytes[20], 0);  // zeroed before it is filled
  hw_auth_token_t token;
  memset(&token, 0x5A, sizeof token);
  fpTacImpl::construct_match_msg(&msg, 1, 2, &token);
  EXPECT_EQ(memcmp(&msg.data.authenticated.hat, &token, sizeof token), 0);
}

}  // namespace
}  // namespace fp::test
