// The uinput key device of navigation ("uinput-vorantis"): registers the
// seven navigation key codes and writes key presses, releases and
// synchronisation events.
#pragma once

#include <cstddef>
#include <cstdint>

class fpGpioHal;

// The kernel's input ABI as this library writes it (checked against the
// kernel's own headers by the tests).
namespace fp_uinput {
constexpr uint16_t kEvSyn = 0x00;
constexpr uint16_t kEvKey = 0x01;
constexpr uint16_t kSynReport = 0;
constexpr uint16_t kBusUsb = 0x03;
constexpr unsigned long kUiSetEvbit = 0x40045564;
constexpr unsigned long kUiSetKeybit = 0x40045565;
constexpr unsigned long kUiDevCreate = 0x5501;
constexpr unsigned long kUiDevDestroy = 0x5502;
constexpr size_t kMaxNameSize = 80;
constexpr size_t kAbsCnt = 64;
constexpr size_t kInputEventBytes = 24;     // time stamp (16), type, code, value
constexpr size_t kUserDevBytes = 1116;      // name, id, ff_effects_max, four ABS tables
}  // namespace fp_uinput

// The navigation key codes by gesture index: left, right, up, down, single
// tap, long press, double tap.
extern const int32_t gKeys[7];

class fpInput {
 public:
  fpInput();
  virtual ~fpInput();
  fpInput(const fpInput&) = delete;
  fpInput& operator=(const fpInput&) = delete;

  // Creates the device with `count` key codes. Always 0; on failure the
  // instance stays without a device.
  int32_t init(const int32_t* keys, int32_t count);
  // 0; FP_HAL_FAILED when the device could not be destroyed.
  int32_t deinit();
  void report_key(uint32_t code, int value);
  void report_sync();
  // 0 after the key event and its sync; FP_HAL_UNAVAILABLE without a device.
  int32_t click_key(fpGpioHal* hal, int32_t code, int value);
  bool has_device() const { return fd_ >= 0; }

 private:
  void write_event(uint16_t type, uint16_t code, int32_t value, const char* func);
  int fd_ = -1;  // "/dev/uinput", -1 when there is no device (descriptor 0 is a valid one)
};
