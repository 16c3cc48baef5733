// fp_touch: writes touches of the board's synthetic fingers as PGM pictures,
// so that people can look at what the sensor will see, with their ground
// truth (--truth) to hold an extractor against. Its usage text below says
// every option, the files and the truth's format, units and sense.
// Same arguments, same bytes.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fp_corpus_parts.h"
#include "fp_tool_args.h"
#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"
#include "sim/fp_scene.h"
#include "sim/fp_sim.h"

namespace {

// Renders touches of a seeded synthetic finger as binary PGM pictures, or, with --scene, scenes
// that belong to no finger, and keeps DIR/corpus.csv listing every touch written into the folder.
// main parses and cross-checks the options, then checks corpus.csv before any picture is written.
// It can then write the finger's master print, and renders each touch from a fixed pose or from
// one that Draw picks; write_truth adds the ground-truth files. Corpus lines are collected as
// touches are rendered, and corpus_list merges them into corpus.csv only after every file has been
// written.
constexpr double kPi = 3.14159265358979323846;

constexpr const char* kUsage =
    "usage: fp_touch --seed N [--chip ID | --size WxH] [--count K] [--random-poses]\n"
    "                [--rotation DEG] [--x UM] [--y UM] [--distortion P] [--pressure P]\n"
    "                [--moisture M] [--contact P] [--noise P] [--touch-seed S]\n"
    "                [--master] [--truth] [--out DIR]\n"
    "       fp_touch --scene latent|water|noise|stripes --seed N [--chip ID | --size WxH]\n"
    "                [--count K] [--out DIR]\n"
    "  --seed N         the finger (0 .. 4294967295); with --scene the first scene's seed\n"
    "  --chip ID        the sensor of a chip of the board (default 0x0415, 88 x 112)\n"
    "  --size WxH       a sensor of W columns and H rows (8 .. 1024 each)\n"
    "  --count K        touches (1 .. 1000, default 1)\n"
    "  --random-poses   draw each touch's whole pose from --touch-seed (the pose options\n"
    "                   below, but --touch-seed, are refused with it)\n"
    "  the pose:        --rotation -180 .. 180 degrees (+ turns +x towards +y), --x and --y\n"
    "                   -50000 .. 50000 um (+x right, +y down), --distortion, --pressure,\n"
    "                   --contact, --noise 0 .. 100, --moisture -100 (dry) .. 100 (wet),\n"
    "                   --touch-seed S (everything random about the touch)\n"
    "  --master         also write the finger's whole master print (into DIR/master/)\n"
    "  --truth          also write each touch's ground truth: <name>.txt (ridge endings,\n"
    "                   bifurcations, cores, deltas; a header line says the format) and\n"
    "                   <name>.xyt (NBIS: x y theta quality per minutia)\n"
    "  --out DIR        folder for the files (default .), made with its parents\n"
    "Output files:\n"
    "  DIR/<seed>_<k>.pgm  touches k = 1 .. K, binary PGM of the sensor's size (and .txt,\n"
    "                   .xyt with --truth)\n"
    "  DIR/corpus.csv   one line per touch of DIR, the touches of earlier runs into DIR\n"
    "                   kept (a run of the same seed replaces that finger's lines):\n"
    "                   finger,impression,finger_seed,source,x_um,y_um,rotation_mdeg,\n"
    "                   distortion,pressure,moisture,contact,noise,touch_seed (finger and\n"
    "                   finger_seed the --seed, source render, the rest the touch's pose).\n"
    "                   With it fp_eval, fp_realism, fp_pose_check, fp_fourier_check and\n"
    "                   fp_minutiae_dump read DIR as they read fp_corpus's folders (fp_eval\n"
    "                   needs more impressions per finger than it enrols: --count)\n"
    "  DIR/master/<seed>.pgm  the master print (--master)\n"
    "  DIR/<kind>_<seed>.pgm  with --scene (no corpus.csv: a scene is no finger's touch)\n"
    "A scene has no pose, no truth and no master: those options are refused with --scene,\n"
    "as are --chip with --size. A DIR whose corpus.csv another tool wrote is refused.\n"
    "Ground truth, <name>.txt: \"type x y angle\": x, y in pixels from the top-left corner\n"
    "(x right, y down, pixel centres at .5); angle in radians -pi .. pi from +x towards +y\n"
    "(clockwise on the screen, the library's sense); a ridge ending points into its ridge,\n"
    "a bifurcation from its stem into the fork, as the standards define them; cores and\n"
    "deltas carry 0. <name>.xyt, as NBIS writes it in the standards' (ANSI/ISO) sense:\n"
    "whole pixels from the top-left corner (y down), theta in whole degrees 0 .. 359\n"
    "counter-clockwise on the screen, quality 100 (the truth).\n";

// SplitMix64: a fixed sequence on every machine.
struct Draw {
  // The whole generator state; next() advances it by a fixed step before mixing, so the sequence
  // depends only on the starting value.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Inclusive range by remainder, which needs lo <= hi: between(-1500, 1500) takes next() % 3001
  // and adds -1500, giving a value in -1500 .. 1500.
  int32_t between(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
};

// Any type other than ending, bifurcation and core is written as delta.
const char* type_name(int type) {
  switch (type) {
    case FP_MINUTIA_ENDING: return "ending";
    case FP_MINUTIA_BIFURCATION: return "bifurcation";
    case FP_POINT_CORE: return "core";
    default: return "delta";
  }
}

// The header line of a truth file: its format, units and sense.
constexpr const char* kTruthHeader =
    "# type x y angle: x, y pixels from the top-left corner (x right, y down, pixel centres at .5); angle radians "
    "-pi..pi from +x towards +y (clockwise on the screen); ridge endings point into the ridge, bifurcations from the "
    "stem into the fork; cores and deltas 0\n";

// The truth in the library's sense as text, and the minutiae as NBIS .xyt
// in the standards' sense. The board's model points a ridge ending out of
// its ridge's end; the library and the standards point it into the ridge,
// so the truth turns it by half a turn.
bool write_truth(const std::string& name, const fp_finger* f, const fp_sim_pose* pose, uint16_t rows, uint16_t cols) {
  // Room for 512 minutiae; if the returned count is larger only the 512 filled entries are kept,
  // and if smaller the vector shrinks to it.
  std::vector<fp_finger_point> pts(512);
  size_t n = fp_finger_touch_minutiae(f, pose, rows, cols, 0.0, pts.data(), pts.size());
  pts.resize(n < pts.size() ? n : pts.size());
  for (fp_finger_point& p : pts) {
    // Half a turn towards the inside of the range keeps the angle within -pi .. pi: 0.5 becomes
    // 0.5 - pi ≈ -2.64, -1.0 becomes pi - 1 ≈ 2.14, and 0 becomes pi.
    if (p.type == FP_MINUTIA_ENDING) p.angle += p.angle > 0 ? -kPi : kPi;
  }
  // Minutiae come first in pts and singular points are appended after them, so the first
  // `minutiae` entries are exactly what the .xyt file takes.
  const size_t minutiae = pts.size();
  std::vector<fp_finger_point> sing(8);
  // Up to 8 cores and deltas, clamped to the buffer the same way.
  size_t m = fp_finger_touch_singular(f, pose, rows, cols, 0.0, sing.data(), sing.size());
  sing.resize(m < sing.size() ? m : sing.size());
  pts.insert(pts.end(), sing.begin(), sing.end());
  FILE* out = fopen((name + ".txt").c_str(), "w");
  if (out == nullptr) return false;
  // ok gathers every write's success without stopping early; the header comes first, then one line
  // per point, minutiae before cores and deltas.
  bool ok = fputs(kTruthHeader, out) >= 0;
  for (const fp_finger_point& p : pts) {
    ok = fprintf(out, "%s %.2f %.2f %.4f\n", type_name(p.type), p.x, p.y, p.angle) > 0 && ok;
  }
  // Closing flushes the buffered text, so a failed close counts as a failed write.
  ok = fclose(out) == 0 && ok;
  FILE* xyt = fopen((name + ".xyt").c_str(), "w");
  // If the .xyt cannot be opened, the .txt already written stays on disk.
  if (xyt == nullptr) return false;
  for (size_t i = 0; i < minutiae; ++i) {
    const fp_finger_point& p = pts[i];
    // Counter-clockwise on the screen is the library's angle mirrored.
    long theta = std::lround(-p.angle * 180.0 / kPi) % 360;
    // Worked example: angle 1.0 rad gives lround(-57.3) = -57, % 360 keeps -57, plus 360 gives
    // 303; angle -pi gives 180, and angle pi gives -180, then 180.
    if (theta < 0) theta += 360;
    // floor turns pixel-centre coordinates into whole pixels, so x 3.5 becomes 3; the quality
    // column is always 100.
    ok = fprintf(xyt, "%d %d %ld 100\n", static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)), theta) > 0 &&
         ok;
  }
  return fclose(xyt) == 0 && ok;
}

