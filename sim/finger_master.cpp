// Master prints: a fingertip grown from a seed.
//
// 1. A pattern class and its singular points (cores, deltas) are drawn.
// 2. The orientation field follows from them (zero-pole model), bends into
//    arches that follow the outline towards the tip, and gets a slow random
//    perturbation away from the singular points. The ridge period varies
//    smoothly between 7 and 12.5 pixels: fingers differ in their mean period
//    (about 7.6 to 10.4 pixels, as people's fingers do) and each varies over
//    its skin by up to a pixel and a half either way. A clean finger keeps to
//    8 .. 11 pixels around a mean of 8.7 .. 9.7 and varies less.
// 3. Ridges are grown from noise by repeated oriented band-pass filtering with
//    the local direction and period (integer arithmetic, so the same on every
//    machine). Where the period or direction changes, the filter has to end or
//    split ridges: real minutiae appear by themselves.
// 4. The grown pattern is binarised, cleaned of specks, thinned to its ridge
//    centre lines and pruned of skeleton spurs. Ridge endings and
//    bifurcations of these lines are the ground truth; the picture a touch
//    shows is drawn from the distance to these very lines, so every truth
//    minutia is a minutia of the picture and no other appears.
// 5. The ridge strength varies over the skin in slow and finer patches, and
//    a few flexion creases (thin lines mostly across the finger) and at
//    times a scar weaken the ridges they cross: the same on every touch of
//    the finger, as marks of its skin. A clean finger has none of these:
//    only the slow variation, and less of it.
#include <algorithm>
#include <list>
#include <mutex>
#include <new>

#include "detmath.h"
#include "finger_model.h"
#include "rng.h"

