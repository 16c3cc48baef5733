// Ridge binarisation and thinning.
#include "ridge_skeleton.h"

#include <cstring>

#include "classify_window.h"

using classify::box_fits;
using classify::box_mean;
using classify::image_fits;
using classify::window_sums;

namespace {

constexpr uint8_t kBlack = 0;
constexpr uint8_t kWhite = 255;

// Radius of the window over which the edge density is measured per pixel.
constexpr int32_t kDensityRadius = 16;

bool distinct(const void* a, const void* b) { return a != b; }

}  // namespace

extern "C" int32_t oriented_smooth(const uint8_t* src, uint8_t* dst, const uint8_t* dir, const uint8_t* near,
                                   const row_extent* mask, int32_t cols, int32_t rows, int32_t w) {
  if (src == nullptr || dst == nullptr || dir == nullptr || near == nullptr || mask == nullptr) {
    return CLASSIFY_ERR_NULL;
  }
  // The two-sided sums of the interior reach ORIENTED_KERNEL_REACH pixels
  // each way, the one-sided ones of the bands as far into the image.
  if (!image_fits(cols, rows) || w < ORIENTED_KERNEL_REACH || 2 * w > rows || 2 * w > cols ||
      !distinct(src, dst) || !distinct(dir, dst) || !distinct(near, dst)) {
    return CLASSIFY_ERR_SIZE;
  }
  // The interior's taps as pixel offsets, for each half-kernel point both
  // as it stands and mirrored (directions past 64), and the weight of its
  // band: worked out once for the image rather than at every pixel.
  int32_t tap_offset[2][ORIENTED_KERNEL_POINTS];
  uint8_t tap_weight[ORIENTED_KERNEL_POINTS];
  for (int32_t l = 0; l < 8 * ORIENTED_KERNEL_DIRECTIONS; ++l) {
    for (int32_t k = oriented_kernel_index[l]; k < oriented_kernel_index[l + 1]; ++k) {
      tap_offset[0][k] = oriented_kernel_dy[k] * cols + oriented_kernel_dx[k];
      tap_offset[1][k] = oriented_kernel_dy[k] * cols - oriented_kernel_dx[k];
      tap_weight[k] = static_cast<uint8_t>(8 - l % 8);
    }
  }
  for (int32_t y = 0; y < rows; ++y) {
    const bool top = y < w;
    const bool bottom = y >= rows - w;
    const row_extent_row in_mask = row_extent_mask_row(mask, y);
    for (int32_t x = 0; x < cols; ++x) {
      const int32_t i = y * cols + x;
      const bool left = x < w;
      const bool right = x >= cols - w;
      const bool inside = in_mask.contains(x);
      if ((top || bottom) && (left || right)) {
        dst[i] = inside ? near[i] : kWhite;
        continue;
      }
      const int32_t b = dir[i] & 127;
      if (!inside || b == 127) {
        dst[i] = kWhite;
        continue;
      }
      // Directions past 64 use the mirrored half-kernel of 128 - b.
      const int32_t base = b <= 64 ? b : 128 - b;
      const int32_t mirror = b <= 64 ? 1 : -1;
      int32_t sum = 8 * src[i];
      if (!top && !bottom && !left && !right) {
        const int32_t* offset = tap_offset[mirror < 0 ? 1 : 0];
        for (int32_t k = oriented_kernel_index[8 * base]; k < oriented_kernel_index[8 * base + 8]; ++k) {
          sum += tap_weight[k] * (src[i + offset[k]] + src[i - offset[k]]);
        }
        dst[i] = static_cast<uint8_t>(sum >> 7);
        continue;
      }
      // One-sided: the half that points into the image (below for the top
      // band, above for the bottom band, to the right for the left band, to
      // the left for the right band). Points beyond the image are left out;
      // the divisor stays that of the whole one-sided kernel.
      int32_t side = 1;
      if (bottom) side = -1;
      if (left) side = mirror;
      if (right) side = -mirror;
      for (int32_t l = 0; l < 8; ++l) {
        for (int32_t k = oriented_kernel_index[8 * base + l]; k < oriented_kernel_index[8 * base + l + 1]; ++k) {
          const int32_t xx = x + side * mirror * oriented_kernel_dx[k];
          const int32_t yy = y + side * oriented_kernel_dy[k];
          if (xx < 0 || xx >= cols || yy < 0 || yy >= rows) continue;
          sum += (8 - l) * src[yy * cols + xx];
        }
      }
      dst[i] = static_cast<uint8_t>(sum / 68);
    }
  }
  return LIB_OK;
}

