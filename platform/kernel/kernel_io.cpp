/*
 * Routes system calls on device nodes either to an in-process virtual node or to the host kernel.
 * A table of up to eight path and node pairs is searched by fp_kernel_open. When a node serves the
 * path, its descriptor is recorded against that node, so ioctl, write, close and poll find the
 * node from the descriptor alone. Other paths are resolved below the device root and opened for
 * real; their descriptors never enter the table and their calls pass straight through. One mutex
 * guards the table, and node callbacks run outside it.
 */
#include "kernel/kernel_io.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fp/devroot.h"

extern "C" const struct fp_kernel_node* uinput_sink_node(void);

namespace {

// A node descriptor at or above this bound cannot index by_fd, so fp_kernel_open releases it,
// closes it and fails with EMFILE.
constexpr int kMaxNodes = 8;
constexpr int kMaxDescriptors = 1024;

struct Registry {
  std::mutex mu;
  char paths[kMaxNodes][256] = {};
  const fp_kernel_node* nodes[kMaxNodes] = {};
  // The node behind each open descriptor that a node handed out.
  const fp_kernel_node* by_fd[kMaxDescriptors] = {};
  // Slot 0 is filled here, so "/dev/uinput" is served before any call to fp_kernel_register_node.
  Registry() {
    strcpy(paths[0], "/dev/uinput");
    nodes[0] = uinput_sink_node();
  }
};

Registry& registry() {
  // Allocated on first use and never destroyed, so registrations made during static initialisation
  // (as vorantis_node.cpp does) find it ready.
  static Registry* r = new Registry;
  return *r;
}

const fp_kernel_node* node_of(int fd) {
  // Out-of-range descriptors, -1 included, count as kernel descriptors, so the real system call
  // reports the error itself.
  if (fd < 0 || fd >= kMaxDescriptors) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.by_fd[fd];
}

std::atomic<int> g_fail_next_poll{0};

// Turns a node's negative errno into the system-call form: fail(-EACCES) sets errno to EACCES and
// returns -1.
int fail(int negative_errno) {
  errno = -negative_errno;
  return -1;
}

}  // namespace

extern "C" int fp_kernel_register_node(const char* device_path, const struct fp_kernel_node* node) {
  // Paths must fit 255 characters plus the terminator. A path already present has its node
  // replaced in place, and null frees that slot. Null for an unknown path does nothing and returns
  // 0.
  if (device_path == nullptr || strlen(device_path) >= sizeof(Registry::paths[0])) return -EINVAL;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  int free_slot = -1;
  for (int i = 0; i < kMaxNodes; ++i) {
    if (r.nodes[i] != nullptr && strcmp(r.paths[i], device_path) == 0) {
      r.nodes[i] = node;
      return 0;
    }
    if (r.nodes[i] == nullptr && free_slot < 0) free_slot = i;
  }
  if (node == nullptr) return 0;
  if (free_slot < 0) return -ENOSPC;
  strcpy(r.paths[free_slot], device_path);
  r.nodes[free_slot] = node;
  return 0;
}

extern "C" int fp_kernel_open(const char* device_path, int flags) {
  if (device_path == nullptr) return fail(-EFAULT);
  const fp_kernel_node* node = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (int i = 0; i < kMaxNodes; ++i) {
      if (r.nodes[i] != nullptr && strcmp(r.paths[i], device_path) == 0) node = r.nodes[i];
    }
  }
  if (node == nullptr) {
    char host[4096];
    int rc = fp_device_path(device_path, host, sizeof host);
    // A nonzero result is treated as a negative errno.
    if (rc != 0) return fail(rc);
    return open(host, flags | O_CLOEXEC);
  }
  int fd = node->open(flags);
  if (fd < 0) return fail(fd);
  if (fd >= kMaxDescriptors) {
    node->release(fd);
    close(fd);
    return fail(-EMFILE);
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.by_fd[fd] = node;
  return fd;
}

extern "C" int fp_kernel_ioctl(int fd, unsigned long request, unsigned long arg) {
  const fp_kernel_node* node = node_of(fd);
  if (node == nullptr) return ioctl(fd, request, arg);
  int rc = node->ioctl(fd, request, arg);
  return rc < 0 ? fail(rc) : rc;
}

extern "C" ssize_t fp_kernel_write(int fd, const void* buf, size_t size) {
  const fp_kernel_node* node = node_of(fd);
  if (node == nullptr) return write(fd, buf, size);
  ssize_t rc = node->write(fd, buf, size);
  return rc < 0 ? fail(static_cast<int>(rc)) : rc;
}

// The node forgets the descriptor before the table entry is cleared and the real descriptor
// closed, so its state never outlives the descriptor number.
extern "C" int fp_kernel_close(int fd) {
  const fp_kernel_node* node = node_of(fd);
  if (node != nullptr) {
    node->release(fd);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.by_fd[fd] = nullptr;
  }
  return close(fd);
}

extern "C" void fp_kernel_fail_next_poll(int err) { g_fail_next_poll.store(err); }

extern "C" int fp_kernel_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  if (fds == nullptr && count != 0) return fail(-EFAULT);
  // exchange consumes the injected error, so only one poll fails.
  int injected = g_fail_next_poll.exchange(0);
  if (injected != 0) return fail(injected);
  for (nfds_t i = 0; i < count; ++i) {
    const fp_kernel_node* node = node_of(fds[i].fd);
    if (node != nullptr && node->poll_enter != nullptr) node->poll_enter(fds[i].fd);
  }
  int rc = poll(fds, count, timeout_ms);
  // A timeout (0) or a failure (-1 with errno) is returned as poll gave it, without consulting the
  // nodes.
  if (rc <= 0) return rc;
  // Node callbacks may make system calls of their own, so errno is restored to what poll left.
  int saved = errno;
  int ready = 0;
  // The count is rebuilt because a node may change an entry's events. For example, if two entries
  // were ready and one node turned its events into 0, the result is 1.
  for (nfds_t i = 0; i < count; ++i) {
    const fp_kernel_node* node = node_of(fds[i].fd);
    if (node != nullptr && node->poll_events != nullptr && fds[i].revents != 0) {
      fds[i].revents = node->poll_events(fds[i].fd, fds[i].revents);
    }
    ready += fds[i].revents != 0 ? 1 : 0;
  }
  errno = saved;
  return ready;
}
