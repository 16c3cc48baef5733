// The probe's ridge image made without the whitening (a probe-side image
// for the phase-only correlation only), held to a double-precision
// transcription of its last steps, and the whitened make the stored parts
// come from left as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ridge_correlate.h"
#include "ridge_test_print.h"
#include "tee/heap.h"

namespace {

// A touch of rows x cols pixels of drawn print `seed`, the finger's skin an
// ellipse: outside it the flat background of an empty glass (no ridges, so
// no skin), so that the skin's mask, mean and border all count.
std::vector<uint8_t> touch(int rows, int cols, int seed) {
  std::vector<uint8_t> px(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const double ex = (x - 0.55 * cols) / (0.5 * cols), ey = (y - 0.45 * rows) / (0.47 * rows);
      const double v = ex * ex + ey * ey <= 1.0 ? print_value(x + 7.0, y - 3.0, seed) - 9.0 : 201.0;
      px[static_cast<size_t>(y) * cols + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
  }
  return px;
}

struct Image {
  qmx_ridge_image* im = nullptr;
  ~Image() { qmx_ridge_image_delete(im); }
};

bool same(const qmx_ridge_image* a, const qmx_ridge_image* b) {
  return a->rows == b->rows && a->cols == b->cols && a->dpi == b->dpi && a->step == b->step &&
         memcmp(a->samples, b->samples, static_cast<size_t>(a->rows) * a->cols) == 0;
}

TEST(RidgeImageUnwhitened, LevelsAgreeWithADoubleTranscriptionAndTheWhitenedMakeIsUnchanged) {
  struct Case {
    int rows, cols, seed;
    uint16_t dpi;
    uint32_t step;
  };
  const Case cases[] = {{120, 96, 0, 500, 0}, {160, 112, 2, 500, 3}, {96, 128, 3, 508, 2}, {100, 90, 1, 300, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " seed " << c.seed << " step " << c.step);
    const std::vector<uint8_t> px = touch(c.rows, c.cols, c.seed);
    const uint32_t rows = static_cast<uint32_t>(c.rows), cols = static_cast<uint32_t>(c.cols);
    Image shipped, whitened, plain;
    ASSERT_EQ(qmx_ridge_image_make_step(px.data(), rows, cols, c.dpi, c.step, &shipped.im), 0);
    const qmx_ridge_make_options with{c.step, 1}, without{c.step, 0};
    ASSERT_EQ(qmx_ridge_image_make_options(px.data(), rows, cols, c.dpi, &with, &whitened.im), 0);
    ASSERT_EQ(qmx_ridge_image_make_options(px.data(), rows, cols, c.dpi, &without, &plain.im), 0);
    // The whitened make is the shipped one, and on the default grid the
    // shorthand's too.
    EXPECT_TRUE(same(shipped.im, whitened.im));
    if (c.step == 0) {
      Image plain_make;
      ASSERT_EQ(qmx_ridge_image_make(px.data(), rows, cols, c.dpi, &plain_make.im), 0);
      EXPECT_TRUE(same(shipped.im, plain_make.im));
    }
    // The same grid and skin: only the samples' levels differ.
    ASSERT_EQ(plain.im->rows, shipped.im->rows);
    ASSERT_EQ(plain.im->cols, shipped.im->cols);
    ASSERT_EQ(plain.im->step, shipped.im->step);
    const uint32_t step = plain.im->step, sr = plain.im->rows, sc = plain.im->cols;
    EXPECT_EQ(step, c.step != 0 ? c.step : (c.dpi >= 400 ? 2u : 1u));
    const size_t ns = static_cast<size_t>(sr) * sc;
    size_t skin = 0, off_shell = 0, differ = 0;
    for (size_t k = 0; k < ns; ++k) {
      const bool on = plain.im->samples[k] != QMX_RIDGE_NONE;
      ASSERT_EQ(on, shipped.im->samples[k] != QMX_RIDGE_NONE) << k;
      skin += on;
      differ += on && plain.im->samples[k] != shipped.im->samples[k];
    }
    ASSERT_GT(skin, ns / 4);
    ASSERT_LT(skin, ns);  // the background is off the skin
    // The transcription: the mean of each step x step block of pixels, the
    // skin's mean taken off, the raised-cosine border over the outer 4
    // samples, then four levels against the root mean square over the skin.
    std::vector<double> v(ns, 0.0);
    double mean = 0;
    for (uint32_t i = 0; i < sr; ++i) {
      for (uint32_t j = 0; j < sc; ++j) {
        double sum = 0;
        for (uint32_t u = 0; u < step; ++u) {
          for (uint32_t w = 0; w < step; ++w) sum += px[static_cast<size_t>(i * step + u) * cols + j * step + w];
        }
        v[static_cast<size_t>(i) * sc + j] = sum / (step * step);
      }
    }
    for (size_t k = 0; k < ns; ++k) mean += plain.im->samples[k] != QMX_RIDGE_NONE ? v[k] : 0.0;
    mean /= static_cast<double>(skin);
    double square = 0;
    for (uint32_t i = 0; i < sr; ++i) {
      for (uint32_t j = 0; j < sc; ++j) {
        const size_t k = static_cast<size_t>(i) * sc + j;
        const uint32_t d = std::min(std::min(i, sr - 1 - i), std::min(j, sc - 1 - j));
        const double taper = d < 4 ? 0.5 - 0.5 * std::cos(kPi * (d + 0.5) / 4) : 1.0;
        v[k] = plain.im->samples[k] == QMX_RIDGE_NONE ? 0.0 : (v[k] - mean) * taper;
        square += v[k] * v[k];
      }
    }
    const double rms = std::sqrt(square / static_cast<double>(skin));
    ASSERT_GT(rms, 1.0);
    size_t checked = 0;
    for (size_t k = 0; k < ns; ++k) {
      if (plain.im->samples[k] == QMX_RIDGE_NONE) continue;
      // Samples within rounding of a boundary may fall either way.
      if (std::fabs(v[k]) < 1e-9 * rms || std::fabs(std::fabs(v[k]) - rms) < 1e-9 * rms) {
        ++off_shell;
        continue;
      }
      const int level = v[k] < -rms ? -3 : (v[k] < 0 ? -1 : (v[k] < rms ? 1 : 3));
      ASSERT_EQ(plain.im->samples[k], level) << "sample " << k << " value " << v[k] << " spread " << rms;
      ++checked;
    }
    EXPECT_GT(checked, skin - 8);
    EXPECT_LE(off_shell, 8u);
    // The option does take the whitening away: the unwhitened levels are not
    // the stored part's.
    EXPECT_GT(differ, skin / 10);
  }
}

TEST(RidgeImageUnwhitened, BadOptionsAreRefusedAndLeaveTheOutputAlone) {
  const std::vector<uint8_t> px = touch(64, 64, 0);
  qmx_ridge_image* sentinel = reinterpret_cast<qmx_ridge_image*>(&sentinel);
  qmx_ridge_image* out = sentinel;
  EXPECT_EQ(qmx_ridge_image_make_options(px.data(), 64, 64, 500, nullptr, &out), 2);
  const qmx_ridge_make_options twice{0, 2}, coarse{5, 0}, fine{0, 0};
  EXPECT_EQ(qmx_ridge_image_make_options(px.data(), 64, 64, 500, &twice, &out), 2);
  EXPECT_EQ(qmx_ridge_image_make_options(px.data(), 64, 64, 500, &coarse, &out), 2);
  EXPECT_EQ(qmx_ridge_image_make_options(nullptr, 64, 64, 500, &fine, &out), 2);
  EXPECT_EQ(qmx_ridge_image_make_options(px.data(), 4, 64, 500, &fine, &out), 2);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(qmx_ridge_image_make_options(px.data(), 64, 64, 500, &fine, nullptr), 2);
}

// Every allocation of either make failing in turn (the sweep ends when the
// make finishes before the armed failure): the make reports no memory, has
// freed all it took and has not written the output.
TEST(RidgeImageUnwhitened, OutOfMemoryAtEachAllocationFreesEverything) {
  const std::vector<uint8_t> px = touch(64, 56, 0);
  for (const uint8_t whiten : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(testing::Message() << "whiten " << int{whiten});
    const qmx_ridge_make_options options{0, whiten};
    uint64_t n = 1;
    for (; n <= 64; ++n) {
      const size_t live = tee_heap_live_count();
      qmx_ridge_image* sentinel = reinterpret_cast<qmx_ridge_image*>(&n);
      qmx_ridge_image* out = sentinel;
      tee_heap_fail_nth(n);
      const int rc = qmx_ridge_image_make_options(px.data(), 64, 56, 500, &options, &out);
      const bool reached = tee_heap_fail_pending() == 0;
      tee_heap_fail_nth(0);
      if (!reached) {
        ASSERT_EQ(rc, 0) << n;
        qmx_ridge_image_delete(out);
        break;
      }
      ASSERT_EQ(rc, 9) << "allocation " << n;
      EXPECT_EQ(out, sentinel) << n;
      EXPECT_EQ(tee_heap_live_count(), live) << n;
    }
    EXPECT_GT(n, 1u);  // the make allocates at all
    EXPECT_LE(n, 64u);
  }
}

}  // namespace
