/*
 * Serves the sensor node in process, registered with the kernel seam during static initialisation.
 * Each open is an epoll set that always holds its own cancel eventfd and, while armed, the
 * simulated board's interrupt descriptor. A poll on the handed-out descriptor therefore wakes when
 * either becomes readable. node_ioctl records calls that reach an open descriptor, failed ones
 * included, and dispatches them to serve under one mutex. node_poll_events then turns a readable
 * result of a cancelled open into POLLERR, and the extern "C" functions below reset the node,
 * inject faults and read back what it recorded.
 */
#include "kernel/vorantis_node.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "kernel/kernel_io.h"
#include "sim/fp_sim.h"

namespace {

// One open of the node. Its descriptor is an epoll set: the board's
// interrupt descriptor is in it while the interrupt is armed, and the
// open's own cancel eventfd always.
struct Open {
  int fd = -1;         // the epoll set handed out
  int cancel_fd = -1;  // eventfd written by VORANTIS_IOC_CANCEL_WAIT
  // True while the interrupt descriptor is in the epoll set.
  bool armed = false;
  // Set by VORANTIS_IOC_CANCEL_WAIT and cleared only by arm, so every poll until the next arming
  // reports POLLERR.
  bool cancelled = false;
};

struct Node {
  std::mutex mu;
  std::vector<Open> opens;
  std::vector<vorantis_node_call> calls;
  int fail_open = 0;
  unsigned long fail_request = 0;
  int fail_request_err = 0;
  int32_t screen = 1;
  bool have_info = false;
  vorantis_device_info info{};
  vorantis_node_poll_hook hook = nullptr;
  void* hook_context = nullptr;
};

Node& node() {
  // Never destroyed and built on first use, so it is ready however early a call arrives.
  static Node* n = new Node;
  return *n;
}

Open* find_open(Node& n, int fd) {
  for (Open& o : n.opens) {
    if (o.fd == fd) return &o;
  }
  return nullptr;
}

void drain(int efd) {
  uint64_t v;
  // The eventfd is nonblocking, so the loop ends when its counter is zero instead of blocking.
  while (read(efd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
}

int arm(Open& o) {
  // Draining first means a cancel issued before this arming cannot wake the next wait.
  drain(o.cancel_fd);
  o.cancelled = false;
  // The interrupt descriptor is added only once, since adding a descriptor already in the set
  // fails. Re-arming an armed open only clears the cancellation. On failure (no interrupt
  // descriptor, or epoll_ctl refuses) the result is -EIO and armed stays false.
  if (!o.armed) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fp_sim_irq_fd();
    if (ev.data.fd < 0 || epoll_ctl(o.fd, EPOLL_CTL_ADD, ev.data.fd, &ev) != 0) return -EIO;
    o.armed = true;
  }
  return 0;
}

void disarm(Open& o) {
  // The cancel flag and eventfd are left as they were, so a cancelled open stays cancelled after
  // disarming.
  if (o.armed) epoll_ctl(o.fd, EPOLL_CTL_DEL, fp_sim_irq_fd(), nullptr);
  o.armed = false;
}

int node_open(int /*flags*/) {
  Node& n = node();
  std::lock_guard<std::mutex> lock(n.mu);
  // Unlike the uinput sink, this switch holds a negative errno and is returned as it is. It is
  // cleared, so only one open fails.
  if (n.fail_open != 0) {
    int err = n.fail_open;
    n.fail_open = 0;
    return err;
  }
  Open o;
  o.fd = epoll_create1(EPOLL_CLOEXEC);
  if (o.fd < 0) return -errno;
  o.cancel_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = o.cancel_fd;
  if (o.cancel_fd < 0 || epoll_ctl(o.fd, EPOLL_CTL_ADD, o.cancel_fd, &ev) != 0) {
    // errno is read before the closes below, which could change it.
    int err = -errno;
    if (o.cancel_fd >= 0) close(o.cancel_fd);
    close(o.fd);
    return err;
  }
  n.opens.push_back(o);
  return o.fd;
}

// Unknown descriptors are ignored. The epoll descriptor itself is closed by the seam after this
// returns.
void node_release(int fd) {
  Node& n = node();
  std::lock_guard<std::mutex> lock(n.mu);
  for (size_t i = 0; i < n.opens.size(); ++i) {
    if (n.opens[i].fd == fd) {
      disarm(n.opens[i]);
      close(n.opens[i].cancel_fd);
      n.opens.erase(n.opens.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Treats the ioctl argument as a pointer to the caller's 32-bit words.
int32_t* word(unsigned long arg) { return reinterpret_cast<int32_t*>(arg); }

// The driver's work for one ioctl; called with the node's lock held.
int serve(Node& n, Open& o, unsigned long request, unsigned long arg) {
  switch (request) {
    case VORANTIS_IOC_INIT:
      // Initialising the driver brings the bus up: the SPI clock is on
      // whatever gate the last user of the node left (a HAL that ended
      // after the sensor's deep sleep leaves it off, and its successor's
      // INIT must reach the chip).
      fp_sim_spi_clock_gate(1);
      return 0;
    case VORANTIS_IOC_CMD_01:
    // Accepted with no effect beyond the record node_ioctl keeps.
    case VORANTIS_IOC_CMD_08:
    case VORANTIS_IOC_REPORT_KEY:
      return 0;
    case VORANTIS_IOC_RESET:
      fp_sim_reset_pulse();
      return 0;
    case VORANTIS_IOC_ENABLE_IRQ:
      return arm(o);
    case VORANTIS_IOC_GET_IRQ_LEVEL:
      *word(arg) = fp_sim_irq_level();
      return 0;
    case VORANTIS_IOC_DISABLE_SPI_CLK:
      fp_sim_spi_clock_gate(0);
      return 0;
    case VORANTIS_IOC_ENABLE_SPI_CLK:
      fp_sim_spi_clock_gate(1);
      return 0;
    case VORANTIS_IOC_REMOVE:
      // Only the interrupt is disarmed; the open and its cancel state remain.
      disarm(o);
      return 0;
    case VORANTIS_IOC_CANCEL_WAIT: {
      // Each call adds 1 to the eventfd counter, keeping the epoll set readable until the next
      // arming drains it.
      o.cancelled = true;
      uint64_t one = 1;
      return write(o.cancel_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : -errno;
    }
    case VORANTIS_IOC_GET_SCREEN_STATUS:
      *word(arg) = n.screen;
      return 0;
    case VORANTIS_IOC_DEVICE_INFO:
      // Copies the whole 44-byte record from the caller. have_info then stays true until
      // vorantis_node_reset.
      memcpy(&n.info, reinterpret_cast<const void*>(arg), sizeof n.info);
      n.have_info = true;
      return 0;
    default:
      return -ENOTTY;
  }
}

int node_ioctl(int fd, unsigned long request, unsigned long arg) {
  Node& n = node();
  std::lock_guard<std::mutex> lock(n.mu);
  Open* o = find_open(n, fd);
  // A descriptor of no open is not recorded.
  if (o == nullptr) return -EBADF;
  vorantis_node_call call{request, 0, 0, 0};
  // A null argument is recorded with EFAULT without serving the call or consuming the fault
  // switch.
  if (arg == 0) {
    call.result = -EFAULT;
  } else {
    // The first word is read for every request; for VORANTIS_IOC_DEVICE_INFO it is the first four
    // bytes of the name.
    call.value = *word(arg);
    if (request == VORANTIS_IOC_REPORT_KEY) call.value2 = word(arg)[1];
    // For example, after vorantis_node_fail_ioctl(VORANTIS_IOC_RESET, -EIO), the next RESET is
    // recorded with -EIO and sends no reset pulse, and the one after it pulses.
    if (n.fail_request_err != 0 && n.fail_request == request) {
      call.result = n.fail_request_err;
      n.fail_request_err = 0;
    } else {
      call.result = serve(n, *o, request, arg);
    }
  }
  n.calls.push_back(call);
  return call.result;
}

// Writes are refused with EINVAL.
ssize_t node_write(int /*fd*/, const void* /*buf*/, size_t /*size*/) { return -EINVAL; }

void node_poll_enter(int fd) {
  vorantis_node_poll_hook hook;
  void* context;
  {
    Node& n = node();
    std::lock_guard<std::mutex> lock(n.mu);
    if (find_open(n, fd) == nullptr) return;
    hook = n.hook;
    context = n.hook_context;
  }
  // The hook runs after the lock is released, so it can call back into the node (for example a
  // CANCEL_WAIT ioctl) without deadlocking on the non-recursive mutex. Descriptors of no open
  // never reach the hook.
  if (hook != nullptr) hook(context);
}

short node_poll_events(int fd, short revents) {
  Node& n = node();
  std::lock_guard<std::mutex> lock(n.mu);
  Open* o = find_open(n, fd);
  // A cancelled wait is an error condition on the descriptor, whatever the line.
  if (o != nullptr && o->cancelled && (revents & POLLIN) != 0) return static_cast<short>((revents & ~POLLIN) | POLLERR);
  return revents;
}

const fp_kernel_node kNode = {node_open, node_ioctl, node_write, node_release, node_poll_events, node_poll_enter};

struct Registration {
  // Registers the node while static objects are constructed, so the path is served before main.
  Registration() { fp_kernel_register_node(VORANTIS_DEVICE_PATH, &kNode); }
} g_registration;

// Runs `f` on the node with its lock held.
template <typename F>
auto locked(F f) {
  Node& n = node();
  std::lock_guard<std::mutex> lock(n.mu);
  return f(n);
}

}  // namespace

extern "C" void vorantis_node_reset(void) {
  // Open descriptors, their arming and cancel flags are left untouched, so descriptors still open
  // keep working across a reset.
  locked([](Node& n) {
    n.calls.clear();
    n.fail_open = 0;
    n.fail_request = 0;
    n.fail_request_err = 0;
    n.screen = 1;
    n.have_info = false;
    n.info = vorantis_device_info{};
    n.hook = nullptr;
    n.hook_context = nullptr;
  });
}

extern "C" void vorantis_node_fail_open(int err) {
  locked([err](Node& n) { n.fail_open = err; });
}

extern "C" void vorantis_node_fail_ioctl(unsigned long request, int err) {
  locked([=](Node& n) {
    n.fail_request = request;
    n.fail_request_err = err;
  });
}

extern "C" void vorantis_node_set_screen_status(int32_t state) {
  locked([state](Node& n) { n.screen = state; });
}

extern "C" size_t vorantis_node_call_count(void) {
  return locked([](Node& n) { return n.calls.size(); });
}

extern "C" int vorantis_node_call_at(size_t index, struct vorantis_node_call* out) {
  return locked([=](Node& n) {
    // Returns -EINVAL for a null out or an index past the end.
    if (out == nullptr || index >= n.calls.size()) return -EINVAL;
    *out = n.calls[index];
    return 0;
  });
}

extern "C" size_t vorantis_node_count(unsigned long request) {
  return locked([request](Node& n) {
    size_t count = 0;
    // Failed calls count too, since every recorded call is kept.
    for (const auto& c : n.calls) count += c.request == request ? 1 : 0;
    return count;
  });
}

extern "C" int vorantis_node_device_info(struct vorantis_device_info* out) {
  return locked([out](Node& n) {
    if (!n.have_info) return -ENOENT;
    // With a null out, the result still reports whether a record was passed.
    if (out != nullptr) *out = n.info;
    return 0;
  });
}

extern "C" int vorantis_node_open_count(void) {
  return locked([](Node& n) { return static_cast<int>(n.opens.size()); });
}

extern "C" int vorantis_node_armed_count(void) {
  return locked([](Node& n) {
    int armed = 0;
    for (const Open& o : n.opens) armed += o.armed ? 1 : 0;
    return armed;
  });
}

extern "C" void vorantis_node_set_poll_hook(vorantis_node_poll_hook hook, void* context) {
  locked([=](Node& n) {
    n.hook = hook;
    n.hook_context = context;
  });
}
