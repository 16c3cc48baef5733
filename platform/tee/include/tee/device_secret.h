// Secrets of the device on the host: small files below the device root,
// created with random bytes (mode 0600) on first use and never overwritten
// afterwards. The device secret is the root of the keys that protect secure
// files and inter-application messages, so a test that fixes it can open
// what the platform protected.
#pragma once

#include <cstdint>

extern "C" {

// Device path of the device secret.
#define TEE_DEVICE_SECRET_PATH "/persist/tee/device_secret"
constexpr uint32_t TEE_DEVICE_SECRET_BYTES = 32;

// Reads the secret of `length` bytes kept at `device_path`, creating it on
// first use. Returns 0, or a negative errno (-EIO for a file of another size,
// which is left alone).
int tee_secret_file(const char* device_path, uint8_t* out, uint32_t length);
// Test side: stores a fixed secret (mode 0600), replacing any other.
int tee_secret_file_set(const char* device_path, const uint8_t* secret, uint32_t length);

// The device secret (tee_secret_file of TEE_DEVICE_SECRET_PATH).
int tee_device_secret(uint8_t out[TEE_DEVICE_SECRET_BYTES]);
int tee_device_secret_set(const uint8_t secret[TEE_DEVICE_SECRET_BYTES]);
}
