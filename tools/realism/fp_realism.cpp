// fp_realism: two or more folders of touches of one sensor side by side (the
// board's fingers from fp_corpus against touches cut from real prints), in
// the figures that tell whether the board's fingers look like real ones to
// the trusted application's algorithm path:
//   - per touch: minutiae in the probe template the library extracts, ridge
//     period, orientation coherence, grey level and contrast over the finger,
//     and the wrapper's three grades (quality, coverage, condition);
//   - the capture gate's refusals over every touch, and the enrolment's
//     outcome (failures to enrol, touches the gate stopped, touches the
//     session did not count);
//   - the genuine and impostor score distributions, of every stage and of
//     the final normalised score, with the error rates at a few levels.
// Enrolment, extraction and verification are fp_eval's own (fp_eval_core):
// the figures of one folder are those fp_eval would measure on it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "fp_algo_internal.h"
#include "fp_eval.h"
#include "fp_tool_args.h"
#include "imk_frequency.h"
#include "imk_orientation.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "tee/log.h"

namespace {

// The ranges and default stated here are the ones main applies: --enrol through args.number(1,
// 255), --jobs through args.number(1, 256), and an --enrol of 0 (not given) becomes twice
// chip.enrol_samples.
constexpr const char* kUsage =
    "usage: fp_realism --chip ID --corpus NAME=DIR [--corpus NAME=DIR ...] [--enrol N]\n"
    "                  [--json FILE] [--jobs J]\n"
    "  --chip ID          a chip of the board (0x0415, 0x0423, 0x0422, 0x0418, 0x0434, ...)\n"
    "  --corpus NAME=DIR  a folder of touches in fp_eval's layout (<finger>_<impression>.pgm\n"
    "                     or .bmp of the chip's sensor size, corpus.csv when there is one),\n"
    "                     shown as NAME; give two or more\n"
    "  --enrol N          impressions 1 .. N of each finger are offered to its enrolment, the\n"
    "                     later ones are probes, as in fp_eval (default: twice the\n"
    "                     configuration's count)\n"
    "  --json FILE        also write the figures as JSON (rates as fractions; its folder is\n"
    "                     made and the file tried before the run)\n"
    "  --jobs J           threads (1 .. 256, default one per processor); the figures do not\n"
    "                     depend on it\n"
    "Prints per corpus, side by side: minutiae per touch (the library's extraction), ridge\n"
    "period (pixels), orientation coherence (0..1), grey level and contrast over the finger,\n"
    "the wrapper's quality, coverage and condition grades, the capture gate's refusals, the\n"
    "enrolment's outcome, and the genuine and impostor scores of every stage and of the\n"
    "final score (percentiles; stages numbered from 0 as in fp_eval), with FRR and FAR at\n"
    "levels 9, 12, 14 and 22 and the EER, in percent. Two --corpus of one NAME are refused.\n"
    "Output files:\n"
    "  stdout       the table above, one row per figure, one column per corpus\n"
    "  --json FILE  the same figures per corpus (rates as fractions, null where not measured)\n"
    "  stderr       progress, labelled fp_realism\n";

// Blocks of the per-touch measures (pixels a side); a block whose grey
// levels spread less than kFlatSpread (standard deviation) is background.
constexpr uint32_t kBlock = 16;
constexpr double kFlatSpread = 8.0;
// Ridge periods the spectral estimate accepts, in pixels.
constexpr uint32_t kShortestPeriod = 3;
// Passed to imk_ridge_wavelengths_fft longest first, then shortest; swapping the two arguments
// there would change the accepted band.
constexpr uint32_t kLongestPeriod = 20;

// Fractions, not percent. Later code picks entries by index: spread_cell reads 1, 3 and 5 (p5,
// p50, p95), and the impostor rows read 3, 6 and 7 (p50, p99, p99.9). Reordering or inserting
// entries silently changes those cells.
constexpr double kPercentiles[] = {0.01, 0.05, 0.25, 0.5, 0.75, 0.95, 0.99, 0.999};
// Parallel to kPercentiles, entry for entry; json_distribution indexes both with one counter, so
// the two arrays must keep the same length and order.
constexpr const char* kPercentileNames[] = {"p1", "p5", "p25", "p50", "p75", "p95", "p99", "p99.9"};
// Shared by the FAR and FRR rows of the table and by the "levels" array of the JSON, so both
// outputs always list the same levels.
constexpr int kReportLevels[] = {9, 12, 14, 22};

// Figures of one touch, indexed like the flattened impressions of its corpus. A negative value
// marks a measure that was not taken, and touch_distribution drops it, so counts differ per
// measure.
struct TouchFigures {
  fp::eval::TouchRating rating;
  int minutiae = -1;            // -1: no template (the gate stopped it, or no extraction)
  double ridge_period = -1;     // median over the finger's blocks; -1 none
  double coherence = -1;        // mean over the finger's blocks, 0..1
  double grey_mean = -1;        // over the finger's blocks
  double contrast = -1;         // median of the blocks' grey-level standard deviation
};

// One per --corpus, in command-line order. main fills name, folder and corpus; measure_touches
// fills touches; fp::eval::run fills results.
struct Report {
  std::string name;
  std::string folder;
  fp::eval::Corpus corpus;
  std::vector<TouchFigures> touches;
  fp::eval::Results results;
};

// Minutiae of the template's compact card (the minutiae the matcher and the
// card formats are given).
int template_minutiae(const qmx_template* tpl) {
  const uint8_t* card = nullptr;
  uint32_t length = 0;
  // Returns -1 for a null template or one without a compact-card part. The caller then reports the
  // touch as having no minutiae.
  if (tpl == nullptr || qmx_template_get_part(tpl, QMX_TEMPLATE_ISO_COMPACT_CARD, &card, &length) != 0) return -1;
  qmx_minutiastruct ms{};
  // A card that fails to convert also gives -1, so a negative count never reaches the figures.
  if (qmx_convert_iso_compactcard_to_minutiastruct(card, length, &ms) != 0) return -1;
  return ms.count;
}

// The vector is taken by value and moved into percentile, so the caller's vector is left as it
// was.
double median_of(std::vector<double> v) { return fp::eval::percentile(std::move(v), 0.5); }

// The image measures over the finger's blocks.
void measure_pixels(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, TouchFigures* out) {
  // Only whole 16×16 blocks are measured. A width of 200 gives 12 blocks across and the last 8
  // columns are ignored. An image under 16 pixels in either direction leaves every image measure
  // at -1.
  const uint32_t down = height / kBlock, across = width / kBlock;
  if (down == 0 || across == 0) return;
  // Row-major mask of down × across blocks, in the same layout as the coherence and wavelength
  // arrays filled below. That shared layout is what lets index i pair them.
  std::vector<uint8_t> foreground(static_cast<size_t>(down) * across, 0);
  std::vector<double> means, spreads;
  for (uint32_t by = 0; by < down; ++by) {
    for (uint32_t bx = 0; bx < across; ++bx) {
      double sum = 0, squares = 0;
      for (uint32_t y = by * kBlock; y < (by + 1) * kBlock; ++y) {
        for (uint32_t x = bx * kBlock; x < (bx + 1) * kBlock; ++x) {
          const double v = pixels[static_cast<size_t>(y) * width + x];
          sum += v;
          squares += v * v;
        }
      }
      // The spread is the standard deviation as E[v²] − mean². It is clamped at 0 because rounding
      // can make the difference slightly negative. A block of all 100s gives spread 0 and counts
      // as background.
      const double n = kBlock * kBlock;
      const double mean = sum / n;
      const double spread = std::sqrt(std::max(0.0, squares / n - mean * mean));
      if (spread < kFlatSpread) continue;
      foreground[static_cast<size_t>(by) * across + bx] = 1;
      means.push_back(mean);
      spreads.push_back(spread);
    }
  }
  // With no foreground block, grey_mean, contrast, coherence and ridge_period all stay -1.
  if (means.empty()) return;
  double total = 0;
  for (double m : means) total += m;
  // All blocks hold the same 256 pixels, so this mean of block means equals the mean over all
  // foreground pixels.
  out->grey_mean = total / static_cast<double>(means.size());
  out->contrast = median_of(spreads);

  std::vector<uint8_t> coherence(foreground.size(), 0);
  // Coherence comes back per block as a byte 0..255 and is scaled to 0..1 below. Only foreground
  // blocks are averaged. A nonzero return leaves coherence at -1.
  if (imk_ridge_orientation_coherence(pixels.data(), height, width, coherence.data(), nullptr, down, across, kBlock) ==
      0) {
    double c = 0;
    int n = 0;
    for (size_t i = 0; i < foreground.size(); ++i) {
      if (foreground[i] == 0) continue;
      c += coherence[i] / 255.0;
      ++n;
    }
    if (n > 0) out->coherence = c / n;
  }
  std::vector<uint8_t> wavelength(foreground.size(), 0);
  // Blocks whose wavelength is 0 are skipped as having no estimate, so the median covers only
  // foreground blocks with a period in the accepted band.
  if (imk_ridge_wavelengths_fft(pixels.data(), height, width, kBlock, kLongestPeriod, kShortestPeriod, nullptr, down,
                                across, nullptr, wavelength.data(), nullptr, nullptr) == 0) {
    std::vector<double> periods;
    for (size_t i = 0; i < foreground.size(); ++i) {
      if (foreground[i] != 0 && wavelength[i] != 0) periods.push_back(wavelength[i]);
    }
    if (!periods.empty()) out->ridge_period = median_of(periods);
  }
}

// The gate's rating and the pixel measures are taken for every touch. Extraction runs only for
// touches the gate passes, so minutiae is -1 both for refused touches and for failed extractions.
TouchFigures measure_touch(const fp::eval::Chip& chip, const fp::eval::Corpus& corpus,
                           const fp::eval::Impression& imp) {
  TouchFigures out;
  out.rating = fp::eval::rate_touch(chip, corpus, imp);
  measure_pixels(imp.pixels, corpus.width, corpus.height, &out);
  if (out.rating.passes) {
    fp_algo_built built{};
    qmx_template* tpl = nullptr;
    if (fp::eval::extract_probe(chip, corpus, imp, &built, &tpl) == fp::eval::Status::Ok) {
      out.minutiae = template_minutiae(tpl);
    }
    // The release and unbuild run on both outcomes of extract_probe, with whatever it left in tpl
    // and built.
    qmx_template_release(tpl);
    fp_algo_unbuild(&built, nullptr, nullptr);
  }
  return out;
}

// Flattens the impressions finger by finger into a fixed order, so touch i always lands in slot i
// whichever thread measures it. That is why the figures do not depend on --jobs. touches is sized
// before any thread starts, and each slot is written by exactly one thread.
void measure_touches(const fp::eval::Chip& chip, Report* report, int threads) {
  std::vector<const fp::eval::Impression*> all;
  for (const fp::eval::Finger& f : report->corpus.fingers) {
    for (const fp::eval::Impression& imp : f.impressions) all.push_back(&imp);
  }
  report->touches.assign(all.size(), TouchFigures{});
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // next++ hands out each index once across threads. A thread stops at the first index at or
    // past the end.
    for (size_t i = next++; i < all.size(); i = next++) {
      report->touches[i] = measure_touch(chip, report->corpus, *all[i]);
    }
  };
  std::vector<std::thread> pool;
  // The calling thread is itself a worker, so at most threads − 1 extra threads start, and never
  // more than the touches beyond the first. With 8 threads and 3 touches, two threads start.
  for (int t = 1; t < threads && static_cast<size_t>(t) < all.size(); ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

// ---------------------------------------------------------------------------
// Figures.

struct Distribution {
  // at is parallel to kPercentiles. With count 0, mean and every percentile stay 0, so readers
  // check count first.
  size_t count = 0;
  double mean = 0;
  double at[std::size(kPercentiles)] = {};
};

Distribution distribution(const std::vector<double>& values) {
  Distribution d;
  d.count = values.size();
  if (values.empty()) return d;
  double sum = 0;
  for (double v : values) sum += v;
  d.mean = sum / static_cast<double>(values.size());
  for (size_t i = 0; i < std::size(kPercentiles); ++i) d.at[i] = fp::eval::percentile(values, kPercentiles[i]);
  return d;
}

// Keeps only non-negative values, dropping the -1 marks. count is therefore the number of touches
// on which that measure was taken, not the number of touches.
template <typename Get>
Distribution touch_distribution(const Report& r, Get get) {
  std::vector<double> values;
  for (const TouchFigures& t : r.touches) {
    const double v = get(t);
    if (v >= 0) values.push_back(v);
  }
  return distribution(values);
}

// Scores of attempts that got one: stage < 0 the final score.
Distribution score_distribution(const Report& r, bool genuine, int stage) {
  std::vector<double> values;
  for (const fp::eval::Attempt& a : r.results.attempts) {
    if (a.genuine != genuine || a.status != fp::eval::Status::Ok) continue;
    // stage is used as an index without a check here; the callers keep it below both stage_count
    // and fp::eval::kStages. Negative scores are left out like unmeasured touch figures.
    const int v = stage < 0 ? a.score : a.stage_score[stage];
    if (v >= 0) values.push_back(v);
  }
  return distribution(values);
}

// Touch- and enrolment-level totals of one Report. fingers counts enrolment outcomes, not corpus
// fingers.
struct Counts {
  long gate_refused = 0;
  long enrolled = 0, fingers = 0, offered = 0, gated = 0, not_accepted = 0;
};

Counts counts(const Report& r) {
  Counts c;
  // Counts every touch the capture gate's rating did not pass, over all impressions, enrolment and
  // probe alike.
  for (const TouchFigures& t : r.touches) c.gate_refused += t.rating.passes ? 0 : 1;
  for (const fp::eval::EnrolOutcome& e : r.results.enrolments) {
    ++c.fingers;
    c.enrolled += e.enrolled ? 1 : 0;
    c.offered += e.offered;
    c.gated += e.gated;
    c.not_accepted += e.not_accepted;
  }
  return c;
}

// Every attempt of the asked kind counts, whatever its status; fp::eval::accepted decides
// acceptance at the level. An impostor attempt is an error when accepted, and a genuine one when
// not accepted.
fp::eval::Rate level_rate(const Report& r, int level, bool genuine) {
  fp::eval::Rate rate;
  for (const fp::eval::Attempt& a : r.results.attempts) {
    if (a.genuine != genuine) continue;
    ++rate.attempts;
    const bool accepted = fp::eval::accepted(a, level);
    if (accepted != genuine) ++rate.errors;
  }
  return rate;
}

// Output longer than 63 characters is cut by snprintf.
std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

// JSON has no literal for NaN or infinity, so non-finite values become null.
std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  return fmt("%.9g", v);
}

// An empty distribution writes only its count, with no mean or percentile keys.
std::string json_distribution(const Distribution& d) {
  std::string out = "{\"count\": " + std::to_string(d.count);
  if (d.count > 0) {
    out += ", \"mean\": " + json_number(d.mean);
    for (size_t i = 0; i < std::size(kPercentiles); ++i) {
      out += ", \"" + std::string(kPercentileNames[i]) + "\": " + json_number(d.at[i]);
    }
  }
  return out + "}";
}

std::string json_rate(const fp::eval::Rate& r) {
  return "{\"errors\": " + std::to_string(r.errors) + ", \"attempts\": " + std::to_string(r.attempts) +
         ", \"rate\": " + (r.measured() ? json_number(r.value()) : "null") + "}";
}

// One entry drives both the JSON key and the table row, so a measure added to kTouchMeasures shows
// up in both outputs. get returns a double so the -1 marks pass through to touch_distribution.
struct TouchMeasure {
  const char* key;
  const char* title;
  const char* format;
  double (*get)(const TouchFigures&);
};

const TouchMeasure kTouchMeasures[] = {
    {"minutiae", "minutiae per touch", "%.0f", [](const TouchFigures& t) { return static_cast<double>(t.minutiae); }},
    {"ridge_period", "ridge period (px)", "%.1f", [](const TouchFigures& t) { return t.ridge_period; }},
    {"coherence", "orientation coherence", "%.2f", [](const TouchFigures& t) { return t.coherence; }},
    {"grey_mean", "grey level over the finger", "%.0f", [](const TouchFigures& t) { return t.grey_mean; }},
    {"contrast", "contrast (grey-level sd)", "%.1f", [](const TouchFigures& t) { return t.contrast; }},
    {"quality", "quality grade", "%.0f", [](const TouchFigures& t) { return static_cast<double>(t.rating.quality); }},
    {"coverage", "coverage grade", "%.0f", [](const TouchFigures& t) { return static_cast<double>(t.rating.coverage); }},
    {"condition", "condition grade", "%.0f",
     [](const TouchFigures& t) { return static_cast<double>(t.rating.condition); }},
};

// Builds the JSON by hand. Commas are placed by index checks (m == 0, s == 0, i == 0, k + 1 <
// size), so new fields must follow the same pattern to stay valid.
std::string write_json(const fp::eval::Chip& chip, int enrol, const std::vector<Report>& reports) {
  char id[16];
  snprintf(id, sizeof id, "0x%04x", chip.hw_id);
  std::string out = "{\n  \"chip\": \"" + std::string(id) + "\",\n  \"width\": " + std::to_string(chip.width) +
                    ",\n  \"height\": " + std::to_string(chip.height) + ",\n  \"enrol_offered\": " +
                    std::to_string(enrol) + ",\n  \"corpora\": [\n";
  for (size_t k = 0; k < reports.size(); ++k) {
    const Report& r = reports[k];
    const Counts c = counts(r);
    out += "    {\"name\": " + fp::eval::json_string(r.name) + ", \"folder\": " + fp::eval::json_string(r.folder) +
           ", \"fingers\": " + std::to_string(r.corpus.fingers.size()) + ", \"touches\": " +
           std::to_string(r.touches.size()) + ",\n     \"touch\": {";
    for (size_t m = 0; m < std::size(kTouchMeasures); ++m) {
      out += (m == 0 ? "" : ", ") + std::string("\"") + kTouchMeasures[m].key +
             "\": " + json_distribution(touch_distribution(r, kTouchMeasures[m].get));
    }
    out += "},\n     \"capture_gate\": {\"refused\": " + std::to_string(c.gate_refused) +
           ", \"touches\": " + std::to_string(r.touches.size()) + "},\n";
    out += "     \"enrolment\": {\"fingers\": " + std::to_string(c.fingers) + ", \"enrolled\": " +
           std::to_string(c.enrolled) + ", \"offered\": " + std::to_string(c.offered) + ", \"gated\": " +
           std::to_string(c.gated) + ", \"not_accepted\": " + std::to_string(c.not_accepted) + "},\n";
    out += "     \"probes\": " + std::to_string(r.results.probes) + ", \"probes_failed\": " +
           std::to_string(r.results.probes_failed) + ",\n     \"scores\": {";
    // g runs 1 then 0, so "genuine" is written before "impostor" and only the second gets a
    // leading comma.
    for (int g = 1; g >= 0; --g) {
      out += std::string(g ? "" : ", ") + (g ? "\"genuine\"" : "\"impostor\"") +
             ": {\"final\": " + json_distribution(score_distribution(r, g != 0, -1)) + ", \"stages\": [";
      // Writes as many stage entries as this corpus has, capped at kStages, so corpora may differ
      // in array length.
      for (int s = 0; s < r.results.stage_count && s < fp::eval::kStages; ++s) {
        out += (s == 0 ? "" : ", ") + json_distribution(score_distribution(r, g != 0, s));
      }
      out += "]}";
    }
    out += "},\n     \"levels\": [";
    for (size_t i = 0; i < std::size(kReportLevels); ++i) {
      const int level = kReportLevels[i];
      out += (i == 0 ? "" : ", ") + std::string("{\"level\": ") + std::to_string(level) +
             ", \"nominal_far\": " + json_number(fp::eval::level_far(level)) +
             ", \"far\": " + json_rate(level_rate(r, level, false)) + ", \"frr\": " + json_rate(level_rate(r, level, true)) +
             "}";
    }
    const fp::eval::Eer eer = fp::eval::equal_error_rate(r.results.attempts);
    // null when the EER could not be measured, in line with the rates.
    out += "],\n     \"eer\": " + (eer.measured ? json_number(eer.value) : std::string("null")) + "}";
    out += k + 1 < reports.size() ? ",\n" : "\n";
  }
  return out + "  ]\n}\n";
}

// One row of the table: a title and a cell per corpus.
void row(std::string* out, const std::string& title, const std::vector<std::string>& cells) {
  char buf[64];
  snprintf(buf, sizeof buf, "%-34s", title.c_str());
  *out += buf;
  for (const std::string& c : cells) {
    snprintf(buf, sizeof buf, " %22s", c.c_str());
    *out += buf;
  }
  *out += "\n";
}

// Shows p5 / p50 / p95 through percentile indices 1, 3 and 5, or "-" when nothing was measured.
std::string spread_cell(const Distribution& d, const char* format) {
  if (d.count == 0) return "-";
  return fmt(format, d.at[1]) + " / " + fmt(format, d.at[3]) + " / " + fmt(format, d.at[5]);
}

// A rate with no attempts shows "-". Otherwise the percent is followed by errors/attempts, such as
// "2.0% (4/200)" if percent formats that way.
std::string rate_cell(const fp::eval::Rate& r) {
  if (!r.measured()) return "-";
  return fp::tools::percent(r.value()) + " (" + std::to_string(r.errors) + "/" + std::to_string(r.attempts) + ")";
}

// Each row applies one cell function to every Report through per, so columns keep the order of the
// --corpus options.
std::string table(const fp::eval::Chip& chip, int enrol, const std::vector<Report>& reports) {
  std::string out;
  char head[160];
  snprintf(head, sizeof head, "chip 0x%04x, %s, %d impressions offered to each enrolment\n", chip.hw_id,
           fp::tools::size_text(chip.width, chip.height).c_str(), enrol);
  out += head;
  std::vector<std::string> names, cells;
  for (const Report& r : reports) names.push_back(r.name);
  row(&out, "", names);
  auto per = [&](auto cell) {
    std::vector<std::string> v;
    for (const Report& r : reports) v.push_back(cell(r));
    return v;
  };
  row(&out, "fingers / touches", per([](const Report& r) {
        return std::to_string(r.corpus.fingers.size()) + " / " + std::to_string(r.touches.size());
      }));
  out += "per touch (p5 / p50 / p95):\n";
  for (const TouchMeasure& m : kTouchMeasures) {
    row(&out, std::string("  ") + m.title,
        per([&](const Report& r) { return spread_cell(touch_distribution(r, m.get), m.format); }));
  }
  row(&out, "capture gate refused", per([](const Report& r) {
        const Counts c = counts(r);
        return std::to_string(c.gate_refused) + " of " + std::to_string(r.touches.size());
      }));
  row(&out, "enrolled fingers", per([](const Report& r) {
        const Counts c = counts(r);
        return std::to_string(c.enrolled) + " of " + std::to_string(c.fingers);
      }));
  row(&out, "enrolment: gated / not counted", per([](const Report& r) {
        const Counts c = counts(r);
        return std::to_string(c.gated) + " / " + std::to_string(c.not_accepted) + " of " + std::to_string(c.offered);
      }));
  row(&out, "probes failed to acquire", per([](const Report& r) {
        return std::to_string(r.results.probes_failed) + " of " + std::to_string(r.results.probes);
      }));
  // The stage rows run to the largest stage count among the corpora, capped at kStages, so every
  // column shares the same rows.
  int stages = 0;
  for (const Report& r : reports) stages = std::max(stages, std::min(r.results.stage_count, fp::eval::kStages));
  for (int g = 1; g >= 0; --g) {
    // Genuine rows show p5 / p50 / p95. Impostor rows show the upper tail p50 / p99 / p99.9, read
    // from indices 3, 6 and 7.
    out += g ? "genuine scores (p5 / p50 / p95):\n" : "impostor scores (p50 / p99 / p99.9):\n";
    for (int s = -1; s < stages; ++s) {
      // Stages numbered as fp_eval numbers them (attempts.csv's stage_0 ..,
      // summary.json's "stage").
      const std::string title = s < 0 ? "  final" : "  stage " + std::to_string(s);
      row(&out, title, per([&](const Report& r) {
            const Distribution d = score_distribution(r, g != 0, s);
            if (d.count == 0) return std::string("-");
            if (g) return spread_cell(d, "%.0f");
            return fmt("%.0f", d.at[3]) + " / " + fmt("%.0f", d.at[6]) + " / " + fmt("%.0f", d.at[7]);
          }));
    }
  }
  for (int level : kReportLevels) {
    // Each title also carries the nominal FAR that fp::eval::level_far gives for the level, beside
    // the measured one.
    row(&out, "FAR at level " + std::to_string(level) + " (stated " + fp::tools::percent(fp::eval::level_far(level)) + ")",
        per([&](const Report& r) { return rate_cell(level_rate(r, level, false)); }));
  }
  for (int level : kReportLevels) {
    row(&out, "FRR at level " + std::to_string(level),
        per([&](const Report& r) { return rate_cell(level_rate(r, level, true)); }));
  }
  row(&out, "EER", per([](const Report& r) {
        const fp::eval::Eer e = fp::eval::equal_error_rate(r.results.attempts);
        return e.measured ? fp::tools::percent(e.value) : std::string("-");
      }));
  return out;
}

}  // namespace

