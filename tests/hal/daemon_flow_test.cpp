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
  // Names the generated test through the name generator of INSTANTIATE_TEST_SUITE_P, so each name
  // must be unique and made only of letters and digits.
  const char* name;
  // Configuration keys and values set on config_ before the daemon is made. An empty list keeps
  // the defaults.
  std::vector<std::pair<const char*, int32_t>> config;
  // The proxy's answer to the token authorisation. A negative answer ends the flow before "start"
  // (TokenTooOld, TokenRefused), except when authorisation is switched off in the configuration or
  // engineer mode is on.
  int32_t authorize_rc;
  int32_t start_rc;
  // Scripted capture results, one taken for each "capture" call in the order given.
  std::vector<int32_t> captures;
  // Scripted answers to each "enroll_img" call, read back through the messages. The first field is
  // the feeding result (FeedingFailureEnds returns its -2), and the second picks the acquired code
  // sent. The third and fourth act as count and total: {0, 0, 1, 3} gives "enrolling 7 0 2",
  // because 3 - 1 = 2 remain.
  std::vector<EnrolStep> enrols;
  // The store's result. Any failure, or a store_fid of zero, ends with "err 4" and leaves no
  // finger behind.
  int32_t store_rc;
  // The finger id that a successful store hands back. 0x51 is 81, which is why finished enrolments
  // end with "enrolling 7 81 0".
  int32_t store_fid;
  // The framework's messages in the order received, as DaemonTest renders them.
  Strings messages;
  // Expected operations; empty: not compared.
  Strings calls;
  // The value that tac()->enroll returns.
  int32_t result;
  // The proxy's finger ids once the flow has ended. The list is empty whenever the flow never
  // stored the finger or took it out again.
  std::vector<int32_t> fids_after;
  // Read from FakeClock, so 20 means exactly one 20 ms pause and 0 means the flow never slept.
  int64_t paused_ms = 0;  // time spent in retry pauses
  // Stored into g_engineer_mode_enroll_status on every run, so one case's engineer mode never
  // carries into the next.
  bool engineer = false;
  // Raises the proxy's stop status at the "store" call, after the template has been stored. The
  // flow then lists, removes finger 81 and renews the id without a message.
  bool stop_at_store = false;
  // Raises the stop at the "enroll_img" call, after the capture has already sent "acq 0".
  bool stop_before_feeding = false;
};

// The closing operations of every enrolment that reached "start", joined on with cat. TokenTooOld
// and TokenRefused never reach "start" and end with only "authid" and "sleep".
const Strings kEnd = {"finish", "authid", "sleep"};

