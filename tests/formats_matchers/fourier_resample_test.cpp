// Spectral matcher: the canvas it resamples for every rotation it tries,
// held entry by entry to a brute-force reference that works out each canvas
// entry's source position on its own, and the canvas's extent (the row
// bounds the search clips every placement to) to a scan of that reference.
// The maps put data against their own edges (empty rows, rows of a single
// entry at either end, full rows, corners) and the canvases are larger and
// smaller than the turned map, so that data end on the canvas's first and
// last columns and rows as well as inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "qmx_fourier_match_internal.h"
#include "qmx_math.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Map {
  std::string name;
  int32_t w, h, stride;
  std::function<bool(int32_t r, int32_t c)> data;  // entries that hold a ridge period
};

// Bytes of a map of w x h entries whose rows lie `stride` entries apart.
uint32_t map_bytes(const Map& m) {
  return m.w > 0 && m.h > 0 ? static_cast<uint32_t>(2 * (m.stride * (m.h - 1) + m.w)) : 0;
}

// Every entry distinct from its neighbours; entries without data, and the
// padding between rows, carry nonzero orientations, which must not show.
void fill(const Map& m, uint8_t* bytes) {
  for (uint32_t i = 0; i < map_bytes(m); i += 2) bytes[i] = 0xEE, bytes[i + 1] = 0x77;
  for (int32_t r = 0; r < m.h; ++r) {
    for (int32_t c = 0; c < m.w; ++c) {
      const int32_t k = r * m.w + c;
      uint8_t* e = bytes + 2 * (r * m.stride + c);
      e[0] = static_cast<uint8_t>(k + 1);
      e[1] = m.data(r, c) ? static_cast<uint8_t>(1 + (29 * k + 3) % 255) : 0;
    }
  }
}

struct Pose {
  int32_t cw, ch, a, sx, sy;
  uint32_t s;
};

int64_t floor_div(int64_t v, int64_t d) { return v >= 0 ? v / d : -((-v + d - 1) / d); }
int64_t round_half_away(int64_t v, int64_t d) { return v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d); }

// The source entry that canvas entry (i, j) takes, inside the map or not:
// the canvas position about its centre, less the sub-entry shift (Q12),
// turned back by a and scaled by 32 / s with Q14 coefficients (the matcher's
// cosine and sine, times 32 / s truncated), back to Q12 and about the
// source's centre, then to the nearest entry, halves away from zero.
void source_of(const Map& m, const Pose& p, int32_t i, int32_t j, int64_t* x, int64_t* y) {
  const int64_t c = qmx_cos14_(128 * p.a), n = qmx_sin14_(128 * p.a);
  const int64_t kc = c * 32 / static_cast<int64_t>(p.s), kn = n * 32 / static_cast<int64_t>(p.s);
  const int64_t ux = (2 * int64_t{j} - (p.cw - 1)) * 2048 - int64_t{p.sx} * 128;
  const int64_t uy = (2 * int64_t{i} - (p.ch - 1)) * 2048 - int64_t{p.sy} * 128;
  const int64_t qx = floor_div(kc * ux + kn * uy, 16384) + int64_t{m.w - 1} * 2048;
  const int64_t qy = floor_div(-kn * ux + kc * uy, 16384) + int64_t{m.h - 1} * 2048;
  *x = round_half_away(qx, 4096);
  *y = round_half_away(qy, 4096);
}

// The same point in double precision from the same cosine and sine (the
// library's own, which differ from the exact ones by a few parts in a
// thousand): where it lies clear of a half-way line (the fixed-point terms
// move it by far less than 1/64 of an entry on these canvases) its nearest
// entry must be the one above.
bool clear_nearest(const Map& m, const Pose& p, int32_t i, int32_t j, int64_t* x, int64_t* y) {
  const double c = qmx_cos14_(128 * p.a) / 16384.0, n = qmx_sin14_(128 * p.a) / 16384.0;
  const double scale = 32.0 / p.s;
  const double ux = j - (p.cw - 1) / 2.0 - p.sx / 32.0, uy = i - (p.ch - 1) / 2.0 - p.sy / 32.0;
  const double px = scale * (c * ux + n * uy) + (m.w - 1) / 2.0;
  const double py = scale * (-n * ux + c * uy) + (m.h - 1) / 2.0;
  auto clear = [](double v) { return std::abs(v - std::floor(v) - 0.5) > 1.0 / 64; };
  *x = static_cast<int64_t>(std::floor(px + 0.5));
  *y = static_cast<int64_t>(std::floor(py + 0.5));
  return clear(px) && clear(py);
}

