// Oriented kernels, smoothing, binarisations, edge density and thinning.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "chip_filters.h"
#include "classify_test_util.h"
#include "ridge_skeleton.h"

namespace {

using classify_test::box_mean_ref;
using classify_test::Image;
using classify_test::random_image;

// Kernel offset relative to the centre pixel. operator< orders by dx and then by dy, so equal
// offsets collide as one key in std::map and std::set; the half-kernel sums rely on that, and the
// duplicate check below does too.
struct Point {
  int dx, dy;
  bool operator<(const Point& o) const { return dx != o.dx ? dx < o.dx : dy < o.dy; }
};

// Half-kernel of direction b (0..126) as weight by offset.
std::map<Point, int> half_kernel(int b) {
  // Directions past 64 reuse the table row of 128 - b with every dx negated, so b = 96 reads row
  // 32 mirrored left to right. Band l adds weight 8 - l to each of its offsets: band 0 weighs 8
  // and band 7 weighs 1, and an offset listed in two bands would sum both weights.
  const int base = b <= 64 ? b : 128 - b;
  const int mirror = b <= 64 ? 1 : -1;
  std::map<Point, int> out;
  for (int l = 0; l < 8; ++l) {
    // Each direction owns eight consecutive index entries, and the entry after band l bounds it,
    // so band l's points are the dx/dy entries from index[8*base+l] up to, but not including,
    // index[8*base+l+1].
    for (int k = oriented_kernel_index[8 * base + l]; k < oriented_kernel_index[8 * base + l + 1]; ++k) {
      out[Point{mirror * oriented_kernel_dx[k], oriented_kernel_dy[k]}] += 8 - l;
    }
  }
  return out;
}

// Returns one band of a stored table row exactly as listed, with no mirroring and in table order;
// b must be a stored row, not a mirrored direction past 64.
std::vector<Point> band(int b, int l) {
  std::vector<Point> out;
  for (int k = oriented_kernel_index[8 * b + l]; k < oriented_kernel_index[8 * b + l + 1]; ++k) {
    out.push_back(Point{oriented_kernel_dx[k], oriented_kernel_dy[k]});
  }
  return out;
}

// Compares three hand-listed directions band by band: 0 runs along the rows, 32 along the diagonal
// and 64 along the columns. An empty brace is a band with no points.
TEST(OrientedKernels, ListedDirectionsAreAsTuned) {
  using P = std::vector<Point>;
  // Sizes and order must both match, so a band that holds the right points in another order also
  // fails.
  auto eq = [](const P& a, const P& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Point& x, const Point& y) {
             return x.dx == y.dx && x.dy == y.dy;
           });
  };
  const std::map<int, std::vector<P>> listed = {
      {0, {{{1, 0}, {2, 0}, {3, 0}, {4, 0}}, {{5, 0}}, {}, {}, {}, {{-2, 1}, {-1, 1}, {0, 1}, {1, 1}, {2, 1}},
           {{-3, 1}, {3, 1}}, {{-4, 1}, {4, 1}}}},
      {32, {{{1, 1}, {2, 2}, {3, 3}}, {}, {{1, 0}, {0, 1}}, {{2, 1}, {1, 2}}, {{3, 2}, {2, 3}}, {},
            {{4, 3}, {3, 4}, {4, 4}}, {}}},
      {64, {{{0, 1}, {0, 2}, {0, 3}, {0, 4}}, {{0, 5}}, {}, {}, {}, {{1, 0}, {-1, 1}, {1, 1}, {-1, 2}, {1, 2}},
            {{-1, 3}, {1, 3}}, {{-1, 4}, {1, 4}}}},
  };
  for (const auto& [b, bands] : listed) {
    for (int l = 0; l < 8; ++l) EXPECT_TRUE(eq(bands[l], band(b, l))) << "direction " << b << " band " << l;
  }
  // The index starts at the first point and its final entry equals ORIENTED_KERNEL_POINTS, so the
  // bands of all directions together end at the end of the dx/dy tables.
  EXPECT_EQ(0, oriented_kernel_index[0]);
  EXPECT_EQ(ORIENTED_KERNEL_POINTS, oriented_kernel_index[ORIENTED_KERNEL_INDEX_ENTRIES - 1]);
}

