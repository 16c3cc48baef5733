/*
 * Sets up a host directory as a phone's device root and makes and checks hardware authentication
 * tokens as the gatekeeper would. fp_phone_prepare_root creates the root, exports it as
 * FP_DEVICE_ROOT, copies the two firmware images to their device folders and creates user 0's
 * folder; install sets the variable before it runs. fp_phone_gatekeeper_token and
 * fp_phone_verify_token both go through sign, which reads the token key with tee_secret_file and
 * computes HMAC-SHA256 over the first HW_AUTH_TOKEN_SIGNED_BYTES bytes. The 32-byte MAC sits right
 * after those bytes.
 */
#include "fp_phone.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <time.h>

#include "fp/devroot.h"
#include "qseecom/keymaster.h"
#include "tee/device_secret.h"

namespace fs = std::filesystem;

namespace {

// Copies `firmware_dir/name` to the device path `folder/name`, for example
// "/vendor/etc/firmware/trelk64.so", after creating the folder and mapping the device path to a
// host path. Existing copies are overwritten. Returns 0 or a negative errno.
int install(const std::string& firmware_dir, const char* name, const char* folder) {
  int rc = fp_device_mkdirs(folder);
  if (rc != 0) return rc;
  std::string device_path = std::string(folder) + "/" + name;
  char host[4096];
  rc = fp_device_path(device_path.c_str(), host, sizeof host);
  if (rc != 0) return rc;
  std::error_code ec;
  fs::copy_file(fs::path(firmware_dir) / name, host, fs::copy_options::overwrite_existing, ec);
  // A set error code whose value is 0 is still reported as a failure, as -EIO.
  return ec ? -(ec.value() != 0 ? ec.value() : EIO) : 0;
}

// Writes the low `bytes` bytes of `v`, most significant first; higher bits are dropped. For
// example, v = 1 and bytes = 4 give 00 00 00 01.
void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// HMAC-SHA256 of the signed part of a token under the keymaster's key.
int sign(const uint8_t* token, uint8_t mac[32]) {
  uint8_t key[KEYMASTER_AUTH_TOKEN_KEY_BYTES];
  int rc = tee_secret_file(KEYMASTER_AUTH_TOKEN_KEY_PATH, key, sizeof key);
  // When the key cannot be read, no MAC is written and the error is passed on.
  if (rc != 0) return rc;
  unsigned int length = 32;
  const bool ok = HMAC(EVP_sha256(), key, sizeof key, token, HW_AUTH_TOKEN_SIGNED_BYTES, mac, &length) != nullptr;
  // The key is wiped whether or not HMAC succeeded.
  OPENSSL_cleanse(key, sizeof key);
  return ok && length == 32 ? 0 : -EIO;
}

}  // namespace

extern "C" {

int fp_phone_prepare_root(const char* root_dir, const char* firmware_dir) {
  if (root_dir == nullptr || firmware_dir == nullptr) return -EINVAL;
  std::error_code ec;
  fs::create_directories(root_dir, ec);
  // Fails before FP_DEVICE_ROOT is touched, so the environment stays unchanged.
  if (ec) return -ec.value();
  if (setenv("FP_DEVICE_ROOT", root_dir, 1) != 0) return -errno;
  int rc = install(firmware_dir, "trelk64.so", "/vendor/etc/firmware");
  // Each step runs only when the steps before it succeeded; the first error is returned.
  if (rc == 0) rc = install(firmware_dir, "keymaster64.so", "/system/etc/firmware");
  char folder[64];
  // The folder text is discarded; the call is made only so that user 0's folder exists.
  if (rc == 0) rc = fp_phone_user_folder(0, folder, sizeof folder);
  return rc;
}

int fp_phone_user_folder(int32_t user, char* out, size_t size) {
  if (out == nullptr) return -EINVAL;
  int n = snprintf(out, size, FP_PHONE_USER_FOLDER, user);
  // A return of `size` or more means snprintf truncated the text (a `size` of 0 always lands
  // here), so no folder is created from a partial path.
  if (n < 0 || static_cast<size_t>(n) >= size) return -ENAMETOOLONG;
  return fp_device_mkdirs(out);
}

int fp_phone_gatekeeper_token(uint64_t challenge, uint64_t user_id, hw_auth_token_t* out) {
  if (out == nullptr) return -EINVAL;
  // Zero-initialised, so the authenticator id at bytes 17 to 24 stays 0.
  uint8_t token[HW_AUTH_TOKEN_SIZE] = {};
  token[0] = HW_AUTH_TOKEN_VERSION;
  memcpy(token + 1, &challenge, 8);  // host order, as the framework writes it
  memcpy(token + 9, &user_id, 8);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  put_be(token + 25, FP_PHONE_AUTHENTICATOR_PASSWORD, 4);
  // Monotonic time in milliseconds: for example, tv_sec 12 and tv_nsec 345678901 give 12345.
  put_be(token + 29, static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000, 8);
  // The MAC is written in place after the signed bytes; `out` is written only once signing
  // succeeded.
  int rc = sign(token, token + HW_AUTH_TOKEN_SIGNED_BYTES);
  if (rc != 0) return rc;
  memcpy(out, token, sizeof token);
  return 0;
}

int fp_phone_verify_token(const hw_auth_token_t* token) {
  if (token == nullptr) return -EINVAL;
  uint8_t bytes[HW_AUTH_TOKEN_SIZE];
  memcpy(bytes, token, sizeof bytes);
  uint8_t mac[32];
  int rc = sign(bytes, mac);
  if (rc != 0) return rc;
  // Constant-time comparison of the recomputed MAC with the token's stored one.
  return CRYPTO_memcmp(mac, bytes + HW_AUTH_TOKEN_SIGNED_BYTES, sizeof mac) == 0 ? 0 : -EBADMSG;
}
}
