// Spectral alignment features: the pose search, the 27 values and the pose
// conversions, on synthetic maps and on finger-model touches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "formats_matchers/qmx_fourier_match.h"
#include "qmx_math.h"
#include "fourier_align_internal.h"
#include "fourier_extract.h"
#include "spectral_fixture.h"
#include "spectral_test_util.h"
#include "tee/heap.h"

namespace {

using spectral_test::Bytes;
constexpr double kPi = 3.14159265358979323846;

// --- synthetic maps ----------------------------------------------------------

// A grid of blocks seeing the fixture's finger field through a touch: block
// (r, c) centres on touch pixel (col_origin + 4c + 1.5, row_origin + 4r + 1.5),
// which lies at finger point R(rotation) p + (tx, ty). Orientation and the
// period byte (as the frequency plane) come from the fixture; the other
// planes are smooth fields of the finger point, so that a genuine pose makes
// every plane agree.
struct Grid {
  int rows, cols, row_origin, col_origin;
};

Bytes synthetic_map(const fp::test::SpectralFinger& f, int rotation, double tx, double ty, const Grid& g) {
  qmx_feature_map* map = qmx_feature_map_create(static_cast<uint8_t>(g.rows), static_cast<uint8_t>(g.cols),
                                                g.col_origin, g.row_origin);
  map->block_step = 4;
  fp::test::SpectralTouch touch;
  touch.rotation = rotation;
  touch.x = tx;
  touch.y = ty;
  const double th = rotation * 2 * kPi / 512;
  uint32_t rng = 1;
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 0; c < g.cols; ++c) {
      const double px = g.col_origin + 4 * c + 1.5, py = g.row_origin + 4 * r + 1.5;
      uint8_t e[2];
      fp::test::spectral_entry(f, touch, px, py, &rng, e);
      uint8_t* b = qmx_feature_map_block(map, r, c);
      if (!e[1]) continue;
      const double fx = std::cos(th) * px - std::sin(th) * py + tx, fy = std::sin(th) * px + std::cos(th) * py + ty;
      auto field = [&](int which, double base, double swing) {
        return static_cast<uint8_t>(std::lround(base + swing * fp::test::spectral_detail(f.detail_seed + 5, which, fx, fy)));
      };
      b[0] = e[0];
      b[1] = e[1];
      b[2] = field(2, 90, 30);
      b[3] = field(3, 140, 40);
      b[4] = field(4, 100, 40);
      b[5] = field(5, 150, 50);
      b[6] = 1;
    }
  }
  qmx_spectral_params p = qmx_spectral_default_params();
  uint8_t* data = nullptr;
  uint16_t length = 0;
  EXPECT_EQ(qmx_feature_map_encode(map, &data, &length, &p), 0);
  Bytes t(data, data + length);
  tee_heap_free(data);
  qmx_feature_map_delete(map);
  return t;
}

struct Decoded {
  qmx_feature_map* m = nullptr;
  explicit Decoded(const Bytes& t) { EXPECT_EQ(qmx_feature_map_decode(t.data(), static_cast<uint32_t>(t.size()), &m), 0); }
  ~Decoded() { qmx_feature_map_delete(m); }
};

struct Aligned {
  int rc;
  uint16_t values[27];
  uint32_t count;
  qmx_spectral_pose pose;
};

// The alignment of two templates; with `second` the second one decoded
// beforehand (as identification keeps its probe's).
Aligned align_one(const Bytes& a, const Bytes& b, qmx_spectral_pose hint, const qmx_spectral_alignment_params* params,
                  const qmx_feature_map* second = nullptr) {
  Aligned r;
  memset(r.values, 0xEE, sizeof r.values);
  r.count = 27;
  r.pose = hint;
  const uint32_t la = static_cast<uint32_t>(a.size()), lb = static_cast<uint32_t>(b.size());
  r.rc = second ? qmx_spectral_alignment_features_decoded(a.data(), la, second, r.values, &r.count, &r.pose, params)
                : qmx_spectral_alignment_features(a.data(), la, b.data(), lb, r.values, &r.count, &r.pose, params);
  return r;
}

// The alignment from the bytes, held to the same from a decoded second map
// in every case.
Aligned align(const Bytes& a, const Bytes& b, qmx_spectral_pose hint,
              const qmx_spectral_alignment_params* params = nullptr) {
  const Aligned r = align_one(a, b, hint, params);
  qmx_feature_map* decoded = nullptr;
  if (qmx_feature_map_decode(b.data(), static_cast<uint32_t>(b.size()), &decoded) == 0) {
    const Aligned d = align_one(a, b, hint, params, decoded);
    qmx_feature_map_delete(decoded);
    EXPECT_EQ(d.rc, r.rc);
    EXPECT_EQ(d.count, r.count);
    EXPECT_EQ(memcmp(d.values, r.values, sizeof d.values), 0);
    EXPECT_EQ(d.pose.angle, r.pose.angle);
    EXPECT_EQ(d.pose.x, r.pose.x);
    EXPECT_EQ(d.pose.y, r.pose.y);
  }
  return r;
}

qmx_spectral_pose pose_of(int angle, int x, int y) { return {static_cast<uint8_t>(angle & 255), x, y}; }

int angle_error(int a, double b) {
  double d = std::fmod(std::fabs(a - b), 256.0);
  return static_cast<int>(std::lround(d > 128 ? 256 - d : d));
}

// --- tests ---------------------------------------------------------------------

