// fp_corpus: a corpus of touches of the board's synthetic fingers, as users
// give them, for training and measuring the matcher.
//
//   fp_corpus (--chip ID | --size WxH) --fingers N --impressions K --seed S
//             [--first-finger F] [--capture-share P] [--jobs J] --out DIR
//             [--force] [--maps STEP]
//
//   --chip ID          sensor of a chip (0x0415, 0x0423, 0x0422, 0x0418,
//                      0x0434, ...): its size, and touches through its real
//                      capture path where the capture loop can drive it
//   --size WxH         a sensor of W columns and H rows (rendered touches only)
//   --fingers N        number of fingers, numbered F .. F + N - 1
//   --impressions K    touches per finger, numbered 1 .. K
//   --seed S           corpus seed: with the finger number it names the finger
//                      and every touch
//   --first-finger F   number of the first finger (default 1); runs over
//                      disjoint number ranges give disjoint fingers (training
//                      1 .., validation e.g. 100001 ..)
//   --capture-share P  percent of the touches taken through the capture path
//                      (front end and capture calibration; default 25; chips
//                      the capture loop can drive only: above 0 with a --size
//                      or another chip it is refused)
//   --enrol-touches E  the first E touches of every finger placed as a user
//                      enrolling it places them (below; default 0: none)
//   --jobs J           processes (default: one per processor)
//   --out DIR          folder for the files (made with its parents); it must
//                      be empty unless --force is given
//
//   --maps STEP        also each touch's exact map onto its finger (below)
//
// Files: DIR/<finger>_<impression>.pgm, binary PGM of W x H, and
// DIR/corpus.csv, one line per touch:
//   finger,impression,finger_seed,source,x_um,y_um,rotation_mdeg,distortion,
//   pressure,moisture,contact,noise,touch_seed,contact_share
// source is "render" (the finger model's picture) or "capture".
// With --maps STEP, DIR/<finger>_<impression>.map.csv beside each touch:
//   x,y,master_x,master_y
// the finger's point (master_x, master_y: the finger model's own frame) a
// sensor point (x, y) of the touch shows, elastic stretch and all
// (fp_finger_touch_to_master), on a grid of pixel centres (a pixel's centre
// is at .5) every STEP pixels, the last row and column always included:
// two touches of one finger meet exactly where they show the same point.
//
// A touch: elastic distortion, pressure, dry to wet skin and noise as the
// capture loop draws them, placed as users place a finger on a small sensor.
// Most touches (7 in 8) are aimed: the finger's centre within +-2 mm across and
// +-2.5 mm along the finger of the sensor's centre, rotation within +-30
// degrees (each the mean of two even draws, so most land near the middle),
// the whole pad pressed down (one in four lifts a little of it: 85..99 % of
// the pad in contact), and at least 85 % of the sensor covered. The rest are
// careless: anywhere over the fingertip (+-4 mm across, +-5 mm along), any
// rotation up to +-30 degrees, partial contact of the pad as the capture loop
// draws it, as long as at least 40 % of the sensor is in contact. Same
// arguments, same bytes, whatever the number of jobs.
//
// --enrol-touches E: a user enrolling a finger is asked to move it between
// touches ("Move finger more!" when a touch repeats one taken), and goes
// round the fingertip rather than aiming every touch at the sensor's centre.
// An aimed touch among the first E then aims at the k-th place around the
// centre that the real fingers' enrolment cut uses (fp_cut_prints: an
// ellipse through +-0.3 of the sensor's width and height, four places a
// round, each round turned on by a quarter of the step between them), and
// misses it by a quarter of what an aimed touch misses the centre by
// (+-0.5 mm across, +-0.625 mm along, the mean of two even draws); its
// rotation and contact are an aimed touch's, and a careless touch stays
// careless. The touches after the first E (the probes) are placed, and
// drawn, exactly as without the option.
//
// --skin clean draws every finger with clean skin (fp_finger_create_clean:
// one narrow range of ridge periods, smooth and even ridges, no creases or
// scars) and --placement anywhere places every touch as a careless one; both
// together make the board the decision data are trained on (see
// tools/calibrate/README.md: its impostors come closer to real ones).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fp_capture.h"
#include "fp_corpus_parts.h"
#include "fp_cut_prints_core.h"
#include "fp_tool_args.h"
#include "fp_workers.h"
#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"
#include "sim/fp_sim.h"

