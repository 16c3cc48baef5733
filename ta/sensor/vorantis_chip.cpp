// Bringing the chip up: probe, identification, the chip table, default setups
// and the per-type register setup every capture and detection mode starts from.
#include <array>
#include <cstring>

#include "fp_ta_status.h"
#include "vorantis_chip.h"
#include "fp/vorantis_chip_table.h"
#include "vorantis_log.h"
#include "vorantis_spi.h"

namespace {

// The single chip state handed out by vorantis_chip_state; vorantis_probe clears it whole.
vorantis_chip_t g_chip;
// Every chip's image buffer; attach_buffer only records how much of it is in use.
uint8_t g_image_buffer[VORANTIS_IMAGE_BUFFER_BYTES];

// Buffer size before the type is known, and the floor of the size probe computes.
constexpr uint32_t kUnknownTypeBuffer = 960;

// The chips the driver identifies, searched in order: those of the chip table
// (fp/vorantis_chip_table.h) the driver knows.
constexpr size_t driver_chips() {
  size_t n = 0;
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) n += chip.in_driver ? 1 : 0;
  return n;
}

// Keeps the order of VORANTIS_CHIPS; vorantis_read_hwid takes the first row whose hw_id matches.
constexpr std::array<vorantis_chip_id_t, driver_chips()> chip_table() {
  std::array<vorantis_chip_id_t, driver_chips()> table{};
  size_t n = 0;
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    if (!chip.in_driver) continue;
    table[n++] = vorantis_chip_id_t{vorantis_chip_type(chip.kind), chip.hw_id, 1, chip.height, chip.width,
                                    chip.col_unit, chip.driver_clock_word};
  }
  return table;
}

constexpr std::array<vorantis_chip_id_t, driver_chips()> kChipTable = chip_table();

// Indexed by chip->type; vorantis_type_name maps any index outside 0..9 to the first name.
constexpr const char* kTypeNames[10] = {"N/A",          "vorantis",     "vorantis160_3", "vorantis160_2",
                                        "vorantis56_3", "vorantis56_2", "vorantis88_3",  "vorantis88_2",
                                        "vorantis64_3", "vorantis56_64_3"};

// Default setups: the values of each kind; every other field is shared
// (below).
struct DefaultRow {
  uint8_t gain_a[4];
  uint8_t gain_b[4];
  uint16_t pixel_ctl[4];
  uint8_t win_rows;
  uint8_t win_cols;
  uint8_t spare2;
  uint16_t detect_threshold;
  uint8_t cal_row[2];
  uint8_t cal_col[2];
  uint8_t a4_count;
  uint8_t dc_select;
  uint16_t dc_level;
  uint8_t ac_mode;
};

// gain_a, gain_b, pixel_ctl, window rows and columns, spare2, detect threshold,
// cal_row, cal_col, a4_count, dc_select, dc_level, ac_mode.
constexpr DefaultRow kDefaults160{{2, 2, 2, 6}, {10, 10, 10, 20}, {30, 14, 10, 16}, 160, 20, 6, 0x0050,
                                  {76, 76}, {56, 88}, 0, 0, 0, 0};
constexpr DefaultRow kDefaults56{{2, 2, 2, 2}, {10, 10, 10, 10}, {30, 14, 10, 10}, 192, 7, 7, 0x0050,
                                 {66, 118}, {24, 24}, 0, 0, 0, 0};
constexpr DefaultRow kDefaults88{{2, 2, 2, 6}, {10, 10, 10, 13}, {30, 14, 10, 16}, 112, 11, 7, 0x00F0,
                                 {40, 56}, {32, 48}, 0, 0, 0, 0};
constexpr DefaultRow kDefaults64{{2, 2, 2, 2}, {10, 10, 10, 10}, {30, 14, 10, 16}, 150, 8, 7, 0xE000,
                                 {40, 56}, {32, 48}, 1, 1, 450, 3};
