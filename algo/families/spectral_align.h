// Spectral alignment features: two templates 'M' (spectral_map.h) and an
// approximate pose from an earlier comparison go in; a locally refined pose
// and 27 values describing how well the six planes agree there come out.
//
// Pose of the caller: qmx_spectral_pose of the spectral matcher
// (formats_matchers/qmx_fourier_match.h), {8-bit angle, x, y} in image pixels: a
// point p of the first template's image lies at R(angle) p + (x, y) in the
// second's, x along the columns and y along the rows (y down), the angle
// turning +x towards +y.
//
// Values: 0 score (0..32767); 1 pairs compared; 2..4 agreement sums; 5..8
// orientation-histogram entropy terms; 9..11 entropies and 12..14 medians of
// the frequency, orientation and joint agreement histograms; 15..22 mean
// agreement terms; 23..26 agreement weighted by contrast, distinctness,
// strength and coherence. With fewer pairs than the minimum all are 0.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_fourier_match.h"

struct qmx_feature_map;

constexpr uint32_t QMX_SPECTRAL_ALIGNMENT_VALUES = 27;

struct qmx_spectral_alignment_params {
  uint16_t min_distinctness;        // of a compared block [4]
  uint16_t coherence_tolerance;     // [16]
  uint16_t strength_tolerance;      // [32]
  uint16_t angle_range;             // of the search, 512 per turn [7]
  uint16_t offset_range;            // of the search, 1/32 block [96]
  uint16_t canvas_scale;            // 1/256 [256]
  uint16_t min_pairs;               // [1]
  uint16_t frequency_tolerance;     // [21]
  uint16_t orientation_tolerance;   // [21]
  uint16_t distinctness_tolerance;  // [21]
  uint16_t contrast_tolerance;      // [64]
};

extern "C" {

qmx_spectral_alignment_params qmx_spectral_alignment_default_params(void);

// Refines `pose` (read and overwritten) and fills values[27]. *count must be
// 27 on entry; it is 27 again on success. params NULL means the defaults.
// Returns 0; 13 (LIB_ERR_UNSUPPORTED_VERSION, here also a bad argument) for a
// missing argument or a count other than 27 (nothing
// written), or templates of different or zero block steps (values cleared,
// count 0); the decoder's 3 or 9; 9 when the search's memory cannot be had.
// On every failure the pose is left as it was.
int qmx_spectral_alignment_features(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                                    uint32_t second_length, uint16_t* values, uint32_t* count,
                                    qmx_spectral_pose* pose, const qmx_spectral_alignment_params* params);

// The same with the second template already decoded (spectral_map.h), as a
// probe met by many templates keeps it; 13 also for a missing map.
int qmx_spectral_alignment_features_decoded(const uint8_t* first, uint32_t first_length,
                                            const qmx_feature_map* second, uint16_t* values, uint32_t* count,
                                            qmx_spectral_pose* pose, const qmx_spectral_alignment_params* params);

// Median of a 22-bin histogram in 1/16 bin: 16 j plus the share of bin j
// below the middle; 0 for an empty histogram.
uint32_t qmx_histogram_median16(const uint32_t* histogram);

}  // extern "C"
