// The fixture stage: touches known by their pixels, truth minutiae written as
// fusion templates, and a brute-force rigid fit between two of them.
#include "fixture_stage.h"

#include <cmath>
#include <map>
#include <utility>

#include "formats/qmx_compactcard.h"
#include "formats/qmx_fusion.h"
#include "qmx_context.h"
#include "qmx_crc32.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "tee/heap.h"

namespace fp::test {
namespace {

const double kPi = 3.14159265358979323846;
constexpr double kPairDistance = 6.0;  // pixels
constexpr double kPairAngle = 0.35;    // radians, about 20 degrees
constexpr int kScoreType = 3;
// Returned when the pixels are not a registered touch, or when a template part cannot be read as a
// fusion template.
constexpr int kNotATouch = 3;
constexpr int kNoMemory = 9;
// Returned for a score type other than kScoreType and by both failing preprocessors.
constexpr int kOther = 17;
// write_fusion stops copying truth minutiae at this many, and passes the same limit to the card
// conversion.
constexpr int kMaxCardMinutiae = 128;

// Touches are keyed by the CRC-32 of their pixels, so touches with the same pixels share one
// entry, and the last one registered wins.
std::map<uint32_t, FixtureTouch>& registry() {
  static std::map<uint32_t, FixtureTouch> touches;
  return touches;
}

uint32_t crc_of(const uint8_t* pixels, size_t size) { return qmx_crc32(pixels, static_cast<uint32_t>(size)); }

// Brings an angle into (-pi, pi]: 3*pi/2 becomes -pi/2, and -pi becomes pi.
double wrap_angle(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a <= -kPi) a += 2 * kPi;
  return a;
}

// Pairs of minutiae that the pose lays onto each other, each minutia of B
// used once.
int count_pairs(const std::vector<fp_finger_point>& a, const std::vector<fp_finger_point>& b, double angle,
                double dx, double dy, std::vector<std::pair<size_t, size_t>>* pairs) {
  // Each minutia of A is rotated by angle and shifted by (dx, dy), then takes the nearest unused
  // minutia of B within 6 pixels whose direction is within 0.35 rad of its own turned direction.
  // The pairing is greedy in the order of A, so the count depends on that order.
  const double c = std::cos(angle), s = std::sin(angle);
  std::vector<char> used(b.size(), 0);
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = c * a[i].x - s * a[i].y + dx, y = s * a[i].x + c * a[i].y + dy;
    size_t best = b.size();
    // A distance of exactly 6 pixels still pairs. At equal distance a later minutia of B replaces
    // an earlier one, because only a larger distance is skipped.
    double best_d = kPairDistance * kPairDistance;
    for (size_t j = 0; j < b.size(); ++j) {
      if (used[j]) continue;
      const double ex = b[j].x - x, ey = b[j].y - y, d = ex * ex + ey * ey;
      if (d > best_d) continue;
      // B's direction is compared with A's direction plus the pose angle, wrapped so the test
      // works across -pi/pi.
      if (std::fabs(wrap_angle(b[j].angle - a[i].angle - angle)) > kPairAngle) continue;
      best = j;
      best_d = d;
    }
    if (best < b.size()) {
      used[best] = 1;
      ++n;
      if (pairs) pairs->push_back({i, best});
    }
  }
  return n;
}

std::vector<fp_finger_point> minutiae_of(const qmx_minutiastruct& ms) {
  std::vector<fp_finger_point> out;
  for (int i = 0; i < ms.count; ++i) {
    const qmx_minutia& m = ms.minutiae[i];
    // Byte directions cover a full turn in 256 steps: 64 becomes pi/2. The type is copied
    // unchanged.
    out.push_back({static_cast<double>(m.x), static_cast<double>(m.y), m.direction * 2 * kPi / 256, m.type});
  }
  return out;
}

// The minutiae of the part of one type of a template: 0, or the lookup's code,
// or 3 when the part is not a fusion template.
int part_minutiae(const qmx_template* tpl, uint32_t type, std::vector<fp_finger_point>* out) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  int rc = qmx_template_get_part(tpl, type, &data, &length);
  if (rc != 0) return rc;
  auto* ms = static_cast<qmx_minutiastruct*>(tee_heap_malloc(sizeof(qmx_minutiastruct)));
  if (!ms) return kNoMemory;
  rc = qmx_fusion_to_minutiastruct(data, length, ms);
  if (rc == 0) *out = minutiae_of(*ms);
  tee_heap_free(ms);
  return rc == 0 || rc == kNoMemory ? rc : kNotATouch;
}

