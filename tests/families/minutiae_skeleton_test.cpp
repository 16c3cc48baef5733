// Thinning, junction detector and minutiae filters on drawn shapes: widths
// and topology of skeletons, the detector's worked cases, the filters, the
// 255-minutiae limit, images whose objects touch the border (exact-size
// buffers, so a read past them shows under ASan) and the thinning without
// memory.
#include "minutiae_skeleton.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "qmx_math.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

struct Binary {
  int32_t rows, cols;
  std::vector<uint8_t> px;  // 0 object, 1 background
  Binary(int32_t r, int32_t c) : rows(r), cols(c), px(static_cast<size_t>(r) * c, 1) {}
  uint8_t& at(int32_t r, int32_t c) { return px[static_cast<size_t>(r) * cols + c]; }
  bool on(int32_t r, int32_t c) const {
    return r >= 0 && r < rows && c >= 0 && c < cols && px[static_cast<size_t>(r) * cols + c] == 0;
  }
  int thin() {
    std::vector<uint8_t*> rp(static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) rp[static_cast<size_t>(r)] = px.data() + static_cast<size_t>(r) * cols;
    return qmx_skeleton_trace(rp.data(), rows, cols, 1);
  }
  size_t object_pixels() const {
    size_t n = 0;
    for (uint8_t v : px) n += v == 0;
    return n;
  }
};

// Draws a thick straight or circular stroke: every pixel within width / 2 of
// the centre line.
void draw(Binary& b, const std::function<double(double x, double y)>& distance, double width) {
  for (int32_t r = 0; r < b.rows; ++r) {
    for (int32_t c = 0; c < b.cols; ++c) {
      if (distance(c, r) <= width / 2.0) b.at(r, c) = 0;
    }
  }
}

// 8-connected object components and 4-connected background components (the
// outside and every hole).
int components(const Binary& b, bool object) {
  std::vector<int> seen(b.px.size());
  int count = 0;
  for (int32_t r0 = 0; r0 < b.rows; ++r0) {
    for (int32_t c0 = 0; c0 < b.cols; ++c0) {
      const size_t i0 = static_cast<size_t>(r0) * b.cols + c0;
      if (seen[i0] || b.on(r0, c0) != object) continue;
      ++count;
      std::vector<std::pair<int32_t, int32_t>> stack = {{r0, c0}};
      seen[i0] = 1;
      while (!stack.empty()) {
        auto [r, c] = stack.back();
        stack.pop_back();
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            if ((dr == 0 && dc == 0) || (!object && dr != 0 && dc != 0)) continue;
            const int32_t rr = r + dr, cc = c + dc;
            if (rr < 0 || rr >= b.rows || cc < 0 || cc >= b.cols) continue;
            const size_t i = static_cast<size_t>(rr) * b.cols + cc;
            if (seen[i] || b.on(rr, cc) != object) continue;
            seen[i] = 1;
            stack.push_back({rr, cc});
          }
        }
      }
    }
  }
  return count;
}

// One pixel wide: no 2 x 2 square of skeleton pixels.
bool one_pixel_wide(const Binary& b) {
  for (int32_t r = 0; r + 1 < b.rows; ++r) {
    for (int32_t c = 0; c + 1 < b.cols; ++c) {
      if (b.on(r, c) && b.on(r + 1, c) && b.on(r, c + 1) && b.on(r + 1, c + 1)) return false;
    }
  }
  return true;
}

TEST(Thinning, LinesOfWidthOneToFiveThinToWidthOne) {
  for (int width = 1; width <= 5; ++width) {
    for (int angle = 0; angle < 180; angle += 15) {
      SCOPED_TRACE(testing::Message() << "width " << width << " angle " << angle);
      Binary b(48, 48);
      const double a = angle * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
      draw(
          b,
          [&](double x, double y) {
            const double dx = x - 24, dy = y - 24, along = dx * ca + dy * sa;
            return std::fabs(along) > 16 ? 99.0 : std::fabs(-dx * sa + dy * ca);
          },
          width);
      const size_t before = b.object_pixels();
      ASSERT_EQ(b.thin(), 0);
      EXPECT_TRUE(one_pixel_wide(b));
      EXPECT_EQ(components(b, true), 1);
      // The line spans 32 pixels: its skeleton keeps most of that run.
      EXPECT_GE(static_cast<double>(b.object_pixels()), 0.6 * 32 * std::max(std::fabs(ca), std::fabs(sa)));
      EXPECT_LE(b.object_pixels(), before);
      for (uint8_t v : b.px) ASSERT_LE(v, 1);
    }
  }
}

