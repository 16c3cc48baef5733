// fp_eval: the accuracy of the trusted application's algorithm path on a
// folder of fingerprint images.
//
//   fp_eval --chip ID --images DIR [--enrol N] [--out DIR]
//
// DIR holds 8-bit images <finger>_<impression>.pgm or .bmp (impressions
// numbered from 1, every image of the chip's sensor size). The first N
// impressions of each finger enrol it (default: the configuration's
// enrolment count); every later impression is a genuine attempt against its
// finger and an impostor attempt against every other enrolled finger (see
// fp_eval.h for the protocol, failures to enrol and to acquire).
//
// Writes to the output folder (default: the current one):
//   attempts.csv   one line per attempt: probe, finger, kind, status, score,
//                  the decision at every level 0..27, the largest combined
//                  score at each stage, CPU milliseconds
//   summary.json   FTE, FTA, FAR and FRR at every level, EER, and median and
//                  95th-percentile CPU times of one enrolment step, one
//                  finishing and one verification
//   det.png        the DET curve
// and prints a short table.
//
// Reading the levels: level L accepts a normalised score above threshold(L),
// and threshold(L) = 2048 x log2(1 / FAR): level L stands for a false accept
// rate of 2^(-threshold(L)/2048). Level 3k is 10^-k, level 14 is 1/50,000,
// level 22 about 1/20,000,000 and level 27 about 1e-9.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fp_eval.h"
#include "tee/log.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: fp_eval --chip ID --images DIR [--enrol N] [--out DIR]\n"
          "  ID   the sensor chip (0x0415, 0x0423, 0x0422, 0x0418, 0x0434, ...)\n"
          "  DIR  8-bit images <finger>_<impression>.pgm or .bmp of the chip's sensor size\n"
          "  N    impressions offered to each finger's enrolment, which takes the configuration's\n"
          "       count of accepted touches, or N when fewer (default: that count)\n"
          "Level L stands for a false accept rate of 2^(-threshold(L)/2048): level 3k is 10^-k,\n"
          "level 14 is 1/50,000, level 22 about 1/20,000,000, level 27 about 1e-9.\n");
}

bool parse_long(const char* s, long* out) {
  errno = 0;
  char* end = nullptr;
  const long v = strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0') return false;
  *out = v;
  return true;
}

// Draws det.png from attempts.csv with Debian's Python and matplotlib.
bool draw_det(const std::string& out_dir, const std::string& title) {
  const std::string csv = out_dir + "/attempts.csv";
  const std::string png = out_dir + "/det.png";
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl(FP_EVAL_PYTHON, FP_EVAL_PYTHON, FP_EVAL_DET_SCRIPT, csv.c_str(), png.c_str(), title.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long chip_id = -1;
  long enrol = 0;
  std::string images;
  std::string out_dir = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--chip") {
      ok = parse_long(v, &chip_id) && chip_id > 0 && chip_id <= 0xFFFF;
    } else if (a == "--images") {
      images = v;
    } else if (a == "--enrol") {
      ok = parse_long(v, &enrol) && enrol >= 1 && enrol <= 255;
    } else if (a == "--out") {
      out_dir = v;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "fp_eval: bad argument %s %s\n", a.c_str(), v);
      usage();
      return 2;
    }
  }
  if (chip_id < 0 || images.empty()) {
    usage();
    return 2;
  }
  // The trusted application's log lines are of no use here.
  qsee_log_set_mask(0);

  using namespace fp::eval;
  std::string error;
  Chip chip;
  if (!setup_chip(static_cast<uint16_t>(chip_id), &chip, &error)) {
    fprintf(stderr, "fp_eval: %s\n", error.c_str());
    return 1;
  }
  Corpus corpus;
  if (!load_folder(images, chip.width, chip.height, &corpus, &error)) {
    fprintf(stderr, "fp_eval: %s\n", error.c_str());
    return 1;
  }
  const int n = enrol > 0 ? static_cast<int>(enrol) : chip.enrol_samples;
  if (!check_protocol(corpus, n, &error)) {
    fprintf(stderr, "fp_eval: %s\n", error.c_str());
    return 1;
  }
  if (corpus.ignored_files > 0) {
    fprintf(stderr, "fp_eval: %d file(s) in %s are neither .pgm nor .bmp and were left out\n", corpus.ignored_files,
            images.c_str());
  }
  if (mkdir(out_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "fp_eval: %s: cannot create the folder (%s)\n", out_dir.c_str(), strerror(errno));
    return 1;
  }
  set_enrol_samples(std::min(n, chip.enrol_samples));
  const unsigned cores = std::thread::hardware_concurrency();
  const Results results = run(chip, corpus, n, cores > 0 ? static_cast<int>(cores) : 1);
  set_enrol_samples(0);

  if (!write_attempts_csv(out_dir + "/attempts.csv", corpus, results, &error) ||
      !write_summary_json(out_dir + "/summary.json", chip, corpus, n, results, &error)) {
    fprintf(stderr, "fp_eval: %s\n", error.c_str());
    return 1;
  }
  char title[128];
  snprintf(title, sizeof title, "chip 0x%04x (%s), %zu fingers", chip.hw_id, chip.configuration.c_str(),
           corpus.fingers.size());
  fputs(summary_table(chip, corpus, n, results).c_str(), stdout);
  if (!draw_det(out_dir, title)) {
    fprintf(stderr, "fp_eval: %s/det.png could not be drawn (%s with matplotlib)\n", out_dir.c_str(),
            FP_EVAL_PYTHON);
    return 1;
  }
  return 0;
}
