// Verifiers (match plus decide) on templates of the three board chips' sizes,
// genuine and impostor, with the peak heap of one comparison; one decision;
// and the stage chain's own cost over stages whose extractors do no work.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_feature_model.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "tarro_test_util.h"
#include "tee/heap.h"
#include "sim/fp_finger.h"
#include "verifier_templates.h"

namespace {

using namespace verifier_templates;

// The sensor areas of the board's chips, as extraction at 650 dpi sees them.
struct Chip {
  const char* name;
  // Pixel sizes of the sensor at 650 dpi; spectral_map scales them by 508/650, so 143 x 112
  // becomes 111 x 87.
  int rows, cols;
};
// run_verifier indexes this array with state.range(0), and chips_both_ways passes 0 to 2, so the
// three entries and that loop bound go together.
const Chip kChips[] = {{"0x0415", 143, 112}, {"0x0423", 192, 82}, {"0x0422", 82, 72}};

// a is the stored side of every comparison, and genuine or impostor is the probe; release frees
// all three.
struct Pair {
  qmx_template* a = nullptr;
  qmx_template* genuine = nullptr;
  qmx_template* impostor = nullptr;
};

qmx_template* make(const Bytes& b, uint32_t type) {
  return qmx_template_create(type, b.data(), static_cast<uint32_t>(b.size()));
}

// Fusion templates of a chip: the stored touch, the finger moved, another finger.
Pair fusion_pair(const Chip& chip) {
  // The spectral touch size is the chip size over 12: for 0x0415, 112 / 12 = 9 wide and 143 / 12 =
  // 11 high.
  Touch up;
  up.spectral.w = chip.cols / 12;
  up.spectral.h = chip.rows / 12;
  Touch moved = up;
  moved.spectral = fp::test::turned_touch(up.spectral, 10, 6, -5);
  // Minutiae are spread over the larger side plus 12: 143 + 12 = 155 for 0x0415.
  const int span = (chip.rows > chip.cols ? chip.rows : chip.cols) + 12;
  // One minutia per 600 pixels: 16016 / 600 = 26 for 0x0415, 15744 / 600 = 26 for 0x0423 and 5904
  // / 600 = 9 for 0x0422.
  const size_t count = static_cast<size_t>(chip.rows * chip.cols / 600);
  const auto finger = finger_minutiae(3, span, count), other = finger_minutiae(41, span, count);
  Pair p;
  // The genuine probe keeps minutiae seed 3 and spectral finger 1 but uses the moved touch; the
  // impostor changes both finger sources and uses the same moved touch.
  p.a = make(fusion_of(finger, fp::test::spectral_finger(1), up), 'C');
  p.genuine = make(fusion_of(finger, fp::test::spectral_finger(1), moved), 'C');
  p.impostor = make(fusion_of(other, fp::test::spectral_finger(2), moved), 'C');
  return p;
}

// Keypoint templates of a chip with the extractor's keypoint limit.
Pair keypoint_pair(const Chip& chip) {
  // All three templates hold exactly n keypoints, the limit the extractor would allow for this
  // chip's size.
  const uint32_t n = tarro_max_keypoints(static_cast<uint32_t>(chip.rows), static_cast<uint32_t>(chip.cols));
  std::vector<tarro_keypoint> a, b, other;
  uint32_t s = 7;
  const int16_t c = qmx_cos_(6), sn = qmx_sin_(6);
  for (uint32_t i = 0; i < n; ++i) {
    // Xorshift step; the nonzero seed 7 keeps s nonzero, so the sequence never sticks at zero.
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    // x falls in 8..cols-17, so a point moved by 5, 3 stays inside the image; for 0x0422 that is
    // 8..55, and y uses higher bits of s for 8..rows-17.
    const auto x = static_cast<uint16_t>(8 + s % static_cast<uint32_t>(chip.cols - 24));
    const auto y = static_cast<uint16_t>(8 + (s >> 10) % static_cast<uint32_t>(chip.rows - 24));
    const tarro_keypoint k = tarro_test::keypoint(x, y, i + 1);
    a.push_back(k);
    // The genuine keypoint is the same keypoint moved by 5, 3 and turned by the qmx_cos_(6) and
    // qmx_sin_(6) pair.
    b.push_back(tarro_test::moved(k, 5, 3, c, sn));
    // The impostor swaps and wraps the coordinates and numbers its points from 900, so its points
    // share neither positions nor numbers with a.
    other.push_back(tarro_test::keypoint(y % chip.cols, x % chip.rows, i + 900));
  }
  const auto w = static_cast<uint16_t>(chip.cols), h = static_cast<uint16_t>(chip.rows);
  Pair p;
  p.a = make(tarro_test::encode(w, h, a), 'O');
  p.genuine = make(tarro_test::encode(w, h, b), 'O');
  p.impostor = make(tarro_test::encode(w, h, other), 'O');
  return p;
}

// The spectral map of a touch of the board's finger on the chip, at the
// extractor's resolution.
qmx_template* spectral_map(const Chip& chip, uint32_t seed, int32_t rotation_mdeg, int32_t x_um) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.rotation_mdeg = rotation_mdeg;
  pose.x_um = x_um;
  const auto rows = static_cast<uint16_t>(chip.rows * 508 / 650), cols = static_cast<uint16_t>(chip.cols * 508 / 650);
  fp_finger* f = fp_finger_create(seed);
  std::vector<uint8_t> pixels(static_cast<size_t>(rows) * cols);
  fp_finger_touch_grey(f, &pose, rows, cols, pixels.data());
  fp_finger_release(f);
  qmx_image* image = qmx_image_create(rows, cols, 508, 508, pixels.data(), 0);
  uint16_t h = 0, v = 0, r = 0, c = 0;
  // geometry gives the resolution and size the extractor wants, and the touch is resized to them
  // before extraction.
  qmx_spectral_extractor.geometry(nullptr, 508, 508, rows, cols, &h, &v, &r, &c);
  qmx_image* resized = qmx_image_resize(image, r, c, h, v);
  qmx_template* tpl = nullptr;
  qmx_spectral_extractor.extract(nullptr, resized, nullptr, 'M', &tpl);
  // Only the extracted template survives, and the caller owns it.
  qmx_image_release(resized);
  qmx_image_release(image);
  return tpl;
}

