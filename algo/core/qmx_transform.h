// Rigid alignment between two templates: a rotation followed by a translation,
// p' = R(angle) p + (dx, dy) in image coordinates (x right, y down).
//
// Units inside the record: dx and dy in 1/128000 inch (1/256 pixel at 500 dpi),
// angle in 1/16777216 turn. At the interfaces angles are mostly 8-bit (256 per
// turn, stored as a * 65536), once 16-bit (stored as b * 256). Every division
// by a power of two or by 128000 rounds half away from zero, and the products
// are formed in 64 bits so that no offset or angle of the record can overflow.
#pragma once

#include <cstdint>

struct qmx_transform {
  int32_t refcount;
  int32_t dx;
  int32_t dy;
  int32_t angle;  // 0 .. 2^24 - 1
  void (*destroy)(qmx_transform* transform);
};

extern "C" {

// Q31 sine table: entry k = round(sin(k pi / 512) (2^31 - 1)), k = 0..256; entry 257 = entry 255.
extern const int32_t qmx_sine_table[258];

// Q31 sine of a 24-bit angle (any int32; reduced modulo a turn).
int32_t qmx_transform_sin(int32_t angle);
int32_t qmx_transform_cos(int32_t angle);

// Creation and life. NULL when dpi <= 0 or memory runs out.
qmx_transform* qmx_transform_create(int16_t dx, int16_t dy, uint8_t angle, int16_t dpi);
qmx_transform* qmx_transform_create_500dpi(int16_t dx, int16_t dy, uint8_t angle);
qmx_transform* qmx_transform_create_angle16(int32_t dx, int32_t dy, uint16_t angle, int32_t dpi);
qmx_transform* qmx_transform_copy(const qmx_transform* transform);
qmx_transform* qmx_transform_retain(qmx_transform* transform);
void qmx_transform_release(qmx_transform* transform);
void qmx_transform_destroy(qmx_transform* transform);

// Queries (pixels at 500 dpi, 8-bit angles). A NULL transform reads as the identity.
int16_t qmx_transform_get_dx(const qmx_transform* transform);
int16_t qmx_transform_get_dy(const qmx_transform* transform);
uint8_t qmx_transform_get_angle(const qmx_transform* transform);
void qmx_transform_get(const qmx_transform* transform, int16_t* dx, int16_t* dy, uint8_t* angle, int32_t dpi);

// Algebra: each gives a new transform, NULL when memory runs out.
qmx_transform* qmx_transform_compose(const qmx_transform* a, const qmx_transform* b);  // a after b
qmx_transform* qmx_transform_compose_after(const qmx_transform* a, const qmx_transform* b);  // b after a
qmx_transform* qmx_transform_invert(const qmx_transform* transform);
qmx_transform* qmx_transform_relative(const qmx_transform* a, const qmx_transform* b);  // a after inverse(b)

// Points in pixels at 500 dpi; each output only when its pointer is given.
void qmx_transform_apply_point(const qmx_transform* transform, int16_t x, int16_t y, int16_t* x_out, int16_t* y_out);
void qmx_transform_apply_point_inverse(const qmx_transform* transform, int16_t x, int16_t y, int16_t* x_out,
                                       int16_t* y_out);
void qmx_transform_bounds(const qmx_transform* transform, int16_t width, int16_t height, int16_t* min_x,
                          int16_t* max_x, int16_t* min_y, int16_t* max_y);
int32_t qmx_transform_unrotated_x(const qmx_transform* transform);
int32_t qmx_transform_unrotated_y(const qmx_transform* transform);

// Tests.
int qmx_transform_is_small(const qmx_transform* transform, int32_t distance, int32_t max_angle);
int qmx_transform_close(const qmx_transform* t1, const qmx_transform* t2, int32_t distance, int32_t max_angle);

}  // extern "C"
