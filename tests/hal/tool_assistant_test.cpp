// The test assistant's injection tests against a scripted proxy: the
// enrolment operations and their refusals, the store failure that takes the
// new finger out again, and the injected authentication, which tells the
// framework nothing.
#include <gtest/gtest.h>

#include "daemon_test_util.h"
#include "fpTac_assistant.h"
#include "hal_test_util.h"

namespace fp::test {
namespace {

using Calls = std::vector<std::string>;

// The daemon is built in SetUp, and the assistant is taken from its tac.
class AssistantTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    make_daemon();
    assistant_ = daemon_->tac()->assistant();
  }
  // Enrols one finger on three injected images; the last result.
  int32_t enrol_three() {
    proxy_->captures = {0, 0, 0};
    proxy_->enrols = {{0, 0, 1, 3}, {0, 0, 2, 3}, {0, 0, 3, 3}};
    EXPECT_EQ(assistant_->injection_enroll(1), 0);
    EXPECT_EQ(assistant_->injection_enroll(4), 2);
    EXPECT_EQ(assistant_->injection_enroll(4), 1);
    // The first two image steps return 2 and then 1; the third step's result is returned for the
    // caller to check, 0 on a clean run.
    int32_t last = assistant_->injection_enroll(4);
    EXPECT_EQ(assistant_->injection_enroll(2), 0);
    return last;
  }
  fpTacAssistant* assistant_ = nullptr;
};

TEST_F(AssistantTest, EnrolmentOperations) {
  // 0 and 5 lie outside the operations 1 to 4 that these tests drive, and both are refused with
  // -22.
  EXPECT_EQ(assistant_->injection_enroll(0), -22);
  EXPECT_EQ(assistant_->injection_enroll(5), -22);
  EXPECT_EQ(assistant_->injection_enroll(3), 0) << "no injected enrolment yet";
  // 0x5A is 90, the finger id that operation 3 reports once the store has succeeded.
  proxy_->store_fid = 0x5A;
  EXPECT_EQ(enrol_three(), 0);
  EXPECT_EQ(assistant_->injection_enroll(3), 0x5A);
  EXPECT_EQ(proxy_->take_calls(), (Calls{"start", "capture 3", "enroll_img", "capture 3", "enroll_img", "capture 3",
                                         "enroll_img", "store", "authid", "finish"}));
  // The daemon takes its authenticator id from the proxy during the "authid" step.
  EXPECT_EQ(daemon_->tac()->get_authenticator_id(), proxy_->authenticator_id);
  EXPECT_TRUE(messages().empty()) << "an injection test tells the framework nothing";
}

TEST_F(AssistantTest, EnrolmentStepFailures) {
  proxy_->captures = {-2};
  // A failed capture's own code is passed back unchanged.
  EXPECT_EQ(assistant_->injection_enroll(4), -2) << "the capture's code";
  proxy_->captures = {0, 0};
  // The first row fails the call itself with -5, and the second returns a result of -1; both
  // become -22.
  proxy_->enrols = {{-5, 0, 1, 3}, {0, -1, 1, 3}};
  EXPECT_EQ(assistant_->injection_enroll(4), -22) << "a failed call";
  EXPECT_EQ(assistant_->injection_enroll(4), -22) << "a negative enrol result";
  // Only the failed call logs this line, so the negative result adds no second one.
  EXPECT_EQ(hal_logged(kTagError, "fpTac_Assistant  injection_enroll_img error ret = -5 ,result = 0"), 1u);
}

TEST_F(AssistantTest, AStoreFailureTakesTheNewFingerOutBeforeRefusing) {
  // 0x5B is 91, which is why "remove 91" is expected right after the failing store, whose -28
  // makes enrol_three return -22.
  proxy_->store_fid = 0x5B;
  proxy_->store_rc = -28;
  EXPECT_EQ(enrol_three(), -22);
  Calls calls = proxy_->take_calls();
  auto store = std::find(calls.begin(), calls.end(), "store");
  ASSERT_NE(store, calls.end());
  EXPECT_EQ(*(store + 1), "remove 91") << "the finger END_ENROLL put in memory goes again";
  EXPECT_TRUE(proxy_->fids.empty());
  // The removed finger leaves nothing for operation 3 to report.
  EXPECT_EQ(assistant_->injection_enroll(3), 0) << "no finger to name";
}

TEST_F(AssistantTest, InjectedAuthentication) {
  struct Row {
    const char* what;
    IdentifyStep identify;
    int32_t result;
    bool update;
  };
  // Rows differ only in the identify step. Among the matches, only a second field of 1 expects an
  // "update", and a failed call's -9 is returned unchanged.
  const Row rows[] = {
      {"match 1 updates", {0, 1, 0, 0x5A}, 1, true},
      {"match 2 does not", {0, 2, 0, 0x5A}, 1, false},
      {"another finger", {0, 0, -1, 0}, 0, false},
      {"the call fails", {-9, 0, 0, 0}, -9, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    proxy_->captures = {0};
    proxy_->identifies = {r.identify};
    EXPECT_EQ(assistant_->injection_authenticate(), r.result);
    Calls expected = {"begin 286331153", "capture 2", "identify"};
    if (r.update) expected.push_back("update");
    expected.push_back("end");
    EXPECT_EQ(proxy_->take_calls(), expected);
  }
  // No injected image, and a refused begin: end_authenticate either way.
  proxy_->captures = {-2};
  EXPECT_EQ(assistant_->injection_authenticate(), -2);
  EXPECT_EQ(proxy_->take_calls(), (Calls{"begin 286331153", "capture 2", "end"}));
  // With begin refused, capture and identify are skipped, but end is still called and the -7 is
  // returned.
  proxy_->begin_rc = -7;
  EXPECT_EQ(assistant_->injection_authenticate(), -7);
  EXPECT_EQ(proxy_->take_calls(), (Calls{"begin 286331153", "end"}));
  EXPECT_TRUE(messages().empty()) << "an injection test tells the framework nothing";
}

}  // namespace
}  // namespace fp::test