TEST(Thinning, TopologyOfDiscsRingsAndThickCurvesIsKept) {
  struct Shape {
    const char* name;
    std::function<double(double, double)> distance;
    double width;
  } shapes[] = {
      {"disc", [](double x, double y) { return std::hypot(x - 30, y - 30); }, 22},
      {"ring", [](double x, double y) { return std::fabs(std::hypot(x - 30, y - 30) - 14); }, 5},
      {"thick ring", [](double x, double y) { return std::fabs(std::hypot(x - 30, y - 30) - 16); }, 9},
      {"arc", [](double x, double y) { return y > 40 ? 99.0 : std::fabs(std::hypot(x - 30, y - 45) - 22); }, 6},
      {"s curve", [](double x, double y) { return std::fabs(y - 30 - 12 * std::sin(x / 9)); }, 4},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    Binary b(60, 60);
    draw(b, s.distance, s.width);
    // Two shapes side by side keep two components.
    Binary two(60, 120);
    for (int32_t r = 0; r < 60; ++r) {
      for (int32_t c = 0; c < 60; ++c) two.at(r, c) = two.at(r, c + 60) = b.at(r, c);
    }
    for (Binary* img : {&b, &two}) {
      const int objects = components(*img, true), holes = components(*img, false);
      ASSERT_EQ(img->thin(), 0);
      EXPECT_EQ(components(*img, true), objects);
      EXPECT_EQ(components(*img, false), holes);
      EXPECT_TRUE(one_pixel_wide(*img));
    }
  }
}

TEST(Thinning, IsolatedPixelAndWidthThreeLine) {
  Binary b(20, 30);
  b.at(4, 5) = 0;
  for (int32_t r = 10; r <= 12; ++r) {
    for (int32_t c = 4; c <= 25; ++c) b.at(r, c) = 0;
  }
  ASSERT_EQ(b.thin(), 0);
  EXPECT_TRUE(b.on(4, 5));
  std::vector<uint8_t*> rp(20);
  for (int32_t r = 0; r < 20; ++r) rp[static_cast<size_t>(r)] = b.px.data() + r * 30;
  EXPECT_EQ(qmx_is_isolated_pixel(rp.data(), 20, 30, 4, 5), 1);
  // The line: one row of pixels over (most of) its length.
  for (int32_t c = 7; c <= 22; ++c) {
    int n = 0;
    for (int32_t r = 9; r <= 13; ++r) n += b.on(r, c);
    EXPECT_EQ(n, 1) << c;
  }
}

TEST(Thinning, ObjectsOnTheImageEdgeStayInside) {
  // Exact-size buffers: the tracer reads no pixel outside.
  for (int32_t size : {3, 4, 7}) {
    Binary b(size, size);
    std::fill(b.px.begin(), b.px.end(), 0);
    ASSERT_EQ(b.thin(), 0);
    EXPECT_GE(b.object_pixels(), 1u);
    EXPECT_EQ(components(b, true), 1);
  }
  Binary frame(20, 20);
  for (int32_t i = 0; i < 20; ++i) frame.at(0, i) = frame.at(19, i) = frame.at(i, 0) = frame.at(i, 19) = 0;
  for (int32_t i = 0; i < 20; ++i) frame.at(i, 1) = 0;
  ASSERT_EQ(frame.thin(), 0);
  EXPECT_EQ(components(frame, true), 1);
}

