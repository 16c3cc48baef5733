// Finger/false-trigger classifier: features, model and prediction.
#include "svm_image.h"

#include <libsvm/svm.h>

#include <cmath>
#include <cstring>

#include "chip_filters.h"
#include "classify_window.h"
#include "fp_log_printf.h"
#include "ridge_skeleton.h"
#include "svm_model_table.h"

using classify::box_mean;

extern "C" {
// Lower bounds for scaling the features, in the order features_run writes them: 0 ratio, 1 branch
// count, 2..5 horizontal and 6..9 vertical entropy, energy, contrast and homogeneity.
// svm_image_predict maps each feature to 2 * (f - min) / (max - min) - 1. For feature 1, 0 gives
// -1, 47 gives 1 and 23.5 gives 0; values outside the range go past ±1.
const double svm_feature_min[SVM_IMAGE_FEATURES] = {0.0,      0.0,      1.060184, 0.004364, 3.282051,
                                                     0.073716, 1.061362, 0.004366, 2.398408, 0.071795};
// Upper bounds, with the same order as svm_feature_min; each max differs from its min, so the
// scaling never divides by zero.
const double svm_feature_max[SVM_IMAGE_FEATURES] = {7.0,      47.0,     2.377359, 0.414135, 80.470034,
                                                     0.740619, 2.380128, 0.406795, 85.932729, 0.744041};
}

