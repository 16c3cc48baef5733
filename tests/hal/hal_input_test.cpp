// The uinput key device of navigation.
#include <gtest/gtest.h>

#include <cerrno>
#include <linux/input.h>
#include <linux/uinput.h>
#include <unistd.h>
#include <vector>

#include "fp_input.h"
#include "hal_test_util.h"
#include "kernel/uinput_sink.h"

using fp::test::hal_logged;
using fp::test::kTagError;

namespace {

// Copies every recorded sink event, oldest first, so a test can compare whole sequences.
std::vector<uinput_sink_event> events() {
  std::vector<uinput_sink_event> out(uinput_sink_event_count());
  for (size_t i = 0; i < out.size(); ++i) uinput_sink_event_at(i, &out[i]);
  return out;
}

// Returns the most recently created sink device, or an all-zero record when none exists yet.
uinput_sink_device last_device() {
  uinput_sink_device d{};
  size_t n = uinput_sink_device_count();
  if (n > 0) uinput_sink_device_at(n - 1, &d);
  return d;
}

// Clears sink records and captured log lines before each test so the counts asserted start from
// zero.
class HalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    uinput_sink_reset();
    android_log_capture_clear();
  }
};

}  // namespace

TEST(HalInputAbi, ConstantsAreTheKernels) {
  EXPECT_EQ(fp_uinput::kEvSyn, EV_SYN);
  EXPECT_EQ(fp_uinput::kEvKey, EV_KEY);
  EXPECT_EQ(fp_uinput::kSynReport, SYN_REPORT);
  EXPECT_EQ(fp_uinput::kBusUsb, BUS_USB);
  EXPECT_EQ(fp_uinput::kUiSetEvbit, static_cast<unsigned long>(UI_SET_EVBIT));
  EXPECT_EQ(fp_uinput::kUiSetKeybit, static_cast<unsigned long>(UI_SET_KEYBIT));
  EXPECT_EQ(fp_uinput::kUiDevCreate, static_cast<unsigned long>(UI_DEV_CREATE));
  EXPECT_EQ(fp_uinput::kUiDevDestroy, static_cast<unsigned long>(UI_DEV_DESTROY));
  EXPECT_EQ(fp_uinput::kMaxNameSize, static_cast<size_t>(UINPUT_MAX_NAME_SIZE));
  EXPECT_EQ(fp_uinput::kAbsCnt, static_cast<size_t>(ABS_CNT));
  EXPECT_EQ(fp_uinput::kInputEventBytes, sizeof(input_event));
  EXPECT_EQ(fp_uinput::kUserDevBytes, sizeof(uinput_user_dev));
  // The order is not numeric: F7 comes before F6, and gKeys must match slot by slot.
  const int kernel_keys[7] = {KEY_FN_F2, KEY_FN_F1, KEY_FN_F3, KEY_FN_F4, KEY_FN_F5, KEY_FN_F7, KEY_FN_F6};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(gKeys[i], kernel_keys[i]) << i;
}

TEST_F(HalInput, CreatesTheNamedDeviceWithTheSevenKeys) {
  fpInput input;
  ASSERT_TRUE(input.has_device());
  uinput_sink_device d = last_device();
  EXPECT_STREQ(d.name, "uinput-vorantis");
  EXPECT_EQ(d.bustype, BUS_USB);
  EXPECT_EQ(d.vendor, 1);
  EXPECT_EQ(d.product, 1);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.created, 1);
  // Only the EV_KEY bit may be set, and the seven keys must be registered in gKeys order.
  EXPECT_EQ(d.evbits, 1u << EV_KEY);
  ASSERT_EQ(d.key_count, 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(d.keys[i], gKeys[i]) << i;
}

TEST_F(HalInput, AClickIsExactlyFourRecords) {
  fpInput input;
  EXPECT_EQ(input.click_key(nullptr, KEY_FN_F5, 1), 0);
  EXPECT_EQ(input.click_key(nullptr, KEY_FN_F5, 0), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 4u);
  // A press and a release each send one key record followed by a SYN_REPORT, and every record is
  // expected with time_zero equal to 1.
  const uinput_sink_event want[4] = {
      {EV_KEY, KEY_FN_F5, 1, 1}, {EV_SYN, SYN_REPORT, 0, 1}, {EV_KEY, KEY_FN_F5, 0, 1}, {EV_SYN, SYN_REPORT, 0, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ev[i].type, want[i].type) << i;
    EXPECT_EQ(ev[i].code, want[i].code) << i;
    EXPECT_EQ(ev[i].value, want[i].value) << i;
    EXPECT_EQ(ev[i].time_zero, 1) << i;
  }
}

