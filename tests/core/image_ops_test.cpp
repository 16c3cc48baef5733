// Image operations over the image kernels: resampling and the resolution
// rules, rotation and drawing against double-precision references,
// enhancement, normalisation, background filling and image templates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core_test_util.h"
#include "qmx_image.h"
#include "qmx_template.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// Fixture that records the heap's live allocation count before each test and checks after it that
// the count is back to the same value, so every image and template a test creates must be released
// before the test ends, including on early returns from passing paths.
class ImageOps : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Copies `qmx_image_get_size` bytes from the pixel buffer; an image without pixels yields an empty
// vector, so comparisons against it fail instead of reading through a null pointer.
std::vector<uint8_t> pixels_of(qmx_image* image) {
  const uint8_t* p = qmx_image_get_pixels(image);
  return p ? std::vector<uint8_t>(p, p + qmx_image_get_size(image)) : std::vector<uint8_t>{};
}

// A smooth test pattern, so that interpolation errors stay small.
double smooth(double r, double c) { return 110.0 + 60.0 * std::sin(r / 6.0) * std::cos(c / 9.0) + 0.3 * c; }

// Row-major samples of `smooth` rounded to the nearest integer; for the sizes used here the values
// stay roughly between 50 and 195, so the cast never wraps.
std::vector<uint8_t> smooth_image(int rows, int cols) {
  std::vector<uint8_t> v(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) v[r * cols + c] = static_cast<uint8_t>(std::lround(smooth(r, c)));
  }
  return v;
}

// ---- Resampling and resolution ----

// Where destination pixel i of a resampling from `from` to `to` pixels lies in
// the source: a copy keeps it, an exact halving averages pixels 2i and 2i + 1,
// larger reductions halve first, and the bilinear step spreads the samples
// evenly from half a step inside the first source pixel.
double sample_position(int i, int from, int to) {
  // A copy keeps the position unchanged: pixel 5 stays at 5.0.
  if (from == to) return i;
  // Exact halving: destination 3 sits between source pixels 6 and 7, at 6.5.
  if (from == 2 * to) return 2.0 * i + 0.5;
  double offset = 0.0;
  double scale = 1.0;
  int current = from;
  // Each halving step doubles the scale and moves the origin by half an old step; for 60 to 17 one
  // pass gives offset 0.5, scale 2 and 30 pixels left.
  while (current > 2 * to) {
    offset += scale * 0.5;
    scale *= 2.0;
    current /= 2;
  }
  // Continuing 60 to 17, pixel 0 lands at 0.5 + 2 * 29 * 0.5 / 17, about 2.21; an enlargement such
  // as 60 to 90 skips the loop and uses 59 * (i + 0.5) / 90.
  return offset + scale * (current - 1) * (i + 0.5) / to;
}

// The cases cover an exact halving, an identity, an enlargement and an uneven reduction; the
// scaled image keeps the type and gets a fresh all-255 mask.
TEST_F(ImageOps, ScaleKeepsResolutionWithTheSize) {
  const std::vector<uint8_t> src = smooth_image(60, 80);
  qmx_image* image = qmx_image_create(60, 80, 508, 500, src.data(), 9);
  ASSERT_EQ(qmx_image_set_mask(image, nullptr), 0);  // all 255
  struct Case {
    uint16_t rows, cols, hres, vres;
    double tolerance;  // grey levels; the pre-blur of a large reduction smooths the peaks
  };
  const Case cases[] = {
      {30, 40, 254, 250, 1.5}, {60, 80, 508, 500, 0.5}, {90, 100, 762, 625, 2.5}, {17, 33, 143, 206, 5.0}};
  for (const Case& c : cases) {
    qmx_image* scaled = qmx_image_scale(image, c.rows, c.cols);
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(qmx_image_get_rows(scaled), c.rows);
    EXPECT_EQ(qmx_image_get_cols(scaled), c.cols);
    EXPECT_EQ(qmx_image_get_hres(scaled), c.hres);  // rows x hres / old rows, truncated
    EXPECT_EQ(qmx_image_get_vres(scaled), c.vres);
    EXPECT_EQ(qmx_image_get_type(scaled), 9u);
    ASSERT_NE(scaled->mask, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(scaled->mask, scaled->mask + qmx_image_get_size(scaled)),
              std::vector<uint8_t>(qmx_image_get_size(scaled), 255));
    // The resampled pattern follows the continuous one at the positions the
    // resampling samples, away from the border.
    const std::vector<uint8_t> got = pixels_of(scaled);
    // A two-pixel border is skipped, where the filter's footprint leaves the source.
    for (int r = 2; r < c.rows - 2; ++r) {
      for (int col = 2; col < c.cols - 2; ++col) {
        // Rows and columns are resampled independently, so each axis gets its own source position.
        const double want = smooth(sample_position(r, 60, c.rows), sample_position(col, 80, c.cols));
        ASSERT_NEAR(got[r * c.cols + col], want, c.tolerance) << c.rows << "x" << c.cols << " at " << r << "," << col;
      }
    }
    qmx_image_release(scaled);
  }
  qmx_image_release(image);
}

