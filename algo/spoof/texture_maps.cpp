// Texture maps and the foreground mask.
#include "texture_maps.h"

#include <cstring>

#include "classify_window.h"

using classify::image_fits;
using classify::window_sums;

namespace {

constexpr int32_t kMaxDirectionalRadius = 18;

// The four directional window sums of one output pixel and what both maps
// derive from them.
struct Directions {
  int32_t g[4];
  int32_t imax;
  int32_t imin;
  int32_t j;
  int32_t d;  // g0 + g1 + g2 + g3 - 4 g[imax], zero or negative
  int32_t q;  // where between the two directions of h_j the direction lies
};

// Inline into each map's sums, which then leave out what their map does not read.
[[gnu::always_inline]] inline Directions directions_of(const uint32_t s[4]) {
  Directions o{};
  // 181/256 weighs the diagonal steps.
  o.g[0] = static_cast<int32_t>(s[0]);
  o.g[1] = static_cast<int32_t>((181u * s[1]) >> 8);
  o.g[2] = static_cast<int32_t>(s[2]);
  o.g[3] = static_cast<int32_t>((181u * s[3]) >> 8);
  int32_t h[4];
  for (int k = 0; k < 4; ++k) h[k] = (o.g[k] + o.g[(k + 1) & 3]) >> 1;
  o.imax = 0;
  o.imin = 0;
  o.j = 0;
  for (int k = 1; k < 4; ++k) {
    if (o.g[k] > o.g[o.imax]) o.imax = k;
    if (o.g[k] < o.g[o.imin]) o.imin = k;
    if (h[k] < h[o.j]) o.j = k;
  }
  o.d = o.g[0] + o.g[1] + o.g[2] + o.g[3] - 4 * o.g[o.imax];
  o.q = 0;
  if (o.d != 0) {
    const int32_t j = o.j;
    o.q = (48 * (o.g[(j + 2) & 3] - o.g[(j + 3) & 3]) + 16 * (o.g[(j + 1) & 3] - o.g[j])) / o.d;
  }
  return o;
}

// Runs emit(x, y, Directions) for every pixel. The differences of a row are
// kept in a ring of 2r + 1 rows per direction in `work`, so that a row leaving
// the window takes out exactly what it put in.
template <class Emit>
void directional_sums(const uint8_t* src, uint8_t* work, int32_t cols, int32_t rows, int32_t r, Emit emit) {
  const int32_t span = 2 * r + 1;
  uint32_t column[4][CLASSIFY_MAX_COLS] = {};
  auto ring = [&](int32_t dir, int32_t y) { return work + (static_cast<size_t>(dir) * span + y % span) * cols; };
  // Only rows 1..rows-2 and columns 1..cols-2 have differences.
  auto contributes = [&](int32_t y) { return y >= 1 && y <= rows - 2; };
  auto enter = [&](int32_t y) {
    const uint8_t* p = src + static_cast<size_t>(y) * cols;
    const uint8_t* up = p - cols;
    uint8_t* out[4] = {ring(0, y), ring(1, y), ring(2, y), ring(3, y)};
    for (int dir = 0; dir < 4; ++dir) {
      out[dir][0] = 0;
      out[dir][cols - 1] = 0;
    }
    for (int32_t x = 1; x < cols - 1; ++x) {
      const int32_t v = p[x];
      const int32_t diff[4] = {v - p[x - 1], v - up[x - 1], v - up[x], v - up[x + 1]};
      for (int dir = 0; dir < 4; ++dir) {
        const uint8_t a = static_cast<uint8_t>(diff[dir] < 0 ? -diff[dir] : diff[dir]);
        out[dir][x] = a;
        column[dir][x] += a;
      }
    }
  };
  auto leave = [&](int32_t y) {
    for (int dir = 0; dir < 4; ++dir) {
      const uint8_t* in = ring(dir, y);
      for (int32_t x = 1; x < cols - 1; ++x) column[dir][x] -= in[x];
    }
  };
  for (int32_t y = 1; y < r; ++y) {
    if (contributes(y)) enter(y);
  }
  for (int32_t y = 0; y < rows; ++y) {
    // The leaving row's slot is the entering row's, so it leaves first.
    if (contributes(y - r - 1)) leave(y - r - 1);
    if (contributes(y + r)) enter(y + r);
    uint32_t s[4] = {};
    for (int32_t x = 0; x < r && x < cols; ++x) {
      for (int dir = 0; dir < 4; ++dir) s[dir] += column[dir][x];
    }
    for (int32_t x = 0; x < cols; ++x) {
      for (int dir = 0; dir < 4; ++dir) {
        if (x + r < cols) s[dir] += column[dir][x + r];
        if (x - r - 1 >= 0) s[dir] -= column[dir][x - r - 1];
      }
      emit(x, y, directions_of(s));
    }
  }
}

bool directional_args(const uint8_t* src, const uint8_t* dst, const uint8_t* work, int32_t cols, int32_t rows,
                      int32_t r, int32_t* rc) {
  if (src == nullptr || dst == nullptr || work == nullptr) {
    *rc = CLASSIFY_ERR_NULL;
    return false;
  }
  if (!image_fits(cols, rows) || r < 1 || r > kMaxDirectionalRadius || src == dst) {
    *rc = CLASSIFY_ERR_SIZE;
    return false;
  }
  return true;
}

}  // namespace