// Radians are rounded to a 256-step turn and wrapped into 0..255: -pi/2 gives -64, then 192, and
// pi gives 128.
uint8_t byte_angle(double radians) {
  long a = std::lround(radians * 128 / kPi);
  return static_cast<uint8_t>(((a % 256) + 256) % 256);
}

// The fusion template of a touch: its truth minutiae on a compact card and
// the image size part with its quality.
int write_fusion(const FixtureTouch& touch, uint8_t** fusion, uint32_t* length) {
  // calloc starts the count at 0 and zeroes every field not set below.
  auto* ms = static_cast<qmx_minutiastruct*>(tee_heap_calloc(1, sizeof(qmx_minutiastruct)));
  if (!ms) return kNoMemory;
  for (const fp_finger_point& p : touch.minutiae) {
    if (ms->count == kMaxCardMinutiae) break;
    qmx_minutia& m = ms->minutiae[ms->count++];
    m.x = static_cast<int16_t>(std::lround(p.x));
    m.y = static_cast<int16_t>(std::lround(p.y));
    m.direction = byte_angle(p.angle);
    // Bifurcations are written as type 2 and every other type as 1.
    m.type = static_cast<uint8_t>(p.type == FP_MINUTIA_BIFURCATION ? 2 : 1);
    // Every minutia gets the same quality and attribute; only the position, direction and type
    // come from the touch.
    m.quality = 60;
    m.attribute = 4;
  }
  ms->height = static_cast<int16_t>(touch.rows);
  ms->width = static_cast<int16_t>(touch.cols);
  ms->resolution = QMX_RESOLUTION_PPCM;
  uint8_t* card = nullptr;
  uint32_t card_length = 0;
  int rc = qmx_convert_minutiastruct_to_iso_compactcard_v3(ms, kMaxCardMinutiae, &card, &card_length);
  tee_heap_free(ms);
  if (rc != 0) return rc;
  // The fusion is given a zero-initialised orientation field.
  qmx_orientation_field none{};
  // On success *fusion is a tee heap buffer the caller frees; extract does so after creating the
  // template.
  rc = qmx_iso_compactcard_to_iso_fusion(card, card_length, &none, nullptr, nullptr, touch.rows, touch.cols, 0,
                                         touch.quality, fusion, length);
  // The card is freed whether or not the fusion was made.
  tee_heap_free(card);
  return rc;
}

// Recognises the image only by the CRC of its pixels and builds the template from the registered
// touch's truth minutiae, not from the pixels. *tpl is cleared first, so it is null on every
// failure after the null check.
int extract(qmx_context*, qmx_image* image, qmx_finger*, int32_t type, qmx_template** tpl) {
  if (!tpl) return 2;
  *tpl = nullptr;
  uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return kNoMemory;
  // The CRC covers rows x cols bytes, the same span fixture_register hashes for a touch of that
  // size.
  auto found = registry().find(crc_of(pixels, static_cast<size_t>(image->rows) * image->cols));
  if (found == registry().end()) return kNotATouch;
  FixtureCounters& counters = fixture_counters();
  // Only recognised touches are counted, in total and per type letter.
  counters.extract++;
  if (type == 'C') counters.extract_c++;
  if (type == 'M') counters.extract_m++;
  if (type == 'O') counters.extract_o++;
  uint8_t* fusion = nullptr;
  uint32_t length = 0;
  int rc = write_fusion(found->second, &fusion, &length);
  if (rc != 0) return rc;
  *tpl = qmx_template_create(static_cast<uint32_t>(type), fusion, length);
  // The fusion buffer is freed whether or not the template was created.
  tee_heap_free(fusion);
  return *tpl ? 0 : kNoMemory;
}

// Hands the resolution and size back unchanged.
void geometry(qmx_context*, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols, uint16_t* hres_out,
              uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out) {
  *hres_out = hres;
  *vres_out = vres;
  *rows_out = rows;
  *cols_out = cols;
}

