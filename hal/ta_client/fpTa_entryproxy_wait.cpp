// The proxy's waits for a finger, its capture, the navigation loop and the
// stop that ends them. The trusted application cannot wait: a wait arms the
// sensor (WAIT_FOR_FINGER), blocks on the device node's interrupt, then asks
// how many detection zones the finger covers (CHECK_FINGER_PRESENT).
#include <cerrno>
#include <cstdlib>
#include <time.h>

#include "fp/fp_cmd.h"
#include "fp/vorantis_chip_table.h"
#include "fpTa_commandprocessor.h"
#include "fpTa_entryproxy.h"
#include "fp_auth_statistical.h"
#include "fp_hal_flags.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_nav.h"
#include "jni_util.h"

namespace {

// Register read after a capture-mode interrupt to tell a genuine finger from a spurious one; the
// navigation wait reads kNavIrqReg instead.
constexpr uint32_t kCaptureIrqReg = 0x18;
constexpr uint32_t kNavIrqReg = 0x1C;
// Poll interval for chips that cannot interrupt on a lift.
constexpr int kFingerUpPollMs = 10;
// Pause between a navigation interrupt and the presence check.
constexpr int kNavSettleMs = 5;
// Pause at the start of nav_loop, before it waits for a lift.
constexpr int kNavStartMs = 10;
// Least gap between two move reports; motion from replies in between is summed into one report.
constexpr uint64_t kNavReportGapMs = 5;

// Register values of a genuine finger interrupt.
bool genuine_irq(int32_t value) { return value == 1 || value == 3 || value == 0x81; }

}  // namespace

// ---------------------------------------------------------------------------
// Stop

int32_t fpTaEntryProxy::set_stop_status(bool stop) {
  FP_LOGD("fpTa_entryproxy set_stop_status:%d", stop ? 1 : 0);
  // Without a device there is no wait to cancel, so only the flag is stored.
  if (device_ == nullptr) {
    stop_.store(stop);
    return 0;
  }
  // Under the poll mutex: a waiter either sees the flag before it arms, or
  // is about to poll and the cancel byte ends its poll.
  device_->LockPollMutex();
  stop_.store(stop);
  if (!initialized_) FP_LOGE("error fpTaProxy is not inited");
  // A stop cancels a pending finger-down wait; clearing the stop clears the cancel, so later polls
  // block again.
  if (stop) device_->CancelWaitFingerDown();
  else device_->CancelClear();
  device_->UnLockPollMutex();
  return 0;
}

// ---------------------------------------------------------------------------
// Building blocks

void fpTaEntryProxy::reset_chip(bool clock_off_first) {
  if (device_ == nullptr) return;
  // The clock may be stopped before the GPIO reset, but it is always enabled again afterwards.
  if (clock_off_first) device_->DisableSPICLK();
  device_->ChipGpioReset();
  device_->EnableSPICLK();
}

int32_t fpTaEntryProxy::reset_and_arm(int32_t mode) {
  // Every wait starts from a freshly reset chip; the result is the WAIT_FOR_FINGER send, with the
  // mode as its payload.
  reset_chip(true);
  return send_one(TCI_FP_CMD_WAIT_FOR_FINGER, mode);
}

int32_t fpTaEntryProxy::wait_irq() {
  // Three outcomes: 0 for an interrupt, FP_HAL_STOPPED for a stop or a cancel, and
  // FP_HAL_UNAVAILABLE for anything else.
  if (device_ == nullptr) return FP_HAL_UNAVAILABLE;
  int32_t rc;
  // A signal that breaks the poll is not a finger and not a stop.
  do {
    rc = device_->WaitForGpioIrq();
  } while (rc == -EINTR);
  if (rc == 0) return 0;
  if (rc == FP_HAL_STOPPED || rc == FP_HAL_CANCELLED) return FP_HAL_STOPPED;
  // A broken poll or cancel pipe is no stop: the caller must hear that the
  // hardware failed, not end quietly as if cancelled.
  FP_LOGE("fpTa_entryproxy wait for irq failed:%d", rc);
  return FP_HAL_UNAVAILABLE;
}