namespace fpsim {
namespace {

constexpr int kWidth = 320;   // 16 mm at 508 dpi
constexpr int kHeight = 400;  // 20 mm
constexpr double kMinPeriod = 7.0;
constexpr double kMaxPeriod = 12.5;

// ---------------------------------------------------------------------------
// Orientation and period model

struct Point {
  double x;
  double y;
};

// A slow plane wave over the master: amplitude * sin(kx x + ky y + phase).
struct Wave {
  double amplitude = 0;
  double kx = 0;
  double ky = 0;
  double phase = 0;
  double at(double x, double y) const { return amplitude * det_sin(kx * x + ky * y + phase); }
};

Wave random_wave(Rng& rng, double amp_lo, double amp_hi, double wavelength_lo, double wavelength_hi) {
  Wave w;
  w.amplitude = rng.uniform(amp_lo, amp_hi);
  double angle = rng.uniform(0, kTwoPi);
  double wavelength = rng.uniform(wavelength_lo, wavelength_hi);
  w.kx = det_cos(angle) * kTwoPi / wavelength;
  w.ky = det_sin(angle) * kTwoPi / wavelength;
  w.phase = rng.uniform(0, kTwoPi);
  return w;
}

struct FieldModel {
  int finger_class = FP_FINGER_ARCH;
  std::vector<Point> cores;
  std::vector<Point> deltas;
  double theta_far = 0;        // ridge direction far from the singular points
  double arch_height = 0;      // arch class: bulge of the ridges
  double arch_centre_y = 0;
  Wave wave[4];                // direction perturbation
  double period_base = 9;
  Wave period_wave[3];
  double outline_cx = 0;
  double outline_cy = 0;
  double outline_ax = 0;
  double outline_by = 0;
  double tip_blend_y = 0;      // above this the ridges follow the outline
  double period_lo = kMinPeriod;
  double period_hi = kMaxPeriod;
};

FieldModel draw_model(uint32_t seed, bool clean) {
  Rng rng(hash64(seed, 0x0F1E1D));
  FieldModel f;
  f.outline_cx = kWidth / 2.0 + rng.uniform(-4, 4);
  f.outline_cy = 232 + rng.uniform(-6, 6);
  f.outline_ax = 150 + rng.uniform(-6, 4);
  f.outline_by = 226 + rng.uniform(-8, 4);

  double u = rng.uniform();
  if (u < 0.05) {
    f.finger_class = FP_FINGER_ARCH;
  } else if (u < 0.10) {
    f.finger_class = FP_FINGER_TENTED_ARCH;
  } else if (u < 0.42) {
    f.finger_class = FP_FINGER_LEFT_LOOP;
  } else if (u < 0.74) {
    f.finger_class = FP_FINGER_RIGHT_LOOP;
  } else {
    f.finger_class = FP_FINGER_WHORL;
  }

  double cx = kWidth / 2.0 + rng.uniform(-18, 18);
  double cy = 180 + rng.uniform(-18, 18);
  switch (f.finger_class) {
    case FP_FINGER_ARCH:
      f.arch_height = rng.uniform(30, 55);
      f.arch_centre_y = cy + rng.uniform(10, 40);
      break;
    case FP_FINGER_TENTED_ARCH:
      f.cores.push_back({cx, cy});
      f.deltas.push_back({cx + rng.uniform(-6, 6), cy + rng.uniform(45, 65)});
      break;
    case FP_FINGER_LEFT_LOOP:
    case FP_FINGER_RIGHT_LOOP: {
      // A left loop opens to the left, so its delta lies to the right.
      double side = f.finger_class == FP_FINGER_LEFT_LOOP ? 1.0 : -1.0;
      double core_x = cx - side * rng.uniform(0, 16);
      f.cores.push_back({core_x, cy});
      f.deltas.push_back({core_x + side * rng.uniform(70, 105), cy + rng.uniform(85, 125)});
      break;
    }
    default: {
      double half = rng.uniform(10, 22);
      double tilt = rng.uniform(-8, 8);
      f.cores.push_back({cx - tilt, cy - half});
      f.cores.push_back({cx + tilt, cy + half});
      f.deltas.push_back({cx - rng.uniform(80, 105), cy + rng.uniform(95, 130)});
      f.deltas.push_back({cx + rng.uniform(80, 105), cy + rng.uniform(95, 130)});
      break;
    }
  }
  f.theta_far = rng.uniform(-0.12, 0.12);
  f.tip_blend_y = (f.cores.empty() ? cy : f.cores.front().y) - 35;
  for (Wave& w : f.wave) w = random_wave(rng, 0.03, 0.07, 140, 320);
  if (clean) {
    f.period_base = rng.uniform(8.7, 9.7);
    for (Wave& w : f.period_wave) w = random_wave(rng, 0.15, 0.35, 120, 260);
    f.period_lo = 8.0;
    f.period_hi = 11.0;
  } else {
    // The mean of two even draws: most fingers near 9 pixels, a few fine or
    // coarse ones towards 7.6 and 10.4.
    f.period_base = 0.5 * (rng.uniform(7.6, 10.4) + rng.uniform(7.6, 10.4));
    for (Wave& w : f.period_wave) w = random_wave(rng, 0.2, 0.5, 120, 260);
  }
  return f;
}

// Ridge direction at (x, y), radians in [0, pi), image coordinates (y down).
double field_direction(const FieldModel& f, double x, double y) {
  double theta;
  if (f.finger_class == FP_FINGER_ARCH) {
    // Ridges y = y0 - h * (1 - u^2) around the centre column, with a bulge
    // that fades away from the middle of the finger.
    double half = f.outline_ax;
    double uu = (x - f.outline_cx) / half;
    double bump = det_exp(-((y - f.arch_centre_y) / 120.0) * ((y - f.arch_centre_y) / 120.0));
    double slope = 2.0 * f.arch_height * bump * uu / half;
    theta = det_atan(slope);
  } else {
    // Zero-pole model in mathematical orientation (y up), then mirrored.
    double sum = 0;
    for (const Point& c : f.cores) sum += det_atan2(-(y - c.y), x - c.x);
    for (const Point& d : f.deltas) sum -= det_atan2(-(y - d.y), x - d.x);
    theta = -(0.5 * sum);
  }
  theta += f.theta_far;

  // Slow perturbation, faded out near the singular points so they stay put.
  double fade = 1.0;
  auto fade_by = [&](const Point& p) {
    double d = det_sqrt((x - p.x) * (x - p.x) + (y - p.y) * (y - p.y));
    fade *= smoothstep(10.0, 60.0, d);
  };
  for (const Point& c : f.cores) fade_by(c);
  for (const Point& d : f.deltas) fade_by(d);
  double pert = 0;
  for (const Wave& w : f.wave) pert += w.at(x, y);
  theta += fade * pert;

  // Towards the tip and the upper sides, ridges follow the outline.
  double ex = (x - f.outline_cx) / f.outline_ax;
  double ey = (y - f.outline_cy) / f.outline_by;
  double rho = det_sqrt(ex * ex + ey * ey);
  double blend = smoothstep(0.45, 0.95, rho) * smoothstep(f.tip_blend_y + 40, f.tip_blend_y - 30, y);
  if (blend > 0) {
    double gx = ex / f.outline_ax;
    double gy = ey / f.outline_by;
    double tangent = det_atan2(gy, gx) + kHalfPi;
    double c2 = (1 - blend) * det_cos(2 * theta) + blend * det_cos(2 * tangent);
    double s2 = (1 - blend) * det_sin(2 * theta) + blend * det_sin(2 * tangent);
    theta = 0.5 * det_atan2(s2, c2);
  }
  theta -= det_floor(theta / kPi) * kPi;
  return theta;
}

double field_period(const FieldModel& f, double x, double y) {
  double p = f.period_base;
  for (const Wave& w : f.period_wave) p += w.at(x, y);
  // Ridges run a little wider around the core and finer towards the edges.
  if (!f.cores.empty()) {
    double dx = x - f.cores.front().x;
    double dy = y - f.cores.front().y;
    p += 0.6 * det_exp(-(dx * dx + dy * dy) / (2.0 * 70.0 * 70.0));
  }
  double ex = (x - f.outline_cx) / f.outline_ax;
  double ey = (y - f.outline_cy) / f.outline_by;
  p -= 0.6 * (ex * ex + ey * ey);
  return clampd(p, f.period_lo, f.period_hi);
}

bool inside_outline(const FieldModel& f, double x, double y, double grow = 0) {
  double ex = (x - f.outline_cx) / (f.outline_ax + grow);
  double ey = (y - f.outline_cy) / (f.outline_by + grow);
  return ex * ex + ey * ey <= 1.0;
}

// ---------------------------------------------------------------------------
// Marks of the skin

// Creases run mostly across the finger (most in its lower half, towards the
// first joint); one finger in eight carries a scar at any angle.
std::vector<Mark> draw_marks(const FieldModel& f, uint32_t seed) {
  Rng rng(hash64(seed, 0xC2EA5E));
  std::vector<Mark> marks;
  const int creases = static_cast<int>(rng.below(5));
  for (int i = 0; i <= creases; ++i) {
    const bool scar = i == creases;
    if (scar && rng.uniform() >= 0.125) break;
    Mark k;
    k.x0 = f.outline_cx + rng.uniform(-0.6, 0.6) * f.outline_ax;
    k.y0 = scar ? f.outline_cy + rng.uniform(-0.7, 0.6) * f.outline_by
                : f.outline_cy + rng.uniform(-0.3, 0.85) * f.outline_by;
    const double angle = scar ? rng.uniform(0, kPi) : rng.uniform(-0.6, 0.6);
    k.ux = det_cos(angle);
    k.uy = det_sin(angle);
    k.half_length = scar ? rng.uniform(25, 70) : rng.uniform(30, 120);
    k.half_width = scar ? rng.uniform(2.5, 5.0) : rng.uniform(0.8, 2.0);
    k.bend = rng.uniform(-8, 8);
    k.depth = scar ? rng.uniform(0.7, 0.95) : rng.uniform(0.35, 0.85);
    marks.push_back(k);
  }
  return marks;
}

// ---------------------------------------------------------------------------
// Ridge growth by oriented band-pass filtering

constexpr int kDirections = 32;
constexpr int kPeriods = 23;   // 7.0, 7.25, ..., 12.5
constexpr int kRadius = 7;
constexpr int kSide = 2 * kRadius + 1;
constexpr int kTaps = kSide * kSide;
constexpr int kKernelShift = 14;
constexpr int kOne = 1024;     // value of a full ridge in the growing pattern

struct KernelBank {
  int16_t taps[kDirections][kPeriods][kTaps];
};

const KernelBank& kernel_bank() {
  static KernelBank* bank = [] {
    KernelBank* b = new KernelBank;
    for (int a = 0; a < kDirections; ++a) {
      double theta = a * kPi / kDirections;
      double ct = det_cos(theta);
      double st = det_sin(theta);
      for (int f = 0; f < kPeriods; ++f) {
        double period = kMinPeriod + 0.25 * f;
        double sigma_along = 0.45 * period;
        double sigma_across = 0.36 * period;
        double env[kTaps];
        double k[kTaps];
        double sum_k = 0;
        double sum_env = 0;
        for (int dy = -kRadius; dy <= kRadius; ++dy) {
          for (int dx = -kRadius; dx <= kRadius; ++dx) {
            double along = dx * ct + dy * st;
            double across = -dx * st + dy * ct;
            double e = det_exp(-along * along / (2 * sigma_along * sigma_along) -
                               across * across / (2 * sigma_across * sigma_across));
            int i = (dy + kRadius) * kSide + dx + kRadius;
            env[i] = e;
            k[i] = e * det_cos(kTwoPi * across / period);
            sum_k += k[i];
            sum_env += e;
          }
        }
        // No response to a flat area, unit response to a matched cosine.
        double gain = 0;
        for (int i = 0; i < kTaps; ++i) {
          k[i] -= sum_k / sum_env * env[i];
          int dy = i / kSide - kRadius;
          int dx = i % kSide - kRadius;
          double across = -dx * st + dy * ct;
          gain += k[i] * det_cos(kTwoPi * across / period);
        }
        for (int i = 0; i < kTaps; ++i) {
          b->taps[a][f][i] = static_cast<int16_t>(det_round(k[i] / gain * (1 << kKernelShift)));
        }
      }
    }
    return b;
  }();
  return *bank;
}

// Grows the ridge pattern; returns values in -kOne..kOne (positive = ridge).
void grow_ridges(const FieldModel& f, const std::vector<uint8_t>& dir_bin, const std::vector<uint8_t>& period_bin,
                 const std::vector<uint8_t>& active, uint32_t seed, std::vector<int16_t>& pattern) {
  const KernelBank& bank = kernel_bank();
  (void)f;
  const int padded_w = kWidth + 2 * kRadius;
  const int padded_h = kHeight + 2 * kRadius;
  std::vector<int16_t> cur(static_cast<size_t>(padded_w) * padded_h, 0);
  std::vector<int16_t> next(cur.size(), 0);
  Rng rng(hash64(seed, 0x6E0));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (!active[static_cast<size_t>(y) * kWidth + x]) continue;
      cur[static_cast<size_t>(y + kRadius) * padded_w + x + kRadius] =
          static_cast<int16_t>(static_cast<int>(rng.below(2 * kOne + 1)) - kOne);
    }
  }
  constexpr int kIterations = 12;
  for (int it = 0; it < kIterations; ++it) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        size_t idx = static_cast<size_t>(y) * kWidth + x;
        int16_t* out = &next[static_cast<size_t>(y + kRadius) * padded_w + x + kRadius];
        if (!active[idx]) {
          *out = 0;
          continue;
        }
        const int16_t* k = bank.taps[dir_bin[idx]][period_bin[idx]];
        const int16_t* src = &cur[static_cast<size_t>(y) * padded_w + x];
        int32_t acc = 0;
        for (int r = 0; r < kSide; ++r) {
          const int16_t* row = src + static_cast<size_t>(r) * padded_w;
          const int16_t* kr = k + r * kSide;
          for (int c = 0; c < kSide; ++c) acc += static_cast<int32_t>(kr[c]) * row[c];
        }
        // Amplify and clip: the pattern saturates into ridges and valleys.
        int32_t v = (acc * 2) >> kKernelShift;
        *out = static_cast<int16_t>(std::clamp(v, -kOne, kOne));
      }
    }
    cur.swap(next);
  }
  pattern.assign(static_cast<size_t>(kWidth) * kHeight, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      pattern[static_cast<size_t>(y) * kWidth + x] = cur[static_cast<size_t>(y + kRadius) * padded_w + x + kRadius];
    }
  }
}

