// Dead-pixel and check-board tests: the search and the zone rules on made-up
// images, and the whole test against stuck pixels placed on the board.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "module_fixture.h"
#include "sim/fp_sim.h"
#include "tee/heap.h"
#include "test_support.h"
#include "vorantisdevice.h"

namespace fp::test {
namespace {

// A check-board image: phase A (row and column of equal parity) at `a`, phase B at `b`.
std::vector<uint8_t> board_image(uint32_t rows, uint32_t cols, uint8_t a, uint8_t b) {
  std::vector<uint8_t> img(rows * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) img[r * cols + c] = ((r + c) & 1) == 0 ? a : b;
  }
  return img;
}

class DeadPixels : public SensorTest {};

TEST_F(DeadPixels, PhasesMustDifferByTen) {
  std::vector<uint8_t> map(112 * 88);
  struct {
    uint8_t a, b;
    int result;
  } cases[] = {{120, 120, 1}, {120, 111, 1}, {120, 110, 0}, {170, 85, 0}};
  for (const auto& c : cases) {
    tee_log_clear();
    std::vector<uint8_t> img = board_image(112, 88, c.a, c.b);
    EXPECT_EQ(c.result, vorantis_check_for_deadPixels(img.data(), map.data(), 112, 88)) << int(c.b);
    EXPECT_EQ(c.result == 1 ? 1u : 0u, logged("Too small differance between white and black")) << int(c.b);
  }
  // Rows and columns count modulo 256: no pixel at all has no means to compare.
  std::vector<uint8_t> img = board_image(112, 88, 170, 85);
  EXPECT_EQ(0, vorantis_check_for_deadPixels(img.data(), map.data(), 112 + 256, 88));
  EXPECT_EQ(-22, vorantis_check_for_deadPixels(img.data(), map.data(), 256, 88));
  EXPECT_EQ(-22, vorantis_check_for_deadPixels(img.data(), map.data(), 112, 0));
}

TEST_F(DeadPixels, ThresholdAndCountLimits) {
  // The threshold is the configuration's (40 by default).
  std::vector<uint8_t> img = board_image(112, 88, 170, 85);
  std::vector<uint8_t> map(112 * 88, 0);
  // Phase A (row + column even) averages 169 with this pixel: deviation 40 is not dead.
  img[5 * 88 + 7] = 129;
  img[6 * 88 + 9] = 85 + 41;  // phase B stays at 85: deviation 41 is dead
  ASSERT_EQ(0, vorantis_check_for_deadPixels(img.data(), map.data(), 112, 88));
  EXPECT_EQ(0, map[5 * 88 + 7]);
  EXPECT_EQ(1, map[6 * 88 + 9]);
  EXPECT_EQ(1u, logged("vorantis_check_for_deadPixels: Dead pixel found @ imgXY[9, 6] dev2:41 "));

  // 300 dead pixels pass, 301 fail with the summary; the listing stops at 300.
  for (int dead : {300, 301}) {
    tee_log_clear();
    img = board_image(112, 88, 170, 85);
    std::fill(map.begin(), map.end(), 0);
    for (int k = 0; k < dead; ++k) img[k * 2] = 0;  // row 0, even columns: phase A
    int rc = vorantis_check_for_deadPixels(img.data(), map.data(), 112, 88);
    EXPECT_EQ(dead == 300 ? 0 : 301, rc);
    EXPECT_EQ(300u, logged("Dead pixel found @ "));
    EXPECT_EQ(dead == 300 ? 0u : 1u, logged("More dead pixels found... Not listing all, deadpixel num =301"));
  }
}

// Books `n` dead pixels inside zone `z` of a type, one after the other.
int book(uint32_t type, uint32_t width, uint32_t col, uint32_t row, int n, uint32_t* set, uint32_t* counts) {
  int rc = 0;
  for (int k = 0; k < n && rc == 0; ++k) {
    uint32_t index = (row + k / 8) * width + col + k % 8;
    rc = vorantis_check_dead_zone(width, index, type, set, counts);
  }
  return rc;
}

TEST_F(DeadPixels, SleepZonesAndBadZones) {
  struct {
    const char* what;
    uint32_t type;
    uint32_t width;
    std::vector<std::pair<uint32_t, uint32_t>> zones;  // (column, row) origins
    int per_zone;
    int result;
    const char* log;
  } cases[] = {
      {"type 6 sleep zone 5, 10 dead", 6, 88, {{40, 38}}, 10, 0, nullptr},
      {"type 6 sleep zone 5, 11 dead", 6, 88, {{40, 38}}, 11, -1, "vorantis deadpixel in sleep zone!!!"},
      {"type 6 zone 0, 11 dead", 6, 88, {{8, 10}}, 11, 0, nullptr},
      {"type 6 two bad zones", 6, 88, {{8, 10}, {8, 38}}, 11, 0, nullptr},
      {"type 6 three bad zones", 6, 88, {{8, 10}, {8, 38}, {72, 94}}, 11, -1,
       "vorantis checkboard  max_dead_zone_thod!!!:3"},
      {"type 8 sleep zone 7", 8, 64, {{24, 14}}, 11, -1, "vorantis deadpixel in sleep zone!!!"},
      {"type 9 sleep zone 6", 9, 56, {{24, 36}}, 11, -1, "vorantis deadpixel in sleep zone!!!"},
      {"type 2 sleep zone 4", 2, 160, {{56, 76}}, 11, -1, "vorantis deadpixel in sleep zone!!!"},
      {"type 4 has no zones", 4, 56, {{8, 10}, {8, 38}, {40, 94}}, 64, 0, nullptr},
  };
  for (const auto& c : cases) {
    tee_log_clear();
    uint32_t set = 0;
    uint32_t counts[12] = {};
    int rc = 0;
    for (const auto& z : c.zones) {
      rc = book(c.type, c.width, z.first, z.second, c.per_zone, &set, counts);
      if (rc != 0) break;
    }
    EXPECT_EQ(c.result, rc) << c.what;
    if (c.log != nullptr) {
      EXPECT_EQ(1u, logged(c.log)) << c.what;
    }
  }
  // The width counts modulo 256: 344 reads as 88 columns, 256 as none.
  uint32_t set = 0;
  uint32_t counts[12] = {};
  EXPECT_EQ(0, vorantis_check_dead_zone(344, 38 * 88 + 40, 6, &set, counts));
  EXPECT_EQ(1u << 5, set);
  EXPECT_EQ(-22, vorantis_check_dead_zone(256, 0, 6, &set, counts));
}

class CheckBoard : public ModuleTest {
 protected:
  // Patterns the chip was asked to draw, in order.
  static std::vector<std::string> patterns() {
    std::vector<std::string> out;
    for (const std::string& line : transcript()) {
      if (line.rfind("50 ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(CheckBoard, StuckPixelsOnTheBoardAreFound) {
  open(0x0415, 0x31);
  // Two stuck pixels outside every zone: tolerated, and listed where they are.
  ASSERT_EQ(0, fp_sim_add_stuck_pixel(3, 5, 0));
  ASSERT_EQ(0, fp_sim_add_stuck_pixel(100, 60, 255));
  EXPECT_EQ(0, fp_sensormodule_checkBoard(&info_));
  EXPECT_EQ(2u, logged("Dead pixel found @ ImgXY[5, 3]"));   // both patterns
  EXPECT_EQ(2u, logged("Dead pixel found @ ImgXY[60, 100]"));
  EXPECT_EQ((std::vector<std::string>{"50 AA 55", "50 55 AA"}), patterns());
}

TEST_F(CheckBoard, InverseRunsOnlyAfterThePositivePassed) {
  open(0x0415, 0x31);
  // Eleven stuck pixels in sleep zone 5 (columns 40 to 47, rows 38 to 45).
  for (int k = 0; k < 11; ++k) ASSERT_EQ(0, fp_sim_add_stuck_pixel(38 + k / 8, 40 + k % 8, k % 2 ? 0 : 255));
  const size_t live = tee_heap_live_count();
  EXPECT_EQ(-1, fp_sensormodule_checkBoard(&info_));
  EXPECT_EQ(live, tee_heap_live_count());  // the dead-pixel map is gone
  EXPECT_EQ(1u, logged("vorantis deadpixel in sleep zone!!!"));
  EXPECT_EQ(1u, logged("Dead pixel found in finger detect zone"));
  EXPECT_EQ(1u, logged("positive check board failed!"));
  EXPECT_EQ(0u, logged("inverse check board failed!"));
  EXPECT_EQ((std::vector<std::string>{"50 AA 55"}), patterns());
}

TEST_F(CheckBoard, EveryChipDrawsAndPassesItsPattern) {
  for (uint16_t hw_id : {0x0415, 0x0423, 0x0422}) {
    open(hw_id, 5);
    EXPECT_EQ(0, fp_sensormodule_checkBoard(&info_)) << std::hex << hw_id;
    EXPECT_EQ(2u, patterns().size()) << std::hex << hw_id;
  }
}

TEST_F(CheckBoard, NoMemoryForTheMap) {
  open(0x0415, 0x31);
  sweep_allocation_failures(
      [&] {
        tee_log_clear();
        return vorantis_device_check_board(device_, 0);
      },
      [](int n, int result) {
        EXPECT_EQ(-12, result) << "allocation " << n;
        EXPECT_EQ(1u, logged("checkboard test malloc failed!!")) << "allocation " << n;
      });
}

}  // namespace
}  // namespace fp::test
