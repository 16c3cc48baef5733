// Spectral extraction: the core on gratings, the slots and the geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_template.h"
#include "fourier_extract.h"
#include "spectral_test_util.h"
#include "tee/heap.h"

namespace {

using spectral_test::Bytes;
constexpr double kPi = 3.14159265358979323846;

// A plane wave of the given period (pixels) whose wave vector points at
// `angle` radians from +x (columns) towards +y (rows).
Bytes grating(uint32_t rows, uint32_t cols, double period, double angle, double amplitude = 100) {
  // The buffer size is computed in size_t so that rows times cols cannot wrap in 32-bit
  // arithmetic. With the default amplitude of 100, pixels stay within 28 to 228, so the cast never
  // wraps. At the origin the phase is zero, giving 228.
  Bytes img(static_cast<size_t>(rows) * cols);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x)
      img[y * cols + x] = static_cast<uint8_t>(
          std::lround(128 + amplitude * std::cos(2 * kPi * (x * std::cos(angle) + y * std::sin(angle)) / period)));
  return img;
}

struct Extracted {
  int rc;
  Bytes bytes;
};

// The outputs start as junk: data as a non-null pointer, length 9 and aux 5. The checks then show
// that the call overwrites them, setting aux to 0 and, on failure, data to null. Only a successful
// result is copied out and freed.
Extracted extract_core(const Bytes& img, uint32_t rows, uint32_t cols, uint16_t coarse = 0) {
  qmx_spectral_params p = qmx_spectral_default_params();
  p.coarse = coarse;
  uint8_t* data = reinterpret_cast<uint8_t*>(8);
  uint16_t length = 9, aux = 5;
  Extracted e;
  e.rc = qmx_spectral_extract(img.data(), rows, cols, &data, &length, nullptr, &aux, &p);
  EXPECT_EQ(aux, 0);
  if (e.rc == 0) e.bytes.assign(data, data + length);
  else EXPECT_EQ(data, nullptr);
  // The junk pointer is never freed, because failure passes null instead.
  tee_heap_free(e.rc == 0 ? data : nullptr);
  return e;
}

// Decoded map; the test owns it.
struct Map {
  qmx_feature_map* m = nullptr;
  // A failed decode is reported but not fatal, so m may stay null for the destructor and for at().
  explicit Map(const Bytes& t) { EXPECT_EQ(qmx_feature_map_decode(t.data(), static_cast<uint32_t>(t.size()), &m), 0); }
  ~Map() { qmx_feature_map_delete(m); }
  const uint8_t* at(uint32_t r, uint32_t c) const { return qmx_feature_map_block(m, r, c); }
};

// Distance on a circle of 256 steps, so angles that wrap compare as close. For a=2 and b=254,
// d=252 and the result is 4.
int circular(int a, int b) {
  int d = std::abs(a - b) % 256;
  return d > 128 ? 256 - d : d;
}

// A 96-pixel side gives 24 blocks, one per 4 pixels. Orientation is stored as twice the wave
// angle, with 180 degrees mapping to 256. Frequency is stored as 1024 over the period.
TEST(SpectralExtract, GratingsGiveTheirFrequencyAndDoubledWaveAngle) {
  const uint32_t rows = 96, cols = 96;
  // The band's far end (17 to 18 pixels along an axis) is left out: there
  // the peak's centroid leans into the zero-frequency disc for some phases.
  const double periods[] = {5, 6.5, 8, 10, 12.5, 15, 16};
  const double degrees[] = {0, 17, 45, 72, 90, 118, 135, 163};
  for (double period : periods) {
    for (double deg : degrees) {
      const double angle = deg * kPi / 180;
      Extracted e = extract_core(grating(rows, cols, period, angle), rows, cols);
      ASSERT_EQ(e.rc, 0);
      Map map(e.bytes);
      ASSERT_EQ(map.m->block_rows, 24);
      ASSERT_EQ(map.m->block_cols, 24);
      // For example, 135 degrees gives 192, and 163 degrees gives 231.8, rounded to 232. The
      // modulo folds 180 back to 0.
      const int want_orientation = static_cast<int>(std::lround(deg * 256 / 180)) % 256;
      // A period of 8 gives 128, and 12.5 gives 81.92. The check below is relative, so fractional
      // targets are fine.
      const double want_frequency = 1024 / period;
      // Away from the edges, where the window lies wholly in the image.
      int worst_angle = 0;
      double worst_frequency = 0;
      for (uint32_t r = 4; r < 20; ++r) {
        for (uint32_t c = 4; c < 20; ++c) {
          const uint8_t* b = map.at(r, c);
          // Byte 6 is the presence flag, which must be set for every inner block of a clean
          // grating.
          ASSERT_EQ(b[6], 1) << period << " px, " << deg << " deg, block " << r << "," << c;
          worst_angle = std::max(worst_angle, circular(b[0], want_orientation));
          worst_frequency = std::max(worst_frequency, std::abs(b[1] - want_frequency) / want_frequency);
        }
      }
      EXPECT_LE(worst_angle, 2) << period << " px, " << deg << " deg";
      // The tolerances are 2 steps of 256 in angle and 3 percent in frequency.
      EXPECT_LE(worst_frequency, 0.03) << period << " px, " << deg << " deg";
    }
  }
}

