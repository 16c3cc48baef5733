// fp_calibrate: trains the verifier models and threshold tables of the
// algorithm library from a corpus of touches (fp_corpus).
//
//   fp_calibrate features --chip ID --images DIR --out FILE
//                         [--variant NAME] [--impostors M] [--jobs J]
//     Extracts every image of DIR (<finger>_<impression>.pgm) with the
//     variant the chip's configuration selects (or NAME), as the trusted
//     application's algorithm wrapper builds, preprocesses and extracts it,
//     and compares template pairs with the decision verifier of the deepest
//     stage of the variant's models (qmx_verifier_tarro: 61 features, or
//     qmx_verifier_vyn: 57). Genuine pairs: every two impressions of one
//     finger, the earlier one stored and the later one the probe; impostor
//     pairs: each impression as the probe against M (default 12) stored
//     impressions of other fingers, drawn by a fixed sequence.
//     FILE holds the features of every pair whose comparison succeeded.
//
//   fp_calibrate candidates --chip ID --images DIR --features FILE --out FILE
//                           [--enrol N] [--templates T] [--probes K] [--jobs J] [--ridge on|off]
//     Impostor candidates as the trusted application meets them. Each finger
//     of DIR is enrolled from its first N impressions (default 20) exactly as
//     fp_eval enrols (the wrapper's enrolment session behind the capture
//     gate), the session requiring T touches (default 16: the rows up to 16
//     templates need fingers holding that many); every later impression is a
//     probe, extracted as identification extracts it, and each enrolled
//     finger meets K (default 1) probes of every other finger, taken in turn.
//     A probe is scored against every template the finger holds with the
//     deepest stage's decision verifier and the set's model, which is fitted
//     from the feature FILE as fit fits it. FILE holds per comparison the
//     finger, the probe, the finger's stored count and every template's
//     score, with a digest of the model: fit refuses a file whose model is
//     not the one its feature files give. With --ridge on, also every
//     template's dense ridge correlation and the probe's quality, so that
//     fit takes a probe rated poor as identification takes it.
//
//   fp_calibrate fit --features FILE [--features FILE ...] --out INC
//                    [--candidates FILE ...] [--shape-z Z] [--scores DIR]
//                    [--check FILE ...] [--tail-ratios FILE]
//     Fits every model set that one of the feature files serves (the first
//     30, 57 or 61 features) and sets its threshold table; writes the
//     library's table source INC (sets without data stay empty); a set with
//     a candidate score file takes its thresholds from it. Z: the
//     standard errors added to the fitted tail shape (default 1). With
//     --scores, DIR/<set>.scores.txt lists every comparison's score under
//     the fitted model (genuine, overlap, probe finger and impression, stored
//     finger and impression, score), and DIR/<set>.check.scores.txt those of
//     the --check files. Each --check file (of other fingers) is scored with
//     the models of its list, and the impostor comparisons each level's
//     one-template threshold admits are printed beside the count its rate
//     allows. --tail-ratios FILE (lines "list ratio", "list ratio slope
//     pivot" or "list ratio slope pivot hold"): the thresholds of the sets a
//     list's feature files train are set on impostor rates that many times
//     the fitted ones, the ratio growing (slope above 0) or falling (below
//     0) as (p / pivot)^-slope below the fitted rate pivot, and held at what
//     it reaches at hold below the fitted rate hold (a falling one needs
//     it; the measured rates are kept as they are where the map scales up;
//     see ImpostorModel::set_ratio); real_folds.py learns them on real
//     fingers. A further line "list board ratio [slope pivot [hold]]" gives
//     the map the board's own impostors ask for through identification: the
//     list's rates are then the larger of the two maps' at every level.
//
//   fp_calibrate attempts --chip ID --images DIR --out FILE [--enrol N] [--jobs J]
//                         [--poses FILE [--full F]] [--places FILE] [--union FILE]
//     The attempts of a folder of touches as fp_eval makes them (N, default
//     16, offered to each enrolment; every touch, the enrolment's too, an
//     impostor probe), one csv line each: the normalised score and, where the
//     candidate reaches the deepest stage, its stored count, combined score,
//     the stage's own level score, the fused score identification reported,
//     the correlation of the best 1, 2, 3 and all templates by score with
//     the level score of each fused through the built tables, and every
//     template's score:correlation, then the attempt's score verified again
//     with one correlation, the correlations the build took for it (one
//     for a probe rated poor), the build's qmx.fusion.evidence_after and the
//     attempt verified again with the best of two and of three correlations
//     (identification's own order and pose: where the build correlates after
//     its first templates, the columns of all its templates above are not
//     the build's rule). For weighing rules of the fused decision
//     (tools/calibrate/fused_rules.py). With --poses FILE, also one line per
//     such attempt in FILE: the correlations of the templates the chip's fused
//     rule takes at other poses (fp_calibrate_poses.h) and the fused level
//     score each would give, taken always or only where the rule's own
//     correlation is below 3000 or 2000 (weighed once: the accuracy record
//     under docs/log/); the
//     full search only for the first F of the rule's templates by score with
//     --full F (default all). With --places FILE, also one line per such
//     attempt in FILE: where each compared template's match places the probe
//     in its group's frame (fp_calibrate_places.h), for weighing how far a
//     candidate's matches agree (weighed once, as above). With
//     --union FILE, one line per attempt in FILE (fp_calibrate_union.h):
//     where it reaches the fused decision, the dense ridge correlation of
//     the union of the best template's group, every template stored with a
//     place there put in the probe's frame from the best template's match
//     through the finger's stored alignments, beside the best's own
//     correlation (0 elsewhere), for weighing that union beside the fused
//     score (weighed once, as above).
//
//   fp_calibrate thresholds --scores FILE [--rows FILE] [--shape-z Z] [--ratio R]
//                           [--slope S --pivot P [--hold H]] [--board MAP]
//     The threshold table of a list of impostor scores (one per line), with
//     the tail fit, printed as text (for checking the fitting); with --rows,
//     lines "n score" give candidates' scores for the rows of n = 1, 2, 4, 8,
//     16 templates, and the scores of FILE are the template comparisons.
//
// The level reading, the tail fit and the model form are described in
// fp_calibrate_fit.h and docs/algorithm-decisions.md.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_calibrate_candidates.h"
#include "fp_calibrate_fit.h"
#include "fp_calibrate_places.h"
#include "fp_calibrate_poses.h"
#include "fp_calibrate_union.h"
#include "fp_eval.h"
#include "fp_ta_config.h"
#include "fp_tool_args.h"
#include "fp_workers.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_match_result.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

using fp::calibrate::FeatureModel;
using fp::calibrate::FitReport;
using fp::calibrate::ImpostorModel;
using fp::calibrate::Sample;

constexpr char kMagic[8] = {'Q', 'M', 'X', 'F', 'E', 'A', 'T', '2'};

// ---- The lists of the library and the sets they serve ----

struct ListName {
  const qmx_verifier_model* const* list;
  const char* name;
  bool tarro;
};
const ListName kLists[] = {
    {qmx_models_tarro_small, "tarro_small", true}, {qmx_models_tarro_6, "tarro_6", true},
    {qmx_models_tarro_7, "tarro_7", true},         {qmx_models_tarro_9, "tarro_9", true},
    {qmx_models_tarro_vesmor, "tarro_vesmor", true}, {qmx_models_vyn_4, "vyn_4", false},
    {qmx_models_vyn_5, "vyn_5", false},            {qmx_models_vyn_6, "vyn_6", false},
    {qmx_models_vyn_7, "vyn_7", false},            {qmx_models_vyn_8, "vyn_8", false},
    {qmx_models_vyn_9, "vyn_9", false},            {qmx_models_vyn_vesmor, "vyn_vesmor", false},
};

// A table set, the feature count of its model and the lists whose features
// train it, in order of preference (the list a shipped configuration uses
// first).
struct SetSource {
  const char* set;
  int count;
  std::vector<const char*> lists;
};
const std::vector<SetSource>& set_sources() {
  static const std::vector<SetSource> sources = {
      {"tarro_small_qor", 30, {"tarro_small", "vyn_4"}}, {"tarro_small_vyn", 57, {"tarro_small", "vyn_4"}},
      {"tarro_small_tarro", 61, {"tarro_small"}},        {"tarro_6_qor", 30, {"vyn_6", "tarro_6"}},
      {"tarro_6_vyn", 57, {"vyn_6", "tarro_6"}},         {"tarro_6_tarro", 61, {"tarro_6"}},
      {"tarro_7_qor", 30, {"tarro_7", "vyn_7"}},         {"tarro_7_vyn", 57, {"tarro_7", "vyn_7"}},
      {"tarro_7_tarro", 61, {"tarro_7"}},                {"tarro_9_qor", 30, {"tarro_9"}},
      {"tarro_9_vyn", 57, {"tarro_9"}},                  {"tarro_9_tarro", 61, {"tarro_9"}},
      {"tarro_vesmor_qor", 30, {"tarro_vesmor", "vyn_vesmor"}},
      {"tarro_vesmor_vyn", 57, {"tarro_vesmor", "vyn_vesmor"}},
      {"tarro_vesmor_tarro", 61, {"tarro_vesmor"}},      {"vyn_5_qor", 30, {"vyn_5"}},
      {"vyn_5_vyn", 57, {"vyn_5"}},                      {"vyn_8_qor", 30, {"vyn_8"}},
      {"vyn_8_vyn", 57, {"vyn_8"}},                      {"vyn_9_qor", 30, {"vyn_9"}},
      {"vyn_9_vyn", 57, {"vyn_9"}},
  };
  return sources;
}

// ---- features ----

struct Image {
  uint32_t finger;
  uint16_t impression;
  std::string path;
  bool posed = false;  // the corpus file gives the touch's pose
  uint32_t finger_seed = 0;
  fp_sim_pose pose{};
};

struct Pair {
  uint32_t probe;  // image indexes
  uint32_t ref;
};

bool list_images(const std::string& dir, std::vector<Image>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    fprintf(stderr, "fp_calibrate: cannot read %s\n", dir.c_str());
    return false;
  }
  while (dirent* e = readdir(d)) {
    unsigned long f = 0, k = 0;
    char tail[8] = {};
    if (sscanf(e->d_name, "%lu_%lu.pg%7s", &f, &k, tail) == 3 && strcmp(tail, "m") == 0 && f <= 0xFFFFFFFFul &&
        k >= 1 && k <= 0xFFFF) {
      out->push_back({static_cast<uint32_t>(f), static_cast<uint16_t>(k), dir + "/" + e->d_name});
    }
  }
  closedir(d);
  std::sort(out->begin(), out->end(), [](const Image& a, const Image& b) {
    return a.finger != b.finger ? a.finger < b.finger : a.impression < b.impression;
  });
  // fp_corpus's pose file, when there is one.
  FILE* f = fopen((dir + "/corpus.csv").c_str(), "r");
  if (f == nullptr) return true;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long finger = 0, k = 0;
    unsigned seed = 0, touch = 0;
    char source[16];
    fp_sim_pose p{};
    if (sscanf(line, "%lu,%lu,%u,%15[a-z],%d,%d,%d,%d,%d,%d,%d,%d,%u", &finger, &k, &seed, source, &p.x_um, &p.y_um,
               &p.rotation_mdeg, &p.distortion, &p.pressure, &p.moisture, &p.contact, &p.noise, &touch) != 13) {
      continue;
    }
    p.touch_seed = touch;
    auto it = std::lower_bound(out->begin(), out->end(), std::make_pair(finger, k), [](const Image& a, auto key) {
      return a.finger != key.first ? a.finger < key.first : a.impression < key.second;
    });
    if (it != out->end() && it->finger == finger && it->impression == k) {
      it->posed = true;
      it->finger_seed = seed;
      it->pose = p;
    }
  }
  fclose(f);
  return true;
}

// Share (percent) of the probe's sensor that the stored touch also saw, from
// the touches' poses on the finger's master print: 255 when unknown.
uint8_t overlap(const Image& probe, const Image& ref, uint16_t rows, uint16_t cols) {
  if (!probe.posed || !ref.posed || probe.finger_seed != ref.finger_seed) return 255;
  fp_finger* f = fp_finger_create(probe.finger_seed);
  if (f == nullptr) return 255;
  constexpr int kGrid = 10;
  int inside = 0;
  for (int i = 0; i < kGrid; ++i) {
    for (int j = 0; j < kGrid; ++j) {
      const double sx = (j + 0.5) * cols / kGrid, sy = (i + 0.5) * rows / kGrid;
      double mx = 0, my = 0, rx = 0, ry = 0;
      fp_finger_touch_to_master(f, &probe.pose, rows, cols, sx, sy, &mx, &my);
      fp_finger_master_to_touch(f, &ref.pose, rows, cols, mx, my, &rx, &ry);
      if (rx >= 0 && ry >= 0 && rx < cols && ry < rows) ++inside;
    }
  }
  fp_finger_release(f);
  return static_cast<uint8_t>(inside * 100 / (kGrid * kGrid));
}

struct Extractor {
  fp_algo_built built{};
  int count = 0;  // features of the deepest decision verifier
  const qmx_verifier_descriptor* verifier = nullptr;
  std::string list;
  uint16_t width = 0, height = 0;
};

