// fp_svm_corpus: the corpus of the finger/false-trigger classifier. Captures
// fingers and false triggers of the virtual board through the capture loop
// (real capture path, calibration settled) for every trained sensor, computes
// the classifier's ten features of each frame and writes one line per frame.
//
//   fp_svm_corpus --out FILE [--frames DIR] [--scale PERCENT]
//
// Lines (comma separated, '#' starts the header):
//   chip, kind, seed, touch, split, contact, capture, judgeable, f0 .. f9
// chip: hardware id; kind: finger, sliver, blank, latent, water, noise,
// stripes; split: train or test (held out; disjoint seeds); contact: the
// finger's contact share on the sensor (fingers and slivers); capture: the
// capture's result; judgeable: 1 when all ten features are defined; f0..f9
// the raw features, %.17g.
//
// Plan (per sensor, seeds of the held-out split disjoint from the training):
//   finger  : touches of many fingers, random poses, contact >= 50 %
//   sliver  : touches of the same fingers at the sensor's edge, contact
//             2 % .. 15 %
//   blank   : nothing on the glass
//   latent, water, noise, stripes: the board's scenes of sim/fp_scene.h
// --scale takes that percentage of every count (for quick runs). Same
// arguments, same lines.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fp_capture.h"
#include "fp_tool_args.h"
#include "sim/fp_image_file.h"
#include "svm_image.h"

namespace {

using fp::capture::Frame;
using fp::capture::Scene;
using fp::capture::SceneKind;

constexpr uint16_t kChips[] = {0x0415, 0x0422, 0x0418};

struct Count {
  const char* kind;
  int train;
  int test;
};
// Fingers and slivers count finger seeds; every seed gives kTouches finger
// touches and one sliver.
constexpr int kTouches = 2;
constexpr Count kPlan[] = {
    {"finger", 250, 100}, {"blank", 20, 10}, {"latent", 400, 150},
    {"water", 90, 45},   {"noise", 70, 35}, {"stripes", 70, 35},
};
// Seeds: training from 1000, held out from 500000 (fingers); scenes the same
// ranges of their own.
constexpr uint32_t kTrainSeed = 1000;
constexpr uint32_t kTestSeed = 500000;

struct Sample {
  std::string kind;
  SceneKind scene_kind;
  uint32_t seed;
  int touch;
  bool train;
};

std::vector<Sample> plan(int scale) {
  std::vector<Sample> out;
  for (const Count& c : kPlan) {
    for (int split = 0; split < 2; ++split) {
      const bool train = split == 0;
      const int n = (train ? c.train : c.test) * scale / 100;
      for (int k = 0; k < n; ++k) {
        const uint32_t seed = (train ? kTrainSeed : kTestSeed) + static_cast<uint32_t>(k);
        SceneKind kind = SceneKind::Finger;
        fp::capture::scene_kind_from_name(c.kind, &kind);
        if (kind == SceneKind::Finger) {
          for (int t = 0; t < kTouches; ++t) out.push_back(Sample{"finger", kind, seed, t, train});
          out.push_back(Sample{"sliver", kind, seed, 0, train});
        } else {
          out.push_back(Sample{c.kind, kind, seed, 0, train});
        }
      }
    }
  }
  return out;
}

}  // namespace

constexpr const char* kUsage =
    "usage: fp_svm_corpus --out FILE [--frames DIR] [--scale PERCENT]\n"
    "  --out FILE         the corpus, one line per frame (chip, kind, seed, touch, split, contact,\n"
    "                     capture, judgeable, the ten features)\n"
    "  --frames DIR       also write every frame as a PGM there (made with its parents)\n"
    "  --scale PERCENT    that percentage of every count, 1 .. 1000 (default 100)\n"
    "Output files:\n"
    "  --out FILE         a line \"# chip,kind,...\", then one line per frame:\n"
    "                     chip,kind,seed,touch,split,contact,capture,judgeable,f0..f9 (split\n"
    "                     train or test; contact the share in contact; capture the capture's\n"
    "                     result; judgeable 1 or 0; f0..f9 the classifier's features)\n"
    "  --frames DIR       <chip>_<split>_<kind>_<seed>_<touch>.pgm per frame\n";