// ---------------------------------------------------------------------------
// Binary image helpers

// Removes 8-connected components of `value` smaller than `min_size` by
// flipping them (specks of ridge, small holes in ridges).
void remove_small_components(std::vector<uint8_t>& img, uint8_t value, size_t min_size) {
  std::vector<int32_t> label(img.size(), -1);
  std::vector<int32_t> stack;
  std::vector<int32_t> members;
  for (int32_t start = 0; start < static_cast<int32_t>(img.size()); ++start) {
    if (img[start] != value || label[start] >= 0) continue;
    members.clear();
    stack.push_back(start);
    label[start] = start;
    while (!stack.empty()) {
      int32_t p = stack.back();
      stack.pop_back();
      members.push_back(p);
      int px = p % kWidth;
      int py = p / kWidth;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = px + dx;
          int ny = py + dy;
          if (nx < 0 || ny < 0 || nx >= kWidth || ny >= kHeight) continue;
          int32_t q = ny * kWidth + nx;
          if (img[q] == value && label[q] < 0) {
            label[q] = start;
            stack.push_back(q);
          }
        }
      }
    }
    if (members.size() < min_size) {
      for (int32_t p : members) img[p] = static_cast<uint8_t>(1 - value);
    }
  }
}

// Neighbours P2..P9 clockwise from north.
constexpr int kNx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kNy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

