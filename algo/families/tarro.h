// The tarro keypoint family: corner-like keypoints found by a segment test on
// a smoothed image, each with an 8-bit orientation and a 128-value gradient
// histogram sampled from a patch turned to that orientation; their template
// 'O' (big-endian, descriptors packed to bits by default); and the matcher
// that pairs keypoints by descriptor, samples the rigid transform between two
// templates and measures how far the two finger areas overlap under it.
//
// Coordinates are pixels at 500 dpi, x the column and y the row (y down);
// angles are 8-bit (256 to a turn) from +x towards +y. A transform maps a
// point p of template A (the stored one) to R(angle) p + (dx, dy) in
// template B (the probe), in the sense of qmx_transform_apply_point.
//
// Everything allocates through the library's heap and frees its scratch
// before it returns; results are library codes.
#pragma once

#include <cstdint>

struct qmx_context;
struct qmx_image;
struct qmx_finger;
struct qmx_template;

// Values of one descriptor, and its size when packed to one bit per value.
constexpr int TARRO_DESCRIPTOR_VALUES = 128;
constexpr int TARRO_PACKED_BYTES = 16;

// A keypoint as the detector finds it.
struct tarro_detected_keypoint {
  uint16_t x;
  uint16_t y;
  uint8_t orientation;
  uint8_t score;  // segment-test score
};

// A described keypoint. Extraction fills position, orientation, score and the
// 128 values; decoding fills every field (the packed bytes for type 7 only).
struct tarro_keypoint {
  uint16_t x;
  uint16_t y;
  uint8_t orientation;
  uint8_t score;
  uint8_t descriptor[TARRO_DESCRIPTOR_VALUES];
  uint8_t descriptor_type;
  uint8_t packed[TARRO_PACKED_BYTES];
};

// The keypoints of one image: its size (pixels per row, rows) and the points.
struct tarro_keypoint_set {
  uint16_t width;
  uint16_t height;
  tarro_keypoint* points;  // heap array of count entries, or NULL when empty
  int32_t count;
};

// The pose that tarro_match finds (and starts from).
struct tarro_transform {
  int32_t dx;  // pixels
  int32_t dy;
  uint8_t angle;
};

// The descriptor packing every template made here carries: one bit per value.
constexpr uint8_t tarro_descriptor_type = 7;

extern "C" {

// The 128 thresholds of the one-bit packing: a value at or above its
// threshold sets its bit.
extern const uint8_t tarro_bit_thresholds[TARRO_DESCRIPTOR_VALUES];

// ---- Template 'O' ----

// Encodes the set with the packing tarro_descriptor_type into a new heap
// block of exactly *length bytes (the caller frees it). 0; 2 no set, no
// output or more than 65535 keypoints; 9 no memory. On failure *bytes is NULL.
int tarro_template_encode(const tarro_keypoint_set* set, uint8_t** bytes, uint32_t* length);
// The same with an explicit packing (0, 4, 5, 6 or 7; any other: 13).
int tarro_template_encode_type(const tarro_keypoint_set* set, uint8_t type, uint8_t** bytes, uint32_t* length);
// Decodes a template of `length` bytes. 0; 9 no input, no output or no
// memory; 13 a version above 1 or an unknown packing; 3 a template shorter
// than its header, keypoints and (version 1) size say, or with more than 128
// descriptor values. Version 0 carries no size: width and height read 0. A
// count of 0 gives an empty set. On failure *out is untouched; on success
// out->points is a heap block the caller frees.
int tarro_template_decode(const uint8_t* bytes, uint32_t length, tarro_keypoint_set* out);

// Hamming distance times 16384 when both keypoints carry bit descriptors,
// else the sum of squared differences of their 128 values.
uint32_t tarro_descriptor_distance(const tarro_keypoint* a, const tarro_keypoint* b);
uint32_t tarro_ssd_128(const uint8_t* a, const uint8_t* b, uint32_t count);

// ---- Matcher ----

// Compares two 'O' templates. *xf enters with the starting transform and
// leaves with the best transform found (it keeps the start when no sampled
// transform has an inlier). Results:
//   0   *score is a new heap block of one int16 (the caller frees it),
//       *matched = 1;
//   2   an output pointer is missing;
//   3, 9, 13  the decoder's refusals, or no memory;
//   1   (LIB_ERR_UNSUPPORTED) a template carries no size (version 0), or a
//       size above 4096;
//   17  no overlap of the two finger areas under the transform (*matched
//       untouched), or fewer than two keypoint pairs to sample from, as with
//       a template without keypoints (*matched = 0).
// On any result but 0, *score is untouched.
int tarro_match(const uint8_t* a, uint32_t length_a, const uint8_t* b, uint32_t length_b, int16_t** score,
                uint8_t* matched, tarro_transform* xf);

// ---- Extraction ----

// The extractor slot of qmx_tarro_extractor: a new template 'O' in *out. The
// image is resampled to 500 dpi first unless its hres lies in 492..508; the
// template's size is that of the image extracted. Results: 0; 1
// (LIB_ERR_UNSUPPORTED) no output
// pointer, no keypoint, or a resolution of 0 (or one that would resample to
// more than 65535 rows or columns); 2 no image; 9 no memory (*out stays
// NULL and nothing stays allocated).
int tarro_extract(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type, qmx_template** out);
// The geometry slot: the image geometry this extractor prefers.
void tarro_extractor_geometry(qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
                              uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out);

// The keypoint limit for an image of rows x cols: the low 16 bits of the
// global property qmx.tarro.max_keypoints when that is not 0, else
// min(350, rows cols / 25).
uint32_t tarro_max_keypoints(uint32_t rows, uint32_t cols);

// Per-pixel gradient angle (qmx_atan2_(gy, gx)) and magnitude of the Sobel
// gradients of an 8-bit image. 0, or 9 when scratch memory cannot be had.
int tarro_gradients(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint8_t* angle, uint8_t* magnitude);
// Keypoints with orientations, in raster order, in a new heap array (NULL
// when there is none). 0, or 9 (then *out is NULL and *count 0).
int tarro_detect_keypoints(const uint8_t* pixels, uint32_t rows, uint32_t cols, tarro_detected_keypoint** out,
                           int32_t* count);
// The alternative detector: the strongest smaller eigenvalues of the
// smoothed gradient tensor, at most tarro_max_keypoints of them, with
// histogram orientations. 0 or 9, as above. Nothing in the library calls it.
int tarro_detect_keypoints_capped(const uint8_t* pixels, uint32_t rows, uint32_t cols,
                                  tarro_detected_keypoint** out, int32_t* count);
// Fills out[0..count-1] with position, orientation, score and descriptor of
// each keypoint. 0, or 9 when scratch memory cannot be had.
int tarro_describe_keypoints(const uint8_t* pixels, uint32_t rows, uint32_t cols,
                             const tarro_detected_keypoint* points, int32_t count, tarro_keypoint* out);

}  // extern "C"
