// fp_ridge_check: the dense ridge correlation (ridge_correlate.h) on a folder
// of touches, at the poses the library's deepest stage finds.
//
//   fp_ridge_check --chip ID --images DIR [--out FILE] [--all-sets] [--union K] [--summary JSON]
//                  [--shard I/N] [--no-surface] [--placed FILE]
//
// DIR is an fp_cut_prints folder (corpus.csv with roles "enrol" and
// "probe"). Every touch is preprocessed and extracted as the trusted
// application's algorithm wrapper does, and its ridge image made from the
// same preprocessed pixels. Each probe meets every finger of its own set
// (with --all-sets, every finger): each of the finger's enrolment touches is
// matched by the deepest stage's decision verifier, whose transform starts
// the ridge correlation; the best template gives the "single" score, and
// the best K (default 5) placed together at their refined poses, where
// their placements agree with each other (the stored touches correlate
// where they overlap), give the "union" score. The phase-only correlation of
// the skin a stored touch and the probe share (ridge_poc.h) at the
// correlation's refined pose gives "poc" for the best template (with its
// peak and share; three turns a degree apart), "poc0" for it at the pose's
// turn alone, and "poc3", the best of the three templates the correlation
// scores highest. One line per attempt:
//   probe,finger,kind,single,single_corr,single_share,union,union_corr,union_share,used,ms,
//   poc,poc_peak,poc_share,poc0,poc3,single_touch,single_deg,single_dx,single_dy
// where single_touch is the impression number of the best template and
// single_deg, single_dx, single_dy its refined pose in the probe: the ridge
// images' pose (ridge_correlate.h) with its shift in pixels, so that a
// point (x, y) of the stored touch lies at R(single_deg) (x, y) +
// (single_dx, single_dy) of the probe, both counted in pixels from the
// ridge image's first sample (x to the right, y down, the angle from +x
// towards +y); empty where no template was placed. Then the phase-only
// correlation's own pose (ridge_poc.h, qmx_ridge_poc_search): each of the
// finger's templates searched over the whole surface at -30..30 degrees in
// steps of 3, qmx_ridge_poc (three turns a degree apart, 3 samples) at the
// pose found; the columns
//   pocw,pocw_first,pocw_k1,pocw_k2,pocw_top3,pocw_k2_top3,pocw_touch,pocw_deg,pocw_keep1,pocw_keep2
// are the best over the templates of that common-region score (pocw), of
// the whole-surface score itself (pocw_first), the same with the turns
// preselected from the ridge directions (qmx_ridge_poc_preselect: the best
// one and its neighbours, k1, or the best two, k2), over the three
// templates the ridge correlation scores highest only (top3, k2_top3), the
// impression number and the turn found (degrees) of the template giving
// pocw, and whether the preselected turns (k1, k2) hold that template's
// turn (1 or 0). With --no-surface those ten columns are left empty (the
// whole-surface search is most of a run's time). Then
//   pocu,pocu3
// as poc and poc3 but with the probe's ridge image made a second time
// without the whitening (qmx_ridge_image_make_options, whiten 0; the stored
// parts as they are): the phase-only correlation of the best template at
// its refined pose (three turns a degree apart), and the best of the three
// templates the correlation scores highest.
// With --summary (fp_eval's summary.json of the same folder) a finger's
// templates are its enrolment touches numbered 1 .. the touches its
// enrolment was offered, as fp_eval offers them (the rest the project never
// saw); otherwise all its enrolment touches. The summary may be of any run
// of the folder, fingers stored with or without part 'R' (fp_eval
// --ridge-part, "ridge_part" in the summary) or with --fused-past-reject:
// only the touches offered are read of it, which the enrolment decides
// without looking at the part or the fused decision (the enrolments of the
// three real cuts are the same with the part off, field for field), and
// every score here is made from the touches themselves, not from the run's
// stored parts or decisions.
// With --placed FILE, every template the deepest stage placed, one line each
// (the attempt's best first, in the order of their scores):
//   probe,finger,touch,score,correlation,share,deg,dx,dy
// its impression number, the ridge correlation's score, correlation and
// share at its refined pose, and that pose in single_deg, single_dx,
// single_dy's terms: what a second opinion looking at every template of the
// finger starts from.
// With --shard I/N only every N-th probe from the I-th (0-based) is scored:
// N runs side by side make the attempts of one run (header in each file).
// On stderr the touches' mean template size and part 'R' size in bytes
// (what each stored template would carry more) and the mean CPU time of a
// ridge image, of one correlation, of one phase-only correlation (three
// turns), of one whole-surface search (21 turns) and of one preselection
// (with --no-surface a line saying they were not run);
// and of the probe's unwhitened image (made apart from the stored part's)
// and of one phase-only correlation on it.
// The diagnosis behind the dense stage: its scores fused with the project's
// (tools/eval's attempts.csv) are what the stage would add. No decision is
// made here.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "eval_summary.h"
#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_diag_chip.h"
#include "fp_tool_args.h"
#include "fp_workers.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "ridge_correlate.h"
#include "ridge_poc.h"
#include "sim/fp_image_file.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

