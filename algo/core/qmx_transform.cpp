/*
 * Implements the alignment transform record declared in qmx_transform.h: creation from pixel
 * offsets at a given dpi, reading back as 500 dpi pixels, composition, inversion and point
 * mapping. Every operation goes through one path. NULL is read as the identity, the 24-bit angle
 * becomes a Q14 cosine and sine from the interpolated table, and the products are scaled back with
 * half-away rounding. Each function that returns a transform allocates a new record with one
 * reference and never changes its inputs.
 */
#include "qmx_transform.h"

#include "qmx_math.h"
#include "qmx_object.h"

// qmx_transform_sin interpolates between entries i and i+1 with i up to 256, so it reads entry 257
// at a quarter turn.
const int32_t qmx_sine_table[258] = {
#include "qmx_sine_table.inc"
};

namespace {

// At 500 dpi one pixel is 128000 / 500 = 256 units.
constexpr int64_t kUnitsPerInch = 128000;  // dx, dy unit: 1/128000 inch
constexpr int32_t kTurn = 0x1000000;       // 24-bit angle
constexpr int32_t kAngleMask = kTurn - 1;

// Division rounding half away from zero (den > 0).
int64_t div_round(int64_t num, int64_t den) {
  // Example: div_round(3, 2) = 2 and div_round(-3, 2) = -2.
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

// These keep only the low 16 or 32 bits, so an out-of-range value wraps rather than saturating.
int16_t to_int16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }
int32_t to_int32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Q14 cosine and sine of the transform's angle, as every operation uses them.
struct Rotation {
  int64_t c;
  int64_t s;
};

Rotation rotation_of(int32_t angle) {
  // Shifting the Q31 table value right by 17 gives Q14. At angle 0, c is 16383, not 16384.
  return {qmx_transform_cos(angle) >> 17, qmx_transform_sin(angle) >> 17};
}

qmx_transform* transform_new(int64_t dx, int64_t dy, int64_t angle) {
  qmx_transform* t = static_cast<qmx_transform*>(malloc(sizeof(qmx_transform)));
  if (!t) return nullptr;
  t->refcount = 1;
  t->dx = to_int32(dx);
  t->dy = to_int32(dy);
  // The mask wraps any angle, negative sums included, into one turn. For example, -1 becomes
  // 0xFFFFFF.
  t->angle = static_cast<int32_t>(static_cast<uint64_t>(angle) & kAngleMask);
  t->destroy = qmx_transform_destroy;
  return t;
}

// This is a static record with refcount 1, zero offset and angle, and no destroy function.
// or_identity hands it out only as const, to be read.
const qmx_transform kIdentity = {1, 0, 0, 0, nullptr};

const qmx_transform* or_identity(const qmx_transform* t) { return t ? t : &kIdentity; }

}  // namespace

int32_t qmx_transform_sin(int32_t angle) {
  int64_t a = angle;
  bool negative = false;
  // sin(-a) = -sin(a). The angle is made non-negative before masking so that the sign flip and the
  // masking stay consistent.
  if (a < 0) {
    a = -a;
    negative = true;
  }
  a &= kAngleMask;
  // In the second half turn, sin(a) = -sin(a - half turn).
  if (a > 0x800000) {
    a -= 0x800000;
    negative = !negative;
  }
  // The second quarter mirrors the first. Example: 0x600000 (3/8 turn) becomes 0x200000, so i =
  // 128 and f = 0.
  if (a > 0x400000) a = 0x800000 - a;
  int64_t i = a >> 14;
  int64_t f = a & 0x3FFF;
  // Dividing f by 16383 rather than 16384 lets f = 0x3FFF reach entry i+1 exactly.
  int64_t s = qmx_sine_table[i] + (static_cast<int64_t>(qmx_sine_table[i + 1]) - qmx_sine_table[i]) * f / 16383;
  return static_cast<int32_t>(negative ? -s : s);
}

int32_t qmx_transform_cos(int32_t angle) {
  // Adding a quarter turn (0x400000) gives cos(a) = sin(a + quarter turn).
  return qmx_transform_sin(static_cast<int32_t>((static_cast<int64_t>(angle) + 0x400000) & kAngleMask));
}

qmx_transform* qmx_transform_create(int16_t dx, int16_t dy, uint8_t angle, int16_t dpi) {
  if (dpi <= 0) return nullptr;
  // kUnitsPerInch is int64, so the products are formed in 64 bits. Example: dx = 1 at 500 dpi
  // gives 256 units. The 8-bit angle times 65536 gives the 24-bit angle.
  return transform_new(div_round(dx * kUnitsPerInch, dpi), div_round(dy * kUnitsPerInch, dpi),
                       static_cast<int64_t>(angle) * 65536);
}