// Each stored half-kernel must keep every point in the half plane below the centre (dy > 0, or dy
// == 0 with dx > 0), within ORIENTED_KERNEL_REACH, listed once, and with a total weight of 60.
// Together with the centre weight of 8 and the mirrored half, the interior sum weighs 8 + 2 * 60 =
// 128, the divisor the reference reaches by shifting right by 7.
TEST(OrientedKernels, EveryHalfWeighsSixtyInTheLowerHalfPlaneWithinReach) {
  for (int b = 0; b < ORIENTED_KERNEL_DIRECTIONS; ++b) {
    int weight = 0;
    std::set<Point> seen;
    for (int l = 0; l < 8; ++l) {
      // A decreasing bound would make that band empty and hide its points, so the assertion ends
      // the test there.
      ASSERT_LE(oriented_kernel_index[8 * b + l], oriented_kernel_index[8 * b + l + 1]);
      for (const Point& p : band(b, l)) {
        weight += 8 - l;
        EXPECT_TRUE(p.dy > 0 || (p.dy == 0 && p.dx > 0)) << b << ": " << p.dx << "," << p.dy;
        EXPECT_LE(std::abs(p.dx), ORIENTED_KERNEL_REACH) << b;
        EXPECT_LE(p.dy, ORIENTED_KERNEL_REACH) << b;
        // insert reports false in .second when the offset is already present, which catches a
        // point repeated within one band or across two bands.
        EXPECT_TRUE(seen.insert(p).second) << "direction " << b << " lists " << p.dx << "," << p.dy << " twice";
      }
    }
    EXPECT_EQ(60, weight) << "direction " << b;
  }
}

// t = b * pi / 128 maps directions 0..127 onto half a turn, so b = 64 is pi / 2, the column
// direction. along is the weighted distance projected onto (cos t, sin t) and across is the
// weighted distance projected onto its perpendicular.
TEST(OrientedKernels, HeavyBandsFollowTheDirection) {
  // The weight-weighted mean of |across| is small, of |along| larger.
  for (int b = 0; b <= 126; ++b) {
    const double t = b * M_PI / 128.0;
    double across = 0;
    double along = 0;
    for (const auto& [p, w] : half_kernel(b)) {
      along += w * std::abs(p.dx * std::cos(t) + p.dy * std::sin(t));
      across += w * std::abs(p.dy * std::cos(t) - p.dx * std::sin(t));
    }
    EXPECT_LT(across, 0.5 * along) << "direction " << b;
  }
}

// Oriented smoothing by its definition, from the half-kernels above.
Image smooth_ref(const Image& src, const Image& dir, const Image& near, const row_extent* mask, int cols, int rows,
                 int w) {
  // A pixel is in a border band when it lies within w of an edge. The reference handles four cases
  // in turn: corner pixels, pixels that are closed, interior pixels, and one-sided band pixels.
  Image out(src.size());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const size_t i = static_cast<size_t>(y) * cols + x;
      const bool top = y < w, bottom = y >= rows - w, left = x < w, right = x >= cols - w;
      const bool inside = row_extent_mask_contains(mask, x, y);
      // A corner pixel lies within w of two edges. It takes the near image's value when inside the
      // mask and 255 otherwise, whatever its direction.
      if ((top || bottom) && (left || right)) {
        out[i] = inside ? near[i] : 255;
        continue;
      }
      // Only the low seven bits select the direction, so 255 and 127 both mean none and 200
      // smooths along direction 72.
      const int b = dir[i] & 127;
      if (!inside || b == 127) {
        out[i] = 255;
        continue;
      }
      auto px = [&](int xx, int yy) { return int{src[static_cast<size_t>(yy) * cols + xx]}; };
      // The centre weighs 8 and the two halves weigh 60 each, so the shift by 7 divides by 128. On
      // a flat image of 100 the sum is 12800, and 12800 >> 7 gives 100 back.
      int sum = 8 * src[i];
      if (!top && !bottom && !left && !right) {
        for (const auto& [p, wt] : half_kernel(b)) sum += wt * (px(x + p.dx, y + p.dy) + px(x - p.dx, y - p.dy));
        out[i] = static_cast<uint8_t>(sum >> 7);
        continue;
      }
      // The one-sided half pointing into the image.
      int s = 1;
      // Corners have already been handled, so at most one of these assignments applies. The top
      // band keeps s = 1 because the half's points have dy >= 0 and so point down into the image.
      // In the side bands, the sign depends on whether the direction's half was mirrored.
      if (bottom) s = -1;
      if (left) s = b <= 64 ? 1 : -1;
      if (right) s = b <= 64 ? -1 : 1;
      for (const auto& [p, wt] : half_kernel(b)) {
        const int xx = x + s * p.dx;
        const int yy = y + s * p.dy;
        // Points that fall outside the columns are skipped, and their weight is simply missing
        // from the sum.
        if (xx < 0 || xx >= cols) continue;
        sum += wt * px(xx, yy);
      }
      // The one-sided divisor stays 68, the centre 8 plus one half's 60, even when points were
      // skipped.
      out[i] = static_cast<uint8_t>(sum / 68);
    }
  }
  return out;
}

