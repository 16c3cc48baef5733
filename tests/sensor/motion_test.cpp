// Relative finger motion: the block matcher on made-up navigation images (the
// shift, the significance boundary), and finger moves scripted on the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "module_fixture.h"
#include "sim/fp_sim.h"
#include "tee/spi.h"
#include "vorantisdevice.h"

namespace fp::test {
namespace {

// A device record of the 112 x 88 sensor as far as the matcher reads it.
vorantis_device_t device_0415() {
  vorantis_device_t d{};
  d.geometry = vorantis_geometry_t{88, 112, 508, 8, 1, 0};
  const uint16_t nav[5] = {10, 6, 8, 44, 56};
  memcpy(d.nav_params, nav, sizeof nav);
  return d;
}

constexpr int kW = 44;
constexpr int kH = 56;

std::vector<uint8_t> texture(uint32_t seed) {
  std::vector<uint8_t> img(kW * kH);
  uint32_t x = seed;
  for (auto& p : img) {
    x = x * 1103515245u + 12345u;
    p = static_cast<uint8_t>(60 + (x >> 16) % 120);
  }
  return img;
}

// `img` with its content moved by (dy rows, dx columns); uncovered pixels 100.
std::vector<uint8_t> moved(const std::vector<uint8_t>& img, int dy, int dx) {
  std::vector<uint8_t> out(img.size(), 100);
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      int sr = r - dy;
      int sc = c - dx;
      if (sr >= 0 && sr < kH && sc >= 0 && sc < kW) out[r * kW + c] = img[sr * kW + sc];
    }
  }
  return out;
}