// Checks that a new resolution rescales the size in proportion, that resize takes its size and
// resolution verbatim, and how an oversized or resolution-less image is handled.
TEST_F(ImageOps, ResolutionRules) {
  qmx_image* image = qmx_image_create(100, 80, 500, 400, nullptr, 2);
  qmx_image* at = qmx_image_set_resolution(image, 508, 300);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(qmx_image_get_rows(at), 101);  // 508 x 100 / 500
  EXPECT_EQ(qmx_image_get_cols(at), 60);   // 300 x 80 / 400
  EXPECT_EQ(qmx_image_get_hres(at), 508);  // exactly as asked
  EXPECT_EQ(qmx_image_get_vres(at), 300);
  qmx_image_release(at);
  qmx_image* sized = qmx_image_resize(image, 40, 30, 123, 456);
  EXPECT_EQ(qmx_image_get_rows(sized), 40);
  EXPECT_EQ(qmx_image_get_hres(sized), 123);
  EXPECT_EQ(qmx_image_get_vres(sized), 456);
  // The source was created without pixel data, and the resized copy reads 255 in all 40 x 30
  // pixels.
  EXPECT_EQ(pixels_of(sized), std::vector<uint8_t>(1200, 255));
  qmx_image_release(sized);
  qmx_image_release(image);
  // Too large for an image: refused.
  image = qmx_image_create(1000, 8, 10, 500, nullptr, 0);
  EXPECT_EQ(qmx_image_set_resolution(image, 700, 500), nullptr);  // 70000 rows
  at = qmx_image_set_resolution(image, 650, 500);
  EXPECT_EQ(qmx_image_get_rows(at), 65000);
  qmx_image_release(at);
  qmx_image_release(image);
  // No resolution: size 0.
  image = qmx_image_create(10, 10, 0, 0, nullptr, 0);
  at = qmx_image_set_resolution(image, 500, 500);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(qmx_image_get_size(at), 0u);
  qmx_image_release(at);
  qmx_image* scaled = qmx_image_scale(image, 5, 5);
  EXPECT_EQ(qmx_image_get_hres(scaled), 0);
  qmx_image_release(scaled);
  qmx_image_release(image);
}

// ---- Rotation ----

