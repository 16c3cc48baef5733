// The uinput device node ("/dev/uinput") on the host. The host kernel has no
// uinput, so the node is served in process: it checks the calls as the
// kernel's uinput driver would (the device description before creation,
// capabilities only before creation, whole input_event records after it) and
// records the devices created and every event written to them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct uinput_sink_event {
  uint16_t type;
  uint16_t code;
  int32_t value;
  int time_zero;  // 1 when the record's time stamp was all zero
};

struct uinput_sink_device {
  char name[80];
  uint16_t bustype, vendor, product, version;
  int created;       // UI_DEV_CREATE succeeded and no UI_DEV_DESTROY since
  int destroyed;     // UI_DEV_DESTROY was issued
  int open;          // the descriptor is still open
  uint32_t evbits;   // UI_SET_EVBIT bits (event types 0 to 31)
  size_t key_count;  // UI_SET_KEYBIT codes, in the order given
  uint16_t keys[64];
};

// Forgets devices and events and clears every fault switch.
void uinput_sink_reset(void);

// Fault switches: the next open fails with `err`; the next ioctl with request
// `request` fails with `err`; the next write fails with `err` (0 clears).
void uinput_sink_fail_open(int err);
void uinput_sink_fail_ioctl(unsigned long request, int err);
void uinput_sink_fail_write(int err);

// Events written to created devices, oldest first.
size_t uinput_sink_event_count(void);
int uinput_sink_event_at(size_t i, struct uinput_sink_event* out);
// Devices seen (one per open of the node), oldest first.
size_t uinput_sink_device_count(void);
int uinput_sink_device_at(size_t i, struct uinput_sink_device* out);
}