TEST(Thinning, DeletionTableHasOneAsymmetricEntry) {
  // 0x1E (west, east, south-west, south) may be deleted; none of its
  // rotations or mirror images may. Kept as given, pinned here.
  auto rotate = [](uint8_t code) {
    // Neighbour bits clockwise from north-west: NW N NE E SE S SW W.
    const int bit[8] = {7, 6, 5, 3, 0, 1, 2, 4};
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
      if (code & (1 << bit[i])) out = static_cast<uint8_t>(out | (1 << bit[(i + 2) & 7]));
    }
    return out;
  };
  auto mirror = [](uint8_t code) {  // left-right
    const int from[8] = {7, 6, 5, 4, 3, 2, 1, 0}, to[8] = {5, 6, 7, 3, 4, 0, 1, 2};
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
      if (code & (1 << from[i])) out = static_cast<uint8_t>(out | (1 << to[i]));
    }
    return out;
  };
  EXPECT_EQ(qmx_skeleton_deletion_table.at[0x1E], 1);
  std::vector<uint8_t> images;
  for (uint8_t c : {uint8_t{0x1E}, mirror(0x1E)}) {
    uint8_t r = c;
    for (int k = 0; k < 4; ++k, r = rotate(r)) {
      if (r != 0x1E) images.push_back(r);
    }
  }
  ASSERT_EQ(images.size(), 7u);
  for (uint8_t code : images) EXPECT_EQ(qmx_skeleton_deletion_table.at[code], 0) << std::hex << int(code);
  int entries = 0, restores = 0;
  for (int i = 0; i < 256; ++i) {
    entries += qmx_skeleton_deletion_table.at[i];
    restores += qmx_skeleton_restore_table.at[i];
  }
  EXPECT_EQ(entries, 66);
  EXPECT_EQ(restores, 10);
}

TEST(Thinning, WithoutMemoryTheImageHoldsNoMarks) {
  Binary source(40, 50);
  draw(
      source, [](double x, double y) { return std::fabs(std::hypot(x - 25, y - 20) - 12); }, 5);
  for (int32_t r = 0; r < 40; r += 7) {
    for (int32_t c = 0; c < 50; c += 9) source.at(r, c) = 0;
  }
  Binary b = source;
  int runs = fp::test::sweep_allocation_failures(
      [&] {
        b = source;
        return b.thin();
      },
      [&](int, int rc) {
        EXPECT_EQ(rc, 9);
        for (uint8_t v : b.px) ASSERT_LE(v, 1);
      });
  EXPECT_GE(runs, 2);
}

// ---------------------------------------------------------------------------
// Detector.

struct Skeleton {
  int32_t rows, cols;
  std::vector<uint8_t> px, counts, orientation, quality, wavelength;
  Skeleton(int32_t r, int32_t c, uint8_t q = 50, uint8_t o = 64)
      : rows(r),
        cols(c),
        px(static_cast<size_t>(r) * c, 1),
        counts(px.size()),
        orientation(px.size(), o),
        quality(px.size(), q),
        wavelength(px.size(), 9) {}
  void set(int32_t r, int32_t c) {
    if (r >= 0 && r < rows && c >= 0 && c < cols) px[static_cast<size_t>(r) * cols + c] = 0;
  }
  // A one-pixel line from (r, c) of n steps in direction (dr, dc).
  void line(int32_t r, int32_t c, int32_t dr, int32_t dc, int n) {
    for (int i = 0; i <= n; ++i) set(r + i * dr, c + i * dc);
  }
  int detect(qmx_minutia* out, uint8_t* count, int type_flag = 0, int32_t scale = 1) {
    qmx_minutiae_from_skeleton(px.data(), wavelength.data(), orientation.data(), rows, cols, type_flag, quality.data(),
                               out, count, counts.data(), scale);
    return *count;
  }
};

