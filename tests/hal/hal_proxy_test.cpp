// The trusted-application proxy against a scripted trusted application:
// start-up and its failures, the build-identifier check, groups, templates,
// enrolment and authentication commands, service control, image size,
// injection, the block and split transfers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fp/build_id.h"
#include "fp/devroot.h"
#include "fp_auth_statistical.h"
#include "fp_bmp.h"
#include "fp_hal_flags.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_nav.h"
#include "fpTa_commandprocessor.h"
#include "jni_util.h"
#include "kernel/vorantis_node.h"
#include "proxy_test_util.h"
#include "qseecom/QSEEComAPI.h"
#include "test_support.h"

namespace fp::test {
namespace {

using Ids = std::vector<uint32_t>;

// ---------------------------------------------------------------------------
// Start-up

class ProxyStartup : public ProxyTest {
 protected:
  // Restores the hooks saved when the fixture was built before the base teardown runs, so a hook
  // installed by one test never reaches the next.
  void TearDown() override {
    fp_global_env.hooks = saved_hooks_;
    ProxyTest::TearDown();
  }
  // Copied when the fixture object is constructed, which is before the test body replaces any
  // hook.
  fp_env_hooks saved_hooks_ = fp_global_env.hooks;
};

// The hook lambdas below capture nothing, so values pass between them and the test bodies through
// these file-level variables.
void* g_init_context = nullptr;
int32_t g_same_area = 0;
int32_t g_duplicate = 0;
int g_deinit_calls = 0;

// Collects the request codes the device-node stub recorded, in call order, by reading each
// recorded call by index up to the stub's call count.
std::vector<unsigned long> node_requests() {
  std::vector<unsigned long> out;
  for (size_t i = 0; i < vorantis_node_call_count(); ++i) {
    vorantis_node_call c{};
    vorantis_node_call_at(i, &c);
    out.push_back(c.request);
  }
  return out;
}

// Checks that construction sends the key and then INIT, calls the init hook with the proxy, and
// drives the node through a fixed request sequence. It then checks that each open_hal sends
// GET_VERSION, SET_PROPERTY and TA_CONFIG and that close and destruction release everything.
TEST_F(ProxyStartup, KeyThenInitThenVersionBitWidthAndFeatures) {
  fp_global_env.hooks.on_fp_init = [](void* context) {
    g_init_context = context;
    return 0;
  };
  // Clearing the stub first leaves node_requests() with only the requests made by this
  // construction.
  vorantis_node_reset();
  proxy_.reset(new fpTaEntryProxy(nullptr));
  ASSERT_TRUE(proxy_->get_init_status());
  EXPECT_EQ(g_init_context, static_cast<void*>(proxy_.get()));
  // sent() returns the commands recorded since its previous call and leaves their exchanges in
  // last_, which later checks index by position.
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_SET_AUTH_TOKEN_KEY, TCI_FP_CMD_INIT}));
  EXPECT_EQ(le32(last_.front().response.data()), 0u) << "the channel application took the keymaster key";
  EXPECT_EQ(node_requests(),
            (std::vector<unsigned long>{VORANTIS_IOC_CMD_01, VORANTIS_IOC_CMD_08, VORANTIS_IOC_DEVICE_INFO,
                                        VORANTIS_IOC_INIT, VORANTIS_IOC_ENABLE_IRQ, VORANTIS_IOC_RESET,
                                        VORANTIS_IOC_DISABLE_SPI_CLK}));

  // The features follow the hooks' answers: any non-zero code switches on.
  struct Row {
    int32_t duplicate, same_area;
    uint32_t finger_flag, area_flag;
  };
  // Worked rows: a duplicate code of 7 and a same-area code of 0 give flags 1 and 0; a same-area
  // code of -3 gives flag 1 even though it is negative; 1 and 2000 give 1 and 1.
  const Row rows[] = {{0, 0, 0, 0}, {7, 0, 1, 0}, {0, -3, 0, 1}, {1, 2000, 1, 1}};
  // The type written here is set for the proxy, but nothing below checks it.
  fp_global_env.hooks.on_enroll_duplicate = [](int32_t* code, int32_t* type) {
    *code = g_duplicate;
    *type = 9;
    return 0;
  };
  fp_global_env.hooks.on_enroll_finger_same_area = [](int32_t* code) {
    *code = g_same_area;
    return 0;
  };
  for (const Row& r : rows) {
    g_duplicate = r.duplicate;
    g_same_area = r.same_area;
    // Each open_hal consumes one scripted SET_PROPERTY answer: status 0 and a first payload word
    // of 8.
    ta_->once(TCI_FP_CMD_SET_PROPERTY, answer(0, {8}));
    EXPECT_EQ(proxy_->open_hal(), FP_PROXY_DEVICE_ID);
    // ASSERT rather than EXPECT, because the checks below index last_[1] and last_[2] and need
    // exactly these three exchanges.
    ASSERT_EQ(sent(), (Ids{TCI_FP_CMD_GET_VERSION, TCI_FP_CMD_SET_PROPERTY, TCI_FP_CMD_TA_CONFIG}));
    // SET_PROPERTY goes out with parameter 0 set to 10 and parameter 1 set to 0. TA_CONFIG carries
    // the duplicate flag in parameter 0 and the same-area flag in parameter 1.
    EXPECT_EQ(param_of(last_[1], 0), 10u);
    EXPECT_EQ(param_of(last_[1], 1), 0u);
    EXPECT_EQ(param_of(last_[2], 0), r.finger_flag) << r.duplicate;
    EXPECT_EQ(param_of(last_[2], 1), r.area_flag) << r.same_area;
  }
  // Without hooks both features stay off; a TA_CONFIG the trusted
  // application refuses does not fail the opening.
  fp_global_env.hooks.on_enroll_duplicate = nullptr;
  fp_global_env.hooks.on_enroll_finger_same_area = nullptr;
  // A first payload word of 16 here, where the rows above used 8, is what selects the "tiff"
  // suffix checked below.
  ta_->once(TCI_FP_CMD_SET_PROPERTY, answer(0, {16}));
  // TA_CONFIG refused with -512; open_hal still returns the device id.
  ta_->once(TCI_FP_CMD_TA_CONFIG, answer(-512));
  EXPECT_EQ(proxy_->open_hal(), FP_PROXY_DEVICE_ID);
  // Called only to refresh last_ with this opening's three exchanges.
  sent();
  EXPECT_EQ(param_of(last_[2], 0), 0u);
  EXPECT_EQ(param_of(last_[2], 1), 0u);
  EXPECT_STREQ(proxy_->get_img_suffix(), "tiff") << "SET_PROPERTY 10 answered 16 bits per pixel";

  // Closing runs the deinitialisation hook; destruction ends the session.
  fp_global_env.hooks.on_fp_deinit = [] {
    ++g_deinit_calls;
    return 0;
  };
  // close_hal runs the deinit hook once but sends no command: the sent() after destruction holds
  // DEINIT alone.
  EXPECT_EQ(proxy_->close_hal(), 0);
  EXPECT_EQ(g_deinit_calls, 1);
  proxy_.reset();
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_DEINIT}));
  // After destruction no secure session and no device-node handle remain open.
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
  EXPECT_EQ(vorantis_node_open_count(), 0);
}

