// fp_eval: the accuracy of the trusted application's algorithm path on a
// folder of fingerprint images. The usage text below says every option and
// file; fp_eval.h the protocol (failures to enrol and to acquire, levels).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fp_algorithm.h"
#include "fp_eval.h"
#include "fp_tool_args.h"
#include "tee/log.h"

namespace {

// Touches offered to an enrolment by default, in multiples of the
// configuration's count: the session does not count every touch of
// fp_corpus's users (near-duplicates, touches its own gate stops), as a
// phone's user gives more than the count. On fp_corpus output of 88 x 112
// twice the count enrolled 12 of 12 fingers of one corpus and 5 of 6 of
// another, 1.67 times 10 of 12.
constexpr int kOfferedPerRequired = 2;

// Each option that main's loop accepts is described here, along with the rules between options and
// the files written; a new option or output needs its line here too.
constexpr const char* kUsage =
    "usage: fp_eval --chip ID --images DIR [--enrol N] [--out DIR] [--jobs J]\n"
    "               [--label TEXT] [--compare DIR ...] [--impostors-from-enrolment] [--sequence]\n"
    "               [--fused-past-reject] [--ridge-part on|off|default] [--hal-captures]\n"
    "  --chip ID      a chip of the board (0x0415, 0x0423, 0x0422, 0x0418, 0x0434, ...)\n"
    "  --images DIR   8-bit images <finger>_<impression>.pgm or .bmp of the chip's sensor size;\n"
    "                 when DIR holds corpus.csv (as fp_corpus writes it), exactly the touches\n"
    "                 it lists. A BMP is read by its format's rules (a positive height: the\n"
    "                 bottom row first), as every image program writes it\n"
    "  --hal-captures the BMPs of DIR are the HAL's own captures, which store the sensor's top\n"
    "                 row first under a positive height: their rows are taken as stored\n"
    "  --enrol N      impressions 1 .. N of each finger are offered to its enrolment, which\n"
    "                 takes them in order until it has accepted the configuration's count of\n"
    "                 touches (or N, when N is smaller); the rest are not used. Impressions\n"
    "                 after N are the attempts. Default: twice the configuration's count (24\n"
    "                 for a count of 12), since the enrolment does not accept every touch\n"
    "                 (near-duplicates, its own gate)\n"
    "  --out DIR      folder for the results (default .), made with its parents before the run\n"
    "  --jobs J       threads (1 .. 256, default one per processor); the results do not depend\n"
    "                 on it\n"
    "  --label TEXT   this run's name in the plots (default: the images folder's name)\n"
    "  --compare DIR  the output folder of another fp_eval run (e.g. real prints against the\n"
    "                 board's fingers) drawn in the same plots; may be given more than once\n"
    "  --impostors-from-enrolment\n"
    "                 the impressions offered to the enrolments are impostor probes too, each\n"
    "                 against every other enrolled finger (more impostor attempts from the\n"
    "                 same fingers; genuine attempts and FTA are those of the later impressions)\n"
    "  --sequence     learning in use: besides the attempts, each enrolled finger's later\n"
    "                 impressions in order, each scored against the finger's template as it\n"
    "                 stands and, when the trusted application's identification matches it,\n"
    "                 folded into the template by its update; then every later impression\n"
    "                 against every other finger's learned template; sequence.csv (every\n"
    "                 step) and sequence.json (per level: FRR over each finger's first and\n"
    "                 last quarter, FAR of the learned templates; each beside the same as\n"
    "                 enrolled)\n"
    "  --fused-past-reject\n"
    "                 a rule measured, not shipped: a finger that the deepest stage decides on\n"
    "                 the fused score is dropped by no earlier stage's reject or early reject\n"
    "                 (qmx.fusion.past_reject 1); the keep counts stay. summary.json records\n"
    "                 it (\"fused_past_reject\": true, a key only its runs have); the other\n"
    "                 outputs do not. Default: the configuration's setting (off in every one)\n"
    "  --ridge-part on|off|default\n"
    "                 whether the enrolments store each touch's dense ridge image (part 'R'):\n"
    "                 off enrols fingers as a database written before it holds them, which\n"
    "                 decide on the lists without the fusion (vyn_6, tarro_9, tarro_7) where\n"
    "                 the configuration's deepest stage would fuse; on makes the part where it\n"
    "                 would not. summary.json records on and off (\"ridge_part\": \"off\", a\n"
    "                 key only those runs have); the other outputs do not. Default: the\n"
    "                 configuration's own (on where its deepest stage has a trained fusion)\n"
    "--fused-past-reject with --ridge-part off (which leaves nothing decided on the fused\n"
    "score), --compare of the --out folder, one --compare folder twice and a --compare run\n"
    "named as this one (by its summary's label, else its folder's name) are refused.\n"
    "Output files:\n"
    "  (in the --out folder)\n"
    "  attempts.csv  one line per attempt: probe,finger,kind,status,score,level_0..level_27,\n"
    "                stage_0..,quality,poor,ms (kind genuine or impostor; status ok, fta-gate or\n"
    "                fta-template; level_L 1 where accepted at level L; empty where none)\n"
    "  summary.json  FTE, FTA, FAR with its 95 % upper bound and FRR at every level, EER,\n"
    "                FMR100, FMR1000, ZeroFMR, ZeroFNMR (numbers, or null where not\n"
    "                measured), every finger's enrolment, CPU times\n"
    "  det.png, scores.png  the DET curve and the histograms of the genuine and impostor\n"
    "                scores, drawn by det_plot.py beside this program\n"
    "  sequence.csv, sequence.json  with --sequence (above)\n"
    "and prints a short table. Exits 1 when no finger enrols, naming each finger that did\n"
    "not and why; when the pictures cannot be drawn, with det_plot.py's code (3 a file not\n"
    "written, 4 a module missing; the table and the files are written first).\n"
    "Units: the printed table's rates are in percent, summary.json's and sequence.json's\n"
    "fractions (0.01 is 1 %). A score (attempts.csv's score, sequence.csv's, the thresholds\n"
    "of summary.json) is the normalised one, accepted at level L above threshold(L); the\n"
    "stage columns stage_0.. of attempts.csv and the stages' percentiles in summary.json are\n"
    "each stage's largest combined score, on the stage's own scale. Times (attempts.csv's ms,\n"
    "summary.json's times_ms) are thread CPU milliseconds.\n"
    "Level L stands for a false accept rate of 2^(-threshold(L)/2048): level 3k is 10^-k,\n"
    "level 14 is 1/50,000, level 22 about 1/20,000,000, level 27 about 1e-9.\n";

// The folder this program lies in: the plot script is copied beside it.
std::string own_folder() {
  char path[PATH_MAX];
  // readlink does not end the path with a NUL, so one byte is kept back for it. A failure (-1) or
  // an empty result falls back to the current folder.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p = path;
  // The program's folder is the text before the last slash, e.g. "/opt/fp/fp_eval" gives
  // "/opt/fp"; a path without any slash gives ".".
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Why det_plot.py did not draw, from its wait status: its exit codes are the
// Python tools' one convention (tools/common/fp_tool_args.py), and its own
// message above names the file or the system's reason.
std::string plot_failure(int status, const std::string& script) {
  // A signal is checked before the exit status, because WEXITSTATUS means nothing unless WIFEXITED
  // holds. Code 0 maps to the empty string, which draw_plots returns as "drawn".
  if (WIFSIGNALED(status)) return script + " was stopped by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return script + " stopped abnormally";
  const int code = WEXITSTATUS(status);
  const std::string exit_text = " (" + script + " exit " + std::to_string(code) + ")";
  switch (code) {
    case 0: return "";
    case 1: return "the runs' attempts could not be read" + exit_text;
    case 2: return "the plot script refused its arguments" + exit_text;
    case 3: return "a plot could not be written" + exit_text;
    case 4: return std::string("a Python module it needs is missing for ") + FP_EVAL_PYTHON + exit_text;
    // 127 is what the child below exits with when execv cannot start the interpreter.
    case 127: return std::string(FP_EVAL_PYTHON) + " could not be started" + exit_text;
    default: return "the plot script failed" + exit_text;
  }
}

// Draws det.png and scores.png from the runs' attempts with Debian's Python
// and matplotlib; returns the empty string, or why they were not drawn.
// *code: the exit code of the fault (the plot script's own where it names one
// of the common kinds: 3 a write, 4 a module missing; else 1).
std::string draw_plots(const std::string& out_dir, const std::vector<std::string>& compare, int* code) {
  // The script gets the two picture paths, then this run's folder, then each --compare folder in
  // the order given.
  const std::string script = own_folder() + "/det_plot.py";
  std::vector<std::string> args = {FP_EVAL_PYTHON, script, "--det", out_dir + "/det.png", "--scores",
                                   out_dir + "/scores.png", out_dir};
  args.insert(args.end(), compare.begin(), compare.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go out of scope before execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Flushing before fork keeps text already buffered (the printed table) ahead of the script's own
  // output on the same streams, and stops a child that fails to exec from writing it twice.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  *code = fp::tools::kInputExit;
  if (pid < 0) return std::string("no process could be started: ") + strerror(errno);
  // In the child, _exit (not exit) leaves the parent's copied stdio buffers and exit handlers
  // alone. Its 127 is recognised below and in plot_failure.
  if (pid == 0) {
    execv(FP_EVAL_PYTHON, argv.data());
    _exit(127);
  }
  int status = 0;
  // The wait is retried only when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A script killed by a signal counts as 1. The common write and missing-module codes pass
  // through, and 127 (interpreter not started) counts as a missing module. Any other code, e.g. 2
  // for refused arguments, becomes the input code.
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  *code = exit_code == fp::tools::kWriteExit || exit_code == fp::tools::kMissingExit ? exit_code
          : exit_code == 127                                                         ? fp::tools::kMissingExit
                                                                                     : fp::tools::kInputExit;
  return plot_failure(status, script);
}

// Trailing slashes are stripped first, so "runs/a//" gives "a". A name without a slash is returned
// whole.
std::string folder_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Zero and empty values mean "not given": chip and images are required below, enrol 0 picks the
  // default multiple, jobs 0 picks one thread per processor, and ridge_part -1 keeps the
  // configuration's own setting.
  uint16_t chip_id = 0;
  int enrol = 0;
  std::string images;
  std::string out_dir = ".";
  std::string label;
  std::vector<std::string> compare;
  uint32_t jobs = 0;
  bool impostors_from_enrolment = false;
  bool sequence = false;
  fp::eval::BmpRows bmp_rows = fp::eval::BmpRows::Format;
  bool fused_past_reject = false;
  int ridge_part = -1;
  fp::tools::Args args("fp_eval", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--chip")) {
      chip_id = args.chip();
    } else if (args.option("--images")) {
      images = args.text();
    } else if (args.option("--enrol")) {
      // The range 1..255 bounds the impressions offered; check_protocol still requires more than
      // that many per finger.
      enrol = static_cast<int>(args.number(1, 255));
    } else if (args.option("--out")) {
      out_dir = args.text();
    } else if (args.option("--jobs")) {
      jobs = static_cast<uint32_t>(args.number(1, 256));
    } else if (args.option("--label")) {
      label = args.text();
    } else if (args.flag("--impostors-from-enrolment")) {
      impostors_from_enrolment = true;
    } else if (args.flag("--hal-captures")) {
      bmp_rows = fp::eval::BmpRows::HalCapture;
    } else if (args.flag("--sequence")) {
      sequence = true;
    } else if (args.flag("--fused-past-reject")) {
      fused_past_reject = true;
      // Applied as soon as the option is read, so every enrolment and verification of the run uses
      // the rule.
      fp_algo_set_fused_past_reject(1);
    } else if (args.option("--ridge-part")) {
      // Index order must match the choice list: on→1, off→0, default→-1, the same encoding
      // write_summary_json takes.
      static constexpr int kSetting[] = {1, 0, -1};
      ridge_part = kSetting[args.choice({"on", "off", "default"})];
      fp_algo_set_ridge_part(ridge_part);
    } else if (args.option("--compare", fp::tools::Args::kRepeats)) {
      const std::string dir = args.text();
      // A wrong folder is refused while parsing, not after the long run when the plots are drawn.
      if (access((dir + "/attempts.csv").c_str(), R_OK) != 0) args.bad("a folder that holds an fp_eval run's attempts.csv");
      compare.push_back(dir);
    } else {
      args.unknown();
    }
  }
  args.need(chip_id != 0, "--chip");
  args.need(!images.empty(), "--images");
  // Rules between options, each a run that would measure one thing and
  // record another.
  if (fused_past_reject && ridge_part == 0) {
    args.contradiction("--fused-past-reject", "--ridge-part off",
                       "without the ridge part no finger is decided on the fused score, so the rule would change "
                       "nothing while summary.json records it");
  }
  for (size_t i = 0; i < compare.size(); ++i) {
    // With an error_code, equivalent does not throw. For a path that does not exist yet (an --out
    // still to be made), it reports not equivalent.
    std::error_code ec;
    if (std::filesystem::equivalent(compare[i], out_dir, ec)) {
      args.contradiction("--compare " + compare[i], "--out " + out_dir,
                         "the run would overwrite the attempts it is compared with");
    }
    // Each pair is compared once (j below i). Folders are compared as files, not strings, so
    // "runs/a" and "runs/a/" count as the same.
    for (size_t j = 0; j < i; ++j) {
      if (std::filesystem::equivalent(compare[i], compare[j], ec)) {
        args.fail("--compare " + compare[i] + " given twice (as " + compare[j] + "): each run is drawn once");
      }
    }
  }
  if (label.empty()) label = folder_name(images);
  // Two runs of one name in the plots could not be told apart: a compared
  // run is named by its summary's label (its folder's name without one).
  for (const std::string& dir : compare) {
    // At most about 1 MiB is read: the loop stops after the chunk that crosses 1 << 20 bytes.
    std::string summary;
    FILE* f = fopen((dir + "/summary.json").c_str(), "rb");
    if (f != nullptr) {
      char chunk[4096];
      size_t n = 0;
      while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && summary.size() < (1u << 20)) summary.append(chunk, n);
      fclose(f);
    }
    // Looks for the label key exactly as write_summary_json writes it, with the quoted label
    // followed by a comma. A folder without a readable summary.json is named by its folder name.
    const bool same = f != nullptr ? summary.find("\"label\": " + fp::eval::json_string(label) + ",") != std::string::npos
                                   : folder_name(dir) == label;
    if (same) {
      args.fail("--compare " + dir + ": its run is named " + label + " as this one is: give this run another --label");
    }
  }
  // Before the run, not after it: a folder that cannot take the results.
  std::string error;
  // Run after all option checks, so a refused command line creates no folder.
  fp::tools::need_output_folder("fp_eval", "--out", out_dir);
  // The trusted application's log lines are of no use here.
  qsee_log_set_mask(0);

