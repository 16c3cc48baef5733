// System calls on device nodes, through a seam.
//
// The HAL library opens its device nodes ("/dev/uinput", ...) with
// fp_kernel_open and keeps using the descriptor with the calls below. A path
// for which a virtual node is registered is served by that node (the
// descriptor is a real one, so it can be polled and closed like any other);
// any other path is opened below the device root (fp_device_path) and the
// calls go straight to the kernel. The results follow the system calls:
// -1 with errno set on failure.
#pragma once

#include <cstddef>
#include <poll.h>
#include <sys/types.h>

extern "C" {

// A virtual device node. Every operation returns its result or a negative errno.
struct fp_kernel_node {
  // Returns a new real descriptor that stands for one open of the node.
  int (*open)(int flags);
  int (*ioctl)(int fd, unsigned long request, unsigned long arg);
  ssize_t (*write)(int fd, const void* buf, size_t size);
  // Forgets the descriptor's state; the seam closes the descriptor itself.
  void (*release)(int fd);
  // Optional: the events a node reports for its descriptor, from those the
  // kernel reported for it (a node may turn a wake-up into POLLERR).
  short (*poll_events)(int fd, short revents);
  // Optional: called by fp_kernel_poll on the polling thread just before it
  // blocks on one of the node's descriptors.
  void (*poll_enter)(int fd);
};

// Serves `device_path` with `node` from now on (null removes it). The record
// must outlive its registration. "/dev/uinput" is registered from the start.
// Returns 0, or -ENOSPC when the table of nodes is full.
int fp_kernel_register_node(const char* device_path, const struct fp_kernel_node* node);

int fp_kernel_open(const char* device_path, int flags);
int fp_kernel_ioctl(int fd, unsigned long request, unsigned long arg);
ssize_t fp_kernel_write(int fd, const void* buf, size_t size);
int fp_kernel_close(int fd);
// poll(2) over any descriptors; node descriptors report their node's events.
int fp_kernel_poll(struct pollfd* fds, nfds_t count, int timeout_ms);

// Test seam: the next fp_kernel_poll fails at once with `err` (a negative
// errno, e.g. -EINTR) without polling; 0 clears.
void fp_kernel_fail_next_poll(int err);
}