// A build identifier that does not match FP_BUILD_ID gives -5 and one error log. The chip revision
// and hardware id from that same answer are still stored. A matching identifier gives 0 and
// replaces the revision with 31.
TEST_F(ProxyStartup, BuildIdentifierOfAnotherBuildFailsTheCheck) {
  start();
  ta_->once(TCI_FP_CMD_GET_TEE_INFO, tee_info(22, 0x0422, "0123456789abcdef0123456789abcdef01234567"));
  EXPECT_EQ(proxy_->print_system_info(), -5);
  EXPECT_EQ(hal_logged(kTagError, "fpTa_entryproxy CA/TA commit id check error! Please confirm whether A and B's "
                                  "version is same!"),
            1u);
  EXPECT_EQ(proxy_->chip_revision(), 22u);
  EXPECT_EQ(proxy_->hardware_id(), 0x0422u);
  // A refused GET_TEE_INFO returns the send's code, -2, rather than the -5 of a mismatch.
  ta_->once(TCI_FP_CMD_GET_TEE_INFO, answer(-2));
  EXPECT_EQ(proxy_->print_system_info(), -2) << "a failed send gives its code";
  ta_->once(TCI_FP_CMD_GET_TEE_INFO, tee_info(31, 0x0415, FP_BUILD_ID));
  EXPECT_EQ(proxy_->print_system_info(), 0);
  EXPECT_EQ(proxy_->chip_revision(), 31u);
}

// A start-up that stops part-way: what each step's failure leaves behind.
TEST_F(ProxyStartup, FailureAtEachStepLeavesAnInertProxyAndNothingBehind) {
  struct Row {
    const char* step;
    std::function<void(ScriptedTa&)> arm;
    Ids sent_at_start;  // commands of the start-up itself
    bool deinit;        // a session was started, so destruction says goodbye
  };
  // Rows follow the start-up order. The first six fail before any command reaches the scripted
  // application, so they record nothing, and the QSEECOM send failure never reaches the recorder
  // either. From the app-info failure on, a session exists, so destruction sends DEINIT.
  const Row rows[] = {
      {"device node does not open", [](ScriptedTa&) { vorantis_node_fail_open(-ENODEV); }, {}, false},
      {"interrupt cannot be armed", [](ScriptedTa&) { vorantis_node_fail_ioctl(VORANTIS_IOC_ENABLE_IRQ, -EIO); }, {},
       false},
      {"trelk64 does not start", [](ScriptedTa&) { qseecom_test_fail_next(QSEECOM_TEST_START, "trelk64", -ENOENT); },
       {}, false},
      {"trelk64 cannot be described",
       [](ScriptedTa&) { qseecom_test_fail_next(QSEECOM_TEST_APP_INFO, "trelk64", -EIO); }, {}, true},
      {"keymaster64 does not start",
       [](ScriptedTa&) { qseecom_test_fail_next(QSEECOM_TEST_START, "keymaster64", -ENOENT); }, {}, true},
      {"key does not reach trelk64", [](ScriptedTa&) { qseecom_test_fail_next(QSEECOM_TEST_SEND, "trelk64", -EIO); },
       {}, true},
      {"trelk64 refuses the key", [](ScriptedTa& ta) { ta.once(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, answer(-1)); },
       {TCI_FP_CMD_SET_AUTH_TOKEN_KEY}, true},
      {"INIT fails", [](ScriptedTa& ta) { ta.once(TCI_FP_CMD_INIT, answer(-507)); },
       {TCI_FP_CMD_SET_AUTH_TOKEN_KEY, TCI_FP_CMD_INIT}, true},
  };
  // Every row rebuilds the stubs, the recorder and the scripted application from scratch. ta_ is
  // dropped before rec_ and rebuilt after it, since ScriptedTa is constructed on the recorder.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    vorantis_node_reset();
    qseecom_test_reset();
    ta_.reset();
    rec_.reset();
    rec_ = std::make_unique<Recorder>();
    ta_ = std::make_unique<ScriptedTa>(*rec_);
    // Counted before arming and construction and compared after destruction, so every allocation
    // made by the failed start-up must have been freed.
    const int32_t allocations = get_malloc_cnt();
    r.arm(*ta_);
    proxy_.reset(new fpTaEntryProxy(nullptr));
    ASSERT_NE(proxy_, nullptr);
    EXPECT_FALSE(proxy_->get_init_status());
    EXPECT_EQ(sent(), r.sent_at_start);
    // A recorded CMD_01 request is taken as the sign that the node opened. Only then are the
    // release and the zeroed device info expected.
    if (vorantis_node_count(VORANTIS_IOC_CMD_01) != 0) {  // the node opened
      EXPECT_EQ(vorantis_node_count(VORANTIS_IOC_REMOVE), 1u) << "the device is released";
      vorantis_device_info info{};
      vorantis_device_info zeros{};
      ASSERT_EQ(vorantis_node_device_info(&info), 0);
      EXPECT_EQ(memcmp(&info, &zeros, sizeof info), 0) << "and unregistered";
    }

    // Cleared so the error count at the end of the row covers only the calls made on the inert
    // proxy.
    android_log_capture_clear();
    fpTaEntryProxy& p = *proxy_;
    // An inert proxy gives fixed results without sending: open_hal 0, post_enroll 1, and
    // pre_enroll and get_authenticator_id -2 cast to uint64_t.
    EXPECT_EQ(p.open_hal(), 0);
    EXPECT_EQ(p.post_enroll(), 1);
    EXPECT_EQ(p.pre_enroll(), static_cast<uint64_t>(-2));
    EXPECT_EQ(p.get_authenticator_id(), static_cast<uint64_t>(-2));
    int32_t fid = 77;
    int32_t count = 77;
    int32_t fids[5] = {};
    fp_lib_enroll_data_t enrol{};
    fp_lib_identify_data_t ident{};
    hw_auth_token_t token{};
    // Every operation here must return -2 without sending anything or writing through its output
    // pointers.
    const std::vector<std::function<int32_t()>> operations = {
        [&] { return p.set_active_group(0, "/data/system/users/0/fpdata"); },
        [&] { return p.start_enroll(0); },
        [&] { return p.authorize_enrol(&token); },
        [&] { return p.finish_enroll(); },
        [&] { return p.enroll_img(&enrol); },
        [&] { return p.enrol_store_template(0, &fid); },
        [&] { return p.capture_img(3); },
        [&] { return p.begin_authenticate(42); },
        [&] { return p.authenticate(0, &ident, &fid, &token); },
        [&] { return p.update_template(); },
        [&] { return p.end_authenticate(); },
        [&] { return p.delete_fid(0, 1); },
        [&] { return p.get_enrolled_fid_cnts(&count); },
        [&] { return p.get_enrolled_fids(fids, 5, &count); },
        [&] { return p.nav_loop(); },
        [&] { return p.service_control(121, 0); },
        [&] { return p.print_system_info(); },
        [&] { return p.get_image_quality(&count, &count, &count); },
        [&] { return p.get_image_size(&count, &count); },
        [&] { return p.hal_configuration(10, 0); },
        [&] { return p.finger_detect_test(); },
        [&] { return p.finger_detect_val_debug(1, 2, 3, nullptr, 0); },
    };
    for (size_t i = 0; i < operations.size(); ++i) EXPECT_EQ(operations[i](), -2) << "operation " << i;
    // One error line per listed operation, plus three more from the calls above.
    EXPECT_EQ(hal_logged(kTagError, "error fpTaProxy is not inited"), operations.size() + 3);
    // The sentinel 77 shows that the failed calls wrote nothing through their pointers.
    EXPECT_EQ(fid, 77);
    EXPECT_EQ(count, 77);
    EXPECT_EQ(rec_->count(), 0u) << "nothing is sent";
    proxy_.reset();
    // DEINIT is expected only for rows where a secure session had been started.
    EXPECT_EQ(sent(), r.deinit ? Ids{TCI_FP_CMD_DEINIT} : Ids{});
    EXPECT_EQ(qseecom_test_open_sessions(), 0);
    EXPECT_EQ(vorantis_node_open_count(), 0);
    EXPECT_EQ(get_malloc_cnt(), allocations);
  }
}