// One instantiation per type letter: each reads only that part of both templates and fits them. On
// success it hands back three features (pairs matched, minutiae in A, minutiae in B), score type 3
// and the fitted transform.
template <uint32_t Type>
int match(qmx_context*, qmx_template* a, qmx_template* b, uint16_t** features, uint8_t* score_type,
          qmx_transform** transform) {
  if (!features || !score_type || !transform) return 2;
  *features = nullptr;
  *score_type = 0;
  // A transform passed in is released before anything else, even when the match fails later, so
  // the caller must not release it again.
  qmx_transform_release(*transform);
  *transform = nullptr;
  std::vector<fp_finger_point> ma, mb;
  int rc = part_minutiae(a, Type, &ma);
  if (rc == 0) rc = part_minutiae(b, Type, &mb);
  if (rc != 0) return rc;
  const FixtureFit fit = fixture_fit(ma, mb);
  // Ownership of this buffer passes to the caller on success; it is freed here if the transform
  // cannot be made.
  auto* f = static_cast<uint16_t*>(tee_heap_malloc(kScoreType * sizeof(uint16_t)));
  if (!f) return kNoMemory;
  // 1/256 pixel at 128000 dpi keeps the fitted offsets to the record's unit.
  long angle16 = std::lround(fit.angle * 32768 / kPi);
  // Offsets are kept in 1/256 pixel. The angle maps pi to 32768 and wraps negatives: -pi/2 gives
  // -16384, stored as 49152.
  qmx_transform* t = qmx_transform_create_angle16(static_cast<int32_t>(std::lround(fit.dx * 256)),
                                                  static_cast<int32_t>(std::lround(fit.dy * 256)),
                                                  static_cast<uint16_t>(((angle16 % 65536) + 65536) % 65536), 128000);
  if (!t) {
    tee_heap_free(f);
    return kNoMemory;
  }
  f[0] = static_cast<uint16_t>(fit.matched);
  f[1] = static_cast<uint16_t>(ma.size());
  f[2] = static_cast<uint16_t>(mb.size());
  *features = f;
  *score_type = kScoreType;
  *transform = t;
  return 0;
}

// The score is the sum of weight times feature over the three features, clamped to 0..65535. With
// fixture_weights only the first weight is non-zero, so the score is kFixturePairScore times the
// number of matched pairs.
int decide(qmx_context*, qmx_template*, qmx_template*, const uint16_t* features, uint8_t score_type,
           const qmx_verifier_model* model, uint16_t* score) {
  // Once score is known to be non-null, it is zeroed before any other check, so every later error
  // leaves it at 0.
  if (!score) return 2;
  *score = 0;
  if (score_type != kScoreType || !features) return kOther;
  if (!model || !model->coefficients) return 1;
  const auto* w = static_cast<const int32_t*>(model->coefficients);
  int64_t sum = 0;
  // The sum is kept in 64 bits before clamping, so large weights or counts cannot overflow it.
  for (int i = 0; i < kScoreType; ++i) sum += static_cast<int64_t>(w[i]) * features[i];
  *score = static_cast<uint16_t>(sum < 0 ? 0 : (sum > 0xFFFF ? 0xFFFF : sum));
  return 0;
}

int preprocess_copy(qmx_context*, qmx_image* image, qmx_image** out) {
  fixture_counters().preprocess++;
  *out = qmx_image_copy(image);
  return *out ? 0 : kNoMemory;
}

// Returns an error yet still hands back a copy. Like the other two preprocessors, it counts each
// call.
int preprocess_fail_with_output(qmx_context*, qmx_image* image, qmx_image** out) {
  fixture_counters().preprocess++;
  *out = qmx_image_copy(image);
  return *out ? kOther : kNoMemory;
}

// Fails without output: *out is always null.
int preprocess_fail_without_output(qmx_context*, qmx_image*, qmx_image** out) {
  fixture_counters().preprocess++;
  *out = nullptr;
  return kOther;
}

}  // namespace

FixtureCounters& fixture_counters() {
  static FixtureCounters counters;
  return counters;
}

// A touch with the same pixels replaces the earlier entry.
void fixture_register(const FixtureTouch& touch) {
  registry()[crc_of(touch.pixels.data(), touch.pixels.size())] = touch;
}

void fixture_registry_clear() { registry().clear(); }

