/*
 * Creates, copies, compares and reads reference-counted users and fingers, each starting with a
 * count of 1 and its own destroy function. A finger takes one reference to its user when created
 * and releases it in its destroy function. The getters treat a null object as the zero-filled
 * unknown identity, so they return 0, and a finger's user is never returned as NULL.
 */
#include "qmx_finger.h"

#include "qmx_object.h"

qmx_user g_qmx_unknown_user = {0, 0, 0, 0, nullptr};
qmx_finger g_qmx_unknown_finger = {0, 0, nullptr, 0, nullptr};

qmx_user* qmx_user_create_ex(int32_t id, int32_t value_a, int32_t value_b) {
  qmx_user* user = static_cast<qmx_user*>(malloc(sizeof(qmx_user)));
  if (!user) return nullptr;
  user->refcount = 1;
  user->id = id;
  user->value_a = value_a;
  user->value_b = value_b;
  user->destroy = qmx_user_destroy;
  return user;
}

qmx_user* qmx_user_create(int32_t id) { return qmx_user_create_ex(id, 0, 0); }

qmx_user* qmx_user_retain(qmx_user* user) { return qmx_object_retain(user); }

void qmx_user_release(qmx_user* user) { qmx_object_release(user); }

void qmx_user_destroy(qmx_user* user) { free(user); }

// A null user is copied as the unknown user, giving a new user with id 0.
qmx_user* qmx_user_copy(const qmx_user* user) {
  if (!user) user = &g_qmx_unknown_user;
  return qmx_user_create_ex(user->id, user->value_a, user->value_b);
}

// Only ids are compared; value_a and value_b are ignored, and null counts as id 0.
int qmx_user_equal(const qmx_user* a, const qmx_user* b) {
  if (!a) a = &g_qmx_unknown_user;
  if (!b) b = &g_qmx_unknown_user;
  return a->id == b->id ? 1 : 0;
}

int32_t qmx_user_get_id(const qmx_user* user) { return user ? user->id : 0; }
int32_t qmx_user_get_value_a(const qmx_user* user) { return user ? user->value_a : 0; }
int32_t qmx_user_get_value_b(const qmx_user* user) { return user ? user->value_b : 0; }

qmx_finger* qmx_finger_create_ex(int32_t position, qmx_user* user, int64_t value) {
  qmx_finger* finger = static_cast<qmx_finger*>(malloc(sizeof(qmx_finger)));
  if (!finger) return nullptr;
  finger->refcount = 1;
  finger->position = position;
  finger->user = qmx_user_retain(user);
  finger->value = value;
  finger->destroy = qmx_finger_destroy;
  return finger;
}

qmx_finger* qmx_finger_create(int32_t position, qmx_user* user) { return qmx_finger_create_ex(position, user, 0); }

qmx_finger* qmx_finger_retain(qmx_finger* finger) { return qmx_object_retain(finger); }

void qmx_finger_release(qmx_finger* finger) { qmx_object_release(finger); }

void qmx_finger_destroy(qmx_finger* finger) {
  if (!finger) return;
  qmx_user_release(finger->user);
  free(finger);
}

// The user is copied rather than shared, and the copy's creation reference is dropped once the new
// finger has taken its own.
qmx_finger* qmx_finger_copy(const qmx_finger* finger) {
  if (!finger) return nullptr;
  qmx_user* user = qmx_user_copy(finger->user);
  if (!user) return nullptr;
  qmx_finger* copy = qmx_finger_create_ex(finger->position, user, finger->value);
  qmx_user_release(user);
  return copy;
}

// Unlike users, a null finger never equals anything, not even another null.
int qmx_finger_equal(const qmx_finger* a, const qmx_finger* b) {
  if (!a || !b) return 0;
  if (a->position != b->position || a->value != b->value) return 0;
  return qmx_user_equal(a->user, b->user);
}

int32_t qmx_finger_get_position(const qmx_finger* finger) { return finger ? finger->position : 0; }
int64_t qmx_finger_get_value(const qmx_finger* finger) { return finger ? finger->value : 0; }

qmx_user* qmx_finger_get_user(const qmx_finger* finger) {
  return finger && finger->user ? finger->user : &g_qmx_unknown_user;
}

int32_t qmx_finger_get_user_id(const qmx_finger* finger) { return qmx_finger_get_user(finger)->id; }

// Each part goes through uint32_t so a negative id or position cannot sign-extend over the other
// half; id 1 and position 3 give 0x0000000100000003.
uint64_t qmx_finger_get_key(const qmx_finger* finger) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(qmx_finger_get_user_id(finger))) << 32) |
         static_cast<uint32_t>(qmx_finger_get_position(finger));
}