// First counts the allocations a clean start-up makes, then fails each one in turn, from the first
// to the last, by number.
TEST_F(ProxyStartup, EveryAllocationOfTheStartUpMayFail) {
  // A clean start-up, to count its allocations.
  int32_t before = get_malloc_cnt();
  fpTaProxy* clean = create_ta_proxy(nullptr);
  ASSERT_NE(clean, nullptr);
  const int32_t allocations = get_malloc_cnt() - before;
  delete clean;
  ASSERT_EQ(get_malloc_cnt(), before);
  // The clean start-up must have made at least 5 allocations for the failure loop to be
  // meaningful.
  ASSERT_GE(allocations, 5) << "the proxy, its processor and buffers, its device node";
  for (int32_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    vorantis_node_reset();
    before = get_malloc_cnt();
    // Fails the n-th allocation of the construction; passing 0 afterwards stops the injection
    // before the proxy is used.
    fp_malloc_fail_nth(static_cast<uint32_t>(n));
    fpTaProxy* proxy = create_ta_proxy(nullptr);
    fp_malloc_fail_nth(0);
    if (proxy != nullptr) {
      // Either it started (a buffer is made again when first needed) or it
      // is inert; it never half-works.
      int32_t opened = proxy->open_hal();
      // Worked case: if a buffer allocation failed but start-up still reported success, open_hal
      // must return the device id; if start-up failed, it must return 0.
      EXPECT_TRUE(proxy->get_init_status() ? opened == FP_PROXY_DEVICE_ID : opened == 0);
      delete proxy;
    } else {
      // Only when the very first allocation fails may the factory return null.
      EXPECT_EQ(n, 1) << "only the proxy itself yields null";
    }
    // The allocator counts the failed attempt too.
    EXPECT_EQ(get_malloc_cnt(), before + 1);
    EXPECT_EQ(qseecom_test_open_sessions(), 0);
    EXPECT_EQ(vorantis_node_open_count(), 0);
  }
}

// ---------------------------------------------------------------------------
// Groups, templates, enrolment, authentication

class ProxyCommands : public ProxyTest {
 protected:
  // Every ProxyCommands test begins with a started proxy, because start() runs before the test
  // body.
  void SetUp() override {
    ProxyTest::SetUp();
    start();
  }
};

// set_active_group sends SET_ACTIVE_GROUP and then LOAD_TEMPLATE, and maps the application's
// status. If the switch fails, LOAD_TEMPLATE is not sent.
TEST_F(ProxyCommands, ActiveGroupSwitchesThenLoadsAndStopsWhenTheSwitchFails) {
  // LOAD_TEMPLATE's result: a stored finger lost is stored data gone.
  ta_->once(TCI_FP_CMD_LOAD_TEMPLATE, answer(-507));
  // LOAD_TEMPLATE's -507 becomes FP_HAL_IO_ERROR. The template path is still set to the group path
  // plus "/user_data".
  EXPECT_EQ(proxy_->set_active_group(0, "/data/system/users/0/fpdata"), FP_HAL_IO_ERROR);
  EXPECT_STREQ(proxy_->template_path(), "/data/system/users/0/fpdata/user_data");
  ASSERT_EQ(sent(), (Ids{TCI_FP_CMD_SET_ACTIVE_GROUP, TCI_FP_CMD_LOAD_TEMPLATE}));
  EXPECT_EQ(param_of(last_[0], 0), 0u);
  // The group path is copied as a NUL-terminated string starting 24 bytes into the request.
  EXPECT_STREQ(reinterpret_cast<const char*>(last_[0].request.data() + 24), "/data/system/users/0/fpdata");
  EXPECT_EQ(le32(last_[1].request.data()), 16u) << "LOAD_TEMPLATE without data: 36, 0, 0 and padding";
  EXPECT_EQ(param_of(last_[1], 0), 0u);
  EXPECT_EQ(param_of(last_[1], 1), 0u);

  // A group the trusted application did not switch to must not get the
  // previous group's fingers loaded under its name.
  ta_->once(TCI_FP_CMD_SET_ACTIVE_GROUP, answer(-501));
  // -501 from SET_ACTIVE_GROUP maps to FP_HAL_INVALID_ARGUMENT, and no LOAD_TEMPLATE follows.
  EXPECT_EQ(proxy_->set_active_group(10, "/data/system/users/10/fpdata"), FP_HAL_INVALID_ARGUMENT);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_SET_ACTIVE_GROUP}));
  qseecom_test_fail_next(QSEECOM_TEST_SEND, "trelk64", -EIO);
  // A QSEECOM send failure returns -1, and the recorder sees nothing because the message never
  // arrived.
  EXPECT_EQ(proxy_->set_active_group(10, "/data/system/users/10/fpdata"), -1);
  EXPECT_EQ(rec_->count(), 0u);
  // With no scripted answers, both commands succeed and group 10 goes out as parameter 0.
  EXPECT_EQ(proxy_->set_active_group(10, "/data/system/users/10/fpdata"), 0);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_SET_ACTIVE_GROUP, TCI_FP_CMD_LOAD_TEMPLATE}));
  EXPECT_EQ(param_of(last_[0], 0), 10u);
}

// delete_fid sends REMOVE with the group and finger id and then STORETEMPLATE. A refused REMOVE
// maps to FP_HAL_UNAVAILABLE and stops before storing. A store failure of -5 is returned as it is.
TEST_F(ProxyCommands, DeleteRemovesThenStoresAndStoresNothingWhenRemoveFails) {
  struct Row {
    int32_t remove_status, store_status, result;
    Ids commands;
  };
  const Row rows[] = {
      {0, 0, 0, {TCI_FP_CMD_REMOVE, TCI_FP_CMD_STORETEMPLATE}},
      {-509, 0, FP_HAL_UNAVAILABLE, {TCI_FP_CMD_REMOVE}},
      {0, -5, -5, {TCI_FP_CMD_REMOVE, TCI_FP_CMD_STORETEMPLATE}},
  };
  for (const Row& r : rows) {
    android_log_capture_clear();
    ta_->once(TCI_FP_CMD_REMOVE, answer(r.remove_status));
    // Scripted on every row even when REMOVE fails; the clear at the end of the row drops an
    // unused answer so it cannot answer the next row's STORETEMPLATE.
    ta_->once(TCI_FP_CMD_STORETEMPLATE, answer(r.store_status, {0, 1234}));
    EXPECT_EQ(proxy_->delete_fid(3, 0x1CEB00DA), r.result);
    EXPECT_EQ(sent(), r.commands);
    EXPECT_EQ(param_of(last_[0], 0), 3u);
    EXPECT_EQ(param_of(last_[0], 1), 0x1CEB00DAu);
    // The error line appears exactly once when the result is non-zero, and not at all on success.
    EXPECT_EQ(hal_logged(kTagError, "fpTa_entryproxy delete_fid failed"), r.result != 0 ? 1u : 0u);
    ta_->clear();
  }
}

