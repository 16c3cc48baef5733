// Block-FFT engine, the enhancement by resolution and the spectral
// preprocessor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "imk_crop.h"
#include "imk_normalize.h"
#include "imk_quality.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_fft.h"
#include "qmx_image.h"
#include "spectral_enhance.h"
#include "spectral_test_util.h"
#include "tee/heap.h"

namespace {

using spectral_test::Bytes;

// The engine's return code together with the image it wrote; out starts as zeros of the source's
// size, so a refused call leaves visible zeros.
struct Filtered {
  int rc;
  Bytes out;
};

// Dispatches on log2n: 4 runs the 16-point engine, 5 the 32-point one, and any other value the
// 64-point one. The work buffer is exactly imk_block_fft_buffer_size(n) bytes, and the table goes
// through as the callback's last argument, with const cast away to fit the void* parameter.
Filtered filter(const Bytes& src, uint32_t rows, uint32_t cols, uint32_t log2n, uint32_t overlap,
                imk_spectrum_callback cb, const void* table) {
  Filtered f{0, Bytes(src.size(), 0)};
  const uint32_t n = 1u << log2n;
  std::vector<uint8_t> work(imk_block_fft_buffer_size(n));
  switch (log2n) {
    case 4:
      f.rc = imk_block_fft_filter_16(f.out.data(), src.data(), rows, cols, overlap, work.data(),
                                     static_cast<uint32_t>(work.size()), cb, const_cast<void*>(table));
      break;
    case 5:
      f.rc = imk_block_fft_filter_32(f.out.data(), src.data(), rows, cols, overlap, work.data(),
                                     static_cast<uint32_t>(work.size()), cb, const_cast<void*>(table));
      break;
    default:
      f.rc = imk_block_fft_filter_64(f.out.data(), src.data(), rows, cols, overlap, work.data(),
                                     static_cast<uint32_t>(work.size()), cb, const_cast<void*>(table));
  }
  return f;
}

// Largest absolute per-pixel difference, read at a's indices (b must be at least as long as a); an
// empty a gives 0.
int max_difference(const Bytes& a, const Bytes& b) {
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// An all-pass gain table: n rows of n / 2 + 1 columns, each 255. For n = 32 that is 32 x 17 = 544
// bytes.
Bytes all_255(uint32_t n) { return Bytes(n * (n / 2 + 1), 255); }

// Records the block starts from each block's mean: on an image whose pixel
// is its row (or column) number, the zero-frequency value of a block starting
// at s is (s + (n - 1) / 2 - 128) * 4096.
struct Walk {
  // One start per callback, in the order the engine visits the blocks.
  std::vector<int> starts;
  uint32_t n = 32;
};

int record_start(int32_t* re, int32_t*, uint32_t n, void*, uint32_t, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  double mean = re[0] / 4096.0 + 128.0;
  w->starts.push_back(static_cast<int>(mean - (n - 1) / 2.0 + 0.5));
  return 0;
}

// A 192-row image at overlap 16 steps by 16 and its last block (160) ends flush. At 200 rows a
// last block is added at 200 - 32 = 168. At 33 rows with no overlap the second block moves back to
// 1. An overlap of 40, beyond the block, walks one row at a time, 0 to 8.
TEST(SpectralEngine, BlocksWalkAtTheCeilingPitchWithTheLastFlushToTheEdge) {
  struct Case {
    uint32_t rows, overlap;
    std::vector<int> starts;
  };
  std::vector<int> s192, s200;
  // s192 and s200 both start 0, 16, ..., 160: eleven blocks; only s200 gains the flush block.
  for (int i = 0; i < 11; ++i) s192.push_back(16 * i);
  for (int i = 0; i < 11; ++i) s200.push_back(16 * i);
  s200.push_back(168);
  const Case cases[] = {{192, 16, s192}, {200, 16, s200}, {32, 16, {0}}, {33, 0, {0, 1}}, {40, 40, {0, 1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const Case& c : cases) {
    // Each row r is filled with the byte r. With 32 columns, every callback covers a whole row
    // strip, so its mean is its start plus 15.5.
    Bytes img(static_cast<size_t>(c.rows) * 32);
    for (uint32_t r = 0; r < c.rows; ++r) memset(&img[r * 32], static_cast<int>(r), 32);
    Walk w;
    Bytes dst(img.size());
    std::vector<uint8_t> work(imk_block_fft_buffer_size(32));
    ASSERT_EQ(imk_block_fft_filter_32(dst.data(), img.data(), c.rows, 32, c.overlap, work.data(),
                                      static_cast<uint32_t>(work.size()), record_start, &w),
              0);
    EXPECT_EQ(w.starts, c.starts) << c.rows << " rows, overlap " << c.overlap;
  }
}

// The 64-point inverse transform returns whole grey levels (no bits below
// them to round), so its truncations leave up to 3 levels where the 16- and
// 32-point blocks, with 4 and 2 spare bits, come back within 1.
int tolerance_of(uint32_t n) { return n == 64 ? 3 : 1; }

// With every gain at 255 and overlap n / 2, each engine size must give the print back within
// tolerance_of(n), through both callbacks.
TEST(SpectralEngine, AllPassTablesKeepTheImageAndMidGreyStaysMidGrey) {
  const uint32_t rows = 88, cols = 112;
  // A clear picture (clean skin), on which the tolerances above were set.
  Bytes print = spectral_test::touch(21, spectral_test::clean_pose(), rows, cols, true);
  for (uint32_t log2n : {4u, 5u, 6u}) {
    const uint32_t n = 1u << log2n;
    Bytes table = all_255(n);
    Filtered f = filter(print, rows, cols, log2n, n / 2, imk_enhance_spectrum_callback, table.data());
    ASSERT_EQ(f.rc, 0);
    EXPECT_LE(max_difference(f.out, print), tolerance_of(n)) << "enhancement callback, n " << n;
    f = filter(print, rows, cols, log2n, n / 2, qmx_spectral_enhance_block, table.data());
    ASSERT_EQ(f.rc, 0);
    EXPECT_LE(max_difference(f.out, print), tolerance_of(n)) << "spectral callback, n " << n;

    // A block of exactly the image's size is copied without blending.
    Bytes one(print.begin(), print.begin() + n * n);
    // An n x n crop of the print's top-left corner, copied row by row from the cols-wide print; it
    // needs n no larger than 88 rows and 112 columns.
    for (uint32_t r = 0; r < n; ++r) memcpy(&one[r * n], &print[r * cols], n);
    f = filter(one, n, n, log2n, n / 2, imk_enhance_spectrum_callback, table.data());
    ASSERT_EQ(f.rc, 0);
    EXPECT_LE(max_difference(f.out, one), tolerance_of(n));

    // Mid grey has no spectrum at all, whatever the gains.
    Bytes grey(print.size(), 128);
    Bytes zero(n * (n / 2 + 1), 0);
    // A flat 128 image, filtered with all-zero gains, must come back exactly 128: the
    // zero-frequency value is taken about 128, as record_start shows.
    f = filter(grey, rows, cols, log2n, n / 2, qmx_spectral_enhance_block, zero.data());
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.out, grey);
  }
}

// Each case becomes one request line: rows, cols, n, overlap, bias, then the table and the print
// in hex. The reference must answer one line per case. The 64-point results may differ by 4
// levels, the others by 2. bias 1 selects imk_enhance_spectrum_callback, 0
// qmx_spectral_enhance_block.
TEST(SpectralEngine, AgreesWithADoublePrecisionEngineOnFingerTouches) {
  struct Case {
    uint32_t rows, cols, log2n, overlap;
    int bias;
    const uint8_t* table;
    uint32_t seed;
    int32_t rotation;
  };
  const Case cases[] = {
      {64, 150, 5, 16, 0, &qmx_spectral_gain_500[0][0], 7, 0},
      {88, 112, 5, 16, 0, &qmx_spectral_gain_363[0][0], 8, 12000},
      {56, 64, 5, 16, 0, &qmx_spectral_gain_420[0][0], 9, -20000},
      {72, 80, 6, 32, 1, &imk_enhance_gain_508[0][0], 10, 0},
      {96, 70, 6, 32, 1, &imk_enhance_gain_339[0][0], 11, 30000},
      {64, 64, 6, 32, 1, &imk_enhance_gain_1000[0][0], 12, 0},
      {70, 90, 6, 20, 1, &imk_enhance_gain_374[0][0], 13, 5000},
      {40, 52, 4, 8, 0, &qmx_spectral_gain_500[0][0], 14, 0},  // 16-point blocks: the 32-band table's first rows
  };
  std::string request;
  std::vector<Filtered> mine;
  for (const Case& c : cases) {
    const uint32_t n = 1u << c.log2n;
    Bytes print = spectral_test::touch(c.seed, spectral_test::clean_pose(0, 0, c.rotation), c.rows, c.cols);
    Bytes table(c.table, c.table + n * (n / 2 + 1));
    // For n = 16, row k reads row k of the 17-wide table when k <= 8 and row 16 - k above that;
    // for example, k = 12 reads row 4. Columns 0 to 8 are taken.
    if (c.log2n == 4) {  // a 16 x 9 table with both symmetries
      for (uint32_t k = 0; k < 16; ++k)
        for (uint32_t j = 0; j < 9; ++j) table[k * 9 + j] = c.table[(k <= 8 ? k : 16 - k) * 17 + j];
    }
    mine.push_back(filter(print, c.rows, c.cols, c.log2n, c.overlap,
                          c.bias ? imk_enhance_spectrum_callback : qmx_spectral_enhance_block, table.data()));
    ASSERT_EQ(mine.back().rc, 0);
    request += std::to_string(c.rows) + " " + std::to_string(c.cols) + " " + std::to_string(n) + " " +
               std::to_string(c.overlap) + " " + std::to_string(c.bias) + " " + spectral_test::hex(table) + " " +
               spectral_test::hex(print) + "\n";
  }
  std::vector<std::string> lines = spectral_test::run_reference("engine", request);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(max_difference(mine[i].out, spectral_test::unhex(lines[i])), cases[i].log2n == 6 ? 4 : 2)
        << "case " << i;
  }
}

// Counts its calls in *arg and returns 77 on the third. The test expects the engine to return that
// same code and make no further call.
int stop_at_third(int32_t*, int32_t*, uint32_t, void*, uint32_t, void* arg) {
  return ++*static_cast<int*>(arg) == 3 ? 77 : 0;
}

// Passes (0) only when the scratch size is the expected one and scratch is null exactly when that
// size is 0; otherwise 5, which would become the engine's result.
int check_scratch(int32_t*, int32_t*, uint32_t, void* scratch, uint32_t size, void* arg) {
  auto* expected = static_cast<uint32_t*>(arg);
  return (size == *expected && (size == 0) == (scratch == nullptr)) ? 0 : 5;
}

TEST(SpectralEngine, RefusesSmallImagesAndWorkBuffersAndStopsOnTheCallback) {
  Bytes img(64 * 64, 90), dst(img.size(), 7);
  const uint32_t need = imk_block_fft_buffer_size(32);
  // 32 * (32 + 4 * 83) + 4 = 11652 bytes; the last 4 cover the move to a 4-byte boundary.
  EXPECT_EQ(need, 32u * (32 + 4 * (3 * 16 + 32 + 3)) + 4);
  std::vector<uint8_t> work(need + 16);
  Bytes table = all_255(32);
  // The buffer is used from its first 4-byte boundary: a start of any skew
  // fits exactly when the size covers that boundary's offset.
  const uint32_t own = need - 4;
  for (uint32_t skew = 0; skew < 4; ++skew) {
    // The bytes skipped to reach the boundary: a skew of 0, 1, 2 or 3 pads 0, 3, 2 or 1. own + pad
    // fits exactly; one byte fewer is refused with 1.
    const uint32_t pad = (4 - skew) & 3;
    EXPECT_EQ(imk_block_fft_filter_32(dst.data(), img.data(), 64, 64, 16, work.data() + skew, own + pad,
                                      qmx_spectral_enhance_block, table.data()),
              0)
        << skew;
    EXPECT_EQ(imk_block_fft_filter_32(dst.data(), img.data(), 64, 64, 16, work.data() + skew, own + pad - 1,
                                      qmx_spectral_enhance_block, table.data()),
              1)
        << skew;
  }
  // The rest of the buffer is the callback's.
  uint32_t extra = 12;
  // With the aligned start of the vector's storage, 12 bytes beyond what the engine needs reach
  // the callback as scratch. With none to spare, the callback gets a size of 0 and a null pointer.
  EXPECT_EQ(imk_block_fft_filter_32(dst.data(), img.data(), 64, 64, 16, work.data(), need - 4 + extra, check_scratch,
                                    &extra),
            0);
  extra = 0;
  EXPECT_EQ(imk_block_fft_filter_32(dst.data(), img.data(), 64, 64, 16, work.data(), need - 4, check_scratch, &extra),
            0);
  Bytes untouched(img.size(), 7), d2(img.size(), 7);
  // 31 rows or 31 columns cannot hold one 32-point block, and the generic entry with 7 is refused
  // the same way. Each of these refusals returns 14 and leaves d2 untouched.
  EXPECT_EQ(imk_block_fft_filter_32(d2.data(), img.data(), 31, 64, 16, work.data(), need, qmx_spectral_enhance_block,
                                    table.data()),
            14);
  EXPECT_EQ(imk_block_fft_filter_32(d2.data(), img.data(), 64, 31, 16, work.data(), need, qmx_spectral_enhance_block,
                                    table.data()),
            14);
  EXPECT_EQ(imk_block_fft_filter(d2.data(), img.data(), 64, 64, 16, work.data(), need, 7, qmx_fftn2d32, qmx_fftni2d32,
                                 qmx_spectral_enhance_block, table.data()),
            14);
  EXPECT_EQ(d2, untouched);
  int calls = 0;
  EXPECT_EQ(imk_block_fft_filter_32(d2.data(), img.data(), 64, 64, 16, work.data(), need, stop_at_third, &calls), 77);
  EXPECT_EQ(calls, 3);
}

// imk_enhance_by_dpi as its steps: a 4-pixel frame of border maxima, the
// 64-point engine with the band's table at overlap 32, the centre cropped.
Bytes enhance_by_steps(const Bytes& src, uint32_t rows, uint32_t cols, const uint8_t (*table)[33]) {
  // The source gets a 4-pixel frame on every side, is filtered by 64-point blocks at overlap 32
  // and has its centre cropped back. EXPECTs rather than ASSERTs, since this helper returns a
  // value.
  Bytes padded(static_cast<size_t>(rows + 8) * (cols + 8)), out(src.size());
  EXPECT_EQ(imk_pad_border_max(src.data(), rows, cols, rows + 8, cols + 8, 4, 4, padded.data()), 0);
  Filtered f = filter(padded, rows + 8, cols + 8, 6, 32, imk_enhance_spectrum_callback, &table[0][0]);
  EXPECT_EQ(f.rc, 0);
  imk_crop_center(f.out.data(), rows + 8, cols + 8, rows, cols, out.data());
  return out;
}

// Each band accepts 16 dpi either side of its centre: 339 serves 323 to 355. Its lowest, middle
// and highest values must match the steps exactly. One dpi outside either end gives 13 and leaves
// the 3-filled output as it was.
TEST(SpectralEnhance, ResolutionBandsPickTheirTables) {
  const uint32_t rows = 64, cols = 150;
  const Bytes print = spectral_test::touch(31, spectral_test::clean_pose(), rows, cols);
  struct Band {
    uint32_t lo, hi;
    const uint8_t (*table)[33];
  };
  const Band bands[] = {{323, 355, imk_enhance_gain_339},
                        {358, 390, imk_enhance_gain_374},
                        {492, 524, imk_enhance_gain_508},
                        {984, 1016, imk_enhance_gain_1000}};
  for (const Band& b : bands) {
    const Bytes want = enhance_by_steps(print, rows, cols, b.table);
    for (uint32_t dpi : {b.lo, (b.lo + b.hi) / 2, b.hi}) {
      Bytes out(print.size());
      ASSERT_EQ(imk_enhance_by_dpi(print.data(), rows, cols, dpi, out.data()), 0) << dpi;
      EXPECT_EQ(out, want) << dpi;
    }
    for (uint32_t dpi : {b.lo - 1, b.hi + 1}) {
      Bytes out(print.size(), 3);
      EXPECT_EQ(imk_enhance_by_dpi(print.data(), rows, cols, dpi, out.data()), 13) << dpi;
      EXPECT_EQ(out, Bytes(print.size(), 3));
    }
  }
  Bytes out(print.size(), 3);
  // 0, 450, 600 and 2000 lie between or beyond every band, so each returns 13.
  for (uint32_t dpi : {0u, 450u, 500u + 100u, 2000u}) EXPECT_EQ(imk_enhance_by_dpi(print.data(), rows, cols, dpi, out.data()), 13);
  // In place, as the keypoint preprocessor runs it.
  Bytes inplace = print;
  // Source and destination are the same buffer.
  ASSERT_EQ(imk_enhance_by_dpi(inplace.data(), rows, cols, 508, inplace.data()), 0);
  EXPECT_EQ(inplace, enhance_by_steps(print, rows, cols, imk_enhance_gain_508));
  // 56 pixels is the smallest side: the frame brings it to one block.
  Bytes small(56 * 64, 100), so(small.size(), 3);
  // 55 + 8 = 63 rows (or columns) fall short of one 64-point block and are refused with 14; 56 + 8
  // = 64 is exactly one block.
  EXPECT_EQ(imk_enhance_by_dpi(small.data(), 55, 64, 508, so.data()), 14);
  EXPECT_EQ(imk_enhance_by_dpi(small.data(), 64, 55, 508, so.data()), 14);
  EXPECT_EQ(so, Bytes(small.size(), 3));
  EXPECT_EQ(imk_enhance_by_dpi(small.data(), 56, 64, 508, so.data()), 0);
}

TEST(SpectralEnhance, OutOfMemoryLeavesTheOutputAlone) {
  const uint32_t rows = 56, cols = 64;
  const Bytes print = spectral_test::touch(32, spectral_test::clean_pose(), rows, cols);
  const Bytes want = enhance_by_steps(print, rows, cols, imk_enhance_gain_508);
  Bytes out;
  // Each run refills out with 3, so every failed allocation must return 9 with the output
  // untouched. At least 3 allocations are failed in turn, and the final run must complete, leaving
  // the enhanced image.
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        out.assign(print.size(), 3);
        return imk_enhance_by_dpi(print.data(), rows, cols, 508, out.data());
      },
      [&](int n, int rc) {
        EXPECT_EQ(rc, 9) << n;
        EXPECT_EQ(out, Bytes(print.size(), 3)) << n;
      });
  EXPECT_GE(failures, 3);
  EXPECT_EQ(out, want);
}

