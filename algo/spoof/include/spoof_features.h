// Texture features of the spoof check: 720 integers that describe the
// fingerprint region of one 8-bit grey image (height rows of width bytes).
//
//   0..127    histogram of pixel >> 1 over the region
//   128..383  local binary patterns, radius 1
//   384..639  local binary patterns, radius 2
//   640..653  grey levels along the thinned dark lines: sample statistics
//             and a five-level Daubechies wavelet analysis
//   654..673  bright spots on the dark lines: variance and distance
//             histograms, spots per 40000 line pixels
//   674..687  the same wavelet statistics along the thinned bright lines
//   688..719  histogram of a 5-bit filter-response code
//
// Histograms are normalised so that a bin holding all n counted pixels comes
// out just under 2^20. The flag image of spoof_segment_blocks says where the
// region and the lines are; tracing clears the line bits it follows. Sums wrap
// in 32 bits as the trained models expect. Nothing allocates or fails.
#pragma once

#include <cstdint>

extern "C" {

constexpr int32_t SPOOF_FEATURE_COUNT = 720;

// The wavelet cascade of one line tracing: ring 0 holds the traced samples,
// ring i + 1 the approximations of level i.
struct spoof_trace_state {
  int32_t rings[6][16];
  uint8_t ring_index[6];  // newest sample of each ring; starts at 15
  uint8_t toggle[6];      // decimation switch of each level; starts at 1
  int32_t previous[7];    // last sample, last detail of levels 0..4, last final approximation
  int32_t count[7];       // samples, details of levels 0..4, final approximations
};

// The 16-tap Daubechies filters (eight vanishing moments) of the wavelet
// analysis, scaled by 2^17, newest sample first.
extern const int32_t spoof_wavelet_low_pass[16];
extern const int32_t spoof_wavelet_high_pass[16];

// A fresh tracing state.
void spoof_trace_state_init(spoof_trace_state* state);

void spoof_extract_features(const uint8_t* pixels, uint8_t* flags, int32_t* values, int32_t height, int32_t width);
// Adds the radius-r pattern histogram of the region to bins[256] and
// normalises it.
void spoof_lbp_histogram(int32_t* bins, const uint8_t* pixels, const uint8_t* flags, int32_t radius, int32_t height,
                         int32_t width);
void spoof_trace_dark_lines(const uint8_t* pixels, uint8_t* flags, int32_t height, int32_t width, int32_t* values);
void spoof_trace_bright_lines(const uint8_t* pixels, uint8_t* flags, int32_t height, int32_t width, int32_t* values);
// Runs the wavelet levels after a new sample has entered ring 0; statistics
// are the 12 values of the line kind from its first detail sum on.
void spoof_wavelet_push(int32_t* statistics, spoof_trace_state* state);
}