// Takes ownership of a, b and c: all three and the intermediate ab are released, so callers must
// not use them afterwards.
qmx_template* merged(qmx_template* a, qmx_template* b, qmx_template* c) {
  qmx_template* ab = qmx_multipart_merge(a, b);
  qmx_template* abc = qmx_multipart_merge(ab, c);
  for (qmx_template* t : {a, b, c, ab}) qmx_template_release(t);
  return abc;
}

// Containers of all three parts: fusion, spectral map, keypoints.
Pair container_pair(const Chip& chip) {
  // Each fusion and keypoint template passes into merged, which releases it, so these Pairs need
  // no release of their own.
  Pair fusion = fusion_pair(chip), keypoints = keypoint_pair(chip);
  Pair p;
  p.a = merged(fusion.a, spectral_map(chip, 5, 0, 0), keypoints.a);
  // Genuine and impostor share the pose (5000 mdeg, 300 um); only the finger seed differs, 5
  // against 6.
  p.genuine = merged(fusion.genuine, spectral_map(chip, 5, 5000, 300), keypoints.genuine);
  p.impostor = merged(fusion.impostor, spectral_map(chip, 6, 5000, 300), keypoints.impostor);
  return p;
}

void release(Pair& p) {
  qmx_template_release(p.a);
  qmx_template_release(p.genuine);
  qmx_template_release(p.impostor);
}

// A model of the qor features: both scores weighed linearly. The shipped
// models carry no tables until calibration.
const qmx_verifier_model* qor_model() {
  // Static, so the model's pointer to the rows stays valid after return; only rows 0 and 9 get
  // nonzero entries.
  static qmx_feature_model rows[30] = {};
  rows[0] = {0, 65535, 0, 200u << 16, 100, 0};
  rows[9] = {0, 65535, 0, 2000u << 16, 100, 0};
  static const qmx_verifier_model model = {&qmx_verifier_qor, 0, 30, rows, nullptr, 1, nullptr};
  return &model;
}