namespace {

// Every scratch and work buffer has this fixed size, whatever cols and rows are.
constexpr int32_t kScratch = SVM_IMAGE_SCRATCH_BYTES;

// Foreground: radius 10 and factor 5 for the oriented texture of the
// half-size image, radius 10 and level 220 for the dense regions.
constexpr int32_t kTextureRadius = 10;
constexpr int32_t kTextureFactor = 5;
constexpr int32_t kDenseRadius = 10;
constexpr int32_t kDenseLevel = 220;
// Radius passed to ridge_orientation_map, and the border passed to oriented_smooth.
constexpr int32_t kDirectionRadius = 16;
constexpr int32_t kSmoothBorder = 6;

// The three scratch buffers of the skeleton and of the texture mask.
struct Scratch3 {
  // After foreground_sequence, s1 holds the full-size foreground map; s2 and s3 are overwritten by
  // each step, so only s1 carries a result onward.
  uint8_t* s1;
  uint8_t* s2;
  uint8_t* s3;
};

// Three scratch buffers of its own, for the entries that are called alone.
struct OwnScratch3 {
  // Any of the three mallocs may fail independently; callers must check taken() before using s.
  Scratch3 s{static_cast<uint8_t*>(malloc(kScratch)), static_cast<uint8_t*>(malloc(kScratch)),
             static_cast<uint8_t*>(malloc(kScratch))};
  bool taken() const { return s.s1 != nullptr && s.s2 != nullptr && s.s3 != nullptr; }
  // Frees all three even after a partial failure, since free of a null pointer does nothing.
  ~OwnScratch3() {
    free(s.s3);
    free(s.s2);
    free(s.s1);
  }
};

// Step 1 of the skeleton: the foreground map of image into s.s1.
void foreground_sequence(const uint8_t* image, int32_t cols, int32_t rows, const Scratch3& s) {
  // Every entry that reaches here has passed svm_image_size_ok, which requires even sides, so the
  // half sizes are exact.
  const int32_t half_cols = cols / 2;
  const int32_t half_rows = rows / 2;
  box_mean(image, s.s3, cols, rows, 1);
  image_downsample2(s.s3, s.s1, cols, rows);
  oriented_contrast_map(s.s1, s.s2, s.s3, half_cols, half_rows, kTextureRadius, kTextureFactor);
  // The half-size result of the oriented contrast map sits in s2, but image_upsample2 reads s1 and
  // writes s2, so the map is moved back into s1 first.
  memcpy(s.s1, s.s2, static_cast<size_t>(half_cols) * half_rows);
  image_upsample2(s.s1, s.s2, half_cols, half_rows);
  // The upsampled map is full size again; the dense-region map of it becomes the foreground left
  // in s1.
  dense_region_map(s.s2, s.s1, cols, rows, kDenseRadius, kDenseLevel);
}

// With `preprocessed`, the chip preprocessing of the image is also left
// there, for a caller that needs it again.
void ridge_skeleton_run(uint8_t* image, uint8_t* foreground, int32_t cols, int32_t rows, const Scratch3& s,
                        uint8_t* preprocessed = nullptr) {
  const size_t n = static_cast<size_t>(cols) * rows;
  // Row extents of the foreground, built at step 98 and read by oriented_smooth and
  // edge_density_map.
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  foreground_sequence(image, cols, rows, s);
  // Copied out now, because chip_preprocess_scratch uses s1 as scratch and overwrites the
  // foreground.
  memcpy(foreground, s.s1, n);
  // Must come before step 99 for the same reason: the mask is built from s1 while it still holds
  // the foreground.
  row_extent_mask_build(s.s1, mask, cols, rows);
  chip_preprocess_scratch(image, s.s3, s.s2, s.s1, cols, rows);
  // The snapshot comes after chip preprocessing has changed image in place, and before the
  // orientation and binarization steps overwrite it.
  if (preprocessed != nullptr) memcpy(preprocessed, image, n);
  ridge_orientation_map(image, s.s2, s.s1, cols, rows, kDirectionRadius);
  box_mean(image, s.s1, cols, rows, 1);
  oriented_smooth(image, s.s3, s.s2, s.s1, mask, cols, rows, kSmoothBorder);
  binarize_two_means(s.s3, image, s.s1, cols, rows, 4, 7);
  const int32_t density = edge_density_map(image, s.s1, s.s2, mask, cols, rows);
  // A sparse edge map selects the larger radius: a density of 40 gives 9, and 43 or more gives 7.
  binarize_selected_radius(s.s3, image, s.s1, s.s2, cols, rows, 3, 5, density < 43 ? 9 : 7);
  binary_majority_clean(image, s.s1, cols, rows);
  // Thinning works in place, so image ends as the skeleton, with ridge pixels of 0 (kRidge).
  thin_binary(image, cols, rows);
}

// Builds the same foreground as the skeleton path, turned straight into row extents; s.s1 ends
// holding the foreground.
void texture_mask_run(const uint8_t* image, int32_t cols, int32_t rows, const Scratch3& s, row_extent* mask) {
  foreground_sequence(image, cols, rows, s);
  row_extent_mask_build(s.s1, mask, cols, rows);
}

// Counts the 3 x 3 block around p, centre included, so p must not lie on the image border. The
// centre of a ridge end with one ridge neighbour gives 2.
int32_t count_in_block(const uint8_t* p, int32_t cols, uint8_t value) {
  int32_t n = 0;
  for (int32_t dy = -1; dy <= 1; ++dy) {
    for (int32_t dx = -1; dx <= 1; ++dx) n += p[dy * cols + dx] == value ? 1 : 0;
  }
  return n;
}

// Pixel codes of the marked skeleton copies.
constexpr uint8_t kRidge = 0;
constexpr uint8_t kEnding = 128;
constexpr uint8_t kBranch = 64;
constexpr uint8_t kClear = 255;

// Removes a spur of a branch point at (x, y): along the rows y - reach ..
// y + reach, the first ending found (all columns x - reach .. x + reach on the
// outer two rows, the outer two columns on the rows between) is cleared with
// the ridge pixels of its block of radius block, and the branch point goes.
void prune_spurs(uint8_t* p, int32_t cols, int32_t x, int32_t y, int32_t reach, int32_t block) {
  // Walks the ring of a square of side 2 * reach + 1 around (x, y); the caller keeps reach + block
  // away from every edge.
  for (int32_t k = -reach; k <= reach; ++k) {
    const bool outer = k == -reach || k == reach;
    for (int32_t xx = x - reach; xx <= x + reach; ++xx) {
      // On the inner rows of the ring, only the two outer columns are tested.
      if (!outer && xx != x - reach && xx != x + reach) continue;
      uint8_t* found = p + (y + k) * cols + xx;
      if (*found != kEnding) continue;
      *found = kClear;
      for (int32_t by = -block; by <= block; ++by) {
        for (int32_t bx = -block; bx <= block; ++bx) {
          uint8_t* q = found + by * cols + bx;
          if (*q == kRidge) *q = kClear;
        }
      }
      p[y * cols + x] = kRidge;
      // The break leaves only the column loop, so the remaining rows of the ring are still scanned
      // and can clear further endings.
      break;
    }
  }
}

void skeleton_points_run(const uint8_t* skeleton, const uint8_t* foreground, int32_t cols, int32_t rows, uint8_t* p1,
                         uint8_t* p2, skeleton_points* out) {
  // zs counts the skeleton's ridge pixels and zf the zero pixels of the foreground. For example,
  // zf 500 and zs 250 give a ratio of 2.0.
  const int32_t n = cols * rows;
  float zs = 0.0f;
  float zf = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    if (skeleton[i] == kRidge) zs += 1.0f;
    if (foreground[i] == 0) zf += 1.0f;
  }
  // Endings (128) and branch points (64) by their 3 x 3 blocks on the
  // unmarked skeleton.
  memcpy(p1, skeleton, static_cast<size_t>(n));
  for (int32_t y = 1; y < rows - 1; ++y) {
    for (int32_t x = 1; x < cols - 1; ++x) {
      const int32_t i = y * cols + x;
      if (skeleton[i] != kRidge) continue;
      const int32_t c = count_in_block(skeleton + i, cols, kRidge);
      // A count of 2 is the pixel plus one neighbour, an ending; 3 stays plain ridge; 4 or more,
      // three or more neighbours, is a branch point.
      if (c == 2) p1[i] = kEnding;
      if (c >= 4) p1[i] = kBranch;
    }
  }
  // A clump of branch points keeps only those without a diagonal branch
  // neighbour.
  memcpy(p2, p1, static_cast<size_t>(n));
  for (int32_t y = 1; y < rows - 1; ++y) {
    for (int32_t x = 1; x < cols - 1; ++x) {
      const uint8_t* p = p1 + y * cols + x;
      // Reads p1 and writes p2, so demoting one point does not change its neighbours' tests. A
      // count of 3 or more means at least two other branch points touch it.
      if (*p != kBranch || count_in_block(p, cols, kBranch) < 3) continue;
      if (p[-cols - 1] == kBranch || p[-cols + 1] == kBranch || p[cols - 1] == kBranch || p[cols + 1] == kBranch) {
        p2[y * cols + x] = kRidge;
      }
    }
  }
  // A branch point with an ending in its 3 x 3 block is a one-pixel spur.
  for (int32_t y = 1; y < rows - 1; ++y) {
    for (int32_t x = 1; x < cols - 1; ++x) {
      uint8_t* p = p2 + y * cols + x;
      if (*p != kBranch) continue;
      for (int32_t k = -1; k <= 1; ++k) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
          // The break leaves only the column loop, so an ending on each of the block's other rows
          // is still cleared.
          uint8_t* q = p + k * cols + dx;
          if (*q == kEnding) {
            *q = kClear;
            *p = kRidge;
            break;
          }
        }
      }
    }
  }
  // Spurs of two and three pixels.
  for (int32_t y = 3; y <= rows - 4; ++y) {
    for (int32_t x = 3; x <= cols - 4; ++x) {
      if (p2[y * cols + x] == kBranch) prune_spurs(p2, cols, x, y, 2, 1);
    }
  }
  // Reach 3 plus block 2 reaches 5 pixels out, hence 5 to side - 6.
  for (int32_t y = 5; y <= rows - 6; ++y) {
    for (int32_t x = 5; x <= cols - 6; ++x) {
      if (p2[y * cols + x] == kBranch) prune_spurs(p2, cols, x, y, 3, 2);
    }
  }
  // Branch points that survive all pruning; the border ring is never marked, so it is skipped.
  int32_t count = 0;
  for (int32_t y = 1; y < rows - 1; ++y) {
    for (int32_t x = 1; x < cols - 1; ++x) count += p2[y * cols + x] == kBranch ? 1 : 0;
  }
  out->branch_count = count;
  // Without a ridge pixel the ratio is undefined; 0 stands for it and the
  // classifier decides such an image without the model.
  out->ratio = zs > 0.0f ? zf / zs : 0.0f;
}