// Builds the mask from a foreground image of all 0, the value these tests give pixels meant to lie
// inside; an all-255 image gives an empty mask (see the empty-mask test).
void full_mask(row_extent* mask, int cols, int rows) {
  Image fg(static_cast<size_t>(cols) * rows, 0);
  ASSERT_EQ(0, row_extent_mask_build(fg.data(), mask, cols, rows));
}

TEST(OrientedSmooth, MatchesItsDefinitionInBandsCornersAndInterior) {
  // Widths 5, 6 and 9 are accepted; the refusal test shows that 4 and 16 are not.
  for (int w : {5, 6, 9}) {
    const int cols = 40;
    const int rows = 56;
    Image src = random_image(cols, rows, static_cast<uint32_t>(w));
    Image near = random_image(cols, rows, 100 + static_cast<uint32_t>(w));
    // Every direction, no direction (127 and 255), and values past 127.
    Image dir(src.size());
    // 37 is odd, so (i * 37) % 256 steps through all 256 byte values within any 256 consecutive
    // pixels.
    for (size_t i = 0; i < dir.size(); ++i) dir[i] = static_cast<uint8_t>((i * 37) % 256);
    row_extent mask[ROW_EXTENT_MASK_ENTRIES];
    Image fg(src.size(), 255);
    for (int y = 0; y < rows; ++y) {
      // Row y is inside from 3 + y % 7 up to cols - 3 - y % 5, so both mask edges are ragged and
      // cut through the side bands at varying depths.
      for (int x = 3 + y % 7; x < cols - 2 - y % 5; ++x) fg[static_cast<size_t>(y) * cols + x] = 0;
    }
    ASSERT_EQ(0, row_extent_mask_build(fg.data(), mask, cols, rows));
    // The 0x42 fill makes any pixel the smoother leaves unwritten show up as a mismatch against
    // the reference.
    Image dst(src.size(), 0x42);
    ASSERT_EQ(0, oriented_smooth(src.data(), dst.data(), dir.data(), near.data(), mask, cols, rows, w));
    EXPECT_EQ(smooth_ref(src, dir, near, mask, cols, rows, w), dst) << "border " << w;
  }
}

TEST(OrientedSmooth, MirroredDirectionsMirrorTheResult) {
  // Smoothing a mirrored image along mirrored directions mirrors the
  // interior: H_b for b past 64 is H_(128-b) with dx negated.
  const int cols = 48;
  const int rows = 48;
  Image src = random_image(cols, rows, 21);
  Image mirrored(src.size());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) mirrored[y * cols + x] = src[y * cols + (cols - 1 - x)];
  }
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  full_mask(mask, cols, rows);
  // b runs 3, 10, ... 59, so 128 - b runs 125 down to 69 and stays in the mirrored range without
  // reaching 127.
  for (int b = 3; b < 64; b += 7) {  // 128 - b must not be 127 ("none")
    Image dir(src.size(), static_cast<uint8_t>(b));
    Image mdir(src.size(), static_cast<uint8_t>(128 - b));
    Image a(src.size());
    Image m(src.size());
    ASSERT_EQ(0, oriented_smooth(src.data(), a.data(), dir.data(), src.data(), mask, cols, rows, 6));
    ASSERT_EQ(0, oriented_smooth(mirrored.data(), m.data(), mdir.data(), mirrored.data(), mask, cols, rows, 6));
    // Only pixels at least 6 from every edge are compared, where the full two-sided kernel applies
    // in both images.
    for (int y = 6; y < rows - 6; ++y) {
      for (int x = 6; x < cols - 6; ++x) ASSERT_EQ(a[y * cols + x], m[y * cols + (cols - 1 - x)]) << b;
    }
  }
}

