// Integer maths of the spoof-detection library: rounded division, sums,
// means and variances of arrays, extremes, nearest-value search, degree-based
// trigonometry on a Q7 sine table (128 = 1.0), integer square root, modulo, a
// row flip and a histogram equalisation.
//
// Everything is 32-bit integer arithmetic; nothing fails or allocates. Sums
// and products that leave 32 bits wrap (two's complement), as the feature
// vectors of a trained model were made that way; no operation traps, not
// even on the most negative int32. Arrays are a pointer and an int32 count;
// a count of 0 or less reads nothing.
#pragma once

#include <cstdint>

extern "C" {

// a / b rounded half away from zero; 0 when b is 0.
int32_t imath_div_round(int32_t a, int32_t b);

int32_t imath_sum_i32(const int32_t* values, int32_t count);
int32_t imath_mean_i32(const int32_t* values, int32_t count);
int32_t imath_variance_i32(const int32_t* values, int32_t count);
int32_t imath_mean_u8(const uint8_t* values, int32_t count);
int32_t imath_variance_u8(const uint8_t* values, int32_t count);
int32_t imath_max_u8(const uint8_t* values, int32_t count);
int32_t imath_min_u8(const uint8_t* values, int32_t count);
int32_t imath_min_i32(const int32_t* values, int32_t count);
// Index of the first largest / smallest value; 0 for count <= 1.
int32_t imath_argmax_i32(const int32_t* values, int32_t count);
int32_t imath_argmin_i32(const int32_t* values, int32_t count);
// Index of the first entry nearest to value; 0 for count <= 1.
int32_t imath_nearest_index(int32_t value, const int32_t* values, int32_t count);
// Clears the bin_count bins, then counts every value into its nearest centre.
// Nothing is written without a bin.
void imath_nearest_histogram(const int32_t* values, int32_t value_count, int32_t* histogram, const int32_t* centres,
                             int32_t bin_count);

// The most negative int32 stays as it is.
int32_t imath_abs(int32_t value);
int32_t imath_clamp_u8(int32_t value);
// Remainder of the truncating division, plus b when it is negative; a when b
// is 0.
int32_t imath_mod(int32_t a, int32_t b);

// Q7 sine of a whole-degree angle 0..180 (other angles are reduced as by
// imath_sin_deg).
int32_t imath_sin_table(int32_t angle);
int32_t imath_sin_deg(int32_t angle);
int32_t imath_cos_deg(int32_t angle);
// Approximate atan(b / a) in degrees 0..45 for 0 <= b <= a.
int32_t imath_atan_ratio_deg(int32_t a, int32_t b);
// Angle of the vector (x, y) in degrees 0..360; 0 for (0, 0).
int32_t imath_atan2_deg(int32_t x, int32_t y);
// Square root rounded to the nearest integer; 0 for a value of 0 or less.
int32_t imath_sqrt(int32_t value);

// Turns the image upside down (row i swaps with row rows - 1 - i).
void imath_flip_rows(uint8_t* image, int32_t rows, int32_t row_length);
// Histogram equalisation in place.
void imath_equalise_u8(uint8_t* buffer, int32_t count);
}