qmx_transform* qmx_transform_create_500dpi(int16_t dx, int16_t dy, uint8_t angle) {
  return qmx_transform_create(dx, dy, angle, 500);
}

qmx_transform* qmx_transform_create_angle16(int32_t dx, int32_t dy, uint16_t angle, int32_t dpi) {
  if (dpi <= 0) return nullptr;
  return transform_new(div_round(dx * kUnitsPerInch, dpi), div_round(dy * kUnitsPerInch, dpi),
                       static_cast<int64_t>(angle) * 256);
}

qmx_transform* qmx_transform_copy(const qmx_transform* t) {
  if (!t) return nullptr;
  // The copy is a new record with its own reference count, not a shared one.
  return transform_new(t->dx, t->dy, t->angle);
}

qmx_transform* qmx_transform_retain(qmx_transform* t) { return qmx_object_retain(t); }

void qmx_transform_release(qmx_transform* t) { qmx_object_release(t); }

void qmx_transform_destroy(qmx_transform* t) { free(t); }

// The result is pixels at 500 dpi whatever dpi the transform was created with. Example: dx = 384
// gives 1.5, which rounds to 2.
int16_t qmx_transform_get_dx(const qmx_transform* t) { return to_int16(div_round(or_identity(t)->dx, 256)); }

int16_t qmx_transform_get_dy(const qmx_transform* t) { return to_int16(div_round(or_identity(t)->dy, 256)); }

uint8_t qmx_transform_get_angle(const qmx_transform* t) {
  // The & 0xFF wraps a rounded full turn to 0. Example: 0xFF8000 rounds to 256, which becomes 0.
  return static_cast<uint8_t>(div_round(or_identity(t)->angle, 65536) & 0xFF);
}

void qmx_transform_get(const qmx_transform* t, int16_t* dx, int16_t* dy, uint8_t* angle, int32_t dpi) {
  t = or_identity(t);
  if (dx) *dx = to_int16(div_round(static_cast<int64_t>(dpi) * t->dx, kUnitsPerInch));
  if (dy) *dy = to_int16(div_round(static_cast<int64_t>(dpi) * t->dy, kUnitsPerInch));
  if (angle) *angle = qmx_transform_get_angle(t);
}

qmx_transform* qmx_transform_compose(const qmx_transform* a, const qmx_transform* b) {
  a = or_identity(a);
  b = or_identity(b);
  Rotation r = rotation_of(a->angle);
  // This maps b, then a. The translation is R(a) applied to b's translation, plus a's own. a's
  // offset is scaled by 16384 to match the Q14 products.
  int64_t dx = div_round(r.c * b->dx - r.s * b->dy + 16384 * static_cast<int64_t>(a->dx), 16384);
  int64_t dy = div_round(r.s * b->dx + r.c * b->dy + 16384 * static_cast<int64_t>(a->dy), 16384);
  return transform_new(dx, dy, static_cast<int64_t>(a->angle) + b->angle);
}

qmx_transform* qmx_transform_compose_after(const qmx_transform* a, const qmx_transform* b) {
  return qmx_transform_compose(b, a);
}

qmx_transform* qmx_transform_invert(const qmx_transform* t) {
  t = or_identity(t);
  Rotation r = rotation_of(t->angle);
  // The inverse translation is -R(-angle)·t. R transposed has rows (c, s) and (-s, c).
  int64_t dx = div_round(-r.c * t->dx - r.s * t->dy, 16384);
  int64_t dy = div_round(r.s * t->dx - r.c * t->dy, 16384);
  return transform_new(dx, dy, -static_cast<int64_t>(t->angle));
}

qmx_transform* qmx_transform_relative(const qmx_transform* a, const qmx_transform* b) {
  qmx_transform* inverse = qmx_transform_invert(b);
  if (!inverse) return nullptr;
  qmx_transform* result = qmx_transform_compose(a, inverse);
  // The intermediate inverse is released here. If the compose fails, the result is NULL.
  qmx_transform_release(inverse);
  return result;
}

void qmx_transform_apply_point(const qmx_transform* t, int16_t x, int16_t y, int16_t* x_out, int16_t* y_out) {
  t = or_identity(t);
  Rotation r = rotation_of(t->angle);
  int64_t u = 256 * static_cast<int64_t>(x);
  int64_t v = 256 * static_cast<int64_t>(y);
  // The input pixels become record units (×256). Multiplying by Q14 puts everything at scale 2^22,
  // and the final division returns pixels. Example: identity with x = 10 gives 16383·2560 / 2^22 ≈
  // 9.9997, which rounds to 10.
  if (x_out) *x_out = to_int16(div_round(r.c * u - r.s * v + 16384 * static_cast<int64_t>(t->dx), 1 << 22));
  if (y_out) *y_out = to_int16(div_round(r.s * u + r.c * v + 16384 * static_cast<int64_t>(t->dy), 1 << 22));
}