// Scenes seed, seed + 1, ... as DIR/<kind>_<seed>.pgm.
int write_scenes(int kind, uint32_t seed, long count, uint16_t rows, uint16_t cols, const std::string& out_dir) {
  // One buffer of rows x cols bytes is reused for every scene; the cast comes before the multiply
  // so the product is a size_t.
  std::vector<uint8_t> img(static_cast<size_t>(rows) * cols);
  for (long k = 0; k < count; ++k) {
    // Scene seeds advance in uint32 and wrap: seed 4294967295 with k = 1 gives scene seed 0.
    uint32_t s = seed + static_cast<uint32_t>(k);
    std::string name = out_dir + "/" + fp_scene_name(kind) + "_" + std::to_string(s) + ".pgm";
    // A nonzero result is reported as out of memory and ends the run with exit 1; scenes already
    // written stay.
    if (fp_scene_grey(kind, s, rows, cols, img.data()) != 0) {
      fprintf(stderr, "fp_touch: out of memory\n");
      return 1;
    }
    // A failed write stops at that scene with kWriteExit.
    if (!fp::tools::write_pgm("fp_touch", name, img.data(), cols, rows)) return fp::tools::kWriteExit;
  }
  return 0;
}

// corpus.csv of fp_touch's folders: fp_corpus's columns without the contact
// share, which a touch drawn from its pose alone does not measure.
constexpr const char* kCorpusHeader =
    "finger,impression,finger_seed,source,x_um,y_um,rotation_mdeg,distortion,pressure,moisture,contact,noise,"
    "touch_seed";

