/*
 * Checks fp_device_path and fp_device_mkdirs under a test DeviceRoot: absolute paths map below the
 * root's directory, bad input is refused with negative errno values, and mkdirs builds a whole
 * chain and succeeds again once it exists.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "fp/devroot.h"
#include "test_support.h"

namespace {

TEST(DeviceRoot, MapsAbsolutePathsBelowTheRoot) {
  fp::test::DeviceRoot root;
  char out[4096];
  ASSERT_EQ(fp_device_path("/data/system/users/0/fpdata/user_data_0", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), root.path() + "/data/system/users/0/fpdata/user_data_0");
}

TEST(DeviceRoot, RefusesRelativeDotDotUnsetAndTooLong) {
  char out[64];
  {
    fp::test::DeviceRoot root;
    EXPECT_EQ(fp_device_path("data/x", out, sizeof out), -EINVAL);
    EXPECT_EQ(fp_device_path("/data/../etc/passwd", out, sizeof out), -EINVAL);
    EXPECT_EQ(fp_device_path("/data/..", out, sizeof out), -EINVAL);
    // A component such as "..x" is not "..", so this path fails only for the 8-byte buffer, which
    // is left as an empty string.
    EXPECT_EQ(fp_device_path("/data/..x/ok", out, 8), -ENAMETOOLONG);
    EXPECT_EQ(out[0], '\0');
  }
  // The root's scope has ended, so with no FP_DEVICE_ROOT in the environment the mapping must fail
  // with -ENOENT.
  const char* saved = getenv("FP_DEVICE_ROOT");
  if (saved == nullptr) {
    EXPECT_EQ(fp_device_path("/data/x", out, sizeof out), -ENOENT);
  }
}

TEST(DeviceRoot, MkdirsCreatesTheWholeFolderChain) {
  fp::test::DeviceRoot root;
  ASSERT_EQ(fp_device_mkdirs("/data/system/users/0/fpdata"), 0);
  ASSERT_EQ(fp_device_mkdirs("/data/system/users/0/fpdata"), 0);
  struct stat st {};
  ASSERT_EQ(stat(root.host("/data/system/users/0/fpdata").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
