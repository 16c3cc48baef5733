// "/dev/vorantis" on the host: the sensor's kernel driver, which owns the
// chip's reset and interrupt lines and the SPI clock gate. Served in process
// through the kernel seam (kernel/kernel_io.h) over the virtual board's lines.
//
// Each open hands out a real pollable descriptor. Once the finger interrupt
// is armed (VORANTIS_IOC_ENABLE_IRQ) it is readable (POLLIN) while the
// board's interrupt line is high; VORANTIS_IOC_CANCEL_WAIT wakes a poll on it
// at once and fp_kernel_poll reports that as POLLERR, until the next arming.
// The other ioctls reset the chip, gate the SPI clock, read the line's level
// and the screen state, register the device and report navigation keys.
// Every ioctl takes a pointer argument.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Type 0xF0, read and write; the size field is that of the argument: a
// 32-bit value, the two words of a key report, or a pointer.
constexpr unsigned long VORANTIS_IOC_INIT = 0xC004F000;
constexpr unsigned long VORANTIS_IOC_CMD_01 = 0xC004F001;
constexpr unsigned long VORANTIS_IOC_RESET = 0xC004F002;
constexpr unsigned long VORANTIS_IOC_ENABLE_IRQ = 0xC004F003;
constexpr unsigned long VORANTIS_IOC_GET_IRQ_LEVEL = 0xC004F005;
constexpr unsigned long VORANTIS_IOC_DISABLE_SPI_CLK = 0xC004F006;
constexpr unsigned long VORANTIS_IOC_ENABLE_SPI_CLK = 0xC004F007;
constexpr unsigned long VORANTIS_IOC_CMD_08 = 0xC004F008;
constexpr unsigned long VORANTIS_IOC_REPORT_KEY = 0xC008F00A;
constexpr unsigned long VORANTIS_IOC_REMOVE = 0xC004F00C;
constexpr unsigned long VORANTIS_IOC_CANCEL_WAIT = 0xC004F00D;
constexpr unsigned long VORANTIS_IOC_GET_SCREEN_STATUS = 0xC008F013;
constexpr unsigned long VORANTIS_IOC_DEVICE_INFO = 0xC008F030;

// The device-information record (VORANTIS_IOC_DEVICE_INFO); all zeros
// unregisters the device.
struct vorantis_device_info {
  char name[32];
  uint32_t value;
  char text[8];
};
static_assert(sizeof(vorantis_device_info) == 44);

// VORANTIS_IOC_REPORT_KEY's argument.
struct vorantis_key_report {
  int32_t event;  // 6 up, 7 down, 8 right, 9 left, 10 enter
  int32_t value;
};

#define VORANTIS_DEVICE_PATH "/dev/vorantis"

// ---------------------------------------------------------------------------
// Test seam (host only)

struct vorantis_node_call {
  unsigned long request;
  int32_t value;   // the 32-bit argument as passed (the event of a key report)
  int32_t value2;  // the key report's value, else 0
  int result;      // 0 or a negative errno
};

// Forgets the calls, key reports and device record, clears the fault
// switches and the poll hook, and sets the screen state to 1.
void vorantis_node_reset(void);
// The next open fails with `err` (a negative errno); 0 clears.
void vorantis_node_fail_open(int err);
// The next ioctl with `request` fails with `err`; 0 clears.
void vorantis_node_fail_ioctl(unsigned long request, int err);
// The state VORANTIS_IOC_GET_SCREEN_STATUS reports.
void vorantis_node_set_screen_status(int32_t state);

// Calls recorded since the last reset, oldest first.
size_t vorantis_node_call_count(void);
int vorantis_node_call_at(size_t index, struct vorantis_node_call* out);
// Number of recorded calls of `request`.
size_t vorantis_node_count(unsigned long request);
// The record last passed with VORANTIS_IOC_DEVICE_INFO; 0, or -ENOENT when
// none was passed since the last reset.
int vorantis_node_device_info(struct vorantis_device_info* out);
// Descriptors open now, and how many of them have the interrupt armed.
int vorantis_node_open_count(void);
int vorantis_node_armed_count(void);

// Called on the polling thread by fp_kernel_poll just before it blocks on a
// descriptor of this node (tests use it to line up a race). Null removes it.
typedef void (*vorantis_node_poll_hook)(void* context);
void vorantis_node_set_poll_hook(vorantis_node_poll_hook hook, void* context);
}
