// Golden transcripts: the bytes the driver puts on the bus for the probe, the
// per-type setups and the arming sequences, per chip type and revision class.
// The golden files are written by hand from the register tables.
#include <gtest/gtest.h>

#include <cstring>

#include "sensor_fixture.h"
#include "sim/fp_sim.h"
#include "tee/spi.h"
#include "vorantis_chip.h"
#include "vorantis_spi.h"

namespace fp::test {
namespace {

// Adds nothing to SensorTest, so every helper used below (install, golden, transcript, logged)
// comes from that fixture.
class GoldenTest : public SensorTest {};

TEST_F(GoldenTest, ProbeOfEachWorkingChip) {
  struct Case {
    uint16_t hw_id;
    uint8_t revision;
    int type;
    uint8_t rows;
    uint8_t cols;
    // Expected buffer_size is rows × cols × 3. For example, 112 × 88 × 3 = 29568 and 150 × 64 × 3
    // = 28800.
    uint64_t buffer;
  } cases[] = {
      {0x0415, 0x31, 6, 112, 88, 29568}, {0x0415, 0x14, 6, 112, 88, 29568}, {0x0423, 0x05, 8, 150, 64, 28800},
      {0x0422, 0x02, 9, 64, 56, 10752},  {0x0434, 0x01, 4, 192, 56, 32256}, {0x0435, 0x01, 5, 192, 56, 32256},
      {0x0436, 0x01, 7, 112, 88, 29568},
  };
  // Every row re-installs the simulated chip before probing, so no state carries over from the
  // previous row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hw_id);
    install(c.hw_id, c.revision);
    vorantis_probe_t probe{nullptr};
    ASSERT_EQ(0, vorantis_probe(&probe));
    // All seven working chips are compared against the same "probe" golden, so the probe's bus
    // bytes must not depend on the chip found.
    EXPECT_EQ(golden("probe"), transcript()) << join_lines(transcript());
    const vorantis_chip_t* chip = vorantis_chip_state();
    EXPECT_EQ(c.type, chip->type);
    EXPECT_EQ(c.hw_id, chip->hw_id);
    EXPECT_EQ(c.revision, chip->revision);
    EXPECT_EQ(c.rows, chip->rows);
    EXPECT_EQ(c.cols, chip->cols);
    // col_unit is 8 for every working type.
    EXPECT_EQ(8, chip->col_unit);
    EXPECT_EQ(c.buffer, chip->buffer_size);
    // A successful probe must leave the chip in deep sleep.
    EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());
  }
}

TEST_F(GoldenTest, ProbeOfUnknownAndRefusedChips) {
  install(0x1234, 1);
  vorantis_probe_t probe{nullptr};
  // -5 is the unknown-id result, and the chip state keeps type 0.
  EXPECT_EQ(-5, vorantis_probe(&probe));
  EXPECT_EQ(golden("probe_unknown"), transcript()) << join_lines(transcript());
  EXPECT_EQ(1u, logged("[wofe_kernel] Hardware id mismatch: got 0x1234"));
  EXPECT_EQ(0, vorantis_chip_state()->type);

  // Parts the device table knows but the chip driver does not.
  install(0x0431, 1);
  // Only the return code is checked here, with no golden transcript.
  EXPECT_EQ(-5, vorantis_probe(&probe));

  // 160 x 160 parts are identified, then refused whole.
  for (uint16_t id : {0x0418, 0x0433}) {
    install(id, 1);
    // Clearing the log makes the count of one refer to this iteration alone.
    tee_log_clear();
    // -12 follows the failed buffer request: 160 × 160 × 3 = 76800, the size in the logged
    // message. Afterwards type and rows read 0, but buffer_size reads 960.
    EXPECT_EQ(-12, vorantis_probe(&probe));
    EXPECT_EQ(golden("probe_refused_160"), transcript()) << join_lines(transcript());
    EXPECT_EQ(1u, logged("vorantis_manage_huge_buffer, failed 76800"));
    const vorantis_chip_t* chip = vorantis_chip_state();
    EXPECT_EQ(0, chip->type);
    EXPECT_EQ(0, chip->rows);
    EXPECT_EQ(960u, chip->buffer_size);
    EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());
  }
}

TEST_F(GoldenTest, TypeNames) {
  vorantis_chip_t chip;
  memset(&chip, 0, sizeof chip);
  const char* names[] = {"N/A",          "vorantis",     "vorantis160_3", "vorantis160_2", "vorantis56_3",
                         "vorantis56_2", "vorantis88_3", "vorantis88_2",  "vorantis64_3",  "vorantis56_64_3"};
  // Types 0 to 9 index the table directly, and type 10, past its end, must give "N/A".
  for (int t = 0; t < 10; ++t) {
    chip.type = t;
    EXPECT_STREQ(names[t], vorantis_type_name(&chip));
  }
  chip.type = 10;
  EXPECT_STREQ("N/A", vorantis_type_name(&chip));
}

