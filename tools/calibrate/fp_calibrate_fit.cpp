#include "fp_calibrate_fit.h"

#include <algorithm>
#include <cmath>

#include "qmx_identify.h"

namespace fp::calibrate {
namespace {

constexpr int kScores = 65536;

}  // namespace

double level_far(int level) {
  if (level <= 0) return 1.0;
  return std::exp2(-static_cast<double>(qmx_level_thresholds[level]) / 2048.0);
}

namespace {

// Log-likelihood of the excesses y under a generalized Pareto distribution of
// shape xi and scale sigma (xi 0: the exponential).
double gpd_log_likelihood(const std::vector<double>& y, double xi, double sigma) {
  const double k = static_cast<double>(y.size());
  double sum = 0;
  if (std::fabs(xi) < 1e-12) {
    for (double v : y) sum += v;
    return -k * std::log(sigma) - sum / sigma;
  }
  for (double v : y) {
    const double a = 1.0 + xi * v / sigma;
    if (a <= 0) return -HUGE_VAL;
    sum += std::log(a);
  }
  return -k * std::log(sigma) - (1.0 + 1.0 / xi) * sum;
}

// Golden-section search for the largest f on [lo, hi] (f unimodal there).
template <typename F>
double golden_max(F f, double lo, double hi, int steps) {
  constexpr double kInv = 0.6180339887498949;
  double a = lo, b = hi;
  double c = b - kInv * (b - a), d = a + kInv * (b - a);
  double fc = f(c), fd = f(d);
  for (int i = 0; i < steps; ++i) {
    if (fc >= fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - kInv * (b - a);
      fc = f(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + kInv * (b - a);
      fd = f(d);
    }
  }
  return (a + b) / 2;
}

// The maximum likelihood shape of the excesses, by the profile over
// theta = xi / sigma (Grimshaw): for a given theta the likelihood is largest
// at xi(theta) = mean log(1 + theta y), leaving one dimension to search. The
// search runs on a fixed grid of theta over (-1 / max y, 10^3 / mean y] and
// refines the best cell by golden section.
double gpd_shape(const std::vector<double>& y) {
  const double k = static_cast<double>(y.size());
  double mean = 0, top = 0;
  for (double v : y) {
    mean += v;
    top = std::max(top, v);
  }
  mean /= k;
  if (mean <= 0 || top <= 0) return 0.0;
  auto profile = [&](double theta) {
    if (std::fabs(theta) < 1e-15 / mean) return -k * std::log(mean) - k;
    double xi = 0;
    for (double v : y) xi += std::log1p(theta * v);
    xi /= k;
    const double sigma = xi / theta;
    if (!(sigma > 0)) return -HUGE_VAL;
    return -k * std::log(sigma) - k * (1.0 + xi);
  };
  // u in (-1, 1) maps onto theta, finely near 0 (the exponential): the
  // negative side out to -1 / max y, the positive side to 10^3 / mean y.
  const double low = -(1.0 - 1e-9) / top;
  auto theta_of = [&](double u) {
    return u < 0 ? low * u * u : 1e3 / mean * (u * u) * (u * u);
  };
  constexpr int kGrid = 400;
  int best = 0;
  double best_value = -HUGE_VAL;
  for (int i = -kGrid + 1; i < kGrid; ++i) {
    const double v = profile(theta_of(static_cast<double>(i) / kGrid));
    if (v > best_value) {
      best_value = v;
      best = i;
    }
  }
  const double u = golden_max([&](double x) { return profile(theta_of(x)); },
                              static_cast<double>(best - 1) / kGrid, static_cast<double>(best + 1) / kGrid, 60);
  const double theta = theta_of(u);
  if (std::fabs(theta) < 1e-15 / mean) return 0.0;
  double xi = 0;
  for (double v : y) xi += std::log1p(theta * v);
  return xi / k;
}

// The maximum likelihood scale for a given shape.
double gpd_scale(const std::vector<double>& y, double xi) {
  double mean = 0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(y.size());
  if (std::fabs(xi) < 1e-12) return mean;
  const double lg = golden_max([&](double l) { return gpd_log_likelihood(y, xi, std::exp(l)); },
                               std::log(mean) - 8.0, std::log(mean) + 2.0, 90);
  return std::exp(lg);
}

}  // namespace

ImpostorModel::ImpostorModel(const std::vector<uint16_t>& scores, double shape_z, bool measured_floor)
    : survival_(kScores), measured_floor_(measured_floor) {
  fit_tail(scores, nullptr, shape_z, nullptr);
}

ImpostorModel::ImpostorModel(const std::vector<uint16_t>& scores, const std::vector<uint32_t>& clusters,
                             double shape_z)
    : survival_(kScores) {
  fit_tail(scores, &clusters, shape_z, nullptr);
}

ImpostorModel::ImpostorModel(const std::vector<uint16_t>& scores, const ImpostorModel& shape_from)
    : survival_(kScores) {
  fit_tail(scores, nullptr, 0.0, &shape_from);
}

void ImpostorModel::fit_tail(const std::vector<uint16_t>& scores, const std::vector<uint32_t>* clusters,
                             double shape_z, const ImpostorModel* shape_from) {
  count_ = scores.size();
  std::vector<uint16_t> sorted(scores);
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // Empirical survival: P(s > t).
  std::vector<size_t> histogram(kScores, 0);
  for (uint16_t s : sorted) histogram[s]++;
  size_t above = n;
  for (int t = 0; t < kScores; ++t) {
    above -= histogram[static_cast<size_t>(t)];
    survival_[static_cast<size_t>(t)] = n != 0 ? static_cast<double>(above) / static_cast<double>(n) : 0.0;
  }
  measured_ = survival_;
  fitted_ = survival_;
  // The tail: the top tail_count scores above u.
  size_t tail_count = std::clamp<size_t>(n / 100, 50, 5000);
  if (tail_count >= n) tail_count = n / 2;
  if (tail_count == 0) return;
  const uint16_t u = sorted[n - tail_count - 1];
  std::vector<double> excess;
  for (size_t i = 0; i < n; ++i) {
    if (sorted[i] > u) excess.push_back(static_cast<double>(sorted[i] - u));
  }
  tail_start_ = u;
  tail_share_ = static_cast<double>(excess.size()) / static_cast<double>(n);
  if (excess.empty()) return;
  tail_groups_ = excess.size();
  if (clusters != nullptr) {
    std::vector<uint32_t> groups;
    for (size_t i = 0; i < scores.size(); ++i) {
      if (scores[i] > u) groups.push_back((*clusters)[i]);
    }
    std::sort(groups.begin(), groups.end());
    tail_groups_ = static_cast<size_t>(std::unique(groups.begin(), groups.end()) - groups.begin());
  }
  const double k = static_cast<double>(tail_groups_);
  if (shape_from != nullptr) {
    fitted_shape_ = shape_from->fitted_shape_;
    shape_ = shape_from->shape_;
  } else {
    fitted_shape_ = gpd_shape(excess);
    // The shape's upper bound: the estimate plus shape_z standard errors
    // ((1 + xi) / sqrt(k), the asymptotic error of the maximum likelihood
    // shape), and never lighter than the exponential.
    shape_ = std::max(0.0, fitted_shape_ + shape_z * (1.0 + std::max(fitted_shape_, -0.5)) / std::sqrt(k));
  }
  sigma_ = std::max(1.0, gpd_scale(excess, shape_));
  for (int t = u; t < kScores; ++t) {
    const double x = (t - tail_start_) / sigma_;
    fitted_[static_cast<size_t>(t)] =
        tail_share_ * (shape_ > 0 ? std::exp(-std::log1p(shape_ * x) / shape_) : std::exp(-x));
  }
  apply();
}

bool ImpostorModel::decidable_unscaled(int n, double far) const {
  if (fitted_.empty()) return true;
  const size_t t = kScores - 2;
  const double v = measured_floor_ ? std::max(measured_[t], fitted_[t]) : fitted_[t];
  return std::min(1.0, static_cast<double>(std::max(n, 1)) * v) <= far;
}

double TailShape::rate(double p) const {
  if (ratio == 1.0 && slope == 0.0) return p;
  double at = 0.0;
  if (p >= pivot || slope == 0.0) {
    at = ratio * p;
  } else if (p < hold) {
    at = ratio * std::pow(hold / pivot, -slope) * p;
  } else {
    at = ratio * pivot * std::pow(p / pivot, 1.0 - slope);
  }
  return std::min(1.0, at);
}

double TailRatio::rate(double p) const {
  const double real = TailShape::rate(p);
  return has_board() ? std::max(real, board.rate(p)) : real;
}

namespace {

TailShape clamped(const TailShape& t) {
  TailShape c;
  c.ratio = std::max(kMinTailRatio, t.ratio);
  c.slope = std::clamp(t.slope, kMinTailSlope, kMaxTailSlope);
  c.pivot = std::clamp(t.pivot, 1e-300, 1.0);
  c.hold = std::clamp(t.hold, 0.0, c.pivot);
  return c;
}

}  // namespace

void ImpostorModel::set_ratio(const TailRatio& tail) {
  static_cast<TailShape&>(tail_) = clamped(tail);
  tail_.board = tail.has_board() ? clamped(tail.board) : TailShape{0.0};
  apply();
}

double ImpostorModel::scaled(double p) const { return tail_.rate(p); }

void ImpostorModel::apply() {
  if (fitted_.empty()) return;
  for (size_t t = 0; t < survival_.size(); ++t) {
    const double fitted = scaled(fitted_[t]);
    // Never below the share measured above t: the tail's top scores can
    // stand out of the fitted curve (a rare spurious alignment of a whole
    // finger), and what was seen is not extrapolated away. Where the fingers
    // in use pass less often than these scores (a ratio below 1), what was
    // seen is scaled with the rest: it was seen among the corpus's
    // impostors, which the fingers in use exceed that much less often. (A
    // map of ratio 1 or more that falls below 1 towards the deep levels
    // scales it only there.)
    const double floor =
        tail_.top_ratio() < 1.0 ? scaled(measured_[t]) : std::min(measured_[t], scaled(measured_[t]));
    survival_[t] = measured_floor_ ? std::max(floor, fitted) : fitted;
  }
}

double ImpostorModel::candidate_exceed(int n, int t) const {
  if (t >= kScores - 1) return 0.0;
  // The combined score never exceeds the best comparison, and the best of n
  // exceeds t with probability at most n P(s > t), whatever their dependence.
  return std::min(1.0, static_cast<double>(std::max(n, 1)) * survival(t));
}

uint16_t ImpostorModel::threshold(int n, double far) const {
  if (candidate_exceed(n, kScores - 2) > far) return 0xFFFF;
  int lo = 0;
  int hi = kScores - 2;  // candidate_exceed(n, hi) <= far
  if (candidate_exceed(n, lo) <= far) return 0;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (candidate_exceed(n, mid) <= far) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return static_cast<uint16_t>(hi);
}

namespace {

// A cell that the tail ratio puts beyond the model's score range takes the
// highest threshold a score can exceed (only a score at the top clamp
// passes), so that every level stays decidable with any template count; a
// cell the fitted rates alone leave undecidable stays so.
uint16_t decidable(uint16_t t, const ImpostorModel& model, int n, double far) {
  return t == 0xFFFF && model.decidable_unscaled(n, far) ? 0xFFFE : t;
}

}  // namespace

void threshold_table(const ImpostorModel& model, Table out) {
  for (int r = 0; r < kRows; ++r) {
    out[r][0] = 0;
    for (int level = 1; level < kLevels; ++level) {
      uint16_t t = decidable(model.threshold(kRowCounts[r], level_far(level)), model, kRowCounts[r],
                             level_far(level));
      // Never below the level before (the rates only fall).
      if (t < out[r][level - 1]) t = out[r][level - 1];
      out[r][level] = t;
    }
  }
  if (out[kRows - 1][kLevels - 1] == 0) out[kRows - 1][kLevels - 1] = 1;
}

CandidateFit candidate_table(const std::vector<uint16_t>& pairs, const std::vector<uint32_t>& pair_probes,
                             const std::vector<uint16_t> rows[kMeasuredRows], double shape_z, Table out,
                             const TailRatio& tail) {
  CandidateFit fit{ImpostorModel(pairs, pair_probes, shape_z), {}, {}};
  for (int r = 0; r < kMeasuredRows; ++r) {
    fit.rows.emplace_back(rows[r].size() >= kMinRowScores ? rows[r] : std::vector<uint16_t>{}, fit.pairs);
    fit.rows.back().set_ratio(tail);
  }
  fit.pairs.set_ratio(tail);
  int measured = -1;
  for (int r = 0; r < kRows; ++r) {
    if (r < kMeasuredRows && rows[r].size() >= kMinRowScores) measured = r;
    fit.source[r] = measured;
  }
  for (int r = 0; r < kRows; ++r) {
    out[r][0] = 0;
    const int from = fit.source[r];
    for (int level = 1; level < kLevels; ++level) {
      uint16_t t = 0xFFFF;
      if (from >= 0) {
        const ImpostorModel& m = fit.rows[static_cast<size_t>(from)];
        t = decidable(m.threshold(kRowCounts[r] / kRowCounts[from], level_far(level)), m,
                      kRowCounts[r] / kRowCounts[from], level_far(level));
      } else {
        // No row measured: the union bound on pairs.
        t = decidable(fit.pairs.threshold(kRowCounts[r], level_far(level)), fit.pairs, kRowCounts[r],
                      level_far(level));
      }
      t = std::max(t, out[r][level - 1]);
      if (r > 0) t = std::max(t, out[r - 1][level]);
      out[r][level] = t;
    }
  }
  if (out[kRows - 1][kLevels - 1] == 0) out[kRows - 1][kLevels - 1] = 1;
  return fit;
}

uint16_t model_score(const FeatureModel& model, const uint16_t* features) {
  if (model.qor_rule && features[0] == 0 && features[9] == 0) return 0;
  return qmx_feature_model_score(features, nullptr, model.rows.data(), static_cast<uint8_t>(model.rows.size()),
                                 model.flag);
}

namespace {

struct Column {
  bool used = false;
  uint16_t min = 0, max = 0;
  uint32_t mean = 0;   // 16.16
  double spread = 1;   // in feature units
};

double z_of(const Column& c, uint16_t v) {
  const uint16_t x = std::clamp(v, c.min, c.max);
  return (static_cast<double>(x) - static_cast<double>(c.mean) / 65536.0) / c.spread;
}

// Solves A x = b for a symmetric positive definite A (p x p, row major) by
// Cholesky; A is overwritten.
void solve_spd(std::vector<double>& a, std::vector<double>& b, int p) {
  for (int j = 0; j < p; ++j) {
    double d = a[static_cast<size_t>(j * p + j)];
    for (int k = 0; k < j; ++k) d -= a[static_cast<size_t>(j * p + k)] * a[static_cast<size_t>(j * p + k)];
    d = std::sqrt(std::max(d, 1e-300));
    a[static_cast<size_t>(j * p + j)] = d;
    for (int i = j + 1; i < p; ++i) {
      double s = a[static_cast<size_t>(i * p + j)];
      for (int k = 0; k < j; ++k) s -= a[static_cast<size_t>(i * p + k)] * a[static_cast<size_t>(j * p + k)];
      a[static_cast<size_t>(i * p + j)] = s / d;
    }
  }
  for (int i = 0; i < p; ++i) {
    double s = b[static_cast<size_t>(i)];
    for (int k = 0; k < i; ++k) s -= a[static_cast<size_t>(i * p + k)] * b[static_cast<size_t>(k)];
    b[static_cast<size_t>(i)] = s / a[static_cast<size_t>(i * p + i)];
  }
  for (int i = p - 1; i >= 0; --i) {
    double s = b[static_cast<size_t>(i)];
    for (int k = i + 1; k < p; ++k) s -= a[static_cast<size_t>(k * p + i)] * b[static_cast<size_t>(k)];
    b[static_cast<size_t>(i)] = s / a[static_cast<size_t>(i * p + i)];
  }
}

// Integer rows from the fitted coefficients at gain exponent g: spreads
// divided by 2^g, linear weights by 2^g, quadratic by 4^g.
std::vector<qmx_feature_model> make_rows(const std::vector<Column>& cols, const std::vector<double>& lin,
                                         const std::vector<double>& quad, double g) {
  const double k = std::exp2(g);
  double largest = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!cols[i].used) continue;
    largest = std::max({largest, std::fabs(lin[i] / k), std::fabs(quad[i] / (k * k))});
  }
  const double c = largest > 0 ? 32767.0 / largest : 0.0;
  std::vector<qmx_feature_model> rows(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    qmx_feature_model& r = rows[i];
    r.min = cols[i].min;
    r.max = cols[i].max;
    r.mean = cols[i].mean;
    if (!cols[i].used) {
      r.scale = 0;
      r.w1 = 0;
      r.w2 = 0;
      continue;
    }
    const double scale = std::max(1.0, std::round(cols[i].spread * 65536.0 / k));
    r.scale = static_cast<uint32_t>(std::min(scale, 4294967295.0));
    r.w1 = static_cast<int16_t>(std::lround(std::clamp(lin[i] / k * c, -32767.0, 32767.0)));
    r.w2 = static_cast<int16_t>(std::lround(std::clamp(quad[i] / (k * k) * c, -32767.0, 32767.0)));
  }
  return rows;
}

}  // namespace

