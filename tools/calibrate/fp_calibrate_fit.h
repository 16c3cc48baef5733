// The fitting half of the calibration: feature models in the form the
// verifiers' decide slots evaluate, and threshold tables set from the
// impostor score distribution. Plain double arithmetic in a fixed order on
// one thread, so that the same inputs give the same tables on every machine.
//
// Level reading. A security level L (1..27) stands for the false accept rate
// FAR(L) = 2^(-N(L) / 2048), N(L) the level scale's value: level 3k is FAR
// 10^-k, level 14 FAR 1/50,000, level 22 about 1/20,000,000, level 27 about
// 1/10^9. The threshold of level L in the row of n templates is the smallest
// score t with P(impostor candidate of n templates scores > t) <= FAR(L);
// thresholds never fall along a row nor from a row to the next.
//
// Impostor distribution. Scores of single impostor comparisons are taken as
// they were measured below the tail start u, the score exceeded by the top
// share q of them (q = tail_count / N, tail_count = clamp(N / 100, 50, 5000)).
// Above u the survival is a generalized Pareto tail
//   P(s > t) = q * (1 + xi (t - u) / sigma)^(-1 / xi)   (q exp(-(t - u) / sigma) at xi 0)
// whose shape is bounded from above rather than estimated: xi is the maximum
// likelihood shape of the excesses s - u plus kTailShapeZ standard errors
// (1 + xi) / sqrt(k), and at least 0, so that the tail is never lighter than
// the exponential; sigma is the maximum likelihood scale for that shape.
// Impostor scores of the keypoint and minutiae sets have heavier tails than
// the exponential (rare spurious alignments score far above the bulk), which
// would admit them at the deep levels. And the survival is never less than
// the share of scores measured above t: the very top scores of the keypoint
// sets stand out of any smooth tail (a rare alignment of a whole finger
// scores like a genuine one), and what was seen is not extrapolated away; a
// level whose rate is below 1 / N sits at least at the highest score seen.
//
// Rows. A candidate of n templates scores the combination (10 b0 + h b1) /
// (10 + h) of its two best comparisons (qmx_combined_score). Where fingers
// were enrolled as the trusted application enrols them and probes of other
// fingers scored against every template they hold (fp_calibrate candidates),
// the rows of 1, 2, 4, 8 and 16 templates are set on the combined scores of
// candidates holding the first that many templates of their enrolment: each
// row's own distribution below its tail start, above it the generalized
// Pareto tail with the row's own scale and the shape of all the template
// comparisons (the tail index of a best of n is that of one comparison; the
// template comparisons are 16 times as many, so the shape's error is a
// quarter). Rows 32 and 64 (more than a finger holds after its enrolment)
// take row 16 with the union bound (2 and 4 times its rate). Without
// candidates, P(candidate > t) <= P(b0 > t) <= n P(s > t) (the union bound,
// whatever the dependence between the n comparisons of one finger) sets row
// n from the single comparisons of the pair file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qmx_feature_model.h"

