// Finger/false-trigger classifier: does a captured 8-bit sensor image show a
// finger (+1) or is it a false trigger (-1)?
//
// Ten texture features of the image (the foreground-to-skeleton ratio and the
// branch points of its ridge skeleton, and four co-occurrence statistics of
// its contrast map along the rows and along the columns) are scaled to about
// -1..1 with a fixed table and classified by a support-vector model (C-SVC,
// RBF kernel, gamma 1, labels {1, -1}) that is compiled in and rebuilt on
// every call. The support-vector arithmetic is libsvm's.
//
// Images are cols x rows bytes, row after row: cols is the frame's width,
// rows its height. The classifier takes images whose sides are even and
// 20..160, with at most 25600 pixels; it refuses others (CLASSIFY_ERR_SIZE,
// nothing written), so that a caller keeps its own verdict for a sensor it
// cannot judge.
#pragma once

#include <cstdint>

#include "classify_result.h"
#include "texture_maps.h"

struct svm_model;

extern "C" {

constexpr int32_t SVM_IMAGE_FEATURES = 10;
constexpr int32_t SVM_IMAGE_LEVELS = 16;
constexpr int32_t SVM_IMAGE_MIN_SIDE = 20;
constexpr int32_t SVM_IMAGE_MAX_SIDE = 160;
constexpr int32_t SVM_IMAGE_MAX_PIXELS = 25600;
// Every scratch buffer of the features has this size.
constexpr int32_t SVM_IMAGE_SCRATCH_BYTES = 25600;
constexpr int32_t SVM_IMAGE_VERSION = 20170926;

// Per-feature minimum and maximum of the scaling: v' = 2 (v - min) / (max -
// min) - 1, not clamped.
extern const double svm_feature_min[SVM_IMAGE_FEATURES];
extern const double svm_feature_max[SVM_IMAGE_FEATURES];

// Whether the classifier takes an image of this size.
bool svm_image_size_ok(int32_t cols, int32_t rows);

// Classifies the image: *result = +1.0 (finger) or -1.0 (false trigger).
// Returns 0; CLASSIFY_ERR_NULL for null pixels or result (nothing happens,
// nothing is logged); CLASSIFY_ERR_SIZE for a size it does not take;
// LIB_ERR_NO_MEMORY when memory runs out. On every failure *result and
// the pixels stay as they were; on success the pixel buffer holds the
// image's contrast map (chip_preprocess). An image without a ridge pixel or
// without foreground is a false trigger, decided without the model.
int32_t svm_image_predict(uint8_t* pixels, int32_t cols, int32_t rows, double* result);

// Builds the compiled model. Its content (support vectors, coefficients,
// rho, labels and counts) is allocated the way libsvm frees it: release it
// with svm_free_model_content, then the record with svm_model_release.
// Null when memory runs out.
svm_model* gen_svm_model(void);
void svm_model_release(svm_model* model);

// The ten raw features (levels must be 16). Overwrites the pixels with their
// contrast map. 0, or the refusals of svm_image_predict. Where a feature is
// undefined (no ridge pixel: ratio; empty co-occurrence mask: the eight
// statistics) it is 0; *judgeable (may be null) tells whether all ten are
// defined.
int32_t svm_image_features(uint8_t* pixels, int32_t cols, int32_t rows, int32_t levels,
                           double features[SVM_IMAGE_FEATURES]);
int32_t svm_image_features_checked(uint8_t* pixels, int32_t cols, int32_t rows, int32_t levels,
                                   double features[SVM_IMAGE_FEATURES], bool* judgeable);

// Replaces image (a copy of the pixels) by its one-pixel-wide ridge skeleton
// (0 ridge, 255 elsewhere) and writes the foreground map (0 foreground) into
// foreground. Sizes as for svm_image_predict.
int32_t ridge_skeleton_build(uint8_t* image, uint8_t* foreground, int32_t cols, int32_t rows);

struct skeleton_points {
  int32_t branch_count;
  float ratio;  // foreground pixels / skeleton pixels; 0 without a skeleton pixel
};
// Branch points of a skeleton (0 ridge, 255 elsewhere) after pruning short
// spurs, and its foreground-to-skeleton ratio.
int32_t skeleton_point_features(const uint8_t* skeleton, const uint8_t* foreground, int32_t cols, int32_t rows,
                                skeleton_points* out);

// Row-extent mask of the foreground of image.
int32_t texture_mask_build(const uint8_t* image, int32_t cols, int32_t rows, row_extent* mask);

// Grey-level co-occurrence of pixels three apart: direction 0 along the rows,
// 1 along the columns, 2 along the diagonal.
struct glcm_t {
  int32_t levels;
  int32_t* counts;         // levels x levels, row = level of the reference pixel
  double* probabilities;   // levels x levels
  int32_t direction;
  double entropy;
  double energy;
  double contrast;
  double homogeneity;
};
// Null when memory runs out or levels is outside 1..256 or direction outside 0..2.
glcm_t* glcm_create(int32_t levels, int32_t direction);
// 1 for null, else 0.
int32_t glcm_free(glcm_t* glcm);
// Counts every pixel inside the mask with its partners inside the image and
// fills the statistics: 0; 1 for a null image; 2 for a null record, matrix or
// mask, a size outside the filters' limits, or when the level buffer cannot
// be allocated (this function's 2 also stands for no memory). With no pair counted every statistic is 0.
int32_t glcm_compute(const uint8_t* image, int32_t cols, int32_t rows, glcm_t* glcm, const row_extent* mask);
}