  using namespace fp::eval;
  Chip chip;
  if (!setup_chip(chip_id, &chip, &error)) {
    fprintf(stderr, "fp_eval: %s\n", error.c_str());
    return 1;
  }
  Corpus corpus;
  if (!load_folder(images, chip.width, chip.height, &corpus, &error, bmp_rows)) {
    fprintf(stderr, "fp_eval: %s\n", error.c_str());
    return 1;
  }
  // With --enrol absent, a configuration count of 12 offers 24 impressions.
  const int n = enrol > 0 ? enrol : kOfferedPerRequired * chip.enrol_samples;
  // The hint about the default is added only when --enrol was not given, since then the count was
  // not the user's choice.
  if (!check_protocol(corpus, n, &error)) {
    fprintf(stderr, "fp_eval: %s%s\n", error.c_str(),
            enrol > 0 ? "" : (" (by default twice the configuration's " + std::to_string(chip.enrol_samples) +
                              "; give --enrol N)")
                                 .c_str());
    return 1;
  }
  if (corpus.ignored_files > 0) {
    fprintf(stderr, "fp_eval: %d file(s) in %s are neither .pgm nor .bmp and were left out\n", corpus.ignored_files,
            images.c_str());
  }
  // Sessions require no more touches than are offered: with --enrol 8 and a count of 12, each
  // session needs 8. The setting is reset after run, so run_sequence works with the
  // configuration's count.
  set_enrol_samples(std::min(n, chip.enrol_samples));
  // hardware_concurrency may report 0 when unknown, so at least one thread is used.
  const uint32_t threads = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
  // The results are the same whatever thread count is used, so the thread count is not recorded in
  // any output.
  const Results results = run(chip, corpus, n, static_cast<int>(threads), "fp_eval", impostors_from_enrolment);
  set_enrol_samples(0);
  SequenceResults learned;
  if (sequence) learned = run_sequence(chip, corpus, n, results, static_cast<int>(threads), "fp_eval");

