// Users and fingers: small reference-counted identities. A finger is a finger
// position of a user with one extra value. The library keeps one constant
// unknown user and one unknown finger (all fields zero, no destroy function),
// which callers pass when they have no identity to give; retaining and
// releasing them does nothing, and a finger without a user stands for the
// unknown user.
#pragma once

#include <cstdint>

struct qmx_user {
  int32_t refcount;
  int32_t id;
  int32_t value_a;
  int32_t value_b;
  void (*destroy)(qmx_user* user);
};

struct qmx_finger {
  int32_t refcount;
  int32_t position;
  qmx_user* user;  // one reference held; NULL means the unknown user
  int64_t value;
  void (*destroy)(qmx_finger* finger);
};

extern "C" {

extern qmx_user g_qmx_unknown_user;
extern qmx_finger g_qmx_unknown_finger;

qmx_user* qmx_user_create(int32_t id);
qmx_user* qmx_user_create_ex(int32_t id, int32_t value_a, int32_t value_b);
qmx_user* qmx_user_retain(qmx_user* user);
void qmx_user_release(qmx_user* user);
void qmx_user_destroy(qmx_user* user);
qmx_user* qmx_user_copy(const qmx_user* user);
int qmx_user_equal(const qmx_user* a, const qmx_user* b);
int32_t qmx_user_get_id(const qmx_user* user);
int32_t qmx_user_get_value_a(const qmx_user* user);
int32_t qmx_user_get_value_b(const qmx_user* user);

qmx_finger* qmx_finger_create(int32_t position, qmx_user* user);
qmx_finger* qmx_finger_create_ex(int32_t position, qmx_user* user, int64_t value);
qmx_finger* qmx_finger_retain(qmx_finger* finger);
void qmx_finger_release(qmx_finger* finger);
void qmx_finger_destroy(qmx_finger* finger);
qmx_finger* qmx_finger_copy(const qmx_finger* finger);
int qmx_finger_equal(const qmx_finger* a, const qmx_finger* b);
int32_t qmx_finger_get_position(const qmx_finger* finger);
int64_t qmx_finger_get_value(const qmx_finger* finger);
qmx_user* qmx_finger_get_user(const qmx_finger* finger);
int32_t qmx_finger_get_user_id(const qmx_finger* finger);
// User id in the upper 32 bits, position in the lower 32 bits.
uint64_t qmx_finger_get_key(const qmx_finger* finger);

}  // extern "C"
