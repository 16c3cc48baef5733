// The chip rows of the trusted application against what depends on them: the
// chip driver's and the device layer's tables built from them (checked
// against the tables as the interface gives them), the configuration set and
// the algorithm option row each row names, and the board's own chip table
// (same ids, kinds, sizes, revision byte and analogue front end as the
// calibration's rows), so that a chip added on one side only is caught; and
// the HAL's finger-up rule against what the driver arms on each chip.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "chip_kinds.h"
#include "fp/vorantis_chip_table.h"
#include "fp_algorithm.h"
#include "fp_ta_config.h"
#include "vorantis_cac.h"
#include "vorantis_chip.h"
#include "fp/vorantis_chip_table.h"
#include "sensor_fixture.h"
#include "vorantisdevice.h"

namespace {

// The device table as the device layer's interface lists it.
struct DeviceRow {
  uint32_t type;
  uint16_t hw_id;
  uint8_t rows, cols;
  uint16_t clock_word;
  uint16_t nav[5];
};
constexpr DeviceRow kDeviceRows[VORANTIS_DEVICE_ROWS] = {
    {2, 0x0431, 160, 160, 8000, {24, 4, 8, 80, 80}}, {3, 0x0432, 160, 160, 5000, {24, 4, 8, 80, 80}},
    {2, 0x0418, 160, 160, 8000, {24, 4, 8, 80, 80}}, {3, 0x0433, 160, 160, 5000, {24, 4, 8, 80, 80}},
    {4, 0x0434, 192, 56, 8000, {24, 4, 8, 80, 80}},  {5, 0x0435, 192, 56, 5000, {24, 4, 8, 80, 80}},
    {6, 0x0415, 112, 88, 5000, {10, 6, 8, 44, 56}},  {8, 0x0423, 150, 64, 5000, {10, 6, 8, 32, 75}},
    {9, 0x0422, 64, 56, 5000, {10, 6, 8, 28, 32}},
};

// The chip driver's table as its interface lists it (column unit 8, clock
// 8000 throughout).
struct DriverRow {
  int32_t type;
  uint16_t hw_id;
  uint8_t rows, cols;
};
constexpr DriverRow kDriverRows[] = {
    {2, 0x0418, 160, 160}, {3, 0x0433, 160, 160}, {4, 0x0434, 192, 56}, {5, 0x0435, 192, 56},
    {6, 0x0415, 112, 88},  {7, 0x0436, 112, 88},  {8, 0x0423, 150, 64}, {9, 0x0422, 64, 56},
};

TEST(ChipTable, TablesBuiltFromTheRowsAreTheSpecifiedOnes) {
  const vorantis_device_row_t* device = vorantis_device_table();
  for (uint32_t i = 0; i < VORANTIS_DEVICE_ROWS; ++i) {
    SCOPED_TRACE(i);
    const DeviceRow& want = kDeviceRows[i];
    EXPECT_EQ(device[i].type, want.type);
    EXPECT_EQ(device[i].hw_id, want.hw_id);
    EXPECT_EQ(device[i].one, 1);
    EXPECT_EQ(device[i].rows, want.rows);
    EXPECT_EQ(device[i].cols, want.cols);
    EXPECT_EQ(device[i].depth, 8);
    EXPECT_EQ(device[i].clock_word, want.clock_word);
    EXPECT_EQ(0, memcmp(device[i].nav, want.nav, sizeof want.nav));
  }
  size_t count = 0;
  const vorantis_chip_id_t* driver = vorantis_chip_table(&count);
  ASSERT_EQ(count, std::size(kDriverRows));
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(driver[i].type, kDriverRows[i].type);
    EXPECT_EQ(driver[i].hw_id, kDriverRows[i].hw_id);
    EXPECT_EQ(driver[i].one, 1);
    EXPECT_EQ(driver[i].rows, kDriverRows[i].rows);
    EXPECT_EQ(driver[i].cols, kDriverRows[i].cols);
    EXPECT_EQ(driver[i].col_unit, 8);
    EXPECT_EQ(driver[i].clock, 8000);
  }
}

// Each chip with a configuration set of its own gets that set's name and the
// mark map exactly when its row says the map is its; the others get the
// 0x041x set, as an unknown id does.
TEST(ChipTable, ConfigurationSetAndMarkMapFollowTheRow) {
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    SCOPED_TRACE(chip.hw_id);
    fp_ta_config_deinit();
    ASSERT_EQ(fp_ta_config_init(chip.hw_id), 0);
    const char* want = chip.config_set == fp_ta_config_set::set_0423   ? "tarro_rectangular_s"
                       : chip.config_set == fp_ta_config_set::set_0422 ? "tarro_square_xxs"
                                                                        : "vynsq_xs_speed";
    EXPECT_STREQ(fp_config->config_name, want);
    EXPECT_EQ(fp_config->mark_map_enable != 0, chip.quirks.mark_map);
  }
  fp_ta_config_deinit();
  ASSERT_EQ(fp_ta_config_init(0x10423), 0);  // no id beyond 16 bits matches a row
  EXPECT_STREQ(fp_config->config_name, "vynsq_xs_speed");
  fp_ta_config_deinit();
}