bool make_extractor(uint16_t hw_id, const char* variant, Extractor* ex) {
  qsee_log_set_mask(0);
  if (fp_ta_config_init(hw_id) != 0) {
    fprintf(stderr, "fp_calibrate: no configuration for chip 0x%04x\n", hw_id);
    return false;
  }
  // The option row of the chip's sensor size (width first), as the wrapper
  // picks it from the frame.
  uint16_t sensor_rows = 0, sensor_cols = 0;
  const fp_algo_option_t* row = nullptr;
  if (fp_sim_sensor_size(hw_id, &sensor_rows, &sensor_cols)) {
    for (const fp_algo_option_t* r = fp_algo_option_table; r->chip_name != nullptr; ++r) {
      if (r->width == sensor_cols && r->height == sensor_rows) row = r;
    }
  }
  if (row == nullptr) {
    fprintf(stderr, "fp_calibrate: chip 0x%04x has no row in the option table\n", hw_id);
    return false;
  }
  ex->width = static_cast<uint16_t>(row->width);
  ex->height = static_cast<uint16_t>(row->height);
  fp_algo_build(ex->width, ex->height, &ex->built);
  if (ex->built.option != nullptr && variant != nullptr) {
    qmx_algorithm_release(ex->built.algorithm);
    const qmx_algorithm_descriptor* d = select_algo(variant, ex->built.option->sensor_type, 0);
    ex->built.algorithm = create_algorithm(&d, ex->built.option);
  }
  if (ex->built.option == nullptr || ex->built.algorithm == nullptr) {
    fprintf(stderr, "fp_calibrate: cannot build the algorithm of chip 0x%04x\n", hw_id);
    return false;
  }
  const qmx_verifier_model* const* models = qmx_algorithm_get_models(ex->built.algorithm);
  for (const ListName& l : kLists) {
    if (l.list != models) continue;
    ex->list = l.name;
    ex->count = l.tarro ? 61 : 57;
    ex->verifier = l.tarro ? &qmx_verifier_tarro : &qmx_verifier_vyn;
  }
  if (ex->verifier == nullptr) {
    fprintf(stderr, "fp_calibrate: the variant's models are none of the library's lists\n");
    return false;
  }
  return true;
}

// The template of one image, as the wrapper extracts a probe or an
// enrolment touch: preprocessed as the option asks, at the option's dpi.
qmx_template* extract(const Extractor& ex, const Image& image) {
  uint8_t* pixels = nullptr;
  uint32_t w = 0, h = 0;
  if (fp_image_read_file(image.path.c_str(), &pixels, &w, &h) != 0) {
    fprintf(stderr, "fp_calibrate: cannot read %s\n", image.path.c_str());
    return nullptr;
  }
  qmx_template* tpl = nullptr;
  if (w == ex.width && h == ex.height) {
    qmx_context* context = qmx_algorithm_get_context(ex.built.algorithm);
    fp_algo_preprocess_buffer(ex.built.option, context, pixels, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    const uint16_t dpi = static_cast<uint16_t>(ex.built.option->dpi);
    qmx_image* img = qmx_image_create(static_cast<uint16_t>(h), static_cast<uint16_t>(w), dpi, dpi, pixels, 0);
    if (img != nullptr) qmx_algorithm_extract_template(ex.built.algorithm, img, nullptr, &tpl);
    qmx_image_release(img);
  } else {
    fprintf(stderr, "fp_calibrate: %s is %u x %u, the sensor %u x %u\n", image.path.c_str(), w, h, ex.width, ex.height);
  }
  fp_image_free(pixels);
  return tpl;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  const int code = errno;
  if (!fp::tools::close_output(f)) return false;
  if (!ok) errno = code != 0 ? code : EIO;
  return ok;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  fclose(f);
  return true;
}

void put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

extern const char* const kUsage;

// Options "--name value" from argv[2] on, each handed to its handler; what
// it refuses is a usage error that names the option, the value and what is
// allowed (the tools' convention, fp_tool_args.h).
struct OptionHandler {
  const char* name;
  std::function<bool(const char*)> handle;
  const char* allowed;
  bool repeats = false;  // may be given more than once (each value handled)
};
using OptionHandlers = std::vector<OptionHandler>;
// An --out file's folder made and the file tried before the work: false
// after a line naming the path and the reason.
bool output_ready(const std::string& path) {
  std::string error;
  if (fp::tools::check_output_file(path, &error)) return true;
  fprintf(stderr, "fp_calibrate: --out %s\n", error.c_str());
  exit(fp::tools::kWriteExit);
}

fp::tools::Args parse_options(int argc, char** argv, const char* tool, const OptionHandlers& handlers) {
  fp::tools::Args args(tool, kUsage, argc, argv, 2);
  while (args.next()) {
    bool known = false;
    for (const OptionHandler& h : handlers) {
      if (!args.option(h.name, h.repeats)) continue;
      known = true;
      if (!h.handle(args.value())) args.bad(h.allowed);
      break;
    }
    if (!known) args.unknown();
  }
  return args;
}

// "a chip of the board: 0x0415 (88 x 112), ...".
const char* chip_choices() {
  static const std::string text = "a chip of the board: " + fp::tools::board_chip_list();
  return text.c_str();
}
constexpr const char* kJobs = "a whole number from 1 to 256";

int cmd_features(int argc, char** argv) {
  uint64_t hw = 0, impostors = 12, jobs = fp::tools::default_jobs();
  std::string images, out;
  const char* variant = nullptr;
  const OptionHandlers options = {
      {"--chip", [&](const char* v) { return parse_u64(v, 0xFFFF, &hw) && fp_sim_sensor_size(static_cast<uint16_t>(hw), nullptr, nullptr); }, chip_choices()},
      {"--images", [&](const char* v) { return images = v, true; }, "a folder"},
      {"--out", [&](const char* v) { return out = v, true; }, "a file"},
      {"--variant", [&](const char* v) { return variant = v, true; }, "a variant's name"},
      {"--impostors", [&](const char* v) { return parse_u64(v, 100000, &impostors); }, "a whole number from 0 to 100000"},
      {"--jobs", [&](const char* v) { return parse_u64(v, 256, &jobs) && jobs >= 1; }, kJobs},
  };
  const fp::tools::Args args = parse_options(argc, argv, "fp_calibrate features", options);
  args.need(hw != 0, "--chip");
  args.need(!images.empty(), "--images");
  args.need(!out.empty(), "--out");
  if (!output_ready(out)) return 1;
  Extractor ex;
  if (!make_extractor(static_cast<uint16_t>(hw), variant, &ex)) return 1;
  std::vector<Image> list;
  if (!list_images(images, &list)) return 1;
  if (list.size() < 4) {
    fprintf(stderr, "fp_calibrate: %s holds too few images\n", images.c_str());
    return 1;
  }
  const std::string work = out + ".work";
  mkdir(work.c_str(), 0777);
  // Templates, one file each.
  bool ok = fp::tools::run_workers("fp_calibrate features: extracting", static_cast<uint32_t>(list.size()), static_cast<uint32_t>(jobs),
                                   [&](uint32_t, uint32_t i) {
                                     qmx_template* tpl = extract(ex, list[i]);
                                     std::vector<uint8_t> b;
                                     if (tpl != nullptr) {
                                       put32(&b, qmx_template_get_type(tpl));
                                       const uint8_t* data = qmx_template_get_data(tpl);
                                       b.insert(b.end(), data, data + qmx_template_get_size(tpl));
                                     }
                                     qmx_template_release(tpl);
                                     return write_file(work + "/t" + std::to_string(i), b.data(), b.size());
                                   });
  if (!ok) return 1;
  // Pairs.
  std::vector<Pair> pairs;
  std::vector<std::pair<uint32_t, uint32_t>> fingers;  // first image, count
  for (uint32_t i = 0; i < list.size();) {
    uint32_t j = i;
    while (j < list.size() && list[j].finger == list[i].finger) ++j;
    fingers.push_back({i, j - i});
    i = j;
  }
  for (const auto& f : fingers) {
    for (uint32_t a = 0; a < f.second; ++a) {
      for (uint32_t b = a + 1; b < f.second; ++b) pairs.push_back({f.first + b, f.first + a});
    }
  }
  if (fingers.size() > 1) {
    for (uint32_t probe = 0; probe < list.size(); ++probe) {
      uint64_t state = mix(0x1A7E5 ^ (static_cast<uint64_t>(probe) << 20));
      for (uint64_t k = 0; k < impostors; ++k) {
        uint32_t ref = 0;
        do {
          state = mix(state);
          ref = static_cast<uint32_t>(state % list.size());
        } while (list[ref].finger == list[probe].finger);
        pairs.push_back({probe, ref});
      }
    }
  }
  const uint32_t chunk = 512;
  const uint32_t chunks = static_cast<uint32_t>((pairs.size() + chunk - 1) / chunk);
  std::vector<qmx_template*> cache(list.size(), nullptr);
  auto get_template = [&](uint32_t i) -> qmx_template* {
    if (cache[i] == nullptr) {
      std::vector<uint8_t> b;
      if (read_file(work + "/t" + std::to_string(i), &b) && b.size() > 4) {
        cache[i] = qmx_template_create(get32(b.data()), b.data() + 4, static_cast<uint32_t>(b.size() - 4));
      }
    }
    return cache[i];
  };
  qmx_context* context = qmx_algorithm_get_context(ex.built.algorithm);
  ok = fp::tools::run_workers("fp_calibrate features: comparing", chunks, static_cast<uint32_t>(jobs), [&](uint32_t, uint32_t c) {
    std::vector<uint8_t> b;
    const size_t end = std::min(pairs.size(), static_cast<size_t>(c + 1) * chunk);
    for (size_t i = static_cast<size_t>(c) * chunk; i < end; ++i) {
      qmx_template* a = get_template(pairs[i].ref);
      qmx_template* p = get_template(pairs[i].probe);
      uint16_t* features = nullptr;
      uint8_t count = 0;
      qmx_transform* transform = nullptr;
      int rc = a != nullptr && p != nullptr ? ex.verifier->match(context, a, p, &features, &count, &transform) : -1;
      if (rc == 0 && (count != ex.count || features == nullptr)) rc = -2;
      b.push_back(rc == 0 ? 1 : 0);
      const Image& pi = list[pairs[i].probe];
      const Image& ri = list[pairs[i].ref];
      b.push_back(rc == 0 && pi.finger == ri.finger ? overlap(pi, ri, ex.height, ex.width) : 255);
      for (int k = 0; k < ex.count; ++k) put16(&b, rc == 0 ? features[k] : 0);
      tee_heap_free(features);  // the library allocates on the platform heap
      qmx_transform_release(transform);
    }
    return write_file(work + "/p" + std::to_string(c), b.data(), b.size());
  });
  if (!ok) return 1;
  std::vector<uint8_t> file(kMagic, kMagic + 8);
  char name[32] = {};
  snprintf(name, sizeof name, "%s", ex.list.c_str());
  file.insert(file.end(), name, name + 32);
  put32(&file, static_cast<uint32_t>(ex.count));
  put32(&file, static_cast<uint32_t>(hw));
  const size_t count_at = file.size();
  put32(&file, 0);
  uint32_t records = 0, genuine = 0, failed = 0;
  for (uint32_t c = 0; c < chunks; ++c) {
    std::vector<uint8_t> b;
    if (!read_file(work + "/p" + std::to_string(c), &b)) return 1;
    const size_t stride = 2 + 2 * static_cast<size_t>(ex.count);
    for (size_t k = 0; k * stride < b.size(); ++k) {
      const Pair& pr = pairs[static_cast<size_t>(c) * chunk + k];
      if (b[k * stride] == 0) {
        ++failed;
        continue;
      }
      put32(&file, list[pr.probe].finger);
      put16(&file, list[pr.probe].impression);
      put32(&file, list[pr.ref].finger);
      put16(&file, list[pr.ref].impression);
      file.push_back(b[k * stride + 1]);
      file.insert(file.end(), b.begin() + static_cast<long>(k * stride + 2), b.begin() + static_cast<long>((k + 1) * stride));
      ++records;
      if (list[pr.probe].finger == list[pr.ref].finger) ++genuine;
    }
    remove((work + "/p" + std::to_string(c)).c_str());
  }
  for (uint32_t i = 0; i < list.size(); ++i) remove((work + "/t" + std::to_string(i)).c_str());
  rmdir(work.c_str());
  for (int i = 0; i < 4; ++i) file[count_at + static_cast<size_t>(i)] = static_cast<uint8_t>(records >> (8 * i));
  if (!write_file(out, file.data(), file.size())) {
    return fp::tools::write_failed("fp_calibrate", out, errno);
  }
  fprintf(stderr, "%s: list %s, %zu images of %zu fingers, %u genuine and %u impostor comparisons, %u failed\n",
          out.c_str(), ex.list.c_str(), list.size(), fingers.size(), genuine, records - genuine, failed);
  return 0;
}

// ---- fit ----

struct FeatureFile {
  std::string list;
  int count = 0;
  uint32_t hw = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> values;  // every record's features, decoded and aligned
  std::vector<Sample> samples;
};

bool load_features(const std::string& path, FeatureFile* f) {
  if (!read_file(path, &f->bytes) || f->bytes.size() < 52 || memcmp(f->bytes.data(), kMagic, 8) != 0) {
    fprintf(stderr, "fp_calibrate: %s is not a feature file\n", path.c_str());
    return false;
  }
  const uint8_t* p = f->bytes.data();
  f->list.assign(reinterpret_cast<const char*>(p + 8), strnlen(reinterpret_cast<const char*>(p + 8), 32));
  f->count = static_cast<int>(get32(p + 40));
  f->hw = get32(p + 44);
  const uint32_t records = get32(p + 48);
  const size_t stride = 13 + 2 * static_cast<size_t>(f->count);
  if ((f->count != 57 && f->count != 61) || f->bytes.size() != 52 + stride * records) {
    fprintf(stderr, "fp_calibrate: %s is truncated or damaged\n", path.c_str());
    return false;
  }
  // Features are little-endian 16-bit values at odd offsets in the file:
  // decode them into an array of their own before anything points at them.
  const size_t n = static_cast<size_t>(f->count);
  f->values.resize(n * records);
  for (uint32_t r = 0; r < records; ++r) {
    const uint8_t* rec = p + 52 + stride * r;
    uint16_t* values = f->values.data() + n * r;
    for (size_t k = 0; k < n; ++k) values[k] = static_cast<uint16_t>(rec[13 + 2 * k] | rec[14 + 2 * k] << 8);
    f->samples.push_back({values, get32(rec) == get32(rec + 6), rec[12],
                          get32(rec), static_cast<uint16_t>(rec[4] | rec[5] << 8),
                          static_cast<uint16_t>(rec[10] | rec[11] << 8), get32(rec + 6)});
  }
  return true;
}

// The feature files that train a set: every file of the first of its lists
// that has any.
std::vector<const FeatureFile*> files_of_set(const SetSource& s,
                                             const std::vector<std::unique_ptr<FeatureFile>>& files) {
  std::vector<const FeatureFile*> from;
  for (const char* l : s.lists) {
    for (const auto& f : files) {
      if (f->list == l && (from.empty() || from[0]->list == l)) from.push_back(f.get());
    }
  }
  return from;
}

// The set's model fitted on the comparisons of its files (gathered into
// *samples; *chips names their chips).
FeatureModel fit_set(const SetSource& s, const std::vector<const FeatureFile*>& from, double shape_z,
                     std::vector<Sample>* samples, std::string* chips, FitReport* rep) {
  for (const FeatureFile* f : from) {
    samples->insert(samples->end(), f->samples.begin(), f->samples.end());
    char chip[16];
    snprintf(chip, sizeof chip, "%s0x%04x", chips->empty() ? "" : ", ", f->hw);
    *chips += chip;
  }
  return fp::calibrate::fit_model(*samples, s.count, 1, s.count == 30, 50000, shape_z, rep);
}

void write_rows(FILE* out, const std::string& set, const FeatureModel& m) {
  fprintf(out, "constexpr qmx_feature_model k_%s_features[%zu] = {\n", set.c_str(), m.rows.size());
  for (size_t i = 0; i < m.rows.size(); ++i) {
    const qmx_feature_model& r = m.rows[i];
    fprintf(out, "    {%u, %u, %u, %u, %d, %d},  // f%zu\n", r.min, r.max, r.mean, r.scale, r.w1, r.w2, i);
  }
  fprintf(out, "};\n");
}

void write_table(FILE* out, const std::string& set, const fp::calibrate::Table t) {
  fprintf(out, "constexpr qmx_threshold_table k_%s_thresholds = {\n", set.c_str());
  for (int r = 0; r < fp::calibrate::kRows; ++r) {
    fprintf(out, "    {");
    for (int l = 0; l < fp::calibrate::kLevels; ++l) fprintf(out, "%s%u", l ? ", " : "", t[r][l]);
    fprintf(out, "},  // %d\n", fp::calibrate::kRowCounts[r]);
  }
  fprintf(out, "};\n");
}

// A number in lo .. hi (above lo, not at it, when open_below).
bool parse_in(const char* v, double lo, double hi, bool open_below, double* out) {
  char* end = nullptr;
  errno = 0;
  const double x = strtod(v, &end);
  if (errno != 0 || end == v || *end != '\0' || !(x <= hi && (open_below ? x > lo : x >= lo))) return false;
  *out = x;
  return true;
}

// A tail ratio: 1/64 to 10^6; its growth towards the deep levels: 0 to 0.9;
// the fitted rate below which it grows: above 0, at most 1.
bool parse_ratio(const char* v, double* out) { return parse_in(v, fp::calibrate::kMinTailRatio, 1e6, false, out); }
bool parse_slope(const char* v, double* out) {
  return parse_in(v, fp::calibrate::kMinTailSlope, fp::calibrate::kMaxTailSlope, false, out);
}
// The fitted rate below which the ratio is held: above 0, at most 1 (and at
// most the pivot, checked with it).
bool parse_hold(const char* v, double* out) { return parse_in(v, 0.0, 1.0, true, out); }

// A map that falls towards the deep levels is carried no further than the
// rate it was measured down to: a slope below 0 needs a hold, at most the
// pivot.
bool tail_shape_ok(const fp::calibrate::TailShape& t) {
  return (t.slope >= 0.0 || t.hold > 0.0) && t.hold <= t.pivot;
}
bool parse_pivot(const char* v, double* out) { return parse_in(v, 0.0, 1.0, true, out); }

// A map: "ratio", "ratio slope pivot" or "ratio slope pivot hold"
// (fp::calibrate::TailShape, each number as its option takes it).
bool parse_tail_map(const char* text, fp::calibrate::TailShape* out) {
  char value[64], slope[64], pivot[64], hold[64], extra[2];
  const int n = sscanf(text, "%63s %63s %63s %63s %1s", value, slope, pivot, hold, extra);
  fp::calibrate::TailShape t;
  if (!((n == 1 || n == 3 || n == 4) && parse_ratio(value, &t.ratio) &&
        (n == 1 || (parse_slope(slope, &t.slope) && parse_pivot(pivot, &t.pivot))) &&
        (n != 4 || parse_hold(hold, &t.hold)) && tail_shape_ok(t))) {
    return false;
  }
  *out = t;
  return true;
}

// The tail ratios of lists (real_folds.py writes them): lines "list MAP"
// (parse_tail_map; fp::calibrate::TailRatio), and for a list a line "list
// board MAP" (its board map, on either side of the list's line), '#' starts
// a comment. False with a message naming the line that is not one.
bool read_tail_ratios(const std::string& path, std::map<std::string, fp::calibrate::TailRatio>* out) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    fprintf(stderr, "fp_calibrate: cannot read %s\n", path.c_str());
    return false;
  }
  char line[256];
  int number = 0;
  bool ok = true;
  std::map<std::string, fp::calibrate::TailShape> boards;
  std::map<std::string, int> board_lines;
  while (ok && fgets(line, sizeof line, f) != nullptr) {
    ++number;
    if (strchr(line, '\n') == nullptr && !feof(f)) {
      ok = false;
      break;
    }
    char* hash = strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    char name[64];
    int used = 0;
    if (sscanf(line, "%63s%n", name, &used) != 1) continue;
    const char* rest = line + used;
    char word[8];
    int more = 0;
    const bool board = sscanf(rest, " %7s%n", word, &more) == 1 && strcmp(word, "board") == 0;
    if (board) rest += more;
    fp::calibrate::TailRatio t;
    ok = parse_tail_map(rest, &t) &&
         (board ? boards.emplace(name, t).second && board_lines.emplace(name, number).second
                : out->emplace(name, t).second);
  }
  fclose(f);
  // A board map stands beside a list's own: one without it names nothing
  // the fit would use.
  for (const auto& [name, shape] : boards) {
    if (!ok) break;
    const auto list = out->find(name);
    if (list == out->end()) {
      ok = false;
      number = board_lines[name];
    } else {
      list->second.board = shape;
    }
  }
  if (!ok) {
    fprintf(stderr,
            "fp_calibrate: %s line %d is not \"list ratio\", \"list ratio slope pivot\" or \"list ratio slope "
            "pivot hold\" (ratio 1/64 to 1e6, slope -0.9 to 0.9, below 0 only with a hold, pivot above 0 and at "
            "most 1, hold above 0 and at most the pivot, each list once), nor the same after \"list board\" for a "
            "list of the file, once\n",
            path.c_str(), number);
  }
  return ok;
}

