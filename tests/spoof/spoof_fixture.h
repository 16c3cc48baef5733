// Fixture networks and models for the tests and benchmarks of the spoof check: no model
// ships, so the tests build networks in code with seeded weights.
#pragma once

#include <cstdint>
#include <vector>

#include "qmx_classifier.h"
#include "spoof_network.h"

namespace spoof_fixture {

// A network of the given layers (720-32-1 by default) with weights and
// biases drawn from `seed` (xorshift64*): weights within +-0.5 (Q11 +-1024),
// biases within +-0.25; every input ranges over 0..2^20, the span of a
// normalised histogram bin. NULL when creation fails.
inline spoof_network_t* network(uint64_t seed, const std::vector<int32_t>& sizes = {720, 32, 1}) {
  spoof_network_t* n = spoof_network_create(sizes.data(), static_cast<int32_t>(sizes.size()));
  if (!n) return nullptr;
  uint64_t state = seed * 2 + 1;
  auto next = [&](int32_t span) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const uint64_t r = state * 0x2545F4914F6CDD1DULL;
    return static_cast<int32_t>(r >> 33) % (2 * span + 1) - span;
  };
  for (int32_t i = 0; i < n->weight_count; ++i) n->weights[i] = next(1024);
  for (int32_t i = 0; i < n->bias_count; ++i) n->biases[i] = next(512);
  for (int32_t i = 0; i < sizes[0]; ++i) {
    n->input_min[i] = 0;
    n->input_max[i] = 1 << 20;
  }
  return n;
}

// A loaded model of the network for square-ish images of min_side..max_side
// rows and columns at 500 dpi, with the caller's thresholds.
inline qmx_classifier_model model(spoof_network_t* network, const int32_t* thresholds, uint16_t min_side,
                                  uint16_t max_side) {
  qmx_classifier_model m{};
  m.loaded = 1;
  m.network = network;
  m.thresholds = thresholds;
  m.min_rows = m.min_cols = min_side;
  m.max_rows = m.max_cols = max_side;
  m.hres = m.vres = 500;
  return m;
}

}  // namespace spoof_fixture
