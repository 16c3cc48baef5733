/*
 * Tests the loader that runs an application image by name in its own session. Each start loads a
 * separate instance of the image, so globals such as the probe's served counter begin afresh for
 * every session. A send is accepted only when its request and response areas lie inside that
 * session's buffer and do not overlap. A start is refused for a missing image, a name holding a
 * path, a zero buffer size or a file that is not a loadable image. The trelk64 image is driven
 * through the same calls with a request it does not know.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fp/devroot.h"
#include "fp/tci_fp_frame.h"
#include "qseecom/ta_loader.h"
#include "test_support.h"

namespace {

// Reads the probe's served count at response offset 4; memcpy avoids an unaligned load from the
// byte buffer.
uint32_t served(const uint8_t* rsp) {
  uint32_t v;
  memcpy(&v, rsp + 4, 4);
  return v;
}

TEST(TaLoader, EverySessionStartsWithFreshImageState) {
  fp::test::DeviceRoot root;
  root.install_image("loader_probe");
  ta_session* a = nullptr;
  ta_session* b = nullptr;
  ASSERT_EQ(ta_loader_start("/vendor/etc/firmware", "loader_probe", 4096, &a), 0);
  ASSERT_EQ(ta_loader_start("/vendor/etc/firmware", "loader_probe", 4096, &b), 0);
  uint8_t* ba = ta_loader_buffer(a);
  uint8_t* bb = ta_loader_buffer(b);
  memcpy(ba, "request-bytes-16", 16);
  ASSERT_EQ(ta_loader_send(a, ba, 16, ba + 1024, 1024), 0);
  ASSERT_EQ(ta_loader_send(a, ba, 16, ba + 1024, 1024), 0);
  // Session a's second send reports 2 while b's first send reports 1, which shows that two
  // sessions of one image share no state.
  EXPECT_EQ(served(ba + 1024), 2u);
  EXPECT_EQ(memcmp(ba + 1024 + 8, "request-bytes-16", 16), 0);
  ASSERT_EQ(ta_loader_send(b, bb, 16, bb + 1024, 1024), 0);
  EXPECT_EQ(served(bb + 1024), 1u);
  EXPECT_EQ(ta_loader_shutdown(a), 0);
  EXPECT_EQ(ta_loader_shutdown(b), 0);
}

TEST(TaLoader, AreasMustLieInsideTheBufferAndNotOverlap) {
  fp::test::DeviceRoot root;
  root.install_image("loader_probe");
  ta_session* s = nullptr;
  ASSERT_EQ(ta_loader_start("/vendor/etc/firmware", "loader_probe", 4096, &s), 0);
  uint8_t* buf = ta_loader_buffer(s);
  uint8_t outside[64];
  struct Case {
    const void* req;
    uint32_t req_len;
    void* rsp;
    uint32_t rsp_len;
    int want;
  } cases[] = {
      {buf, 2048, buf + 2048, 2048, 0},             // exactly fills the buffer
      {buf, 2049, buf + 2048, 2048, -EINVAL},       // overlaps the response
      {buf, 16, buf + 2048, 2049, -EINVAL},         // response runs past the end
      {outside, 16, buf, 64, -EINVAL},              // request outside the buffer
      {buf, 16, outside, 64, -EINVAL},              // response outside the buffer
      {buf + 4096, 0, buf, 64, 0},                  // empty request at the very end
      {buf, 16, buf + 4097, 0, -EINVAL},            // past the end
      {nullptr, 0, buf, 64, -EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ta_loader_send(s, c.req, c.req_len, c.rsp, c.rsp_len), c.want)
        << "req+" << (static_cast<const uint8_t*>(c.req) - buf) << " len " << c.req_len;
  }
  EXPECT_EQ(ta_loader_shutdown(s), 0);
}

TEST(TaLoader, RefusesMissingImagesAndBadNames) {
  fp::test::DeviceRoot root;
  ta_session* s = nullptr;
  EXPECT_EQ(ta_loader_start("/vendor/etc/firmware", "trelk64", 4096, &s), -ENOENT);
  // A name containing a path separator gives -EINVAL rather than -ENOENT.
  EXPECT_EQ(ta_loader_start("/vendor/etc/firmware", "../trelk64", 4096, &s), -EINVAL);
  EXPECT_EQ(ta_loader_start("/vendor/etc/firmware", "trelk64", 0, &s), -EINVAL);
  ASSERT_EQ(fp_device_mkdirs("/vendor/etc/firmware"), 0);
  fp::test::write_file(root.host("/vendor/etc/firmware") + "/junk.so", {1, 2, 3});
  // A file that exists but is not a loadable image gives -ENOEXEC, and no session is handed back.
  EXPECT_EQ(ta_loader_start("/vendor/etc/firmware", "junk", 4096, &s), -ENOEXEC);
  EXPECT_EQ(s, nullptr);
}

TEST(TaLoader, ServesTheTrustedApplicationImage) {
  fp::test::DeviceRoot root;
  root.install_image("trelk64");
  ta_session* s = nullptr;
  ASSERT_EQ(ta_loader_start("/vendor/etc/firmware", "trelk64", 0x10000, &s), 0);
  uint8_t* buf = ta_loader_buffer(s);
  uint32_t req[5] = {4, 1, 0, 0, 47};  // declared length 4, unknown id 47
  memcpy(buf, req, sizeof req);
  // The response area is filled with 0xEE first, so the status and length read below can only have
  // been written by the image.
  memset(buf + TCI_FP_HAL_RESPONSE_OFFSET, 0xEE, TCI_FP_HAL_RESPONSE_AREA);
  ASSERT_EQ(ta_loader_send(s, buf, TCI_FP_HAL_REQUEST_AREA, buf + TCI_FP_HAL_RESPONSE_OFFSET,
                           TCI_FP_HAL_RESPONSE_AREA),
            0);
  int32_t status;
  uint32_t len;
  memcpy(&status, buf + TCI_FP_HAL_RESPONSE_OFFSET, 4);
  memcpy(&len, buf + TCI_FP_HAL_RESPONSE_OFFSET + 4, 4);
  // An unknown id 47 is answered with status -512 and a zero payload length.
  EXPECT_EQ(status, -512);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ta_loader_shutdown(s), 0);
}

}  // namespace
