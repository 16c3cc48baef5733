// Synthetic spectral block maps for the matcher's tests and benchmark.
//
// A finger is a smooth field over pixel coordinates (x right, y down): a
// ridge orientation from one core and one delta (the doubled ridge angle is
// the difference of the angles seen from the two points, plus a phase), a
// ridge period varying slowly across the finger, and an elliptic contact
// area. A touch samples the finger through a pose: block centre p of the
// touch's grid sees finger point R(rotation) p + offset, so the matcher's
// answer for a touch moved onto an upright touch (pose 0) is that pose.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace fp::test {

struct SpectralFinger {
  double core_x = 80, core_y = 70;
  double delta_x = 40, delta_y = 150;
  double phase = 0;           // radians added to the doubled angle
  double period = 110;        // mean period byte
  double period_swing = 25;   // amplitude of its slow variation
  double period_wave = 70;    // pixels per radian of that variation
  double centre_x = 80, centre_y = 85, radius_x = 75, radius_y = 95;
  uint32_t noise_seed = 0;    // 0: no noise; else +/-3 orientation, +/-2 period jitter
  uint32_t detail_seed = 1;   // local variation of both fields (0: none)
  double detail = 14;         // its amplitude in orientation and period units
};

// Smooth local variation: a sum of a few plane waves 30 to 70 pixels long,
// different for every seed, so that a block map has one clear best pose.
inline double spectral_detail(uint32_t seed, int field, double x, double y) {
  if (!seed) return 0;
  uint32_t h = seed * 2654435761u + static_cast<uint32_t>(field) * 40503u;
  double sum = 0;
  for (int i = 0; i < 4; ++i) {
    h ^= h << 13, h ^= h >> 17, h ^= h << 5;
    double dir = (h % 6283) / 1000.0;
    double len = 30 + (h >> 13) % 41;
    double ph = ((h >> 7) % 628) / 100.0;
    sum += std::sin((std::cos(dir) * x + std::sin(dir) * y) * 6.2831853 / len + ph);
  }
  return sum / 2;
}

struct SpectralTouch {
  int step = 12;
  int dpi = 500;
  int w = 14;
  int h = 14;
  bool fine = true;
  int rotation = 0;  // 512 steps per turn
  double x = 0;      // finger pixel of the touch's pixel (0, 0) before rotation
  double y = 0;
  bool check_word = false;
  int trailing = -1;  // -1: no trailing byte
  const uint8_t* curvature = nullptr;
};

inline uint32_t fixture_next(uint32_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state;
}

// One {orientation, period} entry of the finger seen at touch pixel (px, py).
inline void spectral_entry(const SpectralFinger& f, const SpectralTouch& t, double px, double py, uint32_t* rng,
                           uint8_t* out) {
  const double pi = 3.14159265358979323846;
  double th = t.rotation * 2 * pi / 512;
  double fx = std::cos(th) * px - std::sin(th) * py + t.x;
  double fy = std::sin(th) * px + std::cos(th) * py + t.y;
  double ex = (fx - f.centre_x) / f.radius_x, ey = (fy - f.centre_y) / f.radius_y;
  if (ex * ex + ey * ey > 1) {
    out[0] = out[1] = 0;
    return;
  }
  double doubled = std::atan2(fy - f.core_y, fx - f.core_x) - std::atan2(fy - f.delta_y, fx - f.delta_x) + f.phase;
  // The touch sees the finger turned back by the rotation.
  double o = doubled * 256 / (2 * pi) - t.rotation + f.detail * spectral_detail(f.detail_seed, 0, fx, fy);
  double p = f.period + f.period_swing * std::sin(fx / f.period_wave) * std::cos(fy / (1.3 * f.period_wave)) +
             f.detail * spectral_detail(f.detail_seed, 1, fx, fy);
  if (f.noise_seed) {
    o += static_cast<int>(fixture_next(rng) % 7) - 3;
    p += static_cast<int>(fixture_next(rng) % 5) - 2;
  }
  long oi = std::lround(o);
  out[0] = static_cast<uint8_t>(((oi % 256) + 256) % 256);
  long pi_ = std::lround(p);
  out[1] = static_cast<uint8_t>(pi_ < 1 ? 1 : (pi_ > 255 ? 255 : pi_));
}

inline std::vector<uint8_t> make_spectral_template(const SpectralFinger& f, const SpectralTouch& t) {
  std::vector<uint8_t> b = {0x5B, 0xDA, 2, static_cast<uint8_t>(t.step), static_cast<uint8_t>(t.dpi >> 8),
                            static_cast<uint8_t>(t.dpi), static_cast<uint8_t>(t.w), static_cast<uint8_t>(t.h), 0, 0};
  uint32_t rng = f.noise_seed ? f.noise_seed : 1;
  uint8_t e[2];
  for (int i = 0; i < t.h; ++i)
    for (int j = 0; j < t.w; ++j) {
      spectral_entry(f, t, t.step * j + (t.step - 1) / 2.0, t.step * i + (t.step - 1) / 2.0, &rng, e);
      b.push_back(e[0]);
      b.push_back(e[1]);
    }
  if (t.fine) {
    double cell = t.step / 3.0;
    for (int i = 0; i < 3 * t.h; ++i)
      for (int j = 0; j < 3 * t.w; ++j) {
        spectral_entry(f, t, cell * j + (cell - 1) / 2, cell * i + (cell - 1) / 2, &rng, e);
        b.push_back(e[0]);
        b.push_back(e[1]);
      }
  }
  if (t.curvature) b.insert(b.end(), t.curvature, t.curvature + 4);
  if (t.trailing >= 0) b.push_back(static_cast<uint8_t>(t.trailing));
  if (t.check_word) {
    b[8] = 0xA5;
    uint8_t x = 0;
    for (uint8_t v : b) x ^= v;
    b[9] = x;
  }
  return b;
}

// A touch turned by `rotation` about the window centre and then shifted by
// (dx, dy) pixels: the pose that moves it onto the upright touch is
// (rotation, T) with T = centre + shift - R centre.
inline SpectralTouch turned_touch(SpectralTouch t, int rotation, double dx, double dy) {
  const double pi = 3.14159265358979323846;
  double th = rotation * 2 * pi / 512;
  double cx = t.step * t.w / 2.0, cy = t.step * t.h / 2.0;
  t.rotation = rotation;
  t.x = cx + dx - (std::cos(th) * cx - std::sin(th) * cy);
  t.y = cy + dy - (std::sin(th) * cx + std::cos(th) * cy);
  return t;
}

// Unrelated fingers for impostor comparisons.
inline SpectralFinger spectral_finger(int which) {
  SpectralFinger f;
  switch (which % 4) {
    case 1:
      f.detail_seed = 7;
      f.core_x = 95, f.core_y = 55, f.delta_x = 130, f.delta_y = 140, f.phase = 1.9, f.period = 135;
      f.period_swing = 15, f.period_wave = 45;
      break;
    case 2:
      f.detail_seed = 11;
      f.core_x = 60, f.core_y = 95, f.delta_x = 20, f.delta_y = 20, f.phase = -2.4, f.period = 95;
      f.period_swing = 30, f.period_wave = 90;
      break;
    case 3:
      f.detail_seed = 23;
      f.core_x = 85, f.core_y = 40, f.delta_x = 160, f.delta_y = 170, f.phase = 0.8, f.period = 150;
      f.period_swing = 20, f.period_wave = 55;
      break;
    default:
      break;
  }
  return f;
}

}  // namespace fp::test
