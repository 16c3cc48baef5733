// The tarro and vyn filter preprocessors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imk_normalize.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_variants.h"
#include "sim/fp_finger.h"
#include "spectral_enhance.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using Pixels = std::vector<uint8_t>;

// Tests two image preprocessors by rebuilding their expected output from the same kernels and
// comparing it pixel for pixel. The fixture records the heap's live allocation count in SetUp and
// checks it again in TearDown, so each test must release every image and context it creates.
// finger_pixels supplies grey input from the simulated finger. The tarro test chains stretch,
// variance map, foreground mask, enhancement and a final stretch. The vyn test checks
// normalisation with default or context-set targets and a separate copy when the filter is off.
// Both sweep allocation failures.
class Preprocessors : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// A touch of the board's finger on a 112 x 88 sensor, not covering it all.
Pixels finger_pixels(uint16_t rows, uint16_t cols) {
  // The pose starts from its defaults and only contact and x offset change; the finger is released
  // before returning, so only the pixel vector outlives the call.
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.contact = 60;
  pose.x_um = 1500;
  fp_finger* f = fp_finger_create(31);
  // Casting one operand before multiplying keeps rows * cols from overflowing int on large sizes;
  // here 112 * 88 gives 9856 bytes.
  Pixels p(static_cast<size_t>(rows) * cols);
  fp_finger_touch_grey(f, &pose, rows, cols, p.data());
  fp_finger_release(f);
  return p;
}

Pixels pixels_of(qmx_image* image) {
  const uint8_t* p = qmx_image_get_pixels(image);
  // Copies exactly rows * cols bytes, so comparisons are by value and survive the image's release.
  return Pixels(p, p + static_cast<size_t>(image->rows) * image->cols);
}