// The standard errors added to the tail's shape: 0 .. 10.
bool parse_shape_z(const char* v, double* out) { return parse_in(v, 0.0, 10.0, false, out); }

bool parse_switch(const char* v, bool* out) {
  if (strcmp(v, "on") != 0 && strcmp(v, "off") != 0) return false;
  *out = strcmp(v, "on") == 0;
  return true;
}

// One line per comparison: genuine (1 or 0), overlap, probe finger and
// impression, stored finger and impression, score; for looking at a fit
// from outside.
bool write_scores(const std::string& dir, const std::string& name, const std::vector<Sample>& samples,
                  const FeatureModel& model) {
  const std::string path = dir + "/" + name + ".scores.txt";
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    fp::tools::write_failed("fp_calibrate", path, errno);
    return false;
  }
  for (const Sample& x : samples) {
    fprintf(f, "%d %u %u %u %u %u %u\n", x.genuine ? 1 : 0, x.overlap, x.probe_finger, x.probe_impression,
            x.ref_finger, x.ref_impression, fp::calibrate::model_score(model, x.features));
  }
  if (fp::tools::close_output(f)) return true;
  fp::tools::write_failed("fp_calibrate", path, errno);
  return false;
}

// The impostor comparisons of a feature file that the model's one-template
// row admits at each level, against the count the level's rate allows.
void check_table(const char* set, const FeatureFile& f, const FeatureModel& model, const fp::calibrate::Table table) {
  std::vector<uint16_t> imp;
  for (const Sample& x : f.samples) {
    if (!x.genuine) imp.push_back(fp::calibrate::model_score(model, x.features));
  }
  fprintf(stderr, "%-20s check on %zu impostor comparisons of 0x%04x: admitted (allowed)", set, imp.size(), f.hw);
  for (int level = 6; level < fp::calibrate::kLevels; level += 2) {
    size_t hit = 0;
    for (uint16_t v : imp) hit += v > table[0][level] ? 1 : 0;
    fprintf(stderr, " L%d %zu (%.2g)", level, hit, fp::calibrate::level_far(level) * static_cast<double>(imp.size()));
  }
  fprintf(stderr, "\n");
}

// ---- candidates ----

constexpr char kCandidateMagic[8] = {'Q', 'M', 'X', 'C', 'A', 'N', 'D', '1'};
// The same with every template's dense ridge correlation after its scores
// (fp_calibrate candidates --ridge): the candidates of a fusion model.
constexpr char kRidgeCandidateMagic[8] = {'Q', 'M', 'X', 'C', 'A', 'N', 'R', '1'};
// The same with the probe's quality in each record (the byte after the
// template count), so that the fit takes a probe rated poor as
// identification does. Written by the candidates command; a file of the
// version before reads as one whose probes none is rated poor, the fit it
// gave then.
constexpr char kRatedCandidateMagic[8] = {'Q', 'M', 'X', 'C', 'A', 'N', 'R', '2'};
constexpr size_t kCandidateHeader = 8 + 32 + 8 + 4 + 4 + 4 + 4 + 4;
// A record's fixed part: finger, probe finger, probe impression, stored
// count, template count, and in the rated version the probe's quality.
constexpr size_t kRecordHead = 12;
constexpr size_t kRatedRecordHead = 13;

// One probe against one enrolled finger: the score of each aligned template
// in store order.
struct CandidateRecord {
  uint32_t finger;  // the enrolled finger
  uint32_t probe_finger;
  uint16_t probe_impression;
  uint8_t stored;   // the finger's stored template count
  std::vector<uint16_t> scores;
  std::vector<uint16_t> ridge;  // ridge files: each template's ridge correlation
  uint8_t quality = 0;  // the probe's quality (rated files; 0: not known, not rated poor)
};

struct CandidateFile {
  std::string path;
  std::string set;
  uint64_t digest = 0;
  uint32_t hw = 0;
  uint32_t enrol = 0;      // touches offered to each enrolment
  uint32_t templates = 0;  // touches each enrolment required
  uint32_t fingers = 0;    // fingers enrolled
  bool ridge = false;      // a file of a fusion's candidates
  bool rated = false;      // its records carry the probe's quality
  std::vector<CandidateRecord> records;
  std::vector<uint16_t> pairs;  // every template's score
  std::vector<uint32_t> pair_probes;  // the probe of each (finger << 16 | impression)

  // Combined scores of the candidates holding at least 1, 2, 4, 8, 16
  // aligned templates, over the first that many.
  void row_scores(std::vector<uint16_t> rows[fp::calibrate::kMeasuredRows]) const {
    for (const CandidateRecord& c : records) {
      for (int r = 0; r < fp::calibrate::kMeasuredRows; ++r) {
        const uint32_t n = static_cast<uint32_t>(fp::calibrate::kRowCounts[r]);
        if (c.scores.size() >= n) rows[r].push_back(fp::calibrate::candidate_score(c.scores.data(), n, n));
      }
    }
  }
};