// --- Spectral preprocessor -------------------------------------------------

// The preprocessor as its steps, for a given table.
Bytes preprocess_by_steps(const Bytes& src, uint32_t rows, uint32_t cols, const uint8_t* table) {
  // Rows and then columns are denoised on a copy, the copy goes through the 32-point engine at
  // overlap 16, and the result is normalized in place with 127 and 60.
  Bytes copy = src;
  EXPECT_EQ(imk_image_denoise_rows(copy.data(), rows, cols), 0);
  EXPECT_EQ(imk_image_denoise_columns(copy.data(), rows, cols), 0);
  Filtered f = filter(copy, rows, cols, 5, 16, qmx_spectral_enhance_block, table);
  EXPECT_EQ(f.rc, 0);
  imk_normalize_image_simple(f.out.data(), rows, cols, 127, 60, f.out.data());
  return f.out;
}

// out is preset to the pointer value 1, so a refusal that writes nullptr can be seen.
struct Preprocessed {
  int rc;
  qmx_image* out;
};

// vres of 0 means vres = hres. The input is made with type 5, the preprocessor runs, the input's
// pixels must be unchanged, and the input is released; the caller releases p.out.
Preprocessed preprocess(qmx_context* ctx, const Bytes& src, uint16_t rows, uint16_t cols, uint16_t hres,
                        uint16_t vres = 0) {
  qmx_image* in = qmx_image_create(rows, cols, hres, vres ? vres : hres, src.data(), 5);
  Preprocessed p{0, reinterpret_cast<qmx_image*>(1)};
  p.rc = qmx_preprocessor.run(ctx, in, &p.out);
  EXPECT_EQ(Bytes(qmx_image_get_pixels(in), qmx_image_get_pixels(in) + src.size()), src) << "input changed";
  qmx_image_release(in);
  return p;
}