TEST(SpectralExtract, AStrongerWaveNearTheZeroFrequencyGivesWayToTheRidges) {
  // Shading of 24 pixels (1.3 bins, inside the zero-frequency disc) over
  // ridges of 8 pixels at 60 degrees: the ridges win.
  const uint32_t rows = 80, cols = 80;
  // The shading is a vertical band pattern with a period of 24, amplitude 70. The ridges have a
  // period of 8 at 60 degrees, amplitude 45.
  Bytes shade = grating(rows, cols, 24, 0, 70), ridges = grating(rows, cols, 8, kPi / 3, 45);
  Bytes img(shade.size());
  // The sum minus 128 spans 58+83-128=13 to 198+173-128=243, so it fits a byte without clamping.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(shade[i] + ridges[i] - 128);
  Extracted e = extract_core(img, rows, cols);
  ASSERT_EQ(e.rc, 0);
  Map map(e.bytes);
  for (uint32_t r = 4; r < 16; ++r) {
    for (uint32_t c = 4; c < 16; ++c) {
      const uint8_t* b = map.at(r, c);
      ASSERT_EQ(b[6], 1) << r << "," << c;
      // 60 degrees doubled into 256 steps is 60*256/180=85.3, rounded to 85.
      EXPECT_LE(circular(b[0], 85), 2) << r << "," << c;
      // A period of 8 gives 1024/8=128.
      EXPECT_NEAR(b[1], 128, 4) << r << "," << c;
    }
  }
}

TEST(SpectralExtract, PeriodsOutsideTheBoundsAndFaintOrFlatImagesStayEmpty) {
  const uint32_t rows = 64, cols = 80;
  struct Case {
    const char* name;
    Bytes img;
  };
  // A 64 by 80 image gives 16 by 20 blocks. Each case must leave every inner block absent.
  const Case cases[] = {{"period 4 (below 4.72)", grating(rows, cols, 4, 0.3)},
                        {"period 20 (above 18)", grating(rows, cols, 20, 1.1)},
                        {"variance below 16", grating(rows, cols, 9, 0.5, 3)},
                        {"flat", Bytes(static_cast<size_t>(rows) * cols, 140)}};
  for (const Case& c : cases) {
    Extracted e = extract_core(c.img, rows, cols);
    ASSERT_EQ(e.rc, 0) << c.name;
    Map map(e.bytes);
    // Inside the image (the padded margins may show a border of their own).
    for (uint32_t r = 4; r < 12; ++r) {
      for (uint32_t col = 4; col < 16; ++col) {
        const uint8_t* b = map.at(r, col);
        ASSERT_EQ(b[6], 0) << c.name << " block " << r << "," << col;
        // Plane 3 is not checked here. Planes 0, 1, 2, 4 and 5 must all be zero when a block is
        // absent.
        for (int p : {0, 1, 2, 4, 5}) ASSERT_EQ(b[p], 0) << c.name;
      }
    }
    // Only the flat image has equal first two pixels. Each grating here varies between columns 0
    // and 1.
    if (c.img[0] == c.img[1]) {
      // Flat: presence bits, six empty plane heads and the 32 zero bits.
      EXPECT_EQ(e.bytes.size(), 9u + (16 * 20 + 6 * 23 + 32 + 7) / 8) << c.name;
    }
  }
}

// The caller owns the returned context and must release it.
qmx_context* context_at(int32_t dpi) {
  qmx_context* ctx = qmx_context_create();
  EXPECT_EQ(qmx_context_set_int(ctx, "qmx.extractor.dpi", dpi), 0);
  return ctx;
}

