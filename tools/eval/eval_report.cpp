// Rates and the evaluation's files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>

#include "fp_eval.h"
#include "fp_tool_args.h"
#include "qmx_identify.h"

namespace fp::eval {
namespace {

// Pairs a score with the kind of attempt, so the scores can be sorted into FNMR and FMR curves.
struct Sample {
  int score;  // -1: rejected at every threshold
  bool genuine;
};

// Formats one double with a printf format, cut to at most 63 characters.
std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

// A JSON number, or null for a rate measured on nothing: JSON holds numbers
// or null, and every reader takes null as "not measured".
std::string json_rate(const Rate& r) { return r.measured() ? fmt("%.9g", r.value()) : "null"; }

// Quotes a CSV field only when it holds a comma, a quote or a newline, doubling each quote inside:
// a"b becomes "a""b".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Rebuilds the probe's file stem from its finger's label and impression number, such as "left_3".
// probe_finger must be a valid index into corpus.fingers.
std::string probe_name(const Corpus& corpus, const Attempt& a) {
  return corpus.fingers[static_cast<size_t>(a.probe_finger)].label + "_" + std::to_string(a.probe_number);
}

// Holds false reject and false accept rates, one for each verification level.
struct Rates {
  Rate frr[kLevels];
  Rate far[kLevels];
};

// Each attempt is counted at every level: genuine attempts in frr and impostor attempts in far. It
// is an error when the accept decision disagrees with its kind, that is, a genuine attempt
// rejected or an impostor attempt accepted.
Rates level_rates(const std::vector<Attempt>& attempts) {
  Rates r;
  for (const Attempt& a : attempts) {
    for (int level = 0; level < kLevels; ++level) {
      Rate& rate = a.genuine ? r.frr[level] : r.far[level];
      ++rate.attempts;
      if (accepted(a, level) != a.genuine) ++rate.errors;
    }
  }
  return r;
}

// Prints "n/a" when nothing was measured, and otherwise the percentage followed by
// errors/attempts.
std::string rate_text(const Rate& r) {
  if (!r.measured()) return "n/a";
  return fp::tools::percent(r.value()) + " (" + std::to_string(r.errors) + "/" + std::to_string(r.attempts) + ")";
}

// A measured FAR with the most it can be at 95 % confidence, both in
// percent: a bound read beside its rate must not need a change of unit.
std::string far_text(const Rate& r) {
  if (!r.measured()) return "n/a";
  return rate_text(r) + ", <= " + fp::tools::percent(upper_bound_95(r.errors, r.attempts));
}

// Writes a count with the matching word, such as "1 finger" or "3 fingers".
std::string plural(long n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Touches not taken by each rule: a JSON object of every rule's count.
std::string refusals_json(const int (&refused)[kRefusals]) {
  // Keys come from refusal_key in enum order, so every rule appears, including those with a count
  // of zero.
  std::string out = "{";
  for (int r = 0; r < kRefusals; ++r) {
    out += std::string(r ? ", " : "") + "\"" + refusal_key(static_cast<Refusal>(r)) + "\": " + std::to_string(refused[r]);
  }
  return out + "}";
}

// The same as text, only the rules that refused something ("none" for none).
std::string refusals_text(const int (&refused)[kRefusals]) {
  std::string out;
  for (int r = 0; r < kRefusals; ++r) {
    // Rules that refused nothing are left out of the text.
    if (refused[r] == 0) continue;
    out += std::string(out.empty() ? "" : ", ") + refusal_name(static_cast<Refusal>(r)) + " " + std::to_string(refused[r]);
  }
  return out.empty() ? "none" : out;
}

// Every finger's refusals added up.
void total_refusals(const Results& results, int (&total)[kRefusals]) {
  // The array is zeroed first because callers pass it uninitialised.
  for (int& t : total) t = 0;
  for (const EnrolOutcome& e : results.enrolments) {
    for (int r = 0; r < kRefusals; ++r) total[r] += e.refused[r];
  }
}

// The continued fraction of the regularized incomplete beta function
// (modified Lentz).
double beta_fraction(double a, double b, double x) {
  // kTiny replaces any near-zero denominator so that no step divides by zero, as the modified
  // Lentz method does.
  constexpr double kTiny = 1e-300;
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  // Each pass applies one even and one odd term of the fraction. It stops when the odd step
  // changes h by less than 1e-15 relative, or after 100000 passes.
  for (int m = 1; m <= 100000; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < 1e-15) break;
  }
  return h;
}

// I_x(a, b).
double incomplete_beta(double a, double b, double x) {
  // The ends are returned directly because log(x) or log1p(-x) would be infinite there.
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // front is x^a (1-x)^b / B(a, b), computed through logarithms so the gamma values cannot
  // overflow.
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
  // The fraction converges quickly only for x below (a+1)/(a+b+2). Above that, the symmetry I_x(a,
  // b) = 1 - I_{1-x}(b, a) is used instead.
  if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(a, b, x) / a;
  return 1.0 - front * beta_fraction(b, a, 1.0 - x) / b;
}

// P(X <= k) for X ~ Binomial(n, p).
double binomial_cdf(long k, long n, double p) {
  // Otherwise the identity P(X <= k) = I_{1-p}(n - k, k + 1) applies. For n 10 and k 0 it gives
  // I_{1-p}(10, 1) = (1-p)^10, the chance of no errors.
  if (k >= n) return 1.0;
  return incomplete_beta(static_cast<double>(n - k), static_cast<double>(k) + 1.0, 1.0 - p);
}

// FNMR and FMR at every threshold t (accepted above t): -1 and each score.
struct CurvePoint {
  int threshold;
  double fnmr, fmr;
};
// Builds the FNMR and FMR curve over thresholds: -1 first, then each distinct score in ascending
// order. FNMR is the share of genuine samples at or below the threshold, and FMR the share of
// impostor samples above it. When either kind is missing, no points are returned, but the counts
// are still set.
std::vector<CurvePoint> curve(const std::vector<Attempt>& attempts, long* genuine, long* impostor) {
  std::vector<Sample> samples;
  *genuine = *impostor = 0;
  for (const Attempt& a : attempts) {
    samples.push_back({a.status == Status::Ok ? a.score : -1, a.genuine});
    (a.genuine ? *genuine : *impostor)++;
  }
  std::vector<CurvePoint> points;
  if (*genuine == 0 || *impostor == 0) return points;
  std::sort(samples.begin(), samples.end(), [](const Sample& x, const Sample& y) { return x.score < y.score; });
  long g_at_or_below = 0, i_at_or_below = 0;
  size_t k = 0;
  // Unscored samples carry -1 and sort first, so all of them lie at or below the threshold -1.
  while (k < samples.size() && samples[k].score < 0) {
    (samples[k].genuine ? g_at_or_below : i_at_or_below)++;
    ++k;
  }
  points.push_back({-1, static_cast<double>(g_at_or_below) / static_cast<double>(*genuine),
                    1.0 - static_cast<double>(i_at_or_below) / static_cast<double>(*impostor)});
  // Equal scores are taken together, so each threshold appears once. Genuine {-1, 50} and impostor
  // {10} give points -1: (0.5, 1.0), 10: (0.5, 0.0) and 50: (1.0, 0.0).
  while (k < samples.size()) {
    const int t = samples[k].score;
    while (k < samples.size() && samples[k].score == t) {
      (samples[k].genuine ? g_at_or_below : i_at_or_below)++;
      ++k;
    }
    points.push_back({t, static_cast<double>(g_at_or_below) / static_cast<double>(*genuine),
                      1.0 - static_cast<double>(i_at_or_below) / static_cast<double>(*impostor)});
  }
  return points;
}

// The caller gives the rate's key, "fnmr" or "fmr". An unmeasured point carries no threshold key.
std::string point_json(const OperatingPoint& p, const char* rate) {
  if (!p.measured) return "{\"" + std::string(rate) + "\": null}";
  return "{\"" + std::string(rate) + "\": " + fmt("%.9g", p.value) + ", \"threshold\": " + std::to_string(p.threshold) +
         "}";
}

std::string point_text(const OperatingPoint& p) { return p.measured ? fp::tools::percent(p.value) : "n/a"; }

// Writes the count, the median and the 95th percentile with four decimals; an empty list gives
// nulls.
std::string times_json(const std::vector<double>& ms) {
  if (ms.empty()) return "{\"count\": 0, \"median\": null, \"p95\": null}";
  return "{\"count\": " + std::to_string(ms.size()) + ", \"median\": " + fmt("%.4f", percentile(ms, 0.5)) +
         ", \"p95\": " + fmt("%.4f", percentile(ms, 0.95)) + "}";
}

std::vector<double> verification_ms(const Results& results) {
  std::vector<double> ms;
  for (const Attempt& a : results.attempts) ms.push_back(a.ms);
  return ms;
}

}  // namespace

// Levels outside 0 to 28 are clamped to the ends of qmx_level_thresholds, so any int is a valid
// argument.
int level_threshold(int level) { return qmx_level_thresholds[level < 0 ? 0 : level > 28 ? 28 : level]; }

// This is the nominal FAR of a level. A threshold of 20480 stands for 2^-10, about 0.1 %.
double level_far(int level) { return std::exp2(-static_cast<double>(level_threshold(level)) / 2048.0); }

// Only Ok attempts can be accepted, and only with a score strictly above the level's threshold; a
// score equal to the threshold is rejected.
bool accepted(const Attempt& attempt, int level) {
  return attempt.status == Status::Ok && attempt.score > level_threshold(level);
}

// Gives a one-sided 95 % upper bound on a binomial rate of errors out of attempts: the rate p at
// which P(X <= errors) falls to 0.05. No attempts, or errors on every attempt, give 1.
double upper_bound_95(long errors, long attempts) {
  if (attempts <= 0 || errors >= attempts) return 1.0;
  const double n = static_cast<double>(attempts);
  // With no errors, P(X = 0) = (1-p)^n can be solved directly: 100 attempts give a bound of about
  // 2.95 %.
  if (errors <= 0) return 1.0 - std::pow(0.05, 1.0 / n);
  // The rate at which P(X <= errors) falls to 5 %: the CDF falls as the
  // rate grows, so bisect between the measured rate and 1.
  double lo = static_cast<double>(errors) / n, hi = 1.0;
  for (int i = 0; i < 200 && hi - lo > 1e-15 * hi; ++i) {
    const double mid = (lo + hi) / 2;
    (binomial_cdf(errors, attempts, mid) > 0.05 ? lo : hi) = mid;
  }
  // hi is returned so the bound never falls below the exact root.
  return hi;
}

// Reads the standard operating points off the curve: the lowest FNMR where FMR is at most 1 %, at
// most 0.1 % or 0, and the lowest FMR where FNMR is 0. Because the comparison is strict, the
// lowest threshold wins ties. A point stays unmeasured when the curve is empty or no point
// qualifies.
OperatingPoints operating_points(const std::vector<Attempt>& attempts) {
  OperatingPoints out;
  long genuine = 0, impostor = 0;
  const std::vector<CurvePoint> points = curve(attempts, &genuine, &impostor);
  auto lowest_fnmr = [&](double fmr_at_most, OperatingPoint* p) {
    for (const CurvePoint& c : points) {
      if (c.fmr <= fmr_at_most && (!p->measured || c.fnmr < p->value)) *p = {true, c.fnmr, c.threshold};
    }
  };
  lowest_fnmr(0.01, &out.fmr100);
  lowest_fnmr(0.001, &out.fmr1000);
  lowest_fnmr(0.0, &out.zero_fmr);
  for (const CurvePoint& c : points) {
    if (c.fnmr == 0.0 && (!out.zero_fnmr.measured || c.fmr < out.zero_fnmr.value)) {
      out.zero_fnmr = {true, c.fmr, c.threshold};
    }
  }
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// values is taken by value, so the sort leaves the caller's vector alone. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  if (rank < 1) rank = 1;
  return values[std::min(rank, values.size()) - 1];
}

// Finds the thresholds on either side of the point where FNMR and FMR cross and reports the rates
// that bracket the crossing. The result is unmeasured when either kind of attempt is missing.
Eer equal_error_rate(const std::vector<Attempt>& attempts) {
  Eer eer;
  std::vector<Sample> samples;
  long genuine = 0, impostor = 0;
  for (const Attempt& a : attempts) {
    samples.push_back({a.status == Status::Ok ? a.score : -1, a.genuine});
    (a.genuine ? genuine : impostor)++;
  }
  if (genuine == 0 || impostor == 0) return eer;
  eer.measured = true;
  std::sort(samples.begin(), samples.end(), [](const Sample& x, const Sample& y) { return x.score < y.score; });
  // At threshold t (accepted above t): FNMR = genuine scores <= t, FMR =
  // impostor scores > t. Thresholds run over -1 and every score.
  struct Point {
    int t;
    double fnmr, fmr;
  };
  std::vector<Point> points;
  long g_at_or_below = 0, i_at_or_below = 0;
  // This entry lies below every score: nothing is rejected and everything is accepted (FNMR 0, FMR
  // 1), so t1 always exists. The last point always has FNMR 1 and FMR 0, so t2 always exists too.
  points.push_back({-2, 0.0, 1.0});
  for (size_t k = 0; k < samples.size();) {
    const int t = samples[k].score;
    while (k < samples.size() && samples[k].score == t) {
      (samples[k].genuine ? g_at_or_below : i_at_or_below)++;
      ++k;
    }
    points.push_back({t, static_cast<double>(g_at_or_below) / static_cast<double>(genuine),
                      1.0 - static_cast<double>(i_at_or_below) / static_cast<double>(impostor)});
  }
  // t1: the highest threshold with FNMR <= FMR; t2: the lowest with FNMR >= FMR.
  const Point* t1 = &points.front();
  const Point* t2 = &points.back();
  for (const Point& p : points) {
    // FNMR only rises and FMR only falls as t grows, so the last point with FNMR <= FMR is the
    // highest such threshold.
    if (p.fnmr <= p.fmr) t1 = &p;
  }
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    // Walking backwards, the last assignment lands on the lowest threshold with FNMR >= FMR.
    if (it->fnmr >= it->fmr) t2 = &*it;
  }
  // The side with the smaller sum of rates is kept. For t1 (0.02, 0.05) against t2 (0.04, 0.03),
  // both sums are 0.07, so t1 wins and the EER is 0.035, between 0.02 and 0.05.
  if (t1->fnmr + t1->fmr <= t2->fnmr + t2->fmr) {
    eer.low = t1->fnmr;
    eer.high = t1->fmr;
    eer.threshold = t1->t;
  } else {
    // At t2, FMR is the lower rate and FNMR the higher.
    eer.low = t2->fmr;
    eer.high = t2->fnmr;
    eer.threshold = t2->t;
  }
  eer.value = (eer.low + eer.high) / 2;
  return eer;
}

