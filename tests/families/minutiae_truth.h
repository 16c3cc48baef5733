// Ground truth of the virtual board's finger for the minutiae tests: the
// master's minutiae as a touch sees them, the domain a block inside the image
// and the contact, one-to-one pairing within 8 pixels, and the tallies.
#pragma once

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "imk_filters.h"
#include "minutiae_export.h"
#include "minutiae_test_board.h"
#include "minutiae_test_util.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_finger.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_template.h"
#include "sim/fp_finger.h"
#include "tlv_codec.h"

namespace minutiae_test {

constexpr uint32_t kSeeds = 10;

// Shares board_finger's process-wide cache of fingers with textured skin, so repeated calls for
// one seed reuse the master print.
inline fp_finger* finger_of(uint32_t seed) { return board_finger(seed); }

// Declared ahead because truth_of filters with it before its definition below.
inline bool in_domain(uint32_t seed, const fp_sim_pose& pose, uint32_t rows, uint32_t cols, double x, double y,
                      double block);

struct Point {
  double x, y;
  int direction;  // library sense, 256 a turn
  int type;
};

// Ground truth of a touch: the master's minutiae in sensor pixels, those at
// least a block inside the image and in contact all around.
inline std::vector<Point> truth_of(uint32_t seed, const fp_sim_pose& pose, uint32_t rows, uint32_t cols,
                                   double block = 12) {
  fp_finger* f = finger_of(seed);
  // Room for 512 points, then shrunk to the count the touch call returns.
  std::vector<fp_finger_point> all(512);
  all.resize(fp_finger_touch_minutiae(f, &pose, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), 0, all.data(),
                                      all.size()));
  std::vector<Point> out;
  for (const fp_finger_point& p : all) {
    // Board points are shifted by half a pixel into the pixel-index grid of extracted points;
    // in_domain adds the half pixel back when it samples contact.
    if (in_domain(seed, pose, rows, cols, p.x - 0.5, p.y - 0.5, block)) {
      out.push_back({p.x - 0.5, p.y - 0.5, library_angle(p), p.type});
    }
  }
  return out;
}

struct Tally {
  int truth = 0, extracted = 0, matched = 0, direction_ok = 0, type_ok = 0;
  // Each ratio gives 0 instead of dividing by a zero count.
  double recall() const { return truth ? double(matched) / truth : 0; }
  double precision() const { return extracted ? double(matched) / extracted : 0; }
  double directions() const { return matched ? double(direction_ok) / matched : 0; }
  double types() const { return matched ? double(type_ok) / matched : 0; }
};

// One-to-one pairs within 8 pixels, nearest first.
inline std::vector<std::pair<int, int>> pair_up(const std::vector<Point>& truth, const std::vector<Point>& found) {
  // Every truth/found pair within 8 pixels becomes a candidate; sorting by distance (ties by truth
  // index, then found index) lets the greedy pass take the nearest pair first and skip any point
  // already used.
  std::vector<std::tuple<double, int, int>> candidates;
  for (size_t i = 0; i < truth.size(); ++i) {
    for (size_t j = 0; j < found.size(); ++j) {
      const double d = std::hypot(truth[i].x - found[j].x, truth[i].y - found[j].y);
      if (d <= 8) candidates.emplace_back(d, static_cast<int>(i), static_cast<int>(j));
    }
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<char> ti(truth.size()), fj(found.size());
  std::vector<std::pair<int, int>> pairs;
  // For example, truth A is 3 px from found X, and truth B is 5 px from X and 7 px from Y: A–X is
  // taken, B–X is skipped, and B–Y is taken.
  for (auto [d, i, j] : candidates) {
    if (ti[static_cast<size_t>(i)] || fj[static_cast<size_t>(j)]) continue;
    ti[static_cast<size_t>(i)] = fj[static_cast<size_t>(j)] = 1;
    pairs.emplace_back(i, j);
  }
  return pairs;
}

// A block inside the image and in contact all around.
inline bool in_domain(uint32_t seed, const fp_sim_pose& pose, uint32_t rows, uint32_t cols, double x, double y,
                      double block) {
  // A point must lie at least a block from every edge; with block 12 and 88 columns, x must be
  // within 12..76.
  if (x < block || y < block || x > cols - block || y > rows - block) return false;
  // A 5×5 grid with step block/4 spans ±block/2; for block 12 the offsets are -6, -3, 0, 3, 6.
  // Every sample needs contact of at least 0.5.
  for (double dy = -block / 2; dy <= block / 2; dy += block / 4) {
    for (double dx = -block / 2; dx <= block / 2; dx += block / 4) {
      if (fp_finger_touch_contact(finger_of(seed), &pose, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols),
                                  x + 0.5 + dx, y + 0.5 + dy) < 0.5) {
        return false;
      }
    }
  }
  return true;
}

inline void tally(const std::vector<Point>& truth, const std::vector<Point>& found, uint32_t seed,
                  const fp_sim_pose& pose, uint32_t rows, uint32_t cols, double block, Tally* out) {
  // Only extracted points inside the same domain are counted and paired.
  std::vector<Point> inside;
  for (const Point& p : found) {
    if (in_domain(seed, pose, rows, cols, p.x, p.y, block)) inside.push_back(p);
  }
  out->truth += static_cast<int>(truth.size());
  out->extracted += static_cast<int>(inside.size());
  for (auto [i, j] : pair_up(truth, inside)) {
    ++out->matched;
    // A direction counts when qmx_angle_difference of the two library angles is at most 20.
    out->direction_ok +=
        qmx_angle_difference(truth[static_cast<size_t>(i)].direction, inside[static_cast<size_t>(j)].direction) <= 20;
    out->type_ok += truth[static_cast<size_t>(i)].type == inside[static_cast<size_t>(j)].type;
  }
}

// sx and sy scale the stored coordinates, so points from a scaled image can be mapped onto another
// grid.
inline std::vector<Point> points_of(const qmx_template_container& k, double sx = 1, double sy = 1) {
  std::vector<Point> out;
  for (int i = 0; i < k.minutiae.count; ++i) {
    const qmx_minutia& m = k.minutiae.minutiae[i];
    out.push_back({m.x * sx, m.y * sy, m.direction, m.type});
  }
  return out;
}

// A container export with up to 255 minutiae; a failed export or a byte count other than the
// container's size yields a zeroed container.
inline qmx_template_container extract(const Bytes& pixels, uint32_t rows, uint32_t cols, uint16_t flags) {
  ExportArgs a;
  a.flags = flags;
  a.kind = QMX_EXPORT_KIND_CONTAINER;
  a.max_minutiae = 255;
  return container_of(export_image(pixels, static_cast<int32_t>(rows), static_cast<int32_t>(cols), a));
}

inline fp_sim_pose pose_of(uint32_t seed, int k) {
  // A clean centred touch, and a turned and shifted one.
  fp_sim_pose p = clean_pose(k == 0 ? 0 : (seed % 2 ? 9000 : -11000), 3 + seed);
  if (k == 1) {
    // With k 1, seed % 3 shifts x by -300, 0 or 300 µm; for seed 4 that is 0, with y always 250.
    p.x_um = static_cast<int32_t>(seed % 3) * 300 - 300;
    p.y_um = 250;
  }
  return p;
}

}  // namespace minutiae_test