FixtureTouch fixture_touch(uint32_t seed, const fp_sim_pose& pose, uint16_t rows, uint16_t cols, uint8_t quality,
                           bool clean_skin) {
  FixtureTouch touch;
  touch.rows = rows;
  touch.cols = cols;
  touch.quality = quality;
  // If the finger cannot be made, the touch comes back without pixels or minutiae and is not
  // registered.
  fp_finger* finger = clean_skin ? fp_finger_create_clean(seed) : fp_finger_create(seed);
  if (!finger) return touch;
  touch.pixels.resize(static_cast<size_t>(rows) * cols);
  fp_finger_touch_grey(finger, &pose, rows, cols, touch.pixels.data());
  // Up to 256 truth minutiae are kept; the returned count is clamped to that capacity.
  touch.minutiae.resize(256);
  size_t n = fp_finger_touch_minutiae(finger, &pose, rows, cols, 2.0, touch.minutiae.data(), touch.minutiae.size());
  touch.minutiae.resize(n < touch.minutiae.size() ? n : touch.minutiae.size());
  fp_finger_release(finger);
  // Registering the touch is what lets extract recognise an image made from it by fixture_image.
  fixture_register(touch);
  return touch;
}

qmx_image* fixture_image(const FixtureTouch& touch) {
  return qmx_image_create(touch.rows, touch.cols, 500, 500, touch.pixels.data(), 0);
}

// A brute-force search: every same-type pair proposes a pose, and each proposal is scored by
// count_pairs over all minutiae, so the cost grows with the square of |A| x |B|.
FixtureFit fixture_fit(const std::vector<fp_finger_point>& a, const std::vector<fp_finger_point>& b) {
  FixtureFit best;
  // Every pair of minutiae of one kind proposes a pose; the pose that lays
  // most pairs onto each other wins.
  for (const fp_finger_point& p : a) {
    for (const fp_finger_point& q : b) {
      if (p.type != q.type) continue;
      // This pose maps p exactly onto q: it turns by their direction difference, then translates q
      // - R p.
      const double angle = wrap_angle(q.angle - p.angle);
      const double c = std::cos(angle), s = std::sin(angle);
      const double dx = q.x - (c * p.x - s * p.y), dy = q.y - (s * p.x + c * p.y);
      const int n = count_pairs(a, b, angle, dx, dy, nullptr);
      // Only a strictly larger count replaces the best, so among equal counts the first pose found
      // is kept.
      if (n > best.matched) best = {n, angle, dx, dy};
    }
  }
  // Fewer than two pairs give no rotation to refine, so the raw pose is returned.
  if (best.matched < 2) return best;
  // Least-squares rigid fit over the pairs of the winning pose.
  std::vector<std::pair<size_t, size_t>> pairs;
  count_pairs(a, b, best.angle, best.dx, best.dy, &pairs);
  double ax = 0, ay = 0, bx = 0, by = 0;
  for (const auto& [i, j] : pairs) ax += a[i].x, ay += a[i].y, bx += b[j].x, by += b[j].y;
  const double n = static_cast<double>(pairs.size());
  ax /= n, ay /= n, bx /= n, by /= n;
  // Summing the dot and cross products of the centred pairs gives the least-squares rotation as
  // atan2(cross, dot). The translation then maps A's centroid onto B's.
  double dot = 0, cross = 0;
  for (const auto& [i, j] : pairs) {
    const double ux = a[i].x - ax, uy = a[i].y - ay, vx = b[j].x - bx, vy = b[j].y - by;
    dot += ux * vx + uy * vy;
    cross += ux * vy - uy * vx;
  }
  const double angle = std::atan2(cross, dot), c = std::cos(angle), s = std::sin(angle);
  FixtureFit refined{0, angle, bx - (c * ax - s * ay), by - (s * ax + c * ay)};
  // The refined pose is re-counted and kept only if it pairs at least as many minutiae as the raw
  // one.
  refined.matched = count_pairs(a, b, refined.angle, refined.dx, refined.dy, nullptr);
  return refined.matched >= best.matched ? refined : best;
}

