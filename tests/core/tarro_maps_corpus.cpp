// Writes images and the tarro preprocessor's variance map and foreground mask
// of each, for check_tarro_maps.py: per image one line "rows cols", then the
// pixels, the variance map and the mask, one line each.
#include <cstdio>
#include <vector>

#include "qmx_variants.h"

namespace {

uint32_t state = 2024;
uint32_t next() {
  state ^= state << 13, state ^= state >> 17, state ^= state << 5;
  return state;
}

// Flat patches, ridges of a few periods and noise: every kind of window.
std::vector<uint8_t> picture(uint32_t rows, uint32_t cols, int kind) {
  std::vector<uint8_t> p(static_cast<size_t>(rows) * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      int v = 0;
      switch (kind) {
        case 0:
          v = static_cast<int>(next() % 256);
          break;
        case 1:  // ridges on the left, flat on the right, a bright blob
          v = c < cols / 2 ? ((r + c) % 9 < 4 ? 60 : 200) : 180;
          if ((r - rows / 3) * (r - rows / 3) + (c - cols / 4) * (c - cols / 4) < 60) v = 250;
          break;
        default:  // flat with a little noise, and a noisy band
          v = 128 + static_cast<int>(next() % 3) - 1;
          if (r % 37 < 6) v = static_cast<int>(next() % 256);
          break;
      }
      p[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(v);
    }
  }
  return p;
}

void line(const std::vector<uint8_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) std::printf(i ? " %u" : "%u", v[i]);
  std::printf("\n");
}

}  // namespace

int main() {
  const uint32_t sizes[][2] = {{1, 1}, {1, 9}, {7, 3}, {9, 9}, {20, 11}, {56, 64}, {88, 112}, {56, 192}};
  for (const auto& s : sizes) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::vector<uint8_t> p = picture(s[0], s[1], kind);
      std::vector<uint8_t> variance(p.size()), mask(p.size());
      if (qmx_tarro_variance_map(p.data(), s[0], s[1], variance.data()) != 0) return 1;
      if (qmx_tarro_foreground_mask(variance.data(), s[0], s[1], mask.data()) != 0) return 1;
      std::printf("%u %u\n", s[0], s[1]);
      line(p);
      line(variance);
      line(mask);
    }
  }
  return 0;
}
