// Fixed-point FFTs on blocks of 16, 32 and 64 samples per side.
//
// Layouts (row-major, no padding):
//   block         N x N signed 32-bit samples
//   re, im, work  N rows of N/2 + 1 values: row u = vertical frequency u
//                 (0..N-1), column v = horizontal frequency v (0..N/2); the
//                 other half of the spectrum is the conjugate mirror.
// Both directions divide by N^2: a constant block k gives re[0][0] = k, and a
// forward transform followed by the inverse returns block / N^2.
// Samples of the forward transform and spectrum values of the inverse must
// stay within +-2^21; small inputs lose precision (each stage truncates), so
// callers scale 8-bit pixels up first.
// The functions are stateless, allocate nothing and cannot fail.
#pragma once

#include <cstdint>

extern "C" {

// One-dimensional complex forward transforms, natural order in and out,
// divided by N. The output may be the input.
void qmx_fftn16(const int32_t* in_re, const int32_t* in_im, int32_t* out_re, int32_t* out_im);
void qmx_fft32_core(const int32_t* in_re, const int32_t* in_im, int32_t* out_re, int32_t* out_im);
void qmx_fft64_core(const int32_t* in_re, const int32_t* in_im, int32_t* out_re, int32_t* out_im);

// Forward 2-D transforms of a real block into its half spectrum; they read
// the block and write only re and im.
void qmx_fftn2d16(const int32_t* block, int32_t* re, int32_t* im);
void qmx_fftn2d32(const int32_t* block, int32_t* re, int32_t* im);
void qmx_fftn2d64(const int32_t* block, int32_t* re, int32_t* im);
// The 32 x 32 forward transform with only columns 0 .. count - 1 (at most
// 17) of the half spectrum finished: their values are qmx_fftn2d32's; the
// other columns hold what the row pass left there, or are not written (the
// row pass need not make the columns that no one takes).
void qmx_fftn2d32_columns(const int32_t* block, int32_t* re, int32_t* im, int32_t count);
// The same for a block whose samples all lie within [-2^20, 2^20), which
// the caller vouches for (a bound of how it makes them): the transform
// then skips testing them. A sample outside that range may give other
// values than qmx_fftn2d32_columns.
void qmx_fftn2d32_columns_within(const int32_t* block, int32_t* re, int32_t* im, int32_t count);
// The same for a caller that reads only the frequencies within 8 of 0 on
// both axes: columns 0 .. 8 in rows 0 .. 8 and 24 .. 31 hold
// qmx_fftn2d32's values; every other entry may hold anything.
void qmx_fftn2d32_band8_within(const int32_t* block, int32_t* re, int32_t* im);

// Inverse 2-D transforms of a half spectrum into a real block; work is caller
// scratch of the spectrum's size and may be the same array as im.
void qmx_fftni2d16(const int32_t* re, const int32_t* im, int32_t* out, int32_t* work);
void qmx_fftni2d32(const int32_t* re, const int32_t* im, int32_t* out, int32_t* work);
void qmx_fftni2d64(const int32_t* re, const int32_t* im, int32_t* out, int32_t* work);

}  // extern "C"