// Writes one CSV row per attempt: the probe, its finger's label, the kind, the status (Error
// statuses carry their code), the score, an accept flag per level, the per-stage scores, quality,
// the poor flag and CPU time. A negative score, stage score or quality leaves its fields empty.
bool write_attempts_csv(const std::string& path, const Corpus& corpus, const Results& results, std::string* error) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = path + ": cannot be written (" + fp::tools::reason(errno) + ")";
    return false;
  }
  fprintf(f, "probe,finger,kind,status,score");
  for (int level = 0; level < kLevels; ++level) fprintf(f, ",level_%d", level);
  for (int s = 0; s < kStages; ++s) fprintf(f, ",stage_%d", s);
  fprintf(f, ",quality,poor,ms\n");
  for (const Attempt& a : results.attempts) {
    std::string status = status_name(a.status);
    if (a.status == Status::Error) status += ":" + std::to_string(a.code);
    fprintf(f, "%s,%s,%s,%s,", csv_field(probe_name(corpus, a)).c_str(),
            csv_field(corpus.fingers[static_cast<size_t>(a.finger)].label).c_str(),
            a.genuine ? "genuine" : "impostor", status.c_str());
    if (a.score >= 0) fprintf(f, "%d", a.score);
    for (int level = 0; level < kLevels; ++level) fprintf(f, ",%d", accepted(a, level) ? 1 : 0);
    for (int s = 0; s < kStages; ++s) {
      if (a.stage_score[s] >= 0) {
        fprintf(f, ",%d", a.stage_score[s]);
      } else {
        fprintf(f, ",");
      }
    }
    if (a.quality >= 0) {
      fprintf(f, ",%d,%d", a.quality, a.poor ? 1 : 0);
    } else {
      fprintf(f, ",,");
    }
    fprintf(f, ",%.4f\n", a.ms);
  }
  const bool ok = ferror(f) == 0;
  // Both ferror and the result of close_output are checked, so a write that fails only when the
  // file is closed is still reported.
  if (!fp::tools::close_output(f) || !ok) {
    *error = path + ": cannot be written (" + fp::tools::reason(errno) + ")";
    return false;
  }
  return true;
}