TEST(MotionMatch, FindsTheShift) {
  vorantis_device_t d = device_0415();
  std::vector<uint8_t> a = texture(7);
  struct {
    int dy, dx;
  } cases[] = {{0, 0}, {1, 2}, {-3, 1}, {7, -6}, {-8, 6}, {4, 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> b = moved(a, c.dy, c.dx);
    int32_t dx = 99;
    int32_t dy = 99;
    ASSERT_EQ(0, vorantis_motion_match(&d, a.data(), b.data(), &dx, &dy));
    EXPECT_EQ(c.dx, dx) << c.dy << "," << c.dx;
    EXPECT_EQ(c.dy, dy) << c.dy << "," << c.dx;
  }
}

TEST(MotionMatch, ShiftMustBeSignificant) {
  // A flat image with k bright pixels of height A, moved by (1 row, 2
  // columns) and everything d brighter: the best difference is the 24 x 24
  // block's 576 d, the zero-shift ones 576 d - 2 k d + 2 k A. The shift
  // counts from 1.3 times the best on.
  vorantis_device_t d = device_0415();
  struct {
    int d, k, a;
    bool reported;  // ratio
  } cases[] = {
      {1, 1, 87, false},  // 1298
      {1, 1, 88, true},   // 1302
      {5, 8, 58, false},  // 1294
      {5, 8, 59, true},   // exactly 1300
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> prev(kW * kH, 100);
    std::vector<uint8_t> next(kW * kH, static_cast<uint8_t>(100 + c.d));
    for (int p = 0; p < c.k; ++p) {
      const int r = 24 + 4 * (p / 2);
      const int col = 14 + 8 * (p % 2);
      prev[r * kW + col] = static_cast<uint8_t>(100 + c.a);
      next[(r + 1) * kW + col + 2] = static_cast<uint8_t>(100 + c.d + c.a);
    }
    int32_t dx = 0;
    int32_t dy = 0;
    ASSERT_EQ(0, vorantis_motion_match(&d, prev.data(), next.data(), &dx, &dy));
    EXPECT_EQ(c.reported ? 2 : 0, dx) << c.d << " " << c.k << " " << c.a;
    EXPECT_EQ(c.reported ? 1 : 0, dy) << c.d << " " << c.k << " " << c.a;
  }
}

// The matcher as navigation is described, by brute force over its whole
// search range in double precision; a candidate whose block would leave the
// navigation image (half the sensor's rows and columns) is passed over.
void reference_match(const vorantis_device_t& d, const std::vector<uint8_t>& prev, const std::vector<uint8_t>& next,
                     int* dx, int* dy) {
  const int m = d.nav_params[0];
  const int sx = d.nav_params[1];
  const int sy = d.nav_params[2];
  const int w = d.nav_params[3];
  const int rows = d.geometry.height / 2;
  const int cols = d.geometry.width / 2;
  const int b = w - 2 * m;
  auto inside = [&](int i, int j) { return 20 + i >= 0 && 20 + i + b <= rows && m + j >= 0 && m + j + b <= cols; };
  auto sad = [&](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y, int i, int j) {
    double sum = 0;
    for (int r = 0; r < b; ++r) {
      for (int c = 0; c < b; ++c) {
        sum += std::fabs(static_cast<double>(x.at((20 + r) * w + m + c)) - y.at((20 + r + i) * w + m + c + j));
      }
    }
    return sum;
  };
  double best = 25500;
  double z1 = 0;
  double z2 = 0;
  *dx = 0;
  *dy = 0;
  for (int i = -sy; i < sy; ++i) {
    for (int j = -sx; j <= sx; ++j) {
      if (!inside(i, j)) continue;
      double s1 = sad(prev, next, i, j);
      if (s1 < best) {
        best = s1;
        *dx = j;
        *dy = i;
      }
      double s2 = sad(next, prev, i, j);
      if (s2 < best) {
        best = s2;
        *dx = -j;
        *dy = -i;
      }
      if (i == 0 && j == 0) {
        z1 = s1;
        z2 = s2;
      }
    }
  }
  if ((*dx != 0 || *dy != 0) && best != 0 && std::floor(std::max(z1, z2) * 1000 / best) < 1300) {
    *dx = 0;
    *dy = 0;
  }
}

TEST(MotionMatch, AgreesWithBruteForceOnEveryNavigatingGeometry) {
  // Textured images moved by shifts inside and beyond the search range, with
  // noise from none to as strong as the texture, so that both clear and
  // insignificant moves occur. The images have exactly the size the chip
  // delivers: the sanitizers see any access past them.
  struct {
    uint16_t width, height;
    uint16_t nav[5];
  } geometries[] = {
      {88, 112, {10, 6, 8, 44, 56}},
      {64, 150, {10, 6, 8, 32, 75}},
      {56, 64, {10, 6, 8, 28, 32}},
  };
  uint32_t x = 12345;
  auto next_random = [&x](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  int reported = 0;
  int suppressed = 0;
  for (const auto& g : geometries) {
    vorantis_device_t d{};
    d.geometry = vorantis_geometry_t{g.width, g.height, 508, 8, 1, 0};
    memcpy(d.nav_params, g.nav, sizeof g.nav);
    const int cols = g.width / 2;
    const int rows = g.height / 2;
    for (int trial = 0; trial < 60; ++trial) {
      // Smooth texture: a sum of a few random waves.
      std::vector<uint8_t> prev(static_cast<size_t>(rows) * cols);
      std::vector<uint8_t> next(prev.size());
      const double fx = 0.3 + next_random(100) / 100.0;
      const double fy = 0.3 + next_random(100) / 100.0;
      const double phase = next_random(628) / 100.0;
      const int shift_y = static_cast<int>(next_random(21)) - 10;
      const int shift_x = static_cast<int>(next_random(17)) - 8;
      const int noise = static_cast<int>(next_random(5)) * 12;
      auto scene = [&](int r, int c) {
        return 128 + 50 * std::sin(fx * c + phase) * std::cos(fy * r) + 20 * std::sin(0.7 * (r + c));
      };
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
          auto noisy = [&](double v) {
            int n = noise == 0 ? 0 : static_cast<int>(next_random(2 * noise + 1)) - noise;
            return static_cast<uint8_t>(std::clamp(static_cast<int>(v) + n, 0, 255));
          };
          prev[r * cols + c] = noisy(scene(r, c));
          next[r * cols + c] = noisy(scene(r - shift_y, c - shift_x));
        }
      }
      int want_x = 0;
      int want_y = 0;
      reference_match(d, prev, next, &want_x, &want_y);
      int32_t got_x = 99;
      int32_t got_y = 99;
      ASSERT_EQ(0, vorantis_motion_match(&d, prev.data(), next.data(), &got_x, &got_y));
      EXPECT_EQ(want_x, got_x) << g.width << "x" << g.height << " trial " << trial;
      EXPECT_EQ(want_y, got_y) << g.width << "x" << g.height << " trial " << trial;
      if (want_x != 0 || want_y != 0) ++reported;
      if ((want_x == 0 && want_y == 0) && (shift_x != 0 || shift_y != 0)) ++suppressed;
    }
  }
  // The cases reach both reported moves and moves that are not reported.
  EXPECT_GT(reported, 0);
  EXPECT_GT(suppressed, 0);
}