TEST(OrientedSmooth, ClosedPixelsAndRefusals) {
  const int cols = 30;
  const int rows = 30;
  Image src = random_image(cols, rows, 3);
  // Direction 127 everywhere means no direction, so every interior pixel inside the mask must come
  // out 255.
  Image dir(src.size(), 127);
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  full_mask(mask, cols, rows);
  Image dst(src.size(), 0);
  ASSERT_EQ(0, oriented_smooth(src.data(), dst.data(), dir.data(), src.data(), mask, cols, rows, 6));
  for (int y = 6; y < rows - 6; ++y) {
    for (int x = 6; x < cols - 6; ++x) ASSERT_EQ(255, dst[y * cols + x]);
  }
  Image before = dst;
  // Widths 4 and 16 are size errors, the output aliasing the source is refused the same way, and a
  // null mask is a null error. The final check shows that none of these refusals writes to dst.
  EXPECT_EQ(CLASSIFY_ERR_SIZE, oriented_smooth(src.data(), dst.data(), dir.data(), src.data(), mask, cols, rows, 4));
  EXPECT_EQ(CLASSIFY_ERR_SIZE, oriented_smooth(src.data(), dst.data(), dir.data(), src.data(), mask, cols, rows, 16));
  EXPECT_EQ(CLASSIFY_ERR_SIZE, oriented_smooth(src.data(), src.data(), dir.data(), dst.data(), mask, cols, rows, 6));
  EXPECT_EQ(CLASSIFY_ERR_NULL, oriented_smooth(src.data(), dst.data(), dir.data(), src.data(), nullptr, cols, rows, 6));
  EXPECT_EQ(before, dst);
}

TEST(Binarize, TwoMeansAndSelectedRadiusFollowTheirMeans) {
  const int cols = 88;
  const int rows = 112;
  Image src = random_image(cols, rows, 8);
  // Every eleventh pixel is forced to 255 to exercise the rule that 255 always binarises to white,
  // whatever the means.
  for (size_t i = 0; i < src.size(); i += 11) src[i] = 255;
  Image dst(src.size());
  Image work(src.size());
  ASSERT_EQ(0, binarize_two_means(src.data(), dst.data(), work.data(), cols, rows, 4, 7));
  Image a = box_mean_ref(src, cols, rows, 4);
  Image b = box_mean_ref(src, cols, rows, 7);
  for (size_t i = 0; i < src.size(); ++i) {
    // A pixel is white when it is 255 or at least the average of the radius-4 and radius-7 box
    // means. For example, src 100 with means 90 and 112 gives 200 >= 202, which is false, so the
    // pixel is black.
    ASSERT_EQ(src[i] == 255 || 2 * src[i] >= a[i] + b[i] ? 255 : 0, dst[i]) << i;
  }
  // Every selector value, the three radii.
  Image sel(src.size());
  // i % 256 covers every selector value. Values of 55 and above use the first radius, 48..54 the
  // second, and anything lower the third.
  for (size_t i = 0; i < sel.size(); ++i) sel[i] = static_cast<uint8_t>(i % 256);
  ASSERT_EQ(0, binarize_selected_radius(src.data(), dst.data(), sel.data(), work.data(), cols, rows, 3, 5, 9));
  Image r3 = box_mean_ref(src, cols, rows, 3);
  Image r5 = box_mean_ref(src, cols, rows, 5);
  Image r9 = box_mean_ref(src, cols, rows, 9);
  for (size_t i = 0; i < src.size(); ++i) {
    const uint8_t& m = sel[i] >= 55 ? r3[i] : (sel[i] >= 48 ? r5[i] : r9[i]);
    ASSERT_EQ(src[i] < m ? 0 : 255, dst[i]) << i << " selector " << int(sel[i]);
  }
  Image before = dst;
  // An 18 x 18 image is too small, and work aliasing dst is refused; neither call changes dst.
  EXPECT_EQ(CLASSIFY_ERR_SIZE,
            binarize_selected_radius(src.data(), dst.data(), sel.data(), work.data(), 18, 18, 3, 5, 9));
  EXPECT_EQ(CLASSIFY_ERR_SIZE, binarize_two_means(src.data(), dst.data(), dst.data(), cols, rows, 4, 7));
  EXPECT_EQ(before, dst);
}

