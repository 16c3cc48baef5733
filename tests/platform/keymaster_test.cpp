// The platform keymaster application: started by name through the loader,
// it answers the token-key request with the key sealed for the trusted
// application.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "qseecom/keymaster.h"
#include "qseecom/ta_loader.h"
#include "tee/device_secret.h"
#include "tee/inter_app.h"
#include "test_support.h"

namespace {

// Builds the value byte by byte, so the result is little-endian whatever the host order or
// alignment; the cast on the top byte keeps the shift out of a signed int's sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct Reply {
  int32_t status;
  uint32_t offset;
  uint32_t length;
  std::vector<uint8_t> key;
};

// Starts a new keymaster64 session with a 1024-byte buffer for every request and shuts it down
// afterwards, so each answer comes from a freshly started instance. The command and the
// authenticator type are the first two request words. A failed start returns the zeroed Reply.
Reply ask(uint32_t command, uint32_t type) {
  ta_session* s = nullptr;
  EXPECT_EQ(ta_loader_start("/system/etc/firmware", "keymaster64", 1024, &s), 0);
  Reply r{};
  if (s == nullptr) return r;
  uint8_t* buf = ta_loader_buffer(s);
  memcpy(buf, &command, 4);
  memcpy(buf + 4, &type, 4);
  EXPECT_EQ(ta_loader_send(s, buf, KEYMASTER_REQUEST_BYTES, buf + KEYMASTER_RESPONSE_OFFSET, KEYMASTER_RESPONSE_BYTES),
            0);
  const uint8_t* rsp = buf + KEYMASTER_RESPONSE_OFFSET;
  r.status = static_cast<int32_t>(le32(rsp));
  r.offset = le32(rsp + 4);
  r.length = le32(rsp + 8);
  // The key is copied only for status 0, and only when offset plus length fits the response area;
  // for example, 12 plus 32 plus the sealing overhead must not pass KEYMASTER_RESPONSE_BYTES.
  if (r.status == 0 && r.offset + r.length <= KEYMASTER_RESPONSE_BYTES) r.key.assign(rsp + r.offset, rsp + r.offset + r.length);
  ta_loader_shutdown(s);
  return r;
}

TEST(Keymaster, AnswersWithTheSealedTokenKey) {
  fp::test::DeviceRoot root;
  root.install_image("keymaster64", "/system/etc/firmware");
  uint8_t fixed[32];
  for (int i = 0; i < 32; ++i) fixed[i] = static_cast<uint8_t>(i * 3);
  // The key file is set before the first request, so the application answers with these known
  // bytes instead of making its own.
  ASSERT_EQ(tee_secret_file_set(KEYMASTER_AUTH_TOKEN_KEY_PATH, fixed, 32), 0);

  Reply r = ask(KEYMASTER_GET_AUTH_TOKEN_KEY, KEYMASTER_AUTHENTICATOR_FINGERPRINT);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.offset, 12u);
  // The answer is the sealed message, 32 key bytes plus the sealing overhead, never the raw key.
  ASSERT_EQ(r.length, 32 + TEE_IAM_OVERHEAD);
  char sender[256];
  uint8_t key[32];
  uint32_t key_length = sizeof key;
  ASSERT_EQ(qsee_decapsulate_inter_app_message(r.key.data(), r.length, sender, sizeof sender, key, &key_length), 0);
  EXPECT_STREQ(sender, "keymaster64");
  EXPECT_EQ(key_length, 32u);
  EXPECT_EQ(memcmp(key, fixed, 32), 0);

  // An unknown command and authenticator type 1 each give their own error status.
  EXPECT_EQ(ask(0x204, 2).status, KEYMASTER_ERROR_UNIMPLEMENTED);
  EXPECT_EQ(ask(KEYMASTER_GET_AUTH_TOKEN_KEY, 1).status, KEYMASTER_ERROR_INVALID_ARGUMENT);
}

TEST(Keymaster, KeyIsCreatedOnFirstUseAndStaysTheSame) {
  fp::test::DeviceRoot root;
  root.install_image("keymaster64", "/system/etc/firmware");
  // No key file is set here, so the first request creates the key and the second reads the stored
  // one.
  Reply a = ask(KEYMASTER_GET_AUTH_TOKEN_KEY, 2);
  Reply b = ask(KEYMASTER_GET_AUTH_TOKEN_KEY, 2);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_NE(a.key, b.key);  // sealed afresh each time
  uint8_t ka[32], kb[32];
  char sender[64];
  uint32_t la = 32, lb = 32;
  ASSERT_EQ(qsee_decapsulate_inter_app_message(a.key.data(), a.length, sender, sizeof sender, ka, &la), 0);
  ASSERT_EQ(qsee_decapsulate_inter_app_message(b.key.data(), b.length, sender, sizeof sender, kb, &lb), 0);
  EXPECT_EQ(memcmp(ka, kb, 32), 0);
  struct stat st {};
  // The stored file is readable and writable by its owner only and holds just the 32 raw key
  // bytes.
  ASSERT_EQ(stat(root.host(KEYMASTER_AUTH_TOKEN_KEY_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

}  // namespace