TEST_F(ImageOps, RotationMatchesTheDoubleReference) {
  const int rows = 40;
  const int cols = 52;
  const std::vector<uint8_t> src = smooth_image(rows, cols);
  qmx_image* image = qmx_image_create(rows, cols, 500, 500, src.data(), 4);
  std::vector<uint8_t> mask(rows * cols, 200);
  ASSERT_EQ(qmx_image_set_mask(image, mask.data()), 0);
  // Angles are in 256ths of a turn, so 64 is a quarter turn and 128 a half turn; 0 checks the
  // identity path.
  for (int angle : {0, 13, 64, 100, 128, 200, 250}) {
    SCOPED_TRACE(angle);
    // Sentinels that no correct offset takes, so the assertions notice if the call never writes
    // them.
    int32_t col_offset = -99;
    int32_t row_offset = -99;
    qmx_image* turned = qmx_image_rotate(image, static_cast<uint8_t>(angle), &col_offset, &row_offset);
    ASSERT_NE(turned, nullptr);
    EXPECT_EQ(qmx_image_get_hres(turned), 500);
    EXPECT_EQ(qmx_image_get_type(turned), 4u);
    ASSERT_NE(turned->mask, nullptr);
    const int out_rows = qmx_image_get_rows(turned);
    const int out_cols = qmx_image_get_cols(turned);
    // Every source corner fits: the rotated box spans the output.
    const double t = 2.0 * M_PI * angle / 256.0;
    const double ct = std::cos(t);
    const double st = std::sin(t);
    // The four source corners (0,0), (cols,0), (cols,rows) and (0,rows) pushed through the forward
    // rotation; their extent plus one gives the output size, and minus the smallest coordinate
    // gives the offsets.
    const double xs[4] = {0, cols * ct, cols * ct - rows * st, -rows * st};
    const double ys[4] = {0, cols * st, cols * st + rows * ct, rows * ct};
    EXPECT_NEAR(out_cols, *std::max_element(xs, xs + 4) - *std::min_element(xs, xs + 4) + 1, 2.0);
    EXPECT_NEAR(out_rows, *std::max_element(ys, ys + 4) - *std::min_element(ys, ys + 4) + 1, 2.0);
    EXPECT_NEAR(col_offset, -*std::min_element(xs, xs + 4), 1.0);
    EXPECT_NEAR(row_offset, -*std::min_element(ys, ys + 4), 1.0);
    const std::vector<uint8_t> got = pixels_of(turned);
    int inside = 0;
    for (int i = 0; i < out_rows; ++i) {
      for (int j = 0; j < out_cols; ++j) {
        // Output (i, j) looks at the source through the inverse rotation.
        const double x = ct * (j - col_offset) + st * (i - row_offset);
        const double y = -st * (j - col_offset) + ct * (i - row_offset);
        const uint8_t v = got[i * out_cols + j];
        const uint8_t m = turned->mask[i * out_cols + j];
        // The bounds keep x0 + 1 and y0 + 1 inside the source with a pixel to spare, so the
        // bilinear reference never reads out of range.
        if (x >= 1 && y >= 1 && x <= cols - 3 && y <= rows - 3) {
          const int x0 = static_cast<int>(x);
          const int y0 = static_cast<int>(y);
          const double fx = x - x0;
          const double fy = y - y0;
          auto p = [&](int r, int c) { return static_cast<double>(src[r * cols + c]); };
          const double want = (1 - fy) * ((1 - fx) * p(y0, x0) + fx * p(y0, x0 + 1)) +
                              fy * ((1 - fx) * p(y0 + 1, x0) + fx * p(y0 + 1, x0 + 1));
          ASSERT_NEAR(v, want, 2.5) << i << "," << j;
          // The constant mask of 200 must survive interpolation to within one level.
          ASSERT_NEAR(m, 200, 1) << i << "," << j;
          ++inside;
        } else if (x < -1.5 || y < -1.5 || x > cols + 0.5 || y > rows + 0.5) {
          ASSERT_EQ(v, 255) << i << "," << j;  // no source pixel: no data
        }
      }
    }
    // Guards against a rotation that leaves the checked interior nearly empty.
    EXPECT_GT(inside, rows * cols / 2);
    qmx_image_release(turned);
  }
  // Repeats a rotation without offset pointers through the shared helper, expecting at least five
  // counted failures.
  int failures = core_test::sweep_null_results([&] { return qmx_image_rotate(image, 30, nullptr, nullptr); },
                                               qmx_image_release);
  EXPECT_GE(failures, 5);
  qmx_image_release(image);
}

// ---- Drawing ----