TEST(EdgeDensity, FlagsDensityAndSelectorMatchTheirDefinitions) {
  const int cols = 64;
  const int rows = 80;
  Image binary = random_image(cols, rows, 12, 0, 1);
  // Random 0/1 values become 0/255. Every third row is then set all black, leaving runs long
  // enough that some pixels have no differing neighbour.
  for (auto& v : binary) v = v ? 255 : 0;
  // Long runs so that not every pixel is an edge.
  for (int y = 0; y < rows; y += 3) {
    for (int x = 0; x < cols; ++x) binary[y * cols + x] = 0;
  }
  Image fg(binary.size(), 255);
  for (int y = 10; y < 70; ++y) {
    for (int x = 5 + y % 9; x < 50; ++x) fg[y * cols + x] = 0;
  }
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  ASSERT_EQ(0, row_extent_mask_build(fg.data(), mask, cols, rows));
  Image sel(binary.size());
  Image flags(binary.size(), 9);
  const int density = edge_density_map(binary.data(), sel.data(), flags.data(), mask, cols, rows);
  int64_t n_in = 0;
  int64_t n_edge = 0;
  Image want_flags(binary.size(), 0);
  // Reference flags count only pixels one in from the image edge and inside the mask. Such a pixel
  // is an edge when any of its four neighbours differs. Every other flag must be 0, even though
  // flags was prefilled with 9.
  for (int y = 1; y < rows - 1; ++y) {
    for (int x = 1; x < cols - 1; ++x) {
      if (!row_extent_mask_contains(mask, x, y)) continue;
      ++n_in;
      const uint8_t p = binary[y * cols + x];
      if (p != binary[y * cols + x - 1] || p != binary[y * cols + x + 1] || p != binary[(y - 1) * cols + x] ||
          p != binary[(y + 1) * cols + x]) {
        want_flags[y * cols + x] = 1;
        ++n_edge;
      }
    }
  }
  ASSERT_GT(n_in, 0);
  // The density uses integer division: 300 edges among 1000 inside pixels give 38100 / 1000 = 38.
  EXPECT_EQ(127 * n_edge / n_in, density);
  EXPECT_EQ(want_flags, flags);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      int64_t nm = 0;
      int64_t nf = 0;
      // The selector looks at a 33 x 33 window clipped to the image and gives 127 times the edge
      // pixels over the mask pixels in that window.
      for (int yy = std::max(0, y - 16); yy <= std::min(rows - 1, y + 16); ++yy) {
        for (int xx = std::max(0, x - 16); xx <= std::min(cols - 1, x + 16); ++xx) {
          nm += row_extent_mask_contains(mask, xx, yy);
          nf += want_flags[yy * cols + xx];
        }
      }
      // When the window holds no mask pixel, the selector is density - 12 truncated to a byte; a
      // density of 0 wraps to 244.
      const uint8_t want = nm != 0 ? static_cast<uint8_t>(127 * nf / nm) : static_cast<uint8_t>(density - 12);
      ASSERT_EQ(want, sel[y * cols + x]) << x << "," << y;
    }
  }
}

TEST(EdgeDensity, AnEmptyMaskGivesDensityZeroAndSelector244) {
  const int cols = 40;
  const int rows = 40;
  Image binary = random_image(cols, rows, 2, 0, 1);
  Image fg(binary.size(), 255);
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  ASSERT_EQ(0, row_extent_mask_build(fg.data(), mask, cols, rows));
  Image sel(binary.size());
  Image flags(binary.size());
  // An all-255 foreground gives an empty mask, so the density is 0 and every selector is 0 - 12,
  // truncated to 244.
  EXPECT_EQ(0, edge_density_map(binary.data(), sel.data(), flags.data(), mask, cols, rows));
  EXPECT_EQ(Image(binary.size(), 244), sel);
  // So every pixel is binarised with the first radius.
  Image src = random_image(cols, rows, 5);
  Image dst(src.size());
  Image work(src.size());
  ASSERT_EQ(0, binarize_selected_radius(src.data(), dst.data(), sel.data(), work.data(), cols, rows, 3, 5, 9));
  Image r3 = box_mean_ref(src, cols, rows, 3);
  for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(src[i] < r3[i] ? 0 : 255, dst[i]);
  // The function returns a density, so its error comes back as the negated code.
  EXPECT_EQ(-CLASSIFY_ERR_NULL, edge_density_map(binary.data(), nullptr, flags.data(), mask, cols, rows));
}