// Counts and statistics; q is the level buffer of cols x rows int32.
void glcm_run(const uint8_t* image, int32_t cols, int32_t rows, glcm_t* g, const row_extent* mask, int32_t* q) {
  const int32_t levels = g->levels;
  const int32_t n = cols * rows;
  // Integer quantisation: with 8 levels, 31 gives 0, 32 gives 1 and 255 gives 7; with 256 levels
  // the grey value is kept.
  for (int32_t i = 0; i < n; ++i) q[i] = image[i] * levels / 256;
  // Statistics of this image: counts from an earlier call do not carry over.
  memset(g->counts, 0, sizeof(int32_t) * static_cast<size_t>(levels) * levels);
  // Direction 0, or any value other than 1 and 2, pairs pixels 3 apart horizontally; 1 uses
  // vertical pairs and 2 diagonal pairs.
  int32_t dx = 3;
  int32_t dy = 0;
  if (g->direction == 1) {
    dx = 0;
    dy = 3;
  } else if (g->direction == 2) {
    dx = 3;
    dy = 3;
  }
  for (int32_t y = 0; y < rows; ++y) {
    const row_extent_row in_mask = row_extent_mask_row(mask, y);
    for (int32_t x = 0; x < cols; ++x) {
      // Only centres inside the mask are counted; their partners need only lie inside the image.
      if (!in_mask.contains(x)) continue;
      int32_t* row = g->counts + q[y * cols + x] * levels;
      // Both the + and − offsets are counted, so the counts are symmetric. At x = 1 with dx 3,
      // only the partner at x = 4 exists.
      for (int32_t s = -1; s <= 1; s += 2) {
        const int32_t px = x + s * dx;
        const int32_t py = y + s * dy;
        if (px < 0 || py < 0 || px >= cols || py >= rows) continue;
        ++row[q[py * cols + px]];
      }
    }
  }
  // With no pairs counted, every probability is 0, and all four statistics stay 0.
  double total = 0.0;
  for (int32_t k = 0; k < levels * levels; ++k) total += g->counts[k];
  g->entropy = 0.0;
  g->energy = 0.0;
  g->contrast = 0.0;
  g->homogeneity = 0.0;
  for (int32_t i = 0; i < levels; ++i) {
    for (int32_t j = 0; j < levels; ++j) {
      const int32_t k = i * levels + j;
      const double p = total > 0.0 ? g->counts[k] / total : 0.0;
      g->probabilities[k] = p;
      if (p > 0.0) g->entropy -= p * log10(p);
      // Squared level difference: contrast weights by it, and homogeneity divides by 1 + it.
      const double d2 = static_cast<double>((i - j) * (i - j));
      g->energy += p * p;
      g->contrast += d2 * p;
      g->homogeneity += p / (1.0 + d2);
    }
  }
}

