// Image quality at the five sensor areas, on clean touches of the virtual
// board's finger (508 dpi): the block-spectrum features, the 500-dpi estimate
// the wrapper calls on every capture, the wrapper's five scores and the
// contrast step of the minutiae pipeline. Time per call, heap allocations per
// call and peak scratch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "area_kernel_bench.h"
#include "imk_board.h"
#include "qmx_context.h"
#include "qmx_contrast.h"
#include "qmx_image.h"
#include "qmx_quality.h"
#include "qmx_quality_estimate.h"
#include "qmx_quality_features.h"

namespace {

using fp::bench::Area;

struct Inputs {
  uint32_t rows, cols;
  std::vector<uint8_t> grey, out;
  qmx_image* image = nullptr;
  qmx_context* context = nullptr;
  explicit Inputs(Area a) : rows(a.rows), cols(a.cols) {
    grey = imk_test::board_touch(17, imk_test::clean_pose(), rows, cols).grey;
    out.resize(grey.size());
    image = qmx_image_create_external(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), 508, 508,
                                      grey.data(), 0);
    context = qmx_context_create();
  }
  ~Inputs() {
    qmx_image_release(image);
    qmx_context_release(context);
  }
};

// The registered benchmarks keep pointers into this table.
const std::vector<fp::bench::AreaKernel<Inputs>> kKernels = {
    {"qmx_quality_features",
     [](Inputs& in) {
       imk_image header{in.grey.data(), static_cast<int32_t>(in.rows), static_cast<int32_t>(in.cols),
                        static_cast<int32_t>(in.cols), 1};
       uint16_t f[QMX_QUALITY_FEATURE_COUNT] = {};
       qmx_quality_features(&header, f);
       benchmark::DoNotOptimize(f);
     }},
    {"qmx_image_quality_500",
     [](Inputs& in) {
       qmx_quality* q = nullptr;
       qmx_image_quality_500(in.context, in.image, &q);
       qmx_quality_delete(q);
     }},
    {"tarro_image_quality_scores",
     [](Inputs& in) {
       uint8_t quality, area, condition;
       uint16_t skin, artificial;
       tarro_image_quality_scores(in.context, in.image, &quality, &area, &condition, &skin, &artificial);
       benchmark::DoNotOptimize(skin);
     }},
    {"qmx_prescale_blockwise_12",
     [](Inputs& in) { qmx_prescale_blockwise(in.grey.data(), in.rows, in.cols, in.out.data(), 12); }},
    {"qmx_prescale_blockwise_6",
     [](Inputs& in) { qmx_prescale_blockwise(in.grey.data(), in.rows, in.cols, in.out.data(), 6); }},
};
const bool registered = fp::bench::register_area_kernels(kKernels);

}  // namespace

BENCHMARK_MAIN();