struct Touch {
  uint32_t finger = 0, impression = 0;
  bool enrol = false;
  qmx_template* tpl = nullptr;
  qmx_ridge_image* ridge = nullptr;
  qmx_ridge_image* plain = nullptr;  // a probe's image unwhitened, for the phase-only correlation only
};

struct Placed {
  const Touch* t;
  qmx_ridge_match m;
};

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Stored touch i's pose in stored touch j's frame from their poses in the
// probe: R_j^-1 (R_i p + d_i - d_j).
qmx_ridge_pose relative(const qmx_ridge_pose& i, const qmx_ridge_pose& j) {
  const double tj = j.angle * 2 * M_PI / 65536;
  const double ux = (i.dx - j.dx) / 16.0, uy = (i.dy - j.dy) / 16.0;
  return qmx_ridge_pose{i.angle - j.angle,
                        static_cast<int32_t>(std::lround(16 * (std::cos(tj) * ux + std::sin(tj) * uy))),
                        static_cast<int32_t>(std::lround(16 * (-std::sin(tj) * ux + std::cos(tj) * uy)))};
}

constexpr const char* kUsage =
    "usage: fp_ridge_check --chip ID --images DIR [--out FILE] [--all-sets] [--union K]\n"
    "                      [--summary JSON] [--shard I/N] [--no-surface] [--placed FILE] [--jobs J]\n"
    "The dense ridge correlation at the poses the chip's deepest stage finds, for every\n"
    "probe of a folder fp_cut_prints wrote against the fingers of its set (a diagnosis: no\n"
    "decision is made; the scores fused with fp_eval's attempts are what the stage would add).\n"
    "  --chip ID        a chip of the board: its sensor, preprocessing and deepest stage\n"
    "  --images DIR     a folder fp_cut_prints wrote (corpus.csv with roles enrol and probe,\n"
    "                   touches of the chip's sensor size)\n"
    "  --out FILE       the attempts (default stdout); its folder is made and the file\n"
    "                   tried before the run\n"
    "  --all-sets       each probe against every finger, not only those of its own set\n"
    "  --union K        the union score places the best K templates together (1 .. 16,\n"
    "                   default 5)\n"
    "  --summary JSON   fp_eval's summary.json of a run of DIR: a finger's templates are its\n"
    "                   enrolment touches 1 .. the touches its enrolment was offered (else\n"
    "                   all its enrolment touches)\n"
    "  --shard I/N      only every N-th probe from the I-th (0-based): N runs make one run's\n"
    "                   attempts (the header in each)\n"
    "  --no-surface     leave out the whole-surface search (the pocw columns stay empty; it\n"
    "                   is most of a run's time)\n"
    "  --placed FILE    also every template the deepest stage placed for each attempt, at its\n"
    "                   refined pose (below); its folder is made and the file tried before the run\n"
    "  --jobs J         processes (1 .. 256, default one per processor); the attempts do not\n"
    "                   depend on it, only the ms column (CPU time) may\n"
    "Output files:\n"
    "  --out FILE (or stdout), one line per attempt:\n"
    "    probe,finger,kind       the probe (<finger>_<impression>), the finger it meets,\n"
    "                            genuine or impostor\n"
    "    single,single_corr,single_share  the best template's ridge correlation: score,\n"
    "                            correlation and shared share\n"
    "    union,union_corr,union_share,used  the same for the best K templates placed\n"
    "                            together, and how many were used\n"
    "    ms                      CPU milliseconds of the correlation stages\n"
    "    poc,poc_peak,poc_share  the phase-only correlation of the best template at its\n"
    "                            refined pose (three turns a degree apart)\n"
    "    poc0,poc3               the same at the pose's turn alone; the best of the three\n"
    "                            templates the correlation scores highest\n"
    "    single_touch,single_deg,single_dx,single_dy  the best template's impression and\n"
    "                            its refined pose in the probe (degrees from +x towards +y,\n"
    "                            pixels); empty where no template was placed\n"
    "    pocw,pocw_first,pocw_k1,pocw_k2,pocw_top3,pocw_k2_top3,pocw_touch,pocw_deg,\n"
    "    pocw_keep1,pocw_keep2   the whole-surface search (-30..30 degrees in steps of 3):\n"
    "                            the common region's score, the search's own, with the\n"
    "                            turns preselected (k1, k2), over the top three templates,\n"
    "                            the template and turn found, and whether the preselected\n"
    "                            turns hold it (1/0); empty with --no-surface\n"
    "    pocu,pocu3              poc and poc3 with the probe's ridge image unwhitened\n"
    "  --placed FILE, one line per template placed:\n"
    "    probe,finger,touch,score,correlation,share,deg,dx,dy  the probe, the finger, the\n"
    "                            template's impression, its ridge correlation (score,\n"
    "                            correlation, shared share) and refined pose (as single_*)\n"
    "  stderr: progress (\"fp_ridge_check: touches\", \"fp_ridge_check: probes\"), then the\n"
    "  mean template and part 'R' sizes and the mean CPU time of each step.\n"
    "A cut folder of a public set's size takes about an hour of one core: --jobs spreads the\n"
    "probes over the processors (--no-surface leaves out most of the work).\n";