// calloc zeroes the struct and both tables. levels is not checked here; glcm_create checks it.
glcm_t* glcm_alloc(int32_t levels, int32_t direction) {
  glcm_t* g = static_cast<glcm_t*>(calloc(1, sizeof(glcm_t)));
  const size_t cells = static_cast<size_t>(levels) * levels;
  int32_t* counts = static_cast<int32_t*>(calloc(cells, sizeof(int32_t)));
  double* probabilities = static_cast<double*>(calloc(cells, sizeof(double)));
  if (g == nullptr || counts == nullptr || probabilities == nullptr) {
    free(probabilities);
    free(counts);
    free(g);
    return nullptr;
  }
  g->levels = levels;
  g->counts = counts;
  g->probabilities = probabilities;
  g->direction = direction;
  return g;
}

// Everything one feature computation needs, taken before its first write.
struct FeatureScratch {
  // w[0] receives the preprocessed image, w[2] the contrast copy, w[3] the foreground and w[4] the
  // working image.
  uint8_t* w[5] = {};
  Scratch3 s{};
  uint8_t* p1 = nullptr;
  uint8_t* p2 = nullptr;
  int32_t* levels = nullptr;
  glcm_t* horizontal = nullptr;
  glcm_t* vertical = nullptr;

  // Allocates everything before reporting, so the destructor can free whatever was obtained; take
  // is meant to be called once per object.
  bool take(int32_t cols, int32_t rows) {
    const size_t n = static_cast<size_t>(cols) * rows;
    for (uint8_t*& b : w) b = static_cast<uint8_t*>(calloc(kScratch, 1));
    s.s1 = static_cast<uint8_t*>(malloc(kScratch));
    s.s2 = static_cast<uint8_t*>(malloc(kScratch));
    s.s3 = static_cast<uint8_t*>(malloc(kScratch));
    p1 = static_cast<uint8_t*>(malloc(n));
    p2 = static_cast<uint8_t*>(malloc(n));
    levels = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
    horizontal = glcm_alloc(SVM_IMAGE_LEVELS, 0);
    vertical = glcm_alloc(SVM_IMAGE_LEVELS, 1);
    for (uint8_t* b : w) {
      if (b == nullptr) return false;
    }
    return s.s1 != nullptr && s.s2 != nullptr && s.s3 != nullptr && p1 != nullptr && p2 != nullptr &&
           levels != nullptr && horizontal != nullptr && vertical != nullptr;
  }
  // glcm_free on a null pointer only returns an error code, which is ignored here.
  ~FeatureScratch() {
    glcm_free(vertical);
    glcm_free(horizontal);
    free(levels);
    free(p2);
    free(p1);
    free(s.s3);
    free(s.s2);
    free(s.s1);
    for (uint8_t* b : w) free(b);
  }
};