TEST(MotionMatch, GeometriesThatCannotNavigate) {
  // 192 x 56: the parameters describe an 80-wide image, the chip delivers 28.
  vorantis_device_t d{};
  d.geometry = vorantis_geometry_t{56, 192, 508, 8, 1, 0};
  const uint16_t nav[5] = {24, 4, 8, 80, 80};
  memcpy(d.nav_params, nav, sizeof nav);
  std::vector<uint8_t> img(28 * 96, 100);
  int32_t dx = 5;
  int32_t dy = 5;
  EXPECT_EQ(-1, vorantis_motion_match(&d, img.data(), img.data(), &dx, &dy));
  EXPECT_EQ(0, dx);
  EXPECT_EQ(0, dy);
}

class Motion : public ModuleTest {
 protected:
  // The same touch of one finger at another place.
  void place(int32_t x_um, int32_t y_um) { ModuleTest::place(42, x_um, y_um); }
};

TEST_F(Motion, ScriptedMovesGiveTheirSteps) {
  open(0x0415, 0x31);
  place(0, 0);
  int32_t x = 9;
  int32_t y = 9;
  ASSERT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 0));  // against the empty frame
  // One navigation pixel is two sensor pixels of 50 um.
  struct {
    int32_t x_um, y_um;
    int dx, dy;
  } steps[] = {{200, 100, 2, 1}, {200, 100, 0, 0}, {-100, 400, -3, 3}, {-100, -300, 0, -7}};
  for (const auto& s : steps) {
    place(s.x_um, s.y_um);
    ASSERT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 0));
    EXPECT_EQ(s.dx, x) << s.x_um << "," << s.y_um;
    EXPECT_EQ(s.dy, y) << s.x_um << "," << s.y_um;
  }
}

TEST_F(Motion, FlagAndLiftAndSwitch) {
  open(0x0415, 0x31);
  place(0, 0);
  int32_t x = 9;
  int32_t y = 9;
  ASSERT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 0));
  // Bit 0 of the flag: no motion reported, but the image advances.
  place(200, 100);
  EXPECT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 3));
  EXPECT_EQ(0, x);
  EXPECT_EQ(0, y);
  EXPECT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 2));  // flag 2 counts as 0
  EXPECT_EQ(0, x);
  EXPECT_EQ(0, y);

  // The finger leaves: -3, no capture, and the next image goes into the
  // second frame again.
  fp_sim_lift_finger();
  uint32_t frames = fp_sim_frames_captured();
  tee_log_clear();
  EXPECT_EQ(-3, fp_sensormodule_GetRelativeCoords(&x, &y, 0));
  EXPECT_EQ(1u, logged("finger have leave the sensor!, stop update gesture state."));
  EXPECT_EQ(frames, fp_sim_frames_captured());
  place(0, 0);
  ASSERT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 0));
  vorantis_device_t* d = fp_sensormodule_device();
  std::vector<uint8_t> second(d->nav_frame[1].pixels, d->nav_frame[1].pixels + d->nav_frame[1].capacity);
  EXPECT_EQ(0, memcmp(second.data(), d->frame.pixels, second.size()));

  // With the configuration's switch off nothing is captured.
  fp_config->rel_motion_enable = 0;
  frames = fp_sim_frames_captured();
  place(400, 0);
  EXPECT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 0));
  EXPECT_EQ(0, x);
  EXPECT_EQ(frames, fp_sim_frames_captured());

  // A zone query that fails counts as no finger.
  fp_config->rel_motion_enable = 1;
  tee_spi_fail_transfer(1, 1000, -7);
  x = 9;
  EXPECT_EQ(-3, fp_sensormodule_GetRelativeCoords(&x, &y, 0));
  EXPECT_EQ(0, x);
  tee_spi_reset();
}

TEST_F(Motion, EveryGeometryStaysInsideItsImages) {
  struct {
    uint16_t hw_id;
    bool navigates;
  } chips[] = {{0x0423, true}, {0x0422, true}, {0x0434, false}};
  for (const auto& c : chips) {
    open(c.hw_id, 5);
    place(0, 0);
    int32_t x = 9;
    int32_t y = 9;
    ASSERT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 0)) << std::hex << c.hw_id;
    place(200, 200);
    ASSERT_EQ(0, fp_sensormodule_GetRelativeCoords(&x, &y, 0)) << std::hex << c.hw_id;
    EXPECT_EQ(c.navigates ? 2 : 0, x) << std::hex << c.hw_id;
    EXPECT_EQ(c.navigates ? 2 : 0, y) << std::hex << c.hw_id;
    fp_sim_lift_finger();
  }
}

}  // namespace
}  // namespace fp::test