TEST(SpectralAlign, IdenticalMapsMeetAtTheZeroPose) {
  const fp::test::SpectralFinger f;
  const Bytes t = synthetic_map(f, 0, 10, 20, {20, 20, 0, 0});
  Aligned r = align(t, t, pose_of(0, 0, 0));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.count, 27u);
  EXPECT_EQ(r.pose.angle, 0);
  EXPECT_EQ(r.pose.x, 0);
  EXPECT_EQ(r.pose.y, 0);
  Decoded d(t);
  uint32_t present = 0;
  for (uint32_t i = 0; i < 400; ++i) present += d.m->blocks[7 * i + 6] && d.m->blocks[7 * i + 2] >= 4;
  EXPECT_EQ(r.values[1], present);
  EXPECT_LT(r.values[12], 16);  // |df| all in bin 0
  EXPECT_LT(r.values[13], 16);  // |do| all in bin 0
  EXPECT_GE(r.values[14], 336);  // so sf all 441: bin 21
  EXPECT_LE(r.values[14], 351);
  // Perfect agreement: G = 16384, so the score is 64 sqrt(59 sqrt(4096 n)).
  EXPECT_EQ(r.values[0], 64 * qmx_sqrt_32(59 * qmx_sqrt_32(4096 * present)));
}

std::string map_fields(const qmx_feature_map* m) {
  return std::to_string(m->block_rows) + " " + std::to_string(m->block_cols) + " " +
         spectral_test::hex(m->blocks, static_cast<size_t>(m->block_rows) * m->block_cols * 7);
}

TEST(SpectralAlign, ValuesAtAPoseMatchATranscription) {
  const fp::test::SpectralFinger f;
  const Bytes upright = synthetic_map(f, 0, 0, 0, {24, 26, 0, 0});
  const Bytes turned = synthetic_map(f, 10, 12, -6, {22, 22, 4, -2});
  const Bytes other = synthetic_map(fp::test::spectral_finger(2), 0, 0, 0, {24, 26, 0, 0});
  qmx_spectral_alignment_params custom = qmx_spectral_alignment_default_params();
  custom.min_distinctness = 80;
  custom.orientation_tolerance = 30;
  custom.contrast_tolerance = 200;
  custom.min_pairs = 10;
  const qmx_spectral_alignment_params defaults = qmx_spectral_alignment_default_params();
  struct Case {
    const Bytes* first;
    const Bytes* second;
    int32_t angle, x, y;
    const qmx_spectral_alignment_params* params;
  };
  const Case cases[] = {{&turned, &upright, 10, 40, -70, &defaults}, {&turned, &upright, 9, 23, -61, &defaults},
                        {&upright, &turned, -10, -35, 50, &defaults}, {&upright, &upright, 0, 0, 0, &custom},
                        {&turned, &upright, 11, 17, -5, &custom},     {&other, &upright, 3, 30, 30, &defaults},
                        {&upright, &turned, 2, 3000, 0, &defaults}};
  std::string request;
  std::vector<std::vector<uint16_t>> mine;
  for (const Case& c : cases) {
    Decoded a(*c.first), b(*c.second);
    qmx_spectral_search_pose pose{c.angle, c.x, c.y, 0, 0};
    uint16_t v[27];
    qmx_spectral_pose_features(a.m, b.m, &pose, c.params, v);
    mine.emplace_back(v, v + 27);
    const uint16_t* p = &c.params->min_distinctness;
    std::string params;
    for (int i = 0; i < 11; ++i) params += (i ? "," : "") + std::to_string(p[i]);
    request += map_fields(a.m) + " " + map_fields(b.m) + " " + std::to_string(c.angle) + " " + std::to_string(c.x) +
               " " + std::to_string(c.y) + " " + params + " " + std::to_string(qmx_cos14_(128 * c.angle) / 4) + " " +
               std::to_string(qmx_sin14_(128 * c.angle) / 4) + "\n";
  }
  std::vector<std::string> lines = spectral_test::run_reference("features", request);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string got;
    for (int k = 0; k < 27; ++k) got += (k ? " " : "") + std::to_string(mine[i][k]);
    EXPECT_EQ(got, lines[i]) << "case " << i;
  }
  EXPECT_GT(mine[0][1], 200);  // the genuine pose pairs most blocks
  EXPECT_EQ(mine[6][1], 0);    // an offset beyond the map pairs none
}

// Best pose of the search's window by scoring every candidate afresh.
qmx_spectral_search_pose brute_force(const qmx_spectral_search_pose& start, const qmx_feature_map* fixed,
                                     const qmx_feature_map* moved, const qmx_spectral_alignment_params& p,
                                     int* ties) {
  qmx_spectral_setup setup;
  qmx_spectral_pose_setup(fixed, moved, &p, &setup);
  std::vector<uint8_t> fixed_pixels(qmx_spectral_canvas_bytes(fixed->block_rows, fixed->block_cols) + 1);
  std::vector<uint8_t> moved_pixels(qmx_spectral_canvas_bytes(setup.side, setup.side) + 1);
  imk_image fc{fixed_pixels.data(), 0, 0, 0, 0}, mc{moved_pixels.data(), 0, 0, 0, 0};
  qmx_spectral_box fb, mb;
  qmx_spectral_render_fixed(fixed, &fc, &fb);
  qmx_spectral_search_pose best = start;
  qmx_spectral_render_map(moved, &mc, &best, &setup, &mb);
  qmx_spectral_map_correlate(&fc, &fb, &mc, &mb, &best, &setup);
  *ties = 0;
  for (int a = -p.angle_range; a <= p.angle_range; ++a) {
    for (int dy = -p.offset_range; dy <= p.offset_range; dy += 16) {
      for (int dx = -p.offset_range; dx <= p.offset_range; dx += 16) {
        qmx_spectral_search_pose c{start.angle + a, start.x + dx, start.y + dy, 0, 0};
        qmx_spectral_render_map(moved, &mc, &c, &setup, &mb);
        qmx_spectral_map_correlate(&fc, &fb, &mc, &mb, &c, &setup);
        if (c.pairs < p.min_pairs) continue;
        if (c.score > best.score) {
          best = c;
          *ties = 0;
        } else if (c.score == best.score && (a || dx || dy)) {
          ++*ties;
        }
      }
    }
  }
  return best;
}

