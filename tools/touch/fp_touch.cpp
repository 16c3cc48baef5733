// fp_touch: writes touches of the board's synthetic fingers as PGM pictures,
// so that people can look at what the sensor will see.
//
//   fp_touch --seed N [options]
//     --chip ID          sensor size of a chip (0x0415, 0x0423, 0x0422, ...)
//     --size RxC         sensor size in rows x columns (default: 0x0415's)
//     --count K          number of touches (default 1)
//     --random-poses     draw each touch's pose from --touch-seed
//     --rotation DEG --x UM --y UM --distortion P --pressure P --moisture M
//     --contact P --noise P --touch-seed S     the pose (see fp_sim_pose)
//     --scene KIND       write scenes that are not a finger instead (latent,
//                        water, noise, stripes; see sim/fp_scene.h): --seed
//                        is the first scene's seed, --count scenes in a row
//     --master           also write the whole master print
//     --truth            also write each touch's ground truth as text
//     --out DIR          folder for the files (default .)
//
// Files: DIR/finger_<seed>_touch_<k>.pgm, DIR/finger_<seed>_touch_<k>.txt
// ("ending|bifurcation|core|delta x y angle" per line), DIR/finger_<seed>_master.pgm;
// with --scene: DIR/<kind>_<seed>.pgm.
// Same arguments, same bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"
#include "sim/fp_scene.h"
#include "sim/fp_sim.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: fp_touch --seed N [--chip ID | --size RxC] [--count K] [--random-poses]\n"
          "                [--rotation DEG] [--x UM] [--y UM] [--distortion P] [--pressure P]\n"
          "                [--moisture M] [--contact P] [--noise P] [--touch-seed S]\n"
          "                [--master] [--truth] [--out DIR]\n"
          "       fp_touch --scene latent|water|noise|stripes --seed N [--chip ID | --size RxC]\n"
          "                [--count K] [--out DIR]\n");
}