TEST(Detector, LongYGivesOneMinutiaAtTheJunction) {
  // Stem to the west, fork arms to the north-east and south-east; the ridge
  // flow runs east-west (orientation 64 + 0).
  Skeleton s(64, 80, 50, 64);
  s.line(32, 5, 0, 1, 30);
  s.line(32, 35, -1, 1, 12);
  s.line(20, 47, 0, 1, 20);
  s.line(32, 35, 1, 1, 12);
  s.line(44, 47, 0, 1, 20);
  qmx_minutia m[255];
  uint8_t n = 0;
  ASSERT_EQ(s.detect(m, &n), 1);
  EXPECT_EQ(m[0].y, 32);
  EXPECT_EQ(m[0].x, 35);
  EXPECT_EQ(m[0].type, 2);
  EXPECT_EQ(m[0].quality, 50);
  // Into the fork, along +x: 0 (y up or down alike).
  EXPECT_LE(qmx_angle_difference(m[0].direction, 0), 2);
  // As an ending of the valley skeleton, type 1.
  Skeleton v = s;
  n = 0;
  ASSERT_EQ(v.detect(m, &n, 1), 1);
  EXPECT_EQ(m[0].type, 1);

  // With one arm of 2 pixels the junction is a spur's and goes (the T's
  // middle pixel first gives way to the pixel above it, which becomes the
  // junction; the spur's tip is erased and the junction is a line point).
  Skeleton spur(64, 80, 50, 64);
  spur.line(32, 5, 0, 1, 60);
  spur.line(31, 35, -1, 0, 1);
  n = 0;
  EXPECT_EQ(spur.detect(m, &n), 0);
  EXPECT_EQ(spur.px[30 * 80 + 35], 1);
  EXPECT_EQ(spur.px[31 * 80 + 35], 0);
  EXPECT_EQ(spur.counts[31 * 80 + 35], 2);
}

TEST(Detector, BranchWalksDoNotTurnIntoAnotherBranchAtAKnot) {
  // The Y again, but its south-east arm leaves from the pixel below the
  // junction, which also touches the stem's last pixel: a knot of three
  // count-3 pixels (stem end (32, 34), junction (32, 35), (33, 35)) as the
  // thinning leaves at many forks. The walk along the south branch must
  // follow the arm, not turn north-west into the stem: the minutia points
  // into the fork (0), not back along the stem (128).
  for (const int type_flag : {0, 1}) {
    Skeleton s(64, 80, 50, 64);
    s.line(32, 5, 0, 1, 30);
    s.line(32, 35, -1, 1, 12);
    s.line(20, 47, 0, 1, 20);
    s.set(33, 35);
    s.line(34, 36, 1, 1, 11);
    s.line(45, 47, 0, 1, 20);
    qmx_minutia m[255];
    uint8_t n = 0;
    ASSERT_EQ(s.detect(m, &n, type_flag), 1) << type_flag;
    EXPECT_EQ(m[0].y, 32);
    EXPECT_EQ(m[0].x, 35);
    EXPECT_LE(qmx_angle_difference(m[0].direction, 0), 4) << "direction " << int(m[0].direction);
  }
}

TEST(Detector, BranchesAcrossTheFlowAreBridges) {
  // A junction whose third branch leaves at right angles to the flow.
  Skeleton s(64, 80, 80, 64);
  s.line(20, 5, 0, 1, 70);
  s.line(21, 40, 1, 0, 30);
  qmx_minutia m[255];
  uint8_t n = 0;
  EXPECT_EQ(s.detect(m, &n), 0);
  EXPECT_EQ(s.px[30 * 80 + 40], 1);  // the bridge is gone
  EXPECT_EQ(s.px[20 * 80 + 30], 0);  // the ridge it crossed to stays
  // At half resolution there is no such check.
  Skeleton h(64, 80, 80, 64);
  h.line(20, 5, 0, 1, 70);
  h.line(21, 40, 1, 0, 30);
  n = 0;
  EXPECT_EQ(h.detect(m, &n, 0, 2), 1);
}

TEST(Detector, ShortBranchesLowerTheQualityOrRejectTheJunction) {
  // The Y of the previous test with its north-east arm cut to 4 diagonal
  // steps: squared length 32.
  auto make = [](uint8_t q) {
    Skeleton s(64, 80, q, 64);
    s.line(32, 5, 0, 1, 30);
    s.line(32, 35, -1, 1, 4);
    s.line(32, 35, 1, 1, 12);
    s.line(44, 47, 0, 1, 20);
    return s;
  };
  qmx_minutia m[255];
  uint8_t n = 0;
  // Quality above 60 asks for 4 and shortens below (2 + 6)^2: the quality
  // becomes 100 x (100 / (2 + 7 - round(sqrt 32) = 3)) / 100 = 33.
  Skeleton a = make(100);
  ASSERT_EQ(a.detect(m, &n), 1);
  EXPECT_EQ(m[0].quality, 33);
  // Quality 41..60 asks for 9 and shortens below (3 + 6)^2 = 81: 50 x 25 / 100.
  Skeleton b = make(50);
  n = 0;
  ASSERT_EQ(b.detect(m, &n), 1);
  EXPECT_EQ(m[0].quality, 12);
  // Below 16 a branch needs 100: the junction goes.
  Skeleton c = make(10);
  n = 0;
  EXPECT_EQ(c.detect(m, &n), 0);
  // 16..40 asks for 81: the junction goes too.
  Skeleton d = make(20);
  n = 0;
  EXPECT_EQ(d.detect(m, &n), 0);
}