// Counts and id lists are written only on success. A null or zero-sized output gives -22, and a
// refused command gives -2. The 64-bit ids are built from two payload words, low then high.
TEST_F(ProxyCommands, CountsIdsAndAuthenticatorId) {
  int32_t count = -1;
  ta_->once(TCI_FP_CMD_GET_TEMPLATE_COUNT, answer(0, {3}));
  EXPECT_EQ(proxy_->get_enrolled_fid_cnts(&count), 0);
  EXPECT_EQ(count, 3);
  // A count that cannot be read is no "zero fingers".
  ta_->once(TCI_FP_CMD_GET_TEMPLATE_COUNT, answer(-512));
  // The count keeps its earlier 3 after the refused read.
  EXPECT_EQ(proxy_->get_enrolled_fid_cnts(&count), -2);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(proxy_->get_enrolled_fid_cnts(nullptr), -22);

  int32_t fids[5] = {};
  // Worked case: the five id slots come first and the count follows in the sixth word, so count is
  // 3 and fids[2] is 33.
  ta_->once(TCI_FP_CMD_GET_ENROLLED_FIDS, answer(0, {11, 22, 33, 0, 0, 3}));
  EXPECT_EQ(proxy_->get_enrolled_fids(fids, 5, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(fids[2], 33);
  EXPECT_EQ(proxy_->get_enrolled_fids(fids, 0, &count), -22);
  EXPECT_EQ(proxy_->get_enrolled_fids(nullptr, 5, &count), -22);
  ta_->once(TCI_FP_CMD_GET_ENROLLED_FIDS, answer(-1));
  EXPECT_EQ(proxy_->get_enrolled_fids(fids, 5, &count), -2);

  // Payload word 1 is the low half and word 2 the high half: 0x89ABCDEF and 0x01234567 give
  // 0x0123456789ABCDEF.
  ta_->once(TCI_FP_CMD_GET_TEMPLATE_DB_ID, answer(0, {0, 0x89ABCDEF, 0x01234567}));
  EXPECT_EQ(proxy_->get_authenticator_id(), 0x0123456789ABCDEFull);
  // A refused read gives 0 even though the payload carries non-zero words.
  ta_->once(TCI_FP_CMD_GET_TEMPLATE_DB_ID, answer(-1, {0, 5, 5}));
  EXPECT_EQ(proxy_->get_authenticator_id(), 0u);
  // Same layout: a low half of 0xFFFFFFFF and a high half of 0x7FFFFFFF give 0x7FFFFFFFFFFFFFFF. A
  // refusal gives 0.
  ta_->once(TCI_FP_CMD_PRE_ENROLL, answer(0, {0, 0xFFFFFFFF, 0x7FFFFFFF}));
  EXPECT_EQ(proxy_->pre_enroll(), 0x7FFFFFFFFFFFFFFFull);
  ta_->once(TCI_FP_CMD_PRE_ENROLL, answer(-1));
  EXPECT_EQ(proxy_->pre_enroll(), 0u);
}

// Covers how the application's statuses map to HAL results for each enrolment call, how the token
// and payloads are laid out, and which follow-up commands each call sends.
TEST_F(ProxyCommands, EnrolmentCommands) {
  hw_auth_token_t token{};
  token.challenge = 0x1122334455667788ull;
  // -502 maps to -110, and -501 maps to FP_HAL_INVALID_ARGUMENT.
  ta_->once(TCI_FP_CMD_AUTHORIZE_ENROL, answer(-502));
  EXPECT_EQ(proxy_->authorize_enrol(&token), -110) << "an expired challenge";
  sent();
  // Parameter 0 is 69, the number of token bytes copied 24 bytes into the request, which the
  // memcmp checks over sizeof token.
  EXPECT_EQ(param_of(last_[0], 0), 69u);
  EXPECT_EQ(memcmp(last_[0].request.data() + 24, &token, sizeof token), 0);
  ta_->once(TCI_FP_CMD_AUTHORIZE_ENROL, answer(-501));
  EXPECT_EQ(proxy_->authorize_enrol(&token), FP_HAL_INVALID_ARGUMENT);
  // A null token gives -2.
  EXPECT_EQ(proxy_->authorize_enrol(nullptr), -2);

  // A refused start is negative whatever the trusted application's code: the
  // flow opens the enrolment on anything else. Its 9 (the last session could
  // not be ended) once passed on as a positive number.
  const struct {
    int32_t status, result;
  } starts[] = {{-505, FP_HAL_NO_SPACE}, {-28, FP_HAL_IO_ERROR}, {9, FP_HAL_FAILED}, {-40951, FP_HAL_FAILED}};
  for (const auto& start : starts) {
    ta_->once(TCI_FP_CMD_START_ENROLL, answer(start.status));
    EXPECT_EQ(proxy_->start_enroll(0), start.result) << start.status;
  }

  fp_lib_enroll_data_t data{};
  // Payload words 1, 5 and 7 become progress 4, total_count 12 and coverage 80. The other words
  // are not checked here.
  ta_->once(TCI_FP_CMD_ENROLL_IMG, answer(0, {0, 4, 60, 0, 3, 12, 0, 80}));
  EXPECT_EQ(proxy_->enroll_img(&data), 0);
  EXPECT_EQ(data.progress, 4);
  EXPECT_EQ(data.total_count, 12);
  EXPECT_EQ(data.coverage, 80);
  ta_->once(TCI_FP_CMD_ENROLL_IMG, answer(-1));
  EXPECT_EQ(proxy_->enroll_img(&data), -2);
  // Drains the two ENROLL_IMG exchanges so the next check sees only enrol_store_template's
  // commands.
  sent();

  // END_ENROLL then STORETEMPLATE; the finger id comes back whenever the
  // trusted application took the finger, also when storing fails.
  int32_t fid = 0;
  // END_ENROLL's first payload word is the finger id. STORETEMPLATE then succeeds with the default
  // answer.
  ta_->once(TCI_FP_CMD_END_ENROLL, answer(0, {0x5150}));
  EXPECT_EQ(proxy_->enrol_store_template(0, &fid), 0);
  EXPECT_EQ(fid, 0x5150);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_END_ENROLL, TCI_FP_CMD_STORETEMPLATE}));
  fid = 0;
  ta_->once(TCI_FP_CMD_END_ENROLL, answer(0, {0x6160}));
  // The store failure's -5 is returned, but the finger id from END_ENROLL has already been
  // written.
  ta_->once(TCI_FP_CMD_STORETEMPLATE, answer(-5));
  EXPECT_EQ(proxy_->enrol_store_template(0, &fid), -5);
  EXPECT_EQ(fid, 0x6160);
  fid = 0;
  ta_->once(TCI_FP_CMD_END_ENROLL, answer(-501, {0x7170}));
  // Drained before the call, so the check below shows that a refused END_ENROLL sends no
  // STORETEMPLATE.
  sent();
  EXPECT_EQ(proxy_->enrol_store_template(0, &fid), -2);
  // -501 here gives -2 and leaves the finger id unwritten, although the answer's payload carries
  // 0x7170.
  EXPECT_EQ(fid, 0);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_END_ENROLL}));
  // The enrolment's session ends with the operation, cancelled or not.
  EXPECT_EQ(proxy_->finish_enroll(), 0);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_END_AUTHENTICATE}));

  // post_enroll ends the challenge with a new one that nobody sees.
  EXPECT_EQ(proxy_->post_enroll(), 0);
  // post_enroll's own PRE_ENROLL; a refusal returns its -1 and logs it with the code appended.
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_PRE_ENROLL}));
  ta_->once(TCI_FP_CMD_PRE_ENROLL, answer(-1));
  EXPECT_EQ(proxy_->post_enroll(), -1);
  EXPECT_EQ(hal_logged(kTagError, "post_enroll failed to end the challenge:-1"), 1u);
}