struct Extent {
  int64_t area = 0;
  int32_t r0 = -1, r1 = -1, c0 = -1, c1 = -1;
  std::vector<int32_t> first, last;  // per canvas row, -1 without data
};

// The data extent of a canvas (ch rows of cw entries), scanned.
Extent extent_of(const Bytes& canvas, int32_t cw, int32_t ch) {
  Extent e;
  for (int32_t r = 0; r < ch; ++r) {
    int32_t first = -1, last = -1;
    for (int32_t c = 0; c < cw; ++c) {
      if (!canvas[2 * (static_cast<size_t>(r) * cw + c) + 1]) continue;
      if (first < 0) first = c;
      last = c;
    }
    e.first.push_back(first);
    e.last.push_back(last);
    if (first < 0) continue;
    if (e.r0 < 0) e.r0 = r, e.c0 = first, e.c1 = last;
    e.r1 = r;
    e.c0 = std::min(e.c0, first);
    e.c1 = std::max(e.c1, last);
  }
  if (e.r0 >= 0 && e.r1 < QMX_SPECTRAL_BOX_ROWS) {
    e.area = static_cast<int64_t>(e.r1 - e.r0 + 1) * (e.c1 - e.c0 + 1);
    if (e.area == 1) e.area = 0;
  }
  return e;
}

// The first way in which the resampled canvas differs from the reference
// ("" for none).
std::string first_difference(const Map& m, const Pose& p, bool rowwise) {
  fp::test::GuardedBuffer source(map_bytes(m));
  fill(m, source.data());
  fp::test::GuardedBuffer work(static_cast<uint32_t>(qmx_spectral_resample_work(p.cw, p.ch)));
  Bytes got(2 * static_cast<size_t>(p.cw) * p.ch, 0x5A);
  qmx_spectral_canvas_box box{};
  const int64_t area = qmx_spectral_resample(source.data(), m.w, m.h, m.stride, p.cw, p.ch, p.a, p.sx, p.sy, p.s,
                                             rowwise, work.data(), got.data(), &box);
  Bytes want(got.size(), 0);
  std::ostringstream out;
  for (int32_t i = 0; i < p.ch; ++i) {
    for (int32_t j = 0; j < p.cw; ++j) {
      int64_t x, y, dx, dy;
      source_of(m, p, i, j, &x, &y);
      if (clear_nearest(m, p, i, j, &dx, &dy) && (dx != x || dy != y)) {
        out << "reference entry (" << i << ", " << j << ") takes (" << y << ", " << x << "), the point lies nearest ("
            << dy << ", " << dx << ")";
        return out.str();
      }
      const size_t at = 2 * (static_cast<size_t>(i) * p.cw + j);
      if (x >= 0 && x < m.w && y >= 0 && y < m.h) {
        const uint8_t* e = source.data() + 2 * (y * m.stride + x);
        want[at] = static_cast<uint8_t>(e[0] + (p.a & 255));
        want[at + 1] = e[1];
      }
      // An entry without data compares nothing: its orientation is free.
      if (got[at + 1] != want[at + 1] || (want[at + 1] && got[at] != want[at])) {
        out << "entry (" << i << ", " << j << "): {" << int{got[at]} << ", " << int{got[at + 1]} << "}, want {"
            << int{want[at]} << ", " << int{want[at + 1]} << "}";
        return out.str();
      }
    }
  }
  const Extent e = extent_of(want, p.cw, p.ch);
  if (area != e.area) {
    out << "area " << area << ", want " << e.area;
    return out.str();
  }
  if (e.r0 >= 0 && (box.r0 != e.r0 || box.r1 != e.r1 || box.c0 != e.c0 || box.c1 != e.c1)) {
    out << "box rows " << box.r0 << ".." << box.r1 << " columns " << box.c0 << ".." << box.c1 << ", want rows "
        << e.r0 << ".." << e.r1 << " columns " << e.c0 << ".." << e.c1;
    return out.str();
  }
  for (int32_t r = 0; rowwise && r < std::min(p.ch, QMX_SPECTRAL_BOX_ROWS); ++r) {
    const bool empty = box.first[r] > box.last[r];
    if (e.first[r] < 0 ? !empty : (box.first[r] != e.first[r] || box.last[r] != e.last[r])) {
      out << "row " << r << " bounds " << box.first[r] << ".." << box.last[r] << ", want " << e.first[r] << ".."
          << e.last[r];
      return out.str();
    }
  }
  return "";
}