// From fp_eval's summary.json, each enrolment's finger and the number of
// touches it was offered (eval_summary.h). False with *error where the file
// cannot be read or is no such summary.
bool read_offered(const std::string& path, std::vector<std::pair<uint32_t, uint32_t>>* out, std::string* error) {
  constexpr size_t kMost = 64u << 20;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot be read";
    return false;
  }
  std::string text;
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() <= kMost) text.append(chunk, got);
  fclose(f);
  if (text.size() > kMost) {
    *error = "larger than 64 MiB: not an fp_eval summary";
    return false;
  }
  return fp::diagnose::parse_offered(text, out, error);
}

std::string temp_folder() {
  const char* tmp = getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

// A new folder of its own for the workers' parts; empty (errno set) when
// none can be made.
std::string make_work_folder() {
  std::string pattern = temp_folder() + "/fp_ridge_check.XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

void remove_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool read_text(const std::string& path, std::string* text) {
  text->clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char chunk[65536];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t hw = 0;
  std::string dir, out, summary, placed_out;
  unsigned shard = 0, shards = 1;
  bool all_sets = false, surface = true;
  uint32_t union_k = 5;
  uint32_t jobs = fp::tools::default_jobs();
  fp::tools::Args args("fp_ridge_check", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--chip")) {
      hw = args.chip();
    } else if (args.option("--images")) {
      dir = args.text();
    } else if (args.option("--out")) {
      out = args.text();
    } else if (args.option("--jobs")) {
      jobs = static_cast<uint32_t>(args.number(1, 256));
    } else if (args.option("--union")) {
      union_k = static_cast<uint32_t>(args.number(1, 16));
    } else if (args.option("--shard")) {
      const std::string v = args.value();
      int used = 0;
      if (sscanf(v.c_str(), "%u/%u%n", &shard, &shards, &used) != 2 || static_cast<size_t>(used) != v.size() ||
          v[0] == '-' || shards == 0 || shard >= shards) {
        args.bad("I/N with I < N");
      }
    } else if (args.option("--placed")) {
      placed_out = args.value();
    } else if (args.option("--summary")) {
      summary = args.text();
    } else if (args.flag("--all-sets")) {
      all_sets = true;
    } else if (args.flag("--no-surface")) {
      surface = false;
    } else {
      args.unknown();
    }
  }
  args.need(hw != 0, "--chip");
  args.need(!dir.empty(), "--images");
  // The output is opened before the touches are read and scored.
  FILE* o = fp::tools::open_output_before_work("fp_ridge_check", out);
  if (o == nullptr) return fp::tools::kWriteExit;
  // Each probe's placed templates go to a part of the work folder (the probes
  // are spread over processes) and are joined in the probes' order.
  FILE* placed_file = nullptr;
  if (!placed_out.empty()) fp::tools::need_output_file("fp_ridge_check", "--placed", placed_out);
  qsee_log_set_mask(0);
  fp::diagnose::DiagChip chip;
  if (!fp::diagnose::diag_chip_setup("fp_ridge_check", hw, &chip)) return 1;
  const fp_algo_built built = chip.built;
  qmx_context* context = qmx_algorithm_get_context(built.algorithm);
  const uint16_t dpi = static_cast<uint16_t>(built.option->dpi);
  const int32_t label = qmx_context_get_int(context, "qmx.extractor.dpi", 500);
  uint16_t gh = 0, gv = 0, grows = 0, gcols = 0;
  qmx_algorithm_get_template_geometry(built.algorithm, dpi, dpi, chip.rows, chip.cols, &gh, &gv, &grows, &gcols);
  // Working pixels of the verifiers per sensor pixel, in 1/65536.
  const uint32_t work_x = gcols ? static_cast<uint32_t>((uint64_t{gcols} << 16) / chip.cols) : 65536;
  const uint32_t work_y = grows ? static_cast<uint32_t>((uint64_t{grows} << 16) / chip.rows) : 65536;
  qmx_transform* identity = qmx_transform_create(0, 0, 0, static_cast<int16_t>(label));
  const qmx_stage* last = qmx_stage_chain_last(built.algorithm->stages);
  const qmx_verifier_descriptor* verifier = last != nullptr ? last->decision_verifier : nullptr;
  if (verifier == nullptr || verifier->match == nullptr) {
    fprintf(stderr, "fp_ridge_check: the chip's deepest stage has no decision verifier\n");
    return 1;
  }

  std::vector<std::pair<uint32_t, uint32_t>> offered;
  std::string summary_error;
  if (!summary.empty() && !read_offered(summary, &offered, &summary_error)) {
    fprintf(stderr, "fp_ridge_check: --summary %s: %s\n", summary.c_str(), summary_error.c_str());
    return 1;
  }
  std::vector<Touch> touches;
  double make_ms = 0, correlate_ms = 0, poc_ms = 0, template_bytes = 0, part_bytes = 0, wide_ms = 0, select_ms = 0;
  long correlations = 0, pocs = 0, wides = 0, selects = 0;
  // Ridge images made and touches sized, counted as they are summed: with
  // --summary some touches are dropped after (the means stay per touch).
  long makes = 0, sized = 0;
  double plain_ms = 0, pocu_ms = 0;
  long plains = 0, pocus = 0;
  FILE* csv = fopen((dir + "/corpus.csv").c_str(), "r");
  if (csv == nullptr) {
    fprintf(stderr, "fp_ridge_check: %s/corpus.csv: cannot be read\n", dir.c_str());
    return 1;
  }
  char line[512];
  if (fgets(line, sizeof line, csv) == nullptr || strstr(line, ",role,") == nullptr) {
    fprintf(stderr, "fp_ridge_check: %s/corpus.csv is not a cut folder's\n", dir.c_str());
    fclose(csv);
    return 1;
  }
  std::vector<std::string> listed;
  while (fgets(line, sizeof line, csv)) listed.emplace_back(line);
  fclose(csv);
  fp::tools::Progress reading("fp_ridge_check: touches", listed.size());
  for (size_t k = 0; k < listed.size(); reading.update(++k)) {
    Touch t;
    unsigned set = 0;
    char print[64] = "", role[16] = "";
    if (sscanf(listed[k].c_str(), "%u,%u,%u,%63[^,],%15[^,]", &t.finger, &t.impression, &set, print, role) != 5) continue;
    t.enrol = strcmp(role, "enrol") == 0;
    const std::string path = dir + "/" + std::to_string(t.finger) + "_" + std::to_string(t.impression) + ".pgm";
    // A touch that cannot be read, or another sensor's, stops the run: the
    // attempts of the touches left would pass for the folder's.
    std::vector<uint8_t> image;
    if (!fp::diagnose::diag_read_touch("\nfp_ridge_check", path, hw, chip, &image)) return 1;
    uint8_t* pixels = image.data();
    const uint32_t w = chip.cols, h = chip.rows;
    fp_algo_preprocess_buffer(built.option, context, pixels, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    qmx_image* img = qmx_image_create(static_cast<uint16_t>(h), static_cast<uint16_t>(w), dpi, dpi, pixels, 0);
    if (img) qmx_algorithm_extract_template(built.algorithm, img, nullptr, &t.tpl);
    qmx_image_release(img);
    const double m0 = cpu_ms();
    qmx_ridge_image_make(pixels, h, w, dpi, &t.ridge);
    make_ms += cpu_ms() - m0;
    ++makes;
    if (!t.enrol) {
      const qmx_ridge_make_options unwhitened{0, 0};
      const double u0 = cpu_ms();
      qmx_ridge_image_make_options(pixels, h, w, dpi, &unwhitened, &t.plain);
      plain_ms += cpu_ms() - u0;
      ++plains;
    }
    if (t.tpl == nullptr || t.ridge == nullptr || (!t.enrol && t.plain == nullptr)) {
      qmx_template_release(t.tpl);
      qmx_ridge_image_delete(t.ridge);
      qmx_ridge_image_delete(t.plain);
      continue;
    }
    uint8_t* part = nullptr;
    uint32_t length = 0;
    if (qmx_ridge_image_encode(t.ridge, &part, &length) == 0) {
      part_bytes += length;
      tee_heap_free(part);
    }
    template_bytes += qmx_template_get_size(t.tpl);
    ++sized;
    touches.push_back(t);
  }
  if (!offered.empty()) {
    // fp_eval offers a finger's enrolment its impressions 1, 2, ... in turn
    // (by number, whatever corpus.csv's order), as many as the summary
    // says: those are the finger's templates; its later enrolment touches
    // the project never saw.
    std::vector<Touch> kept;
    for (Touch& t : touches) {
      if (t.enrol) {
        const auto entry = std::find_if(offered.begin(), offered.end(),
                                        [&](const std::pair<uint32_t, uint32_t>& e) { return e.first == t.finger; });
        if (entry == offered.end()) {
          fprintf(stderr, "fp_ridge_check: --summary %s: finger %u is not among its enrolments (another corpus?)\n",
                  summary.c_str(), t.finger);
          return 1;
        }
        if (t.impression > entry->second) {
          qmx_template_release(t.tpl);
          qmx_ridge_image_delete(t.ridge);
          qmx_ridge_image_delete(t.plain);
          continue;
        }
      }
      kept.push_back(t);
    }
    touches.swap(kept);
  }
  std::vector<uint32_t> fingers;
  for (const Touch& t : touches) {
    if (t.enrol && std::find(fingers.begin(), fingers.end(), t.finger) == fingers.end()) fingers.push_back(t.finger);
  }
  fprintf(o, "probe,finger,kind,single,single_corr,single_share,union,union_corr,union_share,used,ms,"
             "poc,poc_peak,poc_share,poc0,poc3,single_touch,single_deg,single_dx,single_dy,"
             "pocw,pocw_first,pocw_k1,pocw_k2,pocw_top3,pocw_k2_top3,pocw_touch,pocw_deg,pocw_keep1,pocw_keep2,"
             "pocu,pocu3\n");
  const qmx_ridge_search search = qmx_ridge_default_search();
  const qmx_ridge_search narrow = qmx_ridge_poc_default_search();
  const qmx_ridge_search one_turn{0, narrow.angle_step, narrow.shift_radius};
  long kept1 = 0, kept2 = 0, genuine = 0;
  int32_t wide[QMX_RIDGE_POC_WIDE_TURNS];
  qmx_ridge_poc_wide_turns(wide);
  // One template's whole-surface search over a set of turns and the common
  // region's correlation at the pose it finds.
  struct Wide {
    qmx_ridge_poc_found found{};
    int32_t common = 0;
  };
  auto wide_search = [&](const qmx_ridge_image* stored, const qmx_ridge_image* probe, const int32_t* turns,
                         uint32_t count) {
    Wide w;
    const double c0 = cpu_ms();
    if (qmx_ridge_poc_search(stored, probe, turns, count, &w.found) == 0 && w.found.score > 0) {
      qmx_ridge_poc_match q{};
      if (qmx_ridge_poc(stored, probe, &w.found.pose, &narrow, &q) == 0) w.common = q.score;
    }
    if (count == QMX_RIDGE_POC_WIDE_TURNS) {
      wide_ms += cpu_ms() - c0;
      ++wides;
    }
    return w;
  };
  std::vector<const Touch*> probes;
  uint32_t probe_index = 0;
  for (const Touch& p : touches) {
    if (p.enrol) continue;
    if (probe_index++ % shards != shard) continue;
    probes.push_back(&p);
  }
  // One probe's attempts against every finger it meets, as lines of `o`.
  auto score_probe = [&](const Touch& p, FILE* lines) {
    for (uint32_t f : fingers) {
      if (!all_sets && f / 1000 != p.finger / 1000) continue;
      const double t0 = cpu_ms();
      std::vector<Placed> placed;
      for (const Touch& s : touches) {
        if (!s.enrol || s.finger != f) continue;
        uint16_t* features = nullptr;
        uint8_t count = 0;
        qmx_transform* transform = nullptr;
        const int rc = verifier->match(context, s.tpl, p.tpl, &features, &count, &transform);
        tee_heap_free(features);
        if (rc != 0 || transform == nullptr) {
          qmx_transform_release(transform);
          continue;
        }
        // The match maps the stored touch onto the probe: its pose there, as
        // the library places a linked touch (the touch's own frame its group).
        qmx_ridge_pose start{};
        const int rc_pose = qmx_ridge_pose_in_probe(identity, transform, label, work_x, work_y, s.ridge->step, &start);
        qmx_transform_release(transform);
        if (rc_pose != 0) continue;
        qmx_ridge_match m{};
        const double c0 = cpu_ms();
        if (qmx_ridge_correlate(s.ridge, p.ridge, &start, &search, &m) == 0) placed.push_back({&s, m});
        correlate_ms += cpu_ms() - c0;
        ++correlations;
      }
      std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.m.score > b.m.score; });
      qmx_ridge_match single{};
      if (!placed.empty()) single = placed[0].m;
      if (placed_file != nullptr) {
        const double pixels = p.ridge->step / 16.0;
        for (const Placed& q : placed) {
          fprintf(placed_file, "%u_%u,%u,%u,%d,%d,%d,%.3f,%.2f,%.2f\n", p.finger, p.impression, f, q.t->impression,
                  q.m.score, q.m.correlation, q.m.share, q.m.pose.angle * 360.0 / 65536, q.m.pose.dx * pixels,
                  q.m.pose.dy * pixels);
        }
      }
      // The attempt's "ms" stays the correlation stages' time: the
      // phase-only correlations beside them are timed apart.
      const double poc_start = cpu_ms();
      // The phase-only correlation of the probe's image against the three
      // templates the correlation scores highest, each at its refined pose:
      // the first's match and the best score, timed into ms and counted.
      auto poc_top3 = [&](const qmx_ridge_image* probe, qmx_ridge_poc_match* first, int32_t* best, double* ms,
                      long* count) {
        for (size_t k = 0; k < placed.size() && k < 3; ++k) {
          qmx_ridge_poc_match q{};
          const double c0 = cpu_ms();
          const int rc = qmx_ridge_poc(placed[k].t->ridge, probe, &placed[k].m.pose, &narrow, &q);
          *ms += cpu_ms() - c0;
          ++*count;
          if (rc != 0) continue;
          if (k == 0) *first = q;
          *best = std::max(*best, q.score);
        }
      };
      qmx_ridge_poc_match poc{}, poc0{};
      int32_t poc3 = 0;
      if (!placed.empty()) qmx_ridge_poc(placed[0].t->ridge, p.ridge, &placed[0].m.pose, &one_turn, &poc0);
      poc_top3(p.ridge, &poc, &poc3, &poc_ms, &pocs);
      // The same on the probe's unwhitened image (the same grid: the pose holds).
      qmx_ridge_poc_match plain_first{};
      int32_t pocu3 = 0;
      poc_top3(p.plain, &plain_first, &pocu3, &pocu_ms, &pocus);
      const int32_t pocu = plain_first.score;
      const double attempt_poc_ms = cpu_ms() - poc_start;
      // The union: the best K whose placements agree with one already taken.
      std::vector<const qmx_ridge_image*> list;
      std::vector<qmx_ridge_pose> poses;
      for (size_t k = 0; k < placed.size() && list.size() < union_k && k < 2 * union_k; ++k) {
        bool agrees = list.empty();
        for (size_t j = 0; j < list.size() && !agrees; ++j) {
          const qmx_ridge_pose rel = relative(placed[k].m.pose, poses[j]);
          const qmx_ridge_image* one[1] = {placed[k].t->ridge};
          qmx_ridge_match c{};
          agrees = qmx_ridge_correlate_union(one, &rel, 1, list[j], &c) == 0 && c.shared >= 200 &&
                   c.correlation >= 2000;
        }
        if (!agrees) continue;
        list.push_back(placed[k].t->ridge);
        poses.push_back(placed[k].m.pose);
      }
      qmx_ridge_match u{};
      if (!list.empty()) qmx_ridge_correlate_union(list.data(), poses.data(), static_cast<uint32_t>(list.size()), p.ridge, &u);
      fprintf(lines, "%u_%u,%u,%s,%d,%d,%d,%d,%d,%d,%zu,%.2f,%d,%d,%d,%d,%d", p.finger, p.impression, f,
              p.finger == f ? "genuine" : "impostor", single.score, single.correlation, single.share, u.score,
              u.correlation, u.share, list.size(), cpu_ms() - t0 - attempt_poc_ms, poc.score, poc.peak, poc.share,
              poc0.score, poc3);
      if (placed.empty()) {
        fprintf(lines, ",,,,");
      } else {
        // The pose's shift is in 1/16 sample of the probe's ridge image.
        const double pixels = p.ridge->step / 16.0;
        fprintf(lines, ",%u,%.3f,%.2f,%.2f", placed[0].t->impression, single.pose.angle * 360.0 / 65536,
                single.pose.dx * pixels, single.pose.dy * pixels);
      }
      // The POC's own pose on every template of the finger, and on the
      // ridge correlation's best three.
      int32_t pocw = 0, first = 0, k1 = 0, k2 = 0, top3 = 0, k2_top3 = 0, best_angle = 0;
      uint32_t best_touch = 0;
      bool best_kept1 = false, best_kept2 = false, any = false;
      for (const Touch& s : touches) {
        if (!surface || !s.enrol || s.finger != f) continue;
        const Wide all = wide_search(s.ridge, p.ridge, wide, QMX_RIDGE_POC_WIDE_TURNS);
        // The preselected turns: where they hold the whole search's turn,
        // their search finds what it found (the same turns' best, first in
        // the set's order).
        int32_t chosen[2][QMX_RIDGE_POC_WIDE_TURNS];
        uint32_t chosen_count[2] = {0, 0};
        Wide picked[2];
        bool kept[2] = {false, false};
        for (uint32_t k = 0; k < 2; ++k) {
          const double c0 = cpu_ms();
          qmx_ridge_poc_preselect(s.ridge, p.ridge, wide, QMX_RIDGE_POC_WIDE_TURNS, k + 1, chosen[k], &chosen_count[k]);
          select_ms += cpu_ms() - c0;
          ++selects;
          for (uint32_t t = 0; t < chosen_count[k]; ++t) kept[k] = kept[k] || chosen[k][t] == all.found.pose.angle;
          picked[k] = kept[k] || all.found.score == 0 ? all : wide_search(s.ridge, p.ridge, chosen[k], chosen_count[k]);
        }
        bool in_top3 = false;
        for (size_t k = 0; k < placed.size() && k < 3; ++k) in_top3 = in_top3 || placed[k].t == &s;
        first = std::max(first, all.found.score);
        k1 = std::max(k1, picked[0].common);
        k2 = std::max(k2, picked[1].common);
        if (in_top3) {
          top3 = std::max(top3, all.common);
          k2_top3 = std::max(k2_top3, picked[1].common);
        }
        if (!any || all.common > pocw) {
          any = true;
          pocw = all.common;
          best_touch = s.impression;
          best_angle = all.found.pose.angle;
          best_kept1 = kept[0];
          best_kept2 = kept[1];
        }
      }
      if (p.finger == f && any) {
        ++genuine;
        kept1 += best_kept1;
        kept2 += best_kept2;
      }
      if (!surface) {
        fprintf(lines, ",,,,,,,,,,");
      } else if (!any) {
        fprintf(lines, ",0,0,0,0,0,0,,,,");
      } else {
        fprintf(lines, ",%d,%d,%d,%d,%d,%d,%u,%.3f,%d,%d", pocw, first, k1, k2, top3, k2_top3, best_touch,
                best_angle * 360.0 / 65536, best_kept1 ? 1 : 0, best_kept2 ? 1 : 0);
      }
      fprintf(lines, ",%d,%d\n", pocu, pocu3);
    }
  };
  // The probes spread over --jobs processes, each probe's lines and
  // timings into a file of a work folder, joined in the probes' order: the
  // attempts do not depend on the number of jobs (but their CPU times).
  const std::string work = make_work_folder();
  if (work.empty()) {
    fprintf(stderr, "fp_ridge_check: no work folder can be made in %s (%s)\n", temp_folder().c_str(), strerror(errno));
    return fp::tools::kWriteExit;
  }
  auto part = [&](uint32_t i, const char* kind) { return work + "/" + std::to_string(i) + kind; };
  auto failed_write = [](const std::string& path) {
    fp::tools::write_failed("\nfp_ridge_check", path, errno);
    return false;
  };
  const bool scored = fp::tools::run_workers(
      "fp_ridge_check: probes", static_cast<uint32_t>(probes.size()), jobs, [&](uint32_t, uint32_t i) {
        correlate_ms = poc_ms = wide_ms = select_ms = pocu_ms = 0;
        correlations = pocs = wides = selects = pocus = kept1 = kept2 = genuine = 0;
        FILE* attempts = fopen(part(i, ".csv").c_str(), "w");
        if (attempts == nullptr) return failed_write(part(i, ".csv"));
        if (!placed_out.empty()) {
          placed_file = fopen(part(i, ".placed").c_str(), "w");
          if (placed_file == nullptr) return failed_write(part(i, ".placed"));
        }
        score_probe(*probes[i], attempts);
        if (!fp::tools::close_output(attempts)) return failed_write(part(i, ".csv"));
        if (placed_file != nullptr && !fp::tools::close_output(placed_file)) return failed_write(part(i, ".placed"));
        char text[512];
        snprintf(text, sizeof text, "%.17g %.17g %.17g %.17g %.17g %ld %ld %ld %ld %ld %ld %ld %ld\n", correlate_ms,
                 poc_ms, wide_ms, select_ms, pocu_ms, correlations, pocs, wides, selects, pocus, kept1, kept2, genuine);
        if (!fp::tools::write_whole_file(part(i, ".stats"), text)) return failed_write(part(i, ".stats"));
        return true;
      });
  correlate_ms = poc_ms = wide_ms = select_ms = pocu_ms = 0;
  correlations = pocs = wides = selects = pocus = kept1 = kept2 = genuine = 0;
  bool joined = scored;
  // A part that cannot be read is this run's own fault (exit 1); the output
  // refusing the joined rows is a write that failed, named with its reason.
  int write_errno = 0;
  for (uint32_t i = 0; i < probes.size() && joined; ++i) {
    std::string text;
    joined = read_text(part(i, ".csv"), &text);
    if (joined) {
      errno = 0;
      if (fputs(text.c_str(), o) < 0) {
        write_errno = errno != 0 ? errno : EIO;
        joined = false;
        break;
      }
    }
    joined = joined && read_text(part(i, ".stats"), &text);
    double t[5] = {};
    long n[8] = {};
    joined = joined && sscanf(text.c_str(), "%lg %lg %lg %lg %lg %ld %ld %ld %ld %ld %ld %ld %ld", &t[0], &t[1], &t[2],
                              &t[3], &t[4], &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7]) == 13;
    correlate_ms += t[0], poc_ms += t[1], wide_ms += t[2], select_ms += t[3], pocu_ms += t[4];
    correlations += n[0], pocs += n[1], wides += n[2], selects += n[3], pocus += n[4], kept1 += n[5],
        kept2 += n[6], genuine += n[7];
  }
  if (joined && !placed_out.empty()) {
    std::string all = "probe,finger,touch,score,correlation,share,deg,dx,dy\n";
    for (uint32_t i = 0; i < probes.size() && joined; ++i) {
      std::string text;
      joined = read_text(part(i, ".placed"), &text);
      all += text;
    }
    if (joined && !fp::tools::write_whole_file(placed_out, all)) {
      remove_folder(work);
      return fp::tools::write_failed("fp_ridge_check", placed_out, errno);
    }
  }
  remove_folder(work);
  if (!scored) return fp::tools::failure_exit();
  if (write_errno != 0) {
    if (o != stdout) fclose(o);
    return fp::tools::write_failed("fp_ridge_check", out.empty() ? "stdout" : out, write_errno);
  }
  if (!joined) {
    fprintf(stderr, "fp_ridge_check: the probes' parts could not be joined\n");
    return 1;
  }
  if (o != stdout ? !fp::tools::close_output(o) : fflush(o) != 0) {
    return fp::tools::write_failed("fp_ridge_check", out.empty() ? "stdout" : out, errno);
  }
  if (!touches.empty()) {
    fprintf(stderr,
            "%zu touches: template %.0f B, part 'R' %.0f B (mean); ridge image %.3f ms, correlation %.3f ms, "
            "phase-only correlation %.3f ms (mean CPU)\n",
            touches.size(), template_bytes / sized, part_bytes / sized, make_ms / makes,
            correlations ? correlate_ms / correlations : 0.0, pocs ? poc_ms / pocs : 0.0);
    if (!surface) {
      fprintf(stderr, "whole-surface search and preselection not run (--no-surface)\n");
    } else {
      fprintf(stderr,
              "whole-surface search %.3f ms (21 turns, with the common region after it), preselection %.3f ms "
              "(mean CPU); the preselected turns hold the whole search's turn of the best template on %ld (k1) "
              "and %ld (k2) of %ld genuine attempts\n",
              wides ? wide_ms / wides : 0.0, selects ? select_ms / selects : 0.0, kept1, kept2, genuine);
    }
    fprintf(stderr,
            "probe's unwhitened ridge image %.3f ms (%ld probes), phase-only correlation on it %.3f ms (mean CPU)\n",
            plains ? plain_ms / plains : 0.0, plains, pocus ? pocu_ms / pocus : 0.0);
  }
  qmx_transform_release(identity);
  for (Touch& t : touches) {
    qmx_template_release(t.tpl);
    qmx_ridge_image_delete(t.ridge);
    qmx_ridge_image_delete(t.plain);
  }
  return 0;
}