TEST_F(GoldenTest, MaskedAndForcedIds) {
  // The masked form of 0x0415 is 0x8410, which no chip table row holds.
  install(0x0415, 0x31);
  // Only the fifth option field is set, and it makes the probe see the masked id.
  vorantis_probe_options_t masked{0, 0, 0, 0, 1};
  vorantis_probe_t probe{&masked};
  EXPECT_EQ(-5, vorantis_probe(&probe));
  EXPECT_EQ(1u, logged("Hardware id mismatch: got 0x8410"));
  // A forced id wins over what the chip says.
  install(0x1234, 0x05);
  // The third field carries the forced id, so a chip answering 0x1234 is still set up as type 8.
  vorantis_probe_options_t forced{0, 0, 0x0423, 0, 0};
  probe.options = &forced;
  EXPECT_EQ(0, vorantis_probe(&probe));
  EXPECT_EQ(8, vorantis_chip_state()->type);
}

// Writes the per-type setup of a chip state filled by hand (types the probe
// refuses included) and compares the transcript.
void expect_setup(int type, uint16_t hw_id, uint16_t revision, const char* name) {
  SCOPED_TRACE(name);
  // The bus record and the driver's SPI state are reset so that the transcript holds this setup
  // alone.
  tee_spi_reset();
  vorantis_spi_forget_state();
  vorantis_chip_t* chip = vorantis_chip_state();
  memset(chip, 0, sizeof *chip);
  chip->type = type;
  chip->hw_id = hw_id;
  chip->revision = revision;
  // Defaults are filled before the setup is written. A failed assert returns from this helper
  // only, and the test goes on.
  ASSERT_EQ(0, vorantis_setup_defaults(chip));
  ASSERT_EQ(0, vorantis_write_sensor_setup(chip));
  EXPECT_EQ(SensorTest::golden(name), SensorTest::transcript()) << join_lines(SensorTest::transcript());
}

// Several cases share one golden: types 2 and 3, type 7 with type 6 revision 19, and revision 0x31
// with revision 21.
TEST_F(GoldenTest, PerTypeSetup) {
  expect_setup(2, 0x0418, 1, "setup_type2");
  expect_setup(3, 0x0433, 1, "setup_type2");
  expect_setup(7, 0x0436, 1, "setup_type6_rev19");
  expect_setup(4, 0x0434, 1, "setup_type4");
  expect_setup(5, 0x0435, 1, "setup_type5");
  expect_setup(6, 0x0415, 19, "setup_type6_rev19");
  expect_setup(6, 0x0415, 20, "setup_type6_rev20");
  expect_setup(6, 0x0415, 21, "setup_type6_rev21");
  expect_setup(6, 0x0415, 0x31, "setup_type6_rev21");
  expect_setup(8, 0x0423, 5, "setup_type8");
  expect_setup(9, 0x0422, 2, "setup_type9");
}

TEST_F(GoldenTest, TransmitOutputOptions) {
  struct Case {
    int type;
    int32_t txout;
    uint8_t boost;
    uint8_t expected;
    const char* ignored;
  } cases[] = {
      {2, 0, 0, 0x12, nullptr}, {2, 1, 0, 0x02, nullptr}, {6, 0, 1, 0x22, nullptr}, {6, 3, 1, 0x02, nullptr},
      {4, 0, 1, 0x22, nullptr}, {8, 0, 0, 0x92, nullptr}, {8, 1, 0, 0x82, nullptr}, {8, 0, 1, 0xA2, nullptr},
      {3, 1, 0, 0x12, "vorantis_write_sensor_160_2_setup Ignoring external TxOut setting"},
      {5, 0, 1, 0x12, "vorantis_write_sensor_56_2_setup Ignoring TxOut boost setting"},
      {7, 2, 1, 0x12, "vorantis_write_sensor_88_2_setup Ignoring external TxOut setting"},
  };
  for (const Case& c : cases) {
    // The trace packs the case as type × 100 + txout × 10 + boost; for example, type 6, txout 3,
    // boost 1 gives 631.
    SCOPED_TRACE(c.type * 100 + c.txout * 10 + c.boost);
    tee_log_clear();
    vorantis_chip_t* chip = vorantis_chip_state();
    memset(chip, 0, sizeof *chip);
    chip->type = c.type;
    chip->opt_txout = c.txout;
    chip->opt_txout_boost = c.boost;
    ASSERT_EQ(0, vorantis_setup_defaults(chip));
    ASSERT_EQ(0, vorantis_write_sensor_setup(chip));
    uint8_t txout = 0;
    // The value is read back from the simulator's register 0xC4, not from the bus transcript.
    ASSERT_EQ(1u, fp_sim_register_peek(0xC4, &txout, 1));
    EXPECT_EQ(c.expected, txout);
    // Types 3, 5 and 7 keep 0x12 whatever the options say, and log the ignored option once.
    if (c.ignored != nullptr) {
      EXPECT_EQ(1u, logged(c.ignored));
    }
  }
}

