// Directions of single minutiae on drawn parallel ridges, at every
// direction: the extractor's minutia at the drawn one points where the drawing
// says, never half a turn away.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "minutiae_truth.h"

using namespace minutiae_test;

namespace {

// Parallel ridges of period 9 running along `direction` (8-bit, library
// sense: from +x towards +y, y down) through (cx, cy), where one ridge ends
// (ending) or splits in two (bifurcation): the ridge phase winds once around
// the point, so the side the direction points to holds one ridge (and one
// valley) more. Along the direction from the point runs a valley for a
// bifurcation (its fork opens there) and a ridge for an ending (its ridge lies
// there): the drawn minutia points along `direction`, of either type.
Bytes drawn_minutia(uint32_t rows, uint32_t cols, double cx, double cy, int direction, int type) {
  const double a = direction * M_PI / 128.0;
  const double offset = type == 1 ? M_PI : 0.0;
  Bytes img(static_cast<size_t>(rows) * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const double x = c + 0.5 - cx, y = r + 0.5 - cy;
      const double u = x * std::cos(a) + y * std::sin(a);   // along the ridges
      const double v = -x * std::sin(a) + y * std::cos(a);  // across
      const double phase = 2 * M_PI * v / 9.0 + std::atan2(v, u) + offset;
      const double dark = std::clamp(-std::cos(phase) * 2.0, -1.0, 1.0);  // 1 on a ridge
      img[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(std::lround(140 - 90 * dark));
    }
  }
  return img;
}

TEST(DrawnMinutiae, DirectionsPointAlongTheDrawing) {
  const uint32_t rows = 112, cols = 88;
  int found = 0, cases = 0, half_turns = 0, worst = 0;
  for (int type = 1; type <= 2; ++type) {
    for (int direction = 0; direction < 256; direction += 2) {
      // Two sub-pixel places of the minutia.
      for (const double shift : {0.0, 0.5}) {
        ++cases;
        const double cx = cols / 2.0 + shift, cy = rows / 2.0 - shift;
        const qmx_template_container k = extract(drawn_minutia(rows, cols, cx, cy, direction, type), rows, cols, 0x0472);
        const Point* nearest = nullptr;
        double best = 6;
        const std::vector<Point> points = points_of(k);
        for (const Point& p : points) {
          const double d = std::hypot(p.x + 0.5 - cx, p.y + 0.5 - cy);
          if (d <= best) {
            best = d;
            nearest = &p;
          }
        }
        if (nearest == nullptr) continue;
        ++found;
        const int off = qmx_angle_difference(nearest->direction, direction);
        worst = std::max(worst, off);
        if (off > 64) ++half_turns;
        EXPECT_LE(off, 8) << "type " << type << " direction " << direction << " shift " << shift << ": found "
                           << nearest->direction << " (type " << nearest->type << ")";
        EXPECT_EQ(nearest->type, type) << "direction " << direction << " shift " << shift;
      }
    }
  }
  printf("drawn minutiae: %d of %d found, %d half a turn off, worst %d units\n", found, cases, half_turns, worst);
  // Nearly every drawn minutia is found.
  EXPECT_GE(found, cases * 95 / 100);
}

}  // namespace