// DIR/corpus.csv: the touches of earlier runs into DIR (but this finger's)
// and this run's, by finger and impression; with !write only checked, before
// any touch is written. Else than 0 after a message where DIR holds a
// corpus.csv another tool wrote (its touches and these would make one list
// of two corpora; exit 1) or the file cannot be written (exit 3).
int corpus_list(const std::string& dir, long seed, const std::vector<std::string>& lines, bool write) {
  const std::string path = dir + "/corpus.csv";
  std::string existing;
  // A missing or unreadable corpus.csv leaves existing empty.
  if (FILE* f = fopen(path.c_str(), "rb")) {
    // Read in 64 KiB chunks until fread returns 0, so a file of any size is read whole.
    char chunk[65536];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) existing.append(chunk, n);
    fclose(f);
  }
  std::string text, error;
  // The merge runs even when !write, so a folder that would be refused is refused before any touch
  // is rendered.
  if (!fp::tools::merge_touch_list(existing, kCorpusHeader, static_cast<uint64_t>(seed), lines, &text, &error)) {
    fprintf(stderr, "fp_touch: %s: %s: write the touches to a folder of their own\n", path.c_str(), error.c_str());
    return fp::tools::kInputExit;
  }
  // With !write the merged text is dropped; with write the whole file is replaced, and a failure
  // is reported from errno.
  if (!write || fp::tools::write_whole_file(path, text)) return 0;
  return fp::tools::write_failed("fp_touch", path, errno);
}

}  // namespace