int main(int argc, char** argv) {
  std::string out_path;
  std::string frames_dir;
  long scale = 100;
  fp::tools::Args args("fp_svm_corpus", kUsage, argc, argv);
  while (args.next()) {
    if (args.option("--out")) {
      out_path = args.text();
    } else if (args.option("--frames")) {
      frames_dir = args.text();
    } else if (args.option("--scale")) {
      scale = static_cast<long>(args.number(1, 1000));
    } else {
      args.unknown();
    }
  }
  args.need(!out_path.empty(), "--out");
  if (!frames_dir.empty()) fp::tools::need_output_folder("fp_svm_corpus", "--frames", frames_dir);
  fp::tools::need_output_file("fp_svm_corpus", "--out", out_path);
  FILE* out = fopen(out_path.c_str(), "w");
  if (out == nullptr) return fp::tools::write_failed("fp_svm_corpus", out_path, errno);
  fprintf(out, "# chip,kind,seed,touch,split,contact,capture,judgeable,f0,f1,f2,f3,f4,f5,f6,f7,f8,f9\n");
  const std::vector<Sample> samples = plan(static_cast<int>(scale));
  const size_t total = samples.size() * (sizeof kChips / sizeof kChips[0]);
  size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  for (const Sample& sample : samples) {
    for (uint16_t chip : kChips) {
      fp::capture::Sensor sensor;
      if (!fp::capture::sensor_for_chip(chip, &sensor)) {
        fprintf(stderr, "fp_svm_corpus: chip 0x%04x cannot be captured\n", chip);
        return 1;
      }
      Scene scene;
      scene.kind = sample.scene_kind;
      scene.seed = sample.seed;
      double share = -1;
      // Touches differ per sensor and touch; slivers take 3 % to 14 % of the
      // sensor, a share drawn from the seed.
      const uint64_t draw = uint64_t{chip} << 8 | static_cast<uint64_t>(sample.touch);
      if (sample.kind == "finger") {
        scene.pose = fp::capture::random_touch(sample.seed, draw, sensor.height, sensor.width, 0.5, &share);
      }
      if (sample.kind == "sliver") {
        const double target = 0.03 + 0.11 * ((sample.seed * 2654435761u) % 1000) / 1000.0;
        scene.pose = fp::capture::edge_touch(sample.seed, draw, sensor.height, sensor.width, target, &share);
      }
      if ((sample.kind == "finger" && share < 0.5) || (sample.kind == "sliver" && share >= 0.15)) {
        fprintf(stderr, "fp_svm_corpus: no %s touch of finger %u on 0x%04x (contact %.3f)\n", sample.kind.c_str(),
                sample.seed, chip, share);
        rc = 1;
        continue;
      }
      fp::capture::Options options;
      options.hw_id = chip;
      Frame frame;
      int c = fp::capture::capture(options, scene, &frame);
      if (c != 0) {
        fprintf(stderr, "fp_svm_corpus: capture of %s %u on 0x%04x failed: %d\n", sample.kind.c_str(), sample.seed,
                chip, c);
        rc = 1;
        continue;
      }
      if (!frames_dir.empty()) {
        char name[160];
        snprintf(name, sizeof name, "%s/%04x_%s_%s_%u_%d.pgm", frames_dir.c_str(), chip, sample.train ? "train" : "test",
                 sample.kind.c_str(), sample.seed, sample.touch);
        if (fp_image_write_pgm(name, frame.pixels.data(), frame.width, frame.height) != 0) {
          return fp::tools::write_failed("fp_svm_corpus", name, errno != 0 ? errno : EIO);
        }
      }
      double f[SVM_IMAGE_FEATURES] = {};
      bool judgeable = false;
      int fr = svm_image_features_checked(frame.pixels.data(), frame.width, frame.height, SVM_IMAGE_LEVELS, f,
                                          &judgeable);
      if (fr != 0) {
        fprintf(stderr, "fp_svm_corpus: features of %s %u on 0x%04x failed: %d\n", sample.kind.c_str(), sample.seed,
                chip, fr);
        rc = 1;
        continue;
      }
      fprintf(out, "0x%04x,%s,%u,%d,%s,%.4f,%d,%d", chip, sample.kind.c_str(), sample.seed, sample.touch,
              sample.train ? "train" : "test", share, frame.capture_result, judgeable ? 1 : 0);
      for (double v : f) fprintf(out, ",%.17g", v);
      fprintf(out, "\n");
      ++done;
      if (done % 50 == 0 || done == total) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = done / elapsed;
        fprintf(stderr, "\rfp_svm_corpus: %5.1f %% (%zu of %zu frames), %.1f frames/s, %.0f s left   ",
                100.0 * done / total, done, total, rate, (total - done) / rate);
      }
    }
  }
  fprintf(stderr, "\n");
  if (!fp::tools::close_output(out)) return fp::tools::write_failed("fp_svm_corpus", out_path, errno);
  return rc;
}