TEST(SpectralAlign, SearchFindsTheBestPoseOfItsWindowOnCleanPairs) {
  const fp::test::SpectralFinger f;
  const Bytes fixed_t = synthetic_map(f, 0, 0, 0, {24, 26, 0, 0});
  const qmx_spectral_alignment_params p = qmx_spectral_alignment_default_params();
  struct Case {
    int rotation;
    double tx, ty;
    Grid grid;
    qmx_spectral_search_pose start;
  };
  const Case cases[] = {
      {0, 8, -6, {22, 22, 0, 0}, {0, 0, 0, 0, 0}},     {6, 10, 4, {20, 24, 0, 0}, {2, 16, -32, 0, 0}},
      {-8, -5, 12, {22, 20, 4, 0}, {-4, -40, 20, 0, 0}}, {4, 3, 3, {24, 26, 0, 0}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Decoded moved(synthetic_map(f, c.rotation, c.tx, c.ty, c.grid)), fixed(fixed_t);
    qmx_spectral_search_pose found;
    ASSERT_EQ(qmx_spectral_pose_search(&c.start, fixed.m, moved.m, &p, &found), 0);
    int ties = 0;
    qmx_spectral_search_pose best = brute_force(c.start, fixed.m, moved.m, p, &ties);
    EXPECT_EQ(found.score, best.score) << c.rotation;
    EXPECT_EQ(found.pairs, best.pairs) << c.rotation;
    if (ties == 0) {
      EXPECT_EQ(found.angle, best.angle) << c.rotation;
      EXPECT_EQ(found.x, best.x) << c.rotation;
      EXPECT_EQ(found.y, best.y) << c.rotation;
    }
  }
}

TEST(SpectralAlign, MapsCutFromOneMapMeetAtTheIdentityInImagePixels) {
  const fp::test::SpectralFinger f;
  // Windows of one field at different grid origins: their row and column
  // origin differences differ (-12 and +8 pixels; then +16 and -24), and
  // the sizes differ in the second pair.
  struct Case {
    Grid a, b;
  };
  const Case cases[] = {{{16, 20, 8, 12}, {16, 20, 20, 4}},
                        {{16, 20, 24, 0}, {22, 24, 8, 24}},
                        {{18, 14, 0, 40}, {14, 22, 12, 16}}};
  for (const Case& c : cases) {
    const Bytes a = synthetic_map(f, 0, 30, 25, c.a), b = synthetic_map(f, 0, 30, 25, c.b);
    Aligned r = align(a, b, pose_of(0, 0, 0));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.pose.angle, 0);
    EXPECT_EQ(r.pose.x, 0);
    EXPECT_EQ(r.pose.y, 0);
    EXPECT_GT(r.values[1], 100);
    // Hinted one block and two angle units off, it comes back.
    r = align(a, b, pose_of(2, 4, -4));
    ASSERT_EQ(r.rc, 0);
    EXPECT_LE(angle_error(r.pose.angle, 0), 1);
    EXPECT_LE(std::abs(r.pose.x), 2);
    EXPECT_LE(std::abs(r.pose.y), 2);
  }
}

TEST(SpectralAlign, TurnedMapsOfDifferentSizesKeepTheirPose) {
  // The first map turned by 12/512 of a turn (6 angle units) and smaller
  // than the second: the pose conversion turns the first map about its own
  // centre, so the true pose comes back whatever the two sizes.
  const fp::test::SpectralFinger f;
  struct Case {
    Grid first, second;
    double tx, ty;
  };
  const Case cases[] = {{{14, 14, 0, 0}, {28, 28, 0, 0}, 40, 30},
                        {{26, 26, 0, 0}, {14, 16, 0, 0}, -12, -20},
                        {{14, 18, 4, 8}, {26, 24, -4, 0}, 30, 40}};
  for (const Case& c : cases) {
    const int rotation = 12;
    const Bytes a = synthetic_map(f, rotation, c.tx, c.ty, c.first);
    const Bytes b = synthetic_map(f, 0, 0, 0, c.second);
    // The first touch's pixel p is finger point R p + (tx, ty), which the
    // second (upright, at the finger's origin) sees at that very point.
    Aligned r = align(a, b, pose_of(rotation / 2, static_cast<int>(c.tx), static_cast<int>(c.ty)));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.pose.angle, rotation / 2);
    EXPECT_LE(std::abs(r.pose.x - c.tx), 1) << c.first.rows;
    EXPECT_LE(std::abs(r.pose.y - c.ty), 1) << c.first.rows;
  }
}

// --- finger-model touches --------------------------------------------------------

struct Touch {
  Bytes tpl;
  fp_sim_pose pose;
};

constexpr uint32_t kRows = 96, kCols = 96;
constexpr double kCentre = 47.5;

Bytes extract(const Bytes& grey, uint32_t rows, uint32_t cols) {
  qmx_spectral_params p = qmx_spectral_default_params();
  uint8_t* data = nullptr;
  uint16_t length = 0, aux = 0;
  EXPECT_EQ(qmx_spectral_extract(grey.data(), rows, cols, &data, &length, nullptr, &aux, &p), 0);
  Bytes t(data, data + length);
  tee_heap_free(data);
  return t;
}

Touch finger_touch(uint32_t seed, int32_t x_um, int32_t y_um, int32_t mdeg, uint32_t touch_seed) {
  Touch t;
  t.pose = spectral_test::clean_pose(x_um, y_um, mdeg, touch_seed);
  t.tpl = extract(spectral_test::touch(seed, t.pose, kRows, kCols), kRows, kCols);
  return t;
}

// Where touch 1's pixels lie in touch 2: angle (8-bit units), offset of its
// pixel (0, 0), and where its centre lands, from the finger model's own
// mapping.
struct Truth {
  double angle, x, y;
  double centre_x, centre_y;
};