inline uint8_t at(const std::vector<uint8_t>& img, int x, int y) {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return 0;
  return img[static_cast<size_t>(y) * kWidth + x];
}

// Zhang-Suen thinning to one-pixel centre lines.
void thin(std::vector<uint8_t>& img) {
  std::vector<int32_t> remove;
  bool changed = true;
  while (changed) {
    changed = false;
    for (int pass = 0; pass < 2; ++pass) {
      remove.clear();
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          if (!img[static_cast<size_t>(y) * kWidth + x]) continue;
          uint8_t p[8];
          int count = 0;
          for (int i = 0; i < 8; ++i) {
            p[i] = at(img, x + kNx[i], y + kNy[i]);
            count += p[i];
          }
          if (count < 2 || count > 6) continue;
          int transitions = 0;
          for (int i = 0; i < 8; ++i) transitions += (p[i] == 0 && p[(i + 1) % 8] == 1);
          if (transitions != 1) continue;
          if (pass == 0) {
            if (p[0] * p[2] * p[4] != 0 || p[2] * p[4] * p[6] != 0) continue;
          } else {
            if (p[0] * p[2] * p[6] != 0 || p[0] * p[4] * p[6] != 0) continue;
          }
          remove.push_back(y * kWidth + x);
        }
      }
      for (int32_t q : remove) img[q] = 0;
      if (!remove.empty()) changed = true;
    }
  }
  // Remove staircase corners (a pixel whose two 4-neighbours meet diagonally
  // anyway), so every line is 8-connected and one pixel wide.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (!img[static_cast<size_t>(y) * kWidth + x]) continue;
      uint8_t n = at(img, x, y - 1), e = at(img, x + 1, y), s = at(img, x, y + 1), w = at(img, x - 1, y);
      bool corner = (n && e && !at(img, x - 1, y + 1) && !s && !w) || (e && s && !at(img, x - 1, y - 1) && !n && !w) ||
                    (s && w && !at(img, x + 1, y - 1) && !n && !e) || (w && n && !at(img, x + 1, y + 1) && !s && !e);
      if (corner) img[static_cast<size_t>(y) * kWidth + x] = 0;
    }
  }
}

