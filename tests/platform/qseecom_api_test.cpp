// The QSEECom client library over the TA loader: start, information, send,
// shutdown, the area checks and the test seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qseecom/QSEEComAPI.h"
#include "test_support.h"

namespace {

// Byte by byte little-endian read, so the check does not depend on host order or alignment.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

class QseecomApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting before and after each test keeps switches armed by one test out of the next.
    qseecom_test_reset();
    root_.install_image("loader_probe", "/vendor/etc/firmware");
  }
  void TearDown() override { qseecom_test_reset(); }
  fp::test::DeviceRoot root_;
};

TEST_F(QseecomApi, StartDescribeSendAndShutDown) {
  // Counting relative to the sessions open before the start keeps the check valid whatever the
  // library already holds.
  int before = qseecom_test_open_sessions();
  QSEECom_handle* h = nullptr;
  ASSERT_EQ(QSEECom_start_app(&h, "/vendor/etc/firmware", "loader_probe", 0x2000), 0);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->shared_buffer, nullptr);
  EXPECT_EQ(qseecom_test_open_sessions(), before + 1);

  qseecom_app_info info{};
  ASSERT_EQ(QSEECom_get_app_info(h, &info), 0);
  EXPECT_STREQ(info.name, "loader_probe");
  EXPECT_EQ(info.shared_buffer_size, 0x2000u);
  EXPECT_NE(info.app_id, 0u);

  memcpy(h->shared_buffer, "0123456789abcdef", 16);
  // The request sits in the lower half of the 0x2000 buffer and the response in the upper half;
  // the probe writes its served count at response offset 4 and echoes 16 request bytes at offset
  // 8.
  ASSERT_EQ(QSEECom_send_cmd(h, h->shared_buffer, 0x1000, h->shared_buffer + 0x1000, 0x1000), 0);
  EXPECT_EQ(le32(h->shared_buffer + 0x1000 + 4), 1u);  // commands served by this session
  EXPECT_EQ(memcmp(h->shared_buffer + 0x1000 + 8, "0123456789abcdef", 16), 0);

  ASSERT_EQ(QSEECom_shutdown_app(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qseecom_test_open_sessions(), before);
  // Shutdown set the caller's pointer to null, so a second shutdown through it is refused with
  // -EINVAL.
  EXPECT_EQ(QSEECom_shutdown_app(&h), -EINVAL);
}

TEST_F(QseecomApi, AreasMustLieInsideTheHandlesBuffer) {
  QSEECom_handle* a = nullptr;
  QSEECom_handle* b = nullptr;
  ASSERT_EQ(QSEECom_start_app(&a, "/vendor/etc/firmware", "loader_probe", 4096), 0);
  ASSERT_EQ(QSEECom_start_app(&b, "/vendor/etc/firmware", "loader_probe", 4096), 0);
  uint8_t* buf = a->shared_buffer;
  struct Case {
    void* req;
    uint32_t req_len;
    void* rsp;
    uint32_t rsp_len;
    int want;
  } cases[] = {
      {buf, 2048, buf + 2048, 2048, 0},
      {buf, 2048, buf + 2048, 2049, -EINVAL},            // response runs past the end
      {buf, 2049, buf + 2048, 1024, -EINVAL},            // areas overlap
      {b->shared_buffer, 64, buf + 2048, 64, -EINVAL},   // another session's buffer
      {buf, 64, b->shared_buffer, 64, -EINVAL},
  };
  for (const auto& c : cases) EXPECT_EQ(QSEECom_send_cmd(a, c.req, c.req_len, c.rsp, c.rsp_len), c.want);
  EXPECT_EQ(QSEECom_send_cmd(nullptr, buf, 16, buf + 64, 64), -EINVAL);
  EXPECT_EQ(QSEECom_shutdown_app(&a), 0);
  EXPECT_EQ(QSEECom_shutdown_app(&b), 0);
}

TEST_F(QseecomApi, StartFailuresLeaveNoHandle) {
  // The handle starts non-null, so the check below shows that a failed start writes null back.
  QSEECom_handle* h = reinterpret_cast<QSEECom_handle*>(0x1);
  EXPECT_EQ(QSEECom_start_app(&h, "/vendor/etc/firmware", "absent", 4096), -ENOENT);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(QSEECom_start_app(&h, "/vendor/etc/firmware", "loader_probe", 0), -EINVAL);
  EXPECT_EQ(QSEECom_start_app(nullptr, "/vendor/etc/firmware", "loader_probe", 4096), -EINVAL);
  // Zero here shows that none of the failed starts left a session open.
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
}