namespace fp::calibrate {

constexpr int kRows = 7;
constexpr int kLevels = 28;
constexpr int kRowCounts[kRows] = {1, 2, 4, 8, 16, 32, 64};
using Table = uint16_t[kRows][kLevels];

// FAR of a level (1..27) under the reading above; 1 for level 0.
double level_far(int level);

// Standard errors by which the tail's shape is taken above its estimate.
constexpr double kTailShapeZ = 1.0;

// How much more often impostors of real fingers exceed a score than the
// corpus's fitted rates say (ImpostorModel::set_ratio); below 1, how much
// less often (at least kMinTailRatio). The slope bends it towards the deep
// levels (kMinTailSlope .. kMaxTailSlope); below the rate `hold` (0: none)
// the ratio reached there is carried on unchanged.
constexpr double kMinTailRatio = 1.0 / 64;
constexpr double kMinTailSlope = -0.9;
constexpr double kMaxTailSlope = 0.9;
struct TailShape {
  double ratio = 1.0;
  double slope = 0.0;
  double pivot = 1.0;
  double hold = 0.0;
  // The fitted rate p as this map takes it (at most 1).
  double rate(double p) const;
};
// A list's map: the one real fingers ask for and, where given (board.ratio
// above 0), the one the board's own impostors ask for through
// identification. A rate is taken at the larger of the two, so that a level
// states no less than either population measures.
struct TailRatio : TailShape {
  TailShape board{0.0};
  bool has_board() const { return board.ratio > 0.0; }
  double rate(double p) const;
  // The larger of the two ratios (above 1: the map scales some rate up).
  double top_ratio() const { return has_board() ? std::max(ratio, board.ratio) : ratio; }
};

// The impostor score distribution of single comparisons with its fitted tail.
class ImpostorModel {
 public:
  // shape_z: standard errors added to the fitted tail shape. measured_floor:
  // above the tail start, P(s > t) is at least the share of scores measured
  // above t (off: the fitted tail alone).
  explicit ImpostorModel(const std::vector<uint16_t>& scores, double shape_z = kTailShapeZ,
                         bool measured_floor = true);
  // clusters[i]: the group of comparisons scores[i] belongs to (those of one
  // probe); the shape's standard error counts the groups among the tail
  // scores, not the scores (comparisons of one probe rise and fall together,
  // so its comparisons in the tail are not independent).
  ImpostorModel(const std::vector<uint16_t>& scores, const std::vector<uint32_t>& clusters, double shape_z);
  // A tail of the shape of another model's (its bound and its estimate),
  // with the scale fitted to these scores above their own tail start.
  ImpostorModel(const std::vector<uint16_t>& scores, const ImpostorModel& shape_from);
  // Impostors of the fingers in use exceed a score more often than these
  // scores say (learned from real fingers where the corpus's tail is
  // lighter): a fitted survival p at or above `pivot` is taken `ratio` times
  // (ratio >= kMinTailRatio), one below it ratio * pivot * (p / pivot)^(1 - slope), so the
  // excess grows towards the deep levels as a power of the rate (slope 0:
  // the same ratio everywhere; slope 0 .. 0.9), or falls where the slope is
  // below 0 (down to -0.9). Below `hold` (above 0, at most the pivot) p is
  // taken the ratio the map reaches at hold times: the real fingers measure
  // the excess no deeper, and a falling one is not carried past what they
  // measure. Bulk and tail alike, at most 1, so the rates stay monotone; the
  // measured floor is not scaled up, as these scores were seen as they are,
  // but scaled down with the rest where the map takes it down (the fingers
  // in use pass less often than the corpus's impostors: the board's fused
  // scores against real fingers).
  // With a board map beside it (TailRatio::board) each rate is the larger
  // of the two maps', and the measured floor is scaled down only where both
  // ratios are below 1.
  // Ratio 1 with slope 0 is the model as fitted. A cell the scaling puts beyond the score range takes the
  // threshold 65534 (threshold_table, candidate_table): only a score at the
  // top clamp passes it, and every level stays decidable.
  void set_ratio(const TailRatio& tail);
  double ratio() const { return tail_.top_ratio(); }
  // The fitted survival p as the fingers in use exceed it.
  double scaled(double p) const;
  // Whether the rates as fitted (ratio 1) find a threshold for n templates
  // and rate far within the score range.
  bool decidable_unscaled(int n, double far) const;
  // P(s > t) for t in 0..65535.
  double survival(int t) const { return survival_[static_cast<size_t>(t)]; }
  // P(combined score of a candidate of n templates > t).
  double candidate_exceed(int n, int t) const;
  // The smallest t in 0..65534 with candidate_exceed(n, t) <= far; 0xFFFF
  // when none.
  uint16_t threshold(int n, double far) const;
  double tail_start() const { return tail_start_; }
  double tail_share() const { return tail_share_; }
  double tail_sigma() const { return sigma_; }
  double tail_shape() const { return shape_; }  // the bound the tail uses
  double fitted_shape() const { return fitted_shape_; }
  size_t size() const { return count_; }
  size_t tail_groups() const { return tail_groups_; }  // independent groups behind the shape's error

 private:
  void fit_tail(const std::vector<uint16_t>& scores, const std::vector<uint32_t>* clusters, double shape_z,
                const ImpostorModel* shape_from);

  void apply();

