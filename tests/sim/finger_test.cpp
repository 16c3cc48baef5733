// The finger model: ground truth against an independent look at the pictures,
// touches that agree with their poses, seeds that differ, and the same pixels
// on every machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "sim/fp_finger.h"
#include "sim/fp_sim.h"
#include "test_support.h"

namespace fp::test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Owns one finger handle for a scope. `clean` chooses between the plain model and the clean-skin
// model, and the handle is released on destruction.
struct Finger {
  explicit Finger(uint32_t seed, bool clean = false) : f(clean ? fp_finger_create_clean(seed) : fp_finger_create(seed)) {}
  ~Finger() { fp_finger_release(f); }
  fp_finger* f;
};

// Starts from fp_sim_pose_init's defaults and overrides six fields; pressure, moisture and contact
// keep their defaults unless a test sets them.
fp_sim_pose pose_of(int32_t rot_mdeg, int32_t x_um, int32_t y_um, int32_t distortion, int32_t noise, uint32_t touch) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.rotation_mdeg = rot_mdeg;
  p.x_um = x_um;
  p.y_um = y_um;
  p.distortion = distortion;
  p.noise = noise;
  p.touch_seed = touch;
  return p;
}

// Renders a grey touch of rows by cols. A failed render is reported as a test failure, but the
// buffer is still returned.
std::vector<uint8_t> grey_touch(const Finger& f, const fp_sim_pose& p, int rows, int cols) {
  std::vector<uint8_t> g(static_cast<size_t>(rows) * cols);
  EXPECT_EQ(0, fp_finger_touch_grey(f.f, &p, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), g.data()));
  return g;
}

// ---------------------------------------------------------------------------
// An independent minutiae reader: local-mean binarisation, Guo-Hall thinning,
// crossing numbers. Written apart from the model on purpose.

struct Found {
  double x;
  double y;
  int type;
};

// Finds minutiae in a grey image in three passes: binarise, thin the ridges to one pixel, then
// classify skeleton pixels by crossing number. It returns pixel-centre coordinates with a type and
// no angle.
std::vector<Found> read_minutiae(const std::vector<uint8_t>& grey, int rows, int cols) {
  std::vector<uint8_t> b(grey.size(), 0);
  const int r = 6;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      double sum = 0;
      int n = 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          int yy = y + dy;
          int xx = x + dx;
          if (yy < 0 || xx < 0 || yy >= rows || xx >= cols) continue;
          sum += grey[yy * cols + xx];
          ++n;
        }
      }
      // A pixel is ridge when it is darker than the mean of its 13 by 13 window, clipped at the
      // border (49 pixels at a corner), and also below 200, so pale background never counts.
      b[y * cols + x] = grey[y * cols + x] < sum / n && grey[y * cols + x] < 200 ? 1 : 0;
    }
  }
  // Pixels outside the image read as background, so border pixels see empty neighbours.
  auto px = [&](int x, int y) -> int {
    return (x < 0 || y < 0 || x >= cols || y >= rows) ? 0 : b[y * cols + x];
  };
  // Guo-Hall thinning.
  bool changed = true;
  std::vector<int> del;
  while (changed) {
    changed = false;
    // Two subiterations per sweep peel opposite sides of each ridge; m is the test that differs
    // between them.
    for (int iter = 0; iter < 2; ++iter) {
      del.clear();
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
          if (!b[y * cols + x]) continue;
          int p2 = px(x, y - 1), p3 = px(x + 1, y - 1), p4 = px(x + 1, y), p5 = px(x + 1, y + 1);
          int p6 = px(x, y + 1), p7 = px(x - 1, y + 1), p8 = px(x - 1, y), p9 = px(x - 1, y - 1);
          // c counts the 0-to-1 transitions around the ring. Only a pixel with exactly one may go,
          // so removing it leaves its neighbours connected.
          int c = (!p2 && (p3 || p4)) + (!p4 && (p5 || p6)) + (!p6 && (p7 || p8)) + (!p8 && (p9 || p2));
          int n1 = (p9 || p2) + (p3 || p4) + (p5 || p6) + (p7 || p8);
          int n2 = (p2 || p3) + (p4 || p5) + (p6 || p7) + (p8 || p9);
          // n is the smaller of the two paired neighbour counts; requiring 2 or 3 keeps line ends,
          // which have fewer.
          int n = n1 < n2 ? n1 : n2;
          int m = iter == 0 ? ((p6 || p7 || !p9) && p8) : ((p2 || p3 || !p5) && p4);
          if (c == 1 && n >= 2 && n <= 3 && m == 0) del.push_back(y * cols + x);
        }
      }
      // Deletions are applied after the whole scan, so every pixel in one subiteration is judged
      // on the same picture; the loop ends after a sweep with no deletion.
      for (int i : del) b[i] = 0;
      if (!del.empty()) changed = true;
    }
  }
  std::vector<Found> out;
  // Eight neighbour offsets in ring order, starting above the pixel; (i + 1) % 8 closes the ring.
  const int nx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  const int ny[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
  for (int y = 1; y < rows - 1; ++y) {
    for (int x = 1; x < cols - 1; ++x) {
      if (!b[y * cols + x]) continue;
      int t = 0;
      // Counts value changes around the ring, and half of that is the crossing number: 1 is an
      // ending, 2 a plain ridge (skipped) and 3 or more a bifurcation.
      for (int i = 0; i < 8; ++i) t += px(x + nx[i], y + ny[i]) != px(x + nx[(i + 1) % 8], y + ny[(i + 1) % 8]);
      int cn = t / 2;
      if (cn == 1) out.push_back({x + 0.5, y + 0.5, FP_MINUTIA_ENDING});
      if (cn >= 3) out.push_back({x + 0.5, y + 0.5, FP_MINUTIA_BIFURCATION});
    }
  }
  return out;
}