// begin_authenticate splits the 64-bit challenge into the low 32 bits as parameter 1 and the high
// 32 bits as parameter 2. authenticate copies the result, score, finger id and token from its
// answer.
TEST_F(ProxyCommands, AuthenticationCommands) {
  ta_->once(TCI_FP_CMD_BEGIN_AUTHENTICATE, answer(0));
  EXPECT_EQ(proxy_->begin_authenticate(0xA1B2C3D4E5F60718ull), 0);
  sent();
  EXPECT_EQ(param_of(last_[0], 1), 0xE5F60718u);
  EXPECT_EQ(param_of(last_[0], 2), 0xA1B2C3D4u);
  ta_->once(TCI_FP_CMD_BEGIN_AUTHENTICATE, answer(-1));
  EXPECT_EQ(proxy_->begin_authenticate(1), -2);
  sent();

  hw_auth_token_t issued{};
  issued.version = 0;
  issued.challenge = 0xC0FFEEull;
  issued.authenticator_id = 0xABCDull;
  // Payload words start at byte 4 of an answer, one every four bytes, so the eight words end at 36
  // and the token placed there follows them. Word 0 becomes the result, word 1 the score and word
  // 6 the finger id.
  TaAnswer a = answer(0, {1, 9000, 2, 512, 70, 55, 0x4242, 69});
  a.bytes(36, &issued, sizeof issued);
  ta_->once(TCI_FP_CMD_AUTHENTICATE, a);
  fp_lib_identify_data_t result{};
  int32_t fid = 0;
  hw_auth_token_t token{};
  EXPECT_EQ(proxy_->authenticate(0, &result, &fid, &token), 0);
  EXPECT_EQ(result.result, 1);
  EXPECT_EQ(result.score, 9000);
  EXPECT_EQ(fid, 0x4242);
  EXPECT_EQ(memcmp(&token, &issued, sizeof token), 0);
  ta_->once(TCI_FP_CMD_AUTHENTICATE, answer(-1));
  EXPECT_EQ(proxy_->authenticate(0, &result, &fid, &token), -2);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_AUTHENTICATE, TCI_FP_CMD_AUTHENTICATE}));

  // With statistics on, the algorithm's prediction is read for the record.
  set_config("fp_config_record_statistical", 1);
  ta_->once(TCI_FP_CMD_SET_PROPERTY, answer(0, {3}));
  EXPECT_EQ(proxy_->authenticate(0, &result, &fid, &token), 0);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_AUTHENTICATE, TCI_FP_CMD_SET_PROPERTY}));
  EXPECT_EQ(param_of(last_[1], 0), 0x8003u);
  EXPECT_EQ(get_big_data_result()->predict_result, 3);

  ta_->once(TCI_FP_CMD_END_AUTHENTICATE, answer(-9));
  // -9 from END_AUTHENTICATE maps to FP_HAL_IO_ERROR.
  EXPECT_EQ(proxy_->end_authenticate(), FP_HAL_IO_ERROR) << "-9, a damaged secure file";
}

// While the stop flag is set, enroll_img, authenticate and capture_img return FP_HAL_STOPPED
// before sending. Clearing the flag lets enroll_img through again.
TEST_F(ProxyCommands, StopFlagKeepsEnrolmentImagesAndAuthenticationsFromBeingSent) {
  proxy_->set_stop_status(true);
  EXPECT_TRUE(proxy_->get_stop_status());
  fp_lib_enroll_data_t data{};
  fp_lib_identify_data_t result{};
  int32_t fid = 0;
  hw_auth_token_t token{};
  EXPECT_EQ(proxy_->enroll_img(&data), FP_HAL_STOPPED);
  EXPECT_EQ(proxy_->authenticate(0, &result, &fid, &token), FP_HAL_STOPPED);
  EXPECT_EQ(proxy_->capture_img(2), FP_HAL_STOPPED);
  EXPECT_EQ(rec_->count(), 0u);
  proxy_->set_stop_status(false);
  EXPECT_FALSE(proxy_->get_stop_status());
  EXPECT_EQ(proxy_->enroll_img(&data), 0);
}

TEST_F(ProxyCommands, ScreenStatusComesFromTheNode) {
  // get_screen_status returns what the node stub was set to, 0 or 1.
  vorantis_node_set_screen_status(0);
  EXPECT_EQ(proxy_->get_screen_status(), 0);
  vorantis_node_set_screen_status(1);
  EXPECT_EQ(proxy_->get_screen_status(), 1);
}

// The interval and the time of the last store are set at the first update
// of a process, so every case runs in a process of its own.
class ProxyUpdateDeathTest : public ProxyTest {};

// Each row runs in a child process that prints one character per update: 1 if STORETEMPLATE
// followed UPDATE_TEMPLATE, otherwise 0, plus '!' if the update failed or was not the first
// command. The printed string must match r.stored.
TEST_F(ProxyUpdateDeathTest, StoresWhenTheIntervalHasPassed) {
  fp::test::use_threadsafe_death_tests();
  struct Row {
    int32_t interval_s;
    std::vector<uint32_t> flags;
    const char* stored;  // per update: 1 = STORETEMPLATE followed
  };
  // Traces: with interval 0, every update whose flag is 1 stores, giving 1101. With 60 s, only the
  // first update stores. A first update with flag 0 stores nothing, and the change 3 ms later
  // falls inside the interval.
  const Row rows[] = {
      {0, {1, 1, 0, 1}, "stored=1101"},
      {60, {1, 1, 1, 0}, "stored=1000"},  // the first update of a process stores
      {60, {0, 1}, "stored=00"},          // a first update without change starts the interval
  };
  for (const Row& r : rows) {
    EXPECT_EXIT(
        {
          set_config("fp_config_feature_auth_hal_control_store_time", r.interval_s);
          start();
          std::string stored = "stored=";
          for (uint32_t flag : r.flags) {
            // Spaces the updates a few milliseconds apart in time.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ta_->once(TCI_FP_CMD_UPDATE_TEMPLATE, answer(0, {flag}));
            int32_t rc = proxy_->update_template();
            Ids ids = sent();
            // A '!' in the output keeps the regular expression from matching, so a failed update
            // fails the row.
            stored += ids.size() == 2 && ids[1] == TCI_FP_CMD_STORETEMPLATE ? '1' : '0';
            if (rc != 0 || ids.empty() || ids[0] != TCI_FP_CMD_UPDATE_TEMPLATE) stored += '!';
          }
          fprintf(stderr, "%s\n", stored.c_str());
          fflush(stderr);
          exit(0);
        },
        ::testing::ExitedWithCode(0), r.stored)
        << r.interval_s;
  }
}