int crossing_number(const std::vector<uint8_t>& sk, int x, int y) {
  int t = 0;
  for (int i = 0; i < 8; ++i) {
    t += at(sk, x + kNx[i], y + kNy[i]) != at(sk, x + kNx[(i + 1) % 8], y + kNy[(i + 1) % 8]);
  }
  return t / 2;
}

int neighbour_count(const std::vector<uint8_t>& sk, int x, int y) {
  int n = 0;
  for (int i = 0; i < 8; ++i) n += at(sk, x + kNx[i], y + kNy[i]);
  return n;
}

enum class TraceEnd { Junction, Ending, Long };

// Walks along a centre line from the ending (x, y) for at most `limit` steps.
// The path holds the pixels walked (the start included, the junction not).
TraceEnd trace(const std::vector<uint8_t>& sk, int x, int y, int limit, std::vector<int32_t>& path) {
  path.clear();
  path.push_back(y * kWidth + x);
  int px = -1;
  int py = -1;
  for (int step = 0; step < limit; ++step) {
    int nx = -1;
    int ny = -1;
    int candidates = 0;
    for (int i = 0; i < 8; ++i) {
      int qx = x + kNx[i];
      int qy = y + kNy[i];
      if (!at(sk, qx, qy) || (qx == px && qy == py)) continue;
      // Skip pixels already on the path (diagonal shortcuts of a corner).
      bool seen = false;
      for (size_t k = path.size() >= 3 ? path.size() - 3 : 0; k < path.size(); ++k) {
        if (path[k] == qy * kWidth + qx) seen = true;
      }
      if (seen) continue;
      ++candidates;
      if (nx < 0) {
        nx = qx;
        ny = qy;
      }
    }
    if (candidates == 0) return TraceEnd::Ending;
    if (candidates > 1 || crossing_number(sk, nx, ny) >= 3) return TraceEnd::Junction;
    px = x;
    py = y;
    x = nx;
    y = ny;
    path.push_back(y * kWidth + x);
  }
  return TraceEnd::Long;
}