TEST_F(GoldenTest, SetupStopsAtTheFirstFailedWrite) {
  vorantis_chip_t* chip = vorantis_chip_state();
  memset(chip, 0, sizeof *chip);
  chip->type = 6;
  chip->revision = 0x31;
  ASSERT_EQ(0, vorantis_setup_defaults(chip));
  // Opening the device here keeps the open out of the transcript, so the failed transfer is
  // counted among the setup writes alone.
  ASSERT_EQ(0, vorantis_read_irq(chip, 0));  // opens the device
  // The third transfer fails with -22. Setup stops there, so two writes precede the failure and
  // nothing follows it.
  tee_spi_fail_transfer(3, 1, -22);
  clear_transcript();
  EXPECT_EQ(-22, vorantis_write_sensor_setup(chip));
  EXPECT_EQ((std::vector<std::string>{"C4 12", "94 0D 06", "B0 01 10 = -22"}), transcript());
  // Type 1 also gives -22, from both the setup write and the defaults, and the defaults failure is
  // logged.
  chip->type = 1;
  EXPECT_EQ(-22, vorantis_write_sensor_setup(chip));
  EXPECT_EQ(-22, vorantis_setup_defaults(chip));
  EXPECT_EQ(1u, logged("vorantis_setup_defaults FAILED -22"));
}

// Arms detection the way the device layer does (capture mode 7 or 8, setup
// rewritten) and compares the transcript.
void expect_arming(SensorTest& t, uint16_t hw_id, uint8_t revision, uint32_t mode, const char* name) {
  SCOPED_TRACE(name);
  (void)t;
  tee_spi_reset();
  vorantis_spi_forget_state();
  fp_sim_install(hw_id, revision);
  vorantis_probe_t probe{nullptr};
  ASSERT_EQ(0, vorantis_probe(&probe));
  // The probe's bytes are dropped so that the golden holds only the arming sequence.
  SensorTest::clear_transcript();
  vorantis_chip_t* chip = vorantis_chip_state();
  chip->setup.capture_mode = mode;
  chip->setup.skip_setup = 0;
  uint8_t out[8] = {};
  // A 4-byte read makes the driver arm detection. The buffer then holds "F:DN" for mode 7 and
  // "F:UP" for mode 8.
  EXPECT_EQ(4, vorantis_read(4, out));
  EXPECT_EQ(0, memcmp(chip->buffer, mode == 7 ? "F:DN" : "F:UP", 4));
  EXPECT_EQ(SensorTest::golden(name), SensorTest::transcript()) << join_lines(SensorTest::transcript());
  if (mode == 7) {
    // Finger-down arming leaves the detector armed with the interrupt line low.
    EXPECT_EQ(1, fp_sim_detect_armed());
    EXPECT_EQ(0, fp_sim_irq_level());
  } else {
    EXPECT_EQ(1, fp_sim_irq_level());  // no finger on the glass: "up" at once
  }
  // phase ends at 8 in both modes.
  EXPECT_EQ(8u, chip->phase);
}

TEST_F(GoldenTest, ArmingSequences) {
  // The two revisions of 0x0415 have separate goldens.
  expect_arming(*this, 0x0415, 0x31, 7, "arm_down_0415_r31");
  expect_arming(*this, 0x0415, 0x16, 7, "arm_down_0415_r16");
  expect_arming(*this, 0x0423, 0x05, 7, "arm_down_0423");
  expect_arming(*this, 0x0422, 0x02, 7, "arm_down_0422");
  expect_arming(*this, 0x0422, 0x02, 8, "arm_up_0422");
  expect_arming(*this, 0x0415, 0x31, 8, "arm_up_0415_r31");
}

TEST_F(GoldenTest, FrameCapture) {
  install_and_probe(0x0415, 0x31);
  vorantis_chip_t* chip = vorantis_chip_state();
  chip->setup.capture_mode = 10;
  // Unlike the arming cases, skip_setup is 1 here.
  chip->setup.skip_setup = 1;
  std::vector<uint8_t> frame(112 * 88);
  // The read returns the full frame's byte count, 112 × 88 = 9856.
  EXPECT_EQ(112 * 88, vorantis_read(static_cast<uint32_t>(frame.size()), frame.data()));
  EXPECT_EQ(golden("frame_0415"), transcript()) << join_lines(transcript());
}

}  // namespace
}  // namespace fp::test
