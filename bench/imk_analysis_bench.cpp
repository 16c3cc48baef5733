// The analysis kernels at the five sensor areas: ridge orientation, ridge
// frequency, Gabor enhancement, quality and finger presence, segmentation and
// normalisation. Time per call, heap allocations per call and the peak
// scratch (bytes above what was live before the call), read from the TA
// heap's counters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imk_frequency.h"
#include "imk_gabor.h"
#include "imk_normalize.h"
#include "imk_orientation.h"
#include "imk_quality.h"
#include "area_kernel_bench.h"
#include "tee/heap.h"

namespace {

using fp::bench::Area;

// A print of loops around a core with mild noise covering the glass, and the
// maps the later stages take from the earlier ones.
struct Inputs {
  uint32_t rows, cols;
  // The image is cut to whole blocks of 12 pixels: at 112 x 88 that gives 9 x 7 blocks, and a grid
  // of 108 x 84 pixels that drops the last 4 rows and 4 columns.
  uint32_t block = 12, brows, bcols, grid_rows, grid_cols;  // the image cut to whole blocks
  std::vector<uint8_t> img, grid_img, mask, orientation, reliability, pixel_orientation, pixel_wavelength, pixel_reliability;
  std::vector<uint8_t> out8, b1, b2, b3, b4;
  std::vector<int8_t> enhanced;
  explicit Inputs(Area a) : rows(a.rows), cols(a.cols) {
    brows = rows / block;
    bcols = cols / block;
    grid_rows = brows * block;
    grid_cols = bcols * block;
    size_t n = size_t(rows) * cols;
    // Seeding from the size gives every area its own image, and the same one on every run.
    std::mt19937 rng(rows * 1000 + cols);
    img.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // The centre sits 40% down and halfway across; weighting y by 1.7 stretches the rings into
      // ellipses.
      double y = double(i / cols) - rows * 0.4, x = double(i % cols) - cols * 0.5;
      double r = std::sqrt(x * x + 1.7 * y * y);
      // The cosine has a period of 9 pixels, the wavelength given in pixel_wavelength below.
      // Values stay within 30 to 210 (120 ± 80, plus noise from -10 to 10), so the cast to uint8_t
      // never wraps.
      img[i] = uint8_t(std::lround(120 + 80 * std::cos(2 * 3.14159265 * r / 9)) + int(rng() % 21) - 10);
    }
    grid_img.resize(size_t(grid_rows) * grid_cols);
    for (uint32_t r = 0; r < grid_rows; ++r) {
      // Copies the top-left grid_rows x grid_cols pixels row by row, for the kernels below that
      // take only whole blocks.
      for (uint32_t c = 0; c < grid_cols; ++c) grid_img[r * grid_cols + c] = img[r * cols + c];
    }
    size_t nb = size_t(brows) * bcols;
    // A mask of all ones makes every block count as part of the finger.
    mask.assign(nb, 1);
    orientation.resize(nb);
    reliability.resize(nb);
    b1.resize(nb);
    b2.resize(nb);
    b3.resize(nb);
    b4.resize(nb);
    out8.resize(n);
    enhanced.resize(n);
    // Computes the block orientations once, so that scale_up_orientation has a real map to work
    // from. Its per-pixel result then feeds both Gabor filters.
    imk_ridge_orientations(img.data(), rows, cols, mask.data(), orientation.data(), reliability.data(), brows, bcols,
                           block, nullptr);
    pixel_orientation.resize(n);
    imk_scale_up_orientation(orientation.data(), brows, bcols, block, pixel_orientation.data(), rows, cols);
    // The wavelength of 9 matches the ring spacing drawn above, and the reliability is the same
    // everywhere.
    pixel_wavelength.assign(n, 9);
    pixel_reliability.assign(n, 120);
  }
};

using Entry = fp::bench::AreaKernel<Inputs>;