const qmx_verifier_model* tarro_stage_model() {
  static qmx_feature_model rows[4] = {{0, 32767, 0, 100u << 16, 100, 0}};
  static const qmx_verifier_model model = {&qmx_verifier_tarro_stage, 0, 4, rows, nullptr, 1, nullptr};
  return &model;
}

// Linear models over the qor scores and the spectral score.
template <int Count, const qmx_verifier_descriptor* Verifier>
const qmx_verifier_model* chain_model() {
  // Count must be at least 31 because row 30 is written; both uses pass 57 or 61.
  static qmx_feature_model rows[Count] = {};
  rows[0] = {0, 65535, 0, 200u << 16, 100, 0};
  rows[9] = {0, 65535, 0, 2000u << 16, 100, 0};
  rows[30] = {0, 65535, 0, 2000u << 16, 100, 0};
  static const qmx_verifier_model model = {Verifier, 0, Count, rows, nullptr, 1, nullptr};
  return &model;
}

// Match and decide; the counters carry the first feature (the matcher's own
// score) and the peak heap of one comparison above what was live before it.
void run_verifier(benchmark::State& state, const qmx_verifier_descriptor* v, const qmx_verifier_model* model,
                  Pair (*make_pair)(const Chip&), bool with_hint) {
  // Argument 0 picks the chip and argument 1 picks the probe: 1 for genuine, 0 for impostor.
  const Chip& chip = kChips[state.range(0)];
  Pair p = make_pair(chip);
  qmx_template* b = state.range(1) ? p.genuine : p.impostor;
  qmx_context* c = qmx_context_create();
  qmx_context_set_int(c, "qmx.algorithm.sensor_size", 6);
  qmx_context_set_int(c, "qmx.algorithm.360", 0);
  size_t peak = 0;
  uint16_t score = 0, first = 0;
  int rc = 0;
  for (auto _ : state) {
    // Reading the live bytes and resetting the peak before the match makes peak minus live count
    // only this comparison's allocations.
    const size_t live = tee_heap_live_bytes();
    tee_heap_reset_peak();
    uint16_t* f = nullptr;
    uint8_t type = 0;
    // With a hint, match gets a transform through &t and may change it; whatever t holds is
    // released after the comparison.
    qmx_transform* t = with_hint ? qmx_transform_create_500dpi(4, 2, 5) : nullptr;
    rc = v->match(c, p.a, b, &f, &type, &t);
    // decide runs only after a successful match, but f is freed either way.
    if (rc == 0) {
      first = f[0];
      rc = v->decide(c, p.a, b, f, type, model, &score);
    }
    tee_heap_free(f);
    qmx_transform_release(t);
    const size_t used = tee_heap_peak_bytes() - live;
    // The counter reports the largest peak over all iterations.
    peak = used > peak ? used : peak;
    benchmark::DoNotOptimize(score);
  }
  // rc is that of the last iteration, and it shows in the label only when it is nonzero.
  state.SetLabel(std::string(chip.name) + (state.range(1) ? " genuine" : " impostor") +
                 (rc ? " (result " + std::to_string(rc) + ")" : ""));
  state.counters["feature0"] = first;
  state.counters["peak_heap"] = static_cast<double>(peak);
  qmx_context_release(c);
  release(p);
}

void BM_QuickVerifier(benchmark::State& state) {
  // The quick verifier decides with a null model.
  run_verifier(state, &qmx_verifier_quick, nullptr, fusion_pair, false);
}
void BM_QorVerifier(benchmark::State& state) { run_verifier(state, &qmx_verifier_qor, qor_model(), fusion_pair, false); }
void BM_TarroStageVerifier(benchmark::State& state) {
  run_verifier(state, &qmx_verifier_tarro_stage, tarro_stage_model(), keypoint_pair, true);
}

void BM_VynVerifier(benchmark::State& state) {
  run_verifier(state, &qmx_verifier_vyn, chain_model<57, &qmx_verifier_vyn>(), container_pair, false);
}
void BM_TarroVerifier(benchmark::State& state) {
  run_verifier(state, &qmx_verifier_tarro, chain_model<61, &qmx_verifier_tarro>(), container_pair, false);
}

