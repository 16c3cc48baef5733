// The spoof check on board frames (a finger through the capture loop) at
// 112 x 88 and 160 x 160 with a 720-32-1 fixture network (no model ships):
// a whole scoring (qmx_classifier_score, the image's cached score cleared
// each round) and its three steps; and keypoint_extract per board skeleton
// (the finger/false-trigger classifier's ridge skeleton, its mask and the
// ridge directions of the contrast map). peak_heap_bytes is the platform
// heap's peak during one call.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "board_frame.h"
#include "chip_filters.h"
#include "keypoint_extract.h"
#include "qmx_classifier.h"
#include "qmx_image.h"
#include "spoof_error.h"
#include "spoof_features.h"
#include "spoof_fixture.h"
#include "spoof_segment.h"
#include "svm_image.h"
#include "tee/heap.h"
#include "texture_maps.h"

namespace {

// Looks up the board frame for the chip id given as the benchmark's argument and labels the run
// with its size, height first.
const fp::capture::Frame& frame_of(benchmark::State& state) {
  const fp::capture::Frame& f = bench::board_frame(static_cast<uint16_t>(state.range(0)));
  state.SetLabel(std::to_string(f.height) + " x " + std::to_string(f.width));
  return f;
}

// Block maps for segmentation: one cell per 16 x 16 block, rounded up, with the three maps stored
// back to back in one vector. For a frame 112 high and 88 wide: rows (112 + 15) / 16 = 7, cols (88
// + 15) / 16 = 6, so 42 cells each and 126 bytes in all.
struct Blocks {
  int32_t rows, cols;
  std::vector<uint8_t> maps;
  explicit Blocks(const fp::capture::Frame& f)
      : rows((f.height + 15) / 16), cols((f.width + 15) / 16), maps(static_cast<size_t>(3) * rows * cols) {}
  // The three maps start at offsets 0, n and 2n of the one vector. The image buffer is written in
  // place, so callers hand it a copy whenever the pixels must survive.
  void segment(uint8_t* image, const fp::capture::Frame& f) {
    const size_t n = static_cast<size_t>(rows) * cols;
    spoof_segment_blocks(image, f.height, f.width, maps.data(), maps.data() + n, maps.data() + 2 * n, rows, cols);
  }
};

void BM_ClassifierScore(benchmark::State& state) {
  const fp::capture::Frame& f = frame_of(state);
  const int32_t thresholds[QMX_CLASSIFIER_LEVELS] = {100, 200, 300, 400, 500, 600, 700};
  qmx_classifier_model model = spoof_fixture::model(spoof_fixture::network(1), thresholds, 1, 160);
  qmx_classifier* classifier = qmx_classifier_create(nullptr, &model);
  qmx_image* image = qmx_image_create(f.height, f.width, 500, 500, f.pixels.data(), 0);
  size_t peak = 0;
  int32_t score = -1;
  for (auto _ : state) {
    // The untimed part clears the image's cached class score, so every round scores again. It also
    // resets the heap peak and reads the live bytes, so the peak is taken above what was already
    // held.
    state.PauseTiming();
    qmx_image_set_class_score(image, -1);
    tee_heap_reset_peak();
    const size_t live = tee_heap_live_bytes();
    state.ResumeTiming();
    qmx_classifier_score(classifier, image, &score);
    benchmark::DoNotOptimize(score);
    // Overwritten each round, so the counter reports the last call's peak.
    peak = tee_heap_peak_bytes() - live;
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["score"] = score;
  qmx_image_release(image);
  qmx_classifier_release(classifier);
  // The network from the fixture is the benchmark's to free, and is destroyed after the classifier
  // is released.
  spoof_network_destroy(&model.network);
}

void BM_SpoofSegmentation(benchmark::State& state) {
  const fp::capture::Frame& f = frame_of(state);
  Blocks b(f);
  std::vector<uint8_t> copy;
  for (auto _ : state) {
    state.PauseTiming();
    // Segmentation writes into the image, so each round starts again from the frame's pixels.
    copy = f.pixels;
    state.ResumeTiming();
    b.segment(copy.data(), f);
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_SpoofFeatures(benchmark::State& state) {
  const fp::capture::Frame& f = frame_of(state);
  Blocks b(f);
  // Segmentation runs once, untimed; what it writes into this copy are the flags that feature
  // extraction reads.
  std::vector<uint8_t> flags = f.pixels;
  b.segment(flags.data(), f);
  std::vector<uint8_t> consumed;
  std::vector<int32_t> values(SPOOF_FEATURE_COUNT);
  for (auto _ : state) {
    state.PauseTiming();
    consumed = flags;  // the tracing clears the line bits it follows
    state.ResumeTiming();
    // The frame's own pixels are read unchanged; only the flag copy is consumed.
    spoof_extract_features(f.pixels.data(), consumed.data(), values.data(), f.height, f.width);
    benchmark::DoNotOptimize(values.data());
  }
}

void BM_SpoofNetwork(benchmark::State& state) {
  spoof_network_t* network = spoof_fixture::network(1);
  std::vector<int32_t> values(SPOOF_FEATURE_COUNT);
  // Deterministic inputs below 1 << 20. For example, i = 2 gives 15838.
  for (int32_t i = 0; i < SPOOF_FEATURE_COUNT; ++i) values[i] = (i * 7919) % (1 << 20);
  const spoof_feature_vector_t vector = {SPOOF_FEATURE_COUNT, 1, values.data()};
  int32_t score = 0;
  for (auto _ : state) {
    spoof_classify(&vector, &network, &score);
    benchmark::DoNotOptimize(score);
  }
  spoof_network_destroy(&network);
}

void BM_KeypointExtract(benchmark::State& state) {
  const fp::capture::Frame& f = frame_of(state);
  const int32_t cols = f.width, rows = f.height;
  std::vector<uint8_t> skeleton = f.pixels, foreground(skeleton.size()), contrast = f.pixels,
                       directions(skeleton.size());
  ridge_skeleton_build(skeleton.data(), foreground.data(), cols, rows);
  chip_preprocess(contrast.data(), cols, rows);
  // The work buffer is sized by directional_work_bytes for the same block size of 16 that the
  // orientation map uses.
  std::vector<uint8_t> work(static_cast<size_t>(directional_work_bytes(cols, 16)));
  ridge_orientation_map(contrast.data(), directions.data(), work.data(), cols, rows, 16);
  auto set = std::make_unique<keypoint_set>();
  set->cols = static_cast<uint16_t>(cols);
  set->rows = static_cast<uint16_t>(rows);
  // The mask is built once from the foreground and kept in the set across all rounds.
  row_extent_mask_build(foreground.data(), set->mask, cols, rows);
  std::vector<uint8_t> copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = skeleton;  // broken ridges are joined in the skeleton
    state.ResumeTiming();
    keypoint_extract(copy.data(), directions.data(), set.get(), 0);
    benchmark::DoNotOptimize(set.get());
  }
  // Reports the count left by the last round.
  state.counters["keypoints"] = set->count;
}

}  // namespace

// Each frame benchmark runs on both board chip ids.
BENCHMARK(BM_ClassifierScore)->Arg(0x0415)->Arg(0x0418)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpoofSegmentation)->Arg(0x0415)->Arg(0x0418)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpoofFeatures)->Arg(0x0415)->Arg(0x0418)->Unit(benchmark::kMicrosecond);
// The network benchmark needs no frame and takes no argument.
BENCHMARK(BM_SpoofNetwork)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeypointExtract)->Arg(0x0415)->Arg(0x0418)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