void prune(std::vector<uint8_t>& sk, double period) {
  std::vector<int32_t> path;
  int spur = static_cast<int>(0.8 * period);
  int segment = static_cast<int>(1.2 * period);
  for (int round = 0; round < 3; ++round) {
    bool changed = false;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (!sk[static_cast<size_t>(y) * kWidth + x]) continue;
        int n = neighbour_count(sk, x, y);
        if (n == 0) {
          sk[static_cast<size_t>(y) * kWidth + x] = 0;  // lone dot
          changed = true;
          continue;
        }
        if (crossing_number(sk, x, y) != 1) continue;
        TraceEnd end = trace(sk, x, y, segment, path);
        if ((end == TraceEnd::Junction && static_cast<int>(path.size()) <= spur) || end == TraceEnd::Ending) {
          for (int32_t p : path) sk[p] = 0;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
}

// ---------------------------------------------------------------------------
// Minutiae of the centre lines

void find_minutiae(const FieldModel& f, const std::vector<uint8_t>& sk, const std::vector<float>& direction,
                   std::vector<fp_finger_point>& out) {
  out.clear();
  std::vector<uint8_t> junction(sk.size(), 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (sk[static_cast<size_t>(y) * kWidth + x] && crossing_number(sk, x, y) >= 3) {
        junction[static_cast<size_t>(y) * kWidth + x] = 1;
      }
    }
  }
  std::vector<int32_t> path;
  auto keep = [&](double x, double y) {
    // Ridges that run into the outline end there without being minutiae.
    return inside_outline(f, x, y, -14.0) && x > 8 && y > 8 && x < kWidth - 8 && y < kHeight - 8;
  };
  auto oriented = [&](int x, int y, double vx, double vy) {
    double theta = direction[static_cast<size_t>(y) * kWidth + x];
    double dx = det_cos(theta);
    double dy = det_sin(theta);
    if (dx * vx + dy * vy < 0) theta += kPi;
    if (theta > kPi) theta -= kTwoPi;
    return theta;
  };
  // Endings: the angle points out of the ridge's end.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (!sk[static_cast<size_t>(y) * kWidth + x] || crossing_number(sk, x, y) != 1) continue;
      if (!keep(x + 0.5, y + 0.5)) continue;
      trace(sk, x, y, 7, path);
      int32_t last = path.back();
      double vx = x - (last % kWidth);
      double vy = y - (last / kWidth);
      out.push_back({x + 0.5, y + 0.5, oriented(x, y, vx, vy), FP_MINUTIA_ENDING});
    }
  }
  // Bifurcations: clusters of junction pixels count once; the angle points
  // from the stem into the fork (the sum of the unit branch directions).
  std::vector<int32_t> cluster;
  for (int32_t start = 0; start < static_cast<int32_t>(junction.size()); ++start) {
    if (!junction[start]) continue;
    cluster.clear();
    cluster.push_back(start);
    junction[start] = 0;
    for (size_t i = 0; i < cluster.size(); ++i) {
      int cx = cluster[i] % kWidth;
      int cy = cluster[i] / kWidth;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          int qx = cx + dx;
          int qy = cy + dy;
          if (qx < 0 || qy < 0 || qx >= kWidth || qy >= kHeight) continue;
          int32_t q = qy * kWidth + qx;
          if (junction[q]) {
            junction[q] = 0;
            cluster.push_back(q);
          }
        }
      }
    }
    double sx = 0;
    double sy = 0;
    for (int32_t p : cluster) {
      sx += p % kWidth;
      sy += p / kWidth;
    }
    int mx = static_cast<int>(det_round(sx / cluster.size()));
    int my = static_cast<int>(det_round(sy / cluster.size()));
    if (!keep(mx + 0.5, my + 0.5)) continue;
    // Branch directions: skeleton pixels on a ring of radius 5 around it.
    double bx = 0;
    double by = 0;
    for (int dy = -5; dy <= 5; ++dy) {
      for (int dx = -5; dx <= 5; ++dx) {
        int d2 = dx * dx + dy * dy;
        if (d2 < 16 || d2 > 30) continue;
        if (!at(sk, mx + dx, my + dy)) continue;
        double len = det_sqrt(static_cast<double>(d2));
        bx += dx / len;
        by += dy / len;
      }
    }
    out.push_back({mx + 0.5, my + 0.5, oriented(mx, my, bx, by), FP_MINUTIA_BIFURCATION});
  }
}

