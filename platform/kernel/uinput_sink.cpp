// The uinput node served in process. The kernel's own ABI headers describe the
// records, so what the HAL writes is checked against the kernel's layout, not
// against the HAL's idea of it.
#include "kernel/uinput_sink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "kernel/kernel_io.h"

namespace {

// One entry per successful open. Entries stay after release (fd -1, open 0), so tests can still
// inspect closed devices.
struct Device {
  uinput_sink_device info;
  int fd;
  // UI_DEV_CREATE is refused until this is set.
  bool described;  // the uinput_user_dev record was written
};

struct Sink {
  std::mutex mu;
  std::vector<Device> devices;
  std::vector<uinput_sink_event> events;
  int fail_open = 0;
  unsigned long fail_ioctl_request = 0;
  int fail_ioctl = 0;
  int fail_write = 0;
};

Sink& sink() {
  static Sink* s = new Sink;
  return *s;
}

// The open device behind fd (the lock is held).
Device* device_of(Sink& s, int fd) {
  // Released entries carry fd -1 and open 0. When the kernel reuses a descriptor number, only the
  // newest open matches it.
  for (Device& d : s.devices) {
    if (d.fd == fd && d.info.open) return &d;
  }
  return nullptr;
}

int node_open(int flags) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  // The switch holds a positive errno. It is negated and cleared, so only one open fails.
  if (s.fail_open != 0) {
    int err = s.fail_open;
    s.fail_open = 0;
    return -err;
  }
  // As with uinput, the node must be opened for writing; a read-only open gets EACCES.
  if ((flags & O_ACCMODE) == O_RDONLY) return -EACCES;
  // /dev/null supplies a real descriptor that can be polled and closed. The seam sends writes on
  // it to node_write, not to /dev/null.
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  Device d{};
  d.fd = fd;
  d.info.open = 1;
  s.devices.push_back(d);
  return fd;
}

int node_ioctl(int fd, unsigned long request, unsigned long arg) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  Device* d = device_of(s, fd);
  if (d == nullptr) return -EBADF;
  // The switch is tested after the EBADF check and before the request is validated, so it can fail
  // even an unknown request. A bad descriptor leaves it armed.
  if (s.fail_ioctl != 0 && s.fail_ioctl_request == request) {
    int err = s.fail_ioctl;
    s.fail_ioctl = 0;
    return -err;
  }
  switch (request) {
    case UI_SET_EVBIT:
      if (d->info.created) return -EINVAL;
      if (arg > EV_MAX) return -EINVAL;
      // evbits keeps only bits 0 to 31, so a larger type that passes the range check is accepted
      // but not recorded.
      if (arg < 32) d->info.evbits |= 1u << arg;
      return 0;
    case UI_SET_KEYBIT:
      if (d->info.created) return -EINVAL;
      if (arg > KEY_MAX) return -EINVAL;
      // Codes beyond the 64th are accepted but not recorded, and key_count stops at 64.
      if (d->info.key_count < sizeof d->info.keys / sizeof d->info.keys[0]) {
        d->info.keys[d->info.key_count++] = static_cast<uint16_t>(arg);
      }
      return 0;
    case UI_DEV_CREATE:
      // Creation needs a description written first and can happen only once until UI_DEV_DESTROY.
      if (d->info.created || !d->described) return -EINVAL;
      d->info.created = 1;
      return 0;
    case UI_DEV_DESTROY:
      // Accepted even when the device was never created; destroyed is set either way.
      d->info.created = 0;
      d->info.destroyed = 1;
      return 0;
    default:
      return -ENOTTY;
  }
}

ssize_t node_write(int fd, const void* buf, size_t size) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  Device* d = device_of(s, fd);
  if (d == nullptr) return -EBADF;
  if (s.fail_write != 0) {
    int err = s.fail_write;
    s.fail_write = 0;
    return -err;
  }
  if (buf == nullptr) return -EFAULT;
  // Each description written before creation overwrites the one before it.
  if (!d->info.created) {
    // Before creation the only thing written is the device description.
    if (size != sizeof(uinput_user_dev)) return -EINVAL;
    uinput_user_dev dev;
    memcpy(&dev, buf, sizeof dev);
    memcpy(d->info.name, dev.name, sizeof d->info.name);
    // The last byte is forced to NUL, so an 80-character name keeps only its first 79.
    d->info.name[sizeof d->info.name - 1] = '\0';
    d->info.bustype = dev.id.bustype;
    d->info.vendor = dev.id.vendor;
    d->info.product = dev.id.product;
    d->info.version = dev.id.version;
    d->described = true;
    return static_cast<ssize_t>(size);
  }
  // After creation a write must be a whole, nonzero number of input_event records. With 24-byte
  // records, 48 bytes gives two events and 30 bytes fails with EINVAL.
  if (size < sizeof(input_event) || size % sizeof(input_event) != 0) return -EINVAL;
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  for (size_t off = 0; off < size; off += sizeof(input_event)) {
    input_event ev;
    // Copied out because the caller's buffer need not be aligned for input_event.
    memcpy(&ev, p + off, sizeof ev);
    uinput_sink_event e{};
    e.type = ev.type;
    e.code = ev.code;
    e.value = ev.value;
    e.time_zero = (ev.input_event_sec == 0 && ev.input_event_usec == 0) ? 1 : 0;
    s.events.push_back(e);
  }
  return static_cast<ssize_t>(size);
}

// Unknown descriptors are ignored. destroyed is left unchanged, so a device closed without
// UI_DEV_DESTROY shows created 0 and destroyed 0.
void node_release(int fd) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  Device* d = device_of(s, fd);
  if (d != nullptr) {
    d->info.open = 0;
    d->info.created = 0;  // closing the node destroys the device, as the kernel does
    d->fd = -1;
  }
}

// poll_events and poll_enter are left null, so polls report the kernel's events for the /dev/null
// descriptor unchanged.
const fp_kernel_node kUinputNode = {node_open, node_ioctl, node_write, node_release};

}  // namespace

extern "C" const struct fp_kernel_node* uinput_sink_node(void) { return &kUinputNode; }

extern "C" void uinput_sink_reset(void) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  // Devices still open stay known, so their descriptors keep working.
  std::vector<Device> keep;
  for (const Device& d : s.devices) {
    if (d.info.open) keep.push_back(d);
  }
  // Dropping closed devices renumbers the rest, so indices from before a reset no longer hold.
  // Kept devices also keep their created and described state.
  s.devices = keep;
  s.events.clear();
  s.fail_open = 0;
  s.fail_ioctl = 0;
  s.fail_ioctl_request = 0;
  s.fail_write = 0;
}

extern "C" void uinput_sink_fail_open(int err) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_open = err;
}

extern "C" void uinput_sink_fail_ioctl(unsigned long request, int err) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_ioctl_request = request;
  s.fail_ioctl = err;
}

extern "C" void uinput_sink_fail_write(int err) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_write = err;
}

extern "C" size_t uinput_sink_event_count(void) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.events.size();
}

extern "C" int uinput_sink_event_at(size_t i, struct uinput_sink_event* out) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  // Returns -1 for an index past the end or a null out.
  if (i >= s.events.size() || out == nullptr) return -1;
  *out = s.events[i];
  return 0;
}

extern "C" size_t uinput_sink_device_count(void) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.devices.size();
}

extern "C" int uinput_sink_device_at(size_t i, struct uinput_sink_device* out) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  if (i >= s.devices.size() || out == nullptr) return -1;
  *out = s.devices[i].info;
  return 0;
}