FeatureModel fit_model(const std::vector<Sample>& samples, int count, int32_t flag, bool qor_rule, uint16_t target,
                       double shape_z, FitReport* report) {
  FitReport rep;
  std::vector<const Sample*> gen, imp;
  for (const Sample& s : samples) {
    if (!s.genuine) {
      imp.push_back(&s);
    } else if (s.overlap == 255 || s.overlap >= kMinOverlap) {
      gen.push_back(&s);
    }
  }
  rep.genuine = gen.size();
  rep.impostor = imp.size();

  // Per feature: clamp range, centre and spread.
  std::vector<Column> cols(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::vector<uint16_t> all, imps;
    all.reserve(gen.size() + imp.size());
    for (const Sample* s : gen) all.push_back(s->features[i]);
    for (const Sample* s : imp) {
      imps.push_back(s->features[i]);
      all.push_back(s->features[i]);
    }
    std::sort(all.begin(), all.end());
    std::sort(imps.begin(), imps.end());
    Column& c = cols[static_cast<size_t>(i)];
    if (all.empty() || imps.empty()) continue;
    c.min = all[all.size() / 1000];
    c.max = all[all.size() - 1 - all.size() / 1000];
    const uint16_t median = std::clamp(imps[imps.size() / 2], c.min, c.max);
    c.mean = static_cast<uint32_t>(median) << 16;
    double sum = 0, sum2 = 0;
    for (uint16_t v : all) {
      const double x = std::clamp(v, c.min, c.max);
      sum += x;
      sum2 += x * x;
    }
    const double m = sum / static_cast<double>(all.size());
    const double var = sum2 / static_cast<double>(all.size()) - m * m;
    c.spread = std::max(1.0, std::sqrt(std::max(0.0, var)));
    // A feature that nearly every impostor comparison leaves at one value
    // says too little about the impostors for a weight to be fitted: its
    // rare other values would put a few impostors far out in the tail that
    // the corpus cannot measure.
    const auto same = std::equal_range(imps.begin(), imps.end(), imps[imps.size() / 2]);
    const double off_mode =
        1.0 - static_cast<double>(same.second - same.first) / static_cast<double>(imps.size());
    c.used = c.max > c.min && off_mode >= kMinImpostorSpread;
  }
  std::vector<int> used;
  for (int i = 0; i < count; ++i) {
    if (cols[static_cast<size_t>(i)].used) used.push_back(i);
  }
  rep.used_features = static_cast<int>(used.size());

  // Design: intercept, then z and z^2 of every used feature, standardised.
  const int p = 1 + 2 * static_cast<int>(used.size());
  std::vector<const Sample*> fit(gen);
  const size_t max_impostors = 60000;
  const size_t stride = imp.size() > max_impostors ? (imp.size() + max_impostors - 1) / max_impostors : 1;
  for (size_t i = 0; i < imp.size(); i += stride) fit.push_back(imp[i]);
  const size_t m = fit.size();
  std::vector<double> x(m * static_cast<size_t>(p));
  for (size_t r = 0; r < m; ++r) {
    double* row = &x[r * static_cast<size_t>(p)];
    row[0] = 1.0;
    for (size_t j = 0; j < used.size(); ++j) {
      const double z = z_of(cols[static_cast<size_t>(used[j])], fit[r]->features[used[j]]);
      row[1 + 2 * j] = z;
      row[2 + 2 * j] = z * z;
    }
  }
  std::vector<double> cmean(static_cast<size_t>(p), 0.0), cstd(static_cast<size_t>(p), 1.0);
  for (int j = 1; j < p; ++j) {
    double s = 0, s2 = 0;
    for (size_t r = 0; r < m; ++r) {
      const double v = x[r * static_cast<size_t>(p) + static_cast<size_t>(j)];
      s += v;
      s2 += v * v;
    }
    const double mu = s / static_cast<double>(m);
    cmean[static_cast<size_t>(j)] = mu;
    cstd[static_cast<size_t>(j)] = std::max(1e-9, std::sqrt(std::max(0.0, s2 / static_cast<double>(m) - mu * mu)));
    for (size_t r = 0; r < m; ++r) {
      double& v = x[r * static_cast<size_t>(p) + static_cast<size_t>(j)];
      v = (v - mu) / cstd[static_cast<size_t>(j)];
    }
  }
  const size_t n_gen = gen.size();
  const size_t n_imp = m - n_gen;
  const double w_gen = n_gen != 0 ? 0.5 / static_cast<double>(n_gen) : 0.0;
  const double w_imp = n_imp != 0 ? 0.5 / static_cast<double>(n_imp) : 0.0;
  const double ridge = 1.0 / static_cast<double>(std::max<size_t>(m, 1));
  std::vector<double> beta(static_cast<size_t>(p), 0.0);
  for (int it = 0; it < 40; ++it) {
    std::vector<double> grad(static_cast<size_t>(p), 0.0);
    std::vector<double> hess(static_cast<size_t>(p * p), 0.0);
    for (size_t r = 0; r < m; ++r) {
      const double* row = &x[r * static_cast<size_t>(p)];
      double eta = 0;
      for (int j = 0; j < p; ++j) eta += row[j] * beta[static_cast<size_t>(j)];
      const double mu = 1.0 / (1.0 + std::exp(-eta));
      const bool y = r < n_gen;
      const double w = y ? w_gen : w_imp;
      const double g = w * ((y ? 1.0 : 0.0) - mu);
      const double h = w * mu * (1.0 - mu);
      for (int j = 0; j < p; ++j) {
        grad[static_cast<size_t>(j)] += g * row[j];
        const double hj = h * row[j];
        double* hr = &hess[static_cast<size_t>(j * p)];
        for (int k = 0; k <= j; ++k) hr[k] += hj * row[k];
      }
    }
    for (int j = 0; j < p; ++j) {
      for (int k = j + 1; k < p; ++k) hess[static_cast<size_t>(j * p + k)] = hess[static_cast<size_t>(k * p + j)];
      if (j > 0) {
        hess[static_cast<size_t>(j * p + j)] += ridge;
        grad[static_cast<size_t>(j)] -= ridge * beta[static_cast<size_t>(j)];
      } else {
        hess[0] += 1e-12;
      }
    }
    solve_spd(hess, grad, p);
    double change = 0;
    for (int j = 0; j < p; ++j) {
      beta[static_cast<size_t>(j)] += grad[static_cast<size_t>(j)];
      change = std::max(change, std::fabs(grad[static_cast<size_t>(j)]));
    }
    rep.iterations = it + 1;
    if (change < 1e-7) break;
  }
  // Back to raw z and z^2 coefficients (the intercept is dropped: only the
  // order of the scores matters, and the tables are set on them).
  std::vector<double> lin(static_cast<size_t>(count), 0.0), quad(static_cast<size_t>(count), 0.0);
  for (size_t j = 0; j < used.size(); ++j) {
    lin[static_cast<size_t>(used[j])] = beta[1 + 2 * j] / cstd[1 + 2 * j];
    quad[static_cast<size_t>(used[j])] = beta[2 + 2 * j] / cstd[2 + 2 * j];
  }

  // The gain: bisection on its exponent for the deepest cell near target.
  FeatureModel model;
  model.flag = flag;
  model.qor_rule = qor_rule;
  std::vector<uint16_t> scores(imp.size());
  auto deepest = [&](double g) {
    model.rows = make_rows(cols, lin, quad, g);
    for (size_t i = 0; i < imp.size(); ++i) scores[i] = model_score(model, imp[i]->features);
    const ImpostorModel im(scores, shape_z, false);
    return im.threshold(kRowCounts[kRows - 1], level_far(kLevels - 1));
  };
  double lo = -8, hi = 8;
  for (int step = 0; step < 24; ++step) {
    const double mid = (lo + hi) / 2;
    const uint16_t t = deepest(mid);
    if (t == 0xFFFF || t > target) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  rep.gain_log2 = lo;
  model.rows = make_rows(cols, lin, quad, lo);
  if (report != nullptr) *report = rep;
  return model;
}

}  // namespace fp::calibrate