Truth truth_of(uint32_t seed, const fp_sim_pose& p1, const fp_sim_pose& p2) {
  fp_finger* finger = fp_finger_create(seed);
  auto to2 = [&](double x, double y, double* ox, double* oy) {
    double mx, my;
    fp_finger_touch_to_master(finger, &p1, kRows, kCols, x + 0.5, y + 0.5, &mx, &my);
    fp_finger_master_to_touch(finger, &p2, kRows, kCols, mx, my, ox, oy);
    *ox -= 0.5;
    *oy -= 0.5;
  };
  double x0, y0, x1, y1, xc, yc;
  to2(0, 0, &x0, &y0);
  to2(100, 0, &x1, &y1);
  to2(kCentre, kCentre, &xc, &yc);
  fp_finger_release(finger);
  return {std::atan2(y1 - y0, x1 - x0) * 128 / kPi, x0, y0, xc, yc};
}

// How far the pose puts touch 1's centre from where it truly lies in touch
// 2, along the rows or the columns (measured at the centre, an angle error
// does not swing the offset).
double centre_error(const qmx_spectral_pose& p, const Truth& t) {
  const double th = p.angle * kPi / 128;
  const double x = std::cos(th) * kCentre - std::sin(th) * kCentre + p.x;
  const double y = std::sin(th) * kCentre + std::cos(th) * kCentre + p.y;
  return std::max(std::fabs(x - t.centre_x), std::fabs(y - t.centre_y));
}

TEST(SpectralAlign, FingerTouchesComeBackToTheirPoseAndOutscoreOtherFingers) {
  struct Pair {
    uint32_t seed;
    int32_t x1, y1, r1, x2, y2, r2;
  };
  const Pair pairs[] = {{101, 0, 0, 0, 300, -200, 4000},
                        {102, -250, 150, -3000, 200, 0, 2500},
                        {103, 100, 300, 2000, -200, -150, -3000}};
  // Hints up to two blocks and three angle units off the truth.
  const int hint_offsets[][3] = {{0, 0, 0}, {3, 8, -8}, {-3, -8, 6}, {2, 0, 8}};
  std::vector<int> genuine;
  double worst_error = 0;
  int worst_angle = 0;
  for (const Pair& p : pairs) {
    const Touch a = finger_touch(p.seed, p.x1, p.y1, p.r1, 1), b = finger_touch(p.seed, p.x2, p.y2, p.r2, 2);
    const Truth t = truth_of(p.seed, a.pose, b.pose);
    for (const auto& h : hint_offsets) {
      Aligned r = align(a.tpl, b.tpl,
                        pose_of(static_cast<int>(std::lround(t.angle)) + h[0], static_cast<int>(std::lround(t.x)) + h[1],
                                static_cast<int>(std::lround(t.y)) + h[2]));
      ASSERT_EQ(r.rc, 0);
      EXPECT_LE(angle_error(r.pose.angle, t.angle), 2) << p.seed << " hint " << h[0] << "," << h[1] << "," << h[2];
      const double error = centre_error(r.pose, t);
      EXPECT_LE(error, 2.0) << p.seed << " hint " << h[0] << "," << h[1] << "," << h[2];
      worst_error = std::max(worst_error, error);
      worst_angle = std::max(worst_angle, angle_error(r.pose.angle, t.angle));
      genuine.push_back(r.values[0]);
    }
  }
  std::vector<int> impostor;
  for (uint32_t s1 : {101u, 102u, 103u})
    for (uint32_t s2 : {104u, 105u}) {
      const Touch a = finger_touch(s1, 0, 0, 0, 1), b = finger_touch(s2, 0, 0, 0, 2);
      Aligned r = align(a.tpl, b.tpl, pose_of(0, 0, 0));
      ASSERT_EQ(r.rc, 0);
      impostor.push_back(r.values[0]);
    }
  const int g_lo = *std::min_element(genuine.begin(), genuine.end());
  const int i_hi = *std::max_element(impostor.begin(), impostor.end());
  EXPECT_LT(i_hi, g_lo);
  printf("value 0: genuine %d..%d, impostor %d..%d; pose error at the centre up to %.2f px, %d angle units\n",
         g_lo, *std::max_element(genuine.begin(), genuine.end()), *std::min_element(impostor.begin(), impostor.end()),
         i_hi, worst_error, worst_angle);
}

// Planes 0 and 1 of a template 'M' as a spectral matcher template (5B DA):
// {orientation, frequency} per block, 0 where no block is present.
Bytes matcher_template(const Bytes& m) {
  Decoded d(m);
  Bytes t = {0x5B, 0xDA, 2, d.m->block_step, 500 >> 8, 500 & 255, d.m->block_cols, d.m->block_rows, 0, 0};
  for (uint32_t i = 0; i < static_cast<uint32_t>(d.m->block_rows) * d.m->block_cols; ++i) {
    const uint8_t* b = d.m->blocks + 7 * i;
    t.push_back(b[6] ? b[0] : 0);
    t.push_back(b[6] ? b[1] : 0);
  }
  return t;
}

TEST(SpectralAlign, AgreesWithTheSpectralMatchersFullSearch) {
  struct Pair {
    uint32_t seed;
    int32_t x2, y2, r2;
  };
  const Pair pairs[] = {{111, 300, 200, 5000}, {112, -350, 100, -4000}, {113, 0, -300, 2000}};
  for (const Pair& p : pairs) {
    const Touch a = finger_touch(p.seed, 0, 0, 0, 1), b = finger_touch(p.seed, p.x2, p.y2, p.r2, 2);
    const Bytes ma = matcher_template(a.tpl), mb = matcher_template(b.tpl);
    const uint32_t need = qmx_spectral_match_required_mem(ma.data(), static_cast<uint32_t>(ma.size()), mb.data(),
                                                          static_cast<uint32_t>(mb.size()), 0);
    ASSERT_GT(need, 0u);
    std::vector<uint8_t> work(need);
    qmx_spectral_pose theirs{};
    ASSERT_EQ(qmx_spectral_match(work.data(), need, ma.data(), static_cast<uint32_t>(ma.size()), mb.data(),
                                 static_cast<uint32_t>(mb.size()), 0, nullptr, nullptr, &theirs, 0),
              0);
    Aligned r = align(a.tpl, b.tpl, pose_of(0, 0, 0));
    ASSERT_EQ(r.rc, 0);
    EXPECT_LE(angle_error(r.pose.angle, theirs.angle), 2) << p.seed;
    EXPECT_LE(std::abs(r.pose.x - theirs.x), 2) << p.seed;
    EXPECT_LE(std::abs(r.pose.y - theirs.y), 2) << p.seed;
  }
}