// A block row's windowed samples against double precision: the triangular
// window w_k = round(248 k / 15) rising over 16 entries and mirrored, the
// product w_i w_j (p - mean) / 16 truncated towards zero; every row of the
// window on random pixels and means, and pixels and means at 0 and 255.
TEST(SpectralExtract, WindowedRowsMatchDoublePrecision) {
  double window[32];
  // The window rises from round(0)=0 through round(16.53)=17 up to 248 at k=15. Entry 16 mirrors
  // entry 15, so the two middle entries are both 248.
  for (int k = 0; k < 16; ++k) window[k] = window[31 - k] = std::round(248.0 * k / 15.0);
  std::mt19937 rng(3);
  struct Case {
    int pixels;  // 0: random; 1: all 0; 2: all 255; 3: 0 and 255 alternating
    int mean;    // -1: random
  };
  const Case cases[] = {{0, -1}, {0, 0}, {0, 255}, {1, 255}, {2, 0}, {3, 0}, {3, 255}, {3, 128}};
  for (const Case& c : cases) {
    for (int trial = 0; trial < 40; ++trial) {
      uint8_t row[32];
      for (int j = 0; j < 32; ++j) {
        // Each pixel pattern covers the extremes. The alternating row puts 0 on even entries and
        // 255 on odd ones.
        row[j] = static_cast<uint8_t>(c.pixels == 0 ? rng() : c.pixels == 1 ? 0 : c.pixels == 2 ? 255 : (j % 2) * 255);
      }
      const int32_t mean = c.mean < 0 ? static_cast<int32_t>(rng() % 256) : c.mean;
      for (int32_t i = 0; i < 32; ++i) {
        int32_t out[32];
        qmx_spectral_window_row(row, mean, i, out);
        for (int j = 0; j < 32; ++j) {
          // The largest product is 248*248*255/16=980220, well inside int32. The truncation is
          // toward zero for negative differences as well.
          const double want = std::trunc(window[i] * window[j] * (row[j] - mean) / 16.0);
          ASSERT_EQ(out[j], static_cast<int32_t>(want)) << "row " << i << " entry " << j << " mean " << mean;
        }
      }
    }
  }
}

// The library's geometry is compared, case by case, with an external reference run over the same
// inputs. The cases include zero resolutions, zero sizes, a zero dpi setting and a 65535-row
// image.
TEST(SpectralExtract, GeometryAgreesWithATranscription) {
  struct Case {
    int32_t e;
    uint16_t hres, vres, rows, cols;
  };
  const Case cases[] = {
      {500, 508, 508, 64, 150}, {500, 363, 363, 64, 64},   {500, 363, 363, 150, 64}, {650, 508, 508, 56, 64},
      {650, 508, 508, 88, 112}, {650, 508, 508, 64, 150},  {650, 500, 500, 160, 160}, {500, 500, 500, 192, 56},
      {500, 250, 250, 100, 90}, {500, 1000, 1000, 96, 80}, {500, 492, 508, 60, 60},  {500, 363, 700, 64, 96},
      {500, 0, 508, 64, 64},    {500, 508, 0, 64, 64},     {500, 508, 508, 0, 64},   {500, 508, 508, 64, 0},
      {650, 1, 1, 65535, 400},  {500, 491, 491, 77, 77},   {500, 300, 300, 1, 1},    {0, 363, 363, 64, 64},
  };
  std::string request;
  std::vector<std::vector<int>> mine;
  for (const Case& c : cases) {
    qmx_context* ctx = context_at(c.e);
    // The outputs start at 1 to 4, so a case that leaves them unset shows as a mismatch.
    uint16_t h = 1, v = 2, r = 3, k = 4;
    qmx_spectral_geometry(ctx, c.hres, c.vres, c.rows, c.cols, &h, &v, &r, &k);
    qmx_context_release(ctx);
    mine.push_back({h, v, r, k});
    request += std::to_string(c.e) + " " + std::to_string(c.hres) + " " + std::to_string(c.vres) + " " +
               std::to_string(c.rows) + " " + std::to_string(c.cols) + "\n";
  }
  // The reference reads one case per line and answers with one line per case, in the same order.
  std::vector<std::string> lines = spectral_test::run_reference("geometry", request);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<int>& m = mine[i];
    EXPECT_EQ(std::to_string(m[0]) + " " + std::to_string(m[1]) + " " + std::to_string(m[2]) + " " +
                  std::to_string(m[3]),
              lines[i])
        << "case " << i;
  }
  // The worked cases: 508 dpi is within 8 of 500 and stays; 363 dpi goes to
  // 500 with its smaller side a multiple of 12.
  EXPECT_EQ(lines[0], "508 508 64 150");
  // A factor of 545/363 is about 1.5, so 64 pixels grow to 96, a multiple of 12.
  EXPECT_EQ(lines[1], "545 545 96 96");
}