bool parse_long(const char* s, long* out) {
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_double(const char* s, double* out) {
  errno = 0;
  char* end = nullptr;
  double v = strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0') return false;
  *out = v;
  return true;
}

// SplitMix64: a fixed sequence on every machine.
struct Draw {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int32_t between(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
};

const char* type_name(int type) {
  switch (type) {
    case FP_MINUTIA_ENDING: return "ending";
    case FP_MINUTIA_BIFURCATION: return "bifurcation";
    case FP_POINT_CORE: return "core";
    default: return "delta";
  }
}

bool write_truth(const std::string& path, const fp_finger* f, const fp_sim_pose* pose, uint16_t rows, uint16_t cols) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  std::vector<fp_finger_point> pts(512);
  size_t n = fp_finger_touch_minutiae(f, pose, rows, cols, 0.0, pts.data(), pts.size());
  pts.resize(n < pts.size() ? n : pts.size());
  std::vector<fp_finger_point> sing(8);
  size_t m = fp_finger_touch_singular(f, pose, rows, cols, 0.0, sing.data(), sing.size());
  sing.resize(m < sing.size() ? m : sing.size());
  pts.insert(pts.end(), sing.begin(), sing.end());
  for (const fp_finger_point& p : pts) fprintf(out, "%s %.2f %.2f %.4f\n", type_name(p.type), p.x, p.y, p.angle);
  return fclose(out) == 0;
}

// Scenes seed, seed + 1, ... as DIR/<kind>_<seed>.pgm.
int write_scenes(int kind, uint32_t seed, long count, uint16_t rows, uint16_t cols, const std::string& out_dir) {
  std::vector<uint8_t> img(static_cast<size_t>(rows) * cols);
  for (long k = 0; k < count; ++k) {
    uint32_t s = seed + static_cast<uint32_t>(k);
    std::string name = out_dir + "/" + fp_scene_name(kind) + "_" + std::to_string(s) + ".pgm";
    if (fp_scene_grey(kind, s, rows, cols, img.data()) != 0) {
      fprintf(stderr, "fp_touch: out of memory\n");
      return 1;
    }
    if (fp_image_write_pgm(name.c_str(), img.data(), cols, rows) != 0) {
      fprintf(stderr, "fp_touch: cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long seed = -1;
  long count = 1;
  uint16_t rows = 112;
  uint16_t cols = 88;
  bool random_poses = false;
  bool master = false;
  bool truth = false;
  std::string out_dir = ".";
  int scene = 0;
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    long n = 0;
    double d = 0;
    bool ok = true;
    if (a == "--random-poses") {
      random_poses = true;
    } else if (a == "--master") {
      master = true;
    } else if (a == "--truth") {
      truth = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (!value(&v)) {
      ok = false;
    } else if (a == "--seed") {
      ok = parse_long(v, &seed) && seed >= 0 && seed <= 0xFFFFFFFFl;
    } else if (a == "--count") {
      ok = parse_long(v, &count) && count >= 1 && count <= 1000;
    } else if (a == "--chip") {
      ok = parse_long(v, &n) && n > 0 && n <= 0xFFFF && fp_sim_sensor_size(static_cast<uint16_t>(n), &rows, &cols);
    } else if (a == "--size") {
      unsigned r = 0;
      unsigned c = 0;
      char tail = 0;
      ok = sscanf(v, "%ux%u%c", &r, &c, &tail) == 2 && r >= 8 && c >= 8 && r <= 1024 && c <= 1024;
      rows = static_cast<uint16_t>(r);
      cols = static_cast<uint16_t>(c);
    } else if (a == "--rotation") {
      ok = parse_double(v, &d) && d >= -180 && d <= 180;
      pose.rotation_mdeg = static_cast<int32_t>(d * 1000.0 + (d >= 0 ? 0.5 : -0.5));
    } else if (a == "--out") {
      out_dir = v;
    } else if (a == "--scene") {
      scene = 0;
      for (int kind = FP_SCENE_LATENT; kind <= FP_SCENE_STRIPES; ++kind) {
        if (strcmp(v, fp_scene_name(kind)) == 0) scene = kind;
      }
      ok = scene != 0;
    } else {
      ok = parse_long(v, &n) && n >= -100000 && n <= 100000;
      if (a == "--x") {
        pose.x_um = static_cast<int32_t>(n);
      } else if (a == "--y") {
        pose.y_um = static_cast<int32_t>(n);
      } else if (a == "--distortion") {
        pose.distortion = static_cast<int32_t>(n);
      } else if (a == "--pressure") {
        pose.pressure = static_cast<int32_t>(n);
      } else if (a == "--moisture") {
        pose.moisture = static_cast<int32_t>(n);
      } else if (a == "--contact") {
        pose.contact = static_cast<int32_t>(n);
      } else if (a == "--noise") {
        pose.noise = static_cast<int32_t>(n);
      } else if (a == "--touch-seed") {
        ok = ok && n >= 0;
        pose.touch_seed = static_cast<uint32_t>(n);
      } else {
        ok = false;
      }
    }
    if (!ok) {
      fprintf(stderr, "fp_touch: bad argument %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (seed < 0) {
    usage();
    return 2;
  }

  if (scene != 0) return write_scenes(scene, static_cast<uint32_t>(seed), count, rows, cols, out_dir);

  fp_finger* f = fp_finger_create(static_cast<uint32_t>(seed));
  if (f == nullptr) {
    fprintf(stderr, "fp_touch: out of memory\n");
    return 1;
  }
  int rc = 0;
  std::string base = out_dir + "/finger_" + std::to_string(seed);
  if (master) {
    uint32_t w = 0;
    uint32_t h = 0;
    fp_finger_master_size(f, &w, &h);
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    if (fp_finger_master_grey(f, img.data(), img.size()) != 0 ||
        fp_image_write_pgm((base + "_master.pgm").c_str(), img.data(), w, h) != 0) {
      fprintf(stderr, "fp_touch: cannot write %s_master.pgm\n", base.c_str());
      rc = 1;
    }
  }
  Draw draw{static_cast<uint64_t>(pose.touch_seed) * 0x100000001ull + 17};
  for (long k = 0; k < count && rc == 0; ++k) {
    fp_sim_pose p = pose;
    if (random_poses) {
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
      p.touch_seed = pose.touch_seed + static_cast<uint32_t>(k);
    }
    std::vector<uint8_t> img(static_cast<size_t>(rows) * cols);
    if (fp_finger_touch_grey(f, &p, rows, cols, img.data()) != 0) {
      fprintf(stderr, "fp_touch: bad pose\n");
      rc = 2;
      break;
    }
    std::string name = base + "_touch_" + std::to_string(k);
    if (fp_image_write_pgm((name + ".pgm").c_str(), img.data(), cols, rows) != 0 ||
        (truth && !write_truth(name + ".txt", f, &p, rows, cols))) {
      fprintf(stderr, "fp_touch: cannot write %s\n", name.c_str());
      rc = 1;
    }
  }
  fp_finger_release(f);
  return rc;
}
