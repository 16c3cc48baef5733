// Running the fingerprint stack on this host as on a phone. The demo, the
// tests and outside clients prepare a phone the same way:
//
//   fp_phone_prepare_root("/tmp/phone", "<build>/firmware");  // FP_DEVICE_ROOT
//   fp_sim_install(0x0415, 23);            // the sensor on the virtual board
//   void* lib = dlopen("<build>/hal/libvorantis_fingerprint.default.so", ...);
//   hw_module_t* hmi = dlsym(lib, "HMI");  // then open, set_notify, ...
//   char folder[64];
//   fp_phone_user_folder(0, folder, sizeof folder);  // for set_active_group
//
// and, where the framework would ask the gatekeeper for the token of an
// enrolment (after the user confirmed the PIN), fp_phone_gatekeeper_token.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fp/hw_auth_token.h"

extern "C" {

// Device folder of a user's fingerprint data ("/data/system/users/<user>/fpdata").
#define FP_PHONE_USER_FOLDER "/data/system/users/%d/fpdata"
// Authenticator type of the gatekeeper's tokens (password).
constexpr uint32_t FP_PHONE_AUTHENTICATOR_PASSWORD = 1;

// Makes `root_dir` the device root (creating it and setting FP_DEVICE_ROOT
// for this process) and installs what the phone has before the HAL starts:
// trelk64.so in "/vendor/etc/firmware" and keymaster64.so in
// "/system/etc/firmware", both copied from `firmware_dir`, and user 0's
// fingerprint folder. 0, or a negative errno.
int fp_phone_prepare_root(const char* root_dir, const char* firmware_dir);

// Creates the fingerprint folder of `user` below the device root and writes
// its device path into `out`. 0, or a negative errno.
int fp_phone_user_folder(int32_t user, char* out, size_t size);

// A token for `challenge` (the HAL's pre-enrol value) and the user's secure
// id, signed as the gatekeeper signs it: password authenticator, the time in
// milliseconds, HMAC-SHA256 over the first 37 bytes with the token key that
// the keymaster application hands to trelk64 (its file is created as the
// keymaster would when it does not exist yet). 0, or a negative errno.
int fp_phone_gatekeeper_token(uint64_t challenge, uint64_t user_id, hw_auth_token_t* out);

// 0 when the token's HMAC verifies under that key; -EBADMSG when it does
// not; another negative errno when the key cannot be read.
int fp_phone_verify_token(const hw_auth_token_t* token);
}