TEST(MajorityClean, DecidesClearBlocksAndJoinsDiagonals) {
  const int cols = 12;
  const int rows = 12;
  Image img(cols * rows, 255);
  auto at = [&](int x, int y) -> uint8_t& { return img[y * cols + x]; };
  // A lone white pixel inside black becomes black; a diagonal pair is joined.
  for (int y = 2; y <= 6; ++y) {
    for (int x = 2; x <= 6; ++x) at(x, y) = 0;
  }
  // A lone white pixel at the centre of a 5 x 5 black block.
  at(4, 4) = 255;
  // The next two pixels, (9,8) and (10,9), touch only diagonally.
  at(9, 8) = 0;
  at(10, 9) = 0;
  Image work(img.size());
  ASSERT_EQ(0, binary_majority_clean(img.data(), work.data(), cols, rows));
  EXPECT_EQ(0, at(4, 4));
  // The diagonal pair: majority turns both white first (their blocks hold
  // mostly white), so nothing is left to join there.
  EXPECT_EQ(255, at(9, 8));
  // The top row starts white and must stay white.
  for (int x = 0; x < cols; ++x) EXPECT_EQ(255, at(x, 0));

  // Joining on its own: the bottom rows, which the majority never touches.
  Image k(cols * rows, 255);
  // (3, rows-3) and (4, rows-2) touch only at a corner; joining them must blacken both cells that
  // share an edge with each.
  k[(rows - 3) * cols + 3] = 0;
  k[(rows - 2) * cols + 4] = 0;
  ASSERT_EQ(0, binary_majority_clean(k.data(), work.data(), cols, rows));
  EXPECT_EQ(0, k[(rows - 2) * cols + 3]);  // south of the first pixel
  EXPECT_EQ(0, k[(rows - 3) * cols + 4]);  // east of it
}

// Black pixels with a 2 x 2 black block: a skeleton one pixel wide has none.
int thick_blocks(const Image& img, int cols, int rows) {
  // Counts the top-left corners of all-black 2 x 2 squares; a skeleton one pixel wide gives 0.
  int n = 0;
  for (int y = 0; y + 1 < rows; ++y) {
    for (int x = 0; x + 1 < cols; ++x) {
      if (img[y * cols + x] == 0 && img[y * cols + x + 1] == 0 && img[(y + 1) * cols + x] == 0 &&
          img[(y + 1) * cols + x + 1] == 0) {
        ++n;
      }
    }
  }
  return n;
}

TEST(Thinning, Cases) {
  const int cols = 20;
  const int rows = 20;
  // An isolated black pixel survives.
  Image img(cols * rows, 255);
  img[10 * cols + 10] = 0;
  ASSERT_EQ(0, thin_binary(img.data(), cols, rows));
  EXPECT_EQ(0, img[10 * cols + 10]);
  // A bar two pixels thick thins to one pixel.
  Image bar(cols * rows, 255);
  for (int x = 3; x < 17; ++x) {
    bar[8 * cols + x] = 0;
    bar[9 * cols + x] = 0;
  }
  ASSERT_EQ(0, thin_binary(bar.data(), cols, rows));
  EXPECT_EQ(0, thick_blocks(bar, cols, rows));
  int black = 0;
  // The bar spans columns 3..16, 14 pixels. At least 10 of them must stay black across rows 8 and
  // 9, so thinning keeps the bar rather than erasing it.
  for (int x = 0; x < cols; ++x) black += (bar[8 * cols + x] == 0) + (bar[9 * cols + x] == 0);
  EXPECT_GE(black, 10);
  for (uint8_t v : bar) EXPECT_TRUE(v == 0 || v == 255);
  // No black pixel: the interior becomes 255 after one pass, the border stays.
  Image grey(cols * rows, 77);
  ASSERT_EQ(0, thin_binary(grey.data(), cols, rows));
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const bool border = x == 0 || y == 0 || x == cols - 1 || y == rows - 1;
      ASSERT_EQ(border ? 77 : 255, grey[y * cols + x]);
    }
  }
  // A solid block thins to a connected line without 2 x 2 blocks.
  Image block(cols * rows, 255);
  for (int y = 4; y < 16; ++y) {
    for (int x = 2; x < 18; ++x) block[y * cols + x] = 0;
  }
  ASSERT_EQ(0, thin_binary(block.data(), cols, rows));
  EXPECT_EQ(0, thick_blocks(block, cols, rows));
  EXPECT_EQ(CLASSIFY_ERR_NULL, thin_binary(nullptr, cols, rows));
}

}  // namespace