bool load_candidates(const std::string& path, CandidateFile* f) {
  std::vector<uint8_t> b;
  if (!read_file(path, &b) || b.size() < kCandidateHeader ||
      (memcmp(b.data(), kCandidateMagic, 8) != 0 && memcmp(b.data(), kRidgeCandidateMagic, 8) != 0 &&
       memcmp(b.data(), kRatedCandidateMagic, 8) != 0)) {
    fprintf(stderr, "fp_calibrate: %s is not a candidate score file\n", path.c_str());
    return false;
  }
  const uint8_t* p = b.data();
  f->rated = memcmp(b.data(), kRatedCandidateMagic, 8) == 0;
  f->ridge = f->rated || memcmp(b.data(), kRidgeCandidateMagic, 8) == 0;
  const size_t per_template = f->ridge ? 4 : 2;
  const size_t head = f->rated ? kRatedRecordHead : kRecordHead;
  f->path = path;
  f->set.assign(reinterpret_cast<const char*>(p + 8), strnlen(reinterpret_cast<const char*>(p + 8), 32));
  f->digest = get32(p + 40) | static_cast<uint64_t>(get32(p + 44)) << 32;
  f->hw = get32(p + 48);
  f->enrol = get32(p + 52);
  f->templates = get32(p + 56);
  f->fingers = get32(p + 60);
  const uint32_t records = get32(p + 64);
  size_t at = kCandidateHeader;
  for (uint32_t i = 0; i < records; ++i) {
    if (b.size() - at < head) break;
    CandidateRecord c{get32(p + at), get32(p + at + 4), static_cast<uint16_t>(p[at + 8] | p[at + 9] << 8), p[at + 10],
                      {}, {}, f->rated ? p[at + 12] : uint8_t{0}};
    const size_t count = p[at + 11];
    at += head;
    if (b.size() - at < per_template * count) break;
    for (size_t k = 0; k < count; ++k) c.scores.push_back(static_cast<uint16_t>(p[at + 2 * k] | p[at + 2 * k + 1] << 8));
    at += 2 * count;
    for (size_t k = 0; f->ridge && k < count; ++k) {
      c.ridge.push_back(static_cast<uint16_t>(p[at + 2 * k] | p[at + 2 * k + 1] << 8));
    }
    if (f->ridge) at += 2 * count;
    f->pairs.insert(f->pairs.end(), c.scores.begin(), c.scores.end());
    f->pair_probes.insert(f->pair_probes.end(), c.scores.size(), c.probe_finger << 16 | c.probe_impression);
    f->records.push_back(std::move(c));
  }
  if (f->records.size() != records || at != b.size()) {
    fprintf(stderr, "fp_calibrate: %s is truncated or damaged\n", path.c_str());
    return false;
  }
  return true;
}

// The tail map a set's rates were scaled by, as a comment that goes on the
// line before it (nothing for the fitted rates as they are).
void write_tail_note(FILE* out, const fp::calibrate::TailRatio& tail) {
  if (tail.slope != 0.0 && tail.hold > 0.0) {
    fprintf(out, ";\n// fitted impostor rates p times %.4g, below p = %.4g times %.4g (p / %.4g)^%.4g,\n"
                 "// below p = %.4g times what that reaches there (the tail ratio of real fingers,\n"
                 "// tools/calibrate/real_folds.py)",
            tail.ratio, tail.pivot, tail.ratio, tail.pivot, -tail.slope, tail.hold);
  } else if (tail.slope != 0.0) {
    fprintf(out, ";\n// fitted impostor rates p times %.4g, below p = %.4g times %.4g (p / %.4g)^-%.4g\n"
                 "// (the tail ratio of real fingers, tools/calibrate/real_folds.py)",
            tail.ratio, tail.pivot, tail.ratio, tail.pivot, tail.slope);
  } else if (tail.ratio != 1.0) {
    fprintf(out, ";\n// fitted impostor rates times %.4g (the tail ratio of real fingers,\n"
                 "// tools/calibrate/real_folds.py)",
            tail.ratio);
  }
  if (tail.has_board()) {
    const fp::calibrate::TailShape& b = tail.board;
    fprintf(out, ";\n// each rate at least what the board's own impostors ask for through\n"
                 "// identification: p times %.4g",
            b.ratio);
    if (b.slope != 0.0) {
      fprintf(out, ", below p = %.4g times %.4g (p / %.4g)^%.4g", b.pivot, b.ratio, b.pivot, -b.slope);
    }
    if (b.slope != 0.0 && b.hold > 0.0) fprintf(out, ",\n// below p = %.4g times what that reaches there", b.hold);
    fprintf(out, " (real_folds.py --board)");
  }
}

// ---- fusion with the dense ridge correlation ----

// The sets whose lists' configurations can store part 'R' (qmx_models.cpp's
// fusion records).
constexpr const char* kRidgeSets[] = {"tarro_6_vyn", "tarro_9_tarro", "tarro_7_tarro"};