// ---------------------------------------------------------------------------
// Distance to the centre lines (exact Euclidean distance transform)

void distance_1d(const std::vector<double>& f, int n, std::vector<double>& d, std::vector<int>& v,
                 std::vector<double>& z) {
  constexpr double kInf = 1e20;
  int k = 0;
  v[0] = 0;
  z[0] = -kInf;
  z[1] = kInf;
  auto cut = [&](int q, int p) {
    return ((f[q] + static_cast<double>(q) * q) - (f[p] + static_cast<double>(p) * p)) / (2.0 * q - 2.0 * p);
  };
  for (int q = 1; q < n; ++q) {
    double s = cut(q, v[k]);
    while (s <= z[k]) {  // z[0] is minus infinity, so k stays >= 0
      --k;
      s = cut(q, v[k]);
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = kInf;
  }
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < q) ++k;
    double diff = static_cast<double>(q - v[k]);
    d[q] = diff * diff + f[v[k]];
  }
}

void distance_transform(const std::vector<uint8_t>& sk, std::vector<float>& out) {
  constexpr double kInf = 1e12;
  int n = std::max(kWidth, kHeight);
  std::vector<double> grid(sk.size());
  for (size_t i = 0; i < sk.size(); ++i) grid[i] = sk[i] ? 0.0 : kInf;
  std::vector<double> f(n), d(n), z(n + 1);
  std::vector<int> v(n);
  for (int x = 0; x < kWidth; ++x) {
    for (int y = 0; y < kHeight; ++y) f[y] = grid[static_cast<size_t>(y) * kWidth + x];
    distance_1d(f, kHeight, d, v, z);
    for (int y = 0; y < kHeight; ++y) grid[static_cast<size_t>(y) * kWidth + x] = d[y];
  }
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) f[x] = grid[static_cast<size_t>(y) * kWidth + x];
    distance_1d(f, kWidth, d, v, z);
    for (int x = 0; x < kWidth; ++x) grid[static_cast<size_t>(y) * kWidth + x] = d[x];
  }
  out.resize(sk.size());
  for (size_t i = 0; i < sk.size(); ++i) out[i] = static_cast<float>(det_sqrt(std::min(grid[i], 1e6)));
}