extern "C" int32_t image_downsample2(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows) {
  if (src == nullptr || dst == nullptr) return CLASSIFY_ERR_NULL;
  if (!image_fits(cols, rows) || cols < 2 || rows < 2) return CLASSIFY_ERR_SIZE;
  const int32_t half_cols = cols / 2;
  for (int32_t i = 0; i < rows / 2; ++i) {
    const uint8_t* a = src + static_cast<size_t>(2 * i) * cols;
    const uint8_t* b = a + cols;
    for (int32_t j = 0; j < half_cols; ++j) {
      dst[i * half_cols + j] = static_cast<uint8_t>((a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1] + 2) >> 2);
    }
  }
  return LIB_OK;
}

extern "C" int32_t image_upsample2(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows) {
  if (src == nullptr || dst == nullptr) return CLASSIFY_ERR_NULL;
  // The doubled image must be one the filters take.
  if (cols < 1 || rows < 1 || cols > CLASSIFY_MAX_COLS || rows > CLASSIFY_MAX_PIXELS ||
      !image_fits(2 * cols, 2 * rows)) {
    return CLASSIFY_ERR_SIZE;
  }
  const int32_t out_cols = 2 * cols;
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      const uint8_t v = src[i * cols + j];
      uint8_t* o = dst + static_cast<size_t>(2 * i) * out_cols + 2 * j;
      o[0] = v;
      o[1] = v;
      o[out_cols] = v;
      o[out_cols + 1] = v;
    }
  }
  return LIB_OK;
}

extern "C" int32_t directional_work_bytes(int32_t cols, int32_t r) { return 4 * (2 * r + 1) * cols; }

extern "C" int32_t oriented_contrast_map(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t cols, int32_t rows,
                                         int32_t r, int32_t k) {
  int32_t rc = LIB_OK;
  if (!directional_args(src, dst, work, cols, rows, r, &rc)) return rc;
  if (k < 1 || k > 1000) return CLASSIFY_ERR_SIZE;
  const int32_t floor = r * r * k;
  // Window sums and the arithmetic on them are 32-bit: a window of radius 10
  // holds up to 441 x 255, far beyond 16 bits.
  directional_sums(src, work, cols, rows, r, [&](int32_t x, int32_t y, const Directions& o) {
    const int32_t i = y * cols + x;
    const int32_t g_max = o.g[o.imax];
    const int32_t g_min = o.g[o.imin];
    if (o.d == 0 || g_max < floor || g_max - g_min < (floor >> 4)) {
      dst[i] = 255;
      return;
    }
    const int32_t abs_q = o.q < 0 ? -o.q : o.q;
    const int32_t t = ((16 - abs_q) * (g_max - g_min)) / 32;
    if (t + g_max == 0 || src[i] >= 251) {
      dst[i] = 255;
      return;
    }
    dst[i] = g_min >= t ? static_cast<uint8_t>(127 * (g_min - t) / (t + g_max)) : 0;
  });
  return LIB_OK;
}