constexpr DefaultRow kDefaults5664{{2, 2, 2, 8}, {10, 10, 10, 7}, {6, 6, 6, 0}, 64, 7, 7, 0x4000,
                                   {40, 56}, {32, 48}, 1, 1, 0, 9};

// The default values of a kind; null for none.
const DefaultRow* default_row(vorantis_chip_kind kind) {
  switch (kind) {
    case vorantis_chip_kind::vorantis160_3:
    case vorantis_chip_kind::vorantis160_2:
      return &kDefaults160;
    case vorantis_chip_kind::vorantis56_3:
    case vorantis_chip_kind::vorantis56_2:
      return &kDefaults56;
    case vorantis_chip_kind::vorantis88_3:
    case vorantis_chip_kind::vorantis88_2:
      return &kDefaults88;
    case vorantis_chip_kind::vorantis64_3:
      return &kDefaults64;
    case vorantis_chip_kind::vorantis56_64_3:
      return &kDefaults5664;
    case vorantis_chip_kind::none:
      break;
  }
  return nullptr;
}

// The default setup of a kind.
vorantis_setup_t default_setup(vorantis_chip_kind kind) {
  vorantis_setup_t s;
  memset(&s, 0, sizeof s);
  for (int i = 0; i < 4; ++i) s.aux[i] = 3;
  s.frame_count = 1;
  s.capture_mode = 1;
  s.sleep_detect = 1;
  s.reg48 = 0x3400;
  if (const DefaultRow* row = default_row(kind); row != nullptr) {
    const DefaultRow& r = *row;
    memcpy(s.gain_a, r.gain_a, sizeof s.gain_a);
    memcpy(s.gain_b, r.gain_b, sizeof s.gain_b);
    memcpy(s.pixel_ctl, r.pixel_ctl, sizeof s.pixel_ctl);
    s.win_rows = r.win_rows;
    s.win_cols = r.win_cols;
    s.spare2 = r.spare2;
    s.detect_threshold = r.detect_threshold;
    memcpy(s.cal_row, r.cal_row, sizeof s.cal_row);
    memcpy(s.cal_col, r.cal_col, sizeof s.cal_col);
    s.a4_count = r.a4_count;
    s.dc_select = r.dc_select;
    s.dc_level = r.dc_level;
    s.ac_mode = r.ac_mode;
  }
  return s;
}

// Always points at g_image_buffer; only the recorded size changes.
void attach_buffer(vorantis_chip_t* chip, uint64_t size) {
  chip->buffer = g_image_buffer;
  chip->buffer_size = size;
}

}  // namespace

vorantis_chip_t* vorantis_chip_state(void) { return &g_chip; }

// count may be null when only the table is wanted.
const vorantis_chip_id_t* vorantis_chip_table(size_t* count) {
  if (count != nullptr) *count = kChipTable.size();
  return kChipTable.data();
}

const char* vorantis_type_name(const vorantis_chip_t* chip) {
  int t = chip->type;
  return (t >= 0 && t < 10) ? kTypeNames[t] : kTypeNames[0];
}

// Clears the read counters only when the reset write succeeds; the IRQ read's result is ignored.
int vorantis_reset(vorantis_chip_t* chip) {
  vorantis_read_irq(chip, 1);
  int rc = vorantis_write_reg(chip, VORANTIS_REG_SOFT_RESET, 1, 0x55);
  if (rc == 0) {
    chip->read_offset = 0;
    chip->available = 0;
    chip->drained = 0;
  }
  return rc;
}

// Ignores the reset and status results and always returns 0.
int vorantis_wake(vorantis_chip_t* chip) {
  vorantis_reset(chip);
  uint8_t status = 0;
  vorantis_reg_t reg{VORANTIS_REG_STATUS, 0, 1, &status};
  vorantis_reg_access(chip, &reg);
  return 0;
}