TEST(FingerModelTest, TruthMinutiaeAreEndingsAndBifurcationsOfTheImage) {
  const int rows = 192;
  const int cols = 192;
  int truth_total = 0;
  int truth_found = 0;
  int read_total = 0;
  int read_true = 0;
  for (uint32_t seed : {11u, 4242u}) {
    Finger f(seed);
    ASSERT_NE(nullptr, f.f);
    // Both seeds use the same pose: rotated 12 degrees, shifted 6 pixels right and 10 up, with
    // distortion and no noise.
    fp_sim_pose p = pose_of(12000, 300, -500, 30, 0, 5);
    std::vector<uint8_t> g = grey_touch(f, p, rows, cols);
    std::vector<fp_finger_point> truth(256);
    size_t n = fp_finger_touch_minutiae(f.f, &p, rows, cols, 14.0, truth.data(), truth.size());
    // Truncated to the count the model reports.
    truth.resize(n);
    std::vector<Found> seen = read_minutiae(g, rows, cols);
    // Inside the contact, away from the sensor's edges and from the skin's
    // creases and scars (which break ridges the truth runs on).
    auto marked = [&](double x, double y) {
      // Probes a 5 by 5 grid at 3-pixel steps within 6 pixels of the point; any mark above 0.05
      // excludes the point.
      for (int dy = -6; dy <= 6; dy += 3) {
        for (int dx = -6; dx <= 6; dx += 3) {
          if (fp_finger_touch_mark(f.f, &p, rows, cols, x + dx, y + dy) > 0.05) return true;
        }
      }
      return false;
    };
    auto inner = [&](double x, double y) {
      // A point is kept only if it lies more than 16 pixels from every edge and has contact above
      // 0.97.
      return x > 16 && y > 16 && x < cols - 16 && y < rows - 16 &&
             fp_finger_touch_contact(f.f, &p, rows, cols, x, y) > 0.97 && !marked(x, y);
    };
    for (const fp_finger_point& t : truth) {
      if (!inner(t.x, t.y)) continue;
      ++truth_total;
      for (const Found& s : seen) {
        // Recall: a truth minutia counts as found when a read minutia of the same type lies within
        // 6 pixels.
        if (s.type == t.type && std::hypot(s.x - t.x, s.y - t.y) <= 6.0) {
          ++truth_found;
          break;
        }
      }
    }
    for (const Found& s : seen) {
      if (!inner(s.x, s.y)) continue;
      ++read_total;
      for (const fp_finger_point& t : truth) {
        // Precision: a read minutia counts as true when any truth minutia lies within 6 pixels,
        // whatever its type.
        if (std::hypot(s.x - t.x, s.y - t.y) <= 6.0) {
          ++read_true;
          break;
        }
      }
    }
  }
  // Needs over 20 truth minutiae across both seeds. With 45, for example, 40 must be found, since
  // 45 * 90 / 100 rounds down to 40.
  ASSERT_GT(truth_total, 20);
  ::testing::Test::RecordProperty("truth_found", truth_found);
  ::testing::Test::RecordProperty("truth_total", truth_total);
  // Nearly every truth minutia is where the picture has one of its type ...
  EXPECT_GE(truth_found, truth_total * 90 / 100) << truth_found << " of " << truth_total;
  // ... and the picture has few minutiae the truth does not know.
  EXPECT_GE(read_true, read_total * 80 / 100) << read_true << " of " << read_total;
}