std::shared_ptr<Master> build(uint32_t seed, bool clean) {
  auto m = std::make_shared<Master>();
  FieldModel f = draw_model(seed, clean);
  m->seed = seed;
  m->clean = clean;
  m->finger_class = f.finger_class;
  m->width = kWidth;
  m->height = kHeight;
  m->outline_cx = f.outline_cx;
  m->outline_cy = f.outline_cy;
  m->outline_ax = f.outline_ax;
  m->outline_by = f.outline_by;
  m->centre_x = kWidth / 2.0;
  m->centre_y = 190.0;
  for (const Point& p : f.cores) m->cores.push_back({p.x, p.y, 0.0, FP_POINT_CORE});
  for (const Point& p : f.deltas) m->deltas.push_back({p.x, p.y, 0.0, FP_POINT_DELTA});

  size_t n = static_cast<size_t>(kWidth) * kHeight;
  m->direction.resize(n);
  m->period.resize(n);
  std::vector<uint8_t> dir_bin(n), period_bin(n), active(n);
  double period_sum = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      size_t i = static_cast<size_t>(y) * kWidth + x;
      double theta = field_direction(f, x + 0.5, y + 0.5);
      double period = field_period(f, x + 0.5, y + 0.5);
      m->direction[i] = static_cast<float>(theta);
      m->period[i] = static_cast<float>(period);
      int a = static_cast<int>(det_round(theta / kPi * kDirections)) % kDirections;
      dir_bin[i] = static_cast<uint8_t>(a);
      period_bin[i] = static_cast<uint8_t>(std::clamp<int64_t>(det_round((period - kMinPeriod) * 4), 0, kPeriods - 1));
      active[i] = inside_outline(f, x + 0.5, y + 0.5, 10.0) ? 1 : 0;
      period_sum += period;
    }
  }

  std::vector<int16_t> pattern;
  grow_ridges(f, dir_bin, period_bin, active, seed, pattern);

  std::vector<uint8_t> binary(n);
  for (size_t i = 0; i < n; ++i) binary[i] = pattern[i] > 0 ? 1 : 0;
  remove_small_components(binary, 1, 40);  // specks of ridge
  remove_small_components(binary, 0, 40);  // pinholes in ridges
  thin(binary);
  prune(binary, period_sum / n);
  m->skeleton = binary;
  find_minutiae(f, m->skeleton, m->direction, m->minutiae);
  distance_transform(m->skeleton, m->distance);

  // Ridge strength: a slow, soft variation along the skin, finer patches
  // where the skin touches less well, and the marks of the skin.
  Rng rng(hash64(seed, 0x57E));
  Wave w[3];
  for (Wave& c : w) c = random_wave(rng, 0.03, 0.06, 40, 120);
  m->strength.resize(n);
  if (clean) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        double s = 0.91;
        for (const Wave& c : w) s += c.at(x, y);
        m->strength[static_cast<size_t>(y) * kWidth + x] = static_cast<float>(clampd(s, 0.75, 1.0));
      }
    }
    return m;
  }
  Wave patches[3];
  for (Wave& c : patches) c = random_wave(rng, 0.07, 0.13, 14, 40);
  m->marks = draw_marks(f, seed);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      double s = 0.88;
      for (const Wave& c : w) s += c.at(x, y);
      for (const Wave& c : patches) s += c.at(x, y);
      s = clampd(s, 0.45, 1.0);
      for (const Mark& k : m->marks) s *= 1.0 - k.depth * k.at(x + 0.5, y + 0.5);
      m->strength[static_cast<size_t>(y) * kWidth + x] = static_cast<float>(s);
    }
  }
  return m;
}

}  // namespace

std::shared_ptr<const Master> make_master(uint32_t seed, bool clean) {
  try {
    return build(seed, clean);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<const Master> master_for_seed(uint32_t seed, bool clean) {
  static std::mutex mu;
  static std::list<std::shared_ptr<const Master>>* cache = new std::list<std::shared_ptr<const Master>>;
  constexpr size_t kKeep = 6;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = cache->begin(); it != cache->end(); ++it) {
      if ((*it)->seed == seed && (*it)->clean == clean) {
        std::shared_ptr<const Master> m = *it;
        cache->erase(it);
        cache->push_front(m);
        return m;
      }
    }
  }
  std::shared_ptr<const Master> m = make_master(seed, clean);
  if (!m) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  cache->push_front(m);
  while (cache->size() > kKeep) cache->pop_back();
  return m;
}

}  // namespace fpsim
