// The extension socket primitives over real UNIX sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extension_socket.h"
#include "fp/devroot.h"
#include "hal_test_util.h"
#include "jni_util.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// A connected pair: `ours` wrapped as a record, `peer` a plain descriptor.
struct Pair {
  extension_socket* ours = nullptr;
  int peer = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = extension_socket_from_sockfd(sv[0]);
    peer = sv[1];
  }
  ~Pair() {
    remove_extension_socket(ours);
    if (peer >= 0) close(peer);
  }
  void close_peer() {
    close(peer);
    peer = -1;
  }
};

// Connects to a socket file whose host path may be longer than an address
// holds, through the descriptor of its folder.
int connect_host(const std::string& host) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string folder = host.substr(0, host.rfind('/'));
  int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir, host.substr(host.rfind('/') + 1).c_str());
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(dir);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(HalSocket, ListeningSocketPathLimit) {
  fp::test::DeviceRoot root;
  ASSERT_EQ(fp_device_mkdirs("/data/vorantis"), 0);
  // 108 bytes or more: refused.
  std::string too_long = "/data/vorantis/" + std::string(108 - 15, 's');
  ASSERT_EQ(too_long.size(), 108u);
  android_log_capture_clear();
  errno = 0;
  EXPECT_EQ(extension_socket_create(too_long.c_str()), nullptr);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, " extension_socket socket path too long"), 1u);

  // 107 bytes are accepted, although the device root makes the host path longer.
  std::string dir = "/data/vorantis/" + std::string(80, 'd');
  ASSERT_EQ(fp_device_mkdirs(dir.c_str()), 0);
  std::string ok = dir + "/" + std::string(107 - dir.size() - 1, 'k');
  ASSERT_EQ(ok.size(), 107u);
  const int32_t before = get_malloc_cnt();
  extension_socket* listener = extension_socket_create(ok.c_str());
  ASSERT_NE(listener, nullptr);
  EXPECT_GE(listener->sockfd, 0);
  EXPECT_GE(listener->cancel_read, 0);
  EXPECT_GE(listener->cancel_write, 0);
  EXPECT_NE(fcntl(listener->sockfd, F_GETFL) & O_NONBLOCK, 0);

  int client = connect_host(root.host(ok));
  ASSERT_GE(client, 0);
  EXPECT_EQ(poll_extension_socket(listener, POLLIN), POLLIN);
  extension_socket* conn = extension_socket_accept(listener);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(fcntl(conn->sockfd, F_GETFL) & O_NONBLOCK, 0);  // the connection keeps blocking mode
  const uint32_t word = 0x00C03D06;
  ASSERT_EQ(write(client, &word, 4), 4);
  uint32_t got = 0;
  EXPECT_EQ(extension_socket_get(conn, &got, 4), 0);
  EXPECT_EQ(got, word);
  close(client);
  remove_extension_socket(conn);
  // No connection waiting: accept fails at once (the listener does not block).
  EXPECT_EQ(extension_socket_accept(listener), nullptr);
  remove_extension_socket(listener);
  remove_extension_socket(nullptr);
  EXPECT_EQ(get_malloc_cnt(), before);
}

TEST(HalSocket, ExactLengthGetAndPut) {
  Pair p;
  ASSERT_NE(p.ours, nullptr);
  // The peer delivers a message in pieces; get returns only when all is in.
  auto writer = std::async(std::launch::async, [&] {
    const char part1[] = "abc";
    const char part2[] = "defgh";
    EXPECT_EQ(write(p.peer, part1, 3), 3);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(write(p.peer, part2, 5), 5);
  });
  char buf[9] = {};
  EXPECT_EQ(extension_socket_get(p.ours, buf, 8), 0);
  EXPECT_STREQ(buf, "abcdefgh");
  writer.get();

  // A put larger than the socket buffers goes out whole while the peer
  // reads slowly.
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> in;
    uint8_t chunk[7000];
    while (in.size() < big.size()) {
      ssize_t n = read(p.peer, chunk, sizeof chunk);
      if (n <= 0) break;
      in.insert(in.end(), chunk, chunk + n);
    }
    return in;
  });
  EXPECT_EQ(extension_socket_put(p.ours, big.data(), big.size()), 0);
  EXPECT_EQ(reader.get(), big);

  // A byte array: the u32 length, then the bytes; length 0 writes the length only.
  const uint8_t bytes[3] = {7, 8, 9};
  EXPECT_EQ(extension_socket_write_byte_array(p.ours, bytes, 3), 0);
  EXPECT_EQ(extension_socket_write_byte_array(p.ours, nullptr, 0), 0);
  uint8_t in[16];
  ssize_t n = recv(p.peer, in, sizeof in, MSG_DONTWAIT);
  ASSERT_EQ(n, 11);
  const uint8_t want[11] = {3, 0, 0, 0, 7, 8, 9, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(in, want, 11), 0);
}