TEST_F(ProxyCommands, FailedUpdateIsRefusedAndStoresNothing) {
  // In this process the interval is whatever the first update saw; a
  // failed UPDATE_TEMPLATE is -22 and stores nothing.
  ta_->once(TCI_FP_CMD_UPDATE_TEMPLATE, answer(-1));
  // A refused UPDATE_TEMPLATE is reported as -22, not passed on, and no STORETEMPLATE follows.
  EXPECT_EQ(proxy_->update_template(), -22);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_UPDATE_TEMPLATE}));
}

// ---------------------------------------------------------------------------
// Service control, properties, image size, tests

TEST_F(ProxyCommands, ServiceControlTable) {
  struct Row {
    int32_t id, value;
    std::vector<std::pair<uint32_t, TaAnswer>> script;
    int32_t result;
    Ids commands;
  };
  const Row rows[] = {
      {1, 3, {}, 0, {}},
      {1, 24, {}, 0, {}},
      {110, 0, {{TCI_FP_CMD_CHECKBOARD_TEST, answer(-510)}}, FP_HAL_IO_ERROR,
       {TCI_FP_CMD_CHECKBOARD_TEST, TCI_FP_CMD_DEEP_SLEEP}},
      {110, 0, {}, 0, {TCI_FP_CMD_CHECKBOARD_TEST, TCI_FP_CMD_DEEP_SLEEP}},
      {111, 0, {{TCI_FP_CMD_SET_PROPERTY, answer(0, {5})}}, 5, {TCI_FP_CMD_SET_PROPERTY, TCI_FP_CMD_DEEP_SLEEP}},
      {111, 0, {{TCI_FP_CMD_SET_PROPERTY, answer(-1)}}, -5, {TCI_FP_CMD_SET_PROPERTY, TCI_FP_CMD_DEEP_SLEEP}},
      {112, 0, {{TCI_FP_CMD_WAIT_FOR_FINGER, answer(-510)}}, -2, {TCI_FP_CMD_WAIT_FOR_FINGER}},
      {113, 0, {}, -22, {}},
      {114, 0, {}, -22, {}},
      {115, 0, {}, -22, {}},
      {119, 0, {}, -22, {}},
      {120, 0xFF, {}, 0, {}},
      {121, 0, {{TCI_FP_CMD_SET_PROPERTY, answer(0, {16})}}, 16, {TCI_FP_CMD_SET_PROPERTY}},
      {121, 0, {{TCI_FP_CMD_SET_PROPERTY, answer(-3)}}, -5, {TCI_FP_CMD_SET_PROPERTY}},
      {5014, 7, {}, 0, {}},
      {5017, 0, {}, -22, {}},
      {5021, 0, {}, -2, {}},
      {5000, 0, {}, -22, {}},
      {-1, 0, {}, -22, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "id " << r.id << " value " << r.value);
    // Scripted answers are one-shot; the clear at the end of each row drops any that were not
    // used.
    for (const auto& [id, a] : r.script) ta_->once(id, a);
    EXPECT_EQ(proxy_->service_control(r.id, r.value), r.result);
    EXPECT_EQ(sent(), r.commands);
    for (const Exchange& e : last_) {
      if (command_of(e) == TCI_FP_CMD_SET_PROPERTY) {
        // SET_PROPERTY carries parameter 0 of 3 for id 111 and 10 otherwise, here only for id 121,
        // and parameter 1 is always 0.
        EXPECT_EQ(param_of(e, 0), r.id == 111 ? 3u : 10u);
        EXPECT_EQ(param_of(e, 1), 0u);
      }
    }
    ta_->clear();
  }
  // The row with id 5014 and value 7 leaves the inject index at 7.
  EXPECT_EQ(g_inject_img_idx.load(), 7);
  EXPECT_EQ(hal_logged(kTagError, "should between[4~24]"), 1u) << "only the value 3 is refused";
  // 120 passes the low seven bits: 0x7F switches every gesture on.
  EXPECT_EQ(gesture_config.move_enable, 1);
  EXPECT_EQ(gesture_config.long_press_enable, 1);
  EXPECT_EQ(gesture_config.double_tap_enable, 1);
  EXPECT_EQ(gesture_config.single_tap_enable, 1);
  EXPECT_EQ(proxy_->service_control(120, 0x80), 0);
  EXPECT_EQ(gesture_config.move_enable, 0) << "bit 7 is not passed";
  // Resets the gesture configuration so the states set here do not carry into other tests.
  fp_nav_reset();
}

// check_board resets the sensor and enables the SPI clock twice, then disables the clock. A -4
// from DEEP_SLEEP maps to FP_HAL_IO_ERROR. finger_detect_val_debug is refused with -22 and an info
// line.
TEST_F(ProxyCommands, TestSequencesResetClockAndSleep) {
  vorantis_node_reset();
  EXPECT_EQ(proxy_->check_board(), 0);
  EXPECT_EQ(node_requests(),
            (std::vector<unsigned long>{VORANTIS_IOC_RESET, VORANTIS_IOC_ENABLE_SPI_CLK, VORANTIS_IOC_RESET,
                                        VORANTIS_IOC_ENABLE_SPI_CLK, VORANTIS_IOC_DISABLE_SPI_CLK}));
  // The sensor's -4 (the step did not complete) is no cancel.
  ta_->once(TCI_FP_CMD_DEEP_SLEEP, answer(-4));
  EXPECT_EQ(proxy_->deep_sleep(), FP_HAL_IO_ERROR);
  EXPECT_EQ(proxy_->finger_detect_val_debug(1, 2, 3, nullptr, 0), -22);
  EXPECT_EQ(hal_logged(kTagInfo, "is disabled in release mode"), 1u);
}

// get_image_size returns 0 either way. Its outputs are written only on success, and once one query
// succeeds the size is served without sending. get_image_quality also returns 0 and writes only on
// success.
TEST_F(ProxyCommands, ImageSizeIsCachedAfterOneSuccessAndQualityIsRead) {
  int32_t w = -1;
  int32_t h = -1;
  ta_->once(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(-1, {192, 56, 8}));
  EXPECT_EQ(proxy_->get_image_size(&w, &h), 0) << "a failure reports 0 and leaves the outputs";
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, -1);
  ta_->once(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {192, 56, 8}));
  EXPECT_EQ(proxy_->get_image_size(&w, &h), 0);
  EXPECT_EQ(w, 192);
  EXPECT_EQ(h, 56);
  // Two queries went out: the refused one and the successful one.
  EXPECT_EQ(sent().size(), 2u);
  w = h = 0;
  EXPECT_EQ(proxy_->get_image_size(&w, &h), 0);
  EXPECT_EQ(w, 192);
  EXPECT_EQ(h, 56);
  EXPECT_EQ(rec_->count(), 0u) << "the second ask sends nothing";

  int32_t area = -1;
  int32_t condition = -1;
  int32_t quality = -1;
  ta_->once(TCI_FP_CMD_GET_IMAGE_QUALITY, answer(-1, {1, 2, 3}));
  EXPECT_EQ(proxy_->get_image_quality(&area, &condition, &quality), 0);
  EXPECT_EQ(area, -1);
  // The second payload word goes to the quality output and the third to the condition output, so
  // 45 lands in quality and 2 in condition.
  ta_->once(TCI_FP_CMD_GET_IMAGE_QUALITY, answer(0, {80, 45, 2}));
  EXPECT_EQ(proxy_->get_image_quality(&area, &condition, &quality), 0);
  EXPECT_EQ(area, 80);
  EXPECT_EQ(quality, 45);
  EXPECT_EQ(condition, 2);
}

