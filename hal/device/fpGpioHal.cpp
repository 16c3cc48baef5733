#include "fpGpioHal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "fp_config.h"
#include "fp_hal_status.h"
#include "fp_input.h"
#include "fp_log.h"
#include "kernel/kernel_io.h"

const char* const kDevFile = VORANTIS_DEVICE_PATH;
// -1 while the node is not open: descriptor 0 is a descriptor like any other.
int file_descriptor_ = -1;
namespace {
const vorantis_device_info kDeviceInfo = {"pellmar_fp", 0xAA, "1001"};
// Every facade's proxy has a device node user of its own, and they share the
// one descriptor: the node is closed when the last user goes, not under the
// others.
std::mutex g_node_mutex;
int g_node_users = 0;
}  // namespace

vorantis_device_info g_vorantis_device_info = kDeviceInfo;

int fpGpioHal::ioctl_word(unsigned long request, int32_t* value) {
  return fp_kernel_ioctl(file_descriptor_, request, reinterpret_cast<unsigned long>(value));
}

fpGpioHal::fpGpioHal(fpGpioHalOwner* owner) : owner_(owner) {
  FP_LOGD(" fpGpioHal constructor invoked");
  if (get_fp_config_feature_navigator()) input_ = new fpInput();
  pthread_mutex_init(&poll_mutex_, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_node_mutex);
    ++g_node_users;
    if (file_descriptor_ < 0) {
      file_descriptor_ = fp_kernel_open(kDevFile, O_RDWR);
      FP_LOGD(" fpGpioHal [tamsel]----after open %s : %d\n", kDevFile, file_descriptor_);
      if (file_descriptor_ < 0) FP_LOGE(" fpGpioHal open %s failed file_descriptor_:%d", kDevFile, file_descriptor_);
    }
  }
  int32_t arg = 0;
  ioctl_word(VORANTIS_IOC_CMD_01, &arg);
  ioctl_word(VORANTIS_IOC_CMD_08, &arg);
  // Registered with its values also after a Remove cleared the record: a
  // device node opened again must not unregister the device.
  g_vorantis_device_info = kDeviceInfo;
  fp_kernel_ioctl(file_descriptor_, VORANTIS_IOC_DEVICE_INFO, reinterpret_cast<unsigned long>(&g_vorantis_device_info));
  // Both ends non-blocking: a clear must never wait for a byte that no
  // cancel wrote, and poll still sees a byte that is there.
  if (pipe2(cancel_fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
    cancel_fds_[0] = cancel_fds_[1] = -1;
    FP_LOGE(" fpGpioHal pipe cancel_fds error!!!!!!!!!!!!!!!!!!!!!!!!!!");
  }
}

