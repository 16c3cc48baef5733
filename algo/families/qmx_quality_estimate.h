// Image quality estimation: the grades of every captured image (quality
// 0..100, finger area in mm^2, condition) in a quality object attached to the
// image, and the skin and artificial scores that the trusted application's
// wrapper gates identification on. The estimate and compare operations fill
// the slots of the three quality descriptors (tarro, 500 dpi, 250 dpi) of
// qmx_algorithm.h.
//
// Images are measured at a working resolution: an image of 500 dpi (within
// 8 dpi), or one that halving or doubling brings there, is measured as it is
// or halved or doubled; any other is resampled to 500 dpi. The 250-dpi
// estimate does the same around 250 dpi (within 4). An image whose two
// resolutions differ or are 0 is refused with 1.
#pragma once

#include <cstdint>

struct qmx_context;
struct qmx_image;
struct qmx_quality;

extern "C" {

// Estimate slots: 0 with a new quality object attached to the image (the
// image holds one reference, *quality receives the caller's own); 1 for an
// unsupported resolution, 2 for a null image or out pointer, 9 when memory
// runs out, or the base measure's code. On failure the image keeps its
// previous quality object and *quality is not written. The context is not
// read.
//
// The tarro estimate maps the score of the quality model (over the base
// measures and the block-spectrum features) to 1..100; an image without ridge
// structure or contrast grades 1, one without a finger 0.
int tarro_image_quality(qmx_context* context, qmx_image* image, qmx_quality** quality);
// Base measures only, at 500 dpi.
int qmx_image_quality_500(qmx_context* context, qmx_image* image, qmx_quality** quality);
// Base measures only, at 250 dpi.
int qmx_image_quality_250(qmx_context* context, qmx_image* image, qmx_quality** quality);

// Compare slots: *same = 1 when at most a tenth of the pixels differ (as the
// image difference measure counts them), else 0; result 0. Images of
// different sizes give *same = 0 and 2; without memory *same = 0 and 9. The
// 250-dpi slot compares at half scale when B's resolution is 241..259 dpi.
int qmx_quality_compare_images(qmx_context* context, qmx_image* a, qmx_image* b, int32_t* same);
int qmx_quality_compare_images_500(qmx_context* context, qmx_image* a, qmx_image* b, int32_t* same);
int qmx_quality_compare_images_250(qmx_context* context, qmx_image* a, qmx_image* b, int32_t* same);

// The five values the wrapper gates on: the base quality and condition, the
// low byte of the area in mm^2, and the skin and artificial scores (1..10000,
// from the skin and quality models; the wrapper wants each at least its
// configured minimum). An image without ridge structure or contrast, or without a
// finger, gets quality, skin and artificial 0. 2 for a null context, image or
// output (outputs untouched); 1, 9 or the base measure's code on failure
// (outputs untouched).
int tarro_image_quality_scores(qmx_context* context, qmx_image* image, uint8_t* quality, uint8_t* area,
                               uint8_t* condition, uint16_t* skin, uint16_t* artificial);
// The same for an image that qmx_image_quality_500 has graded, its quality
// object given: the base measures are taken from it instead of measured
// again, so a caller that grades the image and then scores it measures the
// base once. Every value and code as tarro_image_quality_scores gives for the
// same pixels (`graded` must come from them); 2 also for a null `graded`.
int tarro_image_quality_scores_graded(qmx_context* context, qmx_image* image, const qmx_quality* graded,
                                      uint8_t* quality, uint8_t* area, uint8_t* condition, uint16_t* skin,
                                      uint16_t* artificial);

}  // extern "C"