TEST(Detector, AtMost255MinutiaeAreStored) {
  // 18 x 16 Ys with their stems to the west.
  Skeleton s(18 * 40, 16 * 60, 100, 64);
  for (int i = 0; i < 18; ++i) {
    for (int j = 0; j < 16; ++j) {
      const int32_t r = 20 + 40 * i, c = 4 + 60 * j;
      s.line(r, c, 0, 1, 24);
      s.line(r, c + 24, -1, 1, 10);
      s.line(r - 10, c + 34, 0, 1, 20);
      s.line(r, c + 24, 1, 1, 10);
      s.line(r + 10, c + 34, 0, 1, 20);
    }
  }
  qmx_minutia m[255];
  uint8_t n = 0;
  EXPECT_EQ(s.detect(m, &n), 255);
  // Further calls append nothing.
  EXPECT_EQ(s.detect(m, &n), 255);
}

TEST(Detector, SkeletonOnTheLastRowsAndColumnsStaysInside) {
  // Exact-size planes; junctions and lines on every edge.
  for (int32_t rows : {4, 5, 9}) {
    for (int32_t cols : {3, 4, 9}) {
      Skeleton s(rows, cols, 100, 64);
      for (int32_t c = 0; c < cols; ++c) s.set(rows - 1, c), s.set(rows - 2, c), s.set(0, c);
      for (int32_t r = 0; r < rows; ++r) s.set(r, cols - 1), s.set(r, 0);
      qmx_minutia m[255];
      uint8_t n = 0;
      s.detect(m, &n);
      s.detect(m, &n, 1, 2);
      // Only rows 2 .. rows - 2 and columns 1 .. cols - 2 are scanned: the
      // last row has no row below it.
      for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
          if (r < 2 || r > rows - 2 || c < 1 || c > cols - 2) {
            EXPECT_EQ(s.counts[static_cast<size_t>(r) * cols + c], 0)
                << rows << "x" << cols << " at " << r << ", " << c;
          }
        }
      }
      for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(m[i].y >= 2 && m[i].y <= rows - 2 && m[i].x >= 1 && m[i].x <= cols - 2);
      }
      int k = qmx_minutiae_validate_endings(m, n, s.px.data(), s.counts.data(), s.wavelength.data(), rows, cols, 1);
      EXPECT_LE(k, n);
      EXPECT_LE(qmx_minutiae_filter_orientation(m, k, s.orientation.data(), rows, cols, 2), k);
      // Endings in the corners, pointing out of the image: without a ridge
      // end in the count map the ring search runs its 50 rings past every
      // edge and finds nothing; with ridge ends everywhere the side looks
      // reach past the edges. Nothing outside is read either way.
      qmx_minutia corners[2] = {};
      corners[0].direction = 96;  // up and left, y up
      corners[0].type = 1;
      corners[1].x = static_cast<int16_t>(cols - 1);
      corners[1].y = static_cast<int16_t>(rows - 1);
      corners[1].direction = 224;  // down and right
      corners[1].type = 1;
      std::vector<uint8_t> ends(s.px.size(), 0);
      qmx_minutia kept[2] = {corners[0], corners[1]};
      EXPECT_EQ(qmx_minutiae_validate_endings(kept, 2, s.px.data(), ends.data(), s.wavelength.data(), rows, cols, 1),
                0);
      ends.assign(s.px.size(), 1);
      EXPECT_LE(qmx_minutiae_validate_endings(corners, 2, s.px.data(), ends.data(), s.wavelength.data(), rows, cols, 1),
                2);
    }
  }
}