TEST(HalSocket, CancellationWakesOneWait) {
  Pair p;
  // A cancel issued before the wait makes it return at once.
  EXPECT_EQ(extension_socket_cancel(p.ours), 0);
  uint32_t v = 0;
  EXPECT_EQ(extension_socket_get(p.ours, &v, 4), FP_HAL_CANCELLED);

  // A blocked get is woken by a cancel from another thread.
  auto blocked = std::async(std::launch::async, [&] { return extension_socket_get(p.ours, &v, 4); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(extension_socket_cancel(p.ours), 0);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), FP_HAL_CANCELLED);

  // The byte was consumed: the next wait blocks until data comes.
  auto next = std::async(std::launch::async, [&] { return extension_socket_get(p.ours, &v, 4); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  const uint32_t word = 42;
  ASSERT_EQ(write(p.peer, &word, 4), 4);
  EXPECT_EQ(next.get(), 0);
  EXPECT_EQ(v, 42u);

  // A blocked put (the peer does not read) is woken the same way.
  std::vector<uint8_t> big(4 << 20);
  auto put = std::async(std::launch::async, [&] { return extension_socket_put(p.ours, big.data(), big.size()); });
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(extension_socket_cancel(p.ours), 0);
  ASSERT_EQ(put.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(put.get(), FP_HAL_CANCELLED);
}

TEST(HalSocket, PeerClosingMidMessage) {
  // SIGPIPE keeps its default action (ending the process): a write to a
  // closed peer must still be an ordinary error.
  signal(SIGPIPE, SIG_DFL);
  {
    Pair p;
    const uint32_t half = 0x11223344;
    ASSERT_EQ(write(p.peer, &half, 4), 4);
    p.close_peer();
    uint8_t buf[8];
    EXPECT_EQ(extension_socket_get(p.ours, buf, 8), FP_HAL_NOT_DONE);
  }
  {
    Pair p;
    p.close_peer();
    std::vector<uint8_t> data(64 << 10, 1);
    int32_t rc = extension_socket_put(p.ours, data.data(), data.size());
    EXPECT_TRUE(rc == -EPIPE || rc == FP_HAL_HANGUP) << rc;
    rc = extension_socket_write_byte_array(p.ours, data.data(), 16);
    EXPECT_TRUE(rc == -EPIPE || rc == FP_HAL_HANGUP) << rc;
    EXPECT_LT(extension_socket_send_fd(p.ours, 0), 0);
    // Only hang-up on the socket, none of the requested events: 16.
    EXPECT_EQ(poll_extension_socket(p.ours, POLLPRI), FP_HAL_HANGUP);
  }
  EXPECT_EQ(extension_socket_from_sockfd(-1), nullptr);
}

TEST(HalSocket, OutOfMemoryGivesNoRecordAndKeepsNoDescriptor) {
  fp::test::DeviceRoot root;
  ASSERT_EQ(fp_device_mkdirs("/data/vorantis"), 0);
  auto open_descriptors = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
  };
  const int before = open_descriptors();
  // A record that cannot be allocated opens nothing (the allocator's counter
  // counts the failed attempt, as it always has; descriptors must not leak).
  fp_malloc_fail_nth(1);
  EXPECT_EQ(extension_socket_create("/data/vorantis/socket"), nullptr);
  extension_socket* listener = extension_socket_create("/data/vorantis/socket");
  ASSERT_NE(listener, nullptr);
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", root.host("/data/vorantis/socket").c_str());
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(poll_extension_socket(listener, POLLIN), POLLIN);
  fp_malloc_fail_nth(1);
  EXPECT_EQ(extension_socket_accept(listener), nullptr);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  fp_malloc_fail_nth(1);
  EXPECT_EQ(extension_socket_from_sockfd(sv[0]), nullptr);
  close(sv[0]);
  close(sv[1]);
  close(client);
  remove_extension_socket(listener);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(HalSocket, DescriptorReachesAPythonClient) {
  fp::test::DeviceRoot root;
  ASSERT_EQ(fp_device_mkdirs("/data/vorantis"), 0);
  extension_socket* listener = extension_socket_create("/data/vorantis/socket");
  ASSERT_NE(listener, nullptr);
  const std::string host = root.host("/data/vorantis/socket");
  ASSERT_LT(host.size(), 108u);

  // The descriptor to pass: a file with known content.
  const std::string file = root.host("/data/vorantis/payload");
  fp::test::write_file(file, {'d', 'a', 't', 'a', '-', 's', 'o', 'c', 'k', 'e', 't'});
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  auto client = std::async(std::launch::async, [&] {
    std::string out;
    int rc = fp::test::run_command(fp::test::python3() + " " + fp::test::hal_test_dir() + "/recv_fd_client.py '" + host +
                                       "'",
                                   {}, &out);
    return std::make_pair(rc, out);
  });
  ASSERT_EQ(poll_extension_socket(listener, POLLIN), POLLIN);
  extension_socket* conn = extension_socket_accept(listener);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(extension_socket_send_fd(conn, fd), 0);
  auto [rc, out] = client.get();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "bytes=1 fds=1 content=data-socket\n");
  close(fd);
  remove_extension_socket(conn);
  remove_extension_socket(listener);
}