struct SlotResult {
  int rc;
  Bytes bytes;
};

SlotResult run_slot(const qmx_extractor_descriptor& d, qmx_context* ctx, qmx_image* image, int32_t type = 'M') {
  // The template pointer starts as a non-null junk value, so a failing slot must be seen to null
  // it.
  qmx_template* t = reinterpret_cast<qmx_template*>(8);
  // Whatever type is requested, a successful template must carry type 'M'.
  SlotResult s{d.extract(ctx, image, nullptr, type, &t), {}};
  if (s.rc == 0) {
    EXPECT_EQ(qmx_template_get_type(t), static_cast<uint32_t>('M'));
    s.bytes.assign(qmx_template_get_data(t), qmx_template_get_data(t) + qmx_template_get_size(t));
    qmx_template_release(t);
  } else {
    EXPECT_EQ(t, nullptr);
  }
  return s;
}

TEST(SpectralExtract, SlotsResampleToTheGeometryAndRunTheCoreOnTheResult) {
  // Both slots share the one geometry function.
  EXPECT_EQ(qmx_spectral_extractor.geometry, qmx_spectral_geometry);
  EXPECT_EQ(qmx_spectral_extractor_coarse.geometry, qmx_spectral_geometry);
  qmx_context* ctx = context_at(500);
  // 508 dpi: the image as it is.
  const Bytes print = spectral_test::touch(51, spectral_test::clean_pose(), 64, 150);
  qmx_image* image = qmx_image_create(64, 150, 508, 508, print.data(), 0);
  SlotResult s = run_slot(qmx_spectral_extractor, ctx, image);
  ASSERT_EQ(s.rc, 0);
  // At 508 dpi the slot output must equal the core run directly on the unresampled pixels.
  EXPECT_EQ(s.bytes, extract_core(print, 64, 150).bytes);
  Map kept(s.bytes);
  EXPECT_EQ(kept.m->block_rows, 16);
  // 64 rows give 16 blocks. 150 columns pad to 152, giving 38 blocks, and the column origin moves
  // one block back.
  EXPECT_EQ(kept.m->block_cols, 38);
  EXPECT_EQ(kept.m->row_origin, 0);
  EXPECT_EQ(static_cast<int8_t>(kept.m->col_origin), -1);  // 150 padded to 152
  qmx_image_release(image);

  // 363 dpi: resampled to 96 x 96 (545 dpi) and extracted at that size.
  const Bytes small = spectral_test::touch(52, spectral_test::clean_pose(), 64, 64);
  image = qmx_image_create(64, 64, 363, 363, small.data(), 0);
  // The expected input is built by resizing a separate copy to the geometry's 96 by 96 at 545 dpi.
  qmx_image* resized = qmx_image_resize(image, 96, 96, 545, 545);
  const Bytes resized_pixels(qmx_image_get_pixels(resized), qmx_image_get_pixels(resized) + 96 * 96);
  qmx_image_release(resized);
  s = run_slot(qmx_spectral_extractor, ctx, image);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.bytes, extract_core(resized_pixels, 96, 96).bytes);
  Map grown(s.bytes);
  EXPECT_EQ(grown.m->block_rows, 24);
  EXPECT_EQ(grown.m->block_cols, 24);
  qmx_image_release(image);

  // Refusals: type, resolution, arguments, an image too small to pad.
  image = qmx_image_create(64, 64, 500, 500, small.data(), 0);
  // Requests for type 'N' or 'O' return 1 and produce no template.
  EXPECT_EQ(run_slot(qmx_spectral_extractor, ctx, image, 'N').rc, 1);
  EXPECT_EQ(run_slot(qmx_spectral_extractor_coarse, ctx, image, 'O').rc, 1);
  // A null output pointer is refused with 1.
  EXPECT_EQ(qmx_spectral_extract_template(ctx, image, nullptr, 'M', nullptr), 1);
  qmx_image_release(image);
  // A zero horizontal or vertical resolution is refused.
  for (auto res : {std::pair<int, int>{0, 500}, {500, 0}}) {
    image = qmx_image_create(64, 64, static_cast<uint16_t>(res.first), static_cast<uint16_t>(res.second),
                             small.data(), 0);
    EXPECT_EQ(run_slot(qmx_spectral_extractor, ctx, image).rc, 1);
    qmx_image_release(image);
  }
  EXPECT_EQ(run_slot(qmx_spectral_extractor, ctx, nullptr).rc, 1);
  // An image of 11 rows cannot be padded, so the slot returns the library's code for 14.
  image = qmx_image_create(11, 64, 500, 500, small.data(), 0);
  EXPECT_EQ(run_slot(qmx_spectral_extractor, ctx, image).rc, qmx_result_code(14));
  qmx_image_release(image);
  qmx_context_release(ctx);
}