int main(int argc, char** argv) {
  // -1 marks --seed as not given, which args.need refuses; any given seed is 0 .. 4294967295.
  long seed = -1;
  long count = 1;
  // Defaults match the 88 x 112 sensor that the usage text names for chip 0x0415.
  uint16_t rows = 112;
  uint16_t cols = 88;
  bool random_poses = false;
  bool master = false;
  bool truth = false;
  std::string out_dir = ".";
  // Stays 0 unless --scene is given; every later scene test compares against 0.
  int scene = 0;
  fp_sim_pose pose;
  // Starts from the library's default pose; each pose option overrides one field.
  fp_sim_pose_init(&pose);
  // Options that settle one thing twice are refused rather than one of them
  // silently dropped: the sensor (--chip, --size), the pose options that
  // --random-poses draws, and what a scene cannot have.
  std::string sensor_option;
  std::vector<std::string> pose_options;

  fp::tools::Args args("fp_touch", kUsage, argc, argv);
  // The pose options given, in order (each may be refused below).
  auto pose_option = [&](const char* name) {
    // Returns false without recording anything when the current argument is not this option, so
    // the else-if chain goes on.
    if (!args.option(name)) return false;
    pose_options.emplace_back(name);
    return true;
  };
  while (args.next()) {
    if (args.flag("--random-poses")) {
      random_poses = true;
    } else if (args.flag("--master")) {
      master = true;
    } else if (args.flag("--truth")) {
      truth = true;
    } else if (args.option("--seed")) {
      // The bounds keep seed at 0 or above once it is given, which the -1 sentinel relies on.
      seed = static_cast<long>(args.number(0, 0xFFFFFFFFu));
    } else if (args.option("--count")) {
      count = static_cast<long>(args.number(1, 1000));
    } else if (args.option("--chip")) {
      // Refused only when the other sensor option came first; the same option given twice just
      // keeps the later size.
      if (sensor_option == "--size") args.fail("--size and --chip both give the sensor's size: give one of them");
      sensor_option = "--chip";
      args.chip(&cols, &rows);
    } else if (args.option("--size")) {
      if (sensor_option == "--chip") args.fail("--chip and --size both give the sensor's size: give one of them");
      sensor_option = "--size";
      args.size(8, 1024, &cols, &rows);
    } else if (args.option("--out")) {
      out_dir = args.text();
    } else if (args.option("--scene")) {
      // The chosen index, 0 .. 3 in the listed order, is added to FP_SCENE_LATENT.
      scene = FP_SCENE_LATENT + static_cast<int>(args.choice({fp_scene_name(FP_SCENE_LATENT), fp_scene_name(FP_SCENE_WATER),
                                                               fp_scene_name(FP_SCENE_NOISE), fp_scene_name(FP_SCENE_STRIPES)}));
    } else if (pose_option("--rotation")) {
      const double d = args.real(-180, 180);
      // Degrees become millidegrees, rounded half away from zero: 12.3456 gives 12346, and -1.0004
      // gives -1000.4 - 0.5 = -1000.9, truncated to -1000.
      pose.rotation_mdeg = static_cast<int32_t>(d * 1000.0 + (d >= 0 ? 0.5 : -0.5));
    } else if (pose_option("--x")) {
      pose.x_um = static_cast<int32_t>(args.signed_number(-50000, 50000));
    } else if (pose_option("--y")) {
      pose.y_um = static_cast<int32_t>(args.signed_number(-50000, 50000));
    } else if (pose_option("--distortion")) {
      pose.distortion = static_cast<int32_t>(args.number(0, 100));
    } else if (pose_option("--pressure")) {
      pose.pressure = static_cast<int32_t>(args.number(0, 100));
    } else if (pose_option("--moisture")) {
      pose.moisture = static_cast<int32_t>(args.signed_number(-100, 100));
    } else if (pose_option("--contact")) {
      pose.contact = static_cast<int32_t>(args.number(0, 100));
    } else if (pose_option("--noise")) {
      pose.noise = static_cast<int32_t>(args.number(0, 100));
    } else if (pose_option("--touch-seed")) {
      pose.touch_seed = static_cast<uint32_t>(args.number(0, 0xFFFFFFFFu));
    } else {
      args.unknown();
    }
  }
  args.need(seed >= 0, "--seed");
  if (scene != 0) {
    // Only one refusal is reported, in this order: --random-poses, --truth, --master, then the
    // first pose option given.
    const char* refused = random_poses ? "--random-poses" : truth ? "--truth" : master ? "--master" : nullptr;
    if (refused == nullptr && !pose_options.empty()) refused = pose_options.front().c_str();
    if (refused != nullptr) {
      args.fail(std::string(refused) + " with --scene: a scene is not a touch of a finger (no pose, truth or master)");
    }
  }
  if (random_poses) {
    for (const std::string& o : pose_options) {
      // --touch-seed is the only pose option allowed with --random-poses, since it seeds the Draw
      // that picks every other field.
      if (o != "--touch-seed") {
        args.fail(o + " with --random-poses, which draws the whole pose: give one of them (--touch-seed seeds the "
                  "draws)");
      }
    }
  }
  fp::tools::need_output_folder("fp_touch", "--out", out_dir);
  std::string error;

  // Scenes return before corpus.csv is read or written.
  if (scene != 0) return write_scenes(scene, static_cast<uint32_t>(seed), count, rows, cols, out_dir);
  std::vector<std::string> corpus_lines;
  // Checked with no lines and write false, before the finger is made, so a refused folder receives
  // no new files.
  if (const int refused = corpus_list(out_dir, seed, corpus_lines, false)) return refused;

  fp_finger* f = fp_finger_create(static_cast<uint32_t>(seed));
  if (f == nullptr) {
    fprintf(stderr, "fp_touch: out of memory\n");
    return 1;
  }
  int rc = 0;
  // Touches as <finger>_<impression>.pgm from 1, as every tool reads a
  // folder of touches; the master print, which is no touch, in a folder of
  // its own.
  const std::string base = out_dir + "/" + std::to_string(seed);
  // A failure here sets rc, which skips every touch (the loop runs only while rc is 0) and the
  // final corpus write; the finger is still released.
  if (master) {
    uint32_t w = 0;
    uint32_t h = 0;
    fp_finger_master_size(f, &w, &h);
    // Sized from the master print's own width and height, not the sensor's.
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    const std::string name = out_dir + "/master/" + std::to_string(seed) + ".pgm";
    if (!fp::tools::make_folder(out_dir + "/master", &error)) {
      fprintf(stderr, "fp_touch: %s\n", error.c_str());
      rc = fp::tools::kWriteExit;
    } else if (fp_finger_master_grey(f, img.data(), img.size()) != 0) {
      fprintf(stderr, "fp_touch: the board cannot draw finger %ld's master print (out of memory)\n", seed);
      rc = 1;
    } else if (!fp::tools::write_pgm("fp_touch", name, img.data(), w, h)) {
      rc = fp::tools::kWriteExit;
    }
  }
  // Seeded from the pose's touch seed so random poses repeat; touch seed 0 gives state 17. Without
  // --random-poses the Draw is never used.
  Draw draw{static_cast<uint64_t>(pose.touch_seed) * 0x100000001ull + 17};
  for (long k = 0; k < count && rc == 0; ++k) {
    // Each touch starts from the parsed pose, so changes made for one touch never carry over to
    // the next.
    fp_sim_pose p = pose;
    if (random_poses) {
      // Nine draws per touch in this fixed order; reordering or adding a draw changes every later
      // touch of the same seed.
      p.rotation_mdeg = draw.between(-20000, 20000);
      p.x_um = draw.between(-1500, 1500);
      p.y_um = draw.between(-1500, 1500);
      p.distortion = draw.between(0, 50);
      p.pressure = draw.between(30, 80);
      p.moisture = draw.between(-40, 40);
      p.contact = draw.between(70, 100);
      p.noise = draw.between(10, 40);
      p.touch_seed = static_cast<uint32_t>(draw.next());
    } else if (k > 0) {
      // Fixed poses differ only in touch_seed: touch k + 1 uses touch_seed + k, wrapping in
      // uint32, so touch 1 keeps the given seed.
      p.touch_seed = pose.touch_seed + static_cast<uint32_t>(k);
    }
    std::vector<uint8_t> img(static_cast<size_t>(rows) * cols);
    // A render failure ends the loop with exit 1 before this touch gets a file or a corpus line.
    if (fp_finger_touch_grey(f, &p, rows, cols, img.data()) != 0) {
      fprintf(stderr, "fp_touch: the board cannot render touch %ld (out of memory)\n", k + 1);
      rc = 1;
      break;
    }
    std::string name = base + "_" + std::to_string(k + 1);
    // A failed picture skips its truth; either failure sets rc, which ends the loop after this
    // touch's line is collected.
    if (!fp::tools::write_pgm("fp_touch", name + ".pgm", img.data(), cols, rows)) {
      rc = fp::tools::kWriteExit;
    } else if (truth && !write_truth(name, f, &p, rows, cols)) {
      fp::tools::write_failed("fp_touch", name + ".txt", errno);
      rc = fp::tools::kWriteExit;
    }
    char line[256];
    // Fields must follow kCorpusHeader's order; finger and finger_seed are both the seed, and the
    // impression is k + 1.
    snprintf(line, sizeof line, "%ld,%ld,%ld,render,%d,%d,%d,%d,%d,%d,%d,%d,%u", seed, k + 1, seed, p.x_um, p.y_um,
             p.rotation_mdeg, p.distortion, p.pressure, p.moisture, p.contact, p.noise, p.touch_seed);
    corpus_lines.emplace_back(line);
  }
  // Released before the corpus write, on every path after creation.
  fp_finger_release(f);
  // corpus.csv is rewritten only when every picture and truth file was written, so it never lists
  // a touch whose files failed.
  if (rc == 0) rc = corpus_list(out_dir, seed, corpus_lines, true);
  return rc;
}