void chips_both_ways(benchmark::internal::Benchmark* b) {
  // Six runs per benchmark: each chip, genuine first, then impostor.
  for (int chip = 0; chip < 3; ++chip)
    for (int genuine : {1, 0}) b->Args({chip, genuine});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_QuickVerifier)->Apply(chips_both_ways);
BENCHMARK(BM_QorVerifier)->Apply(chips_both_ways);
BENCHMARK(BM_TarroStageVerifier)->Apply(chips_both_ways);
BENCHMARK(BM_VynVerifier)->Apply(chips_both_ways);
BENCHMARK(BM_TarroVerifier)->Apply(chips_both_ways);

void BM_VerifierDecision(benchmark::State& state) {
  static qmx_threshold_table table{};
  for (int r = 0; r < QMX_THRESHOLD_ROWS; ++r)
    for (int l = 1; l < QMX_THRESHOLD_LEVELS; ++l) table[r][l] = static_cast<uint16_t>(1000 * r + 150 * l);
  int32_t count = 1, level = 0, decision = 0;
  uint16_t threshold = 0;
  for (auto _ : state) {
    qmx_verifier_decision(nullptr, 4000, count, level, &table, &decision, &threshold);
    benchmark::DoNotOptimize(decision);
    // count cycles through 1, 8, 15, ... and is masked to 0..127, level runs through 0..27, and
    // the score stays 4000, so successive calls read different table cells.
    count = (count + 7) & 0x7F;
    level = (level + 1) % 28;
  }
}
BENCHMARK(BM_VerifierDecision);

// The chain's own cost: extractors that hand back a small part at once, one
// preprocessor that copies the image.
int quick_extract(qmx_context*, qmx_image*, qmx_finger*, int32_t type, qmx_template** tpl) {
  // 64 bytes; the first three are 1, 2, 3 and the rest are zero.
  static const uint8_t part[64] = {1, 2, 3};
  *tpl = qmx_template_create(static_cast<uint32_t>(type), part, sizeof(part));
  // A failed create is reported as result 9.
  return *tpl ? 0 : 9;
}
int copy_image(qmx_context*, qmx_image* image, qmx_image** out) {
  *out = qmx_image_copy(image);
  return *out ? 0 : 9;
}
const qmx_extractor_descriptor kQuickExtractor = {quick_extract, nullptr};
const qmx_preprocessor_descriptor kCopy = {copy_image};
// The list of preprocessors ends with a null entry.
const qmx_preprocessor_descriptor* const kCopyList[] = {&kCopy, nullptr};

void BM_StageChain(benchmark::State& state) {
  qmx_stage_chain* chain = qmx_stage_chain_create();
  const int32_t types[] = {'C', 'C', 'M', 'O'};
  for (int i = 0; i < 4; ++i) {
    // Stages 2 and 3 (types 'M' and 'O') get the copying preprocessor; the 'C' stages get none.
    qmx_stage_chain_append(chain, qmx_stage_create(&kQuickExtractor, types[i], types[i], i >= 2 ? kCopyList : nullptr,
                                                   nullptr, nullptr, 0, 0));
  }
  qmx_algorithm* a = qmx_algorithm_create(nullptr, chain, 'O', 1, 6, nullptr, 0, nullptr, 0, nullptr);
  // A flat grey 143 x 112 image at 650 dpi, the size of chip 0x0415, so the timing reflects the
  // chain rather than the image content.
  std::vector<uint8_t> pixels(143 * 112, 128);
  qmx_image* image = qmx_image_create(143, 112, 650, 650, pixels.data(), 0);
  size_t peak = 0;
  for (auto _ : state) {
    const size_t live = tee_heap_live_bytes();
    tee_heap_reset_peak();
    qmx_template* t = nullptr;
    // The result code is not checked; the template is released each round.
    qmx_algorithm_extract_template(a, image, nullptr, &t);
    qmx_template_release(t);
    const size_t used = tee_heap_peak_bytes() - live;
    peak = used > peak ? used : peak;
  }
  state.counters["peak_heap"] = static_cast<double>(peak);
  qmx_image_release(image);
  qmx_algorithm_release(a);
}
BENCHMARK(BM_StageChain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