TEST_F(HalInput, WithoutKeysAndWithoutDevice) {
  fpInput input;
  // deinit destroys the device and may be called again; afterwards a click fails with -2, logs,
  // and writes nothing.
  ASSERT_EQ(input.deinit(), 0);
  EXPECT_FALSE(input.has_device());
  EXPECT_EQ(last_device().open, 0);
  EXPECT_EQ(input.deinit(), 0);  // nothing to do
  EXPECT_EQ(input.click_key(nullptr, KEY_FN_F1, 1), -2);
  EXPECT_EQ(hal_logged(kTagError, "fp_input click_key error: write -2, input system not init"), 1u);
  EXPECT_EQ(uinput_sink_event_count(), 0u);

  // count 0: a device without key capability.
  EXPECT_EQ(input.init(gKeys, 0), 0);
  // init with a key count of 0 still creates a device, but with no event bits and no keys.
  ASSERT_TRUE(input.has_device());
  EXPECT_EQ(last_device().evbits, 0u);
  EXPECT_EQ(last_device().key_count, 0u);
  EXPECT_EQ(last_device().created, 1);
}

TEST_F(HalInput, FailuresLeaveNoDeviceAndNoDescriptor) {
  {
    // A failed open leaves no device, and clicks then report -2.
    uinput_sink_fail_open(ENOENT);
    fpInput input;
    EXPECT_FALSE(input.has_device());
    EXPECT_EQ(hal_logged(kTagError, "fp_input init error: open -2"), 1u);
    EXPECT_EQ(input.click_key(nullptr, KEY_FN_F1, 1), -2);
  }
  for (unsigned long request : {static_cast<unsigned long>(UI_SET_EVBIT), static_cast<unsigned long>(UI_SET_KEYBIT),
                                static_cast<unsigned long>(UI_DEV_CREATE)}) {
    android_log_capture_clear();
    // Whichever of the three setup ioctls fails, init logs -1, leaves no device and closes the
    // descriptor it opened.
    uinput_sink_fail_ioctl(request, EPERM);
    fpInput input;
    EXPECT_FALSE(input.has_device()) << request;
    EXPECT_EQ(hal_logged(kTagError, "fp_input init error: ioctl -1"), 1u) << request;
    EXPECT_EQ(last_device().open, 0) << request;  // the descriptor was closed
  }
  {
    android_log_capture_clear();
    // A write failing during setup also leaves no device and logs the negative errno, -5.
    uinput_sink_fail_write(EIO);
    fpInput input;
    EXPECT_FALSE(input.has_device());
    EXPECT_EQ(hal_logged(kTagError, "fp_input init error: write -5"), 1u);
  }
  {
    // A failed event write is logged; the click still counts as sent.
    fpInput input;
    uinput_sink_fail_write(EIO);
    // The failed key write is only logged; click_key still returns 0.
    EXPECT_EQ(input.click_key(nullptr, KEY_FN_F1, 1), 0);
    EXPECT_EQ(hal_logged(kTagError, "fp_input report_key error: write -5"), 1u);
    EXPECT_EQ(uinput_sink_event_count(), 1u);  // the sync went out
    // A destroy the node refuses leaves the device and reports -1.
    uinput_sink_fail_ioctl(UI_DEV_DESTROY, EIO);
    EXPECT_EQ(input.deinit(), -1);
    EXPECT_TRUE(input.has_device());
  }
}

TEST_F(HalInput, DescriptorZeroIsAValidDevice) {
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  // Freeing descriptor 0 makes the device's open take it, and the test expects descriptor 0 to
  // count as a working device.
  close(0);
  {
    fpInput input;  // the node's descriptor is now 0
    EXPECT_TRUE(input.has_device());
    EXPECT_EQ(input.click_key(nullptr, KEY_FN_F6, 1), 0);
    // A press alone gives two records, the key and its sync.
    EXPECT_EQ(uinput_sink_event_count(), 2u);
  }
  EXPECT_EQ(last_device().open, 0);  // and it was closed again
  // Puts the saved standard input back on descriptor 0 and drops the copy.
  dup2(saved, 0);
  close(saved);
}