bool every(int32_t, int32_t) { return true; }

// Rotations the searches try (coarse, fine and finest steps about them, both
// ends of the half turn) and a few that they do not.
constexpr int32_t kRotations[] = {0, 1, -1, 3, -7, 14, 21, -21, 43, -64, 85, 107, -128, 128, 171, -213, 235, 255, -256};
constexpr int32_t kShifts[][2] = {{0, 0}, {16, -16}, {-16, 16}, {5, 27}};
// 1:1, and first maps of coarser and finer blocks than the second's.
constexpr uint32_t kScales[] = {32, 24, 45};

TEST(SpectralResample, CanvasAndRowBoundsMatchTheEntryByEntryReference) {
  const auto rows_kinds = [](int32_t w) {
    // Rows by kind: empty, one entry at the first column, one at the last,
    // full, both ends only, one in the middle.
    return [w](int32_t r, int32_t c) {
      switch (r % 6) {
        case 0: return false;
        case 1: return c == 0;
        case 2: return c == w - 1;
        case 3: return true;
        case 4: return c == 0 || c == w - 1;
        default: return c == w / 2;
      }
    };
  };
  const std::vector<Map> maps = {
      {"one entry", 1, 1, 1, every},
      {"one row", 9, 1, 9, every},
      {"one column", 1, 7, 1, every},
      {"full", 6, 9, 6, every},
      {"full block map", 14, 14, 14, every},
      {"border", 11, 13, 11, [](int32_t r, int32_t c) { return r == 0 || r == 12 || c == 0 || c == 10; }},
      {"rows of every kind, padded", 10, 15, 13, rows_kinds(10)},
      {"rows of every kind, tall", 7, 30, 7, rows_kinds(7)},
      {"corners", 12, 10, 12, [](int32_t r, int32_t c) { return (r == 0 || r == 9) && (c == 0 || c == 11); }},
      {"single inside", 8, 8, 8, [](int32_t r, int32_t c) { return r == 3 && c == 5; }},
      {"sparse", 20, 24, 20, [](int32_t r, int32_t c) { return (r * 7 + c * 13 + r * c) % 4 == 0; }},
      {"empty", 5, 6, 5, [](int32_t, int32_t) { return false; }},
      {"no entries", 0, 3, 0, every},
      // Data on the last row a box describes, and beyond it.
      {"80 rows", 3, 80, 3, every},
      {"84 rows", 3, 84, 3, every},
  };
  for (const Map& m : maps) {
    // The canvases the matcher makes (scaled, and square), and at 1:1 ones
    // larger and smaller than the map.
    std::vector<std::pair<int32_t, int32_t>> canvases;
    for (const uint32_t s : kScales) {
      const int32_t cw = static_cast<int32_t>((s * static_cast<uint32_t>(m.w)) >> 5);
      const int32_t ch = static_cast<int32_t>((s * static_cast<uint32_t>(m.h)) >> 5);
      canvases.emplace_back(cw, ch);
      canvases.emplace_back(std::max(cw, ch), std::max(cw, ch));
    }
    canvases.emplace_back(m.w + 5, m.h + 4);
    canvases.emplace_back(std::max(1, m.w - 3), std::max(1, m.h - 2));
    for (size_t k = 0; k < canvases.size(); ++k) {
      const auto [cw, ch] = canvases[k];
      if (cw < 1 || ch < 1) continue;
      const uint32_t s = k < 2 * std::size(kScales) ? kScales[k / 2] : 32;
      for (const int32_t a : kRotations) {
        for (const auto& shift : kShifts) {
          const Pose p{cw, ch, a, shift[0], shift[1], s};
          const bool rowwise = cw == ch || k % 2 == 0;
          const std::string diff = first_difference(m, p, rowwise);
          ASSERT_EQ(diff, "") << m.name << " (" << m.w << " x " << m.h << ") on a canvas of " << cw << " x " << ch
                              << ", turned " << a << ", shifted " << p.sx << ", " << p.sy << ", scale " << s << "/32";
        }
      }
    }
  }
}

}  // namespace
