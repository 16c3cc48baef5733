// Rates and the evaluation's files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "fp_eval.h"
#include "qmx_identify.h"

namespace fp::eval {
namespace {

struct Sample {
  int score;  // -1: rejected at every threshold
  bool genuine;
};

std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

// A JSON number, or "n/a" for a rate measured on nothing.
std::string json_rate(const Rate& r) { return r.measured() ? fmt("%.9g", r.value()) : "\"n/a\""; }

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

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string probe_name(const Corpus& corpus, const Attempt& a) {
  return corpus.fingers[static_cast<size_t>(a.probe_finger)].label + "_" + std::to_string(a.probe_number);
}

struct Rates {
  Rate frr[kLevels];
  Rate far[kLevels];
};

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

std::string rate_text(const Rate& r) {
  if (!r.measured()) return "n/a";
  return fmt("%.4g %%", 100.0 * r.value()) + " (" + std::to_string(r.errors) + "/" + std::to_string(r.attempts) + ")";
}

std::string times_json(const std::vector<double>& ms) {
  if (ms.empty()) return "{\"count\": 0, \"median\": \"n/a\", \"p95\": \"n/a\"}";
  return "{\"count\": " + std::to_string(ms.size()) + ", \"median\": " + fmt("%.4f", percentile(ms, 0.5)) +
         ", \"p95\": " + fmt("%.4f", percentile(ms, 0.95)) + "}";
}

std::vector<double> verification_ms(const Results& results) {
  std::vector<double> ms;
  for (const Attempt& a : results.attempts) ms.push_back(a.ms);
  return ms;
}

}  // namespace

int level_threshold(int level) { return qmx_level_thresholds[level < 0 ? 0 : level > 28 ? 28 : level]; }

double level_far(int level) { return std::exp2(-static_cast<double>(level_threshold(level)) / 2048.0); }

bool accepted(const Attempt& attempt, int level) {
  return attempt.status == Status::Ok && attempt.score > level_threshold(level);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  if (rank < 1) rank = 1;
  return values[std::min(rank, values.size()) - 1];
}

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
    if (p.fnmr <= p.fmr) t1 = &p;
  }
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (it->fnmr >= it->fmr) t2 = &*it;
  }
  if (t1->fnmr + t1->fmr <= t2->fnmr + t2->fmr) {
    eer.low = t1->fnmr;
    eer.high = t1->fmr;
    eer.threshold = t1->t;
  } else {
    eer.low = t2->fmr;
    eer.high = t2->fnmr;
    eer.threshold = t2->t;
  }
  eer.value = (eer.low + eer.high) / 2;
  return eer;
}

bool write_attempts_csv(const std::string& path, const Corpus& corpus, const Results& results, std::string* error) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = path + ": cannot be written";
    return false;
  }
  fprintf(f, "probe,finger,kind,status,score");
  for (int level = 0; level < kLevels; ++level) fprintf(f, ",level_%d", level);
  for (int s = 0; s < kStages; ++s) fprintf(f, ",stage_%d", s);
  fprintf(f, ",ms\n");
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
    fprintf(f, ",%.4f\n", a.ms);
  }
  const bool ok = ferror(f) == 0;
  if (fclose(f) != 0 || !ok) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