const std::vector<Entry>& kernels() {
  // The list is built on the first call and kept for the whole process.
  static const std::vector<Entry> k = {
      {"ridge_orientations",
       [](Inputs& i) {
         // Writes into the scratch vectors b1 and b2, so the orientation map built in the
         // constructor stays unchanged for the other kernels.
         imk_ridge_orientations(i.img.data(), i.rows, i.cols, i.mask.data(), i.b1.data(), i.b2.data(), i.brows, i.bcols,
                                i.block, nullptr);
       }},
      {"orientation_coherence",
       [](Inputs& i) {
         // Takes b1 as its orientation input, which holds whatever the kernel that last wrote b1
         // left there.
         imk_ridge_orientation_coherence(i.img.data(), i.rows, i.cols, i.b1.data(), i.mask.data(), i.brows, i.bcols,
                                         i.block);
       }},
      {"scale_up_orientation",
       [](Inputs& i) {
         imk_scale_up_orientation(i.orientation.data(), i.brows, i.bcols, i.block, i.out8.data(), i.rows, i.cols);
       }},
      {"ridge_wavelengths_fft",
       [](Inputs& i) {
         imk_ridge_wavelengths_fft(i.img.data(), i.rows, i.cols, i.block, 18, 5, nullptr, i.brows, i.bcols, i.b1.data(),
                                   i.b2.data(), i.b3.data(), i.b4.data());
       }},
      {"ridge_wavelengths_fft16_half",
       [](Inputs& i) {
         // The half-resolution variant on the image taken as if halved.
         imk_ridge_wavelengths_fft16(i.img.data(), i.rows / 2, i.cols, i.block / 2, 18, 5, nullptr, i.brows, i.bcols,
                                     nullptr, i.b2.data(), i.b3.data(), i.b4.data());
       }},
      {"gabor_filter_32",
       [](Inputs& i) {
         imk_gabor_filter_32(i.img.data(), i.rows, i.cols, i.pixel_wavelength.data(), i.pixel_orientation.data(),
                             i.mask.data(), i.pixel_reliability.data(), i.brows, i.bcols, i.block, i.enhanced.data());
       }},
      {"gabor_filter_16_step2",
       [](Inputs& i) {
         // Takes no pixel reliability, unlike the 32-bit filter above, and adds a final argument
         // of 2.
         imk_gabor_filter_16(i.img.data(), i.rows, i.cols, i.pixel_wavelength.data(), i.pixel_orientation.data(),
                             i.mask.data(), nullptr, i.brows, i.bcols, i.block, i.enhanced.data(), 2);
       }},
      {"image_quality",
       [](Inputs& i) {
         uint8_t q, c;
         int32_t a;
         imk_image_quality(i.img.data(), i.rows, i.cols, &q, &a, &c);
         benchmark::DoNotOptimize(q);
       }},
      {"finger_is_present",
       [](Inputs& i) { benchmark::DoNotOptimize(imk_finger_is_present(i.img.data(), i.rows, i.cols)); }},
      {"image_noise_value_5",
       [](Inputs& i) {
         benchmark::DoNotOptimize(
             imk_image_noise_value_5(i.img.data(), i.rows, i.cols, i.mask.data(), i.brows, i.bcols, i.block));
       }},
      {"image_denoise_rows", [](Inputs& i) { imk_image_denoise_rows(i.out8.data(), i.rows, i.cols); }},
      {"segment_image",
       [](Inputs& i) {
         // Gets the whole-block copy and its grid dimensions rather than the full image.
         imk_segment_image(i.grid_img.data(), i.grid_rows, i.grid_cols, i.brows, i.bcols, i.block, i.b1.data());
       }},
      {"normalize_locally",
       [](Inputs& i) {
         imk_normalize_locally(i.grid_img.data(), i.grid_rows, i.grid_cols, i.mask.data(), i.block, i.brows, i.bcols, 150,
                               120, i.out8.data());
       }},
  };
  return k;
}

// The call runs during static initialisation, so every kernel is registered before BENCHMARK_MAIN
// starts running benchmarks.
const bool registered = fp::bench::register_area_kernels(kernels());

}  // namespace

BENCHMARK_MAIN();