TEST(SpectralAlign, RefusalsAndTooFewPairs) {
  const fp::test::SpectralFinger f;
  const Bytes a = synthetic_map(f, 0, 0, 0, {16, 16, 0, 0});
  const Bytes b = synthetic_map(f, 0, 4, 4, {16, 16, 0, 0});
  uint16_t values[27];
  uint32_t count = 27;
  qmx_spectral_pose pose = pose_of(3, 7, -7);
  const uint32_t la = static_cast<uint32_t>(a.size()), lb = static_cast<uint32_t>(b.size());
  // Missing outputs or a count other than 27: nothing written.
  memset(values, 0xEE, sizeof values);
  count = 26;
  EXPECT_EQ(qmx_spectral_alignment_features(a.data(), la, b.data(), lb, values, &count, &pose, nullptr), 13);
  EXPECT_EQ(count, 26u);
  EXPECT_EQ(values[0], 0xEEEE);
  count = 27;
  EXPECT_EQ(qmx_spectral_alignment_features(a.data(), la, b.data(), lb, nullptr, &count, &pose, nullptr), 13);
  EXPECT_EQ(qmx_spectral_alignment_features(a.data(), la, b.data(), lb, values, nullptr, &pose, nullptr), 13);
  EXPECT_EQ(qmx_spectral_alignment_features(a.data(), la, b.data(), lb, values, &count, nullptr, nullptr), 13);
  EXPECT_EQ(qmx_spectral_alignment_features_decoded(a.data(), la, nullptr, values, &count, &pose, nullptr), 13);
  // Different or zero block steps: values cleared, count 0, pose kept.
  for (uint8_t step : {6, 0}) {
    Bytes c = b;
    c[3] = step;
    Aligned r = align(a, c, pose);
    EXPECT_EQ(r.rc, 13) << int(step);
    EXPECT_EQ(r.count, 0u);
    for (uint16_t v : r.values) EXPECT_EQ(v, 0);
    EXPECT_EQ(r.pose.angle, pose.angle);
    EXPECT_EQ(r.pose.x, pose.x);
    r = align(c, c, pose);
    EXPECT_EQ(r.rc, step ? 0 : 13);
  }
  // Broken templates: the decoder's code.
  Bytes bad = b;
  bad[0] = 0;
  EXPECT_EQ(align(a, bad, pose).rc, 3);
  EXPECT_EQ(align(Bytes(a.begin(), a.begin() + 20), b, pose).rc, 3);
  // Fewer pairs than asked for: all values 0, count 27, the pose still refined.
  qmx_spectral_alignment_params p = qmx_spectral_alignment_default_params();
  p.min_pairs = 5000;
  Aligned r = align(a, b, pose_of(0, 0, 0), &p);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.count, 27u);
  for (uint16_t v : r.values) EXPECT_EQ(v, 0);
  // Empty maps meet nothing but still answer.
  const Bytes empty = synthetic_map(f, 0, 400, 400, {8, 8, 0, 0});
  r = align(empty, empty, pose_of(5, 1, 2));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.values[1], 0);
}

// The search's correlation of two canvases against a plain transcription of
// its sum, pair count and score: random canvases (junk in the column padding
// and the slack, entries with an empty frequency), random boxes and offsets,
// rows shorter and longer than a vector.
TEST(SpectralAlign, CanvasCorrelationMatchesThePlainSum) {
  std::mt19937 rng(23);
  auto canvas = [&](int32_t rows, int32_t cols, std::vector<uint8_t>* pixels) {
    pixels->resize(qmx_spectral_canvas_bytes(rows, cols));
    const bool close = rng() % 2;
    for (uint8_t& v : *pixels) v = static_cast<uint8_t>(close ? 100 + rng() % 24 : rng());
    for (size_t i = pixels->size() / 2; i < pixels->size(); ++i)
      if (rng() % 5 == 0) (*pixels)[i] = 0;
    return imk_image{pixels->data(), rows, cols, 2, static_cast<int32_t>(qmx_spectral_canvas_stride(cols))};
  };
  auto box = [&](int32_t rows, int32_t cols) {
    const int32_t r0 = static_cast<int32_t>(rng() % rows), c0 = static_cast<int32_t>(rng() % cols);
    return qmx_spectral_box{r0, c0, r0 + static_cast<int32_t>(rng() % (rows - r0)),
                            c0 + static_cast<int32_t>(rng() % (cols - c0))};
  };
  auto at = [](const imk_image& c, int plane, int32_t row, int32_t col) -> int {
    return c.pixels[(static_cast<size_t>(plane) * c.rows + row) * c.stride + col];
  };
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint8_t> fixed_pixels, moved_pixels;
    const int32_t fr = 1 + static_cast<int32_t>(rng() % 40), fc = 1 + static_cast<int32_t>(rng() % 40);
    const int32_t side = 1 + static_cast<int32_t>(rng() % 45);
    const imk_image fixed = canvas(fr, fc, &fixed_pixels), moved = canvas(side, side, &moved_pixels);
    const qmx_spectral_box fb = box(fr, fc), mb = box(side, side);
    qmx_spectral_setup setup{};
    setup.side = side;
    setup.centre_x = static_cast<int32_t>(rng() % 9) - 4;
    setup.centre_y = static_cast<int32_t>(rng() % 9) - 4;
    qmx_spectral_search_pose pose{0, static_cast<int32_t>(rng() % 1024) - 512, static_cast<int32_t>(rng() % 1024) - 512,
                                  -1, -1};
    qmx_spectral_map_correlate(&fixed, &fb, &moved, &mb, &pose, &setup);

    const int32_t ox = static_cast<int32_t>(std::floor(pose.x / 32.0)) + setup.centre_x;
    const int32_t oy = static_cast<int32_t>(std::floor(pose.y / 32.0)) + setup.centre_y;
    uint64_t sum = 0, n = 0;
    for (int32_t i = std::max(fb.first_row, mb.first_row + oy); i <= std::min(fb.last_row, mb.last_row + oy); ++i) {
      for (int32_t k = std::max(fb.first_col, mb.first_col + ox); k <= std::min(fb.last_col, mb.last_col + ox); ++k) {
        const int ff = at(fixed, 1, i, k), mf = at(moved, 1, i - oy, k - ox);
        if (!ff || !mf) continue;
        const int around = ((at(fixed, 0, i, k) - at(moved, 0, i - oy, k - ox)) % 256 + 256) % 256;
        sum += static_cast<uint64_t>(std::max(0, 21 - std::abs(ff - mf)) * std::max(0, 21 - std::min(around, 256 - around)));
        ++n;
      }
    }
    int64_t score = 0;
    if (n) {
      const double f = static_cast<double>(std::max<uint64_t>(n, 20));
      const auto w = static_cast<int64_t>(std::sqrt(59.0 * std::floor(std::sqrt(4096.0 * f))));
      score = std::min<int64_t>(INT32_MAX, w * static_cast<int64_t>((sum * 32768 / (441 * static_cast<uint64_t>(f))) >> 1));
    }
    ASSERT_EQ(pose.pairs, static_cast<int32_t>(n)) << "trial " << trial;
    ASSERT_EQ(pose.score, score) << "trial " << trial;
  }
}

