// The drawn print the ridge image's tests share: grey levels of a print
// whose ridges wander as real ones do, at any point of the finger's frame.
#pragma once

#include <cmath>
#include <cstdint>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A drawn print: ridges around two centres (a loop-like field), period
// about 9 pixels, evaluated at any point of the finger's own frame.
double print_value(double x, double y, int seed) {
  if (seed == 1) {
    // Ridges across the first print's, bending slowly.
    const double phase = 2 * kPi * (0.8 * x - 0.6 * y + 6.0 * std::sin(y / 37.0)) / 10.0;
    return 128.0 + 70.0 * std::cos(phase);
  }
  if (seed == 2) {
    // A whorl about a centre inside the touch, period 9.5.
    const double phase = 2 * kPi * std::hypot(x - 60.0, y - 50.0) / 9.5 + 0.8 * std::atan2(y - 50.0, x - 60.0);
    return 128.0 + 70.0 * std::cos(phase);
  }
  if (seed == 3) {
    // Band-limited noise: a sum of waves of random directions and phases.
    double v = 0;
    uint32_t r = 12345;
    for (int k = 0; k < 40; ++k) {
      r = r * 1103515245u + 12345u;
      const double dir = (r >> 8) % 3600 / 3600.0 * 2 * kPi;
      r = r * 1103515245u + 12345u;
      const double ph = (r >> 8) % 3600 / 3600.0 * 2 * kPi;
      v += std::cos(2 * kPi * (std::cos(dir) * x + std::sin(dir) * y) / 9.0 + ph);
    }
    return 128.0 + 70.0 * v / std::sqrt(20.0);
  }
  const double cx1 = 40.0 + 17.0 * seed, cy1 = -30.0 + 11.0 * seed;
  const double cx2 = 150.0 - 13.0 * seed, cy2 = 210.0 + 7.0 * seed;
  const double r1 = std::hypot(x - cx1, y - cy1);
  const double r2 = std::hypot(x - cx2, y - cy2);
  const double period = 8.5 + 0.8 * seed;
  // Ridges that wander (a sum of slow waves moves their phase), as real
  // ridges do between minutiae: a whitened touch needs more than one
  // period and direction to hold on to.
  double wander = 0;
  uint32_t r = 777u + 31u * static_cast<uint32_t>(seed);
  for (int k = 0; k < 12; ++k) {
    r = r * 1103515245u + 12345u;
    const double dir = (r >> 8) % 3600 / 3600.0 * 2 * kPi;
    r = r * 1103515245u + 12345u;
    const double wavelength = 14.0 + (r >> 8) % 260 / 10.0;
    r = r * 1103515245u + 12345u;
    const double ph = (r >> 8) % 3600 / 3600.0 * 2 * kPi;
    wander += 0.9 * std::sin(2 * kPi * (std::cos(dir) * x + std::sin(dir) * y) / wavelength + ph);
  }
  const double phase = 2 * kPi * (0.65 * r1 + 0.35 * r2) / period + wander;
  return 128.0 + 70.0 * std::cos(phase);
}

}  // namespace