qmx_minutia minutia(int16_t x, int16_t y, uint8_t direction, uint8_t type) {
  qmx_minutia m{};
  m.x = x;
  m.y = y;
  m.direction = direction;
  m.type = type;
  m.quality = 60;
  return m;
}

TEST(Filters, MergePairsOfValleyAndRidgeJunctions) {
  qmx_minutia m[4] = {minutia(10, 10, 20, 1), minutia(40, 40, 100, 1), minutia(17, 10, 30, 2), minutia(48, 40, 100, 2)};
  EXPECT_EQ(qmx_minutiae_merge_pairs(m, 4, 1), 3);
  // 7 pixels apart, 10 units apart: one bifurcation half-way.
  EXPECT_EQ(m[0].x, 13);
  EXPECT_EQ(m[0].y, 10);
  EXPECT_EQ(m[0].direction, 25);
  EXPECT_EQ(m[0].type, 2);
  // 8 pixels apart: both stay.
  EXPECT_EQ(m[1].x, 40);
  EXPECT_EQ(m[1].type, 1);
  EXPECT_EQ(m[2].x, 48);
  // All of one type: nothing changes.
  qmx_minutia same[2] = {minutia(10, 10, 20, 2), minutia(11, 10, 20, 2)};
  EXPECT_EQ(qmx_minutiae_merge_pairs(same, 2, 1), 2);
  // At half resolution distances count double: 4 pixels are 8.
  qmx_minutia half[2] = {minutia(10, 10, 20, 1), minutia(14, 10, 20, 2)};
  EXPECT_EQ(qmx_minutiae_merge_pairs(half, 2, 2), 2);
}

TEST(Filters, EndingsNeedRidgesOnBothSides) {
  // Ridges along x at rows 20 and 30; a ridge from the west ends at (25, 40)
  // between them; its valley junction lies just beyond, at (25, 42).
  auto make = [](bool both) {
    Skeleton s(50, 80, 100, 64);
    s.line(20, 2, 0, 1, 75);
    if (both) s.line(30, 2, 0, 1, 75);
    s.line(25, 2, 0, 1, 38);
    return s;
  };
  for (bool both : {true, false}) {
    Skeleton s = make(both);
    qmx_minutia found[255];
    uint8_t n = 0;
    s.detect(found, &n);  // fills the count map of the ridge skeleton
    // The ending points back along its ridge (west, 128), y up.
    qmx_minutia m[1] = {minutia(42, 25, 128, 1)};
    EXPECT_EQ(qmx_minutiae_validate_endings(m, 1, s.px.data(), s.counts.data(), s.wavelength.data(), 50, 80, 1),
              both ? 1 : 0);
  }
  // Bifurcations are not looked at.
  Skeleton s = make(false);
  qmx_minutia m[1] = {minutia(42, 25, 128, 2)};
  EXPECT_EQ(qmx_minutiae_validate_endings(m, 1, s.px.data(), s.counts.data(), s.wavelength.data(), 50, 80, 1), 1);
}

TEST(Filters, OrientationFilterKeepsMinutiaeAlongTheFlow) {
  // Flow along x (orientation 64: ridge direction 0); a minutia pointing
  // along it stays, one across it goes. The look ahead is clamped to the
  // image for a minutia on the edge.
  std::vector<uint8_t> orientation(30 * 40, 64);
  qmx_minutia m[4] = {minutia(20, 15, 0, 1), minutia(20, 15, 128, 2), minutia(20, 15, 64, 1), minutia(39, 29, 0, 2)};
  EXPECT_EQ(qmx_minutiae_filter_orientation(m, 4, orientation.data(), 30, 40, 2), 3);
  EXPECT_EQ(m[0].direction, 0);
  EXPECT_EQ(m[1].direction, 128);
  EXPECT_EQ(m[2].x, 39);
  // The mask filter keeps what its map marks.
  std::vector<uint8_t> map(30 * 40, 0);
  map[15 * 40 + 20] = 1;
  EXPECT_EQ(qmx_minutiae_filter_mask(m, 3, map.data(), 30, 40), 2);
}

}  // namespace