// The moved map's canvas at a pose, entry by entry as a plain transcription
// in 64 bits: each canvas entry's centre turned back into the map's grid
// (1/2^18 block), rounded halves away from zero, the block's orientation
// turned by the angle and its period where the block is present. Random
// poses, and quarter turns at every sub-block offset, whose points fall
// exactly on the halves between blocks.
TEST(SpectralAlign, RenderedMapMatchesATranscription) {
  std::mt19937 rng(61);
  const qmx_spectral_alignment_params params = qmx_spectral_alignment_default_params();
  for (int trial = 0; trial < 60 + 4 * 32; ++trial) {
    qmx_feature_map map{};
    map.block_rows = static_cast<uint8_t>(1 + rng() % (trial < 50 ? 40 : 255));
    map.block_cols = static_cast<uint8_t>(1 + rng() % (trial < 50 ? 40 : 255));
    // Now and then a map without rows or without columns: nothing to render.
    if (trial % 23 == 5) map.block_rows = 0;
    if (trial % 23 == 11) map.block_cols = 0;
    std::vector<uint8_t> blocks(static_cast<size_t>(map.block_rows) * map.block_cols * QMX_FEATURE_BLOCK_BYTES);
    for (size_t i = 0; i < blocks.size(); ++i) {
      blocks[i] = static_cast<uint8_t>(i % QMX_FEATURE_BLOCK_BYTES == QMX_FEATURE_PRESENCE ? rng() % 4 != 0 : rng());
    }
    map.blocks = blocks.data();
    qmx_spectral_setup setup;
    qmx_spectral_pose_setup(&map, &map, &params, &setup);
    if (setup.side <= 0) continue;
    qmx_spectral_search_pose pose{static_cast<int32_t>(rng() % 512) - 256, static_cast<int32_t>(rng() % 4096) - 2048,
                                  static_cast<int32_t>(rng() % 4096) - 2048, 0, 0};
    if (trial >= 60) {
      static constexpr int32_t kTurns[4] = {0, 64, 128, -64};
      pose = {kTurns[(trial - 60) / 32], (trial - 60) % 32, 31 - (trial - 60) % 32, 0, 0};
    }
    std::vector<uint8_t> pixels(qmx_spectral_canvas_bytes(setup.side, setup.side) + 1);
    imk_image canvas{pixels.data(), 0, 0, 0, 0};
    qmx_spectral_box box;
    qmx_spectral_render_map(&map, &canvas, &pose, &setup, &box);
    // A window rendering (every third trial the whole canvas, else a random
    // window, sometimes reaching past the canvas or empty) carries the same
    // entries inside the window and zeros outside it.
    std::vector<uint8_t> window_pixels(pixels.size(), 0xA5);
    imk_image window_canvas{window_pixels.data(), 0, 0, 0, 0};
    const int32_t s3 = setup.side + 3;
    qmx_spectral_box window{0, 0, setup.side - 1, setup.side - 1};
    if (trial % 3) {
      window = {static_cast<int32_t>(rng() % s3) - 2, static_cast<int32_t>(rng() % s3) - 2,
                static_cast<int32_t>(rng() % s3) - 1, static_cast<int32_t>(rng() % s3) - 1};
    }
    qmx_spectral_box window_box;
    qmx_spectral_render_window(&map, &window_canvas, &pose, &setup, &window, &window_box);
    EXPECT_EQ(window_box.first_row, 0);
    EXPECT_EQ(window_box.last_col, setup.side - 1);

    const int64_t c = qmx_cos14_(128 * pose.angle) / 4, sn = qmx_sin14_(128 * pose.angle) / 4;
    const int64_t side = setup.side, sx = pose.x & 31, sy = pose.y & 31;
    const size_t stride = qmx_spectral_canvas_stride(setup.side);
    auto round18 = [](int64_t v) { return (v + (int64_t{1} << 17) - (v < 0 ? 1 : 0)) >> 18; };
    for (int64_t i = 0; i < side; ++i) {
      for (int64_t j = 0; j < side; ++j) {
        const int64_t ux = 64 * j - 32 * (side - 1) - setup.half_x - 2 * sx;
        const int64_t uy = 64 * i - 32 * (side - 1) - setup.half_y - 2 * sy;
        const int64_t px = round18(c * ux + sn * uy + ((32 * int64_t{map.block_cols - 1}) << 12));
        const int64_t py = round18(-sn * ux + c * uy + ((32 * int64_t{map.block_rows - 1}) << 12));
        uint8_t o = 0, f = 0;
        if (px >= 0 && px < map.block_cols && py >= 0 && py < map.block_rows) {
          const uint8_t* b = &blocks[static_cast<size_t>(py * map.block_cols + px) * QMX_FEATURE_BLOCK_BYTES];
          if (b[QMX_FEATURE_PRESENCE]) {
            o = static_cast<uint8_t>(b[0] + (pose.angle & 255));
            f = b[1];
          }
        }
        ASSERT_EQ(pixels[i * stride + j], o) << "trial " << trial << " at " << i << "," << j;
        ASSERT_EQ(pixels[(side + i) * stride + j], f) << "trial " << trial << " at " << i << "," << j;
        const bool inside = i >= window.first_row && i <= window.last_row && j >= window.first_col &&
                            j <= window.last_col;
        ASSERT_EQ(window_pixels[i * stride + j], inside ? o : 0) << "trial " << trial << " at " << i << "," << j;
        ASSERT_EQ(window_pixels[(side + i) * stride + j], inside ? f : 0) << "trial " << trial;
      }
    }
  }
}