namespace {

constexpr double kMinShare = 0.4;         // a careless touch
constexpr double kAimedMinShare = 0.85;   // an aimed touch
constexpr uint64_t kCarelessIn = 8;       // one touch in 8 is careless
constexpr int32_t kAcross = 4000;         // um, careless touches
constexpr int32_t kAlong = 5000;
constexpr int32_t kAimedAcross = 2000;    // um, aimed touches
constexpr int32_t kAimedAlong = 2500;
constexpr int32_t kRotation = 30000;      // mdeg
constexpr int32_t kPixelUm = 50;          // sensor pixel pitch at 508 dpi
constexpr uint32_t kRoundPlaces = 4;      // enrolment places a round
constexpr uint32_t kRounds = 4;           // rounds, each turned a quarter step on
constexpr int32_t kEnrolMissDivisor = 4;  // an enrolling user's miss: an aimed touch's over this

constexpr const char* kUsage =
    "usage: fp_corpus (--chip ID | --size WxH) --fingers N --impressions K --seed S\n"
    "                 [--first-finger F] [--capture-share P] [--skin natural|clean]\n"
    "                 [--placement users|anywhere] [--enrol-touches E] [--jobs J] --out DIR [--force]\n"
    "                 [--maps STEP]\n"
    "  --chip ID          a chip of the board (0x0415, 0x0423, 0x0422, 0x0418, 0x0434, ...):\n"
    "                     its sensor's size, and its real capture path where it can be driven\n"
    "  --size WxH         a sensor of W columns and H rows (rendered touches only)\n"
    "  --fingers N        fingers, numbered F .. F+N-1 (disjoint ranges give disjoint fingers)\n"
    "  --impressions K    touches per finger, numbered 1 .. K\n"
    "  --seed S           corpus seed: with the finger number it names the finger and every touch\n"
    "  --first-finger F   number of the first finger (default 1)\n"
    "  --capture-share P  percent of the touches taken through the capture path (default 25;\n"
    "                     a --size and the chips the capture loop cannot drive have none:\n"
    "                     their touches are all rendered, and a share above 0 is refused)\n"
    "  --skin natural     fingers with natural skin: ridge periods that differ between fingers\n"
    "                     and over the skin, ragged ridges, creases and scars (the default)\n"
    "  --skin clean       fingers with clean skin: one narrow range of ridge periods, smooth\n"
    "                     and even ridges, no creases or scars\n"
    "  --placement users  touches placed as users place a finger: 7 in 8 aimed at the\n"
    "                     sensor's centre, the rest careless (the default)\n"
    "  --placement anywhere\n"
    "                     every touch careless: anywhere over the fingertip, partial contact,\n"
    "                     at least 40 % of the sensor covered\n"
    "  --enrol-touches E  the first E touches of every finger placed as a user enrolling it\n"
    "                     places them: asked to move between touches, each aimed touch aims\n"
    "                     at the next place around the sensor's centre that fp_cut_prints\n"
    "                     cuts real enrolments at (default 0: every touch as users place one)\n"
    "  --jobs J           processes (default: one per processor); the bytes do not depend on it\n"
    "  --out DIR          folder for the files, made with its parents; it must be empty\n"
    "  --force            write into a folder that is not empty (files of another corpus stay;\n"
    "                     fp_eval refuses images that corpus.csv does not list)\n"
    "  --maps STEP        also write <finger>_<impression>.map.csv: the finger's point each sensor\n"
    "                     point shows, elastic stretch and all, on a grid every STEP pixels (1 to 64)\n"
    "Output files:\n"
    "  DIR/<finger>_<impression>.pgm  binary PGM, W x H\n"
    "  DIR/corpus.csv  one line per touch: finger,impression,finger_seed,source,x_um,y_um,\n"
    "                  rotation_mdeg,distortion,pressure,moisture,contact,noise,touch_seed,\n"
    "                  contact_share (source render or capture; the pose as the board takes it:\n"
    "                  micrometres, millidegrees, percent; contact_share the share of the\n"
    "                  sensor in contact)\n"
    "  DIR/<finger>_<impression>.map.csv  with --maps: the grid's points and the finger's point\n"
    "                  each shows (the file's own header names the columns)\n";

struct Plan {
  uint16_t hw_id = 0;  // 0: no chip
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool can_capture = false;
  uint64_t fingers = 0;
  uint64_t impressions = 0;
  uint64_t seed = 0;
  uint64_t first = 1;
  uint64_t capture_share = 25;
  bool clean = false;     // fingers with clean skin
  bool anywhere = false;  // every touch careless
  uint64_t enrol_touches = 0;  // the first touches placed as an enrolling user places them
  uint64_t map_step = 0;  // pixels between the map's grid points; 0: no maps
  std::string out;
};

uint32_t finger_seed(const Plan& p, uint64_t finger) {
  return static_cast<uint32_t>(mix(mix(p.seed) ^ (finger * 0x100000001B3ull)));
}

// -range .. range, the mean of two even draws (a triangle around 0).
int32_t spread(uint64_t* state, int32_t range) {
  *state = mix(*state);
  const int64_t a = static_cast<int64_t>(*state % (2 * static_cast<uint64_t>(range) + 1)) - range;
  *state = mix(*state);
  const int64_t b = static_cast<int64_t>(*state % (2 * static_cast<uint64_t>(range) + 1)) - range;
  return static_cast<int32_t>((a + b) / 2);
}

// Where an enrolling user aims touch `impression` (1-based): the finger's
// centre, relative to the sensor's, that puts the sensor's window at that
// place around the fingertip's centre (the window moved by +d is the finger
// moved by -d), in micrometres.
void enrol_aim(const Plan& p, uint64_t impression, int32_t* x_um, int32_t* y_um) {
  const uint64_t k = impression - 1;
  const fp::cut::Offset d = fp::cut::enrol_offset(p.cols, p.rows, kRoundPlaces, static_cast<uint32_t>(k % kRoundPlaces),
                                                 static_cast<uint32_t>(k / kRoundPlaces % kRounds), kRounds);
  *x_um = -static_cast<int32_t>(std::lround(d.dx * kPixelUm));
  *y_um = -static_cast<int32_t>(std::lround(d.dy * kPixelUm));
}

// The pose of one touch: the capture loop's look of a user's touch, placed
// as users place it (aimed, or now and then careless; an enrolling user's
// aimed touch at its place around the centre).
fp_sim_pose touch_pose(const Plan& p, uint32_t fseed, uint64_t finger, uint64_t impression, double* share) {
  const uint64_t draw = mix(mix(p.seed ^ 0x70C4) ^ (finger << 20) ^ impression);
  fp_sim_pose pose = fp::capture::random_touch(fseed, draw, p.rows, p.cols, 0.0, nullptr);
  uint64_t state = draw;
  const bool careless = p.anywhere || mix(draw ^ 0xCA2E1E55) % kCarelessIn == 0;
  const bool enrolling = !careless && impression <= p.enrol_touches;
  int32_t aim_x = 0, aim_y = 0;
  if (enrolling) enrol_aim(p, impression, &aim_x, &aim_y);
  const int32_t miss = enrolling ? kEnrolMissDivisor : 1;
  const int32_t across = (careless ? kAcross : kAimedAcross) / miss;
  const int32_t along = (careless ? kAlong : kAimedAlong) / miss;
  const double min_share = careless ? kMinShare : kAimedMinShare;
  if (!careless) {
    pose.rotation_mdeg = spread(&state, kRotation);
    state = mix(state);
    pose.contact = state % 4 == 0 ? 85 + static_cast<int32_t>(mix(state) % 15) : 100;
  }
  double s = 0;
  for (int attempt = 0; attempt < 60; ++attempt) {
    // The mean of two even draws: most often near the centre, where users aim.
    pose.x_um = aim_x + spread(&state, across);
    pose.y_um = aim_y + spread(&state, along);
    s = fp::capture::contact_share(fseed, pose, p.rows, p.cols, p.clean);
    if (s >= min_share) break;
    // Late attempts pull the touch towards the pad's centre.
    if (attempt >= 30) {
      pose.x_um /= 2;
      pose.y_um /= 2;
      s = fp::capture::contact_share(fseed, pose, p.rows, p.cols, p.clean);
      if (s >= min_share) break;
    }
  }
  *share = s;
  return pose;
}

// The touch's sensor points onto its finger: pixel centres every step
// pixels, the last row and column always in, so the grid spans the touch.
bool write_map(const Plan& p, const fp_finger* f, const fp_sim_pose& pose, const std::string& name) {
  auto grid = [&](uint16_t n) {
    std::vector<double> at;
    for (uint64_t k = 0; k < n; k += p.map_step) at.push_back(static_cast<double>(k) + 0.5);
    if (at.back() != n - 0.5) at.push_back(n - 0.5);
    return at;
  };
  std::string text = "x,y,master_x,master_y\n";
  for (const double y : grid(p.rows)) {
    for (const double x : grid(p.cols)) {
      double mx = 0, my = 0;
      fp_finger_touch_to_master(f, &pose, p.rows, p.cols, x, y, &mx, &my);
      char line[96];
      snprintf(line, sizeof line, "%.1f,%.1f,%.4f,%.4f\n", x, y, mx, my);
      text += line;
    }
  }
  FILE* o = fopen(name.c_str(), "wb");
  const bool ok = o != nullptr && fwrite(text.data(), 1, text.size(), o) == text.size();
  if (o != nullptr && fclose(o) != 0) return false;
  return ok;
}

bool make_finger(const Plan& p, uint64_t finger) {
  const uint32_t fseed = finger_seed(p, finger);
  fp_finger* f = p.clean ? fp_finger_create_clean(fseed) : fp_finger_create(fseed);
  if (f == nullptr) {
    fprintf(stderr, "fp_corpus: out of memory for finger %llu\n", static_cast<unsigned long long>(finger));
    return false;
  }
  std::string lines;
  bool ok = true;
  std::vector<uint8_t> img(static_cast<size_t>(p.rows) * p.cols);
  for (uint64_t k = 1; k <= p.impressions && ok; ++k) {
    double share = 0;
    const fp_sim_pose pose = touch_pose(p, fseed, finger, k, &share);
    const bool capture = p.can_capture && mix(p.seed ^ (finger << 24) ^ (k << 4) ^ 0xCA97) % 100 < p.capture_share;
    if (capture) {
      fp::capture::Options options;
      options.hw_id = p.hw_id;
      fp::capture::Scene scene;
      scene.kind = fp::capture::SceneKind::Finger;
      scene.seed = fseed;
      scene.pose = pose;
      scene.clean = p.clean;
      fp::capture::Frame frame;
      const int rc = fp::capture::capture(options, scene, &frame);
      if (rc != 0 || frame.pixels.size() != img.size()) {
        fprintf(stderr, "fp_corpus: capture of finger %llu touch %llu failed: %d\n",
                static_cast<unsigned long long>(finger), static_cast<unsigned long long>(k), rc);
        ok = false;
        break;
      }
      img = frame.pixels;
    } else if (fp_finger_touch_grey(f, &pose, p.rows, p.cols, img.data()) != 0) {
      fprintf(stderr, "fp_corpus: bad pose\n");
      ok = false;
      break;
    }
    const std::string name = p.out + "/" + std::to_string(finger) + "_" + std::to_string(k) + ".pgm";
    if (!fp::tools::write_pgm("\nfp_corpus", name, img.data(), p.cols, p.rows)) {
      ok = false;
      break;
    }
    const std::string map_name = p.out + "/" + std::to_string(finger) + "_" + std::to_string(k) + ".map.csv";
    if (p.map_step != 0 && !write_map(p, f, pose, map_name)) {
      fprintf(stderr, "fp_corpus: cannot write %s\n", map_name.c_str());
      ok = false;
      break;
    }
    char line[256];
    snprintf(line, sizeof line, "%llu,%llu,%u,%s,%d,%d,%d,%d,%d,%d,%d,%d,%u,%.4f\n",
             static_cast<unsigned long long>(finger), static_cast<unsigned long long>(k), fseed,
             capture ? "capture" : "render", pose.x_um, pose.y_um, pose.rotation_mdeg, pose.distortion, pose.pressure,
             pose.moisture, pose.contact, pose.noise, pose.touch_seed, share);
    lines += line;
  }
  fp_finger_release(f);
  if (!ok) return false;
  if (fp::tools::write_corpus_part(p.out, finger, lines)) return true;
  fp::tools::write_failed("\nfp_corpus", fp::tools::corpus_part_path(p.out, finger), errno);
  return false;
}

bool merge_csv(const Plan& p) {
  std::vector<uint64_t> fingers;
  for (uint64_t i = 0; i < p.fingers; ++i) fingers.push_back(p.first + i);
  return fp::tools::merge_corpus_parts(p.out,
                                       "finger,impression,finger_seed,source,x_um,y_um,rotation_mdeg,distortion,"
                                       "pressure,moisture,contact,noise,touch_seed,contact_share",
                                       fingers);
}

}  // namespace