TEST_F(QseecomApi, FaultSwitchesFireOnceForTheNamedApplication) {
  QSEECom_handle* h = nullptr;
  // A fault armed for another name does not fire on a start of loader_probe.
  qseecom_test_fail_next(QSEECOM_TEST_START, "other", -EIO);
  ASSERT_EQ(QSEECom_start_app(&h, "/vendor/etc/firmware", "loader_probe", 4096), 0);  // not this one
  // A null name arms the fault for any application.
  qseecom_test_fail_next(QSEECOM_TEST_SEND, nullptr, -EPIPE);
  qseecom_test_fail_next(QSEECOM_TEST_APP_INFO, "loader_probe", -EFAULT);
  uint8_t* buf = h->shared_buffer;
  EXPECT_EQ(QSEECom_send_cmd(h, buf, 64, buf + 64, 64), -EPIPE);
  EXPECT_EQ(QSEECom_send_cmd(h, buf, 64, buf + 64, 64), 0);
  // A count of 1 after two sends shows that the faulted send returned before reaching the image.
  EXPECT_EQ(le32(buf + 64 + 4), 1u);  // the failed send never reached the application
  qseecom_app_info info{};
  EXPECT_EQ(QSEECom_get_app_info(h, &info), -EFAULT);
  EXPECT_EQ(QSEECom_get_app_info(h, &info), 0);
  qseecom_test_fail_next(QSEECOM_TEST_SHUTDOWN, nullptr, -EBUSY);
  // Even when shutdown reports the fault, the handle is released and nulled and the session count
  // drops.
  EXPECT_EQ(QSEECom_shutdown_app(&h), -EBUSY);
  EXPECT_EQ(h, nullptr);  // released all the same
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
}

TEST_F(QseecomApi, KilledSendsFailFromThenOnUntilReset) {
  QSEECom_handle* h = nullptr;
  ASSERT_EQ(QSEECom_start_app(&h, "/vendor/etc/firmware", "loader_probe", 4096), 0);
  uint8_t* buf = h->shared_buffer;
  qseecom_test_kill_sends("other", -EIO);
  EXPECT_EQ(QSEECom_send_cmd(h, buf, 64, buf + 64, 64), 0);  // not this one
  // Unlike the one-time faults, a kill stays armed: every later send to loader_probe fails, while
  // app info still works.
  qseecom_test_kill_sends("loader_probe", -ENODEV);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QSEECom_send_cmd(h, buf, 64, buf + 64, 64), -ENODEV);
  qseecom_app_info info{};
  EXPECT_EQ(QSEECom_get_app_info(h, &info), 0);
  qseecom_test_reset();
  EXPECT_EQ(QSEECom_send_cmd(h, buf, 64, buf + 64, 64), 0);
  // A count of 2, the first send plus this one, shows that none of the killed sends reached the
  // image.
  EXPECT_EQ(le32(buf + 64 + 4), 2u);  // the failed sends never reached the application
  ASSERT_EQ(QSEECom_shutdown_app(&h), 0);
}

TEST_F(QseecomApi, ExchangeHookSeesAndMayRewriteTheAnswer) {
  struct Seen {
    std::string app;
    std::vector<uint8_t> request;
  } seen;
  // The hook gets its context, the application's name, the request bytes and the response area.
  // The "XY" it writes survives, although the probe zeroes the response before writing, so the
  // hook runs after the application has answered.
  qseecom_test_set_exchange_hook(
      [](void* ctx, const char* app, const uint8_t* req, uint32_t req_len, uint8_t* rsp, uint32_t) {
        auto* s = static_cast<Seen*>(ctx);
        s->app = app;
        s->request.assign(req, req + req_len);
        memcpy(rsp, "XY", 2);
      },
      &seen);
  QSEECom_handle* h = nullptr;
  ASSERT_EQ(QSEECom_start_app(&h, "/vendor/etc/firmware", "loader_probe", 4096), 0);
  memcpy(h->shared_buffer, "abcd", 4);
  ASSERT_EQ(QSEECom_send_cmd(h, h->shared_buffer, 8, h->shared_buffer + 1024, 1024), 0);
  EXPECT_EQ(seen.app, "loader_probe");
  ASSERT_EQ(seen.request.size(), 8u);
  // The hook saw exactly the 8 request bytes given to send, not the whole buffer.
  EXPECT_EQ(memcmp(seen.request.data(), "abcd", 4), 0);
  EXPECT_EQ(memcmp(h->shared_buffer + 1024, "XY", 2), 0);
  ASSERT_EQ(QSEECom_shutdown_app(&h), 0);
}

// Two threads on one session, each with its own areas: the application's
// state sees one command at a time (the sanitizer build would flag overlap)
// and counts every command.
TEST_F(QseecomApi, SendsFromTwoThreadsRunOneAtATime) {
  QSEECom_handle* h = nullptr;
  ASSERT_EQ(QSEECom_start_app(&h, "/vendor/etc/firmware", "loader_probe", 4096), 0);
  // Each thread has its own request and response areas, so the session is the only thing the two
  // share.
  auto run = [h](uint32_t req_at, uint32_t rsp_at) {
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(QSEECom_send_cmd(h, h->shared_buffer + req_at, 16, h->shared_buffer + rsp_at, 1024), 0);
    }
  };
  std::thread one(run, 0, 1024);
  std::thread two(run, 16, 2048);
  one.join();
  two.join();
  // Each response holds the count at that thread's last send; if the 1000 sends were served one at
  // a time, the thread served last read 1000, and the larger of the two values picks it.
  uint32_t last = std::max(le32(h->shared_buffer + 1024 + 4), le32(h->shared_buffer + 2048 + 4));
  EXPECT_EQ(last, 1000u);
  EXPECT_EQ(QSEECom_shutdown_app(&h), 0);
}

}  // namespace