// inject_img_data accepts at most FP_TOOL_IMAGE_BYTES from a non-null buffer and returns -22
// otherwise, keeping what it had. after_image_captured sends it in INJECT with the current index,
// then advances the index by one.
TEST_F(ProxyCommands, InjectionStoresWithinBoundsAndSendsWithTheIndex) {
  std::vector<uint8_t> image(FP_TOOL_IMAGE_BYTES);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_EQ(proxy_->inject_img_data(160, 160, FP_TOOL_IMAGE_BYTES, image.data()), 0);
  std::vector<uint8_t> other(FP_TOOL_IMAGE_BYTES + 1, 0xEE);
  EXPECT_EQ(proxy_->inject_img_data(160, 160, FP_TOOL_IMAGE_BYTES + 1, other.data()), -22);
  EXPECT_EQ(proxy_->inject_img_data(160, 160, -1, other.data()), -22);
  EXPECT_EQ(proxy_->inject_img_data(160, 160, 10, nullptr), -22);

  // Sets the inject index to the value argument, 5014.
  EXPECT_EQ(proxy_->service_control(FP_SERVICE_CONTROL_CMD_RESET_INJECT_IDX, 5014), 0);
  EXPECT_EQ(proxy_->after_image_captured(), 0);
  ASSERT_EQ(sent(), (Ids{TCI_FP_CMD_INJECT}));
  const Exchange& e = last_[0];
  // The request's first word is the fixed payload size whatever the image length: the same check
  // holds for the 3-byte image later.
  EXPECT_EQ(le32(e.request.data()), static_cast<uint32_t>(fpTaCmdProcessor::kFixedPayloadBytes));
  EXPECT_EQ(param_of(e, 0), 5014u) << "the index of 5014";
  EXPECT_EQ(param_of(e, 1), static_cast<uint32_t>(FP_TOOL_IMAGE_BYTES)) << "the refused images changed nothing";
  // The injected bytes start 28 bytes into the request.
  EXPECT_EQ(memcmp(e.request.data() + 28, image.data(), image.size()), 0);
  EXPECT_EQ(g_inject_img_idx.load(), 5015);

  // Width and height of 0 are accepted; only the byte count and the buffer are checked.
  EXPECT_EQ(proxy_->inject_img_data(0, 0, 3, other.data()), 0);
  EXPECT_EQ(proxy_->after_image_captured(), 0);
  sent();
  EXPECT_EQ(param_of(last_[0], 0), 5015u);
  EXPECT_EQ(param_of(last_[0], 1), 3u);
  proxy_->set_stop_status(true);
  // The stop flag keeps the injected image from being sent, and the index is not advanced.
  EXPECT_EQ(proxy_->after_image_captured(), FP_HAL_STOPPED);
  EXPECT_EQ(rec_->count(), 0u);
  proxy_->set_stop_status(false);
}

// A block handed over in pieces: the answer reports the bytes it still expects.
class BlockReceiver {
 public:
  explicit BlockReceiver(int skew_at = -1) : skew_at_(skew_at) {}
  TaAnswer operator()(const uint8_t* req) {
    uint32_t total = le32(req + TCI_FP_REQ_CMD + 4);
    uint32_t n = le32(req + TCI_FP_REQ_CMD + 8);
    pieces.push_back(n);
    data.insert(data.end(), req + TCI_FP_REQ_CMD + 12, req + TCI_FP_REQ_CMD + 12 + n);
    uint32_t left = total - static_cast<uint32_t>(data.size());
    if (static_cast<int>(pieces.size()) - 1 == skew_at_) left += 1;
    return answer(0, {left});
  }
  std::vector<uint32_t> pieces;
  std::vector<uint8_t> data;

 private:
  int skew_at_;
};