TEST_F(Preprocessors, TarroStretchesMasksAndEnhances) {
  const uint16_t rows = 112, cols = 88;
  const Pixels input = finger_pixels(rows, cols);
  qmx_image* image = qmx_image_create(rows, cols, 508, 500, input.data(), 3);
  qmx_image* out = nullptr;
  ASSERT_EQ(qmx_tarro_preprocess(nullptr, image, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->rows, rows);
  EXPECT_EQ(out->cols, cols);
  EXPECT_EQ(out->hres, 508);
  EXPECT_EQ(out->vres, 508);  // the horizontal resolution both ways
  EXPECT_EQ(out->type, 3u);

  // The steps one by one, by the kernels they name.
  Pixels stretched = input;
  // Expected tarro order: stretch in place, then variance and mask from the stretched pixels, then
  // enhancement of those stretched pixels and a final stretch of the enhanced copy.
  imk_stretch_limited(stretched.data(), rows, cols, 1, 250, stretched.data());
  Pixels variance(input.size()), mask(input.size());
  ASSERT_EQ(qmx_tarro_variance_map(stretched.data(), rows, cols, variance.data()), 0);
  ASSERT_EQ(qmx_tarro_foreground_mask(variance.data(), rows, cols, mask.data()), 0);
  Pixels enhanced = stretched;
  // The enhancement is given 508, the horizontal resolution, which matches the output's vres being
  // set to hres.
  ASSERT_EQ(imk_enhance_by_dpi(stretched.data(), rows, cols, 508, enhanced.data()), 0);
  imk_stretch(enhanced.data(), rows, cols, 0, enhanced.data());
  EXPECT_EQ(pixels_of(out), enhanced);
  ASSERT_NE(qmx_image_get_mask(out), nullptr);
  EXPECT_EQ(Pixels(qmx_image_get_mask(out), qmx_image_get_mask(out) + input.size()), mask);
  // The finger covers part of the sensor: both kinds of mask pixels.
  size_t foreground = 0;
  // Counts pixels equal to 255; for 9856 pixels the bounds are more than 1971 and fewer than 8870.
  for (uint8_t m : mask) foreground += m == 255;
  EXPECT_GT(foreground, input.size() / 5);
  EXPECT_LT(foreground, input.size() * 9 / 10);
  // The input is lent only.
  EXPECT_EQ(pixels_of(image), input);
  // A refcount of 1 shows the preprocessor kept no reference to its input after returning.
  EXPECT_EQ(qmx_image_get_refcount(image), 1);
  qmx_image_release(out);

  // A resolution the enhancement has no band for: stretched and masked, not
  // enhanced, with the enhancement's refusal (13, as a library code 1).
  qmx_image* odd = qmx_image_create(rows, cols, 450, 450, input.data(), 3);
  ASSERT_EQ(qmx_tarro_preprocess(nullptr, odd, &out), 1);
  ASSERT_NE(out, nullptr);
  // The output equals the stretched pixels, so the final stretch is skipped along with the refused
  // enhancement.
  EXPECT_EQ(pixels_of(out), stretched);
  EXPECT_EQ(Pixels(qmx_image_get_mask(out), qmx_image_get_mask(out) + input.size()), mask);
  qmx_image_release(out);
  qmx_image_release(odd);

  EXPECT_EQ(qmx_tarro_preprocess(nullptr, image, nullptr), 2);
  // *out is checked as null afterwards even though it held a released pointer, so the refusal sets
  // it before returning 2.
  EXPECT_EQ(qmx_tarro_preprocess(nullptr, nullptr, &out), 2);
  EXPECT_EQ(out, nullptr);
  fp::test::sweep_allocation_failures(
      [&] {
        qmx_image* o = nullptr;
        const int rc = qmx_tarro_preprocess(nullptr, image, &o);
        // Output must be non-null exactly when rc is 0; releasing o on both paths keeps the
        // fixture's leak check meaningful.
        EXPECT_EQ(rc != 0, o == nullptr);
        qmx_image_release(o);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  qmx_image_release(image);
}

TEST_F(Preprocessors, VynFilterNormalisesOrCopies) {
  const uint16_t rows = 64, cols = 56;
  const Pixels input = finger_pixels(rows, cols);
  qmx_image* image = qmx_image_create(rows, cols, 508, 500, input.data(), 2);
  qmx_context* c = qmx_context_create();
  struct Case {
    int32_t mean, deviation;  // -1: not set, the defaults 127 and 70
  } cases[] = {{-1, -1}, {100, 40}};
  for (const Case& k : cases) {
    if (k.mean >= 0) {
      qmx_context_set_int(c, "qmx.vyn.filter.mean", k.mean);
      qmx_context_set_int(c, "qmx.vyn.filter.std", k.deviation);
    }
    qmx_image* out = nullptr;
    ASSERT_EQ(qmx_vyn_filter_preprocess(c, image, &out), 0);
    Pixels want(input.size());
    // The expected pixels come from normalising the raw input, with no stretch first.
    imk_normalize_image_simple(input.data(), rows, cols, k.mean >= 0 ? k.mean : 127, k.mean >= 0 ? k.deviation : 70,
                               want.data());
    EXPECT_EQ(pixels_of(out), want);
    // Guards against a plain copy passing the equality check above.
    EXPECT_NE(pixels_of(out), input);
    EXPECT_EQ(out->hres, 508);
    // Unlike tarro, this path keeps vres at 500.
    EXPECT_EQ(out->vres, 500);
    EXPECT_EQ(out->type, 2u);
    qmx_image_release(out);
  }
  // Off: an independent copy of the input.
  qmx_context_set_int(c, "qmx.vyn.filter.enable", 0);
  qmx_image* copy = nullptr;
  ASSERT_EQ(qmx_vyn_filter_preprocess(c, image, &copy), 0);
  ASSERT_NE(copy, image);
  EXPECT_NE(qmx_image_get_pixels(copy), qmx_image_get_pixels(image));
  EXPECT_EQ(pixels_of(copy), input);
  // Flipping the copy's first byte and rereading the input proves the two images share no pixel
  // storage.
  qmx_image_get_pixels(copy)[0] ^= 0xFF;
  EXPECT_EQ(pixels_of(image), input);
  EXPECT_EQ(copy->vres, 500);
  qmx_image_release(copy);
  EXPECT_EQ(qmx_vyn_filter_preprocess(c, image, nullptr), 2);

  // Both enable values are swept, so the copy path and the normalise path each meet every
  // allocation failure.
  for (int32_t enable : {0, 1}) {
    qmx_context_set_int(c, "qmx.vyn.filter.enable", enable);
    fp::test::sweep_allocation_failures(
        [&] {
          qmx_image* o = nullptr;
          const int rc = qmx_vyn_filter_preprocess(c, image, &o);
          EXPECT_EQ(rc != 0, o == nullptr);
          qmx_image_release(o);
          return rc;
        },
        [](int, int rc) { EXPECT_EQ(rc, 9); });
  }
  qmx_context_release(c);
  qmx_image_release(image);
}

TEST_F(Preprocessors, TheListsHoldOneEntryEach) {
  // Each list is null-terminated with exactly one entry, whose run pointer is the function tested
  // above.
  EXPECT_EQ(qmx_tarro_preprocessor_list[0], &qmx_tarro_preprocessor);
  EXPECT_EQ(qmx_tarro_preprocessor_list[1], nullptr);
  EXPECT_EQ(qmx_spectral_preprocessor_list[0], &qmx_vyn_filter_preprocessor);
  EXPECT_EQ(qmx_spectral_preprocessor_list[1], nullptr);
  EXPECT_EQ(qmx_tarro_preprocessor.run, qmx_tarro_preprocess);
  EXPECT_EQ(qmx_vyn_filter_preprocessor.run, qmx_vyn_filter_preprocess);
}

}  // namespace
