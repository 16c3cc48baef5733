// "/dev/vorantis" on the host: its ioctl numbers, the interrupt line of the
// virtual board behind a pollable descriptor, the cancel that wakes a poll,
// and the board's reset line and SPI clock gate.
#include <gtest/gtest.h>

#include <linux/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <thread>

#include "kernel/kernel_io.h"
#include "kernel/vorantis_node.h"
#include "sim/fp_sim.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The driver's numbers are _IOWR of type 0xF0 over the argument: a 32-bit
// word, the two words of a key report, or a pointer.
TEST(VorantisNode, IoctlNumbersAreTheIowrComputation) {
  // Each case pairs the header's constant with the number rebuilt from _IOWR, so a change to the
  // type byte, the command number or the argument type shows as a mismatch; for the two pointer
  // cases the size field is the size of a pointer, so those two numbers differ between 32-bit and
  // 64-bit builds.
  struct Case {
    unsigned long have;
    unsigned long want;
  } cases[] = {
      {VORANTIS_IOC_INIT, _IOWR(0xF0, 0x00, int32_t)},
      {VORANTIS_IOC_CMD_01, _IOWR(0xF0, 0x01, int32_t)},
      {VORANTIS_IOC_RESET, _IOWR(0xF0, 0x02, int32_t)},
      {VORANTIS_IOC_ENABLE_IRQ, _IOWR(0xF0, 0x03, int32_t)},
      {VORANTIS_IOC_GET_IRQ_LEVEL, _IOWR(0xF0, 0x05, int32_t)},
      {VORANTIS_IOC_DISABLE_SPI_CLK, _IOWR(0xF0, 0x06, int32_t)},
      {VORANTIS_IOC_ENABLE_SPI_CLK, _IOWR(0xF0, 0x07, int32_t)},
      {VORANTIS_IOC_CMD_08, _IOWR(0xF0, 0x08, int32_t)},
      {VORANTIS_IOC_REPORT_KEY, _IOWR(0xF0, 0x0A, vorantis_key_report)},
      {VORANTIS_IOC_REMOVE, _IOWR(0xF0, 0x0C, int32_t)},
      {VORANTIS_IOC_CANCEL_WAIT, _IOWR(0xF0, 0x0D, int32_t)},
      {VORANTIS_IOC_GET_SCREEN_STATUS, _IOWR(0xF0, 0x13, int32_t*)},
      {VORANTIS_IOC_DEVICE_INFO, _IOWR(0xF0, 0x30, vorantis_device_info*)},
  };
  // The wanted number is printed in hex when a case fails.
  for (const auto& c : cases) EXPECT_EQ(c.have, c.want) << std::hex << c.want;
}

// Every test starts from a reset node with the simulated chip installed and one descriptor open
// read-write, and the node is reset again after the close, so each test sees the open and armed
// counts from a reset state.
class Node : public ::testing::Test {
 protected:
  void SetUp() override {
    vorantis_node_reset();
    fp_sim_install(0x0415, 23);
    fd_ = fp_kernel_open(VORANTIS_DEVICE_PATH, O_RDWR);
    // An assertion failure here stops the test before its body runs with a bad descriptor.
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The guard lets a test close the descriptor itself and set fd_ to -1, as
    // FailuresFollowTheSystemCalls does.
    if (fd_ >= 0) fp_kernel_close(fd_);
    vorantis_node_reset();
  }
  // Every request here takes its argument by address, so the word is copied into a local and its
  // address is passed as the unsigned long argument; the default of 0 is what most calls below
  // send.
  int ioctl_word(unsigned long request, int32_t value = 0) {
    int32_t v = value;
    return fp_kernel_ioctl(fd_, request, reinterpret_cast<unsigned long>(&v));
  }
  // Returns the revents only when the poll reports a ready descriptor; a timeout and an error both
  // give 0. A timeout of 0 probes without waiting and -1 blocks until something wakes the poll.
  short poll_now(int timeout_ms) {
    struct pollfd p = {fd_, POLLIN | POLLERR | POLLHUP, 0};
    int rc = fp_kernel_poll(&p, 1, timeout_ms);
    return rc > 0 ? p.revents : 0;
  }
  int fd_ = -1;
};

// The raised line alone does not make the descriptor readable: POLLIN appears only after
// ENABLE_IRQ arms it, while GET_IRQ_LEVEL reports the raw line whether armed or not.
TEST_F(Node, ArmedDescriptorIsReadableWhileTheLineIsHigh) {
  EXPECT_EQ(poll_now(0), 0);
  fp_sim_fault_spurious_irq(0x01);  // raises the line
  EXPECT_EQ(fp_sim_irq_level(), 1);
  EXPECT_EQ(poll_now(0), 0) << "not armed yet";
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_ENABLE_IRQ), 0);
  EXPECT_EQ(vorantis_node_armed_count(), 1);
  EXPECT_EQ(poll_now(0), POLLIN);
  int32_t level = -1;
  ASSERT_EQ(fp_kernel_ioctl(fd_, VORANTIS_IOC_GET_IRQ_LEVEL, reinterpret_cast<unsigned long>(&level)), 0);
  EXPECT_EQ(level, 1);
  // A reset of the chip lowers the line.
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_RESET), 0);
  // The simulator counts each reset, which shows that the ioctl reached the chip.
  EXPECT_EQ(fp_sim_reset_count(), 1u);
  EXPECT_EQ(poll_now(0), 0);
}

