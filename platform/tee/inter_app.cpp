/*
 * Seals and opens inter-application messages with encrypt-then-MAC. Each call derives the
 * encryption and integrity keys again from the device secret into a Keys object, which wipes them
 * on every return path. Sealing writes the header, copies the payload in, encrypts it in place
 * with AES-256-CTR under a random IV, and appends an HMAC-SHA256 over header and ciphertext.
 * Opening checks the framing, recomputes and compares the tag, and only then decrypts.
 */
#include "tee/inter_app.h"

#include <cerrno>
#include <cstring>

#include "tee_crypto.h"

namespace {

constexpr uint8_t kMagic[4] = {'I', 'A', 'M', '1'};
// Offsets of the sealed format. The static_assert ties them to the 88-byte overhead, so a change
// to the crypto sizes stops the build instead of silently moving fields.
constexpr uint32_t kNameAt = 4;
constexpr uint32_t kLengthAt = kNameAt + TEE_IAM_NAME_BYTES;
constexpr uint32_t kIvAt = kLengthAt + 4;
constexpr uint32_t kPayloadAt = kIvAt + tee_crypto::IV_BYTES;
static_assert(kPayloadAt + tee_crypto::TAG_BYTES == TEE_IAM_OVERHEAD);

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct Keys {
  uint8_t enc[tee_crypto::KEY_BYTES];
  uint8_t mac[tee_crypto::KEY_BYTES];
  ~Keys() {
    tee_crypto::wipe(enc, sizeof enc);
    tee_crypto::wipe(mac, sizeof mac);
  }
};

// Stops at the first failing derivation and returns its code; the destructor still wipes whatever
// was written.
int derive(Keys& k) {
  int rc = tee_crypto::derive_key(TEE_IAM_ENCRYPTION_INFO, k.enc);
  return rc != 0 ? rc : tee_crypto::derive_key(TEE_IAM_INTEGRITY_INFO, k.mac);
}

}  // namespace

extern "C" int qsee_encapsulate_inter_app_message(const char* sender, const uint8_t* in, uint32_t length,
                                                  uint8_t* out, uint32_t* out_length) {
  if (sender == nullptr || out == nullptr || out_length == nullptr || (in == nullptr && length != 0) ||
      length > TEE_IAM_MAX_PAYLOAD) {
    return -EINVAL;
  }
  // strnlen stops at 32 bytes, so a name of 32 or more characters gives 32 and is refused. The
  // zero-padded field must keep at least one zero so the receiver finds the end.
  size_t name_length = strnlen(sender, TEE_IAM_NAME_BYTES);
  if (name_length == 0 || name_length >= TEE_IAM_NAME_BYTES) return -EINVAL;
  // Cannot overflow, since length is at most 4096 here. Example: a 10-byte payload needs a
  // capacity of 98.
  uint32_t total = TEE_IAM_OVERHEAD + length;
  if (*out_length < total) return -ENOSPC;
  Keys k;
  int rc = derive(k);
  if (rc != 0) return rc;
  // Zeroing all 56 header bytes first is what pads the name field.
  memset(out, 0, kPayloadAt);
  memcpy(out, kMagic, sizeof kMagic);
  memcpy(out + kNameAt, sender, name_length);
  put_u32(out + kLengthAt, length);
  rc = tee_crypto::random_bytes(out + kIvAt, tee_crypto::IV_BYTES);
  if (length != 0) memcpy(out + kPayloadAt, in, length);
  // A failed IV draw skips encryption and MAC. The payload was already copied in, so the wipe
  // below must clear it.
  if (rc == 0) rc = tee_crypto::aes256_ctr(k.enc, out + kIvAt, out + kPayloadAt, length);
  if (rc == 0) rc = tee_crypto::hmac_sha256(k.mac, out, kPayloadAt + length, nullptr, 0, out + kPayloadAt + length);
  if (rc != 0) {
    // Wipes every byte this call may have written, so no plaintext or partial message stays in the
    // caller's buffer.
    tee_crypto::wipe(out, total);
    return rc;
  }
  *out_length = total;
  return 0;
}

extern "C" int qsee_decapsulate_inter_app_message(const uint8_t* in, uint32_t length, char* sender,
                                                  uint32_t sender_size, uint8_t* out, uint32_t* out_length) {
  if (in == nullptr || sender == nullptr || sender_size == 0 || out_length == nullptr ||
      (out == nullptr && *out_length != 0)) {
    return -EINVAL;
  }
  // Framing is checked before any key is derived. The length field must match the received size
  // exactly, and length >= 88 has been checked, so the subtraction cannot wrap.
  if (length < TEE_IAM_OVERHEAD || memcmp(in, kMagic, sizeof kMagic) != 0) return -EBADMSG;
  uint32_t payload = get_u32(in + kLengthAt);
  if (payload != length - TEE_IAM_OVERHEAD) return -EBADMSG;
  size_t name_length = strnlen(reinterpret_cast<const char*>(in + kNameAt), TEE_IAM_NAME_BYTES);
  if (name_length == TEE_IAM_NAME_BYTES) return -EBADMSG;
  Keys k;
  int rc = derive(k);
  if (rc != 0) return rc;
  uint8_t tag[tee_crypto::TAG_BYTES];
  // The tag is compared before the capacity check and before decrypting. A forged message is
  // therefore -EBADMSG whatever the buffers, and unauthenticated bytes never reach out.
  rc = tee_crypto::hmac_sha256(k.mac, in, kPayloadAt + payload, nullptr, 0, tag);
  if (rc != 0) return rc;
  if (!tee_crypto::tags_equal(tag, in + kPayloadAt + payload, sizeof tag)) return -EBADMSG;
  // name_length must stay below sender_size to leave room for the terminator.
  if (payload > *out_length || name_length >= sender_size) return -ENOSPC;
  if (payload != 0) memcpy(out, in + kPayloadAt, payload);
  rc = tee_crypto::aes256_ctr(k.enc, in + kIvAt, out, payload);
  if (rc != 0) {
    tee_crypto::wipe(out, payload);
    return rc;
  }
  memcpy(sender, in + kNameAt, name_length);
  sender[name_length] = '\0';
  *out_length = payload;
  return 0;
}