// A packed map rendered again and again (as a search does, the turn changing
// between renderings and coming back) gives the canvas the map itself gives,
// onto a canvas holding an earlier rendering: every byte alike, blocks
// without a peak (some whole rows of them, or all) rendering as 0.
TEST(SpectralAlign, PackedRenderingsMatchTheMapsOwn) {
  std::mt19937 rng(41);
  struct Shape {
    int rows, cols;
    int absent_in;  // one block in absent_in has no peak (1: none has)
  };
  const Shape shapes[] = {{37, 16, 5}, {16, 37, 3}, {1, 1, 2}, {3, 50, 4}, {50, 3, 1}, {21, 18, 7}, {0, 9, 2}};
  for (const Shape& sh : shapes) {
    qmx_feature_map map{};
    map.block_rows = static_cast<uint8_t>(sh.rows);
    map.block_cols = static_cast<uint8_t>(sh.cols);
    std::vector<uint8_t> blocks(static_cast<size_t>(sh.rows) * sh.cols * QMX_FEATURE_BLOCK_BYTES);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const bool presence = i % QMX_FEATURE_BLOCK_BYTES == QMX_FEATURE_PRESENCE;
      blocks[i] = static_cast<uint8_t>(presence ? rng() % sh.absent_in != 0 : rng());
    }
    map.blocks = blocks.data();
    qmx_spectral_alignment_params params = qmx_spectral_alignment_default_params();
    qmx_spectral_setup setup;
    qmx_spectral_pose_setup(&map, &map, &params, &setup);
    if (setup.side <= 0) setup.side = 4;  // a map without rows: a canvas of its own
    std::vector<uint8_t> memory(qmx_spectral_packed_bytes(&map) + 2);
    qmx_spectral_packed_map packed;
    qmx_spectral_pack_map(&map, memory.data(), &packed);
    const size_t bytes = qmx_spectral_canvas_bytes(setup.side, setup.side);
    std::vector<uint8_t> mine(bytes, 0xAB), theirs(bytes);
    for (int k = 0; k < 24; ++k) {
      // Turns about 0 (the search's), wrapping below 0 and past a half turn.
      static constexpr int32_t kAngles[6] = {0, 3, -2, 3, 300, -7};
      qmx_spectral_search_pose pose{k < 6 ? kAngles[k] : static_cast<int32_t>(rng() % 1024) - 512,
                                    static_cast<int32_t>(rng() % 512) - 256, static_cast<int32_t>(rng() % 512) - 256,
                                    0, 0};
      qmx_spectral_box window;
      if (k % 3 == 0) {
        window = {0, 0, setup.side - 1, setup.side - 1};
      } else {
        qmx_spectral_search_window(&pose, static_cast<int32_t>(rng() % 128), &setup, &window);
      }
      imk_image a{mine.data(), 0, 0, 0, 0}, b{theirs.data(), 0, 0, 0, 0};
      qmx_spectral_box box_a, box_b;
      qmx_spectral_render_packed(&map, &packed, &a, &pose, &setup, &window, &box_a);
      qmx_spectral_render_window(&map, &b, &pose, &setup, &window, &box_b);
      ASSERT_EQ(mine, theirs) << sh.rows << "x" << sh.cols << " rendering " << k;
      EXPECT_TRUE(a.rows == b.rows && a.cols == b.cols && a.stride == b.stride &&
                  a.bytes_per_pixel == b.bytes_per_pixel);
      EXPECT_TRUE(box_a.first_row == box_b.first_row && box_a.first_col == box_b.first_col &&
                  box_a.last_row == box_b.last_row && box_a.last_col == box_b.last_col);
    }
  }
}