// Joins the lists in the order given, so a case can write its own steps followed by kEnd.
Strings cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each row scripts one run of tac()->enroll in group kGid. Designated initialisers must keep the
// field order, so rows that set stop_at_store or stop_before_feeding also spell out the defaulted
// fields before them.
const EnrolCase kEnrolCases[] = {
    {.name = "ThreeTouches", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0, 0, 0},
     .enrols = {{0, 0, 1, 3}, {0, 0, 2, 3}, {0, 0, 3, 3}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "enrolling 7 0 2", "acq 0", "enrolling 7 0 1", "acq 0", "enrolling 7 81 0"},
     .calls = cat({{"authorize", "start", "capture 3", "enroll_img", "capture 3", "enroll_img", "capture 3",
                    "enroll_img", "store"}, kEnd}), .result = 0, .fids_after = {0x51}},
    {.name = "FirstCountZeroReportsTotalLessOne", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0, 0},
     .enrols = {{0, 0, 0, 3}, {0, 0, 3, 3}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "enrolling 7 0 2", "acq 0", "enrolling 7 81 0"}, .calls = {}, .result = 0,
     .fids_after = {0x51}},
    {.name = "TokenTooOld", .config = {}, .authorize_rc = -110, .start_rc = 0, .captures = {0}, .enrols = {},
     .store_rc = 0, .store_fid = 0x51, .messages = {"err 3"}, .calls = {"authorize", "authid", "sleep"}, .result = -22,
     .fids_after = {}},
    {.name = "TokenRefused", .config = {}, .authorize_rc = -501, .start_rc = 0, .captures = {0}, .enrols = {},
     .store_rc = 0, .store_fid = 0x51, .messages = {"err 1"}, .calls = {"authorize", "authid", "sleep"}, .result = -22,
     .fids_after = {}},
    {.name = "AuthorisationSwitchedOff", .config = {{"fp_config_feature_disable_authorize_enroll", 1}},
     .authorize_rc = -501, .start_rc = 0, .captures = {0}, .enrols = {{0, 0, 1, 1}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "enrolling 7 81 0"}, .calls = cat({{"start", "capture 3", "enroll_img", "store"}, kEnd}),
     .result = 0, .fids_after = {0x51}},
    {.name = "ComparesWithTheSettingsFileFirst", .config = {{"fp_config_feature_enable_sync_xml", 1}},
     .authorize_rc = 0, .start_rc = 0, .captures = {0}, .enrols = {{0, 0, 1, 1}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "enrolling 7 81 0"},
     .calls = cat({{"list", "authorize", "start", "capture 3", "enroll_img", "store"}, kEnd}), .result = 0,
     .fids_after = {0x51}},
    {.name = "EngineerModeIgnoresTheToken", .config = {}, .authorize_rc = -501, .start_rc = 0, .captures = {0},
     .enrols = {{0, 0, 1, 1}}, .store_rc = 0, .store_fid = 0x51, .messages = {"acq 0", "enrolling 7 81 0"}, .calls = {},
     .result = 0, .fids_after = {0x51}, .paused_ms = 0, .engineer = true},
    {.name = "StartRefused", .config = {}, .authorize_rc = 0, .start_rc = -1, .captures = {}, .enrols = {},
     .store_rc = 0, .store_fid = 0x51, .messages = {"err 4"}, .calls = cat({{"authorize", "start"}, kEnd}),
     .result = -28, .fids_after = {}},
    {.name = "BadQualityRecapturesAtOnce", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0, 0},
     .enrols = {{0, 4, 0, 3}, {0, 0, 3, 3}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "acq 3", "acq 0", "enrolling 7 81 0"}, .calls = {}, .result = 0, .fids_after = {0x51}},
    {.name = "DuplicateSaysNothingWithTheBuiltInHooks", .config = {}, .authorize_rc = 0, .start_rc = 0,
     .captures = {0, 0}, .enrols = {{0, 3, 1, 3}, {0, 0, 3, 3}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "acq 0", "enrolling 7 81 0"}, .calls = {}, .result = 0, .fids_after = {0x51}},
    {.name = "SameAreaSendsTheHooksCode", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0, 0},
     .enrols = {{0, 1, 1, 3}, {0, 0, 3, 3}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "acq 2000", "acq 0", "enrolling 7 81 0"}, .calls = {}, .result = 0, .fids_after = {0x51}},
    {.name = "PartialImage", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0, 0},
     .enrols = {{0, 6, 1, 3}, {0, 0, 3, 3}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "acq 1", "acq 0", "enrolling 7 81 0"}, .calls = {}, .result = 0, .fids_after = {0x51}},
    {.name = "NegativeResultEnds", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0},
     .enrols = {{0, -1, 1, 3}}, .store_rc = 0, .store_fid = 0x51, .messages = {"acq 0", "err 2"},
     .calls = cat({{"authorize", "start", "capture 3", "enroll_img"}, kEnd}), .result = 0, .fids_after = {}},
    {.name = "FeedingFailureEnds", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0},
     .enrols = {{-2, 0, 1, 3}}, .store_rc = 0, .store_fid = 0x51, .messages = {"acq 0", "err 2"}, .calls = {},
     .result = -2, .fids_after = {}},
    {.name = "DirtyCaptureIsRetriedAfterTwentyMs", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {8, 0},
     .enrols = {{0, 0, 1, 1}}, .store_rc = 0, .store_fid = 0x51, .messages = {"acq 3", "acq 0", "enrolling 7 81 0"},
     .calls = {}, .result = 0, .fids_after = {0x51}, .paused_ms = 20},
    {.name = "LiftTooFastIsRetried", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {-151, 0},
     .enrols = {{0, 0, 1, 1}}, .store_rc = 0, .store_fid = 0x51, .messages = {"acq 5", "acq 0", "enrolling 7 81 0"},
     .calls = {}, .result = 0, .fids_after = {0x51}, .paused_ms = 20},
    {.name = "UnavailableSensorEndsWithHardwareError", .config = {}, .authorize_rc = 0, .start_rc = 0,
     .captures = {5, -2}, .enrols = {}, .store_rc = 0, .store_fid = 0x51, .messages = {"err 1"},
     .calls = cat({{"authorize", "start", "capture 3", "capture 3"}, kEnd}), .result = -2, .fids_after = {},
     .paused_ms = 20},
    {.name = "StoppedInTheWaitSaysNothing", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {},
     .enrols = {}, .store_rc = 0, .store_fid = 0x51, .messages = {},
     .calls = cat({{"authorize", "start", "capture 3"}, kEnd}), .result = -2016, .fids_after = {}},
    {.name = "FailedStoreTakesTheFingerOut", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0},
     .enrols = {{0, 0, 1, 1}}, .store_rc = -5, .store_fid = 0x51, .messages = {"acq 0", "err 4"},
     .calls = cat({{"authorize", "start", "capture 3", "enroll_img", "store", "remove 81"}, kEnd}), .result = 0,
     .fids_after = {}},
    {.name = "StoreWithFingerIdZero", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0},
     .enrols = {{0, 0, 1, 1}}, .store_rc = 0, .store_fid = 0, .messages = {"acq 0", "err 4"}, .calls = {}, .result = 0,
     .fids_after = {}},
    {.name = "StopDuringTheStoreRemovesTheFingerSilently", .config = {}, .authorize_rc = 0, .start_rc = 0,
     .captures = {0}, .enrols = {{0, 0, 1, 1}}, .store_rc = 0, .store_fid = 0x51, .messages = {"acq 0"},
     .calls = cat({{"authorize", "start", "capture 3", "enroll_img", "store", "list", "remove 81", "remove 0",
                    "authid"}, kEnd}), .result = 0, .fids_after = {}, .paused_ms = 0, .engineer = false,
     .stop_at_store = true},
    {.name = "FullCountWithoutAcceptanceEndsWithAnError", .config = {}, .authorize_rc = 0, .start_rc = 0,
     .captures = {0}, .enrols = {{0, 1, 3, 3}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "acq 2000", "err 2"},
     .calls = cat({{"authorize", "start", "capture 3", "enroll_img"}, kEnd}), .result = 0, .fids_after = {}},
    {.name = "PartialImageAtFullCountEndsWithAnError", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0},
     .enrols = {{0, 6, 2, 2}}, .store_rc = 0, .store_fid = 0x51, .messages = {"acq 0", "acq 1", "err 2"}, .calls = {},
     .result = 0, .fids_after = {}},
    {.name = "OlderCountSaysNothing", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0, 0, 0},
     .enrols = {{0, 0, 2, 4}, {0, 0, 1, 4}, {0, 0, 4, 4}}, .store_rc = 0, .store_fid = 0x51,
     .messages = {"acq 0", "enrolling 7 0 2", "acq 0", "acq 0", "enrolling 7 81 0"}, .calls = {}, .result = 0,
     .fids_after = {0x51}},
    {.name = "StopAfterCaptureFeedsNothing", .config = {}, .authorize_rc = 0, .start_rc = 0, .captures = {0},
     .enrols = {{0, 0, 1, 1}}, .store_rc = 0, .store_fid = 0x51, .messages = {"acq 0"},
     .calls = cat({{"authorize", "start", "capture 3", "enroll_img"}, kEnd}), .result = -2016, .fids_after = {},
     .paused_ms = 0, .engineer = false, .stop_at_store = false, .stop_before_feeding = true},
};