// Reads a 2-byte id, low byte first. A forced id replaces it; otherwise the mask keeps bits 4-14
// and sets bit 15, so raw 0x1234 becomes 0x9230. An id with no table row zeroes type and revision
// and fails with FP_TA_ERR_IO.
int vorantis_read_hwid(vorantis_chip_t* chip) {
  uint8_t id[2] = {};
  vorantis_reg_t reg{VORANTIS_REG_HWID, 0, 2, id};
  int rc = vorantis_reg_access(chip, &reg);
  if (rc != 0) return rc;
  uint16_t hw_id = static_cast<uint16_t>(id[0] | id[1] << 8);
  if (chip->forced_hw_id != 0) {
    hw_id = chip->forced_hw_id;
  } else if (chip->hw_id_mask) {
    hw_id = static_cast<uint16_t>((hw_id & 0x7FF0) | 0x8000);
  }
  const vorantis_chip_id_t* row = nullptr;
  for (const vorantis_chip_id_t& r : kChipTable) {
    if (r.hw_id == hw_id) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    VORANTIS_KLOG("Hardware id mismatch: got 0x%x", hw_id);
    chip->type = 0;
    chip->revision = 0;
    return FP_TA_ERR_IO;
  }
  chip->hw_id = row->hw_id;
  chip->type = row->type;
  chip->rows = row->rows;
  chip->cols = row->cols;
  chip->col_unit = row->col_unit;
  // Revision bytes b0 b1 b2 arrive as one 3-byte value, held least
  // significant first (b2 in rev[0]); the chip's row says which byte holds
  // its revision.
  uint8_t rev[3] = {};
  vorantis_reg_t rreg{VORANTIS_REG_REVISION, 0, 3, rev};
  rc = vorantis_reg_access(chip, &rreg);
  if (rc != 0) return rc;
  // For example, revision_wire_byte 0 reads rev[2] and 2 reads rev[0].
  chip->revision = rev[2 - vorantis_chip_quirks(chip->hw_id).revision_wire_byte];
  return 0;
}