bool write_summary_json(const std::string& path, const Chip& chip, const Corpus& corpus, int enrol,
                        const Results& results, std::string* error) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = path + ": cannot be written";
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
  const Rate fte{static_cast<long>(fingers) - enrolled, static_cast<long>(fingers)};
  const Rate fta{results.probes_failed, results.probes};
  const Rates rates = level_rates(results.attempts);
  const Eer eer = equal_error_rate(results.attempts);
  char id[16];
  snprintf(id, sizeof id, "0x%04x", chip.hw_id);

  std::string out = "{\n";
  out += "  \"chip\": " + json_string(id) + ",\n";
  out += "  \"configuration\": " + json_string(chip.configuration) + ",\n";
  out += "  \"width\": " + std::to_string(chip.width) + ",\n  \"height\": " + std::to_string(chip.height) + ",\n";
  out += "  \"decision_tables\": " + std::string(chip.decisions ? "true" : "false") + ",\n";
  out += "  \"verify_level\": " + std::to_string(chip.verify_level) + ",\n";
  out += "  \"enrol_impressions\": " + std::to_string(enrol) + ",\n";
  out += "  \"fingers\": " + std::to_string(fingers) + ",\n  \"impressions\": " + std::to_string(impressions) + ",\n";
  out += "  \"enrolment\": {\"enrolled\": " + std::to_string(enrolled) + ", \"fte\": " + json_rate(fte) +
         ", \"accepted_touches\": " + std::to_string(accepted_touches) + ", \"gated_touches\": " +
         std::to_string(gated) + ", \"not_accepted_touches\": " + std::to_string(not_accepted) + "},\n";
  out += "  \"probes\": " + std::to_string(results.probes) + ",\n";
  out += "  \"fta\": " + json_rate(fta) + ",\n";
  out += "  \"genuine_attempts\": " + std::to_string(rates.frr[0].attempts) + ",\n";
  out += "  \"impostor_attempts\": " + std::to_string(rates.far[0].attempts) + ",\n";
  out += "  \"levels\": [\n";
  for (int level = 0; level < kLevels; ++level) {
    out += "    {\"level\": " + std::to_string(level) + ", \"threshold\": " + std::to_string(level_threshold(level)) +
           ", \"nominal_far\": " + fmt("%.6g", level_far(level)) + ", \"far\": " + json_rate(rates.far[level]) +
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
    out += "  \"eer\": \"n/a\",\n";
  }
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
      const bool last = a.stage_score[s] >= 0 && (s + 1 >= kStages || a.stage_score[s + 1] < 0);
      if (a.genuine && a.status == Status::Ok && last && !accepted(a, chip.verify_level)) ++ended_rejected;
    }
    out += "    {\"stage\": " + std::to_string(s);
    for (int g = 1; g >= 0; --g) {
      const std::vector<double>& v = scores[g];
      out += std::string(", \"") + (g ? "genuine" : "impostor") + "\": {\"reached\": " + std::to_string(v.size());
      if (!v.empty()) {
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
  if (fclose(f) != 0 || !ok) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

std::string summary_table(const Chip& chip, const Corpus& corpus, int enrol, const Results& results) {
  char line[256];
  std::string out;
  long enrolled = 0;
  for (const EnrolOutcome& e : results.enrolments) enrolled += e.enrolled ? 1 : 0;
  const long fingers = static_cast<long>(corpus.fingers.size());
  snprintf(line, sizeof line, "chip 0x%04x (%s, %u x %u): %ld fingers, enrolment on %d impressions\n", chip.hw_id,
           chip.configuration.c_str(), chip.width, chip.height, fingers, enrol);
  out += line;
  if (!chip.decisions) out += "the algorithm's decision model has no threshold tables: nothing can be accepted\n";
  out += "FTE " + rate_text(Rate{fingers - enrolled, fingers}) + ", FTA " +
         rate_text(Rate{results.probes_failed, results.probes}) + "\n";
  const Rates rates = level_rates(results.attempts);
  snprintf(line, sizeof line, "%-7s %-11s %-30s %s\n", "level", "FAR stands", "FAR measured", "FRR");
  out += line;
  for (int level : {3, 6, 9, 12, 14, 18, 22, 27}) {
    std::string name = std::to_string(level);
    if (level == chip.verify_level) name += "*";
    snprintf(line, sizeof line, "%-7s %-11.3g %-30s %s\n", name.c_str(), level_far(level),
             rate_text(rates.far[level]).c_str(), rate_text(rates.frr[level]).c_str());
    out += line;
  }
  const Eer eer = equal_error_rate(results.attempts);
  out += eer.measured ? fmt("EER %.4g %%", 100 * eer.value) + fmt(" (%.4g", 100 * eer.low) +
                            fmt(" .. %.4g %%)\n", 100 * eer.high)
                      : std::string("EER n/a\n");
  auto times = [](const std::vector<double>& ms) {
    return ms.empty() ? std::string("n/a") : fmt("%.2f", percentile(ms, 0.5)) + fmt(" / %.2f", percentile(ms, 0.95));
  };
  out += "CPU ms, median / 95th: enrolment step " + times(results.enrol_step_ms) + ", finishing " +
         times(results.finish_ms) + ", verification " + times(verification_ms(results)) + "\n";
  out += "(* the configuration's verification level)\n";
  return out;
}

}  // namespace fp::eval