void qmx_transform_apply_point_inverse(const qmx_transform* t, int16_t x, int16_t y, int16_t* x_out,
                                       int16_t* y_out) {
  t = or_identity(t);
  Rotation r = rotation_of(t->angle);
  // The translation is removed first, then the transposed rotation undoes R.
  int64_t u = 256 * static_cast<int64_t>(x) - t->dx;
  int64_t v = 256 * static_cast<int64_t>(y) - t->dy;
  if (x_out) *x_out = to_int16(div_round(r.c * u + r.s * v, 1 << 22));
  if (y_out) *y_out = to_int16(div_round(r.c * v - r.s * u, 1 << 22));
}

void qmx_transform_bounds(const qmx_transform* t, int16_t width, int16_t height, int16_t* min_x, int16_t* max_x,
                          int16_t* min_y, int16_t* max_y) {
  const int16_t corners[4][2] = {{0, 0}, {0, height}, {width, 0}, {width, height}};
  // Each extreme starts at the opposite end of the int16 range, so the first corner overwrites all
  // four.
  int16_t lo_x = 32767;
  int16_t hi_x = -32768;
  int16_t lo_y = 32767;
  int16_t hi_y = -32768;
  for (const auto& corner : corners) {
    int16_t x = 0;
    int16_t y = 0;
    qmx_transform_apply_point(t, corner[0], corner[1], &x, &y);
    if (x < lo_x) lo_x = x;
    if (x > hi_x) hi_x = x;
    if (y < lo_y) lo_y = y;
    if (y > hi_y) hi_y = y;
  }
  if (min_x) *min_x = lo_x;
  if (max_x) *max_x = hi_x;
  if (min_y) *min_y = lo_y;
  if (max_y) *max_y = hi_y;
}

int32_t qmx_transform_unrotated_x(const qmx_transform* t) {
  // The 8-bit angle is negated without reduction, so the value lies between -255 and 0.
  int32_t a = -static_cast<int32_t>(qmx_transform_get_angle(t));
  int64_t dx = qmx_transform_get_dx(t);
  int64_t dy = qmx_transform_get_dy(t);
  return static_cast<int32_t>((dx * qmx_cos_(a) - dy * qmx_sin_(a)) >> 14);
}

int32_t qmx_transform_unrotated_y(const qmx_transform* t) {
  int32_t a = -static_cast<int32_t>(qmx_transform_get_angle(t));
  int64_t dx = qmx_transform_get_dx(t);
  int64_t dy = qmx_transform_get_dy(t);
  return static_cast<int32_t>((dx * qmx_sin_(a) + dy * qmx_cos_(a)) >> 14);
}

namespace {

bool within_distance(int64_t dx, int64_t dy, int32_t distance) {
  // Squares are compared in 64 bits, so no square root is needed. Points exactly at the distance
  // count as within it.
  return dx * dx + dy * dy <= static_cast<int64_t>(distance) * distance;
}

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

}  // namespace

int qmx_transform_is_small(const qmx_transform* t, int32_t distance, int32_t max_angle) {
  // The int8 cast reads 128..255 as -128..-1. Example: 250 is -6.
  int32_t a = static_cast<int8_t>(qmx_transform_get_angle(t));
  if (abs32(a) > max_angle) return 0;
  return within_distance(qmx_transform_get_dx(t), qmx_transform_get_dy(t), distance) ? 1 : 0;
}

int qmx_transform_close(const qmx_transform* t1, const qmx_transform* t2, int32_t distance, int32_t max_angle) {
  // The difference is wrapped modulo 256 before the signed read. Example: 2 - 254 becomes 4, not
  // -252.
  int32_t a = static_cast<int8_t>(static_cast<uint8_t>(qmx_transform_get_angle(t1) - qmx_transform_get_angle(t2)));
  if (abs32(a) > max_angle) return 0;
  int64_t dx = static_cast<int64_t>(qmx_transform_get_dx(t1)) - qmx_transform_get_dx(t2);
  int64_t dy = static_cast<int64_t>(qmx_transform_get_dy(t1)) - qmx_transform_get_dy(t2);
  return within_distance(dx, dy, distance) ? 1 : 0;
}
