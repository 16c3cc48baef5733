// The HAL's side of the sensor's kernel driver behind "/dev/vorantis": the
// driver's ioctls (initialise, arm the finger interrupt, read the line's
// level, reset the chip, SPI clock on and off, cancel a wait, screen state,
// register and release the device, navigation keys) and the wait for the
// finger interrupt, which a stop from another thread ends through the
// driver's cancel and a cancel pipe.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "fp_hal_status.h"
#include "fp_nav.h"
#include "kernel/vorantis_node.h"

class fpInput;

// What the device node needs of the trusted-application proxy that owns it:
// the proxy's stop flag, and the chip's registers, which only the trusted
// application reads (READ_REG; for the interrupt status register). The
// device node stands below the proxy and asks through this.
class fpGpioHalOwner {
 public:
  virtual ~fpGpioHalOwner() = default;
  virtual bool stop_requested() = 0;
  // True with *value when the register could be read.
  virtual bool read_reg(uint32_t reg, int32_t* value) = 0;
};

enum vorantis_key_event {
  VORANTIS_KEY_UP = 6,
  VORANTIS_KEY_DOWN = 7,
  VORANTIS_KEY_RIGHT = 8,
  VORANTIS_KEY_LEFT = 9,
  VORANTIS_KEY_ENTER = 10,
};

extern const char* const kDevFile;  // "/dev/vorantis"
// The open device node, -1 while it is not open or after a failed open.
extern int file_descriptor_;
// The record registered with the driver; Remove clears it for the process.
extern vorantis_device_info g_vorantis_device_info;

// The gesture engine clicks its keys into the device node.
class fpGpioHal : public fpNavKeySink {
 public:
  static constexpr uint32_t kIrqStatusReg = 0x18;

  explicit fpGpioHal(fpGpioHalOwner* owner);
  ~fpGpioHal() override;
  fpGpioHal(const fpGpioHal&) = delete;
  fpGpioHal& operator=(const fpGpioHal&) = delete;

  int32_t IOCtrlInit();
  int32_t ChipGpioReset();
  void EnableSPICLK();
  void DisableSPICLK();
  // 0 when the interrupt came or the line was already high; FP_HAL_STOPPED
  // when a stop was requested before the wait; FP_HAL_CANCELLED when the wait
  // was cancelled; -errno when poll failed.
  int32_t WaitForGpioIrq();
  // The blocking part of the wait: entered with the poll mutex held, which it
  // releases just before it blocks.
  int32_t IrqPoll();
  // The driver's cancel and one byte into the cancel pipe: the cancel
  // ioctl's result, or FP_HAL_PIPE_ERROR when the pipe cannot take the byte.
  int32_t CancelWaitFingerDown();
  // Takes the byte of a cancel out of the pipe: 0 (also when none is there;
  // it never blocks), or FP_HAL_PIPE_ERROR when the pipe fails.
  int32_t CancelClear();
  void LockPollMutex();
  void UnLockPollMutex();
  int32_t get_screen_status();
  int32_t Remove();
  int click_key(unsigned key, int value) override;
  int NavigationKeyReport(vorantis_key_event event, int value);

 private:
  int ioctl_word(unsigned long request, int32_t* value);
  bool line_already_high();

  fpGpioHalOwner* owner_;
  fpInput* input_ = nullptr;
  pthread_mutex_t poll_mutex_;
  int cancel_fds_[2] = {-1, -1};
};