TEST(FingerModelTest, MasterGroundTruthMatchesItsClass) {
  for (uint32_t seed : {11u, 4242u, 7u}) {
    Finger f(seed);
    size_t cores = fp_finger_cores(f.f, nullptr, 0);
    size_t deltas = fp_finger_deltas(f.f, nullptr, 0);
    size_t minutiae = fp_finger_minutiae(f.f, nullptr, 0);
    // Arches carry no core or delta, whorls two of each, and every other class one of each.
    switch (fp_finger_class(f.f)) {
      case FP_FINGER_ARCH: EXPECT_EQ(0u, cores + deltas); break;
      case FP_FINGER_WHORL:
        EXPECT_EQ(2u, cores);
        EXPECT_EQ(2u, deltas);
        break;
      default:
        EXPECT_EQ(1u, cores);
        EXPECT_EQ(1u, deltas);
        break;
    }
    // A whole fingertip carries a few dozen minutiae.
    EXPECT_GT(minutiae, 30u);
    EXPECT_LT(minutiae, 160u);
    uint32_t w = 0;
    uint32_t h = 0;
    // Every master is 320 by 400 pixels, whatever the seed.
    fp_finger_master_size(f.f, &w, &h);
    EXPECT_EQ(320u, w);
    EXPECT_EQ(400u, h);
  }
}

// Ridge period of a block by the strongest frequency of a windowed DFT.
double block_period(const std::vector<uint8_t>& img, int width, int x0, int y0, int size) {
  // Brute-force search over 33 periods (6 to 14 in quarter steps) times 36 orientations across
  // half a turn, keeping the period with the largest power; 0 comes back only if no power is
  // positive.
  double best = 0;
  double best_period = 0;
  for (double period = 6.0; period <= 14.0; period += 0.25) {
    for (int a = 0; a < 36; ++a) {
      double angle = a * kPi / 36;
      double fx = std::cos(angle) / period;
      double fy = std::sin(angle) / period;
      double re = 0;
      double im = 0;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          // A separable raised-cosine window tapers the block's edges, and subtracting 128 takes
          // out most of the mean, so neither swamps the ridge frequency.
          double w = (0.5 - 0.5 * std::cos(2 * kPi * (x + 0.5) / size)) * (0.5 - 0.5 * std::cos(2 * kPi * (y + 0.5) / size));
          double v = (img[(y0 + y) * width + x0 + x] - 128.0) * w;
          double ph = 2 * kPi * (fx * x + fy * y);
          re += v * std::cos(ph);
          im += v * std::sin(ph);
        }
      }
      double power = re * re + im * im;
      if (power > best) {
        best = power;
        best_period = period;
      }
    }
  }
  return best_period;
}

// Mean ridge period of a master over a 3 x 3 grid of blocks; every block's
// within the model's 7 .. 12.5 pixels (with the estimate's half-pixel slack).
double master_period(uint32_t seed) {
  Finger f(seed);
  std::vector<uint8_t> master(320 * 400);
  EXPECT_EQ(0, fp_finger_master_grey(f.f, master.data(), master.size()));
  double sum = 0;
  int n = 0;
  for (int by = 0; by < 3; ++by) {
    for (int bx = 0; bx < 3; ++bx) {
      // Blocks start at x 70, 130 and 190 and at y 100, 180 and 260, each 40 pixels square, inside
      // the 320 by 400 master.
      int x0 = 70 + bx * 60;
      int y0 = 100 + by * 80;
      double p = block_period(master, 320, x0, y0, 40);
      EXPECT_GE(p, 6.5) << seed << ": " << x0 << "," << y0;
      EXPECT_LE(p, 13.0) << seed << ": " << x0 << "," << y0;
      sum += p;
      ++n;
    }
  }
  return sum / n;
}