// Parses and checks every option, sets up the chip and loads every folder before any measuring, so
// a bad folder stops the run early. Each corpus is then measured and run in turn, and the JSON and
// table come only after all runs.
int main(int argc, char** argv) {
  uint16_t chip_id = 0;
  int enrol = 0;
  uint32_t jobs = 0;
  std::string json_path;
  std::vector<std::pair<std::string, std::string>> folders;
  fp::tools::Args args("fp_realism", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--chip")) {
      chip_id = args.chip();
    } else if (args.option("--corpus", fp::tools::Args::kRepeats)) {
      const std::string v = args.text();
      const size_t eq = v.find('=');
      // Splits at the first '=', so a directory may itself contain '='. "real=/data" gives name
      // "real" and folder "/data", while "=DIR", "NAME=" or text without '=' is refused.
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) args.bad("NAME=DIR, both not empty");
      // Two columns of one name could not be told apart in the table or
      // the JSON.
      for (const auto& [name, dir] : folders) {
        if (name == v.substr(0, eq)) args.bad("NAME=DIR with a NAME of its own (" + name + " names " + dir + " already)");
      }
      folders.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (args.option("--enrol")) {
      enrol = static_cast<int>(args.number(1, 255));
    } else if (args.option("--json")) {
      json_path = args.text();
    } else if (args.option("--jobs")) {
      jobs = static_cast<uint32_t>(args.number(1, 256));
    } else {
      args.unknown();
    }
  }
  args.need(chip_id != 0, "--chip");
  // The tool compares corpora, so a single --corpus is refused along with none.
  args.need(folders.size() >= 2, "a second --corpus");
  std::string error;
  // Checked here, before any corpus is loaded or measured, so a bad --json path fails before the
  // long run.
  if (!json_path.empty()) fp::tools::need_output_file("fp_realism", "--json", json_path);
  qsee_log_set_mask(0);

  using namespace fp::eval;
  Chip chip;
  if (!setup_chip(chip_id, &chip, &error)) {
    fprintf(stderr, "fp_realism: %s\n", error.c_str());
    return 1;
  }
  // Without --enrol, n is twice the chip's enrolment count; with enrol_samples 5, impressions
  // 1..10 of each finger go to enrolment.
  const int n = enrol > 0 ? enrol : 2 * chip.enrol_samples;
  // hardware_concurrency may return 0, so at least one thread is used.
  const int threads = static_cast<int>(jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency()));
  std::vector<Report> reports(folders.size());
  for (size_t k = 0; k < folders.size(); ++k) {
    Report& r = reports[k];
    r.name = folders[k].first;
    r.folder = folders[k].second;
    // Every folder must load at the chip's sensor size and pass the protocol check for n before
    // any work starts. A failure names the corpus and exits with 1.
    if (!load_folder(r.folder, chip.width, chip.height, &r.corpus, &error) ||
        !check_protocol(r.corpus, n, &error)) {
      fprintf(stderr, "fp_realism: %s: %s\n", r.name.c_str(), error.c_str());
      return 1;
    }
  }
  // Capped at the chip's own count when n is larger. It is set back to 0 after every corpus has
  // run, so all corpora see the same setting.
  set_enrol_samples(std::min(n, chip.enrol_samples));
  for (Report& r : reports) {
    fprintf(stderr, "fp_realism: %s\n", r.name.c_str());
    // The per-touch measures and fp_eval's run use the same loaded corpus and thread count. Both
    // results go into this Report.
    measure_touches(chip, &r, threads);
    r.results = run(chip, r.corpus, n, threads, "fp_realism");
  }
  set_enrol_samples(0);

  if (!json_path.empty()) {
    // The JSON is written before the table. A failed write returns write_failed's code with the
    // errno of the failed write, and no table is printed.
    if (!fp::tools::write_whole_file(json_path, write_json(chip, n, reports))) {
      return fp::tools::write_failed("fp_realism", json_path, errno);
    }
  }
  fputs(table(chip, n, reports).c_str(), stdout);
  return 0;
}
