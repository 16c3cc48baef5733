// The algorithm library's reference-counted grey-scale image: 8 bits per
// pixel, row-major, cols pixels per row, with its resolution, an optional
// per-pixel mask, an optional attached quality object, a cached classifier
// score and a small disposal state machine that decides when the pixel buffer
// may be handed over.
//
// The grey value 255 means "no data": new images without source pixels are
// filled with it, and blending treats it as empty.
//
// Every operation that makes an image returns a new one with one reference
// (or NULL when memory runs out or the pixels cannot be had); none changes its
// input except the mask, quality, class-score, writability and state setters
// and the pixel hand-over.
#pragma once

#include <cstdint>

struct qmx_quality;
struct qmx_template;

// A lazy pixel source. open receives the four creation arguments unchanged
// and fills the context and the image's size, resolution and type (0 on
// success); read copies a rectangle of the source into the destination, whose
// rows lie `stride` bytes apart.
struct qmx_pixel_provider {
  int (*open)(void* a, int32_t b, int32_t c, void* d, void** context, uint16_t* rows, uint16_t* cols,
              uint16_t* hres, uint16_t* vres, uint32_t* type);
  void (*close)(void* context);
  void (*read)(void* context, int32_t first_row, int32_t first_col, int32_t rows, int32_t cols, int32_t stride,
               uint8_t* destination);
};

typedef void (*qmx_image_release_fn)(void* context);

struct qmx_image {
  int32_t refcount;
  uint8_t* pixels;  // rows x cols; NULL until fetched for provider images
  uint16_t rows;
  uint16_t cols;
  uint16_t hres;  // dots per inch that go with rows
  uint16_t vres;  // dots per inch that go with cols
  uint8_t* mask;  // rows x cols, non-zero = foreground; NULL when none
  uint32_t type;
  const qmx_pixel_provider* provider;
  void* provider_context;
  qmx_quality* quality;  // one reference held; NULL when none
  int16_t class_score;   // -1 = not computed
  uint8_t external;      // 1: pixels and mask belong to someone else
  int32_t capacity;      // bytes in the pixel buffer; 0 = rows x cols
  uint32_t read_only;
  uint32_t state;  // disposal state 0, 1 or 2
  qmx_image_release_fn release;
  void* release_context;
  void (*destroy)(qmx_image* image);
};

// Disposal states.
constexpr uint32_t QMX_IMAGE_STATE_KEPT = 0;
constexpr uint32_t QMX_IMAGE_STATE_REQUESTED = 1;
constexpr uint32_t QMX_IMAGE_STATE_DISPOSABLE = 2;

// Reorientation codes of imk_image_reorient.
constexpr int QMX_REORIENT_MIRROR = 1;      // each row mirrored
constexpr int QMX_REORIENT_FLIP = 2;        // rows in reverse order
constexpr int QMX_REORIENT_ROTATE_180 = 3;
constexpr int QMX_REORIENT_ROTATE_CW = 4;   // quarter turn clockwise
constexpr int QMX_REORIENT_ROTATE_CCW = 5;  // quarter turn counter-clockwise

