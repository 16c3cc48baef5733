// The chip driver: register protocol, identification and setup, and the
// operations built on them (capture task, sleep, finger query, self test,
// test patterns). The chip-driver adapter (vorantisdriver.h) is its only user
// in the trusted application; tests use it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fp/vorantis_chip_table.h"

// ---------------------------------------------------------------------------
// Register access record (built on the caller's stack for each access).
// Register values travel most significant byte first and are held in memory
// least significant byte first; the access reverses the order both ways.
struct vorantis_reg_t {
  uint32_t address;  // only the low byte goes on the bus
  uint8_t write;     // 1 write, 0 read
  uint16_t size;     // value bytes, at most 16
  uint8_t* data;
};

// The per-type setup. Setting index 0 is for image frames, 3 for finger
// detection.
struct vorantis_setup_t {
  uint8_t gain_a[4];
  uint8_t gain_b[4];
  uint16_t pixel_ctl[4];
  uint8_t aux[4];
  uint8_t frame_count;
  uint32_t capture_mode;
  uint8_t win_row;
  uint8_t win_rows;
  uint8_t win_col;   // in column units
  uint8_t win_cols;  // in column units
  uint8_t spare1;
  uint8_t spare2;
  uint16_t detect_threshold;
  uint8_t cal_row[2];
  uint8_t cal_col[2];
  uint8_t skip_setup;
  uint8_t sleep_detect;
  uint16_t reg48;
  uint8_t a0_sel;
  uint8_t sample16;
  uint8_t a4_count;
  uint8_t dc_select;
  uint16_t dc_level;
  uint16_t a0_word;
  uint8_t ac_mode;
  uint8_t a0_bit0;
  uint8_t pre_arm;
};

struct vorantis_chip_t {
  int32_t type;
  uint16_t hw_id;
  uint16_t revision;
  uint8_t rows;
  uint8_t cols;
  uint8_t col_unit;
  uint8_t* buffer;
  uint64_t buffer_size;
  uint32_t state;
  uint8_t stop;
  uint32_t mode;
  uint32_t phase;
  uint32_t read_offset;
  uint32_t available;
  int32_t task_result;
  uint8_t drained;
  vorantis_setup_t setup;
  uint8_t selftest_result;
  uint16_t zone_map;
  int32_t opt_txout;
  uint8_t opt_txout_boost;
  uint16_t forced_hw_id;
  uint8_t hw_id_mask;
};

// The chip's kind (none until identified).
inline vorantis_chip_kind vorantis_kind(const vorantis_chip_t* chip) { return vorantis_chip_kind_of(chip->type); }

struct vorantis_chip_id_t {
  int32_t type;
  uint16_t hw_id;
  uint8_t one;
  uint8_t rows;
  uint8_t cols;
  uint8_t col_unit;
  uint16_t clock;
};

struct vorantis_probe_options_t {
  int32_t txout;
  uint8_t txout_boost;
  uint16_t forced_hw_id;
  uint8_t ignored;
  uint8_t hw_id_mask;
};

struct vorantis_probe_t {
  const vorantis_probe_options_t* options;  // null: all options zero
};

// Register addresses and command codes.
enum : uint8_t {
  VORANTIS_REG_HWID = 0x00,
  VORANTIS_REG_REVISION = 0x04,
  VORANTIS_REG_SOFT_RESET = 0x08,
  VORANTIS_REG_10 = 0x10,
  VORANTIS_REG_STATUS = 0x14,
  VORANTIS_REG_IRQ = 0x18,
  VORANTIS_REG_IRQ_CLEAR = 0x1C,
  VORANTIS_REG_CAL_STATUS = 0x3C,
  VORANTIS_REG_48 = 0x48,
  VORANTIS_REG_TEST_PATTERN = 0x50,
  VORANTIS_REG_MODE12_BLOCK = 0x58,
  VORANTIS_REG_ZONE_DETAIL_A = 0x78,
  VORANTIS_REG_DETECT_CTL = 0x7C,
  VORANTIS_REG_ZONE_MAP = 0x80,
  VORANTIS_REG_DETECT_THRESHOLD = 0x84,
  VORANTIS_REG_DETECT_CONFIG = 0x88,
  VORANTIS_REG_ZONE_DETAIL_B = 0x8C,
  VORANTIS_REG_GAIN = 0x94,
  VORANTIS_REG_SAMPLE_MODE = 0xA0,
  VORANTIS_REG_CAPTURE_EXT = 0xA4,
  VORANTIS_REG_WINDOW = 0xA8,
  VORANTIS_REG_AC = 0xAC,
  VORANTIS_REG_PIXEL_CTL = 0xB0,
  VORANTIS_REG_TXOUT = 0xC4,
  VORANTIS_REG_C8 = 0xC8,
  VORANTIS_REG_CC = 0xCC,
  VORANTIS_REG_D0 = 0xD0,
  VORANTIS_REG_D4 = 0xD4,
  VORANTIS_REG_D8 = 0xD8,
  VORANTIS_REG_DC = 0xDC,
  VORANTIS_REG_DETECT_CTL_F0 = 0xF0,