TEST_F(Node, InterruptWakesABlockedPoll) {
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_ENABLE_IRQ), 0);
  // The waiter blocks with an infinite timeout on its own thread; the 50 ms check shows it really
  // is blocked before the interrupt is raised.
  auto waiter = std::async(std::launch::async, [this] { return poll_now(-1); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  fp_sim_fault_spurious_irq(0x01);
  // The 10 s bound turns a lost wake-up into a failure instead of a hung run.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), POLLIN);
}

TEST_F(Node, CancelWakesABlockedPollWithAnErrorUntilTheNextArming) {
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_ENABLE_IRQ), 0);
  auto waiter = std::async(std::launch::async, [this] { return poll_now(-1); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // The cancel comes from a different thread than the blocked poll, and it wakes that poll with
  // POLLERR rather than POLLIN.
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_CANCEL_WAIT), 0);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), POLLERR);
  EXPECT_EQ(poll_now(0), POLLERR) << "the cancel stays until the next arming";
  fp_sim_fault_spurious_irq(0x01);
  EXPECT_EQ(poll_now(0), POLLERR) << "a cancelled wait is an error whatever the line";
  // Re-arming clears the cancel, and the line raised while cancelled is still high, so the next
  // probe gives POLLIN.
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_ENABLE_IRQ), 0);
  EXPECT_EQ(poll_now(0), POLLIN);
}

TEST_F(Node, ClockGateScreenStateAndDeviceRecord) {
  // Each gate request takes effect by the time the ioctl returns, as the simulator's clock state
  // read straight after shows.
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_DISABLE_SPI_CLK), 0);
  EXPECT_EQ(fp_sim_spi_clock_gated_on(), 0);
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_ENABLE_SPI_CLK), 0);
  EXPECT_EQ(fp_sim_spi_clock_gated_on(), 1);
  // The driver's initialisation brings a bus that the last user left gated
  // back up.
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_DISABLE_SPI_CLK), 0);
  ASSERT_EQ(ioctl_word(VORANTIS_IOC_INIT), 0);
  EXPECT_EQ(fp_sim_spi_clock_gated_on(), 1);

  // The screen status is set on the node side and read back through the request that takes a
  // pointer.
  vorantis_node_set_screen_status(0);
  int32_t screen = -1;
  ASSERT_EQ(fp_kernel_ioctl(fd_, VORANTIS_IOC_GET_SCREEN_STATUS, reinterpret_cast<unsigned long>(&screen)), 0);
  EXPECT_EQ(screen, 0);

  // The record written through DEVICE_INFO is read back from the node and compared byte for byte
  // with what was sent.
  vorantis_device_info info = {"pellmar_fp", 0xAA, "1001"};
  ASSERT_EQ(fp_kernel_ioctl(fd_, VORANTIS_IOC_DEVICE_INFO, reinterpret_cast<unsigned long>(&info)), 0);
  vorantis_device_info seen{};
  ASSERT_EQ(vorantis_node_device_info(&seen), 0);
  EXPECT_EQ(memcmp(&seen, &info, sizeof info), 0);

  // The node keeps a log of calls; the newest entry, at call_count() - 1, carries both words of
  // the key report as value and value2.
  vorantis_key_report key{8, 1};
  ASSERT_EQ(fp_kernel_ioctl(fd_, VORANTIS_IOC_REPORT_KEY, reinterpret_cast<unsigned long>(&key)), 0);
  vorantis_node_call call{};
  ASSERT_EQ(vorantis_node_call_at(vorantis_node_call_count() - 1, &call), 0);
  EXPECT_EQ(call.request, VORANTIS_IOC_REPORT_KEY);
  EXPECT_EQ(call.value, 8);
  EXPECT_EQ(call.value2, 1);
}

TEST_F(Node, FailuresFollowTheSystemCalls) {
  errno = 0;
  // With a null argument the node fails with EFAULT even for a request it does not know, so the
  // pointer is checked before the request is looked up; with a valid pointer the same request
  // gives ENOTTY.
  EXPECT_EQ(fp_kernel_ioctl(fd_, 0xC004F0FF, 0), -1);  // a null argument
  EXPECT_EQ(errno, EFAULT);
  int32_t v = 0;
  EXPECT_EQ(fp_kernel_ioctl(fd_, 0xC004F0FF, reinterpret_cast<unsigned long>(&v)), -1);
  EXPECT_EQ(errno, ENOTTY);
  // The injected failure is a negative errno, which surfaces as -1 with errno set, and it hits
  // only the next ENABLE_IRQ: the call after it succeeds.
  vorantis_node_fail_ioctl(VORANTIS_IOC_ENABLE_IRQ, -EIO);
  EXPECT_EQ(ioctl_word(VORANTIS_IOC_ENABLE_IRQ), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(ioctl_word(VORANTIS_IOC_ENABLE_IRQ), 0);
  // A failed open adds nothing to the open count, which stays at the fixture's one descriptor
  // until that descriptor is closed.
  vorantis_node_fail_open(-ENODEV);
  EXPECT_EQ(fp_kernel_open(VORANTIS_DEVICE_PATH, O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(vorantis_node_open_count(), 1);
  fp_kernel_close(fd_);
  fd_ = -1;
  EXPECT_EQ(vorantis_node_open_count(), 0);
}

}  // namespace
