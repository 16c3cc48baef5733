/*
 * Adapts the chip driver to the device layer as free functions of scalar arguments, each reaching
 * the chip state returned by vorantis_chip_state. Lifecycle calls either forward to a chip
 * function or return 0 at once, and the getters copy fields out of the chip state when given a
 * non-null pointer. A file-local setting index picks which of four entries the gain, pixel_ctl and
 * aux setters write, so set_setting_index must be called before them to aim them. Most setters
 * only store into the setup, while the dc, a0, a4 and ac setters also write their register at
 * once.
 */
#include "vorantisdriver.h"

#include "fp_ta_status.h"
#include "vorantis_chip.h"
#include "vorantis_log.h"

namespace {

// The per-setting array entry that the array setters write. It starts at 0, and only
// set_setting_index changes it, keeping it within 0 to 3.
uint8_t setting_index = 0;

// Each call fetches the chip state afresh, so every setter writes the setup of whatever state
// vorantis_chip_state returns at that moment.
vorantis_setup_t& setup() { return vorantis_chip_state()->setup; }

}  // namespace

int vorantis_driver_probe(void) {
  vorantis_probe_t probe{nullptr};  // no options: all zero
  return vorantis_probe(&probe);
}

// Opening needs no chip work here and reports success, as release below does.
int vorantis_driver_open(void) { return 0; }

int vorantis_driver_close(void) { return vorantis_close(); }

int vorantis_driver_release(void) { return 0; }

// vorantis_read takes the count first and the destination second, the reverse of this function's
// order.
int vorantis_driver_read(uint8_t* destination, uint32_t count) { return vorantis_read(count, destination); }

// The wake's own result is ignored. Only the sensor setup write that follows it decides the return
// value, so a setup stored through the setters reaches the chip on each wakeup.
int vorantis_driver_wakeup(void) {
  vorantis_chip_t* chip = vorantis_chip_state();
  vorantis_wake(chip);
  return vorantis_write_sensor_setup(chip);
}

// vorantis_finger_query returns a negative error or the zone bits. A non-negative result is
// narrowed to 16 bits, so 0x0105 stores 0x0105 and the call returns 0. A null zone_map still runs
// the query.
int vorantis_check_finger_present_status(uint16_t* zone_map) {
  int rc = vorantis_finger_query(vorantis_chip_state());
  if (rc < 0) return rc;
  if (zone_map != nullptr) *zone_map = static_cast<uint16_t>(rc);
  return 0;
}

// Reads the cached hardware id from the chip state without touching the chip. A null pointer is
// skipped and 0 is still returned, as in get_revision.
int vorantis_driver_get_hwid(uint16_t* hw_id) {
  if (hw_id != nullptr) *hw_id = vorantis_chip_state()->hw_id;
  return 0;
}

int vorantis_driver_get_revision(uint16_t* revision) {
  if (revision != nullptr) *revision = vorantis_chip_state()->revision;
  return 0;
}

// Only the two interrupt addresses are readable. The plain address reads with flag 0 and the clear
// address with flag 1.
int vorantis_driver_read_reg(uint32_t address) {
  if (address == VORANTIS_REG_IRQ) return vorantis_read_irq(vorantis_chip_state(), 0);
  if (address == VORANTIS_REG_IRQ_CLEAR) return vorantis_read_irq(vorantis_chip_state(), 1);
  VORANTIS_DRVLOG("Unknown reg addr: 0x%x", address);
  return FP_TA_ERR_BAD_PARAM;
}

// Command 45 reads the zone registers into output. Command 43 reruns finger detection with three
// input bytes before the same read. Every other id is logged and refused.
int vorantis_driver_command(uint32_t command, const uint8_t* input, uint32_t input_length, uint8_t* output,
                            uint32_t* output_length) {
  vorantis_chip_t* chip = vorantis_chip_state();
  switch (command) {
    case 45:
      return vorantis_read_zone_regs(chip, output, output_length);
    case 43: {
      // The three detection bytes come from a command request: a shorter
      // input is refused before anything reaches the chip.
      if (input == nullptr || input_length < 3) return FP_TA_ERR_BAD_ARGUMENT;
      // The steps run in a fixed order: interrupt read with the same flag as the clear-register
      // read, detection setting, zone map, then zone registers. Any failing step ends the command
      // with its code, so output is filled only after every earlier step succeeded.
      int rc = vorantis_read_irq(chip, 1);
      if (rc < 0) return rc;
      rc = vorantis_debug_finger_detect_setting(chip, input[0], input[1], input[2]);
      // Unlike the reads, which fail only when negative, the setting call must return exactly 0.
      // Any positive value is passed back as a failure too.
      if (rc != 0) return rc;
      rc = vorantis_read_zone_map(chip);
      if (rc < 0) return rc;
      return vorantis_read_zone_regs(chip, output, output_length);
    }
    default:
      VORANTIS_DRVLOG("Unknown cmd_id: %d", static_cast<int>(command));
      return FP_TA_ERR_BAD_PARAM;
  }
}

// Returns the short self-test's result unchanged.
int vorantis_driver_selftest(void) { return vorantis_selftest_short(); }