  std::vector<double> survival_;  // 65536 values: the model in use
  std::vector<double> measured_;  // the share measured above t
  std::vector<double> fitted_;    // measured below the tail start, the fitted tail above
  TailRatio tail_;
  double tail_start_ = 0;
  double tail_share_ = 0;
  double sigma_ = 1;
  double shape_ = 0;
  double fitted_shape_ = 0;
  size_t count_ = 0;
  size_t tail_groups_ = 0;
  bool measured_floor_ = true;
};

// The whole table: column 0 zero, levels 1..27 as above.
void threshold_table(const ImpostorModel& model, Table out);

// Rows whose candidate scores come from enrolled fingers: the first five
// (1, 2, 4, 8 and 16 templates). A row with fewer scores than this takes the
// union bound from the nearest measured row below it.
constexpr int kMeasuredRows = 5;
constexpr size_t kMinRowScores = 2000;

struct CandidateFit {
  ImpostorModel pairs;                       // every template comparison
  std::vector<ImpostorModel> rows;           // per measured row (empty: too few scores)
  int source[kRows] = {};                    // the measured row each row's thresholds come from
};

// The table from impostor candidates: `pairs` the score of every comparison
// of a probe with one template of an enrolled finger (pair_probes[i] the
// probe of pairs[i]: the shape's error counts probes), rows[r] the combined
// scores of candidates holding the first kRowCounts[r] templates of their
// enrolment (r < kMeasuredRows). The tail shape comes from the pairs (its
// bound: estimate plus shape_z standard errors); each measured row's
// distribution is its own below its tail start and the tail of that shape
// above, with the row's scale. Row r's threshold at a level is the smallest
// t with P(row r candidate > t) <= FAR; rows 32 and 64, and rows with too
// few scores, take the nearest measured row r' below with the union bound
// (n / n') P(row r' > t). Thresholds never fall along a row (levels) nor
// down the table (more templates). Returns the models it used.
// `tail` scales every model's fitted survival (ImpostorModel::set_ratio).
CandidateFit candidate_table(const std::vector<uint16_t>& pairs, const std::vector<uint32_t>& pair_probes,
                             const std::vector<uint16_t> rows[kMeasuredRows], double shape_z, Table out,
                             const TailRatio& tail = TailRatio{});

// One comparison's features and whether it compared a finger with itself.
struct Sample {
  const uint16_t* features;
  bool genuine;
  uint8_t overlap = 255;  // genuine pairs: percent of the probe the stored touch saw; 255 unknown
  uint32_t probe_finger = 0;
  uint16_t probe_impression = 0;
  uint16_t ref_impression = 0;
  uint32_t ref_finger = 0;
};

// Genuine pairs that train a model's match side: those whose touches share
// at least this much of the sensor (pairs that hardly overlap look like
// impostors to any matcher and would only blur the fit).
constexpr uint8_t kMinOverlap = 40;

// A feature takes part in a model only if at least this share of impostor
// comparisons give it another value than their median.
constexpr double kMinImpostorSpread = 0.005;

// A trained feature model: rows for qmx_feature_model_score and the flag it
// is evaluated with.
struct FeatureModel {
  std::vector<qmx_feature_model> rows;
  int32_t flag = 1;
  bool qor_rule = false;  // score 0 when features 0 and 9 are both 0
};

// The score of one comparison under the model, as the decide slot computes it.
uint16_t model_score(const FeatureModel& model, const uint16_t* features);

struct FitReport {
  size_t genuine = 0;
  size_t impostor = 0;
  int iterations = 0;
  double gain_log2 = 0;
  int used_features = 0;
};

// Fits a model over the first `count` features of the samples (genuine pairs
// of kMinOverlap or more, or of unknown overlap, against every impostor
// pair): per feature (one that at least kMinImpostorSpread of the impostor
// comparisons move off their median value; the others get no terms) a
// clamp to its 0.1 .. 99.9 % range, a centre at the impostors' median and the
// pooled spread; linear and quadratic terms weighted by a class-balanced
// logistic regression (ridge 1, Newton steps); the spread then scaled by one
// common gain so that the deepest cell of the table (64 templates, level 27)
// lands near `target` under the fitted tail alone, without the measured floor
// (the score range stays clear of the 0 and 65535 clamps where decisions are
// made).
FeatureModel fit_model(const std::vector<Sample>& samples, int count, int32_t flag, bool qor_rule, uint16_t target,
                       double shape_z, FitReport* report);

}  // namespace fp::calibrate