extern "C" {

// ---- Creation, references, destruction ----

// Owned copy of the pixels, or all 255 when pixels is NULL.
qmx_image* qmx_image_create(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres, const uint8_t* pixels,
                            uint32_t type);
// Points at the caller's buffer of `capacity` bytes (0 = rows x cols; less
// than rows x cols gives NULL). release(release_context) runs when the image
// goes.
qmx_image* qmx_image_create_external_ex(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres, uint8_t* pixels,
                                        uint32_t type, int32_t capacity, int writable, qmx_image_release_fn release,
                                        void* release_context);
// Read-only view of the caller's buffer, nothing released.
qmx_image* qmx_image_create_external(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres,
                                     const uint8_t* pixels, uint32_t type);
qmx_image* qmx_image_create_from_provider(const qmx_pixel_provider* provider, void* a, int32_t b, int32_t c, void* d);
qmx_image* qmx_image_retain(qmx_image* image);
// NULL is ignored; the image's own destroy operation runs when the last reference goes.
void qmx_image_release(qmx_image* image);
int32_t qmx_image_get_refcount(const qmx_image* image);
void qmx_image_destroy(qmx_image* image);

// ---- Accessors (0 or NULL for a NULL image) ----
uint16_t qmx_image_get_rows(const qmx_image* image);
uint16_t qmx_image_get_cols(const qmx_image* image);
uint16_t qmx_image_get_hres(const qmx_image* image);
uint16_t qmx_image_get_vres(const qmx_image* image);
uint32_t qmx_image_get_type(const qmx_image* image);
uint8_t* qmx_image_get_mask(const qmx_image* image);
uint32_t qmx_image_get_size(const qmx_image* image);
uint32_t qmx_image_get_capacity(const qmx_image* image);
qmx_quality* qmx_image_get_quality(const qmx_image* image);  // not retained
uint8_t qmx_image_get_quality_value(const qmx_image* image);
uint16_t qmx_image_get_quality_area(const qmx_image* image);
uint8_t qmx_image_get_quality_condition(const qmx_image* image);
int16_t qmx_image_get_class_score(const qmx_image* image);
void qmx_image_set_class_score(qmx_image* image, int16_t score);

// The pixels, fetched from the provider on first use. A fetch that cannot
// allocate keeps the provider, so a later call may succeed.
uint8_t* qmx_image_get_pixels(qmx_image* image);
// 0, 2 for a NULL image, 9 without memory (the old mask stays). An external
// image stores the pointer; an owned one copies the mask, or fills it with
// 255 when mask is NULL.
int qmx_image_set_mask(qmx_image* image, const uint8_t* mask);
void qmx_image_set_quality(qmx_image* image, qmx_quality* quality);
int qmx_image_is_writable(const qmx_image* image);
void qmx_image_set_writable(qmx_image* image, int writable);

// ---- Disposal state and pixel hand-over ----
void qmx_image_request_disposal(qmx_image* image);  // 0 -> 1
void qmx_image_confirm_disposal(qmx_image* image);  // 1 -> 2
void qmx_image_set_disposable(qmx_image* image);    // any -> 2
int qmx_image_is_disposable(const qmx_image* image);
// 1 done, 0 refused. Only for a single reference in state 2. With
// free_function the caller takes the buffer and frees it with that function;
// without one the buffer (or the provider) is disposed of. The mask is
// never touched.
int qmx_image_take_pixels(qmx_image* image, void (*free_function)(void*));

// ---- Operations (new image with one reference, or NULL) ----
qmx_image* qmx_image_copy(qmx_image* image);
qmx_image* qmx_image_scale(qmx_image* image, uint16_t rows, uint16_t cols);
qmx_image* qmx_image_set_resolution(qmx_image* image, uint16_t hres, uint16_t vres);
qmx_image* qmx_image_resize(qmx_image* image, uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres);
qmx_image* qmx_image_crop(qmx_image* image, int32_t rows, int32_t cols, int32_t first_row, int32_t first_col);
qmx_image* qmx_image_crop_center(qmx_image* image, int32_t rows, int32_t cols);
qmx_image* qmx_image_create_reoriented(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres,
                                       const uint8_t* pixels, uint32_t type, int code);
qmx_image* qmx_image_reorient(qmx_image* image, int code);
qmx_image* qmx_image_rotate(qmx_image* image, uint8_t angle, int32_t* col_offset, int32_t* row_offset);
qmx_image* qmx_image_blend(qmx_image* image, qmx_image* overlay, int32_t dx, int32_t dy);
qmx_image* qmx_image_draw(qmx_image* image, qmx_image* overlay, int32_t dx, int32_t dy);
qmx_image* qmx_image_invert(qmx_image* image);
qmx_image* qmx_image_enhance(qmx_image* image);
qmx_image* qmx_image_normalize(qmx_image* image);
qmx_image* qmx_image_fill_background(qmx_image* image, uint8_t value);
qmx_image* qmx_image_create_background_filled(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres,
                                              const uint8_t* pixels, uint32_t type, const uint8_t* mask);

// Writes a rows x cols source into the destination reoriented by the code
// (1 mirror, 2 flip, 3 half turn, 4 quarter turn clockwise, 5 counter-
// clockwise, anything else a copy); codes 4 and 5 give cols rows of rows.
void imk_image_reorient(const uint8_t* source, uint8_t* destination, uint16_t rows, uint16_t cols, int code);

// ---- Image templates ('G': one image record) ----
// 0; 1 not a 'G' template; 3 unreadable record; 9 without memory.
int qmx_image_from_template(const qmx_template* tpl, qmx_image** image_out);
// 0; 3 an image of 0 pixels (or none to be had); 9 without memory.
int qmx_image_to_template(qmx_image* image, qmx_template** template_out);

// ---- Sensor size classes ----
int qmx_sensor_size_class(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres);
int qmx_image_get_sensor_size_class(const qmx_image* image);

}  // extern "C"
