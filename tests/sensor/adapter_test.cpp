// The chip-driver adapter: pass-throughs, debug commands and setters.
#include <gtest/gtest.h>

#include <vector>

#include "sensor_fixture.h"
#include "sim/fp_sim.h"
#include "tee/spi.h"
#include "vorantis_chip.h"
#include "vorantisdriver.h"

namespace fp::test {
namespace {

// Each test starts with the chip installed and probed, then clears the bus transcript and the TEE
// log so that checks see only the traffic and log lines of the test itself.
class AdapterTest : public SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    install(0x0415, 0x31);
    ASSERT_EQ(0, vorantis_driver_probe());
    clear_transcript();
    tee_log_clear();
  }
  // Bound when the fixture object is built, before SetUp runs; the tests read it to see what each
  // setter stored.
  vorantis_setup_t& setup = vorantis_chip_state()->setup;
};

TEST_F(AdapterTest, IdentityAndOpen) {
  uint16_t id = 0;
  uint16_t rev = 0;
  EXPECT_EQ(0, vorantis_driver_get_hwid(&id));
  EXPECT_EQ(0, vorantis_driver_get_revision(&rev));
  EXPECT_EQ(0x0415, id);
  EXPECT_EQ(0x31, rev);
  EXPECT_EQ(0, vorantis_driver_open());
  EXPECT_EQ(0, vorantis_driver_release());
  EXPECT_EQ(0, vorantis_driver_nop1());
  EXPECT_EQ(0, vorantis_driver_nop2());
  // Identity, open, release and the two no-op calls all answer without any bus traffic.
  EXPECT_TRUE(transcript().empty());
}

TEST_F(AdapterTest, RegisterReads) {
  // The injected value 0x81 reads back from both registers; only the read of 0x1C has an effect on
  // the line.
  fp_sim_fault_spurious_irq(0x81);
  EXPECT_EQ(0x81, vorantis_driver_read_reg(0x18));
  EXPECT_EQ(1, fp_sim_irq_level());  // reading 0x18 leaves it
  EXPECT_EQ(0x81, vorantis_driver_read_reg(0x1C));
  EXPECT_EQ(0, fp_sim_irq_level());  // reading 0x1C clears it
  clear_transcript();
  // An unknown register gives -501 and logs its address, and still sends nothing on the bus.
  EXPECT_EQ(-501, vorantis_driver_read_reg(0x20));
  EXPECT_EQ(1u, logged("vorantisdriver Unknown reg addr: 0x20"));
  EXPECT_TRUE(transcript().empty());
}

TEST_F(AdapterTest, DebugCommands) {
  uint8_t out[24];
  uint32_t len = 0;
  // Command 44 is refused with -501 and logged. Command 45 reports a length of 12 for this chip
  // and 24 once the other chip is installed and probed, so the reply length follows the probed
  // chip.
  EXPECT_EQ(-501, vorantis_driver_command(44, nullptr, 0, out, &len));
  EXPECT_EQ(1u, logged("vorantisdriver Unknown cmd_id: 44"));
  EXPECT_EQ(0, vorantis_driver_command(45, nullptr, 0, out, &len));
  EXPECT_EQ(12u, len);

  const uint8_t in[3] = {5, 9, 0x20};
  clear_transcript();
  // Command 43 takes three bytes. The checks cover the first three bus lines and the last one: the
  // third input byte appears in the second line, and the first two appear in reverse order in the
  // third.
  EXPECT_EQ(0, vorantis_driver_command(43, in, 3, out, &len));
  std::vector<std::string> t = transcript();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ("1C /2", t[0]);
  EXPECT_EQ("B0 01 20", t[1]);
  EXPECT_EQ("94 09 05", t[2]);
  EXPECT_EQ("8C /13", t.back());
  // Fewer than the three detection bytes: refused before the bus.
  clear_transcript();
  EXPECT_EQ(-22, vorantis_driver_command(43, in, 2, out, &len));
  EXPECT_TRUE(transcript().empty());

  // A new probe follows the install so that the driver works with the new chip.
  install(0x0423, 0x05);
  ASSERT_EQ(0, vorantis_driver_probe());
  EXPECT_EQ(0, vorantis_driver_command(45, nullptr, 0, out, &len));
  EXPECT_EQ(24u, len);
}

TEST_F(AdapterTest, FingerPresentStatus) {
  uint16_t map = 0xABCD;
  // With nothing placed the finger map reads 0; an all-black image sets the low twelve bits,
  // giving 0x0FFF.
  EXPECT_EQ(0, vorantis_check_finger_present_status(&map));
  EXPECT_EQ(0, map);
  std::vector<uint8_t> black(112 * 88, 0);
  ASSERT_EQ(0, fp_sim_place_image(black.data(), 88, 112, 0, 0));
  EXPECT_EQ(0, vorantis_check_finger_present_status(&map));
  EXPECT_EQ(0x0FFF, map);
  map = 0x1234;
  // With SPI transfers made to fail, the error code is returned as it is.
  tee_spi_fail_transfer(1, 1000, -22);
  EXPECT_EQ(-22, vorantis_check_finger_present_status(&map));
  EXPECT_EQ(0x1234, map);  // left alone on failure
}