// Checks presence once, without waiting for an interrupt: reset the chip, check the stop flag,
// wake the sensor, then CHECK_FINGER_PRESENT. The processor turns the reply into a result for the
// mode; callers treat FP_HAL_NOT_YET as the finger not yet in that state.
int32_t fpTaEntryProxy::check_finger_present_status(int32_t mode) {
  FP_LOGD("fpTa_entryproxy  check_finger_present_status invoked, present_mode:%d", mode);
  reset_chip(true);
  // A stop set before this call ends it here, with no command sent.
  if (stop_.load()) {
    FP_LOGD("fpTa_entryproxy check_finger_present_status is stopped by upper!!");
    return FP_HAL_STOPPED;
  }
  if (send_no_payload(TCI_FP_CMD_WAKEUP) != 0) return FP_HAL_UNAVAILABLE;
  FP_LOGD("fpTa_entryproxy wake up sensor OK!");
  if (send_no_payload(TCI_FP_CMD_CHECK_FINGER_PRESENT) != 0) {
    FP_LOGE("fpTa_entryproxy send ta cmd error: TCI_FP_CMD_CHECK_FINGER_PRESENT");
    return FP_HAL_UNAVAILABLE;
  }
  int32_t rc = processor_->processCheckFingerPresentRsp(mode);
  FP_LOGD("fpTa_entryproxy check_finger_present_status result:%d", rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Finger up

int32_t fpTaEntryProxy::finger_up_wait_irq() {
  // Each round re-arms for a lift, waits for the interrupt and asks for presence. A failing step
  // ends the loop with its code.
  int32_t rc;
  for (;;) {
    rc = reset_and_arm(FP_WAIT_MODE_FINGER_UP);
    if (rc != 0) break;
    rc = wait_irq();
    if (rc != 0) break;
    rc = send_no_payload(TCI_FP_CMD_CHECK_FINGER_PRESENT);
    if (rc != 0) break;
    // Any answer other than 0 re-arms and waits again.
    if (processor_->processCheckFingerPresentRsp(PRESENT_MODE_FINGER_UP) == 0) {
      FP_LOGD("fpTa_entryproxy wait for finger up irq OK!!!");
      rc = 0;
      break;
    }
  }
  FP_LOGD("fpTa_entryproxy finger_up_wait_irq result:%d", rc);
  return rc;
}

// True only when the read succeeded. The waits below skip the spurious-interrupt check when a read
// fails and go on to ask for presence.
bool fpTaEntryProxy::read_reg(uint32_t reg, int32_t* value) { return fp_ta_read_reg(processor_, reg, value) == 0; }

// The chip's row says whether the trusted application arms it to interrupt on
// a lift, by the id and revision the trusted application reported.
bool fpTaEntryProxy::finger_up_needs_irq() const {
  return vorantis_chip_interrupts_on_lift(hardware_id_, chip_revision_);
}

int32_t fpTaEntryProxy::CaptureWaitFingerUp() {
  int32_t rc;
  if (finger_up_needs_irq()) {
    rc = finger_up_wait_irq();
  } else {
    // Older chips cannot interrupt on a lift: ask every 10 ms.
    rc = check_finger_present_status(PRESENT_MODE_FINGER_UP);
    // Ends on any result other than FP_HAL_NOT_YET. A stop also ends it, because each check reads
    // the stop flag first.
    while (rc == FP_HAL_NOT_YET) {
      fp_sleep_ms(kFingerUpPollMs);
      rc = check_finger_present_status(PRESENT_MODE_FINGER_UP);
    }
  }
  FP_LOGD("fpTa_entryproxy CaptureWaitFingerUp result:%d", rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Finger down

int32_t fpTaEntryProxy::CaptureWaitFingerDown() {
  FP_LOGD("fpTa_entryproxy CaptureWaitFingerDown");
  // `armed` holds the latest arm result and is checked at the top of each round, so a failed
  // re-arm also ends in FP_HAL_UNAVAILABLE.
  int32_t armed = reset_and_arm(FP_WAIT_MODE_FINGER_DOWN);
  for (;;) {
    if (armed != 0) {
      FP_LOGE("fpTa_entryproxy send TCI_FP_CMD_WAIT_FOR_FINGER error!");
      return FP_HAL_UNAVAILABLE;
    }
    int32_t rc = wait_irq();
    if (rc != 0) return rc;
    int32_t reg = 0;
    // A read value outside the genuine set, such as 2, counts as an ESD exception and re-arms
    // without asking for presence.
    if (read_reg(kCaptureIrqReg, &reg) && !genuine_irq(reg)) {
      get_big_data_result()->esd_exception += 1;
      FP_LOGE("fpTa_entryproxy INT EXCEPTION occurred!, reg_0x18:0x%x", static_cast<uint32_t>(reg));
      armed = reset_and_arm(FP_WAIT_MODE_FINGER_DOWN);
      continue;
    }
    if (send_no_payload(TCI_FP_CMD_CHECK_FINGER_PRESENT) != 0) {
      FP_LOGE("fpTa_entryproxy send ta cmd error: TCI_FP_CMD_CHECK_FINGER_PRESENT");
      return FP_HAL_UNAVAILABLE;
    }
    rc = processor_->processCheckFingerPresentRsp(PRESENT_MODE_FINGER_DOWN);
    // FP_HAL_NOT_YET means the interrupt came without enough coverage, so the sensor is re-armed;
    // 0 and any error are returned.
    if (rc != FP_HAL_NOT_YET) return rc;
    armed = reset_and_arm(FP_WAIT_MODE_FINGER_DOWN);
  }
}

int32_t fpTaEntryProxy::NavWaitFingerDown() {
  // The sensor is re-armed at the top of every round, so both a spurious interrupt and an answer
  // other than 0 wait again. Only wait, arm and send failures end the loop with an error.
  for (;;) {
    FP_LOGD("fpTa_entryproxy Navigation WaitFingerDown:");
    if (reset_and_arm(FP_WAIT_MODE_NAVIGATION) != 0) {
      FP_LOGE("fpTa_entryproxy send TCI_FP_CMD_WAIT_FINGER_DOWN error!");
      return FP_HAL_UNAVAILABLE;
    }
    int32_t rc = wait_irq();
    if (rc != 0) return rc;
    int32_t reg = 0;
    if (read_reg(kNavIrqReg, &reg) && !genuine_irq(reg)) {
      get_big_data_result()->esd_exception += 1;
      FP_LOGE("fpTa_entryproxy INT EXCEPTION occurred!");
      continue;
    }
    fp_sleep_ms(kNavSettleMs);
    if (send_no_payload(TCI_FP_CMD_CHECK_FINGER_PRESENT) != 0) {
      FP_LOGE("fpTa_entryproxy nav_wait_for_finger_dwon send cmd error: TCI_FP_CMD_CHECK_FINGER_PRESENT");
      return FP_HAL_UNAVAILABLE;
    }
    if (processor_->processCheckFingerPresentRsp(PRESENT_MODE_NAVIGATION) == 0) {
      FP_LOGD("fpTa_entryproxy nav_wait_for_finger_dwon OK!");
      return 0;
    }
  }
}

int32_t fpTaEntryProxy::finger_detect_test() {
  // Uses the capture-mode finger-down wait, so a test sees exactly what a capture would.
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  return CaptureWaitFingerDown();
}

// ---------------------------------------------------------------------------
// Capture

int32_t fpTaEntryProxy::CaptureImageExecution() {
  FP_LOGD("fpTa_entryproxy CaptureImageExecution:");
  // Only the CAPTURE_IMAGE command is timed. The time is stored even when the command fails.
  struct timeval begin = ca_timer_start("CaptureImageExecution begin");
  int32_t rc = send_no_payload(TCI_FP_CMD_CAPTURE_IMAGE);
  g_capture_image_time.store(ca_timer_end("KPI capture image end", begin));
  FP_LOGD("fpTa_entryproxy CaptureImageExecution result= %d", rc);
  return rc;
}

int32_t fpTaEntryProxy::capture_img(int32_t style) {
  FP_LOGD("fpTa_entryproxy capture_img  invoked capturestyle:%d", style);
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  FP_LOGD("fpTa_entryproxy Capture Start!!!!!!");
  int32_t rc = 0;
  // The wait for a lift runs only when the style asks for it; its error skips the rest.
  if ((style & FP_CAPTURE_WAIT_FINGER_UP) != 0) {
    rc = CaptureWaitFingerUp();
    if (rc == FP_HAL_STOPPED) {
      FP_LOGE("fpTa_entryproxy CaptureWaitFingerUp be stopped!!!");
    } else if (rc != 0) {
      FP_LOGE("fpTa_entryproxy CaptureWaitFingerUp error:%d", rc);
    }
  }
  if (rc == 0) {
    // Present state first: without the FINGER_DOWN bit, a missing finger is reported as lost
    // rather than waited for.
    rc = check_finger_present_status(PRESENT_MODE_FINGER_DOWN);
    bool may_wait = (style & FP_CAPTURE_WAIT_FINGER_DOWN) != 0;
    if (!may_wait && rc == FP_HAL_NOT_YET) {
      rc = FP_HAL_FINGER_LOST;
    } else if (rc >= 0) {
      if (rc == FP_HAL_NOT_YET) {
        rc = CaptureWaitFingerDown();
        FP_LOGD("fpTa_entryproxy CaptureWaitFingerDown result:%d", rc);
      } else {
        // A finger is already there, so the sensor is only armed in finger-down mode, with no
        // reset and no wait, before the capture.
        rc = send_one(TCI_FP_CMD_WAIT_FOR_FINGER, FP_WAIT_MODE_FINGER_DOWN);
      }
      if (rc == 0) {
        rc = CaptureImageExecution();
        // FP_HAL_NOT_DONE from the capture is reported as a lost finger.
        if (rc == FP_HAL_NOT_DONE) {
          FP_LOGD("fpTa_entryproxy finger lost when CaptureImageExecution");
          rc = FP_HAL_FINGER_LOST;
        } else if (rc != 0) {
          FP_LOGE("fpTa_entryproxy CaptureImageExecution error:%d", rc);
        }
      }
    }
  }
  FP_LOGD("fpTa_entryproxy Capture Image End!!!!!!!res:%d", rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Navigation

int32_t fpTaEntryProxy::nav_loop() {
  FP_LOGD("fpTa_entryproxy nav_loop invoked");
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  fp_sleep_ms(kNavStartMs);
  // Navigation starts only once any finger on the sensor has lifted.
  int32_t rc = CaptureWaitFingerUp();
  if (rc == FP_HAL_STOPPED) {
    FP_LOGD("fpTa_entryproxy CaptureWaitFingerUp be stopped!!!");
    return rc;
  }
  if (rc != 0) {
    FP_LOGE("fpTa_entryproxy CaptureWaitFingerUp error:%d", rc);
    return rc;
  }
  // While true, the next round waits for a new touch and sends a DOWN event; a lost finger sets it
  // again.
  bool wait_finger = true;
  int32_t sum_x = 0;
  int32_t sum_y = 0;
  int32_t first_request = 1;
  for (;;) {
    if (wait_finger) {
      init_enhanced_navi_setting();
      rc = NavWaitFingerDown();
      if (rc != 0) return rc;
      process_navi_event(0, 0, NAV_EVENT_DOWN, device_);
      nav_time_update(get_jiffiess_ms());
    }
    // Checked every round, because the coordinate requests do not wait on the interrupt that a
    // stop cancels.
    if (stop_.load()) {
      FP_LOGD("fpTa_entryproxy Gpio high has reorted already, so we break here.");
      return FP_HAL_STOPPED;
    }
    int32_t x = 0;
    int32_t y = 0;
    int32_t status = 0;
    bool replied = false;
    // first_request is 1 only until the first request is built.
    if (processor_->constructRelCoordsCmd(first_request) == 0) {
      // The trusted application takes a fresh reference only once per run.
      first_request = 0;
      replied = processor_->sendCmd() == 0;
    }
    if (replied) {
      processor_->processGetRelCoordsRsp(&x, &y, &status);
      FP_LOGD("fpTa_entryproxy Get Relative Centroid X:%d, Y:%d, finger status:%d", x, y, status);
    }
    // A nonzero finger status means the finger left: an UP event is sent, the report time and the
    // sums are cleared, and the next round waits for a touch.
    if (replied && status != 0) {
      FP_LOGD("fpTa_entryproxy change status: gesture finger lost!!!");
      process_navi_event(0, 0, NAV_EVENT_UP, device_);
      nav_time_update(0);
      sum_x = 0;
      sum_y = 0;
      wait_finger = true;
    } else {
      wait_finger = false;
    }
    // A failed request carries no motion: adding stale values again would
    // make swipes out of nothing.
    if (replied) {
      sum_x += x;
      sum_y += y;
    }
    uint64_t now = get_jiffiess_ms();
    uint64_t last = nav_time_get();
    // Absolute gap, e.g. last 1000 with now 1003 keeps summing; now 1006 reports the sums and
    // restarts the timer.
    if ((now > last ? now - last : last - now) >= kNavReportGapMs) {
      process_navi_event(sum_x, sum_y, NAV_EVENT_MOVE, device_);
      FP_LOGD("fpTa_entryproxy [tamsel] nav finger moving. sumX = %d, sumY = %d\n", sum_x, sum_y);
      nav_time_update(get_jiffiess_ms());
      sum_x = 0;
      sum_y = 0;
    }
  }
}