// Writes summary.json as a single string in one fputs. It holds the chip, the corpus size,
// enrolment totals and each finger's enrolment, FTA, per-level FAR and FRR with 95 % bounds, the
// EER, the operating points, CPU times, per-stage score spreads and attempt status counts.
bool write_summary_json(const std::string& path, const Chip& chip, const Corpus& corpus, int enrol,
                        const Results& results, const std::string& label, bool fused_past_reject, int ridge_part,
                        std::string* error) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = path + ": cannot be written (" + fp::tools::reason(errno) + ")";
    return false;
  }
  const size_t fingers = corpus.fingers.size();
  long enrolled = 0, accepted_touches = 0, gated = 0, not_accepted = 0, impressions = 0;
  for (const EnrolOutcome& e : results.enrolments) {
    enrolled += e.enrolled ? 1 : 0;
    accepted_touches += e.accepted;
    gated += e.gated;
    not_accepted += e.not_accepted;
  }
  for (const Finger& finger : corpus.fingers) impressions += static_cast<long>(finger.impressions.size());
  int refused[kRefusals];
  total_refusals(results, refused);
  // FTE counts fingers not enrolled against all fingers; FTA counts probes that failed against all
  // probes.
  const Rate fte{static_cast<long>(fingers) - enrolled, static_cast<long>(fingers)};
  const Rate fta{results.probes_failed, results.probes};
  const Rates rates = level_rates(results.attempts);
  const Eer eer = equal_error_rate(results.attempts);
  char id[16];
  snprintf(id, sizeof id, "0x%04x", chip.hw_id);

  std::string out = "{\n";
  out += "  \"label\": " + json_string(label) + ",\n";
  out += "  \"chip\": " + json_string(id) + ",\n";
  out += "  \"configuration\": " + json_string(chip.configuration) + ",\n";
  out += "  \"width\": " + std::to_string(chip.width) + ",\n  \"height\": " + std::to_string(chip.height) + ",\n";
  out += "  \"decision_tables\": " + std::string(chip.decisions ? "true" : "false") + ",\n";
  out += "  \"verify_level\": " + std::to_string(chip.verify_level) + ",\n";
  // A rule measured, not shipped: named only in the runs made with it, so
  // that every other run's summary stays as it was.
  if (fused_past_reject) out += "  \"fused_past_reject\": true,\n";
  // Likewise the dense ridge image set on or off for the fingers enrolled
  // (off: fingers stored as a database written before it, deciding on the
  // lists without the fusion).
  if (ridge_part >= 0) out += "  \"ridge_part\": " + json_string(ridge_part != 0 ? "on" : "off") + ",\n";
  out += "  \"enrol_impressions\": " + std::to_string(enrol) + ",\n";
  out += "  \"fingers\": " + std::to_string(fingers) + ",\n  \"impressions\": " + std::to_string(impressions) + ",\n";
  out += "  \"enrolment\": {\"enrolled\": " + std::to_string(enrolled) + ", \"fte\": " + json_rate(fte) +
         ", \"accepted_touches\": " + std::to_string(accepted_touches) + ", \"gated_touches\": " +
         std::to_string(gated) + ", \"not_accepted_touches\": " + std::to_string(not_accepted) +
         ", \"refused_touches\": " + refusals_json(refused) + "},\n";
  // Every finger's enrolment: which did not enrol, and why.
  out += "  \"enrolments\": [\n";
  for (size_t i = 0; i < results.enrolments.size() && i < fingers; ++i) {
    const EnrolOutcome& e = results.enrolments[i];
    out += "    {\"finger\": " + json_string(corpus.fingers[i].label) + ", \"enrolled\": " +
           (e.enrolled ? "true" : "false") + ", \"offered\": " + std::to_string(e.offered) +
           ", \"required\": " + std::to_string(e.required) + ", \"accepted\": " + std::to_string(e.accepted) +
           ", \"gated\": " + std::to_string(e.gated) + ", \"not_accepted\": " + std::to_string(e.not_accepted) +
           ", \"refused\": " + refusals_json(e.refused) + "}" +
           (i + 1 < results.enrolments.size() ? ",\n" : "\n");
  }
  out += "  ],\n";
  out += "  \"probes\": " + std::to_string(results.probes) + ",\n";
  out += "  \"fta\": " + json_rate(fta) + ",\n";
  // Every attempt is counted once at each level, so level 0's counts are the totals.
  out += "  \"genuine_attempts\": " + std::to_string(rates.frr[0].attempts) + ",\n";
  out += "  \"impostor_attempts\": " + std::to_string(rates.far[0].attempts) + ",\n";
  out += "  \"levels\": [\n";
  for (int level = 0; level < kLevels; ++level) {
    out += "    {\"level\": " + std::to_string(level) + ", \"threshold\": " + std::to_string(level_threshold(level)) +
           ", \"nominal_far\": " + fmt("%.6g", level_far(level)) + ", \"far\": " + json_rate(rates.far[level]) +
           ", \"far_upper_95\": " +
           (rates.far[level].measured() ? fmt("%.6g", upper_bound_95(rates.far[level].errors, rates.far[level].attempts))
                                        : std::string("null")) +
           ", \"false_accepts\": " + std::to_string(rates.far[level].errors) +
           ", \"impostor_attempts\": " + std::to_string(rates.far[level].attempts) +
           ", \"frr\": " + json_rate(rates.frr[level]) +
           ", \"false_rejects\": " + std::to_string(rates.frr[level].errors) +
           ", \"genuine_attempts\": " + std::to_string(rates.frr[level].attempts) + "}" +
           (level + 1 < kLevels ? ",\n" : "\n");
  }
  out += "  ],\n";
  if (eer.measured) {
    out += "  \"eer\": " + fmt("%.9g", eer.value) + ",\n  \"eer_low\": " + fmt("%.9g", eer.low) +
           ",\n  \"eer_high\": " + fmt("%.9g", eer.high) + ",\n  \"eer_threshold\": " +
           std::to_string(eer.threshold) + ",\n";
  } else {
    out += "  \"eer\": null,\n";
  }
  const OperatingPoints op = operating_points(results.attempts);
  out += "  \"operating_points\": {\"fmr100\": " + point_json(op.fmr100, "fnmr") + ", \"fmr1000\": " +
         point_json(op.fmr1000, "fnmr") + ", \"zero_fmr\": " + point_json(op.zero_fmr, "fnmr") +
         ", \"zero_fnmr\": " + point_json(op.zero_fnmr, "fmr") + "},\n";
  out += "  \"times_ms\": {\"clock\": \"thread CPU\", \"enrol_step\": " + times_json(results.enrol_step_ms) +
         ", \"finish\": " + times_json(results.finish_ms) + ", \"verification\": " +
         times_json(verification_ms(results)) + "},\n";
  // Per stage: how the largest combined score of genuine and impostor
  // attempts spreads, and where the genuine attempts rejected at the
  // configuration's level ended.
  out += "  \"stages\": [\n";
  for (int s = 0; s < results.stage_count && s < kStages; ++s) {
    std::vector<double> scores[2];
    long ended_rejected = 0;
    for (const Attempt& a : results.attempts) {
      if (a.stage_score[s] >= 0) scores[a.genuine ? 1 : 0].push_back(a.stage_score[s]);
      // An attempt ended at stage s when it has a score there and either has none at the next
      // stage or s is the last stage.
      const bool last = a.stage_score[s] >= 0 && (s + 1 >= kStages || a.stage_score[s + 1] < 0);
      if (a.genuine && a.status == Status::Ok && last && !accepted(a, chip.verify_level)) ++ended_rejected;
    }
    out += "    {\"stage\": " + std::to_string(s);
    // The genuine spread is written before the impostor one.
    for (int g = 1; g >= 0; --g) {
      const std::vector<double>& v = scores[g];
      out += std::string(", \"") + (g ? "genuine" : "impostor") + "\": {\"reached\": " + std::to_string(v.size());
      if (!v.empty()) {
        // The keys come out as p1, p5, p50, p95 and p99 through %g.
        for (double p : {0.01, 0.05, 0.5, 0.95, 0.99}) {
          out += ", \"p" + fmt("%g", p * 100) + "\": " + fmt("%g", percentile(v, p));
        }
        out += ", \"max\": " + fmt("%g", *std::max_element(v.begin(), v.end()));
      }
      out += "}";
    }
    out += ", \"genuine_rejected_ending_here\": " + std::to_string(ended_rejected) + "}" +
           (s + 1 < results.stage_count && s + 1 < kStages ? ",\n" : "\n");
  }
  out += "  ],\n";
  // std::map keeps the statuses in alphabetical order in the output.
  std::map<std::string, long> outcomes;
  for (const Attempt& a : results.attempts) {
    std::string status = status_name(a.status);
    if (a.status == Status::Error) status += ":" + std::to_string(a.code);
    ++outcomes[status];
  }
  out += "  \"attempt_status\": {";
  bool first = true;
  for (const auto& [name, count] : outcomes) {
    out += (first ? "" : ", ") + json_string(name) + ": " + std::to_string(count);
    first = false;
  }
  out += "}\n}\n";
  const bool ok = fputs(out.c_str(), f) >= 0;
  if (!fp::tools::close_output(f) || !ok) {
    *error = path + ": cannot be written (" + fp::tools::reason(errno) + ")";
    return false;
  }
  return true;
}