struct FusionReport {
  double gain_log2 = 0;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double spread_of(const std::vector<double>& v) {
  if (v.size() < 2) return 1;
  double m = 0;
  for (double x : v) m += x;
  m /= static_cast<double>(v.size());
  double ss = 0;
  for (double x : v) ss += (x - m) * (x - m);
  return std::max(1.0, std::sqrt(ss / static_cast<double>(v.size() - 1)));
}

// The fusion model's two rows at a gain: the combined score (0..65535) and
// the ridge correlation's score (0..10000), each centred at `centre` and
// spread by `spread` / gain, linear weights alike.
FeatureModel fusion_rows(const double centre[2], const double spread[2], double gain_log2) {
  FeatureModel m;
  m.flag = 1;
  const uint16_t top[2] = {65535, 10000};
  for (int i = 0; i < 2; ++i) {
    const double scale = std::min(4.0e9, std::max(1.0, spread[i] / std::exp2(gain_log2) * 65536.0));
    m.rows.push_back(qmx_feature_model{0, top[i], static_cast<uint32_t>(std::lround(centre[i] * 65536.0)),
                                       static_cast<uint32_t>(std::lround(scale)), 1024, 0});
  }
  return m;
}

using fp::calibrate::EvidenceRule;

// The fused candidate rows and template comparisons of a ridge candidate
// file under a fusion model, and its table. A row of n templates fuses its
// combined score with the correlation the rule takes of its first n
// templates for that candidate's probe, as identification takes it (one
// correlation where the probe is rated poor).
fp::calibrate::CandidateFit fusion_table(const CandidateFile& cand, const FeatureModel& m, double shape_z,
                                         const fp::calibrate::TailRatio& tail, const EvidenceRule& rule,
                                         fp::calibrate::Table table) {
  std::vector<uint16_t> pairs;
  std::vector<uint16_t> rows[fp::calibrate::kMeasuredRows];
  for (const CandidateRecord& c : cand.records) {
    for (size_t k = 0; k < c.scores.size(); ++k) {
      const uint16_t v[2] = {c.scores[k], c.ridge[k]};
      pairs.push_back(fp::calibrate::model_score(m, v));
    }
    for (int r = 0; r < fp::calibrate::kMeasuredRows; ++r) {
      const uint32_t n = static_cast<uint32_t>(fp::calibrate::kRowCounts[r]);
      if (c.scores.size() < n) continue;
      const uint16_t v[2] = {fp::calibrate::candidate_score(c.scores.data(), n, n),
                             fp::calibrate::candidate_evidence(c.scores.data(), c.ridge.data(), n, rule, c.quality)};
      rows[r].push_back(fp::calibrate::model_score(m, v));
    }
  }
  return fp::calibrate::candidate_table(pairs, cand.pair_probes, rows, shape_z, table, tail);
}

// The fused candidates' rule as the variants that decide with the list
// configure it (the most templates any of them compares before taking the
// correlation, the most it correlates, the lowest quality it passes on):
// each the side that gives an impostor the more evidence, so that the
// tables hold for every variant. Read from the variants, not from a chip: a
// process keeps the configuration of its first chip.
bool list_evidence_rule(const std::string& list, EvidenceRule* rule) {
  const qmx_verifier_model* const* models = nullptr;
  for (const ListName& l : kLists) {
    if (list == l.name) models = l.list;
  }
  if (models == nullptr) return false;
  *rule = EvidenceRule{};
  bool first = true;
  for (const fp_algo_variant* v = fp_algo_variants(); v->variant != nullptr; ++v) {
    qmx_algorithm* a = v->constructor != nullptr && v->constructor->create != nullptr ? v->constructor->create(nullptr)
                                                                                     : nullptr;
    if (a == nullptr) continue;
    if (qmx_algorithm_get_models(a) == models) {
      const EvidenceRule own = fp::calibrate::evidence_rule(qmx_algorithm_get_context(a));
      rule->after = std::max(rule->after, own.after);
      rule->top = std::max(rule->top, own.top);
      rule->pass_on = first ? own.pass_on : std::min(rule->pass_on, own.pass_on);
      first = false;
    }
    qmx_algorithm_release(a);
  }
  return true;
}

// Equal weights, each score normalised on the impostor template comparisons
// (median and standard deviation), as the fusion was measured on real
// fingers; one gain puts the deepest cell (64 templates, level 27, the
// fitted rates alone) near 50,000 as the models' own gain does.
FusionReport fit_fusion(const CandidateFile& cand, double shape_z, const fp::calibrate::TailRatio& tail,
                        const EvidenceRule& rule, FeatureModel* out, fp::calibrate::Table table) {
  std::vector<double> r, q;
  for (const CandidateRecord& c : cand.records) {
    for (size_t k = 0; k < c.scores.size(); ++k) {
      r.push_back(c.scores[k]);
      q.push_back(c.ridge[k]);
    }
  }
  const double centre[2] = {median_of(r), median_of(q)};
  const double spread[2] = {spread_of(r), spread_of(q)};
  double lo = -8, hi = 8;
  for (int step = 0; step < 24; ++step) {
    const double mid = (lo + hi) / 2;
    fp::calibrate::Table t;
    fusion_table(cand, fusion_rows(centre, spread, mid), shape_z, fp::calibrate::TailRatio{}, rule, t);
    const uint16_t deepest = t[fp::calibrate::kRows - 1][fp::calibrate::kLevels - 1];
    if (deepest == 0xFFFF || deepest > 50000) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  *out = fusion_rows(centre, spread, lo);
  fusion_table(cand, *out, shape_z, tail, rule, table);
  FusionReport rep;
  rep.gain_log2 = lo;
  return rep;
}

int cmd_fit(int argc, char** argv) {
  std::vector<std::string> paths;
  std::vector<std::string> check_paths;
  std::vector<std::unique_ptr<CandidateFile>> candidate_files;
  std::string out_path, scores_dir;
  double shape_z = fp::calibrate::kTailShapeZ;
  std::vector<std::string> candidate_paths;
  std::string ratios_path;
  const OptionHandlers options = {
      {"--features", [&](const char* v) { return paths.push_back(v), true; }, "a file", fp::tools::Args::kRepeats},
      {"--tail-ratios", [&](const char* v) { return ratios_path = v, true; }, "a file"},
      {"--out", [&](const char* v) { return out_path = v, true; }, "a file"},
      {"--scores", [&](const char* v) { return scores_dir = v, true; }, "a folder"},
      {"--shape-z", [&](const char* v) { return parse_shape_z(v, &shape_z); }, "a number"},
      {"--check", [&](const char* v) { return check_paths.push_back(v), true; }, "a file", fp::tools::Args::kRepeats},
      {"--candidates", [&](const char* v) { return candidate_paths.push_back(v), true; }, "a file", fp::tools::Args::kRepeats},
  };
  const fp::tools::Args args = parse_options(argc, argv, "fp_calibrate fit", options);
  args.need(!paths.empty(), "--features");
  args.need(!out_path.empty(), "--out");
  if (!output_ready(out_path)) return 1;
  std::map<std::string, fp::calibrate::TailRatio> ratios;
  if (!ratios_path.empty() && !read_tail_ratios(ratios_path, &ratios)) return 1;
  for (const std::string& path : candidate_paths) {
    candidate_files.push_back(std::make_unique<CandidateFile>());
    if (!load_candidates(path.c_str(), candidate_files.back().get())) return 1;
  }
  std::vector<std::unique_ptr<FeatureFile>> files;
  for (const std::string& p : paths) {
    files.push_back(std::make_unique<FeatureFile>());
    if (!load_features(p, files.back().get())) return 1;
  }
  std::vector<std::unique_ptr<FeatureFile>> checks;
  for (const std::string& p : check_paths) {
    checks.push_back(std::make_unique<FeatureFile>());
    if (!load_features(p, checks.back().get())) return 1;
  }
  std::string body;
  std::string sets_line;
  std::map<std::string, std::pair<FeatureModel, std::string>> fitted;  // set: its model and list
  FILE* out = fopen((out_path + ".tmp").c_str(), "w");
  if (out == nullptr) {
    return fp::tools::write_failed("fp_calibrate", out_path + ".tmp", errno);
  }
  fprintf(out,
          "// Feature-model rows and threshold tables of the shipped verifier models.\n"
          "//\n"
          "// GENERATED by fp_calibrate fit from the feature files of the synthetic\n"
          "// training corpus -- do not edit by hand. Regenerate byte for byte with\n"
          "//   cmake --build --preset default --target gen_model_tables\n"
          "// (corpus, features and fit; see tools/calibrate/README.md), or from the\n"
          "// checked-in feature files alone with\n"
          "//   cmake --build --preset default --target fit_model_tables\n"
          "//\n"
          "// One line per table set: QMX_MODEL_SET(name, rows, thresholds), where rows\n"
          "// names a const qmx_feature_model array of the set's score type (30, 57 or\n"
          "// 61 rows) and thresholds a const qmx_threshold_table (rows for 1, 2, 4, 8,\n"
          "// 16, 32 and 64 templates, levels 0 to 27), each defined above its line, or\n"
          "// nullptr for a set no corpus trains. The 21 sets serve the twelve model\n"
          "// lists; the lists of vyn_4, vyn_6, vyn_7 and vyn_vesmor use the qor and vyn\n"
          "// sets of tarro_small, tarro_6, tarro_7 and tarro_vesmor.\n"
          "//\n"
          "// Levels: level L admits an impostor candidate with probability at most\n"
          "// 2^(-N(L) / 2048), N the level scale (level 3k: 10^-k; 14: 1/50,000;\n"
          "// 22: about 1/20,000,000; 27: about 10^-9); deep levels from the fitted\n"
          "// generalized Pareto tail of the impostor scores, its shape one bound\n"
          "// above the estimate%s\n",
          candidate_files.empty()
              ? " (see tools/calibrate/fp_calibrate_fit.h)."
              : ". Sets with enrolled candidates: rows 1 to 16 from\n"
                "// the scores of impostor candidates holding that many templates, rows\n"
                "// 32 and 64 from row 16 by the union bound; other sets: row n from the\n"
                "// single comparisons by the union bound n P(s > t) (see\n"
                "// tools/calibrate/fp_calibrate_fit.h).");
  for (const SetSource& s : set_sources()) {
    std::vector<const FeatureFile*> from = files_of_set(s, files);
    if (from.empty()) {
      fprintf(out, "QMX_MODEL_SET(%s, nullptr, nullptr)\n", s.set);
      continue;
    }
    FitReport rep;
    std::vector<Sample> samples;
    std::string chips;
    const FeatureModel model = fit_set(s, from, shape_z, &samples, &chips, &rep);
    std::vector<uint16_t> imp, gen;
    for (const Sample& x : samples) (x.genuine ? gen : imp).push_back(fp::calibrate::model_score(model, x.features));
    if (!scores_dir.empty() && !write_scores(scores_dir, s.set, samples, model)) return 1;
    ImpostorModel im(imp, shape_z);
    const auto found = ratios.find(from[0]->list);
    const fp::calibrate::TailRatio tail = found != ratios.end() ? found->second : fp::calibrate::TailRatio{};
    im.set_ratio(tail);
    fp::calibrate::Table table;
    fprintf(out, "\n// %s: %d features from list %s (chips %s): %zu genuine and %zu impostor\n"
                 "// comparisons, %d features used",
            s.set, s.count, from[0]->list.c_str(), chips.c_str(), rep.genuine, rep.impostor, rep.used_features);
    write_tail_note(out, tail);
    const CandidateFile* cand = nullptr;
    for (const auto& c : candidate_files) {
      if (c->set == s.set && !c->ridge) cand = c.get();
    }
    fitted[s.set] = {model, from[0]->list};
    if (cand != nullptr) {
      if (cand->digest != fp::calibrate::model_digest(model)) {
        fprintf(stderr,
                "fp_calibrate: %s was scored with another model of %s than the feature files give; run "
                "fp_calibrate candidates again with them\n",
                cand->path.c_str(), s.set);
        fclose(out);
        remove((out_path + ".tmp").c_str());
        return 1;
      }
      std::vector<uint16_t> rows[fp::calibrate::kMeasuredRows];
      cand->row_scores(rows);
      const fp::calibrate::CandidateFit cf =
          fp::calibrate::candidate_table(cand->pairs, cand->pair_probes, rows, shape_z, table, tail);
      fprintf(out, ".\n// Thresholds from %zu impostor comparisons of %u enrolled fingers (0x%04x,\n"
                   "// %u touches offered, %u required) with touches of other fingers: tail\n"
                   "// shape %.4f (estimate %.4f) from %zu template comparisons, the error\n"
                   "// from the %zu probes among its %.0f tail scores.\n",
              cand->records.size(), cand->fingers, cand->hw, cand->enrol, cand->templates, cf.pairs.tail_shape(),
              cf.pairs.fitted_shape(), cand->pairs.size(), cf.pairs.tail_groups(),
              cf.pairs.tail_share() * static_cast<double>(cand->pairs.size()));
      for (int r = 0; r < fp::calibrate::kRows; ++r) {
        const int src = cf.source[r];
        if (src == r) {
          const ImpostorModel& m = cf.rows[static_cast<size_t>(r)];
          fprintf(out, "// Row %d: %zu candidates, tail from %.0f (share %.5f), sigma %.1f.\n",
                  fp::calibrate::kRowCounts[r], m.size(), m.tail_start(), m.tail_share(), m.tail_sigma());
        } else if (src >= 0) {
          fprintf(out, "// Row %d: row %d's candidates times %d.\n", fp::calibrate::kRowCounts[r],
                  fp::calibrate::kRowCounts[src], fp::calibrate::kRowCounts[r] / fp::calibrate::kRowCounts[src]);
        } else {
          fprintf(out, "// Row %d: too few candidates; the template comparisons times %d.\n",
                  fp::calibrate::kRowCounts[r], fp::calibrate::kRowCounts[r]);
        }
      }
    } else {
      fp::calibrate::threshold_table(im, table);
      fprintf(out, "; tail from %.0f (share %.5f), sigma %.1f,\n// shape %.4f (estimate %.4f).\n",
              im.tail_start(), im.tail_share(), im.tail_sigma(), im.tail_shape(), im.fitted_shape());
    }
    write_rows(out, s.set, model);
    write_table(out, s.set, table);
    fprintf(out, "QMX_MODEL_SET(%s, k_%s_features, &k_%s_thresholds)\n", s.set, s.set, s.set);
    // What one comparison achieves on the training pairs.
    auto frr = [&](int level) {
      size_t miss = 0;
      for (uint16_t g : gen) miss += g <= table[0][level] ? 1 : 0;
      return gen.empty() ? 0.0 : 100.0 * static_cast<double>(miss) / static_cast<double>(gen.size());
    };
    // In percent, as the FRR beside it and every rate a person reads.
    auto far = [&](int level) {
      size_t hit = 0;
      for (uint16_t g : imp) hit += g > table[0][level] ? 1 : 0;
      return imp.empty() ? 0.0 : 100.0 * static_cast<double>(hit) / static_cast<double>(imp.size());
    };
    // A candidate of every earlier impression of the finger against its last
    // one (the library's combined score and decision), as a rough view of
    // an enrolled finger.
    std::map<uint32_t, std::vector<uint16_t>> last;
    std::map<uint32_t, uint16_t> last_impression;
    for (const Sample& x : samples) {
      if (!x.genuine) continue;
      uint16_t& k = last_impression[x.probe_finger];
      if (x.probe_impression > k) k = x.probe_impression;
    }
    for (const Sample& x : samples) {
      if (x.genuine && x.probe_impression == last_impression[x.probe_finger]) {
        last[x.probe_finger].push_back(fp::calibrate::model_score(model, x.features));
      }
    }
    auto candidate_frr = [&](int level) {
      size_t miss = 0;
      for (auto& [finger, v] : last) {
        const uint32_t n = static_cast<uint32_t>(v.size());
        const uint16_t combined = fp::calibrate::candidate_score(v.data(), n, n);
        int32_t decision = 0;
        qmx_verifier_decision(nullptr, combined, n, level, &table, &decision, nullptr);
        miss += decision == 1 ? 0 : 1;
      }
      return last.empty() ? 0.0 : 100.0 * static_cast<double>(miss) / static_cast<double>(last.size());
    };
    fprintf(stderr,
            "%-20s %zu gen %zu imp, newton %d, gain 2^%.2f; one template: FRR %.1f/%.1f/%.1f %% at levels "
            "6/14/22, FAR %.2g/%.2g %% at 6/14 (stated %.2g/%.2g %%); candidate of the earlier touches: FRR "
            "%.1f/%.1f/%.1f %% at 14/22/27\n",
            s.set, rep.genuine, rep.impostor, rep.iterations, rep.gain_log2, frr(6), frr(14), frr(22), far(6),
            far(14), 100.0 * fp::calibrate::level_far(6), 100.0 * fp::calibrate::level_far(14), candidate_frr(14),
            candidate_frr(22), candidate_frr(27));
    for (const auto& c : checks) {
      if (c->list != from[0]->list) continue;
      check_table(s.set, *c, model, table);
      if (!scores_dir.empty() && !write_scores(scores_dir, std::string(s.set) + ".check", c->samples, model)) return 1;
    }
  }
  fprintf(out, "\n// Fusions of the deepest sets of the lists that store part 'R' with the\n"
               "// dense ridge correlation: QMX_RIDGE_SET(set, rows, thresholds). Rows: the\n"
               "// candidate's combined score and the correlation's score at its best\n"
               "// template, each centred at the impostor candidates' median and spread by\n"
               "// their standard deviation, weighted alike; thresholds set on the fused\n"
               "// scores of impostor candidates enrolled with the part (fp_calibrate\n"
               "// candidates --ridge on), as the set's own.\n");
  for (const char* set : kRidgeSets) {
    const CandidateFile* cand = nullptr;
    for (const auto& c : candidate_files) {
      if (c->set == set && c->ridge) cand = c.get();
    }
    const auto model = fitted.find(set);
    if (cand == nullptr || model == fitted.end()) {
      fprintf(out, "QMX_RIDGE_SET(%s, nullptr, nullptr)\n", set);
      continue;
    }
    if (cand->digest != fp::calibrate::model_digest(model->second.first)) {
      fprintf(stderr, "fp_calibrate: %s was scored with another model of %s than the feature files give; run "
                      "fp_calibrate candidates --ridge on again with them\n", cand->path.c_str(), set);
      fclose(out);
      remove((out_path + ".tmp").c_str());
      return 1;
    }
    const std::string list = model->second.second + "_ridge";
    const auto found = ratios.find(list);
    const fp::calibrate::TailRatio tail = found != ratios.end() ? found->second : fp::calibrate::TailRatio{};
    FeatureModel fusion;
    fp::calibrate::Table table;
    EvidenceRule rule;
    if (!list_evidence_rule(model->second.second, &rule)) {
      fprintf(stderr, "fp_calibrate: list %s of %s is not known\n", model->second.second.c_str(), set);
      fclose(out);
      remove((out_path + ".tmp").c_str());
      return 1;
    }
    const FusionReport rep = fit_fusion(*cand, shape_z, tail, rule, &fusion, table);
    const std::string name = std::string(set) + "_ridge";
    fprintf(out, "\n// %s with the ridge correlation (list %s): %zu impostor candidates of %u\n"
                 "// enrolled fingers (0x%04x), %zu template comparisons; gain 2^%.2f",
            set, list.c_str(), cand->records.size(), cand->fingers, cand->hw, cand->pairs.size(), rep.gain_log2);
    if (rule.after > 0) fprintf(out, ";\n// the correlation at the best of the first %u templates", rule.after);
    if (rule.top > 1) fprintf(out, ";\n// the best correlation of the %u templates of highest score", rule.top);
    // Only a rule of more than one correlation takes fewer for a poor probe.
    if (cand->rated && rule.top > 1) {
      size_t poor = 0;
      for (const CandidateRecord& c : cand->records) poor += qmx_quality_rated_poor(c.quality, rule.pass_on) ? 1 : 0;
      fprintf(out, ";\n// one correlation for the %zu candidates whose probe is rated poor (quality below %d)", poor,
              rule.pass_on);
    }
    write_tail_note(out, tail);
    fprintf(out, ".\n");
    write_rows(out, name, fusion);
    write_table(out, name, table);
    fprintf(out, "QMX_RIDGE_SET(%s, k_%s_features, &k_%s_thresholds)\n", set, name.c_str(), name.c_str());
    fprintf(stderr, "%-20s fused with the ridge correlation: %zu candidates, gain 2^%.2f\n", set,
            cand->records.size(), rep.gain_log2);
  }
  if (!fp::tools::close_output(out) || rename((out_path + ".tmp").c_str(), out_path.c_str()) != 0) {
    return fp::tools::write_failed("fp_calibrate", out_path, errno);
  }
  return 0;
}

// The chip's configuration and a folder of its touches that allows the
// protocol with `enrol` enrolment touches; false with a message.
bool load_cut(const char* command, uint64_t hw, const std::string& images, uint64_t enrol, fp::eval::Chip* chip,
              fp::eval::Corpus* corpus) {
  std::string error;
  if (!fp::eval::setup_chip(static_cast<uint16_t>(hw), chip, &error) ||
      !fp::eval::load_folder(images, chip->width, chip->height, corpus, &error) ||
      !fp::eval::check_protocol(*corpus, static_cast<int>(enrol), &error)) {
    fprintf(stderr, "fp_calibrate %s: %s\n", command, error.c_str());
    return false;
  }
  return true;
}

// fp_calibrate candidates: enrols the corpus's fingers as the trusted
// application does and scores touches of other fingers against them.
int cmd_candidates(int argc, char** argv) {
  uint64_t hw = 0, enrol = 20, templates = 16, per_finger = 1, jobs = fp::tools::default_jobs();
  std::string images, out, features;
  bool ridge = false;
  const OptionHandlers options = {
      {"--chip", [&](const char* v) { return parse_u64(v, 0xFFFF, &hw) && fp_sim_sensor_size(static_cast<uint16_t>(hw), nullptr, nullptr); }, chip_choices()},
      {"--images", [&](const char* v) { return images = v, true; }, "a folder"},
      {"--features", [&](const char* v) { return features = v, true; }, "a file"},
      {"--out", [&](const char* v) { return out = v, true; }, "a file"},
      {"--enrol", [&](const char* v) { return parse_u64(v, 255, &enrol) && enrol >= 1; }, "a whole number from 1 to 255"},
      {"--templates", [&](const char* v) { return parse_u64(v, 30, &templates) && templates >= 1; }, "a whole number from 1 to 30"},
      {"--probes", [&](const char* v) { return parse_u64(v, 1000, &per_finger) && per_finger >= 1; }, "a whole number from 1 to 1000"},
      {"--jobs", [&](const char* v) { return parse_u64(v, 256, &jobs) && jobs >= 1; }, kJobs},
      {"--ridge", [&](const char* v) { return parse_switch(v, &ridge); }, "on or off"},
  };
  const fp::tools::Args args = parse_options(argc, argv, "fp_calibrate candidates", options);
  // Off: fingers and probes without part 'R', decided by the stage's own
  // tables whatever the configuration says (the candidates of those tables);
  // on: with it, and every template's ridge correlation kept.
  fp_algo_set_ridge_part(ridge ? 1 : 0);
  args.need(hw != 0, "--chip");
  args.need(!images.empty(), "--images");
  args.need(!features.empty(), "--features");
  args.need(!out.empty(), "--out");
  if (!output_ready(out)) return 1;
  // The model of the set the deepest stage decides with, fitted as fit
  // fits it.
  std::vector<std::unique_ptr<FeatureFile>> files;
  files.push_back(std::make_unique<FeatureFile>());
  if (!load_features(features, files.back().get())) return 1;
  const SetSource* set = nullptr;
  for (const SetSource& s : set_sources()) {
    if (s.count == files[0]->count && s.lists[0] == files[0]->list) set = &s;
  }
  if (set == nullptr) {
    fprintf(stderr, "fp_calibrate: no set of list %s decides with %d features\n", files[0]->list.c_str(),
            files[0]->count);
    return 1;
  }
  std::vector<Sample> samples;
  std::string chips;
  FitReport rep;
  fprintf(stderr, "fitting the model of %s\n", set->set);
  const FeatureModel model = fit_set(*set, files_of_set(*set, files), fp::calibrate::kTailShapeZ, &samples, &chips,
                                     &rep);
  fp::eval::Chip chip;
  fp::eval::Corpus corpus;
  if (!load_cut("candidates", hw, images, enrol, &chip, &corpus)) return 1;
  // The session requires `templates` touches (the wrapper's enrolment-count
  // property), so that fingers hold as many templates as the rows need, as a
  // finger grows to by its updates; `enrol` touches are offered.
  fp::eval::set_enrol_samples(static_cast<int>(std::min(templates, enrol)));
  {
    fp_algo_built built{};
    fp_algo_build(static_cast<int32_t>(chip.width), static_cast<int32_t>(chip.height), &built);
    const char* list = nullptr;
    if (built.algorithm != nullptr) {
      for (const ListName& l : kLists) {
        if (l.list == qmx_algorithm_get_models(built.algorithm)) list = l.name;
      }
    }
    fp_algo_unbuild(&built, nullptr, nullptr);
    if (list == nullptr || files[0]->list != list) {
      fprintf(stderr, "fp_calibrate: chip 0x%04x does not verify with list %s\n", chip.hw_id, files[0]->list.c_str());
      return 1;
    }
  }
  const uint32_t fingers = static_cast<uint32_t>(corpus.fingers.size());
  const std::string work = out + ".work";
  mkdir(work.c_str(), 0777);
  // Enrolments, one file each: the packed template, or nothing.
  bool ok = fp::tools::run_workers("fp_calibrate candidates: enrolling", fingers, static_cast<uint32_t>(jobs), [&](uint32_t, uint32_t g) {
    fp::eval::EnrolTimes times;
    const fp::eval::EnrolOutcome e =
        fp::eval::enrol_finger(chip, corpus, corpus.fingers[g], static_cast<int>(enrol), &times);
    return write_file(work + "/e" + std::to_string(g), e.packed.data(), e.packed.size());
  });
  std::vector<std::vector<uint8_t>> enrolled(fingers);
  uint32_t enrolled_count = 0;
  for (uint32_t g = 0; ok && g < fingers; ++g) {
    ok = read_file(work + "/e" + std::to_string(g), &enrolled[g]);
    enrolled_count += enrolled[g].empty() ? 0 : 1;
    remove((work + "/e" + std::to_string(g)).c_str());
  }
  if (!ok) return 1;
  // Probes: each finger's touches after its enrolment's; each enrolled
  // finger meets `per_finger` of them from every other finger, taken in
  // turn so that every touch serves.
  struct Probe {
    uint32_t finger;
    uint32_t index;
  };
  std::vector<Probe> probes;
  for (uint32_t f = 0; f < fingers; ++f) {
    for (size_t k = enrol; k < corpus.fingers[f].impressions.size(); ++k) probes.push_back({f, static_cast<uint32_t>(k)});
  }
  ok = fp::tools::run_workers("fp_calibrate candidates: scoring", static_cast<uint32_t>(probes.size()), static_cast<uint32_t>(jobs),
                              [&](uint32_t, uint32_t i) {
    const Probe& p = probes[i];
    const fp::eval::Finger& pf = corpus.fingers[p.finger];
    const uint32_t spare = static_cast<uint32_t>(pf.impressions.size() - enrol);
    std::vector<uint8_t> b;
    fp_algo_built built{};
    qmx_template* probe = nullptr;
    if (fp::eval::extract_probe(chip, corpus, pf.impressions[p.index], &built, &probe) == fp::eval::Status::Ok) {
      std::vector<uint16_t> scores, evidence;
      const uint8_t quality = fp::calibrate::probe_quality(probe);
      for (uint32_t g = 0; g < fingers; ++g) {
        if (g == p.finger || enrolled[g].empty()) continue;
        // This touch meets finger g when it is one of the per_finger taken
        // in turn from position (g + finger) among the spare touches.
        const uint32_t offset = (p.index - static_cast<uint32_t>(enrol) + spare - (g + p.finger) % spare) % spare;
        if (offset >= per_finger) continue;
        uint32_t stored = 0;
        if (!fp::calibrate::score_candidate(built.algorithm, model, enrolled[g], probe, &scores, &stored,
                                            ridge ? &evidence : nullptr) ||
            scores.size() > 255) {
          continue;
        }
        put32(&b, g);
        put32(&b, p.finger);
        put16(&b, static_cast<uint16_t>(pf.impressions[p.index].number));
        b.push_back(static_cast<uint8_t>(std::min<uint32_t>(stored, 255)));
        b.push_back(static_cast<uint8_t>(scores.size()));
        if (ridge) b.push_back(quality);
        for (uint16_t v : scores) put16(&b, v);
        for (uint16_t v : evidence) put16(&b, v);
      }
    }
    qmx_template_release(probe);
    fp_algo_unbuild(&built, nullptr, nullptr);
    return write_file(work + "/s" + std::to_string(i), b.data(), b.size());
  });
  if (!ok) return 1;
  const char* magic = ridge ? kRatedCandidateMagic : kCandidateMagic;
  const size_t head = ridge ? kRatedRecordHead : kRecordHead;
  std::vector<uint8_t> file(magic, magic + 8);
  char name[32] = {};
  snprintf(name, sizeof name, "%s", set->set);
  file.insert(file.end(), name, name + 32);
  const uint64_t digest = fp::calibrate::model_digest(model);
  put32(&file, static_cast<uint32_t>(digest));
  put32(&file, static_cast<uint32_t>(digest >> 32));
  put32(&file, static_cast<uint32_t>(hw));
  put32(&file, static_cast<uint32_t>(enrol));
  put32(&file, static_cast<uint32_t>(std::min(templates, enrol)));
  put32(&file, enrolled_count);
  const size_t count_at = file.size();
  put32(&file, 0);
  uint32_t records = 0;
  for (uint32_t i = 0; i < probes.size(); ++i) {
    std::vector<uint8_t> b;
    if (!read_file(work + "/s" + std::to_string(i), &b)) return 1;
    for (size_t at = 0; at + head <= b.size(); at += head + (ridge ? 4 : 2) * static_cast<size_t>(b[at + 11])) ++records;
    file.insert(file.end(), b.begin(), b.end());
    remove((work + "/s" + std::to_string(i)).c_str());
  }
  rmdir(work.c_str());
  for (int i = 0; i < 4; ++i) file[count_at + static_cast<size_t>(i)] = static_cast<uint8_t>(records >> (8 * i));
  if (!write_file(out, file.data(), file.size())) {
    return fp::tools::write_failed("fp_calibrate", out, errno);
  }
  fprintf(stderr, "%s: set %s, %u of %u fingers enrolled, %u impostor candidate comparisons\n", out.c_str(), set->set,
          enrolled_count, fingers, records);
  return 0;
}

// ---- attempts ----

// An attempt verified again with the correlations of `with_top` templates
// for its fused candidate (qmx.fusion.evidence_top; the build's other
// settings as they are): its score, the best of every stage's as the
// attempt's own, and how many templates' correlations the configuration
// took for this probe (one for a probe rated poor). With one correlation, a
// build that compares every template before it correlates scores a rule of
// the best of k templates max(score_1, its level with k): the earlier
// stages' part is the same under every rule, and one correlation gives the
// fused part's least. A build that correlates after its first templates
// takes them in the order the earlier stages ranked them, which the
// template columns do not hold: its rules are read from these
// verifications. False when the verification fails.
bool verified_with_top(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed, qmx_template* probe,
                       int32_t with_top, int32_t* score, int32_t* taken) {
  qmx_context* context = qmx_algorithm_get_context(algorithm);
  const int32_t top = qmx_fusion_evidence_top(context);
  fp_template_handle finger = nullptr;
  if (templateUnPack(packed.data(), static_cast<uint32_t>(packed.size()), &finger) != 0) return false;
  qmx_match_result* result = nullptr;
  int rc = qmx_context_set_int(context, "qmx.fusion.evidence_top", with_top);
  if (rc == 0) rc = qmx_algorithm_verify_template_result(algorithm, finger, 1, probe, QMX_LEVEL_SCORE_ONLY, &result);
  const bool restored = qmx_context_set_int(context, "qmx.fusion.evidence_top", top) == 0;
  const bool ok = rc == 0 && result != nullptr && restored;
  if (ok) {
    *score = result->score;
    *taken = qmx_fusion_evidence_taken(top, qmx_quality_rated_poor(result->quality, qmx_quality_passon(context)));
  }
  qmx_match_result_release(result);
  templateDelete(finger);
  return ok;
}

// The correlations at other poses of the templates a fused candidate's rule
// takes (fp_calibrate_poses.h) and the fused level score of each option: a
// second pose taken always or only where the rule's correlation at the
// deepest stage's pose is below 3000 or 2000, the evidence the better of the
// two. Columns (after probe, finger, kind, stored, combined): the rule's
// correlation at the deepest stage's pose and its level score; then per option
// (before, wide, link, link3, full) the level score always, below 3000 and
// below 2000; the level score at the stage before's pose alone; then the
// templates taken, "deepest:before:wide:link:link3:full"
// each.
std::string pose_columns(qmx_algorithm* algorithm, const FeatureModel& fusion, const qmx_threshold_table* table,
                         const std::vector<uint8_t>& packed, qmx_template* probe, const std::vector<uint16_t>& scores,
                         uint32_t stored, uint16_t combined, uint32_t full, fp::calibrate::PoseCosts* costs) {
  qmx_context* context = qmx_algorithm_get_context(algorithm);
  const uint32_t after = static_cast<uint32_t>(qmx_fusion_evidence_after(context));
  const uint32_t top = static_cast<uint32_t>(qmx_fusion_evidence_top(context));
  std::vector<fp::calibrate::TemplatePoses> t;
  if (!fp::calibrate::score_poses(algorithm, packed, probe, scores, after, top, full, &t, costs)) return ",,\n";
  auto level = [&](uint16_t evidence) {
    const uint16_t values[2] = {combined, evidence};
    return qmx_level_score(fp::calibrate::model_score(fusion, values), stored, table);
  };
  uint16_t deepest = 0;
  for (const auto& p : t) {
    if (p.taken) deepest = std::max(deepest, p.deepest);
  }
  std::string text = "," + std::to_string(deepest) + "," + std::to_string(level(deepest));
  uint16_t fused[5] = {0, 0, 0, 0, 0};
  uint16_t before = 0;
  for (const auto& p : t) {
    if (!p.taken) continue;
    before = std::max(before, p.before);
    const uint16_t other[5] = {p.before, p.wide, p.link, p.link3, p.oracle};
    for (int o = 0; o < 5; ++o) fused[o] = std::max({fused[o], p.deepest, other[o]});
  }
  for (int o = 0; o < 5; ++o) {
    for (uint16_t below : {uint16_t{65535}, uint16_t{3000}, uint16_t{2000}}) {
      text += "," + std::to_string(level(deepest < below ? fused[o] : deepest));
    }
  }
  text += "," + std::to_string(level(before)) + ",";
  bool first = true;
  for (const auto& p : t) {
    if (!p.taken) continue;
    char cell[96];
    snprintf(cell, sizeof cell, "%s%u:%u:%u:%u:%u:%u", first ? "" : ";", p.deepest, p.before, p.wide, p.link, p.link3,
             p.oracle);
    text += cell;
    first = false;
  }
  return text + "\n";
}

// The workers' parts WORK/<prefix><n> appended to *text, each without its
// last line from '#' on, which goes to *tails without the '#' (empty where
// a part has none); the parts are removed. False when one cannot be read.
bool join_parts(const std::string& work, const char* prefix, uint32_t parts, std::string* text,
                std::vector<std::string>* tails) {
  for (uint32_t gi = 0; gi < parts; ++gi) {
    const std::string name = work + "/" + prefix + std::to_string(gi);
    std::vector<uint8_t> b;
    if (!read_file(name, &b)) return false;
    const std::string part(b.begin(), b.end());
    const size_t mark = part.rfind('#');
    *text += part.substr(0, mark);
    tails->push_back(mark == std::string::npos ? std::string() : part.substr(mark + 1));
    remove(name.c_str());
  }
  return true;
}

// The pose file from the workers' parts, and the mean thread CPU time of each
// search on stderr (each part's last line, "#ms:count;..." per search).
bool write_pose_file(const std::string& path, const std::string& work, uint32_t parts) {
  std::string text = "probe,finger,kind,n,combined,deepest,level";
  for (const char* o : {"before", "wide", "link", "link3", "full"}) {
    for (const char* when : {"", "_3000", "_2000"}) text += std::string(",") + o + when;
  }
  text += ",before_only,taken\n";
  fp::calibrate::PoseCosts total;
  std::vector<std::string> tails;
  if (!join_parts(work, "p", parts, &text, &tails)) return false;
  for (const std::string& tail : tails) {
    const char* at = tail.c_str();
    for (int k = 0; k < 5 && at != nullptr; ++k) {
      double ms = 0;
      unsigned long long count = 0;
      if (sscanf(at, "%lf:%llu", &ms, &count) != 2) break;
      total.ms[k] += ms;
      total.count[k] += count;
      at = strchr(at, ';');
      if (at != nullptr) ++at;
    }
  }
  const char* names[5] = {"narrow correlation", "wide correlation", "linked correlation", "full search",
                          "stage chain of a template"};
  for (int k = 0; k < 5; ++k) {
    if (total.count[k] > 0) {
      fprintf(stderr, "%s: %.3f ms thread CPU, the mean of %llu\n", names[k], total.ms[k] / total.count[k],
              static_cast<unsigned long long>(total.count[k]));
    }
  }
  if (!write_file(path, text.data(), text.size())) {
    fp::tools::write_failed("fp_calibrate", path, errno);
    return false;
  }
  return true;
}

// The places file from the workers' parts, and the mean thread CPU time of
// turning an attempt's matches into places on stderr (each part's last line,
// "#ms:attempts").
bool write_place_file(const std::string& path, const std::string& work, uint32_t parts) {
  std::string text = fp::calibrate::kPlacesHeader;
  double ms = 0;
  unsigned long long count = 0;
  std::vector<std::string> tails;
  if (!join_parts(work, "q", parts, &text, &tails)) return false;
  for (const std::string& tail : tails) {
    double part_ms = 0;
    unsigned part_count = 0;
    if (sscanf(tail.c_str(), "%lf:%u", &part_ms, &part_count) == 2) {
      ms += part_ms;
      count += part_count;
    }
  }
  if (count > 0) {
    fprintf(stderr, "places of an attempt's templates: %.4f ms thread CPU, the mean of %llu attempts\n", ms / count,
            count);
  }
  if (!write_file(path, text.data(), text.size())) {
    fp::tools::write_failed("fp_calibrate", path, errno);
    return false;
  }
  return true;
}

// The union file from the workers' parts, and the mean thread CPU time of
// the unions of an attempt beyond its best correlation on stderr (each
// part's last line, "#all_ms:nearest_ms:attempts").
bool write_union_file(const std::string& path, const std::string& work, uint32_t parts) {
  std::string text = fp::calibrate::kUnionHeader;
  double all_ms = 0, nearest_ms = 0;
  unsigned long long count = 0;
  std::vector<std::string> tails;
  if (!join_parts(work, "u", parts, &text, &tails)) return false;
  for (const std::string& tail : tails) {
    double a = 0, b = 0;
    unsigned long long c = 0;
    if (sscanf(tail.c_str(), "%lf:%lf:%llu", &a, &b, &c) == 3) {
      all_ms += a;
      nearest_ms += b;
      count += c;
    }
  }
  if (count > 0) {
    fprintf(stderr,
            "union of an attempt's linked templates beyond the best correlation: %.4f ms thread CPU (every linked "
            "template), %.4f ms (the %u nearest, at most), the mean of %llu attempts\n",
            all_ms / count, nearest_ms / count, fp::calibrate::kUnionNearest, count);
  }
  if (!write_file(path, text.data(), text.size())) {
    fp::tools::write_failed("fp_calibrate", path, errno);
    return false;
  }
  return true;
}

// fp_calibrate attempts: a folder of touches verified as fp_eval verifies
// them (every touch, the enrolment's too, an impostor probe), and for every
// attempt whose candidate reaches the deepest stage each template's score
// and ridge correlation there, so that rules of the fused decision can be
// weighed on the same attempts without verifying them again.
int cmd_attempts(int argc, char** argv) {
  uint64_t hw = 0, enrol = 16, jobs = fp::tools::default_jobs();
  std::string images, out;
  std::string poses, places, unions;
  uint64_t full = 255;
  const OptionHandlers options = {
      {"--poses", [&](const char* v) { return poses = v, true; }, "a file"},
      {"--places", [&](const char* v) { return places = v, true; }, "a file"},
      {"--union", [&](const char* v) { return unions = v, true; }, "a file"},
      {"--full", [&](const char* v) { return parse_u64(v, 255, &full); }, "a whole number from 0 to 255"},
      {"--chip", [&](const char* v) { return parse_u64(v, 0xFFFF, &hw) && fp_sim_sensor_size(static_cast<uint16_t>(hw), nullptr, nullptr); }, chip_choices()},
      {"--images", [&](const char* v) { return images = v, true; }, "a folder"},
      {"--out", [&](const char* v) { return out = v, true; }, "a file"},
      {"--enrol", [&](const char* v) { return parse_u64(v, 255, &enrol) && enrol >= 1; }, "a whole number from 1 to 255"},
      {"--jobs", [&](const char* v) { return parse_u64(v, 256, &jobs) && jobs >= 1; }, kJobs},
  };
  const fp::tools::Args args = parse_options(argc, argv, "fp_calibrate attempts", options);
  args.need(hw != 0, "--chip");
  args.need(!images.empty(), "--images");
  args.need(!out.empty(), "--out");
  if (!output_ready(out) || (!poses.empty() && !output_ready(poses)) || (!places.empty() && !output_ready(places)) ||
      (!unions.empty() && !output_ready(unions))) {
    return 1;
  }
  fp::eval::Chip chip;
  fp::eval::Corpus corpus;
  if (!load_cut("attempts", hw, images, enrol, &chip, &corpus)) return 1;
  const fp::eval::Results results =
      fp::eval::run(chip, corpus, static_cast<int>(enrol), static_cast<int>(jobs), "fp_calibrate attempts", true);
  const int deepest = results.stage_count - 1;
  if (deepest < 0) return 1;
  // The deepest stage's model and its fusion, as identification holds them.
  FeatureModel model, fusion;
  const qmx_threshold_table* stage_table = nullptr;
  const qmx_threshold_table* fused_table = nullptr;
  {
    fp_algo_built built{};
    fp_algo_build(static_cast<int32_t>(chip.width), static_cast<int32_t>(chip.height), &built);
    const qmx_verifier_model* f = built.algorithm != nullptr ? qmx_algorithm_deepest_fusion(built.algorithm) : nullptr;
    if (f != nullptr && f->fuses != nullptr) {
      fusion.rows.assign(f->feature_model, f->feature_model + f->score_type);
      fusion.flag = f->model_flag;
      model.rows.assign(f->fuses->feature_model, f->fuses->feature_model + f->fuses->score_type);
      model.flag = f->fuses->model_flag;
      stage_table = f->fuses->thresholds;
      fused_table = f->thresholds;
    }
    fp_algo_unbuild(&built, nullptr, nullptr);
  }
  if (fusion.rows.empty() || stage_table == nullptr || fused_table == nullptr) {
    fprintf(stderr, "fp_calibrate attempts: chip 0x%04x's deepest stage has no trained fusion\n", chip.hw_id);
    return 1;
  }
  // The attempts by probe touch.
  std::map<std::pair<int, int>, std::vector<size_t>> by_probe;
  for (size_t i = 0; i < results.attempts.size(); ++i) {
    const fp::eval::Attempt& a = results.attempts[i];
    by_probe[{a.probe_finger, a.probe_number}].push_back(i);
  }
  std::vector<std::vector<size_t>> groups;
  for (auto& g : by_probe) groups.push_back(g.second);
  const std::string work = out + ".work";
  mkdir(work.c_str(), 0777);
  const uint32_t tops[] = {1, 2, 3, 255};
  std::vector<fp::calibrate::PoseCosts> pose_costs(groups.size());
  std::vector<fp::calibrate::UnionCosts> union_costs(groups.size());
  bool ok = fp::tools::run_workers("fp_calibrate attempts: scoring", static_cast<uint32_t>(groups.size()), static_cast<uint32_t>(jobs),
                                   [&](uint32_t, uint32_t gi) {
    std::string text, pose_text, place_text, union_text;
    double place_ms = 0;
    uint32_t placed = 0;
    const fp::eval::Attempt& first = results.attempts[groups[gi][0]];
    const fp::eval::Finger& pf = corpus.fingers[static_cast<size_t>(first.probe_finger)];
    fp_algo_built built{};
    qmx_template* probe = nullptr;
    const bool extracted =
        fp::eval::extract_probe(chip, corpus, pf.impressions[static_cast<size_t>(first.probe_number - 1)], &built,
                                &probe) == fp::eval::Status::Ok;
    const fp::calibrate::PlaceFrame frame =
        extracted ? fp::calibrate::place_frame(built.algorithm, static_cast<uint16_t>(built.option->dpi),
                                               static_cast<uint16_t>(chip.height), static_cast<uint16_t>(chip.width))
                  : fp::calibrate::PlaceFrame{};
    bool failed = false;
    for (size_t i : groups[gi]) {
      const fp::eval::Attempt& a = results.attempts[i];
      char line[512];
      snprintf(line, sizeof line, "%s_%d,%s,%s,%s,%d", pf.label.c_str(), a.probe_number,
               corpus.fingers[static_cast<size_t>(a.finger)].label.c_str(), a.genuine ? "genuine" : "impostor",
               fp::eval::status_name(a.status), a.score);
      text += line;
      if (!unions.empty()) {
        snprintf(line, sizeof line, "%s_%d,%s,%s,%d,", pf.label.c_str(), a.probe_number,
                 corpus.fingers[static_cast<size_t>(a.finger)].label.c_str(), a.genuine ? "genuine" : "impostor",
                 a.score);
        union_text += line;
      }
      std::vector<uint16_t> scores, ridge;
      uint32_t stored = 0;
      if (extracted && a.status == fp::eval::Status::Ok && a.stage_score[deepest] >= 0 &&
          fp::calibrate::score_candidate(built.algorithm, model,
                                         results.enrolments[static_cast<size_t>(a.finger)].packed, probe, &scores,
                                         &stored, &ridge) &&
          !scores.empty()) {
        const uint32_t n = static_cast<uint32_t>(scores.size());
        const uint16_t combined = fp::calibrate::candidate_score(scores.data(), n, stored);
        snprintf(line, sizeof line, ",%u,%u,%u,%u", stored, combined, qmx_level_score(combined, stored, stage_table),
                 a.stage_score[deepest]);
        text += line;
        for (uint32_t top : tops) {
          const uint16_t evidence = fp::calibrate::fused_evidence(scores.data(), ridge.data(), n, top);
          const uint16_t values[2] = {combined, evidence};
          snprintf(line, sizeof line, ",%u,%u", evidence,
                   qmx_level_score(fp::calibrate::model_score(fusion, values), stored, fused_table));
          text += line;
        }
        text += ",";
        for (uint32_t k = 0; k < n; ++k) {
          snprintf(line, sizeof line, "%s%u:%u", k ? ";" : "", scores[k], ridge[k]);
          text += line;
        }
        const std::vector<uint8_t>& packed = results.enrolments[static_cast<size_t>(a.finger)].packed;
        int32_t score_k[3] = {-1, -1, -1}, taken = 0;
        for (int32_t k = 1; k <= 3; ++k) {
          if (!verified_with_top(built.algorithm, packed, probe, k, &score_k[k - 1], &taken)) failed = true;
        }
        snprintf(line, sizeof line, ",%d,%d,%d,%d,%d", score_k[0], taken,
                 qmx_fusion_evidence_after(qmx_algorithm_get_context(built.algorithm)), score_k[1], score_k[2]);
        text += line;
        if (!poses.empty()) {
          snprintf(line, sizeof line, "%s_%d,%s,%s,%u,%u", pf.label.c_str(), a.probe_number,
                   corpus.fingers[static_cast<size_t>(a.finger)].label.c_str(), a.genuine ? "genuine" : "impostor",
                   stored, combined);
          pose_text += line;
          pose_text += pose_columns(built.algorithm, fusion, fused_table,
                                    results.enrolments[static_cast<size_t>(a.finger)].packed, probe, scores, stored,
                                    combined, static_cast<uint32_t>(full), &pose_costs[gi]);
        }
        if (!places.empty()) {
          std::vector<fp::calibrate::TemplatePlace> where;
          if (!fp::calibrate::place_probe(built.algorithm, packed, probe, frame, &where, &place_ms)) failed = true;
          snprintf(line, sizeof line, "%s_%d,%s,%s,%d,%u,%u,", pf.label.c_str(), a.probe_number,
                   corpus.fingers[static_cast<size_t>(a.finger)].label.c_str(), a.genuine ? "genuine" : "impostor",
                   a.score, stored, combined);
          place_text += line + fp::calibrate::place_cells(where, scores, ridge) + "\n";
          ++placed;
        }
        if (!unions.empty()) {
          fp::calibrate::UnionScore u;
          if (!fp::calibrate::union_of_links(built.algorithm, packed, probe, scores, ridge,
                                             fp::calibrate::probe_quality(probe), &u, &union_costs[gi])) {
            failed = true;
          }
          union_text += fp::calibrate::union_cells(true, u) + "\n";
        }
      } else {
        text += ",,,,,,,,,,,,,,,,,,";
        if (!unions.empty()) union_text += fp::calibrate::union_cells(false, {}) + "\n";
      }
      text += "\n";
    }
    qmx_template_release(probe);
    fp_algo_unbuild(&built, nullptr, nullptr);
    // The workers are processes: each part ends with its searches' costs.
    const fp::calibrate::PoseCosts& c = pose_costs[gi];
    char cost[256];
    snprintf(cost, sizeof cost, "#%.6f:%llu;%.6f:%llu;%.6f:%llu;%.6f:%llu;%.6f:%llu\n", c.ms[0],
             static_cast<unsigned long long>(c.count[0]), c.ms[1], static_cast<unsigned long long>(c.count[1]), c.ms[2],
             static_cast<unsigned long long>(c.count[2]), c.ms[3], static_cast<unsigned long long>(c.count[3]), c.ms[4],
             static_cast<unsigned long long>(c.count[4]));
    pose_text += cost;
    snprintf(cost, sizeof cost, "#%.6f:%u\n", place_ms, placed);
    place_text += cost;
    const fp::calibrate::UnionCosts& uc = union_costs[gi];
    snprintf(cost, sizeof cost, "#%.6f:%.6f:%llu\n", uc.all_ms, uc.nearest_ms,
             static_cast<unsigned long long>(uc.count));
    union_text += cost;
    if (failed) fprintf(stderr, "fp_calibrate attempts: an attempt of probe %s_%d cannot be verified again\n",
                        pf.label.c_str(), first.probe_number);
    return !failed && write_file(work + "/a" + std::to_string(gi), text.data(), text.size()) &&
           (poses.empty() || write_file(work + "/p" + std::to_string(gi), pose_text.data(), pose_text.size())) &&
           (places.empty() || write_file(work + "/q" + std::to_string(gi), place_text.data(), place_text.size())) &&
           (unions.empty() || write_file(work + "/u" + std::to_string(gi), union_text.data(), union_text.size()));
  });
  if (!ok) return 1;
  std::string text =
      "probe,finger,kind,status,score,n,combined,stage_level,fused,evidence_1,level_1,evidence_2,level_2,evidence_3,"
      "level_3,evidence_all,level_all,templates,score_1,top,after,score_2,score_3\n";
  for (uint32_t gi = 0; gi < groups.size(); ++gi) {
    std::vector<uint8_t> b;
    if (!read_file(work + "/a" + std::to_string(gi), &b)) return 1;
    text.append(b.begin(), b.end());
    remove((work + "/a" + std::to_string(gi)).c_str());
  }
  if (!poses.empty() && !write_pose_file(poses, work, static_cast<uint32_t>(groups.size()))) return 1;
  if (!places.empty() && !write_place_file(places, work, static_cast<uint32_t>(groups.size()))) return 1;
  if (!unions.empty() && !write_union_file(unions, work, static_cast<uint32_t>(groups.size()))) return 1;
  rmdir(work.c_str());
  if (!write_file(out, text.data(), text.size())) {
    return fp::tools::write_failed("fp_calibrate", out, errno);
  }
  return 0;
}

// ---- thresholds ----

// Scores, one per line (or "n score" lines with `pairs` false: the row of n
// templates and a candidate's score). False with a message when the file
// cannot be read or holds none.
bool read_score_list(const char* path, bool pairs, std::vector<uint16_t>* scores,
                     std::vector<uint16_t> rows[fp::calibrate::kMeasuredRows]) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    fprintf(stderr, "fp_calibrate: cannot read %s\n", path);
    return false;
  }
  unsigned n = 0, v = 0;
  bool any = false, bad = false;
  while (pairs ? fscanf(f, "%u", &v) == 1 : fscanf(f, "%u %u", &n, &v) == 2) {
    const uint16_t score = static_cast<uint16_t>(std::min(v, 65535u));
    if (pairs) {
      scores->push_back(score);
    } else {
      int r = 0;
      while (r < fp::calibrate::kMeasuredRows && static_cast<unsigned>(fp::calibrate::kRowCounts[r]) != n) ++r;
      if (r == fp::calibrate::kMeasuredRows) {
        bad = true;
        break;
      }
      rows[r].push_back(score);
    }
    any = true;
  }
  bad = bad || !feof(f);
  fclose(f);
  if (bad || !any) {
    fprintf(stderr, "fp_calibrate: %s %s\n", path,
            bad ? "has a line that is not a score (or a row of 1, 2, 4, 8 or 16 and a score)" : "holds no scores");
    return false;
  }
  return true;
}