TEST_F(ImageOps, DrawCopiesTheOverlayWithNoDataTransparent) {
  uint32_t seed = 99;
  // A linear congruential generator returning 15 bits, seeded so every run draws the same 40
  // cases.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int trial = 0; trial < 40; ++trial) {
    const int ar = 1 + next() % 12, ac = 1 + next() % 12, br = 1 + next() % 12, bc = 1 + next() % 12;
    // Offsets from -12 to 12 against sizes up to 12 let the overlay lie partly or wholly outside
    // the base.
    const int dx = static_cast<int>(next() % 25) - 12, dy = static_cast<int>(next() % 25) - 12;
    std::vector<uint8_t> pa(ar * ac), pb(br * bc);
    for (auto& v : pa) v = static_cast<uint8_t>(next());
    // About one overlay pixel in three is 255, which must leave the base pixel untouched.
    for (auto& v : pb) v = next() % 3 == 0 ? 255 : static_cast<uint8_t>(next());
    std::vector<uint8_t> want = pa;
    for (int r = 0; r < br; ++r) {
      for (int c = 0; c < bc; ++c) {
        // The reference clips the overlay to the base and skips 255, so it covers the partial and
        // the disjoint placements.
        if (r + dy < 0 || r + dy >= ar || c + dx < 0 || c + dx >= ac || pb[r * bc + c] == 255) continue;
        want[(r + dy) * ac + c + dx] = pb[r * bc + c];
      }
    }
    qmx_image* a = qmx_image_create(ar, ac, 500, 501, pa.data(), 3);
    qmx_image* b = qmx_image_create(br, bc, 400, 400, pb.data(), 0);
    qmx_image* drawn = qmx_image_draw(a, b, dx, dy);
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(pixels_of(drawn), want) << trial;
    // The result takes its resolution from the base image, and the base's own pixels are left
    // unchanged.
    EXPECT_EQ(qmx_image_get_vres(drawn), 501);
    EXPECT_EQ(pixels_of(a), pa);
    qmx_image_release(drawn);
    qmx_image_release(a);
    qmx_image_release(b);
  }
}

// ---- Enhancement, normalisation, background ----

TEST_F(ImageOps, EnhanceAndNormalizeKeepSizeAndMask) {
  const int rows = 96;
  const int cols = 96;
  std::vector<uint8_t> ridges(rows * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Sinusoidal ridges with a 9-pixel period along the unit direction (0.6, 0.8), giving the
      // enhancer a regular pattern.
      ridges[r * cols + c] = static_cast<uint8_t>(128 + 90 * std::sin((r * 0.6 + c * 0.8) * 2 * M_PI / 9.0));
    }
  }
  qmx_image* image = qmx_image_create(rows, cols, 500, 500, ridges.data(), 0);
  ASSERT_EQ(qmx_image_set_mask(image, nullptr), 0);
  qmx_image* enhanced = qmx_image_enhance(image);
  ASSERT_NE(enhanced, nullptr);
  EXPECT_EQ(qmx_image_get_size(enhanced), qmx_image_get_size(image));
  ASSERT_NE(enhanced->mask, nullptr);
  // The enhanced image owns its mask instead of sharing the source buffer, so releasing both does
  // not free the same mask twice.
  EXPECT_NE(enhanced->mask, image->mask);
  qmx_image_release(enhanced);

  qmx_image* normalized = qmx_image_normalize(image);
  ASSERT_NE(normalized, nullptr);
  ASSERT_NE(normalized->mask, nullptr);
  const std::vector<uint8_t> n = pixels_of(normalized);
  // Normalisation reserves 255 and spreads the ridges over more than 100 grey levels.
  EXPECT_LE(*std::max_element(n.begin(), n.end()), 254);
  EXPECT_GT(*std::max_element(n.begin(), n.end()) - *std::min_element(n.begin(), n.end()), 100);
  qmx_image_release(normalized);

  // A flat image holds no finger: all 254.
  qmx_image* flat = qmx_image_create(rows, cols, 500, 500, nullptr, 0);
  normalized = qmx_image_normalize(flat);
  EXPECT_EQ(pixels_of(normalized), std::vector<uint8_t>(rows * cols, 254));
  qmx_image_release(normalized);
  qmx_image_release(flat);

  // Without memory an operation gives NULL or, where a kernel falls back on
  // a plainer result (no finger found, no segmentation), that result; never
  // a leak.
  for (auto op : {qmx_image_normalize, qmx_image_enhance}) {
    // Each allocation failure is injected in turn; any image that is returned must keep the size,
    // and the fixture's leak check covers the rest.
    fp::test::sweep_allocation_failures(
        [&] {
          qmx_image* t = op(image);
          const int made = t != nullptr;
          if (t) {
            EXPECT_EQ(qmx_image_get_size(t), qmx_image_get_size(image));
          }
          qmx_image_release(t);
          return made;
        },
        [](int, int) {});
  }
  qmx_image_release(image);
}