// Builds the text summary: the chip line, FTE and FTA, refusals and each finger that did not
// enrol, FAR and FRR at a fixed set of levels, the EER and operating points, and CPU times.
std::string summary_table(const Chip& chip, const Corpus& corpus, int enrol, const Results& results) {
  char line[256];
  std::string out;
  long enrolled = 0;
  for (const EnrolOutcome& e : results.enrolments) enrolled += e.enrolled ? 1 : 0;
  const long fingers = static_cast<long>(corpus.fingers.size());
  // "up to": a session stops asking once it has its count, and summary.json's
  // "offered" is what each finger's enrolment used of them.
  snprintf(line, sizeof line, "chip 0x%04x (%s, %u x %u): %s, enrolment offered up to %d impressions each\n", chip.hw_id,
           chip.configuration.c_str(), chip.width, chip.height, plural(fingers, "finger", "fingers").c_str(), enrol);
  out += line;
  if (!chip.decisions) out += "the algorithm's decision model has no threshold tables: nothing can be accepted\n";
  out += "FTE " + rate_text(Rate{fingers - enrolled, fingers}) + ", FTA " +
         rate_text(Rate{results.probes_failed, results.probes}) + "\n";
  int refused[kRefusals];
  total_refusals(results, refused);
  out += "touches offered and not taken, by rule: " + refusals_text(refused) + "\n";
  for (size_t i = 0; i < results.enrolments.size() && i < corpus.fingers.size(); ++i) {
    const EnrolOutcome& e = results.enrolments[i];
    if (e.enrolled) continue;
    out += "  finger " + corpus.fingers[i].label + " did not enrol: " + std::to_string(e.accepted) + " of " +
           std::to_string(e.required) + " accepted from " + std::to_string(e.offered) + " offered; refused: " +
           refusals_text(e.refused) + "\n";
  }
  const Rates rates = level_rates(results.attempts);
  snprintf(line, sizeof line, "%-6s %-10s %-38s %s\n", "level", "FAR stated", "FAR measured, <= its 95 % bound", "FRR");
  out += line;
  // Only these levels are printed; the configuration's own level is marked with a star.
  for (int level : {3, 6, 9, 12, 14, 18, 22, 27}) {
    std::string name = std::to_string(level);
    if (level == chip.verify_level) name += "*";
    snprintf(line, sizeof line, "%-6s %-10s %-38s %s\n", name.c_str(), fp::tools::percent(level_far(level)).c_str(),
             far_text(rates.far[level]).c_str(), rate_text(rates.frr[level]).c_str());
    out += line;
  }
  const Eer eer = equal_error_rate(results.attempts);
  if (!eer.measured) {
    out += "EER n/a";
  } else if (fp::tools::percent(eer.low) == fp::tools::percent(eer.high)) {
    out += "EER " + fp::tools::percent(eer.value);
  } else {
    // Every rate in the one precision rule, the bounds too.
    out += "EER " + fp::tools::percent(eer.value) + " (between " + fp::tools::percent(eer.low) + " and " +
           fp::tools::percent(eer.high) + ")";
  }
  const OperatingPoints op = operating_points(results.attempts);
  // With both kinds of attempt, ZeroFNMR is missing only where genuine
  // attempts without a score (rejected at every threshold) keep FNMR above
  // 0: not a figure that could not be measured, one that is never reached.
  long unscored = 0;
  bool impostors = false;
  for (const Attempt& a : results.attempts) {
    unscored += a.genuine && a.status != Status::Ok ? 1 : 0;
    impostors = impostors || !a.genuine;
  }
  const std::string zero_fnmr =
      op.zero_fnmr.measured || unscored == 0 || !impostors
          ? point_text(op.zero_fnmr)
          : "never (" + plural(unscored, "genuine attempt", "genuine attempts") +
                " without a score, rejected at every threshold)";
  out += "; FNMR at FMR <= 1 % (FMR100) " + point_text(op.fmr100) + ", <= 0.1 % (FMR1000) " + point_text(op.fmr1000) +
         ", 0 (ZeroFMR) " + point_text(op.zero_fmr) + "; FMR at FNMR 0 (ZeroFNMR) " + zero_fnmr + "\n";
  // Prints the median and the 95th percentile with two decimals each, or "n/a" for no samples.
  auto times = [](const std::vector<double>& ms) {
    return ms.empty() ? std::string("n/a") : fmt("%.2f", percentile(ms, 0.5)) + fmt(" / %.2f", percentile(ms, 0.95));
  };
  out += "CPU ms, median / 95th: enrolment step " + times(results.enrol_step_ms) + ", finishing " +
         times(results.finish_ms) + ", verification " + times(verification_ms(results)) + "\n";
  out += "(* the configuration's verification level; level L stands for a FAR of 2^(-threshold(L)/2048))\n";
  return out;
}