int cmd_thresholds(int argc, char** argv) {
  double shape_z = fp::calibrate::kTailShapeZ;
  fp::calibrate::TailRatio tail;
  const char* scores_path = nullptr;
  const char* rows_path = nullptr;
  const OptionHandlers options = {
      {"--scores", [&](const char* v) { return scores_path = v, true; }, "a file"},
      {"--rows", [&](const char* v) { return rows_path = v, true; }, "a file"},
      {"--shape-z", [&](const char* v) { return parse_shape_z(v, &shape_z); }, "a number"},
      {"--ratio", [&](const char* v) { return parse_ratio(v, &tail.ratio); }, "a number from 1/64 (0.015625) to 1e6"},
      {"--slope", [&](const char* v) { return parse_slope(v, &tail.slope); }, "a number from -0.9 to 0.9"},
      {"--hold", [&](const char* v) { return parse_hold(v, &tail.hold); }, "a number above 0, at most 1"},
      {"--pivot", [&](const char* v) { return parse_pivot(v, &tail.pivot); }, "a number above 0, at most 1"},
      {"--board", [&](const char* v) { return parse_tail_map(v, &tail.board); },
       "\"ratio [slope pivot [hold]]\" as a line of a ratios file"},
  };
  const fp::tools::Args args = parse_options(argc, argv, "fp_calibrate thresholds", options);
  if (scores_path == nullptr) args.fail("--scores is needed");
  if (!tail_shape_ok(tail)) args.fail("a slope below 0 needs --hold, and --hold is at most --pivot");
  std::vector<uint16_t> scores;
  std::vector<uint16_t> rows[fp::calibrate::kMeasuredRows];
  if (!read_score_list(scores_path, true, &scores, rows)) return 1;
  if (rows_path != nullptr && !read_score_list(rows_path, false, &scores, rows)) return 1;
  fp::calibrate::Table table;
  if (rows_path != nullptr) {
    // Every template comparison a probe of its own.
    std::vector<uint32_t> probes(scores.size());
    for (size_t i = 0; i < probes.size(); ++i) probes[i] = static_cast<uint32_t>(i);
    const fp::calibrate::CandidateFit cf =
        fp::calibrate::candidate_table(scores, probes, rows, shape_z, table, tail);
    printf("tail %.17g %.17g %.17g %.17g %.17g\n", cf.pairs.tail_start(), cf.pairs.tail_share(), cf.pairs.tail_sigma(),
           cf.pairs.tail_shape(), cf.pairs.fitted_shape());
  } else {
    ImpostorModel im(scores, shape_z);
    im.set_ratio(tail);
    fp::calibrate::threshold_table(im, table);
    printf("tail %.17g %.17g %.17g %.17g %.17g\n", im.tail_start(), im.tail_share(), im.tail_sigma(), im.tail_shape(),
           im.fitted_shape());
  }
  for (int r = 0; r < fp::calibrate::kRows; ++r) {
    printf("%d", fp::calibrate::kRowCounts[r]);
    for (int l = 0; l < fp::calibrate::kLevels; ++l) printf(" %u", table[r][l]);
    printf("\n");
  }
  return 0;
}

