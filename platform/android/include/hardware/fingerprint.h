// The fingerprint HAL convention on the host (module API 2.1 with this
// vendor's extensions): the messages the library sends to the framework and
// the device record whose operations the framework calls. Clients address the
// operations by their byte position, so the layout is part of the interface
// and pinned below for a 64-bit build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fp/hw_auth_token.h"
#include "hardware/hardware.h"

extern "C" {

#define FINGERPRINT_HARDWARE_MODULE_ID "fingerprint"
#define FINGERPRINT_MODULE_API_VERSION_2_1 0x0201

typedef enum fingerprint_msg_type {
  FINGERPRINT_ERROR = -1,
  FINGERPRINT_ACQUIRED = 1,
  FINGERPRINT_TEMPLATE_ENROLLING = 3,
  FINGERPRINT_TEMPLATE_REMOVED = 4,
  FINGERPRINT_AUTHENTICATED = 5,
  FINGERPRINT_TEMPLATE_ENUMERATING = 6,
} fingerprint_msg_type_t;

typedef enum fingerprint_error {
  FINGERPRINT_ERROR_HW_UNAVAILABLE = 1,
  FINGERPRINT_ERROR_UNABLE_TO_PROCESS = 2,
  FINGERPRINT_ERROR_TIMEOUT = 3,
  FINGERPRINT_ERROR_NO_SPACE = 4,
  FINGERPRINT_ERROR_CANCELED = 5,
  FINGERPRINT_ERROR_UNABLE_TO_REMOVE = 6,
  FINGERPRINT_ERROR_LOCKOUT = 7,
} fingerprint_error_t;

typedef enum fingerprint_acquired_info {
  FINGERPRINT_ACQUIRED_GOOD = 0,
  FINGERPRINT_ACQUIRED_PARTIAL = 1,
  FINGERPRINT_ACQUIRED_INSUFFICIENT = 2,
  FINGERPRINT_ACQUIRED_IMAGER_DIRTY = 3,
  FINGERPRINT_ACQUIRED_TOO_SLOW = 4,
  FINGERPRINT_ACQUIRED_TOO_FAST = 5,
  FINGERPRINT_ACQUIRED_DETECTED = 6,
} fingerprint_acquired_info_t;

typedef struct fingerprint_finger_id {
  uint32_t gid;
  uint32_t fid;
} fingerprint_finger_id_t;

// Enrolling, removed and enumerating share one shape: the finger and a count
// (samples still needed, or fingers still to come).
typedef struct fingerprint_finger_count {
  fingerprint_finger_id_t finger;
  uint32_t remaining;
} fingerprint_finger_count_t;

typedef struct fingerprint_authenticated {
  fingerprint_finger_id_t finger;  // fid 0: no match
  hw_auth_token_t hat;
} fingerprint_authenticated_t;

typedef struct fingerprint_msg {
  int32_t type;  // fingerprint_msg_type_t
  union alignas(8) {
    int32_t error;     // FINGERPRINT_ERROR
    int32_t acquired;  // FINGERPRINT_ACQUIRED
    fingerprint_finger_count_t enroll;
    fingerprint_finger_count_t removed;
    fingerprint_finger_count_t enumerated;
    fingerprint_authenticated_t authenticated;
    uint8_t bytes[80];
  } data;
} fingerprint_msg_t;

static_assert(offsetof(fingerprint_msg_t, data) == 8);
static_assert(sizeof(fingerprint_msg_t) == 88);
static_assert(offsetof(fingerprint_authenticated_t, hat) == 8);

typedef void (*fingerprint_notify_t)(const fingerprint_msg_t* msg);

typedef struct fingerprint_device {
  hw_device_t common;
  fingerprint_notify_t notify;
  int (*set_notify)(struct fingerprint_device* dev, fingerprint_notify_t notify);
  uint64_t (*pre_enroll)(struct fingerprint_device* dev);
  int (*enroll)(struct fingerprint_device* dev, const hw_auth_token_t* hat, uint32_t gid, uint32_t timeout_sec);
  int (*post_enroll)(struct fingerprint_device* dev);
  uint64_t (*get_authenticator_id)(struct fingerprint_device* dev);
  int (*cancel)(struct fingerprint_device* dev);
  int (*enumerate)(struct fingerprint_device* dev);
  int (*remove)(struct fingerprint_device* dev, uint32_t gid, uint32_t fid);
  int (*set_active_group)(struct fingerprint_device* dev, uint32_t gid, const char* store_path);
  int (*authenticate)(struct fingerprint_device* dev, uint64_t operation_id, uint32_t gid);
  // Vendor extensions.
  int (*setNavMode)(struct fingerprint_device* dev, int32_t mode);
  int (*getMode)(struct fingerprint_device* dev);
  int (*setTapTimeout)(struct fingerprint_device* dev, int32_t ms);
  int (*setDoubleTapMinTime)(struct fingerprint_device* dev, int32_t ms);
  int (*setDoubleTapTimeout)(struct fingerprint_device* dev, int32_t ms);
  int (*setLongPressTimeout)(struct fingerprint_device* dev, int32_t ms);
  void* reserved[4];
  int (*fp_enable_fffeature)(struct fingerprint_device* dev, uint8_t flag);
  int (*fp_screen_on)(struct fingerprint_device* dev);
  int (*fp_screen_off)(struct fingerprint_device* dev);
} fingerprint_device_t;

static_assert(offsetof(fingerprint_device_t, common.close) == 112);
static_assert(offsetof(fingerprint_device_t, notify) == 120);
static_assert(offsetof(fingerprint_device_t, set_notify) == 128);
static_assert(offsetof(fingerprint_device_t, pre_enroll) == 136);
static_assert(offsetof(fingerprint_device_t, enroll) == 144);
static_assert(offsetof(fingerprint_device_t, post_enroll) == 152);
static_assert(offsetof(fingerprint_device_t, get_authenticator_id) == 160);
static_assert(offsetof(fingerprint_device_t, cancel) == 168);
static_assert(offsetof(fingerprint_device_t, enumerate) == 176);
static_assert(offsetof(fingerprint_device_t, remove) == 184);
static_assert(offsetof(fingerprint_device_t, set_active_group) == 192);
static_assert(offsetof(fingerprint_device_t, authenticate) == 200);
static_assert(offsetof(fingerprint_device_t, setNavMode) == 208);
static_assert(offsetof(fingerprint_device_t, getMode) == 216);
static_assert(offsetof(fingerprint_device_t, setTapTimeout) == 224);
static_assert(offsetof(fingerprint_device_t, setDoubleTapMinTime) == 232);
static_assert(offsetof(fingerprint_device_t, setDoubleTapTimeout) == 240);
static_assert(offsetof(fingerprint_device_t, setLongPressTimeout) == 248);
static_assert(offsetof(fingerprint_device_t, reserved) == 256);
static_assert(offsetof(fingerprint_device_t, fp_enable_fffeature) == 288);
static_assert(offsetof(fingerprint_device_t, fp_screen_on) == 296);
static_assert(offsetof(fingerprint_device_t, fp_screen_off) == 304);
static_assert(sizeof(fingerprint_device_t) == 312);
}
