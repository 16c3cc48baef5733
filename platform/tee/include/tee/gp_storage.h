// The GlobalPlatform-style persistent-object helpers of the secure world on
// the host: whole-file reads and writes, removal, and the cryptography that
// protects a persistent object (encryption in place with a fresh IV, and an
// integrity tag).
//
// Encryption is AES-256-CTR with a random 16-byte IV; the tag is HMAC-SHA256.
// Both keys are derived with HKDF-SHA256 from the device secret
// (tee/device_secret.h), with the info strings below. The context argument is
// accepted for the calling convention and not used.
#pragma once

#include <cstdint>

#include "tee/byte_source.h"

extern "C" {

#define TEE_GP_ENCRYPTION_INFO "fp gp persistent object encryption"
#define TEE_GP_INTEGRITY_INFO "fp gp persistent object integrity"

// Reads up to `size` bytes from byte `offset` of `path` into `buffer`;
// *read_bytes tells how many arrived (fewer at the end of the file).
// Returns 0, or a negative errno.
int gpFileIO_Read_File(void* context, const char* path, uint8_t* buffer, uint32_t size, uint32_t offset,
                       uint32_t* read_bytes);
// Replaces the whole file with `size` bytes (offset must be 0), creating it
// and its folders when needed (mode 0600), and syncs it to storage before it
// returns. 0 and *written_bytes == size on success, or a negative errno.
int gpFileIO_Write_File(void* context, const char* path, const uint8_t* buffer, uint32_t size, uint32_t offset,
                        uint32_t* written_bytes);
// gpFileIO_Write_File of a file of `size` bytes that `source` produces piece
// by piece into the caller's `block` of `block_size` bytes, each piece
// written before the next is asked for: the same file, results and fault
// switches (one step), and a source's failure ends the write with its code.
int gpFileIO_Write_File_From(void* context, const char* path, uint32_t size, tee_byte_source source, void* arg,
                             uint8_t* block, uint32_t block_size, uint32_t* written_bytes);
// Removes the file; 0, or a negative errno (-ENOENT when there is none).
int gpFileIO_Remove_File(void* context, const char* path);

// Encrypts or decrypts `length` bytes in place; encryption writes a fresh IV.
// iv_length must be 16. 0, or a negative errno.
int gpCrypto_Encrypt(void* context, uint8_t* data, uint32_t length, uint8_t* iv, uint32_t iv_length);
int gpCrypto_Decrypt(void* context, uint8_t* data, uint32_t length, const uint8_t* iv, uint32_t iv_length);
// Encrypts in place the `length` bytes at byte `offset` of a plaintext whose
// encryption gpCrypto_Encrypt began with `iv`: a plaintext encrypted piece by
// piece, in any order, gives the bytes one gpCrypto_Encrypt of the whole gives
// (an empty first piece only draws the IV). 0, or a negative errno.
int gpCrypto_Encrypt_Part(void* context, uint8_t* data, uint32_t length, const uint8_t* iv, uint32_t iv_length,
                          uint32_t offset);
// Tag over `aad` then `data`; tag_length must be 32. Verify returns 0 only for
// a matching tag (compared in constant time), -EBADMSG for a mismatch.
int gpCrypto_Integrity_Protect(void* context, const uint8_t* data, uint32_t length, const uint8_t* aad,
                               uint32_t aad_length, uint8_t* tag, uint32_t tag_length);
int gpCrypto_Integrity_Verify(void* context, const uint8_t* data, uint32_t length, const uint8_t* aad,
                              uint32_t aad_length, const uint8_t* tag, uint32_t tag_length);
// gpCrypto_Integrity_Protect (no aad) over `length` bytes that `source`
// produces piece by piece into the caller's `block`; a source's failure ends
// it with its code.
int gpCrypto_Integrity_Protect_From(void* context, uint32_t length, tee_byte_source source, void* arg,
                                    uint8_t* block, uint32_t block_size, uint8_t* tag, uint32_t tag_length);

// Test side: the next call of each operation in `ops` fails (encryption:
// gpCrypto_Encrypt or gpCrypto_Encrypt_Part; protection: either form).
constexpr uint32_t TEE_GP_FAIL_ENCRYPT = 1;
constexpr uint32_t TEE_GP_FAIL_DECRYPT = 2;
constexpr uint32_t TEE_GP_FAIL_PROTECT = 4;
constexpr uint32_t TEE_GP_FAIL_VERIFY = 8;
void tee_gp_crypto_fail_next(uint32_t ops);
}