extern "C" int32_t binarize_two_means(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t cols, int32_t rows,
                                      int32_t ra, int32_t rb) {
  if (src == nullptr || dst == nullptr || work == nullptr) return CLASSIFY_ERR_NULL;
  if (!box_fits(cols, rows, ra) || !box_fits(cols, rows, rb) || !distinct(src, dst) || !distinct(src, work) ||
      !distinct(dst, work)) {
    return CLASSIFY_ERR_SIZE;
  }
  box_mean(src, dst, cols, rows, ra);
  box_mean(src, work, cols, rows, rb);
  const int32_t n = cols * rows;
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = src[i] == kWhite || 2 * src[i] >= dst[i] + work[i] ? kWhite : kBlack;
  }
  return LIB_OK;
}

extern "C" int32_t edge_density_map(const uint8_t* binary, uint8_t* sel, uint8_t* flags, const row_extent* mask,
                                    int32_t cols, int32_t rows) {
  if (binary == nullptr || sel == nullptr || flags == nullptr || mask == nullptr) return -CLASSIFY_ERR_NULL;
  if (!image_fits(cols, rows) || !distinct(binary, sel) || !distinct(binary, flags) || !distinct(sel, flags)) {
    return -CLASSIFY_ERR_SIZE;
  }
  uint32_t n_in = 0;
  uint32_t n_edge = 0;
  for (int32_t y = 0; y < rows; ++y) {
    const row_extent_row in_mask = row_extent_mask_row(mask, y);
    for (int32_t x = 0; x < cols; ++x) {
      const int32_t i = y * cols + x;
      flags[i] = 0;
      if (x == 0 || y == 0 || x == cols - 1 || y == rows - 1 || !in_mask.contains(x)) continue;
      ++n_in;
      const uint8_t p = binary[i];
      if (p != binary[i - 1] || p != binary[i + 1] || p != binary[i - cols] || p != binary[i + cols]) {
        flags[i] = 1;
        ++n_edge;
      }
    }
  }
  const int32_t density = static_cast<int32_t>(127 * n_edge / (n_in != 0 ? n_in : 1));
  // One running sum carries both window counts: pixels inside the mask in
  // the low half, edge flags in the high half (a 33 x 33 window holds at
  // most 1089 of either, so the halves never carry into each other).
  window_sums(
      cols, rows, kDensityRadius,
      [mask, flags, cols](int32_t x, int32_t y) -> uint32_t {
        return (row_extent_mask_row(mask, y).contains(x) ? 1u : 0u) | static_cast<uint32_t>(flags[y * cols + x]) << 16;
      },
      [sel, cols, density](int32_t x, int32_t y, uint32_t s, uint32_t) {
        const uint32_t nm = s & 0xFFFFu;
        const uint32_t nf = s >> 16;
        // Without a pixel of the mask in reach the global density stands in,
        // 12 lower and kept in 8 bits as the selector thresholds expect.
        sel[y * cols + x] = nm != 0 ? static_cast<uint8_t>(127 * nf / nm) : static_cast<uint8_t>(density - 12);
      });
  return density;
}

extern "C" int32_t binarize_selected_radius(const uint8_t* src, uint8_t* dst, const uint8_t* sel, uint8_t* work,
                                            int32_t cols, int32_t rows, int32_t ra, int32_t rb, int32_t rc) {
  if (src == nullptr || dst == nullptr || sel == nullptr || work == nullptr) return CLASSIFY_ERR_NULL;
  if (!box_fits(cols, rows, ra) || !box_fits(cols, rows, rb) || !box_fits(cols, rows, rc) || !distinct(src, dst) ||
      !distinct(src, work) || !distinct(dst, work) || !distinct(sel, dst) || !distinct(sel, work)) {
    return CLASSIFY_ERR_SIZE;
  }
  const int32_t n = cols * rows;
  box_mean(src, work, cols, rows, ra);
  box_mean(src, dst, cols, rows, rb);
  for (int32_t i = 0; i < n; ++i) {
    if (sel[i] >= 55) {
      dst[i] = src[i] < work[i] ? kBlack : kWhite;
    } else if (sel[i] >= 48) {
      dst[i] = src[i] < dst[i] ? kBlack : kWhite;
    }
  }
  box_mean(src, work, cols, rows, rc);
  for (int32_t i = 0; i < n; ++i) {
    if (sel[i] <= 47) dst[i] = src[i] < work[i] ? kBlack : kWhite;
  }
  return LIB_OK;
}