// The option row a chip names is the one the algorithm wrapper finds for the
// chip's frame.
TEST(ChipTable, OptionRowMatchesTheChipsFrame) {
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    SCOPED_TRACE(chip.hw_id);
    const fp_algo_option_t* found = nullptr;
    for (const fp_algo_option_t* r = fp_algo_option_table; r->chip_name != nullptr; ++r) {
      if (r->width == chip.width && r->height == chip.height) {
        found = r;
        break;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->chip_name, chip.option_row);
  }
}

// The board carries exactly the chips of the trusted application's rows, with
// the same driver type (0 where the driver does not know the id), size and
// revision byte, and a front end with the calibration's nominal values.
TEST(ChipTable, BoardCarriesTheSameChips) {
  std::set<uint16_t> board_ids;
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    if (fpsim::chip_kind_known(static_cast<uint16_t>(id))) board_ids.insert(static_cast<uint16_t>(id));
  }
  std::set<uint16_t> ta_ids;
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) ta_ids.insert(chip.hw_id);
  EXPECT_EQ(board_ids, ta_ids);

  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    SCOPED_TRACE(chip.hw_id);
    const fpsim::ChipKind& kind = fpsim::chip_kind(chip.hw_id);
    EXPECT_EQ(kind.kind, chip.in_driver ? chip.kind : vorantis_chip_kind::none);
    EXPECT_EQ(kind.rows, chip.height);
    EXPECT_EQ(kind.cols, chip.width);
    EXPECT_EQ(kind.revision_byte, chip.quirks.revision_wire_byte);

    const cac_chip_row_t* cal = cac_find_chip_row(chip.hw_id, 0);
    ASSERT_EQ(cal != nullptr, chip.calibration_rows);
    if (cal == nullptr) continue;
    const fpsim::FrontEndRow& fe = *kind.front_end;
    for (int i = 0; i < CAC_GAIN_ENTRIES; ++i) EXPECT_FLOAT_EQ(cal->gain[i], static_cast<float>(fe.gains[i])) << i;
    EXPECT_FLOAT_EQ(cal->offset_step, static_cast<float>(fe.offset_step));
    EXPECT_EQ(cal->white, fe.white);
    EXPECT_FLOAT_EQ(cal->pixel_ctl_step, static_cast<float>(fe.pixel_ctl_step));
    ASSERT_EQ(cal->scale != nullptr, fe.scales != nullptr);
    if (cal->scale == nullptr) continue;
    ASSERT_EQ(cal->word_count, fe.scale_count);
    for (int i = 0; i < fe.scale_count; ++i) {
      EXPECT_FLOAT_EQ(cal->scale[i], static_cast<float>(fe.scales[i])) << i;
      EXPECT_EQ(cal->words[i], fe.scale_words[i]) << i;
    }
  }
}

// The HAL waits for a lift on the interrupt exactly for the chips whose wake
// detection the driver arms through a detect control register (a write to
// 0x7C or 0xF0 when it arms for the lift); on any other chip no interrupt
// comes, and a HAL waiting for one would hang until the finger touches again.
// Chips the driver does not identify are never armed.
class LiftRule : public fp::test::SensorTest {};

TEST_F(LiftRule, HalWaitsOnTheInterruptExactlyWhereTheDriverArmsWakeDetection) {
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    for (uint8_t revision : {0x00, 0x16, 0x17, 0x2F, 0x30, 0xFF}) {
      SCOPED_TRACE(testing::Message() << std::hex << chip.hw_id << " revision " << int(revision));
      bool armed = false;
      if (chip.in_driver) {
        install(chip.hw_id, revision);
        vorantis_chip_t* c = vorantis_chip_state();
        memset(c, 0, sizeof *c);
        uint8_t buffer[64] = {};
        c->buffer = buffer;
        c->buffer_size = sizeof buffer;
        c->type = vorantis_chip_type(chip.kind);
        c->hw_id = chip.hw_id;
        c->revision = revision;
        ASSERT_EQ(0, vorantis_setup_defaults(c));
        vorantis_read_irq(c, 0);  // opens the device
        clear_transcript();
        vorantis_arm_wake(c);
        for (const std::string& line : transcript()) {
          const bool write = line.find('/') == std::string::npos;
          armed |= write && (line.rfind("7C ", 0) == 0 || line.rfind("F0 ", 0) == 0);
        }
        memset(c, 0, sizeof *c);
      }
      EXPECT_EQ(vorantis_chip_interrupts_on_lift(chip.hw_id, revision), armed);
    }
  }
}

}  // namespace