namespace {

// Rejections per level over the first and the last quarter of every finger's
// sequence (ceil(n / 4) touches of each end of a finger's n).
struct SequenceRates {
  Rate first[kLevels], last[kLevels];                    // as learned
  Rate first_enrolled[kLevels], last_enrolled[kLevels];  // as enrolled
  Rate far[kLevels], far_enrolled[kLevels];              // later touches against other fingers
  // steps counts every sequence step; matched and updated count the steps whose flags were set.
  long matched = 0, updated = 0, steps = 0;
};

// A null rate is ignored. errors counts whatever the caller passes as rejected; for FAR, the
// caller passes an acceptance.
void count_reject(Rate* rate, bool rejected) {
  if (rate == nullptr) return;
  ++rate->attempts;
  if (rejected) ++rate->errors;
}

// Steps must be stored finger after finger, in the order and lengths of sequence.lengths, since at
// advances across all of them.
SequenceRates sequence_rates(int enrol, const Results& results, const SequenceResults& sequence) {
  SequenceRates r;
  for (const Attempt& a : sequence.impostors) {
    for (int level = 0; level < kLevels; ++level) count_reject(&r.far[level], accepted(a, level));
  }
  for (const Attempt& a : results.attempts) {
    // Only impostor attempts whose probe number is above enrol make up the as-enrolled FAR.
    if (a.genuine || a.probe_number <= enrol) continue;
    for (int level = 0; level < kLevels; ++level) count_reject(&r.far_enrolled[level], accepted(a, level));
  }
  size_t at = 0;
  for (const int n : sequence.lengths) {
    // quarter is ceil(n/4). For n 10 it is 3, so positions 0 to 2 and 7 to 9 count. For n 1 it is
    // 1, and the single touch falls in both quarters.
    const int quarter = (n + 3) / 4;
    for (int i = 0; i < n; ++i, ++at) {
      const SequenceStep& step = sequence.steps[at];
      ++r.steps;
      r.matched += step.matched ? 1 : 0;
      r.updated += step.updated ? 1 : 0;
      for (int level = 0; level < kLevels; ++level) {
        const bool ok = step.status == Status::Ok;
        // A step that is not Ok is rejected at every level, as accepted() treats attempts.
        const bool rejected = !ok || step.score <= level_threshold(level);
        const bool rejected_enrolled = !ok || step.enrolled_score <= level_threshold(level);
        if (i < quarter) {
          count_reject(&r.first[level], rejected);
          count_reject(&r.first_enrolled[level], rejected_enrolled);
        }
        if (i >= n - quarter) {
          count_reject(&r.last[level], rejected);
          count_reject(&r.last_enrolled[level], rejected_enrolled);
        }
      }
    }
  }
  return r;
}

}  // namespace