// The features on taken scratch; true when all ten are defined.
bool features_run(uint8_t* pixels, int32_t cols, int32_t rows, FeatureScratch& f, double features[10]) {
  // pixels is overwritten: at step 350 it receives the chip-preprocessed image, which the caller
  // gets back.
  const size_t n = static_cast<size_t>(cols) * rows;
  fp_log_printf("goto line : %d \n", 273);
  uint8_t* contrast = f.w[2];
  uint8_t* foreground = f.w[3];
  uint8_t* image = f.w[4];
  // The skeleton is built on a copy, because ridge_skeleton_run rewrites its image in place.
  memcpy(image, pixels, n);
  // The skeleton starts from the same preprocessing of the same pixels that
  // the texture features below need: it is kept, not made twice.
  uint8_t* preprocessed = f.w[0];
  ridge_skeleton_run(image, foreground, cols, rows, f.s, preprocessed);
  skeleton_points sp{};
  skeleton_points_run(image, foreground, cols, rows, f.p1, f.p2, &sp);
  bool skeleton_found = false;
  // The skeleton exists if any pixel is 0 (ridge).
  for (size_t i = 0; i < n && !skeleton_found; ++i) skeleton_found = image[i] == 0;
  features[0] = static_cast<double>(sp.ratio);
  features[1] = sp.branch_count;

  memcpy(pixels, preprocessed, n);
  memcpy(contrast, pixels, n);
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  texture_mask_run(pixels, cols, rows, f.s, mask);
  // Both matrices come from the same contrast image and share f.levels; each run rewrites the
  // level buffer fully before reading it.
  glcm_run(contrast, cols, rows, f.horizontal, mask, f.levels);
  glcm_run(contrast, cols, rows, f.vertical, mask, f.levels);
  const glcm_t* g[2] = {f.horizontal, f.vertical};
  bool counted = true;
  for (int k = 0; k < 2; ++k) {
    int64_t total = 0;
    for (int32_t c = 0; c < SVM_IMAGE_LEVELS * SVM_IMAGE_LEVELS; ++c) total += g[k]->counts[c];
    // An empty mask, or a mask whose centres have no partners, leaves a zero total, and the
    // features are then reported undefined.
    counted = counted && total > 0;
    features[2 + 4 * k] = g[k]->entropy;
    features[3 + 4 * k] = g[k]->energy;
    features[4 + 4 * k] = g[k]->contrast;
    features[5 + 4 * k] = g[k]->homogeneity;
  }
  fp_log_printf("goto line : %d \n", 321);
  return skeleton_found && counted;
}

}  // namespace