extern "C" int32_t ridge_orientation_map(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t cols, int32_t rows,
                                         int32_t r) {
  int32_t rc = LIB_OK;
  if (!directional_args(src, dst, work, cols, rows, r, &rc)) return rc;
  directional_sums(src, work, cols, rows, r, [&](int32_t x, int32_t y, const Directions& o) {
    int32_t v = 127;
    if (o.d != 0) {
      v = 32 * o.j + 16 + o.q;
      if (v > 126) v = 126;
    }
    dst[y * cols + x] = static_cast<uint8_t>(v);
  });
  return LIB_OK;
}

extern "C" int32_t dense_region_map(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows, int32_t r,
                                    int32_t level) {
  if (src == nullptr || dst == nullptr) return CLASSIFY_ERR_NULL;
  if (!image_fits(cols, rows) || r < 0 || r > CLASSIFY_MAX_COLS || src == dst) return CLASSIFY_ERR_SIZE;
  const uint32_t need = static_cast<uint32_t>(6 * (2 * r + 1) * (2 * r + 1) / 10);
  window_sums(
      cols, rows, r,
      [src, cols, level](int32_t x, int32_t y) -> uint32_t { return src[y * cols + x] < level ? 1u : 0u; },
      [dst, cols, rows, need](int32_t x, int32_t y, uint32_t count, uint32_t) {
        const bool edge = x == 0 || y == 0 || x == cols - 1 || y == rows - 1;
        dst[y * cols + x] = edge || count < need ? 255 : 0;
      });
  return LIB_OK;
}

extern "C" int32_t row_extent_mask_build(const uint8_t* map, row_extent* mask, int32_t cols, int32_t rows) {
  if (map == nullptr || mask == nullptr) return CLASSIFY_ERR_NULL;
  // One entry per row pair and a closing entry must fit the 81 entries.
  if (!image_fits(cols, rows) || rows > ROW_EXTENT_MASK_MAX_ROWS) return CLASSIFY_ERR_SIZE;
  // Entries past the image's row pairs would otherwise be whatever the
  // caller's memory held, and the mask test reads any entry up to row 160.
  memset(mask, 0, sizeof(row_extent) * ROW_EXTENT_MASK_ENTRIES);
  int32_t m = 0;
  for (; 2 * m + 1 < rows - 1; ++m) {
    const uint8_t* row = map + static_cast<size_t>(2 * m + 1) * cols;
    int32_t left = -1;
    int32_t right = -1;
    for (int32_t x = 1; x <= cols - 2; ++x) {
      if (row[x] != 255) {
        left = x;
        break;
      }
    }
    for (int32_t x = cols - 2; x >= 2; --x) {
      if (row[x] != 255) {
        right = x;
        break;
      }
    }
    if (left >= 0 && right >= 0 && left < right) {
      mask[m] = row_extent{static_cast<int16_t>(left), static_cast<int16_t>(right)};
    }
  }
  return LIB_OK;
}

extern "C" bool row_extent_mask_contains(const row_extent* mask, int32_t x, int32_t y) {
  if (mask == nullptr || y < 0 || y > ROW_EXTENT_MASK_MAX_ROWS) return false;
  const row_extent& e = mask[y >> 1];
  return e.right >= 1 && e.left >= 0 && e.left < e.right && e.left <= x && x <= e.right;
}
