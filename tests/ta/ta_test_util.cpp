/*
 * Sets up the device state the trusted application's data tests rely on: a fixed device secret, a
 * replay-protected partition with no anchors, and the loader images with keymaster64's token key.
 * It also supplies hex conversion and the Python command line the tests run.
 */
#include "ta_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "qseecom/keymaster.h"
#include "ta_flows.h"
#include "fp/devroot.h"
#include "tee/device_secret.h"
#include "tee/rpmb.h"

namespace fp::test {

std::vector<uint8_t> test_device_secret() {
  std::vector<uint8_t> s(32);
  // The 32 bytes run from 0x40 to 0x5F.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}

void install_test_device_secret() {
  std::vector<uint8_t> s = test_device_secret();
  // A failed ASSERT here returns only from this helper, so the test goes on unless the caller
  // checks for fatal failures.
  ASSERT_EQ(tee_device_secret_set(s.data()), 0);
}

void forget_database_anchors() {
  char host[4096];
  ASSERT_EQ(fp_device_path(TEE_RPMB_PARTITION_PATH, host, sizeof host), 0);
  std::remove(host);
}

std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so 0xA7 gives "a7".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::vector<uint8_t> from_hex(const std::string& h) {
  std::vector<uint8_t> v;
  // An odd-length string drops its last digit, and a pair that is not hex makes std::stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

std::string python_tool(const std::string& script) {
  return std::string(FP_PYTHON) + " " + source_dir() + "/tests/ta/" + script;
}

std::vector<uint8_t> wrapped_key_from_keymaster() {
  std::vector<uint8_t> key = keymaster_wrapped_key();
  EXPECT_FALSE(key.empty()) << "keymaster64 handed out no key";
  return key;
}

std::vector<uint8_t> install_loader_images(const DeviceRoot& root) {
  root.install_image("trelk64");
  root.install_image("trelk64_factory");
  root.install_image("keymaster64", "/system/etc/firmware");
  install_test_device_secret();
  std::vector<uint8_t> key(KEYMASTER_AUTH_TOKEN_KEY_BYTES);
  // The cast wraps at 256, and i = 2 gives 0x46.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x3C + 5 * i);
  EXPECT_EQ(tee_secret_file_set(KEYMASTER_AUTH_TOKEN_KEY_PATH, key.data(), KEYMASTER_AUTH_TOKEN_KEY_BYTES), 0);
  return key;
}

}  // namespace fp::test