// Even sides are needed by the half-size steps of foreground_sequence.
extern "C" bool svm_image_size_ok(int32_t cols, int32_t rows) {
  return cols >= SVM_IMAGE_MIN_SIDE && rows >= SVM_IMAGE_MIN_SIDE && cols <= SVM_IMAGE_MAX_SIDE &&
         rows <= SVM_IMAGE_MAX_SIDE && cols % 2 == 0 && rows % 2 == 0 && cols * rows <= SVM_IMAGE_MAX_PIXELS;
}

extern "C" int32_t ridge_skeleton_build(uint8_t* image, uint8_t* foreground, int32_t cols, int32_t rows) {
  if (image == nullptr || foreground == nullptr) return CLASSIFY_ERR_NULL;
  // Aliasing is rejected because foreground is written while image is still being processed.
  if (!svm_image_size_ok(cols, rows) || image == foreground) return CLASSIFY_ERR_SIZE;
  OwnScratch3 own;
  if (!own.taken()) return LIB_ERR_NO_MEMORY;
  ridge_skeleton_run(image, foreground, cols, rows, own.s);
  return LIB_OK;
}

extern "C" int32_t skeleton_point_features(const uint8_t* skeleton, const uint8_t* foreground, int32_t cols,
                                           int32_t rows, skeleton_points* out) {
  if (skeleton == nullptr || foreground == nullptr || out == nullptr) return CLASSIFY_ERR_NULL;
  // Checked with classify::image_fits, not svm_image_size_ok; nothing here needs even sides.
  if (!classify::image_fits(cols, rows)) return CLASSIFY_ERR_SIZE;
  const size_t n = static_cast<size_t>(cols) * rows;
  uint8_t* p1 = static_cast<uint8_t*>(malloc(n));
  uint8_t* p2 = static_cast<uint8_t*>(malloc(n));
  int32_t rc = LIB_ERR_NO_MEMORY;
  if (p1 != nullptr && p2 != nullptr) {
    skeleton_points_run(skeleton, foreground, cols, rows, p1, p2, out);
    rc = LIB_OK;
  }
  free(p2);
  free(p1);
  return rc;
}

extern "C" int32_t texture_mask_build(const uint8_t* image, int32_t cols, int32_t rows, row_extent* mask) {
  if (image == nullptr || mask == nullptr) return CLASSIFY_ERR_NULL;
  if (!svm_image_size_ok(cols, rows)) return CLASSIFY_ERR_SIZE;
  OwnScratch3 own;
  if (!own.taken()) return LIB_ERR_NO_MEMORY;
  texture_mask_run(image, cols, rows, own.s, mask);
  return LIB_OK;
}

extern "C" glcm_t* glcm_create(int32_t levels, int32_t direction) {
  if (levels < 1 || levels > 256 || direction < 0 || direction > 2) return nullptr;
  return glcm_alloc(levels, direction);
}

extern "C" int32_t glcm_free(glcm_t* glcm) {
  if (glcm == nullptr) return CLASSIFY_ERR_NULL;
  free(glcm->probabilities);
  free(glcm->counts);
  free(glcm);
  return 0;
}

// Returns 0 on success; an allocation failure of the level buffer also returns CLASSIFY_ERR_SIZE.
extern "C" int32_t glcm_compute(const uint8_t* image, int32_t cols, int32_t rows, glcm_t* glcm,
                                const row_extent* mask) {
  if (image == nullptr) return CLASSIFY_ERR_NULL;
  if (glcm == nullptr || glcm->counts == nullptr || glcm->probabilities == nullptr || mask == nullptr ||
      glcm->levels < 1 || glcm->levels > 256 || !classify::image_fits(cols, rows)) {
    return CLASSIFY_ERR_SIZE;
  }
  int32_t* q = static_cast<int32_t*>(malloc(static_cast<size_t>(cols) * rows * sizeof(int32_t)));
  if (q == nullptr) return CLASSIFY_ERR_SIZE;
  glcm_run(image, cols, rows, glcm, mask, q);
  free(q);
  return 0;
}

