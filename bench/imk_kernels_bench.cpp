// The image kernels at the five sensor areas: time per call, heap
// allocations per call and the peak scratch (bytes above what was live
// before the call), both read from the TA heap's counters. Also the FFTs per
// block size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imk_filters.h"
#include "imk_images.h"
#include "qmx_fft.h"
#include "area_kernel_bench.h"
#include "tee/heap.h"

namespace {

using fp::bench::Area;

// Inputs of one area: an 8-bit image with ridges and noise, a 16-bit copy,
// a mask, orientations and block maps.
struct Inputs {
  uint32_t rows, cols;
  std::vector<uint8_t> img, mask, orient, out8;
  std::vector<uint16_t> img16, out16;
  std::vector<int16_t> s16, outs16;
  std::vector<uint16_t> var;
  std::vector<uint8_t> blockmap;
  // Every area gets its own fixed seed, rows * 1000 + cols (112 x 88 gives 112088), so each area
  // always sees the same pixels from run to run.
  explicit Inputs(Area a) : rows(a.rows), cols(a.cols) {
    size_t n = size_t(rows) * cols;
    std::mt19937 rng(rows * 1000 + cols);
    img.resize(n);
    mask.resize(n);
    orient.resize(n);
    img16.resize(n);
    s16.resize(n);
    for (size_t i = 0; i < n; ++i) {
      uint32_t r = uint32_t(i / cols), c = uint32_t(i % cols);
      // Diagonal stripes five pixels wide alternate between 128 + 45 and 128 - 45, and noise in
      // -20..19 is added on top. Values stay within 63..192, so the uint8 cast never wraps.
      img[i] = uint8_t(128 + 90 * (((r + c) / 5) % 2 ? 1 : -1) / 2 + int(rng() % 40) - 20);
      // The mask is 0 on the first five rows and columns and on the last four, and 1 everywhere
      // else.
      mask[i] = (r > 4 && c > 4 && r + 4 < rows && c + 4 < cols) ? 1 : 0;
      orient[i] = uint8_t(rng());
      // 192 * 64 = 12288, so the 16-bit copy fits easily.
      img16[i] = uint16_t(img[i] * 64);
      // The offset of -8192 centres the signed copy around zero: 63 * 64 - 8192 = -4160 and 192 *
      // 64 - 8192 = 4096.
      s16[i] = int16_t(int(img[i]) * 64 - 8192);
    }
    out8.resize(n);
    out16.resize(n);
    outs16.resize(n);
    // There is one byte per whole 8 x 8 block, and partial blocks at the edges are dropped. For
    // example, 150 x 64 gives 18 x 8 = 144 blocks.
    blockmap.resize(size_t(rows / 8) * (cols / 8));
    var.resize(blockmap.size());
    // The block map is filled with real block means once, here. var_blockwise and the scale-up
    // kernels read it, while the timed mean_blockwise writes to out8 and leaves it unchanged.
    imk_mean_blockwise_uint8(img.data(), rows, cols, 8, rows / 8, cols / 8, blockmap.data());
  }
};

using Entry = fp::bench::AreaKernel<Inputs>;

// The function-local static builds the table once, on the first call, and keeps it alive until
// exit.
const std::vector<Entry>& kernels() {
  static const std::vector<Entry> k = {
      {"blur_uint8", [](Inputs& i) { imk_blur_uint8(i.img.data(), i.rows, i.cols, i.out8.data()); }},
      {"blur_int16", [](Inputs& i) { imk_blur_int16(i.s16.data(), i.rows, i.cols, i.outs16.data()); }},
      {"blur_weighted_uint8", [](Inputs& i) { imk_blur_weighted_uint8(i.img.data(), i.rows, i.cols, i.out8.data()); }},
      {"blur_weighted_uint16",
       [](Inputs& i) { imk_blur_weighted_uint16(i.img16.data(), i.rows, i.cols, i.out16.data()); }},
      {"blur_with_weight_uint8",
       [](Inputs& i) { imk_blur_with_weight_uint8(i.img.data(), i.rows, i.cols, i.img.data(), i.out8.data()); }},
      {"blur_fingerprint_edge_uint8",
       [](Inputs& i) { imk_blur_fingerprint_edge_uint8(i.img.data(), i.mask.data(), i.rows, i.cols, i.out8.data()); }},
      {"blur_edge_uint8", [](Inputs& i) { imk_blur_edge_uint8(i.img.data(), i.rows, i.cols, 4, 255, i.out8.data()); }},
      {"despeckle_dark_uint8",
       [](Inputs& i) { imk_despeckle_dark_uint8(i.img.data(), i.rows, i.cols, 20, i.out8.data()); }},
      {"filter_3x3",
       [](Inputs& i) {
         // The taps sum to zero, so a flat region produces zero and only edges and ridges respond.
         static const int8_t taps[9] = {-1, -1, -1, -1, 8, -1, -1, -1, -1};
         imk_filter_3x3(i.img.data(), i.rows, i.cols, taps, i.out8.data());
       }},
      {"sobel_2",
       [](Inputs& i) {
         // Both outputs are reinterpreted as int8. The second one is backed by the int16 buffer,
         // which holds 2n bytes.
         imk_sobel_2(i.img.data(), i.rows, i.cols, reinterpret_cast<int8_t*>(i.out8.data()),
                     reinterpret_cast<int8_t*>(i.outs16.data()));
       }},
      {"median_uint8", [](Inputs& i) { imk_median_uint8(i.img.data(), i.rows, i.cols, i.out8.data()); }},
      {"median_small_uint8", [](Inputs& i) { imk_median_small_uint8(i.img.data(), i.rows, i.cols, i.out8.data()); }},
      {"oriented_median",
       [](Inputs& i) { imk_oriented_median(i.img.data(), i.rows, i.cols, i.orient.data(), i.out8.data()); }},
      {"oriented_mean",
       [](Inputs& i) { imk_oriented_mean(i.img.data(), i.rows, i.cols, i.orient.data(), i.out8.data()); }},
      {"erode_uint8", [](Inputs& i) { imk_erode_uint8(i.img.data(), i.rows, i.cols, i.out8.data()); }},
      {"close_uint8", [](Inputs& i) { imk_close_uint8(i.img.data(), i.rows, i.cols, i.out8.data()); }},
      {"mean_blockwise_uint8",
       [](Inputs& i) {
         imk_mean_blockwise_uint8(i.img.data(), i.rows, i.cols, 8, i.rows / 8, i.cols / 8, i.out8.data());
       }},
      {"var_blockwise_uint8",
       [](Inputs& i) {
         imk_var_blockwise_uint8(i.img.data(), i.rows, i.cols, i.blockmap.data(), 8, i.rows / 8, i.cols / 8,
                                 i.var.data());
       }},
      {"min_max_blockwise_uint8",
       [](Inputs& i) {
         // Minima and maxima go into two adjacent runs of out8, each blockmap.size() bytes long.
         // Together they take about n / 32 bytes, well within n.
         imk_min_max_blockwise_uint8(i.img.data(), i.rows, i.cols, 8, i.rows / 8, i.cols / 8, i.out8.data(),
                                     i.out8.data() + i.blockmap.size());
       }},
      {"image_var", [](Inputs& i) { benchmark::DoNotOptimize(imk_image_var(i.img.data(), i.rows, i.cols, nullptr)); }},
      {"scale_down_bilinear_2_uint8",
       [](Inputs& i) { imk_scale_down_bilinear_2_uint8(i.img.data(), i.rows, i.cols, i.out8.data()); }},
      {"scale_bilinear_2_3",
       [](Inputs& i) { imk_scale_bilinear(i.img.data(), i.rows, i.cols, i.out8.data(), i.rows * 2 / 3, i.cols * 2 / 3); }},
      {"scale_bilinear_1_4",
       [](Inputs& i) { imk_scale_bilinear(i.img.data(), i.rows, i.cols, i.out8.data(), i.rows / 5, i.cols / 5); }},
      {"scale_up_bilinear_uint8",
       [](Inputs& i) {
         // The block map (rows/8 x cols/8) is enlarged by a factor of 8 back to the full image
         // size.
         imk_scale_up_bilinear_uint8(i.blockmap.data(), i.rows / 8, i.cols / 8, 8, i.out8.data(), i.rows, i.cols);
       }},
      {"scale_up_bilinear_pad_uint8",
       [](Inputs& i) {
         imk_scale_up_bilinear_pad_uint8(i.blockmap.data(), i.rows / 8, i.cols / 8, 8, 0, i.out8.data(), i.rows,
                                         i.cols);
       }},
      {"scale_up_bilinear_cyclic",
       [](Inputs& i) {
         imk_scale_up_bilinear_cyclic(i.blockmap.data(), i.rows / 8, i.cols / 8, 8, i.out8.data(), i.rows, i.cols);
       }},
      {"resize_to_500_from_363",
       [](Inputs& i) {
         // On success the resized image is allocated on the TA heap. It is freed right here, so
         // the next call starts from the same heap state.
         uint8_t* out = nullptr;
         uint32_t r, c;
         if (imk_resize_to_500(i.img.data(), i.rows, i.cols, 363, &out, &r, &c) == 0) tee_heap_free(out);
       }},
      {"blur_selective_r2",
       [](Inputs& i) { imk_blur_selective_uint8(i.img.data(), i.rows, i.cols, 2, 20, i.out8.data()); }},
  };
  return k;
}

// Each iteration runs one forward and one inverse 2-D transform of an N x N block. The spectra are
// half-width, N * (N/2 + 1) values; for N = 16 that is 144.
template <int N, void (*Fwd)(const int32_t*, int32_t*, int32_t*), void (*Inv)(const int32_t*, const int32_t*, int32_t*, int32_t*)>
void fft_pair(benchmark::State& state) {
  std::vector<int32_t> block(N * N), re(N * (N / 2 + 1)), im(re.size()), out(N * N), work(re.size());
  std::mt19937 rng(N);
  // Inputs are kept below 2^20.
  for (auto& v : block) v = int32_t(rng() % (1 << 20));
  for (auto _ : state) {
    Fwd(block.data(), re.data(), im.data());
    Inv(re.data(), im.data(), out.data(), work.data());
    benchmark::DoNotOptimize(out.data());
  }
  // These counters are set to zero rather than read from the TA heap, because the buffers here are
  // std::vectors.
  state.counters["allocs"] = 0;
  state.counters["scratch_B"] = 0;
}

BENCHMARK_TEMPLATE(fft_pair, 16, qmx_fftn2d16, qmx_fftni2d16)->Name("fft2d_fwd_inv/16x16");
BENCHMARK_TEMPLATE(fft_pair, 32, qmx_fftn2d32, qmx_fftni2d32)->Name("fft2d_fwd_inv/32x32");
BENCHMARK_TEMPLATE(fft_pair, 64, qmx_fftn2d64, qmx_fftni2d64)->Name("fft2d_fwd_inv/64x64");

// Registration runs during static initialisation, before the main from BENCHMARK_MAIN. The bool
// exists only to force the call.
const bool registered = fp::bench::register_area_kernels(kernels());

}  // namespace

BENCHMARK_MAIN();