  VORANTIS_CMD_FINGER_QUERY = 0x24,
  VORANTIS_CMD_ARM_DETECT = 0x28,
  VORANTIS_CMD_READ_IMAGE = 0x2C,
  VORANTIS_CMD_CAPTURE = 0x30,
  VORANTIS_CMD_SLEEP = 0x34,
  VORANTIS_CMD_DEEP_SLEEP = 0x38,
  VORANTIS_CMD_F8 = 0xF8,
};

// Size of the driver's static image buffer.
constexpr uint32_t VORANTIS_IMAGE_BUFFER_BYTES = 51200;

// The single chip state (zero-filled by each probe).
vorantis_chip_t* vorantis_chip_state(void);

// --- register protocol
int vorantis_reg_access(vorantis_chip_t* chip, vorantis_reg_t* reg);
// Writes a value of `size` bytes (at most 4) most significant byte first.
int vorantis_write_reg(vorantis_chip_t* chip, uint8_t address, uint16_t size, uint32_t value);
// Writes `size` bytes given in wire order.
int vorantis_write_block(vorantis_chip_t* chip, uint8_t address, const uint8_t* wire, uint16_t size);
// Reads `size` bytes into `wire` in wire order.
int vorantis_read_block(vorantis_chip_t* chip, uint8_t address, uint8_t* wire, uint16_t size);
int vorantis_cmd(vorantis_chip_t* chip, uint8_t command);
int vorantis_read_image(vorantis_chip_t* chip, uint8_t* buffer, uint32_t offset, uint32_t length,
                        uint64_t buffer_size);
int vorantis_read_irq(vorantis_chip_t* chip, int clear);

// --- identification and setup
int vorantis_probe(const vorantis_probe_t* probe);
int vorantis_reset(vorantis_chip_t* chip);
int vorantis_wake(vorantis_chip_t* chip);
int vorantis_read_hwid(vorantis_chip_t* chip);
int vorantis_setup_defaults(vorantis_chip_t* chip);
int vorantis_write_sensor_setup(vorantis_chip_t* chip);
int vorantis_set_finger_detect_threshold(vorantis_chip_t* chip, int32_t threshold);
const char* vorantis_type_name(const vorantis_chip_t* chip);
const vorantis_chip_id_t* vorantis_chip_table(size_t* count);

// --- operations
int vorantis_read(uint32_t count, uint8_t* destination);
int vorantis_capture_task(vorantis_chip_t* chip);
int vorantis_close(void);
int vorantis_sleep(vorantis_chip_t* chip, int deep);
int vorantis_wait_finger_present(vorantis_chip_t* chip);
int vorantis_finger_query(vorantis_chip_t* chip);
int vorantis_read_zone_map(vorantis_chip_t* chip);
int vorantis_read_zone_regs(vorantis_chip_t* chip, uint8_t* out, uint32_t* out_length);
int vorantis_capture_settings(vorantis_chip_t* chip, uint32_t index);
int vorantis_selftest_short(void);
int vorantis_debug_finger_detect_setting(vorantis_chip_t* chip, uint8_t a, uint8_t b, uint8_t c);
int vorantis_capture_buffer(vorantis_chip_t* chip, uint8_t* buffer, uint32_t offset, uint32_t length);
int vorantis_measure_detect_level(vorantis_chip_t* chip);
int vorantis_idle_detect_loop(vorantis_chip_t* chip);
int vorantis_capture_set_sample_mode(vorantis_chip_t* chip, int on);
int vorantis_checkerboard_pattern(vorantis_chip_t* chip, uint16_t pattern);
int vorantis_test_pattern(vorantis_chip_t* chip, int inverse);
int vorantis_wait_calibration(vorantis_chip_t* chip);
int vorantis_mode12_prearm(vorantis_chip_t* chip);

int vorantis_write_a0(vorantis_chip_t* chip);
int vorantis_write_dc(vorantis_chip_t* chip);
int vorantis_write_ac(vorantis_chip_t* chip);
int vorantis_write_a4(vorantis_chip_t* chip);
int vorantis_detect_ctl_7c(vorantis_chip_t* chip, int wake);
int vorantis_detect_ctl_f0(vorantis_chip_t* chip, int wake);
int vorantis_detect_ctl_7c_type8(vorantis_chip_t* chip);

// Operations kept with the driver that the system does not call.
int vorantis_read_start(vorantis_chip_t* chip);
int vorantis_poll(vorantis_chip_t* chip);
void vorantis_set_state(vorantis_chip_t* chip, uint32_t state);
void vorantis_request_detect(vorantis_chip_t* chip);
int vorantis_count_zones(vorantis_chip_t* chip);
int vorantis_get_cac_result(vorantis_chip_t* chip);
int vorantis_write_idle_regs(vorantis_chip_t* chip);
int vorantis_write_a4_pattern(vorantis_chip_t* chip, uint32_t pixels);
int vorantis_write_reg48(vorantis_chip_t* chip);
int vorantis_cmd_f8(vorantis_chip_t* chip);
int vorantis_read_reg10(vorantis_chip_t* chip);
uint32_t vorantis_darkness_sum(const uint8_t* bytes, uint32_t length);
int vorantis_in_range(int32_t value, int32_t low, int32_t high);
int vorantis_task_idle(const vorantis_chip_t* chip);
uint32_t vorantis_frame_bytes(const vorantis_chip_t* chip);
int vorantis_arm_wake(vorantis_chip_t* chip);
int vorantis_arm_down(vorantis_chip_t* chip);