// The features are written even when they are undefined; judgeable, if given, tells which. pixels
// comes back preprocessed.
extern "C" int32_t svm_image_features_checked(uint8_t* pixels, int32_t cols, int32_t rows, int32_t levels,
                                              double features[SVM_IMAGE_FEATURES], bool* judgeable) {
  if (pixels == nullptr || features == nullptr) return CLASSIFY_ERR_NULL;
  if (!svm_image_size_ok(cols, rows) || levels != SVM_IMAGE_LEVELS) return CLASSIFY_ERR_SIZE;
  FeatureScratch f;
  if (!f.take(cols, rows)) return LIB_ERR_NO_MEMORY;
  double v[SVM_IMAGE_FEATURES];
  const bool defined = features_run(pixels, cols, rows, f, v);
  memcpy(features, v, sizeof v);
  if (judgeable != nullptr) *judgeable = defined;
  return LIB_OK;
}

extern "C" int32_t svm_image_features(uint8_t* pixels, int32_t cols, int32_t rows, int32_t levels,
                                      double features[SVM_IMAGE_FEATURES]) {
  return svm_image_features_checked(pixels, cols, rows, levels, features, nullptr);
}

// Builds a fresh two-class C-SVC RBF model (gamma 1) from the compiled table on each call. free_sv
// makes svm_free_model_content release the support vectors.
extern "C" svm_model* gen_svm_model(void) {
  svm_model* m = static_cast<svm_model*>(calloc(1, sizeof(svm_model)));
  if (m == nullptr) return nullptr;
  m->param.svm_type = C_SVC;
  m->param.kernel_type = RBF;
  m->param.gamma = 1.0;
  m->nr_class = 2;
  m->l = svm_compiled_model.count;
  if (svm_model_content_build(m, &svm_compiled_model) != 0) {
    free(m);
    return nullptr;
  }
  m->free_sv = 1;
  return m;
}

extern "C" void svm_model_release(svm_model* model) {
  if (model == nullptr) return;
  svm_free_model_content(model);
  free(model);
}

extern "C" int32_t svm_image_predict(uint8_t* pixels, int32_t cols, int32_t rows, double* result) {
  if (pixels == nullptr || result == nullptr) return CLASSIFY_ERR_NULL;
  if (!svm_image_size_ok(cols, rows)) return CLASSIFY_ERR_SIZE;
  // Model, query and feature scratch all come before the first write.
  svm_model* model = gen_svm_model();
  svm_node* query = static_cast<svm_node*>(malloc((SVM_IMAGE_FEATURES + 1) * sizeof(svm_node)));
  FeatureScratch f;
  if (model == nullptr || query == nullptr || !f.take(cols, rows)) {
    free(query);
    svm_model_release(model);
    return LIB_ERR_NO_MEMORY;
  }
  fp_log_printf("[remsk] gen_svm_model success\n");
  double features[SVM_IMAGE_FEATURES];
  const bool judgeable = features_run(pixels, cols, rows, f, features);
  for (int32_t i = 0; i < SVM_IMAGE_FEATURES; ++i) {
    query[i].index = i + 1;
    query[i].value = 2.0 * (features[i] - svm_feature_min[i]) / (svm_feature_max[i] - svm_feature_min[i]) - 1.0;
  }
  // libsvm reads the nodes until it reaches index -1.
  query[SVM_IMAGE_FEATURES].index = -1;
  query[SVM_IMAGE_FEATURES].value = 0.0;
  fp_log_printf("[remsk] predict start\n");
  // Without a ridge pixel or without foreground the features are undefined:
  // a false trigger, decided without the model.
  const double label = judgeable ? svm_predict(model, query) : -1.0;
  fp_log_printf("[remsk] predict finish\n");
  svm_model_release(model);
  free(query);
  *result = label;
  fp_log_printf("[remsk] predict version = %d \n", SVM_IMAGE_VERSION);
  // The labels are 1 and -1, so the int cast is exact.
  fp_log_printf("[remsk] predict result = %d \n", static_cast<int>(label));
  return LIB_OK;
}
