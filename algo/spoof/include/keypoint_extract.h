// Keypoint descriptor extractor: up to 20 ridge endings and bifurcations of
// a one-pixel-wide ridge skeleton (0 ridge, 255 elsewhere, cols x rows bytes
// as ridge_skeleton_build makes it), the genuine-looking ones kept, each
// described by 76 bytes of ridge-direction differences sampled on four
// circles around it. With its angle functions and three image utilities of
// the same module.
//
// Angles: keypoint and trace angles have 256 steps per turn (atan2_256);
// sin255 and cos255 take 255 steps per turn and return Q10 (1024 = 1.0).
// The descriptor and the validation turn keypoint angles with sin255 and
// cos255 all the same, as the descriptors of enrolled data were made so.
// Offsets are (x, y): x the column, y the row (down).
//
// Positions outside the image read as background: no trace, line or
// descriptor window reads the skeleton, the direction map or the mask there.
#pragma once

#include <cstdint>

#include "texture_maps.h"

extern "C" {

constexpr int32_t KEYPOINT_MAX = 20;
constexpr int32_t KEYPOINT_DESCRIPTOR_BYTES = 76;
constexpr int32_t KEYPOINT_CANDIDATE_CAPACITY = 75;
// The detector collects at most this many candidates.
constexpr int32_t KEYPOINT_CANDIDATE_LIMIT = 45;

// Candidate types.
constexpr uint8_t KEYPOINT_NONE = 0;
constexpr uint8_t KEYPOINT_ENDING = 1;
constexpr uint8_t KEYPOINT_BIFURCATION = 2;
constexpr uint8_t KEYPOINT_BIFURCATION_WIDE = 3;    // the closest branches 37 or more apart
constexpr uint8_t KEYPOINT_BIFURCATION_NARROW = 4;  // the three branch gaps sum to at most 190
// Flags bit 1: a trace that ended after 10 steps or fewer.
constexpr uint8_t KEYPOINT_FLAG_SHORT = 0x02;

struct keypoint {
  uint16_t x;
  uint16_t y;
  uint16_t angle;  // 0..255, 256 per turn
  uint8_t reserved;  // stays 255
  uint8_t valid;     // 1 kept, 0 rejected
  uint8_t descriptor[KEYPOINT_DESCRIPTOR_BYTES];  // ring by ring; 255 = no sample
};

struct keypoint_set {
  uint16_t cols;
  uint16_t rows;
  uint16_t count;
  uint16_t count_again;  // written at the end of an extraction
  keypoint points[KEYPOINT_MAX];
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];  // filled by the caller
};

struct keypoint_candidate {
  int16_t x;
  int16_t y;
  uint8_t angle;
  uint8_t type;
  uint8_t flags;
  uint8_t length;  // trace length 0..15
};

struct keypoint_candidate_list {
  int16_t count;
  int16_t count_again;
  uint8_t reserved[6];
  keypoint_candidate items[KEYPOINT_CANDIDATE_CAPACITY];
};

// The skeleton an extraction works on, with its direction map (0..127 per
// half turn) and mask.
struct keypoint_image {
  uint8_t* skeleton;
  const uint8_t* directions;
  int32_t cols;
  int32_t rows;
  const row_extent* mask;
};

// Finds, traces, filters, selects, describes and validates the keypoints of
// the skeleton; set holds cols, rows and the mask on entry. Broken ridges
// are joined in the skeleton. mode 1 widens the search for ending pairs.
// Returns 1; 0 (nothing touched) for a missing argument.
int32_t keypoint_extract(uint8_t* skeleton, const uint8_t* directions, keypoint_set* set, int32_t mode);

// The steps of an extraction.
void keypoint_candidates_find(const keypoint_image* image, keypoint_candidate_list* list, int32_t margin);
void ridge_trace_from(const keypoint_image* image, keypoint_candidate* candidate);
void bifurcation_analyse(const keypoint_image* image, keypoint_candidate* candidate);
void ending_pairs_join(const keypoint_image* image, keypoint_candidate_list* list, int32_t mode);
void bifurcation_pairs_remove(keypoint_candidate_list* list);
void keypoint_candidates_select(const keypoint_candidate_list* list, keypoint_candidate_list* selected);
void keypoint_describe(const keypoint_image* image, const keypoint_candidate* candidate, keypoint* out);
void keypoint_validate(const keypoint_image* image, keypoint_set* set);
bool ridge_pixel_valid(const keypoint_image* image, int32_t x, int32_t y);
// Whether the 4-connected path between two points (its |dx| + |dy| - 1
// inner pixels, from the point with the smaller row) crosses a ridge pixel.
bool line_hits_ridge(const keypoint_image* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// Blackens both points and the 8-connected line between them.
void line_draw_black(const keypoint_image* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void keypoint_copy(keypoint_candidate* to, const keypoint_candidate* from);

// Mask tests: y at most 160, a valid entry, left + m <= x <= right - m, and
// the row m below (y above 79) or above (otherwise) containing x too.
bool row_extent_mask_contains_margin(const row_extent* mask, int32_t x, int32_t y, int32_t m);
// left < x < right.
bool row_extent_mask_contains_strict(const row_extent* mask, int32_t x, int32_t y);
// Not within the margin (the second row not consulted).
bool row_extent_mask_outside_margin(const row_extent* mask, int32_t x, int32_t y, int32_t m);

int32_t angle255_wrap(int32_t a);
int32_t angle255_distance(int32_t a);
int16_t sin255(int32_t a);
int16_t cos255(int32_t a);
uint8_t atan2_256(int32_t y, int32_t x);
// Integer square root: the fixed point of Newton's step r = (r + n / r + 1) / 2
// from r = 1 (within 1 of the root); 0 for n <= 0.
int32_t isqrt_newton(int32_t n);

// Clears the 256 counts, counts the pixel values and writes each count
// divided by cols x rows (0 for an empty image).
void image_histogram_probabilities(const uint8_t* image, int32_t cols, int32_t rows, int32_t* counts, float* values);
// dst = integer mean of the pixels at row and column offsets -r, -r + step,
// ... up to r inside the image, 0 when none (a step below 1 counts as 1).
void image_sampled_mean(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows, int32_t r, int32_t step);
// Detail-preserving equalisation in place, out and work being scratch of
// cols x rows bytes. Returns 0, or chip_box_mean's refusal (nothing written).
int32_t image_equalize_detail(uint8_t* image, uint8_t* out, uint8_t* work, int32_t cols, int32_t rows);
}

static_assert(sizeof(keypoint) == 84, "a keypoint record is 84 bytes");
static_assert(sizeof(keypoint_set) == 2012, "a keypoint set is 2012 bytes");
static_assert(sizeof(keypoint_candidate) == 8, "a candidate is 8 bytes");
static_assert(sizeof(keypoint_candidate_list) == 610, "a candidate list is 610 bytes");