TEST(FingerModelTest, RidgePeriodStaysInRangeAndDiffersBetweenFingers) {
  // People's fingers differ in their ridge period: of a few fingers, the
  // finest and the coarsest differ by more than a pixel, and none leaves
  // the range of real fingers at 508 dpi.
  double finest = 100;
  double coarsest = 0;
  for (uint32_t seed : {11u, 90u, 1234u, 4242u}) {
    const double mean = master_period(seed);
    EXPECT_GT(mean, 7.3) << seed;
    EXPECT_LT(mean, 11.2) << seed;
    finest = std::min(finest, mean);
    coarsest = std::max(coarsest, mean);
  }
  EXPECT_GT(coarsest - finest, 1.0) << finest << " .. " << coarsest;
}

// Correlation of touch A with touch B at the points the two poses say are the
// same skin: q_b = R(rot_b - rot_a) (q_a - t_a) + t_b.
double pose_correlation(const std::vector<uint8_t>& a, const fp_sim_pose& pa, const std::vector<uint8_t>& b,
                        const fp_sim_pose& pb, int rows, int cols) {
  // The rotation difference goes from millidegrees to radians. Each pose's centre is the sensor
  // centre plus its shift, with micrometres divided by 50 to give pixels (x_um 100 is two pixels).
  double da = (pb.rotation_mdeg - pa.rotation_mdeg) / 1000.0 * kPi / 180.0;
  double c = std::cos(da);
  double s = std::sin(da);
  double tax = cols / 2.0 + pa.x_um / 50.0;
  double tay = rows / 2.0 + pa.y_um / 50.0;
  double tbx = cols / 2.0 + pb.x_um / 50.0;
  double tby = rows / 2.0 + pb.y_um / 50.0;
  std::vector<double> va;
  std::vector<double> vb;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      double ga = a[y * cols + x];
      // Values above 235 count as air and are left out.
      if (ga > 235) continue;  // air
      double qx = x + 0.5 - tax;
      double qy = y + 0.5 - tay;
      // The pixel centre, taken relative to A's centre, is rotated and moved to B's centre; the
      // final -0.5 returns to index coordinates for sampling.
      double bx = c * qx - s * qy + tbx - 0.5;
      double by = s * qx + c * qy + tby - 0.5;
      int x0 = static_cast<int>(std::floor(bx));
      int y0 = static_cast<int>(std::floor(by));
      // Both x0 + 1 and y0 + 1 must lie inside B for the four-pixel sample.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= cols || y0 + 1 >= rows) continue;
      double fx = bx - x0;
      double fy = by - y0;
      // Bilinear interpolation of B at the mapped point.
      double gb = (b[y0 * cols + x0] * (1 - fx) + b[y0 * cols + x0 + 1] * fx) * (1 - fy) +
                  (b[(y0 + 1) * cols + x0] * (1 - fx) + b[(y0 + 1) * cols + x0 + 1] * fx) * fy;
      if (gb > 235) continue;
      va.push_back(ga);
      vb.push_back(gb);
    }
  }
  // The check fails with 2000 or fewer compared pairs, so a correlation over a sliver of overlap
  // never passes.
  EXPECT_GT(va.size(), 2000u);
  return correlation(va, vb);
}

TEST(FingerModelTest, TwoTouchesOfOneSeedOverlapWhereThePosesSay) {
  const int rows = 112;
  const int cols = 88;
  Finger f(11);
  // The two poses differ by 20 degrees of rotation, 20 pixels sideways and 16 pixels vertically,
  // with noise and separate touch seeds.
  fp_sim_pose a = pose_of(-6000, -400, 300, 0, 20, 1);
  fp_sim_pose b = pose_of(14000, 600, -500, 0, 20, 2);
  std::vector<uint8_t> ga = grey_touch(f, a, rows, cols);
  std::vector<uint8_t> gb = grey_touch(f, b, rows, cols);
  EXPECT_GT(pose_correlation(ga, a, gb, b, rows, cols), 0.75);
  // A mild distortion bends the skin a little; the match loosens but holds.
  fp_sim_pose bd = b;
  bd.distortion = 40;
  std::vector<uint8_t> gbd = grey_touch(f, bd, rows, cols);
  EXPECT_GT(pose_correlation(ga, a, gbd, bd, rows, cols), 0.45);
  // The ground truth moves with the pose.
  std::vector<fp_finger_point> ma(256);
  std::vector<fp_finger_point> mb(256);
  ma.resize(fp_finger_touch_minutiae(f.f, &a, rows, cols, 0, ma.data(), ma.size()));
  mb.resize(fp_finger_touch_minutiae(f.f, &b, rows, cols, 0, mb.data(), mb.size()));
  // Each minutia of touch a is carried into touch b's frame by the same map as pose_correlation;
  // those landing within 2 pixels of b's edge are not expected.
  double da = (b.rotation_mdeg - a.rotation_mdeg) / 1000.0 * kPi / 180.0;
  int matched = 0;
  int expected = 0;
  for (const fp_finger_point& p : ma) {
    double qx = p.x - (cols / 2.0 + a.x_um / 50.0);
    double qy = p.y - (rows / 2.0 + a.y_um / 50.0);
    double bx = std::cos(da) * qx - std::sin(da) * qy + cols / 2.0 + b.x_um / 50.0;
    double by = std::sin(da) * qx + std::cos(da) * qy + rows / 2.0 + b.y_um / 50.0;
    if (bx < 2 || by < 2 || bx > cols - 2 || by > rows - 2) continue;
    ++expected;
    for (const fp_finger_point& q : mb) {
      // The angle must also turn by the pose rotation; remainder wraps the difference into -pi ..
      // pi, so just under 2 pi counts as near zero.
      double turn = std::remainder(q.angle - p.angle - da, 2 * kPi);
      // Tolerances of 0.01 pixel and 0.01 radian demand the exact transform, not a near match.
      if (q.type == p.type && std::hypot(q.x - bx, q.y - by) < 0.01 && std::fabs(turn) < 0.01) {
        ++matched;
        break;
      }
    }
  }
  EXPECT_GT(expected, 5);
  EXPECT_GE(matched, expected - 1);  // one may sit on the contact edge in b
}

