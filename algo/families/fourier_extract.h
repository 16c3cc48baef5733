// Spectral extraction: a grey-level image becomes a template 'M'
// (spectral_map.h) whose blocks describe the dominant ridge wave of a 32 x
// 32 window around them, found as the strongest peak of the window's power
// spectrum.
//
// The extractor descriptors `qmx_spectral_extractor` and
// `qmx_spectral_extractor_coarse` (qmx_algorithm.h) carry the two extract
// slots and the geometry slot below; they differ only in the coherence plane.
#pragma once

#include <cstdint>

#include "spectral_map.h"

struct qmx_context;
struct qmx_image;
struct qmx_finger;
struct qmx_template;

extern "C" {

// The image size and resolution the extractor wants for an image of rows x
// cols at hres x vres (rows go with hres): resampled to `qmx.extractor.dpi`
// (500 by default) with the smaller side a multiple of 12, unless both
// resolutions are within 8 dpi of it or of the resampled ones. A zero
// resolution or size, or a result that does not fit 16 bits, leaves the
// outputs equal to the inputs.
void qmx_spectral_geometry(qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
                           uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out);

// Extract slots: a new template of type 'M' in *tpl. Returns 0; 1
// (LIB_ERR_UNSUPPORTED, this module's refusal of any argument) for a type
// other than 'M', a missing argument or a zero resolution; 9; or the core's
// code through qmx_result_code.
int qmx_spectral_extract_template(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type,
                                  qmx_template** tpl);
int qmx_spectral_extract_template_coarse(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type,
                                         qmx_template** tpl);

// The extraction core: the serialised map of an 8-bit image in a new buffer
// (the caller frees it). Returns 0; 9; 14 for an image below three blocks a
// side, a grid above 255 blocks a side, a block step outside 1..32, or a
// template that does not fit; 1 (LIB_ERR_UNSUPPORTED) for a missing argument.
// *aux is set to 0.
int qmx_spectral_extract(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint8_t** data, uint16_t* length,
                         void* ignored, uint16_t* aux, const qmx_spectral_params* params);

// Row i (0..31) of a block's windowed samples, the step of the core that the
// extraction spends most on outside the transform: out[j] = w_i w_j
// (pixels[j] - mean) / 16, truncated towards zero, for the 32 pixels of the
// row, w the triangular window (0, 17, 33, ..., 248, 248, ..., 17, 0) and
// mean in 0 .. 255.
void qmx_spectral_window_row(const uint8_t* pixels, int32_t mean, int32_t i, int32_t* out);

}  // extern "C"