TEST_F(AdapterTest, ArraySettersFollowTheSettingIndex) {
  // Each array setter writes only the slot picked by the setting index; after slot 3 is chosen,
  // the other gain_a slots still hold 2.
  EXPECT_EQ(0, vorantis_driver_set_setting_index(3));
  EXPECT_EQ(0, vorantis_driver_set_gain_a(7));
  EXPECT_EQ(7, setup.gain_a[3]);
  EXPECT_EQ(2, setup.gain_a[0]);
  EXPECT_EQ(2, setup.gain_a[1]);
  EXPECT_EQ(2, setup.gain_a[2]);
  EXPECT_EQ(0, vorantis_driver_set_gain_b(4));
  EXPECT_EQ(0, vorantis_driver_set_pixel_ctl(0x1234));
  EXPECT_EQ(0, vorantis_driver_set_aux(9));
  EXPECT_EQ(4, setup.gain_b[3]);
  EXPECT_EQ(0x1234, setup.pixel_ctl[3]);
  EXPECT_EQ(9, setup.aux[3]);
  // An index past the four settings is refused; the index stays.
  EXPECT_EQ(-22, vorantis_driver_set_setting_index(4));
  // The refused index leaves slot 3 in use, so this write lands there.
  EXPECT_EQ(0, vorantis_driver_set_gain_a(8));
  EXPECT_EQ(8, setup.gain_a[3]);
  vorantis_driver_set_setting_index(0);
}

TEST_F(AdapterTest, ScalarSetters) {
  // Setters keep only part of the value: detect_threshold keeps the low byte (0x1F4 becomes 0xF4),
  // sleep_detect becomes 0 or 1 from the low byte (0x100 gives 0, 0x2 gives 1), skip_setup turns 3
  // into 1, and capture_mode keeps all 32 bits.
  EXPECT_EQ(0, vorantis_driver_set_detect_threshold(0x1F4));
  EXPECT_EQ(0xF4, setup.detect_threshold);
  EXPECT_EQ(0, vorantis_driver_set_sleep_detect(0x100));
  EXPECT_EQ(0, setup.sleep_detect);
  EXPECT_EQ(0, vorantis_driver_set_sleep_detect(0x2));
  EXPECT_EQ(1, setup.sleep_detect);
  EXPECT_EQ(0, vorantis_driver_set_skip_setup(3));
  EXPECT_EQ(1, setup.skip_setup);
  vorantis_driver_set_skip_setup(0);
  EXPECT_EQ(0, vorantis_driver_set_capture_mode(0x10007));
  EXPECT_EQ(0x10007u, setup.capture_mode);
  // The window, spare and reg48 setters store their values as given.
  vorantis_driver_set_frame_count(2);
  vorantis_driver_set_win_row(1);
  vorantis_driver_set_win_rows(2);
  vorantis_driver_set_win_col(3);
  vorantis_driver_set_win_cols(4);
  vorantis_driver_set_spare1(5);
  vorantis_driver_set_spare2(6);
  vorantis_driver_set_reg48(0x1234);
  EXPECT_EQ(2, setup.frame_count);
  EXPECT_EQ(1, setup.win_row);
  EXPECT_EQ(2, setup.win_rows);
  EXPECT_EQ(3, setup.win_col);
  EXPECT_EQ(4, setup.win_cols);
  EXPECT_EQ(5, setup.spare1);
  EXPECT_EQ(6, setup.spare2);
  EXPECT_EQ(0x1234, setup.reg48);
  EXPECT_TRUE(transcript().empty());  // none of these touch the chip
}

// The A0 and DC writes carry state kept between calls: each line includes the fields set by
// earlier setters. The cases must therefore run in this order, and dc_select is set to 0 so the
// first DC line starts from a known value.
TEST_F(AdapterTest, WritingSettersWriteAtOnce) {
  struct Case {
    int (*set)(uint32_t);
    uint32_t value;
    const char* line;
  } cases[] = {
      {vorantis_driver_set_dc_level, 0x1C2, "DC 01 C2 80 00 00 00 00"},
      {vorantis_driver_set_dc_select, 3, "DC 01 C2 91 00 00 00 00"},
      {vorantis_driver_set_sample16, 1, "A0 00 00 42"},
      {vorantis_driver_set_a0_sel, 2, "A0 00 00 62"},
      {vorantis_driver_set_a0_bit0, 1, "A0 00 00 63"},
      {vorantis_driver_set_a0_word, 0x0102, "A0 01 02 63"},
      {vorantis_driver_set_a4_count, 3, "A4 00 FF 13"},
      {vorantis_driver_set_ac_mode, 0xF, "AC 0F"},  // type 6: 0x08 + (mode AND 7)
  };
  setup.dc_select = 0;
  for (const Case& c : cases) {
    clear_transcript();
    EXPECT_EQ(0, c.set(c.value));
    // Each setter sends exactly one line and returns 0.
    EXPECT_EQ(std::vector<std::string>{c.line}, transcript());
  }
  // The result of the write is not reported.
  tee_spi_fail_transfer(1, 1000, -22);
  EXPECT_EQ(0, vorantis_driver_set_ac_mode(1));
}

TEST_F(AdapterTest, WakeupRewritesTheSetup) {
  // Wake-up writes ten lines, and only the second and the last are pinned here; after the self
  // test and close, the simulated chip is in deep sleep.
  clear_transcript();
  EXPECT_EQ(0, vorantis_driver_wakeup());
  std::vector<std::string> t = transcript();
  ASSERT_EQ(3u + 7u, t.size());
  EXPECT_EQ("08 55", t[1]);
  EXPECT_EQ("CC 06 0A", t.back());
  EXPECT_EQ(0, vorantis_driver_selftest());
  EXPECT_EQ(0, vorantis_driver_close());
  EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());
}

}  // namespace
}  // namespace fp::test