TEST(FingerModelTest, DifferentSeedsDiffer) {
  const int rows = 112;
  const int cols = 88;
  fp_sim_pose p = pose_of(0, 0, 0, 0, 0, 1);
  Finger a(11);
  Finger b(12);
  std::vector<uint8_t> ga = grey_touch(a, p, rows, cols);
  std::vector<uint8_t> gb = grey_touch(b, p, rows, cols);
  // Same pose and touch seed but different fingers, so the pictures must be nearly uncorrelated.
  EXPECT_LT(std::fabs(pose_correlation(ga, p, gb, p, rows, cols)), 0.25);
  std::vector<fp_finger_point> ma(256);
  std::vector<fp_finger_point> mb(256);
  ma.resize(fp_finger_minutiae(a.f, ma.data(), ma.size()));
  mb.resize(fp_finger_minutiae(b.f, mb.data(), mb.size()));
  int shared = 0;
  for (const fp_finger_point& m : ma) {
    for (const fp_finger_point& q : mb) {
      // Counts pairs, so one minutia of a that lies near several in b adds more than once.
      if (m.type == q.type && std::hypot(m.x - q.x, m.y - q.y) < 4) ++shared;
    }
  }
  // Shared pairs must number fewer than a fifth of a's minutiae; e.g. with 60 in a, at most 11
  // shared pairs pass.
  EXPECT_LT(shared, static_cast<int>(ma.size()) / 5);
}

TEST(FingerModelTest, SkinConditionsChangeThePicture) {
  const int rows = 112;
  const int cols = 88;
  Finger f(11);
  auto dark_share = [&](int moisture, int pressure) {
    fp_sim_pose p = pose_of(0, 0, 0, 0, 0, 1);
    p.moisture = moisture;
    p.pressure = pressure;
    std::vector<uint8_t> g = grey_touch(f, p, rows, cols);
    int dark = 0;
    // Share of pixels darker than 110.
    for (uint8_t v : g) dark += v < 110;
    return dark / static_cast<double>(g.size());
  };
  // Baseline: neutral moisture and pressure 50.
  double normal = dark_share(0, 50);
  EXPECT_LT(dark_share(-90, 50), normal - 0.05);  // dry: broken, fainter ridges
  EXPECT_GT(dark_share(90, 50), normal + 0.05);   // wet: valleys fill
  EXPECT_GT(dark_share(0, 95), normal + 0.03);    // pressed hard: wider ridges
  // Half a touch: part of the sensor sees air.
  fp_sim_pose p = pose_of(0, 0, 0, 0, 0, 3);
  // With contact 40 on a 192 by 192 picture, more than 9216 pixels must be above 250.
  p.contact = 40;
  std::vector<uint8_t> g = grey_touch(f, p, 192, 192);
  int air = 0;
  for (uint8_t v : g) air += v > 250;
  EXPECT_GT(air, 192 * 192 / 4);
}

