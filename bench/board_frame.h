// A finger frame of a chip's sensor through the capture loop, captured once
// per process and kept: the benchmarks of the classifiers time their
// operations on it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "fp_capture.h"

namespace bench {

inline const fp::capture::Frame& board_frame(uint16_t chip) {
  static std::vector<std::pair<uint16_t, fp::capture::Frame>> cache;
  for (auto& [c, f] : cache) {
    if (c == chip) return f;
  }
  fp::capture::Options o;
  o.hw_id = chip;
  fp::capture::Scene s;
  s.seed = 42;
  fp_sim_pose_init(&s.pose);
  fp::capture::Frame f;
  fp::capture::capture(o, s, &f);
  cache.emplace_back(chip, f);
  return cache.back().second;
}

}  // namespace bench