fpGpioHal::~fpGpioHal() {
  FP_LOGD(" fpGpioHal destructor invoked");
  // A single tap still waiting for its timer must not click into a node
  // that is gone (or into the next one that opens at the same address).
  nav_device_closed(this);
  delete input_;
  input_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_node_mutex);
    if (--g_node_users == 0) {
      if (file_descriptor_ >= 0) fp_kernel_close(file_descriptor_);
      file_descriptor_ = -1;
    }
  }
  pthread_mutex_destroy(&poll_mutex_);
  for (int& fd : cancel_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int32_t fpGpioHal::IOCtrlInit() {
  FP_LOGD(" fpGpioHal IOCtrlInit invoked");
  int32_t arg = 0;
  int rc = ioctl_word(VORANTIS_IOC_INIT, &arg);
  if (rc < 0) FP_LOGD(" fpGpioHal [tamsel]---- /dev/VORANTIS_IOC_INIT error:%d\n", rc);
  else FP_LOGD(" fpGpioHal [tamsel]---- /dev/VORANTIS_IOC_INIT ok \n");
  rc = ioctl_word(VORANTIS_IOC_ENABLE_IRQ, &arg);
  if (rc < 0) FP_LOGD(" fpGpioHal [tamsel]---- /dev/VORANTIS_IOC_ENABLE_IRQ error:%d\n", rc);
  else FP_LOGD(" fpGpioHal [tamsel]---- /dev/VORANTIS_IOC_ENABLE_IRQ ok \n");
  return rc;
}

int32_t fpGpioHal::ChipGpioReset() {
  int32_t arg = 0;
  int rc = ioctl_word(VORANTIS_IOC_RESET, &arg);
  FP_LOGD(" fpGpioHal ChipGpioReset result:%d", rc);
  return rc;
}

void fpGpioHal::EnableSPICLK() {
  int32_t arg = 0;
  ioctl_word(VORANTIS_IOC_ENABLE_SPI_CLK, &arg);
}

void fpGpioHal::DisableSPICLK() {
  int32_t arg = 0;
  ioctl_word(VORANTIS_IOC_DISABLE_SPI_CLK, &arg);
}

void fpGpioHal::LockPollMutex() { pthread_mutex_lock(&poll_mutex_); }

void fpGpioHal::UnLockPollMutex() { pthread_mutex_unlock(&poll_mutex_); }

bool fpGpioHal::line_already_high() {
  int32_t reg = 0;
  if (get_fp_config_feature_interrupt_status_reg() && owner_ != nullptr && owner_->read_reg(kIrqStatusReg, &reg)) {
    FP_LOGD(" fpGpioHal reg 0x18:0x%x", static_cast<uint32_t>(reg));
    return (reg & 1) != 0;
  }
  int32_t level = 0;
  return ioctl_word(VORANTIS_IOC_GET_IRQ_LEVEL, &level) == 0 && level != 0;
}

int32_t fpGpioHal::WaitForGpioIrq() {
  LockPollMutex();
  if (owner_ != nullptr && owner_->stop_requested()) {
    FP_LOGE(" fpGpioHal WaitForGpioIrq already has been stoped!!");
    UnLockPollMutex();
    return FP_HAL_STOPPED;
  }
  int32_t arg = 0;
  ioctl_word(VORANTIS_IOC_ENABLE_IRQ, &arg);
  int32_t rc;
  if (line_already_high()) {
    FP_LOGD(" fpGpioHal Gpio has already been high:%d!!!!!!!", 1);
    UnLockPollMutex();
    rc = 0;
  } else {
    rc = IrqPoll();
  }
  FP_LOGD(" fpGpioHal  WaitForGpioIrq iRet : %d", rc);
  return rc;
}

int32_t fpGpioHal::IrqPoll() {
  FP_LOGD(" fpGpioHal [ferq]----IrqPoll");
  struct pollfd fds[2];
  fds[0].fd = file_descriptor_;
  fds[0].events = POLLIN | POLLERR | POLLHUP;
  fds[0].revents = 0;
  fds[1].fd = cancel_fds_[0];
  fds[1].events = POLLIN;
  fds[1].revents = 0;
  if (file_descriptor_ < 0) {
    // No device node: there is nothing to wait on, and a poll of the pipe
    // alone would block until the next stop.
    UnLockPollMutex();
    FP_LOGE(" fpGpioHal  IrqPoll error!!");
    return -EBADF;
  }
  DisableSPICLK();
  // Released only now: a stop that takes the mutex after this point finds
  // the waiter about to poll, and its pipe byte ends the poll at once.
  UnLockPollMutex();
  int status = fp_kernel_poll(fds, 2, -1);
  int poll_errno = errno;
  EnableSPICLK();
  FP_LOGD(" fpGpioHal  IrqPoll status:%d", status);
  if (status < 0) {
    FP_LOGE(" fpGpioHal  IrqPoll error!!");
    return -poll_errno;
  }
  if ((fds[0].revents & POLLNVAL) != 0) {
    FP_LOGE(" fpGpioHal  IrqPoll error!!");
    return -EBADF;
  }
  if ((fds[0].revents & POLLERR) != 0 || (fds[1].revents & POLLIN) != 0) {
    FP_LOGE(" fpGpioHal capture image be stoped!!");
    return FP_HAL_CANCELLED;
  }
  FP_LOGD(" fpGpioHal Got the gpio irq  OK!!!!!!!");
  return 0;
}

int32_t fpGpioHal::CancelWaitFingerDown() {
  int32_t arg = 0;
  int rc = ioctl_word(VORANTIS_IOC_CANCEL_WAIT, &arg);
  FP_LOGD(" fpGpioHal CancelPoll result:%d", rc);
  const uint8_t one = 1;
  if (cancel_fds_[1] < 0 || write(cancel_fds_[1], &one, 1) != 1) {
    FP_LOGE("%s write failed %i", "int fpGpioHal::CancelWaitFingerDown()", errno);
    return FP_HAL_PIPE_ERROR;
  }
  return rc;
}

int32_t fpGpioHal::CancelClear() {
  FP_LOGD(" fpGpioHal CancelClear");
  uint8_t byte = 0;
  if (cancel_fds_[0] < 0) {
    FP_LOGE("%s read failed %i", "int fpGpioHal::CancelClear()", EBADF);
    return FP_HAL_PIPE_ERROR;
  }
  if (read(cancel_fds_[0], &byte, 1) == 1) return 0;
  if (errno == EAGAIN) {
    FP_LOGD(" fpGpioHal CancelClear: no cancel pending");
    return 0;
  }
  FP_LOGE("%s read failed %i", "int fpGpioHal::CancelClear()", errno);
  return FP_HAL_PIPE_ERROR;
}

int32_t fpGpioHal::get_screen_status() {
  if (file_descriptor_ < 0) return -1;
  int32_t state = -1;
  ioctl_word(VORANTIS_IOC_GET_SCREEN_STATUS, &state);
  FP_LOGD(" fpGpioHal get_screen_status :%d", state);
  return state;
}

int32_t fpGpioHal::Remove() {
  FP_LOGD(" fpGpioHal Remove invoked");
  memset(&g_vorantis_device_info, 0, sizeof g_vorantis_device_info);
  fp_kernel_ioctl(file_descriptor_, VORANTIS_IOC_DEVICE_INFO, reinterpret_cast<unsigned long>(&g_vorantis_device_info));
  int32_t arg = 0;
  ioctl_word(VORANTIS_IOC_CMD_01, &arg);
  int rc = ioctl_word(VORANTIS_IOC_REMOVE, &arg);
  FP_LOGD(" fpGpioHal VORANTIS_IOC_REMOVE result:%d", rc);
  return rc;
}

int fpGpioHal::click_key(unsigned key, int value) {
  if (input_ == nullptr) input_ = new fpInput();
  return input_->click_key(this, static_cast<int32_t>(key), value);
}

int fpGpioHal::NavigationKeyReport(vorantis_key_event event, int value) {
  if (event < VORANTIS_KEY_UP || event > VORANTIS_KEY_ENTER) FP_LOGE(" fpGpioHal Nav event error!:%d", event);
  vorantis_key_report report{event, value};
  fp_kernel_ioctl(file_descriptor_, VORANTIS_IOC_REPORT_KEY, reinterpret_cast<unsigned long>(&report));
  return 0;
}