// Writes sequence.csv, one row per step, then sequence.json with per-level first- and last-quarter
// FRR and FAR, both as learned and as enrolled. It stops at the first file that cannot be written,
// so the JSON is not written when the CSV fails.
bool write_sequence_files(const std::string& out_dir, const Chip& chip, const Corpus& corpus, int enrol,
                          const Results& results, const SequenceResults& sequence, std::string* error) {
  const std::string csv_path = out_dir + "/sequence.csv";
  FILE* f = fopen(csv_path.c_str(), "w");
  if (f == nullptr) {
    *error = csv_path + ": cannot be written (" + fp::tools::reason(errno) + ")";
    return false;
  }
  fputs("finger,position,probe,status,score,enrolled_score,matched,updated\n", f);
  for (const SequenceStep& step : sequence.steps) {
    const std::string& label = corpus.fingers[static_cast<size_t>(step.finger)].label;
    std::string status = status_name(step.status);
    if (step.status == Status::Error) status += ":" + std::to_string(step.code);
    fprintf(f, "%s,%d,%s,%s,%s,%s,%d,%d\n", csv_field(label).c_str(), step.position,
            csv_field(label + "_" + std::to_string(step.probe_number)).c_str(), status.c_str(),
            step.score >= 0 ? std::to_string(step.score).c_str() : "",
            step.enrolled_score >= 0 ? std::to_string(step.enrolled_score).c_str() : "", step.matched ? 1 : 0,
            step.updated ? 1 : 0);
  }
  const bool csv_ok = ferror(f) == 0;
  if (!fp::tools::close_output(f) || !csv_ok) {
    *error = csv_path + ": cannot be written (" + fp::tools::reason(errno) + ")";
    return false;
  }
  const SequenceRates r = sequence_rates(enrol, results, sequence);
  long fingers = 0;
  // Only fingers with a non-empty sequence are counted.
  for (const int n : sequence.lengths) fingers += n > 0 ? 1 : 0;
  std::string out = "{\n  \"verify_level\": " + std::to_string(chip.verify_level) + ",\n  \"fingers\": " +
                    std::to_string(fingers) + ",\n  \"touches\": " + std::to_string(r.steps) +
                    ",\n  \"matched\": " + std::to_string(r.matched) + ",\n  \"updated\": " +
                    std::to_string(r.updated) + ",\n  \"levels\": [\n";
  for (int level = 0; level < kLevels; ++level) {
    out += "    {\"level\": " + std::to_string(level) + ", \"frr_first_quarter\": " + json_rate(r.first[level]) +
           ", \"false_rejects_first_quarter\": " + std::to_string(r.first[level].errors) +
           ", \"attempts_first_quarter\": " + std::to_string(r.first[level].attempts) +
           ", \"frr_last_quarter\": " + json_rate(r.last[level]) +
           ", \"false_rejects_last_quarter\": " + std::to_string(r.last[level].errors) +
           ", \"attempts_last_quarter\": " + std::to_string(r.last[level].attempts) +
           ", \"frr_first_quarter_as_enrolled\": " + json_rate(r.first_enrolled[level]) +
           ", \"frr_last_quarter_as_enrolled\": " + json_rate(r.last_enrolled[level]) +
           ", \"far_learned\": " + json_rate(r.far[level]) + ", \"false_accepts_learned\": " +
           std::to_string(r.far[level].errors) + ", \"impostor_attempts_learned\": " +
           std::to_string(r.far[level].attempts) + ", \"far_as_enrolled\": " + json_rate(r.far_enrolled[level]) +
           ", \"false_accepts_as_enrolled\": " + std::to_string(r.far_enrolled[level].errors) + "}" +
           (level + 1 < kLevels ? ",\n" : "\n");
  }
  out += "  ]\n}\n";
  const std::string json_path = out_dir + "/sequence.json";
  f = fopen(json_path.c_str(), "w");
  // The fputs is attempted only when fopen succeeded; the test below reports either failure.
  const bool json_ok = f != nullptr && fputs(out.c_str(), f) >= 0;
  if (f == nullptr || !fp::tools::close_output(f) || !json_ok) {
    *error = json_path + ": cannot be written (" + fp::tools::reason(errno) + ")";
    return false;
  }
  return true;
}