Bytes pixels_of(qmx_image* image) {
  return Bytes(qmx_image_get_pixels(image), qmx_image_get_pixels(image) + qmx_image_get_size(image));
}

// hres is the case's dpi and vres is 700. The table follows hres alone, and the output carries
// hres as both of its resolutions. The bands are 490 to 510, 333 to 393, and 400 to at least 440,
// refused by 450.
TEST(SpectralPreprocessor, BandsAndTheAlgorithmsOverrideWindow) {
  const uint16_t rows = 64, cols = 150;
  Bytes print = spectral_test::touch(41, spectral_test::clean_pose(), rows, cols);
  // A stripe the preprocessor takes out before filtering.
  for (uint16_t c = 0; c < cols; ++c) print[20 * cols + c] = static_cast<uint8_t>(print[20 * cols + c] / 2);
  qmx_context* ctx = qmx_context_create();
  struct Case {
    uint16_t dpi;
    const uint8_t* table;  // null: refused
  };
  const Case plain[] = {{489, nullptr},
                        {490, &qmx_spectral_gain_500[0][0]},
                        {508, &qmx_spectral_gain_500[0][0]},
                        {510, &qmx_spectral_gain_500[0][0]},
                        {511, nullptr},
                        {332, nullptr},
                        {333, &qmx_spectral_gain_363[0][0]},
                        {363, &qmx_spectral_gain_363[0][0]},
                        {393, &qmx_spectral_gain_363[0][0]},
                        {394, nullptr},
                        {400, &qmx_spectral_gain_420[0][0]},
                        {440, &qmx_spectral_gain_420[0][0]},
                        {450, nullptr}};
  // An override for 450 dpi (a sharper band-pass of our own) serves 440 to
  // 460 dpi and takes precedence over the 420 band at 440.
  uint8_t mine[32][17];
  // The override table is the 420 table with every gain halved.
  for (int k = 0; k < 32; ++k)
    for (int c = 0; c < 17; ++c) mine[k][c] = qmx_spectral_gain_420[k][c] / 2;
  const qmx_spectral_filter override_filter = {450, mine};
  const Case with_override[] = {{439, &qmx_spectral_gain_420[0][0]},
                                {440, &mine[0][0]},
                                {450, &mine[0][0]},
                                {460, &mine[0][0]},
                                {461, nullptr},
                                {500, &qmx_spectral_gain_500[0][0]}};
  // Refused cases must return 14 with no image; accepted ones must keep the input's size and type
  // 5 and match preprocess_by_steps exactly.
  auto run = [&](const Case& c) {
    Preprocessed p = preprocess(ctx, print, rows, cols, c.dpi, 700);
    if (!c.table) {
      EXPECT_EQ(p.rc, qmx_result_code(14)) << c.dpi;
      EXPECT_EQ(p.out, nullptr);
      return;
    }
    ASSERT_EQ(p.rc, 0) << c.dpi;
    EXPECT_EQ(qmx_image_get_rows(p.out), rows);
    EXPECT_EQ(qmx_image_get_cols(p.out), cols);
    EXPECT_EQ(qmx_image_get_hres(p.out), c.dpi);
    EXPECT_EQ(qmx_image_get_vres(p.out), c.dpi);
    EXPECT_EQ(qmx_image_get_type(p.out), 5u);
    EXPECT_EQ(pixels_of(p.out), preprocess_by_steps(print, rows, cols, c.table)) << c.dpi;
    qmx_image_release(p.out);
  };
  for (const Case& c : plain) run(c);
  // The algorithm of the context carries the override.
  qmx_stage_chain* chain = qmx_stage_chain_create();
  qmx_enrol_params enrol;
  qmx_enrol_params_default(&enrol);
  // Creating the algorithm alone changes nothing: the plain cases still hold until its filter is
  // set.
  qmx_algorithm* algorithm = qmx_algorithm_create(ctx, chain, 'N', 1, 6, nullptr, 0, nullptr, 0, &enrol);
  ASSERT_NE(algorithm, nullptr);
  for (const Case& c : plain) run(c);  // no override set yet
  // The 450 override serves 440 to 460 and beats the 420 band at 440; 439 still falls to the 420
  // band and 500 to its own.
  qmx_algorithm_set_spectral_filter(algorithm, &override_filter);
  for (const Case& c : with_override) run(c);
  // The algorithm is released before the context it was made on.
  qmx_algorithm_release(algorithm);
  qmx_context_release(ctx);

  // Without a context, images smaller than a block and missing arguments.
  Preprocessed p = preprocess(nullptr, Bytes(31 * 40, 100), 31, 40, 500);
  EXPECT_EQ(p.rc, qmx_result_code(14));
  EXPECT_EQ(p.out, nullptr);
  qmx_image* out = reinterpret_cast<qmx_image*>(1);
  // A null input returns 2 and clears out; a null out pointer is refused with 2 as well.
  EXPECT_EQ(qmx_spectral_preprocess(nullptr, nullptr, &out), 2);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qmx_spectral_preprocess(nullptr, nullptr, nullptr), 2);
}

TEST(SpectralPreprocessor, OutOfMemoryMakesNoImage) {
  const uint16_t rows = 56, cols = 64;
  const Bytes print = spectral_test::touch(42, spectral_test::clean_pose(), rows, cols);
  qmx_image* in = qmx_image_create(rows, cols, 500, 500, print.data(), 0);
  qmx_image* out = nullptr;
  // Each failed allocation must return 9, make no image and leave the input's pixels as they were.
  // The third lambda releases any image between runs. At least 4 allocations are failed in turn.
  int failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_spectral_preprocess(nullptr, in, &out); },
      [&](int n, int rc) {
        EXPECT_EQ(rc, 9) << n;
        EXPECT_EQ(out, nullptr) << n;
        EXPECT_EQ(pixels_of(in), print);
      },
      [&] {
        qmx_image_release(out);
        out = nullptr;
      });
  EXPECT_GE(failures, 4);
  qmx_image_release(in);
}

}  // namespace