// The defaults the usage states.
static_assert(fp::calibrate::kTailShapeZ == 1.0, "fp_calibrate's usage states --shape-z 1");
const char* const kUsage =
    "usage: fp_calibrate features --chip ID --images DIR --out FILE [--variant NAME]\n"
    "                             [--impostors M] [--jobs J]\n"
    "       fp_calibrate candidates --chip ID --images DIR --features FILE --out FILE\n"
    "                               [--enrol N] [--templates T] [--probes K] [--jobs J]\n"
    "                               [--ridge on|off]\n"
    "       fp_calibrate fit --features FILE [--features FILE ...] --out INC\n"
    "                        [--candidates FILE ...] [--shape-z Z] [--scores DIR]\n"
    "                        [--check FILE ...] [--tail-ratios FILE]\n"
    "       fp_calibrate attempts --chip ID --images DIR --out FILE [--enrol N] [--jobs J]\n"
    "                            [--poses FILE [--full F]] [--places FILE] [--union FILE]\n"
    "       fp_calibrate thresholds --scores FILE [--rows FILE] [--shape-z Z] [--ratio R]\n"
    "                               [--slope S --pivot P [--hold H]] [--board MAP]\n"
    "Defaults: features --impostors 12; candidates --enrol 20 --templates 16 --probes 1\n"
    "--ridge off (off whatever the configuration says); attempts --enrol 16; --jobs one\n"
    "per processor; fit and thresholds --shape-z 1.\n"
    "thresholds prints \"tail START SHARE SIGMA SHAPE ESTIMATE\" (the fitted tail: the score\n"
    "where it starts, the share of scores in it, its scale, its shape as used, the bound, and\n"
    "as estimated), then a line per row: its template count and its thresholds of levels\n"
    "0..27 on the scores' scale.\n"
    "Output files:\n"
    "  features --out FILE    the extracted pairs' feature vectors (binary, read by fit)\n"
    "  candidates --out FILE  every enrolled finger's templates' scores against one probe of\n"
    "                         every other finger, with a digest of the model (binary, read by\n"
    "                         fit --candidates)\n"
    "  fit --out INC          the verifier models and threshold tables as C (the library's\n"
    "                         qmx_model_tables.inc); --scores DIR: <set>.scores.txt, one line\n"
    "                         per pair: genuine overlap probe_finger probe_impression\n"
    "                         ref_finger ref_impression score\n"
    "  attempts --out FILE    one line per attempt: probe,finger,kind,status,score,n,combined,\n"
    "                         stage_level,fused,evidence_1,level_1,evidence_2,level_2,\n"
    "                         evidence_3,level_3,evidence_all,level_all,templates,score_1,top,\n"
    "                         after,score_2,score_3; --poses, --places, --union: one file each\n"
    "                         (their first line names the columns)\n"
    "  thresholds             stdout (above)\n"
    "Every --out's folder is made and the file tried before the work; progress is labelled\n"
    "\"fp_calibrate <command>:\".\n"
    "tools/calibrate/README.md says what each step does and how the tables are made.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "features") == 0) return cmd_features(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "fit") == 0) return cmd_fit(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "candidates") == 0) return cmd_candidates(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "thresholds") == 0) return cmd_thresholds(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "attempts") == 0) return cmd_attempts(argc, argv);
  fp::tools::Args args("fp_calibrate", kUsage, argc, argv);
  if (!args.next()) args.fail("a command is needed: features, candidates, fit, attempts or thresholds");
  args.fail("unknown command " + std::string(argv[1]) + ": features, candidates, fit, attempts or thresholds");
}
