// Helpers of the match-on-card matchers over compact-card records (BER-TLV):
// integer maths in the library's angle conventions, the test for the fixed
// dummy minutiae set, the search for minutiae that stand suspiciously close to
// each other, and the pruning that reads a card's minutiae and cuts them down
// to a maximum count. All are stateless and need no memory of their own.
#pragma once

#include <cstdint>

#include "qmx_math.h"

// Working minutia: card x and y, 8-bit angle (card angle times 4), and the
// card's extension byte for it (240 when the card has none).
struct lc_minutia {
  uint8_t x;
  uint8_t y;
  uint8_t angle;
  uint8_t extra;
};
static_assert(sizeof(lc_minutia) == 4, "working minutiae are 4 bytes");

constexpr uint32_t LC_MAX_WORKING_MINUTIAE = 128;
// Bytes of work area that lc_prune uses.
constexpr uint32_t LC_PRUNE_WORK_BYTES = LC_MAX_WORKING_MINUTIAE * sizeof(lc_minutia);
constexpr uint32_t LC_DUMMY_MINUTIAE_BYTES = 96;

extern "C" {

// The 32 minutiae (3 bytes each) that a card of the extractor's test mode carries.
extern const uint8_t lc_dummy_minutiae[LC_DUMMY_MINUTIAE_BYTES];

uint32_t lc_sqrt_32(uint32_t x);
inline uint32_t lc_sqrt16_(uint16_t x) { return qmx_sqrt16_(x); }
// 8-bit angle of the vector (x, y) from ratios rounded to nearest; (0, 0) gives 0.
uint8_t lc_atan2f_(int16_t y, int16_t x);
int16_t lc_sin_(int32_t a);
int16_t lc_cos_(int32_t a);
uint8_t lc_angle_difference(int32_t a, int32_t b);
int8_t lc_angle_difference_signed(int32_t a, int32_t b);
uint8_t lc_angle_average(int32_t a, int32_t b);

// 1 when the card's minutiae are exactly the dummy set, else 0.
int lc_origin_is_dummy(const uint8_t* card, uint32_t length);
// Per minutia the smallest distance to a suspicious partner (facing it closely,
// or parallel and very near), 255 for none.
void lc_find_minutiae_pairs(const lc_minutia* points, uint8_t count, uint8_t* marks);
// Reads at most 128 minutiae of the card and prunes them to `maximum`. work
// holds LC_PRUNE_WORK_BYTES (NULL: the function uses its own). 0, or 4 when the
// card has no minutiae element or a malformed extension.
int lc_prune(const uint8_t* card, uint32_t length, uint32_t maximum, void* work, lc_minutia* out, uint32_t* count,
             int* extension_flag);

}  // extern "C"