int main(int argc, char** argv) {
  Plan p;
  uint64_t jobs = fp::tools::default_jobs();
  bool have_seed = false;
  bool force = false;
  bool share_given = false;
  // The sensor given by one of --chip and --size: the other would drop it
  // without a word.
  std::string sensor_option;
  fp::tools::Args args("fp_corpus", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--chip")) {
      if (sensor_option == "--size") args.fail("--size and --chip both give the sensor's size: give one of them");
      sensor_option = "--chip";
      p.hw_id = args.chip(&p.cols, &p.rows);
      fp::capture::Sensor sensor;
      p.can_capture = fp::capture::sensor_for_chip(p.hw_id, &sensor);
    } else if (args.option("--size")) {
      if (sensor_option == "--chip") args.fail("--chip and --size both give the sensor's size: give one of them");
      sensor_option = "--size";
      args.size(16, 1024, &p.cols, &p.rows);
      p.hw_id = 0;
      p.can_capture = false;
    } else if (args.option("--fingers")) {
      p.fingers = args.number(1, 1000000);
    } else if (args.option("--impressions")) {
      p.impressions = args.number(1, 1000);
    } else if (args.option("--seed")) {
      p.seed = args.number(0, UINT64_MAX);
      have_seed = true;
    } else if (args.option("--first-finger")) {
      p.first = args.number(1, 1ull << 40);
    } else if (args.option("--capture-share")) {
      p.capture_share = args.number(0, 100);
      share_given = true;
    } else if (args.option("--skin")) {
      const std::string v = args.text();
      if (v != "natural" && v != "clean") args.bad("natural or clean");
      p.clean = v == "clean";
    } else if (args.option("--placement")) {
      const std::string v = args.text();
      if (v != "users" && v != "anywhere") args.bad("users or anywhere");
      p.anywhere = v == "anywhere";
    } else if (args.option("--enrol-touches")) {
      p.enrol_touches = args.number(0, 1000);
    } else if (args.option("--jobs")) {
      jobs = args.number(1, 256);
    } else if (args.option("--out")) {
      p.out = args.text();
    } else if (args.option("--maps")) {
      p.map_step = args.number(1, 64);
    } else if (args.flag("--force")) {
      force = true;
    } else {
      args.unknown();
    }
  }
  args.need(p.rows != 0, "--chip or --size");
  args.need(p.fingers != 0, "--fingers");
  args.need(p.impressions != 0, "--impressions");
  args.need(have_seed, "--seed");
  args.need(!p.out.empty(), "--out");
  // Asked for captures where no capture path can take them: the share would
  // be dropped without a word and every touch rendered.
  if (share_given && p.capture_share > 0 && !p.can_capture) {
    char chip[48];
    snprintf(chip, sizeof chip, "chip 0x%04x's sensor", p.hw_id);
    args.fail("--capture-share " + std::to_string(p.capture_share) + ": " +
              (p.hw_id == 0 ? std::string("a sensor of a --size") : std::string(chip)) +
              " has no capture path the capture loop can drive (its touches are all rendered); leave the option out "
              "or give 0");
  }
  args.refuse_filled_out(p.out, force);
  fp::tools::need_output_folder("fp_corpus", "--out", p.out);
  const bool ok = fp::tools::run_workers("fp_corpus", static_cast<uint32_t>(p.fingers), static_cast<uint32_t>(jobs),
                                         [&](uint32_t, uint32_t i) { return make_finger(p, p.first + i); });
  if (!ok) {
    fprintf(stderr, "fp_corpus: failed\n");
    return fp::tools::failure_exit();
  }
  if (!merge_csv(p)) return fp::tools::write_failed("fp_corpus", p.out + "/corpus.csv", errno);
  return 0;
}