// Does nothing and reports success, as nop2 does.
int vorantis_driver_nop1(void) { return 0; }

int vorantis_driver_nop2(void) { return 0; }

// An index past the four settings would make the array setters write outside
// their arrays: it is refused and the current index kept.
int vorantis_driver_set_setting_index(uint32_t value) {
  // Values 4 and above are refused before the cast, so the narrowing to 8 bits never loses bits.
  if (value > 3) return FP_TA_ERR_BAD_ARGUMENT;
  setting_index = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_gain_a(uint32_t value) {
  // Writes only the entry at the current index, cut to 8 bits: 0x1FF stores 0xFF. The other three
  // entries keep their values.
  setup().gain_a[setting_index] = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_gain_b(uint32_t value) {
  setup().gain_b[setting_index] = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_pixel_ctl(uint32_t value) {
  // pixel_ctl entries are 16-bit: 0x12345 stores 0x2345.
  setup().pixel_ctl[setting_index] = static_cast<uint16_t>(value);
  return 0;
}

int vorantis_driver_set_aux(uint32_t value) {
  setup().aux[setting_index] = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_frame_count(uint32_t value) {
  // frame_count is a single field, not a per-setting array, so the setting index has no effect
  // here.
  setup().frame_count = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_capture_mode(uint32_t value) {
  // The only setter here that stores the full 32-bit value with no cut or mask.
  setup().capture_mode = value;
  return 0;
}

int vorantis_driver_set_skip_setup(uint32_t value) {
  // Only bit 0 is kept: 2 stores 0 and 3 stores 1.
  setup().skip_setup = static_cast<uint8_t>(value & 1);
  return 0;
}

int vorantis_driver_set_win_row(uint32_t value) {
  // The window setters store 8-bit values into the setup only. Nothing is sent to the chip by
  // them.
  setup().win_row = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_win_rows(uint32_t value) {
  setup().win_rows = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_win_col(uint32_t value) {
  setup().win_col = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_win_cols(uint32_t value) {
  setup().win_cols = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_spare1(uint32_t value) {
  setup().spare1 = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_spare2(uint32_t value) {
  setup().spare2 = static_cast<uint8_t>(value);
  return 0;
}

int vorantis_driver_set_detect_threshold(uint32_t value) {
  // The field is 16-bit, but only the low byte is kept: 0x1234 stores 0x34.
  setup().detect_threshold = static_cast<uint16_t>(value & 0xFF);
  return 0;
}

int vorantis_driver_set_sleep_detect(uint32_t value) {
  // Only a non-zero low byte enables it: 0x100 stores 0, while 0x101 stores 1.
  setup().sleep_detect = (value & 0xFF) != 0 ? 1 : 0;
  return 0;
}

int vorantis_driver_set_reg48(uint32_t value) {
  // Stored in the setup only, cut to 16 bits.
  setup().reg48 = static_cast<uint16_t>(value);
  return 0;
}

// The setters below write their register at once, whatever the chip type;
// the write's result is not reported.
int vorantis_driver_set_dc_level(uint32_t value) {
  setup().dc_level = static_cast<uint16_t>(value);
  // The field is stored before vorantis_write_dc runs. dc_select ends in the same write.
  vorantis_write_dc(vorantis_chip_state());
  return 0;
}

int vorantis_driver_set_dc_select(uint32_t value) {
  // Only bit 0 is stored, then the same dc write as for the level follows.
  setup().dc_select = static_cast<uint8_t>(value & 1);
  vorantis_write_dc(vorantis_chip_state());
  return 0;
}

int vorantis_driver_set_sample16(uint32_t value) {
  setup().sample16 = static_cast<uint8_t>(value);
  // The four a0 setters each store their field and then call vorantis_write_a0, so each change
  // reaches the chip without waiting for wakeup's setup write.
  vorantis_write_a0(vorantis_chip_state());
  return 0;
}

int vorantis_driver_set_a0_sel(uint32_t value) {
  setup().a0_sel = static_cast<uint8_t>(value);
  vorantis_write_a0(vorantis_chip_state());
  return 0;
}

int vorantis_driver_set_a0_bit0(uint32_t value) {
  setup().a0_bit0 = static_cast<uint8_t>(value);
  vorantis_write_a0(vorantis_chip_state());
  return 0;
}

int vorantis_driver_set_a0_word(uint32_t value) {
  // The only 16-bit field of the four a0 setters. The others keep 8 bits.
  setup().a0_word = static_cast<uint16_t>(value);
  vorantis_write_a0(vorantis_chip_state());
  return 0;
}

int vorantis_driver_set_a4_count(uint32_t value) {
  // Stores 8 bits, then writes the a4 register straight away.
  setup().a4_count = static_cast<uint8_t>(value);
  vorantis_write_a4(vorantis_chip_state());
  return 0;
}

int vorantis_driver_set_ac_mode(uint32_t value) {
  // Stores 8 bits, then writes the ac register straight away.
  setup().ac_mode = static_cast<uint8_t>(value);
  vorantis_write_ac(vorantis_chip_state());
  return 0;
}
