/*
 * Creates a uinput key device and writes key events into it. init opens "/dev/uinput", enables key
 * events and each given key code, writes the device record and creates the device; only then does
 * fd_ hold the descriptor. Each click is one key event followed by a sync report, written as
 * fixed-size input_event records. Without a device every report is skipped and click_key returns
 * FP_HAL_UNAVAILABLE.
 */
#include "fp_hal_status.h"
#include "fp_input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "fp_log.h"
#include "kernel/kernel_io.h"

// Indexed by the gesture index listed in the header; the constructor registers all seven.
const int32_t gKeys[7] = {467, 466, 468, 469, 470, 472, 471};

namespace {

// memcpy writes the value in host byte order and needs no alignment at p.
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }

}  // namespace

fpInput::fpInput() { init(gKeys, 7); }

fpInput::~fpInput() { deinit(); }

int32_t fpInput::init(const int32_t* keys, int32_t count) {
  using namespace fp_uinput;
  // O_NONBLOCK keeps event writes from blocking the caller.
  int fd = fp_kernel_open("/dev/uinput", O_WRONLY | O_NONBLOCK);
  if (fd < 0) {
    FP_LOGE("fp_input %s error: open %d", __func__, -errno);
    return 0;
  }
  bool ok = true;
  // With no key codes no event bits are set, and the device is still created.
  if (count > 0 && keys != nullptr) {
    ok = fp_kernel_ioctl(fd, kUiSetEvbit, kEvKey) >= 0;
    // Stops at the first failed ioctl; ok then skips every later step.
    for (int32_t i = 0; ok && i < count; ++i) {
      ok = fp_kernel_ioctl(fd, kUiSetKeybit, static_cast<unsigned long>(keys[i])) >= 0;
    }
    if (!ok) FP_LOGE("fp_input %s error: ioctl %d", __func__, -errno);
  }
  if (ok) {
    // uinput_user_dev, field by field: name[80], input_id {bustype, vendor,
    // product, version}, ff_effects_max, absmax/absmin/absfuzz/absflat[64].
    uint8_t dev[kUserDevBytes] = {};
    static const char kName[] = "uinput-vorantis";
    memcpy(dev, kName, sizeof kName);
    // The id fields start right after the 80-byte name; the name with its terminator fits in it.
    put16(dev + kMaxNameSize + 0, kBusUsb);
    put16(dev + kMaxNameSize + 2, 1);
    put16(dev + kMaxNameSize + 4, 1);
    put16(dev + kMaxNameSize + 6, 1);
    // A short write counts as a failure like an error.
    ok = fp_kernel_write(fd, dev, sizeof dev) == static_cast<ssize_t>(sizeof dev);
    if (!ok) FP_LOGE("fp_input %s error: write %d", __func__, -errno);
  }
  if (ok) {
    ok = fp_kernel_ioctl(fd, kUiDevCreate, 0) >= 0;
    if (!ok) FP_LOGE("fp_input %s error: ioctl %d", __func__, -errno);
  }
  if (ok) {
    fd_ = fd;
    return 0;
  }
  // Destroy is attempted even when the create step never ran.
  if (fp_kernel_ioctl(fd, kUiDevDestroy, 0) < 0) {
    FP_LOGE("fp_input error: ioctl");
  }
  // The descriptor is closed whatever the destroy said: nothing else could
  // ever close it, and the instance has no device either way.
  fp_kernel_close(fd);
  fd_ = -1;
  return 0;
}

int32_t fpInput::deinit() {
  if (fd_ < 0) return 0;
  // When the destroy fails, fd_ stays open and FP_HAL_FAILED is returned, so a later call tries
  // again.
  if (fp_kernel_ioctl(fd_, fp_uinput::kUiDevDestroy, 0) < 0) {
    FP_LOGE("fp_input error: ioctl");
    return FP_HAL_FAILED;
  }
  fp_kernel_close(fd_);
  fd_ = -1;
  return 0;
}

void fpInput::write_event(uint16_t type, uint16_t code, int32_t value, const char* func) {
  uint8_t ev[fp_uinput::kInputEventBytes] = {};
  // The first 16 bytes, the time stamp, stay zero; type, code and value follow at 16, 18 and 20.
  put16(ev + 16, type);
  put16(ev + 18, code);
  memcpy(ev + 20, &value, sizeof value);
  // A failed write is only logged; report_key and report_sync return nothing.
  if (fp_kernel_write(fd_, ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
    FP_LOGE("fp_input %s error: write %d", func, -errno);
  }
}

void fpInput::report_key(uint32_t code, int value) {
  if (fd_ < 0) return;
  write_event(fp_uinput::kEvKey, static_cast<uint16_t>(code), value, __func__);
}

void fpInput::report_sync() {
  if (fd_ < 0) return;
  write_event(fp_uinput::kEvSyn, fp_uinput::kSynReport, 0, __func__);
}

// The fpGpioHal argument is not used.
int32_t fpInput::click_key(fpGpioHal*, int32_t code, int value) {
  if (fd_ < 0) {
    FP_LOGE("fp_input %s error: write %d, input system not init", __func__, -2);
    return FP_HAL_UNAVAILABLE;
  }
  report_key(static_cast<uint32_t>(code), value);
  report_sync();
  return 0;
}