TEST(FingerModelTest, CreasesAndScarsWeakenTheRidgesOnEveryTouch) {
  // Some of a few fingers carry marks on the sensor; where a mark is deep,
  // the ridges fade (a lighter, flatter picture) on two different touches.
  const int rows = 192;
  const int cols = 192;
  int marked_fingers = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    Finger f(seed);
    for (uint32_t touch : {1u, 2u}) {
      // The two touches differ in rotation (0 or 9 degrees), vertical shift (40 or 52 pixels) and
      // touch seed; both have distortion 20.
      fp_sim_pose p = pose_of(touch == 1 ? 0 : 9000, 0, touch == 1 ? 2000 : 2600, 20, 0, touch);
      std::vector<uint8_t> g = grey_touch(f, p, rows, cols);
      double on_sum = 0, on_sq = 0, off_sum = 0, off_sq = 0;
      int on = 0, off = 0;
      for (int y = 8; y < rows - 8; ++y) {
        for (int x = 8; x < cols - 8; ++x) {
          // Only pixels at least 8 from each edge and in full contact are compared.
          if (fp_finger_touch_contact(f.f, &p, rows, cols, x + 0.5, y + 0.5) < 0.99) continue;
          const double mark = fp_finger_touch_mark(f.f, &p, rows, cols, x + 0.5, y + 0.5);
          const double v = g[static_cast<size_t>(y) * cols + x];
          // Pixels under a deep mark (above 0.6) are set against unmarked ones (exactly 0);
          // anything in between is left out.
          if (mark > 0.6) {
            on_sum += v, on_sq += v * v, ++on;
          } else if (mark == 0) {
            off_sum += v, off_sq += v * v, ++off;
          }
        }
      }
      // A touch with under 200 deep-mark pixels is skipped, and only the first touch adds to the
      // count of marked fingers.
      if (on < 200) continue;
      if (touch == 1) ++marked_fingers;
      const double on_mean = on_sum / on, off_mean = off_sum / off;
      // Standard deviation from the mean of squares minus the squared mean.
      const double on_sd = std::sqrt(on_sq / on - on_mean * on_mean);
      const double off_sd = std::sqrt(off_sq / off - off_mean * off_mean);
      // Marked skin must be more than 10 grey levels lighter and have under three quarters of the
      // unmarked spread.
      EXPECT_GT(on_mean, off_mean + 10) << seed << "/" << touch;
      EXPECT_LT(on_sd, 0.75 * off_sd) << seed << "/" << touch;
    }
  }
  EXPECT_GE(marked_fingers, 2);
}

// 64-bit FNV-1a over raw bytes; passing the previous digest as h continues one hash across calls.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ull) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

TEST(FingerModelTest, SameSeedSamePixelsOnEveryMachine) {
  // Golden digests of one touch and of its master's ground truth, of a
  // finger and of the same finger with clean skin. They must not change with
  // the compiler, the optimisation level or the machine.
  struct Case {
    bool clean;
    uint64_t pixels;
    uint64_t truth;
  };
  const Case cases[] = {{false, 0x45df613388269e6eull, 0x7ef38967c2833757ull},
                        {true, 0xb0f3f18159a39b38ull, 0x2554b31f8ceeb210ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clean ? "clean" : "natural");
    Finger f(7, c.clean);
    fp_sim_pose p = pose_of(5000, 300, -200, 40, 25, 9);
    p.pressure = 60;
    p.moisture = -30;
    p.contact = 90;
    std::vector<uint8_t> g = grey_touch(f, p, 112, 88);
    std::vector<fp_finger_point> m(256);
    m.resize(fp_finger_minutiae(f.f, m.data(), m.size()));
    uint64_t truth = 1469598103934665603ull;
    for (const fp_finger_point& q : m) {
      // Positions are rounded to sixteenths of a pixel and angles to thousandths, so the digest
      // ignores float differences below that step.
      int32_t v[4] = {static_cast<int32_t>(std::lround(q.x * 16)), static_cast<int32_t>(std::lround(q.y * 16)),
                      static_cast<int32_t>(std::lround(q.angle * 1000)), q.type};
      truth = fnv1a(v, sizeof v, truth);
    }
    // On a mismatch, the message prints the actual digest in hex.
    EXPECT_EQ(c.pixels, fnv1a(g.data(), g.size())) << std::hex << fnv1a(g.data(), g.size());
    EXPECT_EQ(c.truth, truth) << std::hex << truth;
    // And a second rendering is the same.
    EXPECT_EQ(g, grey_touch(f, p, 112, 88));
  }
}

}  // namespace
}  // namespace fp::test