TEST(SpectralExtract, CoarseSlotDiffersOnlyInTheCoherencePlane) {
  const Bytes print = spectral_test::touch(53, spectral_test::clean_pose(0, 0, 15000), 88, 112);
  qmx_image* image = qmx_image_create(88, 112, 500, 500, print.data(), 0);
  // Both slots run with a null context at 500 dpi.
  SlotResult fine = run_slot(qmx_spectral_extractor, nullptr, image);
  SlotResult coarse = run_slot(qmx_spectral_extractor_coarse, nullptr, image);
  qmx_image_release(image);
  ASSERT_EQ(fine.rc, 0);
  ASSERT_EQ(coarse.rc, 0);
  Map a(fine.bytes), b(coarse.bytes);
  ASSERT_EQ(a.m->block_rows * a.m->block_cols, b.m->block_rows * b.m->block_cols);
  int differing = 0, present = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(a.m->block_rows) * a.m->block_cols; ++i) {
    // Blocks are stored contiguously at 7 bytes each, so block i starts at 7*i.
    const uint8_t* x = a.m->blocks + 7 * i;
    const uint8_t* y = b.m->blocks + 7 * i;
    for (int p : {0, 1, 2, 4, 5, 6}) ASSERT_EQ(x[p], y[p]) << "block " << i << " plane " << p;
    // Only plane 3 may differ between the two slots, and some block must actually differ.
    differing += x[3] != y[3];
    present += x[6];
  }
  EXPECT_GT(differing, 0);
  // 88 by 112 pixels give 22 by 28 blocks, so more than 308 must be present.
  EXPECT_GT(present, 22 * 28 / 2);  // a clean touch is mostly ridges
}

TEST(SpectralExtract, SizesTheMapCannotHoldAreRefused) {
  // 1100 columns would be 275 blocks: more than the head's byte can count.
  Bytes wide(16 * 1100, 128);
  // 1100 columns would need 275 blocks, more than 255. The exit code is 14.
  EXPECT_EQ(extract_core(wide, 16, 1100).rc, 14);
  // 1020 columns give exactly 255 blocks.
  EXPECT_EQ(extract_core(wide, 16, 1020).rc, 0);  // 255 blocks
  // 11 rows is too few to pad, as in the slot test.
  EXPECT_EQ(extract_core(wide, 11, 200).rc, 14);
  qmx_spectral_params p = qmx_spectral_default_params();
  uint8_t* data = nullptr;
  uint16_t length = 0;
  // A block step of 0 or 33 is refused, and the output stays null.
  for (uint16_t step : {0, 33}) {
    p.block_step = step;
    EXPECT_EQ(qmx_spectral_extract(wide.data(), 16, 200, &data, &length, nullptr, nullptr, &p), 14);
    EXPECT_EQ(data, nullptr);
  }
}

TEST(SpectralExtract, OutOfMemoryMakesNoTemplate) {
  const Bytes print = spectral_test::touch(54, spectral_test::clean_pose(), 56, 64);
  for (uint16_t dpi : {500, 363}) {
    for (const qmx_extractor_descriptor* d : {&qmx_spectral_extractor, &qmx_spectral_extractor_coarse}) {
      qmx_image* image = qmx_image_create(56, 64, dpi, dpi, print.data(), 0);
      qmx_template* t = nullptr;
      // Each simulated allocation failure must give code 9 and no template. The reset step
      // releases any template from a run that succeeded, so the next run starts at null.
      int failures = fp::test::sweep_allocation_failures(
          [&] { return d->extract(nullptr, image, nullptr, 'M', &t); },
          [&](int n, int rc) {
            EXPECT_EQ(rc, 9) << n;
            EXPECT_EQ(t, nullptr);
          },
          [&] {
            qmx_template_release(t);
            t = nullptr;
          });
      // Both 500 dpi (no resampling) and 363 dpi (resampled) are swept for each slot. Each pass
      // must reach at least 8 allocation points.
      EXPECT_GE(failures, 8) << dpi;
      qmx_image_release(image);
    }
  }
}

}  // namespace