qmx_algorithm* fixture_algorithm(qmx_context* context, std::initializer_list<uint32_t> types) {
  qmx_stage_chain* chain = qmx_stage_chain_create();
  if (!chain) return nullptr;
  for (uint32_t type : types) {
    // 'M' and 'O' get their own verifiers; any other type letter gets the 'C' verifier.
    const qmx_verifier_descriptor* v =
        type == 'M' ? &fixture_verifier_m : (type == 'O' ? &fixture_verifier_o : &fixture_verifier_c);
    qmx_stage* stage = qmx_stage_create(&fixture_extractor, static_cast<int32_t>(type), static_cast<int32_t>(type),
                                        nullptr, v, v, 0, 0);
    if (!stage) {
      // If a stage cannot be made, the chain built so far is freed and nothing is returned.
      qmx_stage_chain_free(chain);
      return nullptr;
    }
    qmx_stage_chain_append(chain, stage);
  }
  const int32_t enabled[] = {0, 1, 2}, supported[] = {0, 2};
  qmx_enrol_params params;
  qmx_enrol_params_default(&params);
  qmx_algorithm* algorithm = qmx_algorithm_create(context, chain, 'N', 1, 6, enabled, 3, supported, 2, &params);
  if (!algorithm) {
    // The chain is freed here only when the algorithm cannot be created.
    qmx_stage_chain_free(chain);
    return nullptr;
  }
  qmx_algorithm_set_models(algorithm, fixture_models);
  return algorithm;
}

}  // namespace fp::test

extern "C" {

// The three verifier descriptors differ only in the type letter their match reads.
const qmx_extractor_descriptor fixture_extractor = {fp::test::extract, fp::test::geometry};
const qmx_verifier_descriptor fixture_verifier_c = {fp::test::match<'C'>, fp::test::decide};
const qmx_verifier_descriptor fixture_verifier_m = {fp::test::match<'M'>, fp::test::decide};
const qmx_verifier_descriptor fixture_verifier_o = {fp::test::match<'O'>, fp::test::decide};

// Only the first feature, the number of matched pairs, carries weight.
const int32_t fixture_weights[3] = {fp::test::kFixturePairScore, 0, 0};

// Each row holds 28 thresholds: 0, then 600 times the index plus 100 times the row. Row 2, index 3
// is 1800 + 200 = 2000.
#define FIXTURE_ROW(r)                                                                                              \
  {0,                  600 + (r) * 100,   1200 + (r) * 100,  1800 + (r) * 100,  2400 + (r) * 100,  3000 + (r) * 100, \
   3600 + (r) * 100,   4200 + (r) * 100,  4800 + (r) * 100,  5400 + (r) * 100,  6000 + (r) * 100,  6600 + (r) * 100, \
   7200 + (r) * 100,   7800 + (r) * 100,  8400 + (r) * 100,  9000 + (r) * 100,  9600 + (r) * 100,  10200 + (r) * 100, \
   10800 + (r) * 100,  11400 + (r) * 100, 12000 + (r) * 100, 12600 + (r) * 100, 13200 + (r) * 100, 13800 + (r) * 100, \
   14400 + (r) * 100,  15000 + (r) * 100, 15600 + (r) * 100, 16200 + (r) * 100}
const qmx_threshold_table fixture_thresholds = {FIXTURE_ROW(0), FIXTURE_ROW(1), FIXTURE_ROW(2), FIXTURE_ROW(3),
                                                FIXTURE_ROW(4), FIXTURE_ROW(5), FIXTURE_ROW(6)};
#undef FIXTURE_ROW

// The three models share weights and thresholds and differ only in their verifier.
const qmx_verifier_model fixture_model_c = {&fixture_verifier_c, 0, 3, fixture_weights, nullptr, 1,
                                            &fixture_thresholds};
const qmx_verifier_model fixture_model_m = {&fixture_verifier_m, 0, 3, fixture_weights, nullptr, 1,
                                            &fixture_thresholds};
const qmx_verifier_model fixture_model_o = {&fixture_verifier_o, 0, 3, fixture_weights, nullptr, 1,
                                            &fixture_thresholds};
// The list ends with a null entry.
const qmx_verifier_model* const fixture_models[] = {&fixture_model_c, &fixture_model_m, &fixture_model_o, nullptr};

// Descriptors for the three preprocessors: one that copies the image, and two that fail with and
// without a copy.
const qmx_preprocessor_descriptor fixture_preprocessor_copy = {fp::test::preprocess_copy};
const qmx_preprocessor_descriptor fixture_preprocessor_fail_with_output = {fp::test::preprocess_fail_with_output};
const qmx_preprocessor_descriptor fixture_preprocessor_fail_without_output = {
    fp::test::preprocess_fail_without_output};

}  // extern "C"