// Builds the text version of the sequence rates at selected levels, each shown as learned / as
// enrolled, with the configuration's level starred.
std::string sequence_table(const Chip& chip, int enrol, const Results& results, const SequenceResults& sequence) {
  const SequenceRates r = sequence_rates(enrol, results, sequence);
  std::string out = "learning in use: " + std::to_string(r.steps) + " later touches in order, " +
                    std::to_string(r.matched) + " matched at level " + std::to_string(chip.verify_level) + ", " +
                    std::to_string(r.updated) + " updated the template\n";
  char line[256];
  snprintf(line, sizeof line, "%-6s %-44s %-44s %s\n", "level", "FRR first quarter: learned / as enrolled",
           "FRR last quarter: learned / as enrolled", "FAR later touches: learned / as enrolled");
  out += line;
  for (int level : {6, 9, 12, 14, 18, 22, 27}) {
    std::string name = std::to_string(level);
    if (level == chip.verify_level) name += "*";
    snprintf(line, sizeof line, "%-6s %-44s %-44s %s\n", name.c_str(),
             (rate_text(r.first[level]) + " / " + rate_text(r.first_enrolled[level])).c_str(),
             (rate_text(r.last[level]) + " / " + rate_text(r.last_enrolled[level])).c_str(),
             (rate_text(r.far[level]) + " / " + rate_text(r.far_enrolled[level])).c_str());
    out += line;
  }
  return out;
}

}  // namespace fp::eval