extern "C" int32_t binary_majority_clean(uint8_t* image, uint8_t* work, int32_t cols, int32_t rows) {
  if (image == nullptr || work == nullptr) return CLASSIFY_ERR_NULL;
  if (!box_fits(cols, rows, 1) || !distinct(image, work)) return CLASSIFY_ERR_SIZE;
  box_mean(image, work, cols, rows, 1);
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < cols; ++x) {
      if (x == 0 || y == 0 || x == cols - 1 || y == rows - 1) image[y * cols + x] = kWhite;
    }
  }
  // The majority of the 3 x 3 block decides clear cases (rows 2 .. rows-4).
  for (int32_t y = 2; y <= rows - 4; ++y) {
    for (int32_t x = 2; x <= cols - 3; ++x) {
      const int32_t i = y * cols + x;
      if (work[i] >= 170) {
        image[i] = kWhite;
      } else if (work[i] <= 85) {
        image[i] = kBlack;
      }
    }
  }
  // Diagonal-only contacts become 4-connected, so that thinning keeps them.
  for (int32_t y = 1; y <= rows - 2; ++y) {
    for (int32_t x = 1; x <= cols - 2; ++x) {
      uint8_t* p = image + y * cols + x;
      if (*p != kBlack) continue;
      uint8_t* s = p + cols;
      if (s[1] == kBlack && s[0] == kWhite && p[1] == kWhite) {
        s[0] = kBlack;
        p[1] = kBlack;
      }
      if (s[-1] == kBlack && p[-1] == kWhite && s[0] == kWhite) {
        p[-1] = kBlack;
        s[0] = kBlack;
      }
    }
  }
  return LIB_OK;
}

extern "C" int32_t thin_binary(uint8_t* image, int32_t cols, int32_t rows) {
  if (image == nullptr) return CLASSIFY_ERR_NULL;
  if (!image_fits(cols, rows)) return CLASSIFY_ERR_SIZE;
  // Pixels removed in a pass keep that pass's label: in the pass itself they
  // are neither black nor clear, so a stroke loses one layer per side and
  // pass; in later passes (lower labels) they count as clear.
  int32_t label = 204;
  for (;;) {
    bool removed = false;
    auto black = [&](const uint8_t* q) { return *q == kBlack; };
    auto clear = [&](const uint8_t* q) { return *q > label; };
    for (int32_t y = 1; y <= rows - 2; ++y) {
      for (int32_t x = 1; x <= cols - 2; ++x) {
        uint8_t* p = image + y * cols + x;
        if (*p != kBlack) continue;
        const uint8_t* n = p - cols;
        const uint8_t* s = p + cols;
        const uint8_t* e = p + 1;
        const uint8_t* w = p - 1;
        const uint8_t* ne = n + 1;
        const uint8_t* nw = n - 1;
        const uint8_t* se = s + 1;
        const uint8_t* sw = s - 1;
        const bool west = clear(w) && black(e) && (black(n) || (clear(nw) && (black(ne) || black(s) || black(se)))) &&
                          (black(s) || clear(sw));
        const bool east = clear(e) && black(w) && (black(s) || (clear(se) && (black(sw) || black(n) || black(nw)))) &&
                          (black(n) || clear(ne));
        const bool north = clear(n) && black(s) &&
                           (black(e) || (clear(ne) && (black(se) || black(w) || black(sw)))) &&
                           (black(w) || clear(nw));
        const bool south = clear(s) && black(n) &&
                           (black(w) || (clear(sw) && (black(nw) || black(e) || black(ne)))) &&
                           (black(e) || clear(se));
        if (west || east || north || south) {
          *p = static_cast<uint8_t>(label);
          removed = true;
        }
      }
    }
    // A label of 1 would leave no value between black and the pass labels;
    // no stroke of an image within the limits needs that many passes.
    if (!removed || label == 1) break;
    --label;
  }
  for (int32_t y = 1; y <= rows - 2; ++y) {
    for (int32_t x = 1; x <= cols - 2; ++x) {
      uint8_t* p = image + y * cols + x;
      if (*p != kBlack) *p = kWhite;
    }
  }
  return LIB_OK;
}