// Gives each table row the daemon, the scripted proxy and the message log of DaemonTest.
class EnrolFlow : public DaemonTest, public ::testing::WithParamInterface<EnrolCase> {};

// Runs the enrolment on the test thread directly through tac(), not through the facade's worker.
// The flow has therefore ended when enroll returns, and messages and calls can be read without
// waiting.
TEST_P(EnrolFlow, MessagesAndOperations) {
  const EnrolCase& c = GetParam();
  // Set before make_daemon so that the daemon made next sees these values.
  for (const auto& [name, value] : c.config) config_.set(name, value);
  // Stands in for the clock for the length of the test; the pause total is read from it after the
  // flow.
  FakeClock clock;
  make_daemon(kGid);
  g_engineer_mode_enroll_status.store(c.engineer ? 1 : 0);
  proxy_->authorize_rc = c.authorize_rc;
  proxy_->start_rc = c.start_rc;
  // Copies the script into the proxy's queues, replacing what they held.
  proxy_->captures.assign(c.captures.begin(), c.captures.end());
  proxy_->enrols.assign(c.enrols.begin(), c.enrols.end());
  proxy_->store_rc = c.store_rc;
  proxy_->store_fid = c.store_fid;
  // Runs for each operation the proxy receives, named as in the calls lists, and raises the stop
  // at the operation the case chose.
  proxy_->on_call = [&](const std::string& op) {
    if ((c.stop_at_store && op == "store") || (c.stop_before_feeding && op == "enroll_img")) {
      proxy_->set_stop_status(true);
    }
  };
  const int64_t start = FakeClock::now();
  // Only the challenge is set. It is checked after the flow to show that this token, and not the
  // zero token used when none is given, reached "authorize".
  hw_auth_token_t token{};
  token.challenge = 0x77;

  // The flow's own return value, compared with result. The messages the framework received while
  // it ran are compared next.
  int32_t result = daemon_->tac()->enroll(&token, kGid, 60);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(messages(), c.messages);
  if (!c.calls.empty()) {
    Strings calls = proxy_->calls();
    // The authenticator id read at the start of the facade is not the flow's.
    EXPECT_EQ(calls, c.calls);
  }
  // Removal paths (a failed store, a stop at the store) must leave the list exactly as it was
  // before the enrolment.
  EXPECT_EQ(proxy_->fids, c.fids_after);
  // Elapsed fake time equals the sum of the flow's pauses, because only the flow's sleeps move
  // FakeClock here.
  EXPECT_EQ(FakeClock::now() - start, c.paused_ms);
  // Holds after every case, whichever path read "authid", so the cached id never lags the proxy's.
  EXPECT_EQ(daemon_->tac()->get_authenticator_id(), proxy_->authenticator_id);
  // Cases that never reached the authorisation, such as AuthorisationSwitchedOff, have no token to
  // check.
  if (proxy_->count_calls("authorize") != 0) {
    const uint64_t challenge = proxy_->last_token.challenge;  // packed: copied before comparing
    EXPECT_EQ(challenge, 0x77u);
  }
}