TEST_F(ImageOps, FillBackgroundContinuesTheFinger) {
  const int rows = 48;
  const int cols = 40;
  std::vector<uint8_t> src(rows * cols, 255);
  // A block of rows 8 to 39 and columns 8 to 31 whose grey rises with the column, on a 255
  // background.
  for (int r = 8; r < 40; ++r) {
    for (int c = 8; c < 32; ++c) src[r * cols + c] = static_cast<uint8_t>(60 + c);
  }
  qmx_image* image = qmx_image_create(rows, cols, 500, 500, src.data(), 0);
  qmx_image* filled = qmx_image_fill_background(image, 255);
  ASSERT_NE(filled, nullptr);
  const std::vector<uint8_t> got = pixels_of(filled);
  // Only pixels at least one step inside the block are compared, since its outermost ring may be
  // changed.
  for (int r = 9; r < 39; ++r) {
    for (int c = 9; c < 31; ++c) ASSERT_EQ(got[r * cols + c], src[r * cols + c]);  // the finger stays
  }
  // Every pixel, the background included, ends up below 255.
  for (uint8_t v : got) ASSERT_LT(v, 255);  // the background took grey values from the border
  qmx_image_release(filled);
  // Without a mask the background-filled image is a plain copy.
  qmx_image* copy = qmx_image_create_background_filled(rows, cols, 500, 500, src.data(), 0, nullptr);
  EXPECT_EQ(pixels_of(copy), src);
  qmx_image_release(copy);
  // Runs the fill under the shared helper; its count is not checked here.
  core_test::sweep_null_results([&] { return qmx_image_fill_background(image, 255); }, qmx_image_release);
  qmx_image_release(image);
}

// ---- Image templates ----

TEST_F(ImageOps, ImagesToAndFromTemplates) {
  const std::vector<uint8_t> src = smooth_image(5, 7);
  // The type's high bits are set on purpose, so the round trip shows that only the low byte 0xA2
  // is stored.
  qmx_image* image = qmx_image_create(5, 7, 508, 500, src.data(), 0x1A2);
  qmx_template* tpl = nullptr;
  ASSERT_EQ(qmx_image_to_template(image, &tpl), 0);
  EXPECT_EQ(qmx_template_get_type(tpl), static_cast<uint32_t>('G'));
  // A 15-byte header followed by the 5 * 7 pixels.
  ASSERT_EQ(qmx_template_get_size(tpl), 15u + 35u);
  const uint8_t* d = qmx_template_get_data(tpl);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 15),
            (std::vector<uint8_t>{'Q', 'X', 'I', 'T', 0, 1, 0, 5, 0, 7, 0x01, 0xFC, 0x01, 0xF4, 0xA2}));
  qmx_image* back = nullptr;
  ASSERT_EQ(qmx_image_from_template(tpl, &back), 0);
  EXPECT_EQ(pixels_of(back), src);
  EXPECT_EQ(qmx_image_get_hres(back), 508);
  EXPECT_EQ(qmx_image_get_vres(back), 500);
  EXPECT_EQ(qmx_image_get_type(back), 0xA2u);
  qmx_image_release(back);

  // A non-null sentinel shows that a failed conversion clears the output to nullptr.
  back = reinterpret_cast<qmx_image*>(1);
  qmx_template_set_type(tpl, 'C');
  // A template type other than 'G' is refused with 1.
  EXPECT_EQ(qmx_image_from_template(tpl, &back), 1);
  EXPECT_EQ(back, nullptr);
  // 20 bytes hold the header and only 5 of the 35 pixels, which is refused with 3.
  qmx_template* broken = qmx_template_create('G', d, 20);
  EXPECT_EQ(qmx_image_from_template(broken, &back), 3);
  qmx_template_release(broken);
  qmx_template_release(tpl);

  qmx_image* empty = qmx_image_create(0, 7, 500, 500, nullptr, 0);
  // An image with zero rows cannot be stored: it returns 3 and leaves the template null.
  EXPECT_EQ(qmx_image_to_template(empty, &tpl), 3);
  EXPECT_EQ(tpl, nullptr);
  qmx_image_release(empty);
  // Every injected allocation failure must report 9, and at least two allocations are exercised.
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_template* t = nullptr;
        const int rc = qmx_image_to_template(image, &t);
        qmx_template_release(t);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  EXPECT_GE(failures, 2);
  qmx_image_release(image);
}

}  // namespace