// The search renders only the window of the moved canvas that its poses can
// compare: at every whole-block and sub-block offset within the range of the
// start (its corners included), a windowed canvas correlates exactly as the
// whole canvas. Maps of unlike shapes (a narrow fixed map under a square
// canvas of a tall one, and the other way round), starts far off the centre
// and ranges beyond the maps.
TEST(SpectralAlign, SearchWindowHoldsEveryEntryItsPosesCompare) {
  std::mt19937 rng(29);
  struct Case {
    int rows1, cols1, rows2, cols2;  // moved, fixed
    int32_t range;
  };
  const Case cases[] = {{37, 16, 37, 16, 96}, {16, 37, 37, 16, 96}, {37, 16, 12, 40, 96}, {9, 9, 40, 6, 64},
                        {30, 30, 5, 5, 32},   {20, 8, 20, 8, 0},    {3, 50, 50, 3, 160}, {1, 1, 1, 1, 96}};
  auto random_map = [&](int rows, int cols, std::vector<uint8_t>* blocks) {
    qmx_feature_map m{};
    m.block_rows = static_cast<uint8_t>(rows);
    m.block_cols = static_cast<uint8_t>(cols);
    blocks->resize(static_cast<size_t>(rows) * cols * QMX_FEATURE_BLOCK_BYTES);
    for (size_t i = 0; i < blocks->size(); ++i) {
      const bool presence = i % QMX_FEATURE_BLOCK_BYTES == QMX_FEATURE_PRESENCE;
      (*blocks)[i] = static_cast<uint8_t>(presence ? rng() % 5 != 0 : 100 + rng() % 30);
    }
    m.blocks = blocks->data();
    return m;
  };
  for (const Case& c : cases) {
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<uint8_t> b1, b2;
      const qmx_feature_map moved = random_map(c.rows1, c.cols1, &b1), fixed = random_map(c.rows2, c.cols2, &b2);
      qmx_spectral_alignment_params p = qmx_spectral_alignment_default_params();
      p.offset_range = static_cast<uint16_t>(c.range);
      qmx_spectral_setup setup;
      qmx_spectral_pose_setup(&fixed, &moved, &p, &setup);
      ASSERT_GT(setup.side, 0);
      // Starts about the centres (where the window's edges cut through the
      // canvas), the last trial far off.
      const int32_t reach = 32 * (trial < 5 ? setup.side / 2 + 3 : setup.side + c.rows2 + c.cols2);
      const qmx_spectral_search_pose start{static_cast<int32_t>(rng() % 64) - 32,
                                           static_cast<int32_t>(rng() % (2 * reach)) - reach,
                                           static_cast<int32_t>(rng() % (2 * reach)) - reach, 0, 0};
      qmx_spectral_box window;
      qmx_spectral_search_window(&start, c.range, &setup, &window);
      std::vector<uint8_t> fixed_pixels(qmx_spectral_canvas_bytes(c.rows2, c.cols2));
      std::vector<uint8_t> whole_pixels(qmx_spectral_canvas_bytes(setup.side, setup.side));
      std::vector<uint8_t> window_pixels(whole_pixels.size());
      imk_image fc{fixed_pixels.data(), 0, 0, 0, 0}, wc{whole_pixels.data(), 0, 0, 0, 0};
      imk_image vc{window_pixels.data(), 0, 0, 0, 0};
      qmx_spectral_box fb, wb, vb;
      qmx_spectral_render_fixed(&fixed, &fc, &fb);
      for (int k = 0; k < 40; ++k) {
        const int32_t dx = k < 4 ? (k % 2 ? c.range : -c.range) : static_cast<int32_t>(rng() % (2 * c.range + 1)) - c.range;
        const int32_t dy = k < 4 ? (k / 2 ? c.range : -c.range) : static_cast<int32_t>(rng() % (2 * c.range + 1)) - c.range;
        qmx_spectral_search_pose whole{start.angle + static_cast<int32_t>(rng() % 15) - 7, start.x + dx, start.y + dy,
                                       0, 0};
        qmx_spectral_search_pose windowed = whole;
        qmx_spectral_render_map(&moved, &wc, &whole, &setup, &wb);
        qmx_spectral_render_window(&moved, &vc, &windowed, &setup, &window, &vb);
        qmx_spectral_map_correlate(&fc, &fb, &wc, &wb, &whole, &setup);
        qmx_spectral_map_correlate(&fc, &fb, &vc, &vb, &windowed, &setup);
        ASSERT_EQ(windowed.pairs, whole.pairs) << c.rows1 << "x" << c.cols1 << " pose " << k;
        ASSERT_EQ(windowed.score, whole.score) << c.rows1 << "x" << c.cols1 << " pose " << k;
      }
    }
  }
}

TEST(SpectralAlign, MediansOfWorkedHistograms) {
  uint32_t h[22] = {};
  EXPECT_EQ(qmx_histogram_median16(h), 0u);
  h[0] = 10;
  EXPECT_EQ(qmx_histogram_median16(h), 16u * 5 / 10);  // (10 div 2 - 0) of 10 in bin 0
  h[21] = 7;
  h[0] = 0;
  EXPECT_EQ(qmx_histogram_median16(h), 16 * 21 + 16 * 3 / 7);
  uint32_t g[22] = {};
  g[2] = 4, g[5] = 4;  // T = 8: half 4 reached in bin 2, 16 (4 - 0) / 4 = 16
  EXPECT_EQ(qmx_histogram_median16(g), 16u * 2 + 16);
}

TEST(SpectralAlign, OutOfMemoryLeavesThePoseAlone) {
  const fp::test::SpectralFinger f;
  const Bytes a = synthetic_map(f, 4, 6, -3, {20, 20, 0, 0});
  const Bytes b = synthetic_map(f, 0, 0, 0, {20, 22, 0, 0});
  Aligned r;
  const qmx_spectral_pose hint = pose_of(2, 6, -3);
  Decoded second(b);
  // From the bytes: two maps, the fixed canvas and the cache; with the
  // second map decoded beforehand one map fewer.
  for (const qmx_feature_map* given : {static_cast<const qmx_feature_map*>(nullptr),
                                       static_cast<const qmx_feature_map*>(second.m)}) {
    int failures = fp::test::sweep_allocation_failures(
        [&] {
          r = align_one(a, b, hint, nullptr, given);
          return r.rc;
        },
        [&](int n, int rc) {
          EXPECT_EQ(rc, 9) << n;
          EXPECT_EQ(r.count, 0u);
          for (uint16_t v : r.values) EXPECT_EQ(v, 0);
          EXPECT_EQ(r.pose.angle, hint.angle);
          EXPECT_EQ(r.pose.x, hint.x);
          EXPECT_EQ(r.pose.y, hint.y);
        });
    EXPECT_EQ(failures, given ? 3 : 4);
    EXPECT_EQ(r.rc, 0);
  }
}

}  // namespace
