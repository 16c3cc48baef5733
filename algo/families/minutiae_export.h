// Minutiae export: runs the extraction pipeline on a raw 8-bit image and
// encodes its result as an ISO/IEC 19794-2 record, an ISO compact card (or a
// fusion template), an ANSI INCITS 378 record, a qor template, or hands out
// the template container itself; and the geometry rule of the minutiae
// extractor slots.
//
// A 16 x 16 image equal to the library's test pattern is answered with a
// fixed dummy card whose minutiae block never matches.
#pragma once

#include <cstdint>

#include "lib_result.h"
#include "minutiae_pipeline.h"

// Export kinds.
constexpr uint8_t QMX_EXPORT_KIND_ISO = 1;
constexpr uint8_t QMX_EXPORT_KIND_CARD = 2;  // a fusion template with both fields
constexpr uint8_t QMX_EXPORT_KIND_ANSI = 3;
constexpr uint8_t QMX_EXPORT_KIND_QOR = 4;
constexpr uint8_t QMX_EXPORT_KIND_CONTAINER = 8;

// Result codes beyond the pipeline's (and QMX_EXPORT_TOO_FEW of lib_result.h).
constexpr int QMX_EXPORT_DUMMY = LIB_ERR_UNREADABLE;
constexpr int QMX_EXPORT_INCOMPATIBLE = LIB_ERR_UNSUPPORTED_VERSION;

constexpr uint32_t QMX_DUMMY_TEMPLATE_BYTES = 103;
constexpr uint32_t QMX_TEST_PATTERN_SIDE = 16;

extern "C" {

// The stored 16 x 16 test pattern.
extern const uint8_t qmx_test_pattern[QMX_TEST_PATTERN_SIDE * QMX_TEST_PATTERN_SIDE];

// Runs the pipeline and encodes its result into a new heap buffer (*buffer,
// *length; length may be null). Codes: 0; 5 with the dummy template for the
// test pattern; 14 bad finger position, impression type or order; 13 flags
// 0x0800 and 0x1000 together; 9; 24 fewer minutiae than min_minutiae; or a
// code of the pipeline or a writer. Only code 5 comes with a buffer. Under
// flag 0x2000 the pixels belong to the export, which frees them on every
// path. Kind 8 hands out the container (2320 bytes); its receiver frees it
// with qmx_template_container_free.
int qmx_extract_template_format(uint8_t* pixels, int32_t rows, int32_t cols, uint8_t finger_position,
                                uint8_t impression_type, int32_t reserved, uint8_t min_minutiae, uint8_t max_minutiae,
                                uint8_t order, uint16_t flags, uint8_t kind, uint8_t** buffer, uint32_t* length);
// Version-2 compact card with the proprietary object, at most 64 minutiae by
// quality.
int qmx_extract_template_default(uint8_t* pixels, int32_t rows, int32_t cols, uint8_t** buffer, uint32_t* length);
// Frees an exported buffer (null is fine); 0.
int qmx_template_buffer_free(void* buffer);
// 1 when the image is the 16 x 16 test pattern, else 0.
int qmx_is_dummy_image(const uint8_t* pixels, int32_t rows, int32_t cols);
// The 103-byte dummy card: 0, 9, or a code of the TLV layer.
int qmx_create_dummy_template(uint8_t** buffer, uint32_t* length);

// The size and resolution an image should be brought to before extraction
// at the target resolution, with blocks of 12 / step pixels; the inputs come
// back unchanged when they are within 8 / step of it.
void qmx_extractor_geometry_step(uint16_t target, uint16_t step, uint16_t hres, uint16_t vres, uint16_t rows,
                                 uint16_t cols, uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out,
                                 uint16_t* cols_out);

}  // extern "C"
