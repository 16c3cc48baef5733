// Inter-application messages of the secure world on the host: one trusted
// application seals a short message for another; the receiver opens it and
// learns which application sent it. The normal world carries the sealed
// bytes but can neither read nor change them.
//
// Sealed format (little-endian):
//   0   4   magic "IAM1"
//   4   32  sender application name, zero-padded (at most 31 characters)
//   36  4   payload length n
//   40  16  IV
//   56  n   payload, AES-256-CTR
//   56+n 32 HMAC-SHA256 over bytes 0 to 55+n
// Both keys are derived with HKDF-SHA256 from the device secret.
#pragma once

#include <cstdint>

extern "C" {

#define TEE_IAM_ENCRYPTION_INFO "fp inter-app message encryption"
#define TEE_IAM_INTEGRITY_INFO "fp inter-app message integrity"
constexpr uint32_t TEE_IAM_NAME_BYTES = 32;
constexpr uint32_t TEE_IAM_OVERHEAD = 88;
constexpr uint32_t TEE_IAM_MAX_PAYLOAD = 4096;

// Seals `length` bytes from application `sender` into `out` (capacity in
// *out_length, sealed size out). 0, or a negative errno (-ENOSPC when the
// capacity is too small, -EINVAL for bad arguments).
int qsee_encapsulate_inter_app_message(const char* sender, const uint8_t* in, uint32_t length, uint8_t* out,
                                       uint32_t* out_length);

// Opens a sealed message: the payload goes to `out` (capacity in *out_length,
// payload size out) and the sender's name to `sender` (zero-terminated, at
// most `sender_size` bytes). Nothing is written unless the whole message is
// authentic and fits. 0, or a negative errno (-EBADMSG for a message that is
// malformed or not authentic, -ENOSPC when the payload does not fit).
int qsee_decapsulate_inter_app_message(const uint8_t* in, uint32_t length, char* sender, uint32_t sender_size,
                                       uint8_t* out, uint32_t* out_length);
}