// Turns each row's name into the test's suffix, so a failure reads as, for example,
// Table/EnrolFlow.MessagesAndOperations/ThreeTouches.
INSTANTIATE_TEST_SUITE_P(Table, EnrolFlow, ::testing::ValuesIn(kEnrolCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Pauses the enrolment from inside the first capture and resumes it from inside the third, both
// through the facade's service_control.
TEST_F(DaemonTest, PausedEnrolmentCapturesWithoutFeedingUntilResumed) {
  FakeClock clock;
  make_daemon(kGid);
  // Three captures but only one enrolment answer: only the capture made after the resume is fed.
  proxy_->captures = {0, 0, 0};
  proxy_->enrols = {{0, 0, 1, 1}};
  int captures = 0;
  proxy_->on_call = [&](const std::string& op) {
    // rfind(..., 0) == 0 tests that the operation starts with "capture", whatever capture argument
    // follows. Only this first condition advances the counter; the next line just reads it.
    if (op.rfind("capture", 0) == 0 && ++captures == 1) daemon_->service_control(FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE, 0);
    if (op.rfind("capture", 0) == 0 && captures == 3) daemon_->service_control(FP_SERVICE_CONTROL_CMD_ENROLL_RESUME, 0);
  };
  const int64_t start = FakeClock::now();
  daemon_->tac()->enroll(nullptr, kGid, 0);
  // Two captures while paused (50 ms apart), the third fed.
  EXPECT_EQ(proxy_->count_calls("capture"), 3u);
  EXPECT_EQ(proxy_->count_calls("enroll_img"), 1u);
  // 100 is two 50 ms waits, one after each capture made while paused.
  EXPECT_EQ(FakeClock::now() - start, 100);
  // Each capture sends its "acq 0", paused or not; only the fed one completes the enrolment.
  EXPECT_EQ(messages(), (Strings{"acq 0", "acq 0", "acq 0", "enrolling 7 81 0"}));
}

// ---------------------------------------------------------------------------
// Authentication

constexpr int32_t kAuthGid = 3;
// The operation id given to authenticate; it shows up as the argument of the "begin 99" call.
constexpr uint64_t kOperation = 99;

// One scripted authentication in group kAuthGid, with the messages, operations and failed counter
// expected after it.
struct AuthCase {
  const char* name;
  std::vector<std::pair<const char*, int32_t>> config;
  // The enrolled fingers. With none, the flow answers "err 2" after "count" without beginning.
  std::vector<int32_t> fids;
  // A negative count result ends the flow with "err 1" before any "begin".
  int32_t count_rc;
  int32_t begin_rc;
  std::vector<int32_t> captures;
  std::vector<IdentifyStep> identifies;
  Strings messages;
  Strings calls;  // empty: not compared
  // The tac's failed_auth_count once the flow ends. With the defaults, three misses leave 1,
  // because only one miss was reported; with retry off, each reported miss counts.
  int32_t failed_after;
  // The value stored into g_screen_on_off_status for the run. Only
  // ScreenOffReportsAnyMissAsAuthenticated sets 0.
  int32_t screen = 1;
  int64_t paused_ms = 0;
};

// kMatch ends on finger 5, the id seen in "auth 3 5"; a reported kMiss shows as "auth 3 0". The
// case names read the second field as the kind of match, and the optional trailing flags as a stop
// during identification and as the missing token.
const IdentifyStep kMiss{0, 0, -1, 0};
const IdentifyStep kMatch{0, 1, 0, 5};

// The number after "capture" in the calls is the argument the flow passed. The rows show it
// changing with first_enter_nowait_up and after a held miss ("capture 0").
const AuthCase kAuthCases[] = {
    {.name = "NoFingerAnswersAtOnceAndSleeps", .config = {}, .fids = {}, .count_rc = 0, .begin_rc = 0, .captures = {0},
     .identifies = {}, .messages = {"err 2"}, .calls = {"count", "sleep"}, .failed_after = 0},
    {.name = "UnknownCountIsAHardwareError", .config = {}, .fids = {5}, .count_rc = -2, .begin_rc = 0, .captures = {0},
     .identifies = {}, .messages = {"err 1"}, .calls = {"count", "sleep"}, .failed_after = 0},
    {.name = "BeginRefused", .config = {}, .fids = {5}, .count_rc = 0, .begin_rc = -2, .captures = {0},
     .identifies = {}, .messages = {"err 2"}, .calls = {"count", "begin 99", "end", "sleep"}, .failed_after = 0},
    {.name = "Match", .config = {}, .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {kMatch},
     .messages = {"acq 0", "auth 3 5"},
     .calls = {"count", "begin 99", "capture 3", "identify", "update", "end", "sleep"}, .failed_after = 0},
    {.name = "MatchOfKindTwoNeverUpdatesAndWaits", .config = {}, .fids = {5}, .count_rc = 0, .begin_rc = 0,
     .captures = {0}, .identifies = {{0, 2, 0, 5}}, .messages = {"acq 0", "auth 3 5"},
     .calls = {"count", "begin 99", "capture 3", "identify", "end", "sleep"}, .failed_after = 0, .screen = 1,
     .paused_ms = 15},
    {.name = "StopDuringAMatchingIdentificationSendsNothing", .config = {}, .fids = {5}, .count_rc = 0, .begin_rc = 0,
     .captures = {0}, .identifies = {{0, 1, 0, 5, true}}, .messages = {"acq 0"}, .calls = {}, .failed_after = 0},
    {.name = "FirstNoWaitUpStyle", .config = {{"fp_config_feature_auth_first_enter_nowait_up", 1}}, .fids = {5},
     .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {kMatch}, .messages = {"acq 0", "auth 3 5"},
     .calls = {"count", "begin 99", "capture 2", "identify", "update", "end", "sleep"}, .failed_after = 0},
    {.name = "RetryOffReportsEveryMissAndWaitsForTheLift", .config = {{"fp_config_feature_auth_unmatch_retry", 0}},
     .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {0, 0}, .identifies = {kMiss, kMiss},
     .messages = {"acq 0", "auth 3 0", "acq 0", "auth 3 0"},
     .calls = {"count", "begin 99", "capture 3", "identify", "capture 3", "identify", "capture 3", "end", "sleep"},
     .failed_after = 2},
    {.name = "ScreenOffReportsAnyMissAsAuthenticated", .config = {{"fp_config_feature_auth_unmatch_retry", 0}},
     .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {{0, 0, -4, 0}},
     .messages = {"acq 0", "auth 3 0"}, .calls = {}, .failed_after = 1, .screen = 0},
    {.name = "PartialMissWithTheScreenOn", .config = {{"fp_config_feature_auth_unmatch_retry", 0}}, .fids = {5},
     .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {{0, 0, -4, 0}}, .messages = {"acq 0", "acq 1"},
     .calls = {}, .failed_after = 1},
    {.name = "DirtyMissWithTheScreenOn", .config = {{"fp_config_feature_auth_unmatch_retry", 0}}, .fids = {5},
     .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {{0, 0, -12, 0}}, .messages = {"acq 0", "acq 3"},
     .calls = {}, .failed_after = 1},
    {.name = "MissWithoutFlagsSaysNothingButCounts", .config = {{"fp_config_feature_auth_unmatch_retry", 0}},
     .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {{0, 0, 0, 0}}, .messages = {"acq 0"},
     .calls = {}, .failed_after = 1},
    {.name = "NotAFingerWithTheScreenOnIsAnOrdinaryMiss", .config = {{"fp_config_feature_auth_unmatch_retry", 0}},
     .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {{0, 0, -3, 0}},
     .messages = {"acq 0", "auth 3 0"}, .calls = {}, .failed_after = 1},
    {.name = "DefaultsHoldTheFirstMissReportTheSecondThenStaySilent", .config = {}, .fids = {5}, .count_rc = 0,
     .begin_rc = 0, .captures = {0, 0, 0}, .identifies = {kMiss, kMiss, kMiss},
     .messages = {"acq 0", "acq 0", "auth 3 0", "acq 0"},
     .calls = {"count", "begin 99", "capture 3", "identify", "capture 0", "identify", "capture 0", "identify",
               "capture 0", "end", "sleep"}, .failed_after = 1},
    {.name = "LiftReportsTheHeldMiss", .config = {}, .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {0, -151},
     .identifies = {kMiss}, .messages = {"acq 0", "auth 3 0"},
     .calls = {"count", "begin 99", "capture 3", "identify", "capture 0", "capture 2", "end", "sleep"},
     .failed_after = 1},
    {.name = "LowQualityCaptureWaitsForTheLiftNextTime",
     .config = {{"fp_config_feature_auth_first_enter_nowait_up", 1}}, .fids = {5}, .count_rc = 0, .begin_rc = 0,
     .captures = {8, 0}, .identifies = {kMatch}, .messages = {"acq 3", "acq 0", "auth 3 5"},
     .calls = {"count", "begin 99", "capture 2", "capture 3", "identify", "update", "end", "sleep"}, .failed_after = 0,
     .screen = 1, .paused_ms = 20},
    {.name = "UnavailableSensor", .config = {}, .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {-2},
     .identifies = {}, .messages = {"err 1"}, .calls = {"count", "begin 99", "capture 3", "end", "sleep"},
     .failed_after = 0},
    {.name = "IdentificationFailure", .config = {}, .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {0},
     .identifies = {{-22, 0, 0, 0}}, .messages = {"acq 0", "err 2"}, .calls = {}, .failed_after = 0},
    // A finger id without the token that proves it is no authentication.
    {.name = "AMatchWithoutATokenIsAMiss", .config = {{"fp_config_feature_auth_unmatch_retry", 0}}, .fids = {5},
     .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {{0, 1, 0, 5, false, false}},
     .messages = {"acq 0", "auth 3 0"}, .calls = {}, .failed_after = 1},
    {.name = "AMatchOfKindTwoWithoutATokenIsAMiss", .config = {{"fp_config_feature_auth_unmatch_retry", 0}},
     .fids = {5}, .count_rc = 0, .begin_rc = 0, .captures = {0}, .identifies = {{0, 2, 0, 5, false, false}},
     .messages = {"acq 0", "auth 3 0"}, .calls = {}, .failed_after = 1},
    {.name = "ContinuousMatching", .config = {{"fp_config_feature_auth_success_continuous", 1}}, .fids = {5},
     .count_rc = 0, .begin_rc = 0, .captures = {0, 0}, .identifies = {kMatch, kMatch},
     .messages = {"acq 0", "auth 3 5", "acq 0", "auth 3 5"},
     .calls = {"count", "begin 99", "capture 3", "identify", "update", "capture 3", "identify", "update", "capture 3",
               "end", "sleep"}, .failed_after = 0},
};

// Same arrangement as EnrolFlow, with AuthCase rows.
class AuthFlow : public DaemonTest, public ::testing::WithParamInterface<AuthCase> {};

// The authentication runs on the test thread through tac(), so everything it does has happened
// once authenticate returns.
TEST_P(AuthFlow, MessagesAndOperations) {
  const AuthCase& c = GetParam();
  for (const auto& [name, value] : c.config) config_.set(name, value);
  FakeClock clock;
  make_daemon(kAuthGid);
  // Set after make_daemon, so this case's screen state is the one the flow sees.
  g_screen_on_off_status.store(c.screen);
  proxy_->fids = c.fids;
  proxy_->count_rc = c.count_rc;
  proxy_->begin_rc = c.begin_rc;
  proxy_->captures.assign(c.captures.begin(), c.captures.end());
  proxy_->identifies.assign(c.identifies.begin(), c.identifies.end());
  // Drops the operations made while the daemon was set up, so the calls compared start with the
  // flow's "count".
  proxy_->take_calls();
  const int64_t start = FakeClock::now();

  daemon_->tac()->authenticate(kOperation, kAuthGid);

  EXPECT_EQ(messages(), c.messages);
  if (!c.calls.empty()) {
    EXPECT_EQ(proxy_->calls(), c.calls);
  }
  // Compared directly rather than through messages, because MissWithoutFlagsSaysNothingButCounts
  // counts a miss it never reports.
  EXPECT_EQ(daemon_->tac()->failed_auth_count(), c.failed_after);
  EXPECT_EQ(FakeClock::now() - start, c.paused_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, AuthFlow, ::testing::ValuesIn(kAuthCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Four matches on finger 5, with continuous matching and template updates by the HAL switched on.
// The test checks which matches are followed by an "update" call.
TEST_F(DaemonTest, MatchesOfKindTwoAndQuickMatchesUpdateNothing) {
  config_.set("fp_config_feature_auth_success_continuous", 1);
  config_.set("fp_config_feature_auth_hal_control_update_tplt", 1);
  FakeClock clock;
  make_daemon(kAuthGid);
  proxy_->fids = {5};
  proxy_->captures = {0, 0, 0, 0};
  // The second match is of kind two; the others are of kind one.
  proxy_->identifies = {{0, 1, 0, 5}, {0, 2, 0, 5}, {0, 1, 0, 5}, {0, 1, 0, 5}};
  int capture = 0;
  // The second and third touch follow 500 ms after the one before, the
  // fourth 1500 ms.
  proxy_->on_call = [&](const std::string& op) {
    // Only captures move the clock, so each identification is timed by the capture that fed it.
    if (op.rfind("capture", 0) != 0) return;
    ++capture;
    // The second and third touches each come 500 ms after the previous one, which is under a
    // second. The fourth comes 1500 ms after the third, so its match counts as a slow one again.
    if (capture == 2 || capture == 3) FakeClock::advance(500);
    if (capture == 4) FakeClock::advance(1500);
  };
  daemon_->tac()->authenticate(kOperation, kAuthGid);
  // Only identifications and updates are kept, so begin, capture and end calls do not affect the
  // order compared.
  Strings calls = proxy_->calls();
  Strings seen;
  for (const std::string& call : calls) {
    if (call == "identify" || call == "update") seen.push_back(call);
  }
  // First match of the process: update. Kind two: none, and it forbids the
  // quick one after it. After more than a second: update again.
  EXPECT_EQ(seen, (Strings{"identify", "update", "identify", "identify", "identify", "update"}));
}

// Retry is off, so every miss is reported and counted toward the lockout.
TEST_F(DaemonTest, FiftyReportedMissesLockAuthenticationOutForThirtySeconds) {
  config_.set("fp_config_feature_auth_unmatch_retry", 0);
  FakeClock clock;
  make_daemon(kAuthGid);
  proxy_->fids = {5};
  // One capture more than identifications: the 51st capture is made but finds the flow locked.
  for (int i = 0; i < 51; ++i) proxy_->captures.push_back(0);
  for (int i = 0; i < 50; ++i) proxy_->identifies.push_back(kMiss);
  daemon_->tac()->authenticate(kOperation, kAuthGid);
  Strings msgs = take_messages();
  // 102 = 50 misses × ("acq 0", "auth 3 0") + "acq 0" + "err 7".
  ASSERT_EQ(msgs.size(), 102u);
  // Index 99 is the report of the 50th miss, the one that reaches the limit.
  EXPECT_EQ(msgs[99], "auth 3 0");
  // The 51st capture finds the flow locked: no identification for it.
  EXPECT_EQ(msgs[100], "acq 0");
  EXPECT_EQ(msgs[101], "err 7");
  // The locked capture is never identified, and the counter stays at 50.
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
  // The one extra millisecond brings the clock to 30000 ms, so this run identifies again and its
  // match sets the counter to 0.
  daemon_->tac()->authenticate(kOperation, kAuthGid);
  EXPECT_EQ(take_messages(), (Strings{"acq 0", "auth 3 5"}));
  EXPECT_EQ(daemon_->tac()->failed_auth_count(), 0);
}

// Continuous matching keeps the flow going after the two reported misses, and the match that
// follows brings the count of 2 back to 0.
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
  // The finger to remove. 0 removes every finger, as AllOfThree and AllOfNone show.
  int32_t fid;
  int32_t list_rc;
  // Results for each "remove" call, keyed by finger id. The key 0 scripts the closing "remove 0"
  // that renews the set.
  std::map<int32_t, int32_t> remove_rc;
  Strings messages;
  Strings calls;
  int32_t result;
  // Raises the stop at "remove 4", so a removal of several fingers never sends "remove 6". The
  // flow still finishes with "remove 0" and "authid" and returns -2016.
  bool stop_at_second = false;
};

// In "removed 7 4 2", the last number counts the removals still to report: 2, 1, 0 for three
// fingers, and a single or lone finger ends at 0.
const RemoveCase kRemoveCases[] = {
    // A finger that is not enrolled was not removed; renewing the
    // authenticator id would void the keys of the finger that stays.
    {.name = "UnknownFidIsNotRemoved", .fids = {}, .fid = 9, .list_rc = 0, .remove_rc = {}, .messages = {"err 6"},
     .calls = {"list", "authid"}, .result = -5},
    {.name = "UnknownFidBesideOneFingerRenewsNothing", .fids = {4}, .fid = 9, .list_rc = 0, .remove_rc = {},
     .messages = {"err 6"}, .calls = {"list", "authid"}, .result = -5},
    {.name = "OnlyFingerGoesAndTheIdIsRenewed", .fids = {4}, .fid = 4, .list_rc = 0, .remove_rc = {},
     .messages = {"removed 7 4 0"}, .calls = {"list", "remove 4", "remove 0", "authid"}, .result = 0},
    {.name = "OneOfTwo", .fids = {4, 6}, .fid = 6, .list_rc = 0, .remove_rc = {}, .messages = {"removed 7 6 0"},
     .calls = {"list", "remove 6", "authid"}, .result = 0},
    {.name = "AllOfThree", .fids = {4, 6, 8}, .fid = 0, .list_rc = 0, .remove_rc = {},
     .messages = {"removed 7 4 2", "removed 7 6 1", "removed 7 8 0"},
     .calls = {"list", "remove 4", "remove 6", "remove 8", "remove 0", "authid"}, .result = 0},
    {.name = "AllOfNone", .fids = {}, .fid = 0, .list_rc = 0, .remove_rc = {}, .messages = {"removed 7 0 0"},
     .calls = {"list", "remove 0", "authid"}, .result = 0},
    // Without a new authenticator id the keys bound to the set stay valid:
    // the removal failed (a trusted application without a database, its
    // file unusable, cannot renew it).
    {.name = "AllOfNoneWithoutANewId", .fids = {}, .fid = 0, .list_rc = 0, .remove_rc = {{0, -501}},
     .messages = {"err 6"}, .calls = {"list", "remove 0", "authid"}, .result = -5},
    {.name = "AllOfTwoWithoutANewId", .fids = {4, 6}, .fid = 0, .list_rc = 0, .remove_rc = {{0, -2}},
     .messages = {"removed 7 4 1", "removed 7 6 0", "err 6"},
     .calls = {"list", "remove 4", "remove 6", "remove 0", "authid"}, .result = -5},
    {.name = "OnlyFingerWithoutANewId", .fids = {4}, .fid = 4, .list_rc = 0, .remove_rc = {{0, -2}},
     .messages = {"err 6"}, .calls = {"list", "remove 4", "remove 0", "authid"}, .result = -5},
    {.name = "ListFailure", .fids = {4}, .fid = 4, .list_rc = -2, .remove_rc = {}, .messages = {"err 6"},
     .calls = {"list", "authid"}, .result = -5},
    {.name = "RemoveFailure", .fids = {4}, .fid = 4, .list_rc = 0, .remove_rc = {{4, -2}}, .messages = {"err 6"},
     .calls = {"list", "remove 4", "authid"}, .result = -5},
    {.name = "RemoveAllFailureStops", .fids = {4, 6}, .fid = 0, .list_rc = 0, .remove_rc = {{6, -2}},
     .messages = {"removed 7 4 1", "err 6"}, .calls = {"list", "remove 4", "remove 6", "authid"}, .result = -5},
    {.name = "StopDuringRemoveAll", .fids = {4, 6, 8}, .fid = 0, .list_rc = 0, .remove_rc = {},
     .messages = {"removed 7 4 2"}, .calls = {"list", "remove 4", "remove 0", "authid"}, .result = -2016,
     .stop_at_second = true},
};

class RemoveFlow : public DaemonTest, public ::testing::WithParamInterface<RemoveCase> {};

// Runs the removal on the test thread through tac(); every expected call list starts with "list",
// because take_calls cleared what came before.
TEST_P(RemoveFlow, MessagesAndOperations) {
  const RemoveCase& c = GetParam();
  make_daemon(kGid);
  proxy_->fids = c.fids;
  proxy_->list_rc = c.list_rc;
  proxy_->remove_rc = c.remove_rc;
  if (c.stop_at_second) {
    // Captures the proxy by reference; it runs only during this test's delete_fid.
    proxy_->on_call = [&](const std::string& op) {
      if (op == "remove 4") proxy_->set_stop_status(true);
    };
  }
  proxy_->take_calls();
  // true asks for the framework's messages; the next test passes false.
  EXPECT_EQ(daemon_->tac()->delete_fid(kGid, c.fid, true), c.result);
  EXPECT_EQ(messages(), c.messages);
  EXPECT_EQ(proxy_->calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, RemoveFlow, ::testing::ValuesIn(kRemoveCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Without notification a failed removal still returns -5, and the framework hears nothing about
// it.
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
  // Runs once with kGid active and once with -1, the value for a daemon with no active group.
  for (int32_t active : {kGid, -1}) {
    SCOPED_TRACE(active);
    make_daemon(active);
    proxy_->fids = {4};
    proxy_->captures = {0};
    proxy_->identifies = {{0, 1, 0, 4}};
    const hw_auth_token_t token{};
    fpTacImpl* tac = daemon_->tac();
    // With -1 active, the gid -1 is skipped, so only kGid + 1 and 0 are tried against it.
    for (int32_t gid : {kGid + 1, -1, 0}) {
      if (gid == active) continue;
      SCOPED_TRACE(gid);
      // Refused before "authorize", so the token's contents do not matter here.
      EXPECT_EQ(tac->enroll(&token, gid, 60), -22);
      tac->authenticate(kOperation, gid);
      EXPECT_EQ(tac->delete_fid(gid, 4, true), -5);
      // One error for each refused operation, in call order: enroll, authenticate, delete_fid.
      EXPECT_EQ(take_messages(), (Strings{"err 1", "err 1", "err 6"}));
    }
    // Enumeration takes no group, so it is refused only when no group is active.
    if (active == -1) {
      EXPECT_EQ(tac->enumerate(), -22);
      EXPECT_EQ(take_messages(), (Strings{"err 1"}));
    }
    // Prints the unexpected calls if any reached the proxy.
    EXPECT_TRUE(proxy_->calls().empty()) << ::testing::PrintToString(proxy_->calls());
    EXPECT_EQ(proxy_->fids, (std::vector<int32_t>{4}));
    // Deleted before the next pass so that make_daemon builds a fresh daemon and proxy.
    delete daemon_;
    daemon_ = nullptr;
  }
}

// Enumeration reports each finger with the number still to come, then a closing message with
// finger 0.
TEST_F(DaemonTest, EnumerateListsEveryFingerThenCloses) {
  make_daemon();
  // Enumeration uses the active group; here it is set through tac rather than through the facade.
  ASSERT_EQ(daemon_->tac()->set_active_group(kGid, "/data"), 0);
  proxy_->fids = {0x21, 0x22};
  EXPECT_EQ(daemon_->tac()->enumerate(), 0);
  // 0x21 and 0x22 are 33 and 34; the third number counts down to 0, and "enum 7 0 0" closes the
  // list.
  EXPECT_EQ(take_messages(), (Strings{"enum 7 33 1", "enum 7 34 0", "enum 7 0 0"}));

  // A failed list reads as an empty one.
  proxy_->list_rc = -2;
  // Still returns 0 and still sends the closing message alone.
  EXPECT_EQ(daemon_->tac()->enumerate(), 0);
  EXPECT_EQ(take_messages(), (Strings{"enum 7 0 0"}));

  // A stop ends it without the closing message.
  proxy_->list_rc = 0;
  // A stop raised before the call ends it with -2016 and sends nothing, not even the closing
  // message.
  proxy_->set_stop_status(true);
  EXPECT_EQ(daemon_->tac()->enumerate(), -2016);
  EXPECT_TRUE(take_messages().empty());
}

// ---------------------------------------------------------------------------
// The assistant's operations the flows use

TEST_F(DaemonTest, ImageRatioIsAPercentOfTheSensorAndZeroWhileItsSizeIsUnknown) {
  // For 160 by 160 the expected values fit area * 100 / (160 * 160 / 400) = area * 100 / 64: 32
  // gives 50 and 64 gives 100. Larger areas stay at 100, and zero or negative areas give 0.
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
    // The sensor size is read from the proxy on each call, so changing it between rows takes
    // effect at once.
    proxy_->width = c.width;
    proxy_->height = c.height;
    EXPECT_EQ(a->get_img_ratio(c.area), c.ratio);
  }
}

TEST_F(DaemonTest, SettingsFileSyncLogsFingersTheFrameworkDoesNotListAndChangesNothing) {
  // Maps device paths to a host folder for this test, so the settings file below is written under
  // it.
  DeviceRoot root;
  make_daemon();
  const std::string folder = root.host("/data/system/users/3");
  std::filesystem::create_directories(folder);
  // The file lists only finger 33, in group 3.
  const std::string xml = "<fingerprints>\n<fingerprint fingerId=\"33\" groupId=\"3\" />\n</fingerprints>\n";
  write_file(folder + "/settings_fingerprint.xml", std::vector<uint8_t>(xml.begin(), xml.end()));
  // The proxy holds 33 and 0x44 (68). Only 68 is absent from the file.
  proxy_->fids = {33, 0x44};
  proxy_->take_calls();
  daemon_->tac()->assistant()->sync_fp_with_xml(3);
  // The id is logged in hex: 0x44 prints as 44.
  EXPECT_EQ(hal_logged(kTagError, "fpTac_Assistant found a misSync fid:44,how to process it? TBD"), 1u);
  // 33 would print as 21 in hex; it is listed in the file, so it is not reported.
  EXPECT_EQ(hal_logged(kTagError, "found a misSync fid:21"), 0u);
  // Syncing only lists the proxy's fingers and sends nothing else.
  EXPECT_EQ(proxy_->calls(), (Strings{"list"}));
  EXPECT_EQ(proxy_->fids, (std::vector<int32_t>{33, 0x44}));
  // A missing file is logged and nothing else happens.
  daemon_->tac()->assistant()->sync_fp_with_xml(4);
  EXPECT_EQ(hal_logged(kTagError, "fpTac_Assistant get_fp_list_from_xml error:-2"), 1u);
}

TEST_F(DaemonTest, ExtendedReportsAreRefusedInThisBuild) {
  make_daemon(kGid);
  fpTacAssistant* a = daemon_->tac()->assistant();
  // Both builders return -22, and each logs one error line, giving the count of 2 checked below.
  EXPECT_EQ(fp_ext_info_reporter::construct_send_fid_msg(a, 2, 0x51, 1), -22);
  EXPECT_EQ(fp_ext_info_reporter::construct_send_authenticate_msg(a, 0x51, 1, 10, 20, 0), -22);
  EXPECT_EQ(hal_logged(kTagError, "fp_ext_info_reporter  do not support report ext info in release mode"), 2u);
  // With the reports on, the flows still go their way.
  g_enable_report_ext_info.store(1);
  g_enable_report_auth_result.store(1);
  proxy_->fids = {4};
  EXPECT_EQ(daemon_->tac()->delete_fid(kGid, 4, true), 0);
  EXPECT_EQ(messages(), (Strings{"removed 7 4 0"}));
  // Reporting an authentication result returns 0 with the switches on.
  EXPECT_EQ(a->report_auth_result(4, 0), 0);
}

TEST_F(DaemonTest, AcquiredNamesAndEnrollingRemainders) {
  EXPECT_STREQ(fpTacImpl::get_acquire_msg_desc(0), "FINGERPRINT_ACQUIRED_GOOD");
  // 1010 has its own name, while 1003 and 7 below both fall back to the unknown description.
  EXPECT_STREQ(fpTacImpl::get_acquire_msg_desc(1010), "FINGERPRINT_ACQUIRED_VENDOR_ALGO_FILL_IND_UP");
  EXPECT_STREQ(fpTacImpl::get_acquire_msg_desc(1003), "FINGERPRINT_ACQUIRED_ERROR_UNKNOWN");
  EXPECT_STREQ(fpTacImpl::get_acquire_msg_desc(7), "FINGERPRINT_ACQUIRED_ERROR_UNKNOWN");
  fingerprint_msg_t msg;
  // Filling with 0xAB shows which bytes the constructor writes: any byte it left alone would still
  // read 0xAB.
  memset(&msg, 0xAB, sizeof msg);
  // Count 0 of total 0 gives a remainder of -1, the same total-less-one rule that
  // FirstCountZeroReportsTotalLessOne shows.
  fpTacImpl::construct_enrolling_msg(&msg, 1, 2, 0, 0);
  EXPECT_EQ(describe(msg), "enrolling 1 2 -1");
  EXPECT_EQ(msg.data.bytes[20], 0);  // zeroed before it is filled
  hw_auth_token_t token;
  // The 0x5A fill makes any byte not copied from the token show up in the comparison that follows.
  memset(&token, 0x5A, sizeof token);
  fpTacImpl::construct_match_msg(&msg, 1, 2, &token);
  EXPECT_EQ(memcmp(&msg.data.authenticated.hat, &token, sizeof token), 0);
}

}  // namespace
}  // namespace fp::test