// 100 KiB is 102400 bytes, sent as four pieces of 25600. The receiver reassembles them in order
// into the original block.
TEST_F(ProxyCommands, BlockTransferInPiecesOneCommandCarries) {
  std::vector<uint8_t> block(100 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>((i * 131) >> 3);
  // Shared so the handler stored by always() and the test read the same pieces and data.
  auto receiver = std::make_shared<BlockReceiver>();
  ta_->always(TCI_FP_CMD_SEND_BLOCK_TO_TA, [receiver](const uint8_t* r) { return (*receiver)(r); });
  EXPECT_EQ(proxy_->send_block_upack_to_ta(block.data(), block.size()), 0);
  EXPECT_EQ(receiver->pieces, (std::vector<uint32_t>{25600, 25600, 25600, 25600}));
  EXPECT_EQ(receiver->data, block);

  // A receiver that lost count: every piece still goes, and the transfer is
  // not reported as a success.
  auto skewed = std::make_shared<BlockReceiver>(1);
  ta_->always(TCI_FP_CMD_SEND_BLOCK_TO_TA, [skewed](const uint8_t* r) { return (*skewed)(r); });
  android_log_capture_clear();
  // Trace over 60000 bytes: after two pieces 8800 remain, but the skewed receiver answers 8801.
  // The mismatch is logged, the last 8800 bytes still go, and the result is -2.
  EXPECT_EQ(proxy_->send_block_upack_to_ta(block.data(), 60000), -2);
  EXPECT_EQ(skewed->pieces, (std::vector<uint32_t>{25600, 25600, 8800}));
  EXPECT_EQ(hal_logged(kTagError, "remaning data size out of sync, expected 8800, got 8801"), 1u);
  // A failed send ends the transfer with its code.
  ta_->clear();
  ta_->once(TCI_FP_CMD_SEND_BLOCK_TO_TA, answer(-504));
  sent();
  // -504 maps to FP_HAL_NO_MEMORY, and the transfer stops after that first piece.
  EXPECT_EQ(proxy_->send_block_upack_to_ta(block.data(), 60000), FP_HAL_NO_MEMORY);
  EXPECT_EQ(sent().size(), 1u);
}

// The working image handed out in chunks of 1500 bytes.
class SplitSender {
 public:
  SplitSender(std::vector<uint8_t> image, int fault_at, int fault) : image_(std::move(image)), fault_at_(fault_at),
                                                                     fault_(fault) {}
  TaAnswer operator()(const uint8_t*) {
    size_t remaining = image_.size() - offset_;
    size_t chunk = remaining < 1500 ? remaining : 1500;
    TaAnswer a = answer(0, {static_cast<uint32_t>(remaining - chunk), static_cast<uint32_t>(chunk)});
    a.bytes(12, image_.data() + offset_, chunk);
    if (calls_ == fault_at_) {
      if (fault_ == 1) a.word(4, static_cast<uint32_t>(remaining - chunk + 1500));
      if (fault_ == 2) a.word(8, static_cast<uint32_t>(chunk - 1));
      if (fault_ == 3) a.status = -7;
    }
    ++calls_;
    offset_ = (offset_ + chunk) % image_.size();
    return a;
  }
  int calls() const { return calls_; }

 private:
  std::vector<uint8_t> image_;
  size_t offset_ = 0;
  int fault_at_;
  int fault_;
  int calls_ = 0;
};

// 192 × 56 is 10752 bytes: seven chunks of 1500 and one of 252, so 8 calls. A wrong remaining
// count on call 2 gives FP_HAL_OUT_OF_SYNC after 3 calls, a short chunk size on call 4 gives -2
// after 5, and -7 on call 0 gives FP_HAL_FAILED after 1.
TEST_F(ProxyCommands, SplitRetrievalReassemblesTheImageAndRefusesWhatIsOutOfStep) {
  std::vector<uint8_t> image(192 * 56);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 8));
  // The proxy takes the image size from this answer, so it knows how many bytes to expect.
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {192, 56, 8}));
  struct Row {
    int fault_at, fault, result, calls;
  };
  // A refused piece ends the transfer with the HAL's status for the refusal
  // (-7, a number the trusted application does not name: a failed call).
  const Row rows[] = {{-1, 0, 0, 8}, {2, 1, FP_HAL_OUT_OF_SYNC, 3}, {4, 2, -2, 5}, {0, 3, FP_HAL_FAILED, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    auto sender = std::make_shared<SplitSender>(image, r.fault_at, r.fault);
    ta_->always(TCI_FP_CMD_STORE_SPLIT_BMP, [sender](const uint8_t* q) { return (*sender)(q); });
    // Counted before the transfer, so a failed row must free the buffer it started, and a
    // successful row frees it with fp_free.
    const int32_t allocations = get_malloc_cnt();
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(proxy_->split_transfer_bmp(&data, &len, 1), r.result);
    EXPECT_EQ(sender->calls(), r.calls);
    if (r.result == 0) {
      ASSERT_NE(data, nullptr);
      ASSERT_EQ(len, image.size());
      EXPECT_EQ(memcmp(data, image.data(), len), 0);
      fp_free(data);
    } else {
      EXPECT_EQ(data, nullptr);
    }
    EXPECT_EQ(get_malloc_cnt(), allocations) << "the buffer is freed on failure";
  }
  sent();
  // The last STORE_SPLIT_BMP request carries the flag argument, 1, as parameter 0.
  EXPECT_EQ(param_of(last_.back(), 0), 1u) << "STORE_SPLIT_BMP carries the flag";
}

// RETRIVE_IMAGE's answer gives a byte count and then the bytes from offset 8, right after that
// word. The proxy writes a width × height BMP only when at least that many bytes arrived.
TEST_F(ProxyCommands, CapturedImageIsSavedOnlyWhenItHoldsTheWholeImage) {
  const std::string path = "/data/fp_data/capture.bmp";
  ASSERT_EQ(fp_device_mkdirs("/data/fp_data"), 0);
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {40, 25, 8}));
  std::vector<uint8_t> image(40 * 25 * 2);  // RETRIVE_IMAGE sends the frame's whole capacity
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 5);
  TaAnswer whole = answer(0, {static_cast<uint32_t>(image.size())});
  whole.bytes(8, image.data(), image.size());
  ta_->once(TCI_FP_CMD_RETRIVE_IMAGE, whole);
  EXPECT_EQ(proxy_->get_captured_img_from_ta(path.c_str()), 0);
  std::vector<uint8_t> pixels(40 * 25);
  int32_t len = 0;
  int32_t w = 0;
  int32_t h = 0;
  ASSERT_EQ(read_bmp_data(path.c_str(), pixels.data(), static_cast<int32_t>(pixels.size()), &len, &w, &h), 0);
  // w * 1000 + h checks both dimensions at once: 40 and 25 give 40025.
  EXPECT_EQ(w * 1000 + h, 40025);
  // Only the first 40 × 25 = 1000 bytes of the 2000 sent end up as pixels.
  EXPECT_EQ(memcmp(pixels.data(), image.data(), pixels.size()), 0);

  // Fewer bytes than width x height: nothing is read past them, no file.
  const std::string other = "/data/fp_data/short.bmp";
  TaAnswer cut = answer(0, {999});
  cut.bytes(8, image.data(), 999);
  ta_->once(TCI_FP_CMD_RETRIVE_IMAGE, cut);
  // 999 bytes is one short of 1000, so -22 is returned and no file is made.
  EXPECT_EQ(proxy_->get_captured_img_from_ta(other.c_str()), -22);
  EXPECT_FALSE(file_exists(root_->root().host(other)));
  ta_->once(TCI_FP_CMD_RETRIVE_IMAGE, answer(-1));
  EXPECT_EQ(proxy_->get_captured_img_from_ta(other.c_str()), -22);
  // A file that cannot be written is no success.
  ta_->once(TCI_FP_CMD_RETRIVE_IMAGE, whole);
  // The folder does not exist, so the write fails and the call must not report 0.
  EXPECT_NE(proxy_->get_captured_img_from_ta("/data/no_such_folder/x.bmp"), 0);
}

// saveTpls2File writes the file without a .bak. read_file returns a buffer the caller frees with
// fp_free. If only the backup exists, it is read and becomes the file. If neither exists, an empty
// file is made and 0 bytes are returned.
TEST_F(ProxyCommands, TemplateFilesKeepTheirBackupRule) {
  const std::string path = "/data/system/users/0/fpdata/user_data";
  ASSERT_EQ(fp_device_mkdirs("/data/system/users/0/fpdata"), 0);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(proxy_->saveTpls2File(path.c_str(), bytes.data(), 5), 0);
  EXPECT_FALSE(file_exists(root_->root().host(path + ".bak")));
  EXPECT_EQ(read_file(root_->root().host(path)), bytes);
  char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(proxy_->read_file(path.c_str(), &data, &len), 0);
  ASSERT_EQ(len, 5u);
  EXPECT_EQ(memcmp(data, bytes.data(), 5), 0);
  fp_free(data);
  // Only a backup: it becomes the file.
  std::rename(root_->root().host(path).c_str(), root_->root().host(path + ".bak").c_str());
  EXPECT_EQ(proxy_->read_file(path.c_str(), &data, &len), 0);
  EXPECT_EQ(len, 5u);
  fp_free(data);
  EXPECT_TRUE(file_exists(root_->root().host(path)));
  // Neither: an empty file is made and nothing is read.
  const std::string fresh = "/data/system/users/0/fpdata/other";
  EXPECT_EQ(proxy_->read_file(fresh.c_str(), &data, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(file_exists(root_->root().host(fresh)));
  // A 4092-character path is refused with -5.
  EXPECT_EQ(proxy_->saveTpls2File((std::string(4092, 'a')).c_str(), bytes.data(), 5), -5);
}

}  // namespace
}  // namespace fp::test