  // The writers are tried in order and the first failure stops the rest, leaving its message in
  // error. They run before the enrolment check, so a run where no finger enrols still leaves its
  // files.
  if (!write_attempts_csv(out_dir + "/attempts.csv", corpus, results, &error) ||
      !write_summary_json(out_dir + "/summary.json", chip, corpus, n, results, label, fused_past_reject, ridge_part,
                          &error) ||
      (sequence && !write_sequence_files(out_dir, chip, corpus, n, results, learned, &error))) {
    fprintf(stderr, "fp_eval: %s\n", error.c_str());
    return fp::tools::kWriteExit;
  }
  // Each failure to enrol is named with its session counters, e.g. "7 of the 12 touches it
  // requires accepted from 24 offered".
  long enrolled = 0;
  for (size_t i = 0; i < results.enrolments.size(); ++i) {
    const EnrolOutcome& e = results.enrolments[i];
    if (e.enrolled) {
      ++enrolled;
      continue;
    }
    fprintf(stderr,
            "fp_eval: finger %s did not enrol: %d of the %d touches it requires accepted from %d offered (%d stopped "
            "by the capture gate, %d not counted by the session)\n",
            corpus.fingers[i].label.c_str(), e.accepted, e.required, e.offered, e.gated, e.not_accepted);
  }
  // The tables are printed, and stdout flushed, before any failing exit below, so they appear even
  // when nothing enrolled or the plots fail.
  fputs(summary_table(chip, corpus, n, results).c_str(), stdout);
  if (sequence) fputs(sequence_table(chip, n, results, learned).c_str(), stdout);
  fflush(stdout);
  // No plots are drawn without an enrolled finger, since there are no genuine attempts to plot.
  if (enrolled == 0) {
    fprintf(stderr,
            "fp_eval: NO FINGER ENROLLED: nothing was measured. Offer more touches (--enrol, now %d) or check the "
            "images\n",
            n);
    return 1;
  }
  int plot_code = 0;
  // Drawing comes last because it is the one step that depends on an outside interpreter. Its
  // failure code becomes the exit status.
  const std::string plot_error = draw_plots(out_dir, compare, &plot_code);
  if (!plot_error.empty()) {
    fprintf(stderr, "fp_eval: %s/det.png and scores.png could not be drawn: %s\n", out_dir.c_str(),
            plot_error.c_str());
    return plot_code;
  }
  return 0;
}