// Always clears selftest_result and zone_map. An unknown kind also zeroes the whole setup before
// failing.
int vorantis_setup_defaults(vorantis_chip_t* chip) {
  chip->selftest_result = 0;
  chip->zone_map = 0;
  const vorantis_chip_kind kind = vorantis_kind(chip);
  if (kind == vorantis_chip_kind::none) {
    memset(&chip->setup, 0, sizeof chip->setup);
    VORANTIS_KLOG("%s FAILED %d", "vorantis_setup_defaults", FP_TA_ERR_BAD_ARGUMENT);
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  chip->setup = default_setup(kind);
  return 0;
}

// Clears the state, then takes the probe options (all zero when absent) and starts SPI. It resets
// the chip, identifies it and sizes the buffer before loading defaults and putting the chip to
// deep sleep. Any failing step returns at once.
int vorantis_probe(const vorantis_probe_t* probe) {
  vorantis_chip_t* chip = &g_chip;
  memset(chip, 0, sizeof *chip);
  attach_buffer(chip, kUnknownTypeBuffer);
  chip->mode = 0;
  chip->phase = 0;
  chip->available = 0;
  vorantis_probe_options_t none;
  memset(&none, 0, sizeof none);
  const vorantis_probe_options_t* opt = (probe != nullptr && probe->options != nullptr) ? probe->options : &none;
  chip->opt_txout = opt->txout;
  chip->opt_txout_boost = opt->txout_boost != 0 ? 1 : 0;
  chip->forced_hw_id = opt->forced_hw_id;
  chip->hw_id_mask = opt->hw_id_mask != 0 ? 1 : 0;

  vorantis_spi_init();
  int rc = vorantis_reset(chip);
  if (rc != 0) return rc;
  rc = vorantis_read_hwid(chip);
  if (rc != 0) return rc;

  // Three bytes per pixel with a floor of 960: a 56 x 192 chip needs 32256.
  uint64_t size = static_cast<uint64_t>(chip->rows) * chip->cols * 3;
  if (size < kUnknownTypeBuffer) size = kUnknownTypeBuffer;
  if (size > VORANTIS_IMAGE_BUFFER_BYTES) {
    // The 160 x 160 parts need more image memory than the driver holds: the
    // chip is refused whole (state cleared, chip put back to deep sleep)
    // rather than left half set up.
    VORANTIS_KLOG("%s, failed %d", "vorantis_manage_huge_buffer", static_cast<int>(size));
    memset(chip, 0, sizeof *chip);
    attach_buffer(chip, kUnknownTypeBuffer);
    vorantis_sleep(chip, 1);
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  attach_buffer(chip, size);
  rc = vorantis_setup_defaults(chip);
  if (rc != 0) return rc;
  rc = vorantis_sleep(chip, 1);
  if (rc != 0) return rc;
  return 0;
}

// DC-level kinds take any value, added to 0xE000 and wrapped to 16 bits. Other kinds accept 0 to
// 14, added to 0xF0, so 5 becomes 0xF5.
int vorantis_set_finger_detect_threshold(vorantis_chip_t* chip, int32_t threshold) {
  if (vorantis_kind_detects_by_dc_level(vorantis_kind(chip))) {
    chip->setup.detect_threshold = static_cast<uint16_t>(threshold + 0xE000);
    return 0;
  }
  if (threshold < 0 || threshold > 14) {
    VORANTIS_KLOG("%s unable to set finger detect threshold %d", "vorantis_set_finger_detect_threshold",
                  static_cast<int>(threshold));
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  chip->setup.detect_threshold = static_cast<uint16_t>(threshold + 0xF0);
  return 0;
}

// Writes only entry 3 of the gain and pixel-control arrays. An external TxOut setting wins over
// the boost flag, and the _2 kinds ignore both. Kind none writes nothing and fails.
int vorantis_write_sensor_setup(vorantis_chip_t* chip) {
  const vorantis_setup_t& s = chip->setup;
  uint16_t gain = static_cast<uint16_t>(s.gain_b[3] << 8 | s.gain_a[3]);
  uint16_t pixel = static_cast<uint16_t>(s.pixel_ctl[3] | 0x0100);
  uint16_t threshold = s.detect_threshold;
  int32_t ext = chip->opt_txout;
  bool boost = chip->opt_txout_boost != 0;
  uint8_t txout = 0x12;
  const vorantis_chip_kind kind = vorantis_kind(chip);
  switch (kind) {
    case vorantis_chip_kind::vorantis160_3:
    case vorantis_chip_kind::vorantis56_3:
    case vorantis_chip_kind::vorantis88_3:
      txout = ext > 0 ? 0x02 : (boost ? 0x22 : 0x12);
      break;
    case vorantis_chip_kind::vorantis160_2:
    case vorantis_chip_kind::vorantis56_2:
    case vorantis_chip_kind::vorantis88_2: {
      const char* name = kind == vorantis_chip_kind::vorantis160_2  ? "vorantis_write_sensor_160_2_setup"
                         : kind == vorantis_chip_kind::vorantis56_2 ? "vorantis_write_sensor_56_2_setup"
                                                                     : "vorantis_write_sensor_88_2_setup";
      if (ext > 0) VORANTIS_KLOG("%s Ignoring external TxOut setting", name);
      if (boost) VORANTIS_KLOG("%s Ignoring TxOut boost setting", name);
      txout = 0x12;
      break;
    }
    case vorantis_chip_kind::vorantis64_3:
      txout = ext > 0 ? 0x82 : (boost ? 0xA2 : 0x92);
      break;
    case vorantis_chip_kind::vorantis56_64_3:  // writes no transmit output
    case vorantis_chip_kind::none:
      break;
  }

  int rc = 0;
  // Once a write fails no further writes run: the first failure is returned and the chip keeps
  // only the writes before it.
  auto w = [&](uint8_t address, uint16_t size, uint32_t value) {
    if (rc == 0) rc = vorantis_write_reg(chip, address, size, value);
  };
  auto wb = [&](uint8_t address, const uint8_t* wire, uint16_t size) {
    if (rc == 0) rc = vorantis_write_block(chip, address, wire, size);
  };
  switch (kind) {
    case vorantis_chip_kind::vorantis160_3:
    case vorantis_chip_kind::vorantis160_2:
    case vorantis_chip_kind::vorantis88_3:
    case vorantis_chip_kind::vorantis88_2:
      w(VORANTIS_REG_TXOUT, 1, txout);
      w(VORANTIS_REG_GAIN, 2, gain);
      w(VORANTIS_REG_PIXEL_CTL, 2, pixel);
      w(VORANTIS_REG_AC, 1, 0x0B);
      w(VORANTIS_REG_DETECT_THRESHOLD, 2, threshold);
      // Only the low half is defined for these kinds; the upper half stays 0.
      w(VORANTIS_REG_DETECT_CONFIG, 4, 0x0000FF06);
      if (kind == vorantis_chip_kind::vorantis88_3) {
        // Revisions below 20 get no extra writes.
        if (chip->revision >= 21) {
          w(VORANTIS_REG_CC, 2, 0x060A);
        } else if (chip->revision == 20) {
          static constexpr uint8_t kD0[8] = {0x30, 0x31, 0x01, 0x84, 0x66, 0x00, 0x00, 0xFF};
          wb(VORANTIS_REG_D0, kD0, 8);
          w(VORANTIS_REG_CC, 2, 0x010A);
        }
      }
      return rc;
    case vorantis_chip_kind::vorantis56_3:
    case vorantis_chip_kind::vorantis56_2:
      w(VORANTIS_REG_TXOUT, 1, txout);
      w(VORANTIS_REG_GAIN, 2, gain);
      w(VORANTIS_REG_PIXEL_CTL, 2, pixel);
      w(VORANTIS_REG_AC, 1, 0x0B);
      // The threshold goes into two adjacent bytes: 0x50 gives 0x10000 + 0x5050 = 0x15050.
      w(VORANTIS_REG_D8, 4, 0x010000u + static_cast<uint32_t>(threshold) * 0x0101u);
      w(VORANTIS_REG_DC, 4, kind == vorantis_chip_kind::vorantis56_3 ? 0x19010006u : 0x1901FFFFu);
      return rc;
    case vorantis_chip_kind::vorantis64_3: {
      static constexpr uint8_t kD4[8] = {0x20, 0x00, 0x00, 0xFF, 0x0C, 0xB4, 0x0D, 0x35};
      w(VORANTIS_REG_TXOUT, 1, txout);
      w(VORANTIS_REG_DETECT_THRESHOLD, 2, threshold);
      w(VORANTIS_REG_DETECT_CONFIG, 4, 0x00200006);
      // a4_count fills the low bits, so kDefaults64's 1 gives 0x00FF11.
      w(VORANTIS_REG_CAPTURE_EXT, 3, 0x00FF10u | s.a4_count);
      wb(VORANTIS_REG_D4, kD4, 8);
      w(VORANTIS_REG_48, 2, s.reg48);
      return rc;
    }
    case vorantis_chip_kind::vorantis56_64_3:
      w(VORANTIS_REG_DETECT_THRESHOLD, 2, threshold);
      w(VORANTIS_REG_DETECT_CONFIG, 4, 0x00200006);
      w(VORANTIS_REG_CAPTURE_EXT, 3, 0x00FF10u | s.a4_count);
      return rc;
    case vorantis_chip_kind::none:
      break;
  }
  return FP_TA_ERR_BAD_ARGUMENT;
}
