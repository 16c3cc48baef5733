// Relative finger motion: the block matcher on made-up navigation images (the
// shift, the significance boundary), and finger moves scripted on the board.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "module_fixture.h"
#include "sim/fp_sim.h"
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
  // A flat image with one bright pixel, moved by (1, 2), everything 1 brighter:
  // the best difference is the 24 x 24 block's 576, the zero-shift ones
  // 574 + 2A. The shift counts from 1.3 times the best on: A = 88 (ratio
  // 1302) reports it, A = 87 (ratio 1298) does not.
  vorantis_device_t d = device_0415();
  for (int a : {87, 88}) {
    std::vector<uint8_t> prev(kW * kH, 100);
    prev[30 * kW + 20] = static_cast<uint8_t>(100 + a);
    std::vector<uint8_t> next(kW * kH, 101);
    next[31 * kW + 22] = static_cast<uint8_t>(101 + a);
    int32_t dx = 0;
    int32_t dy = 0;
    ASSERT_EQ(0, vorantis_motion_match(&d, prev.data(), next.data(), &dx, &dy));
    EXPECT_EQ(a == 88 ? 2 : 0, dx) << a;
    EXPECT_EQ(a == 88 ? 1 : 0, dy) << a;
  }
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
