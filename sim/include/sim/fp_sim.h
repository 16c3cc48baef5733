// The virtual board: the sensor chip on the SPI bus, its interrupt and reset
// lines, and the finger on the glass.
//
// There is one board per process (this library is shared, so the TA image's
// SPI layer, the HAL's device node and the tests all see the same object).
// Every function is thread-safe: the board has one lock.
//
// The TA side reaches the board only through the platform SPI service, the
// HAL side only through the device node; tests, the demo and the tools drive
// it through the control functions below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Chips

// Describes the chip soldered on the board.
typedef struct fp_sim_chip_desc {
  uint16_t hw_id;             // value of register 0x00
  uint8_t revision_bytes[3];  // register 0x04 in wire order (b0 b1 b2)
  uint32_t unit_seed;         // this unit's analogue mismatch and fixed-pattern noise
} fp_sim_chip_desc;

// Fills a descriptor for a chip of `hw_id` with `revision` placed where the
// driver reads it (the chip row's revision byte: b2 for 0x0423, b1 for every
// other chip) and the default unit seed.
void fp_sim_chip_desc_init(fp_sim_chip_desc* desc, uint16_t hw_id, uint8_t revision);

// Powers up a fresh board with this chip: every register at its power-on
// value, interrupt and reset lines low, no finger, no faults, default timing.
// The interrupt descriptor (fp_sim_irq_fd) stays the same object.
void fp_sim_install_chip(const fp_sim_chip_desc* desc);
// Shortcut: fp_sim_chip_desc_init + fp_sim_install_chip.
void fp_sim_install(uint16_t hw_id, uint8_t revision);
// Empties the socket: the bus then reads 0xFF (a floating line).
void fp_sim_remove_chip(void);

typedef struct fp_sim_chip_info {
  int present;      // 1 when a chip is installed
  uint16_t hw_id;
  int type;         // driver chip type 2..9, 0 for an id no driver table knows
  uint16_t rows;    // sensor rows and columns
  uint16_t cols;
} fp_sim_chip_info;
void fp_sim_chip_info_get(fp_sim_chip_info* out);

// Sensor size of a chip id (0 when unknown), without installing it.
int fp_sim_sensor_size(uint16_t hw_id, uint16_t* rows, uint16_t* cols);

// ---------------------------------------------------------------------------
// The bus side (used by the platform SPI service)

// One chip-select cycle of `clocked` bytes. `tx_length` bytes are driven on
// MOSI (the rest of the cycle leaves the line idle, which is how the chip tells
// a register read from a write); `rx` receives all clocked bytes.
// Returns 0, or -EIO when the bus clock is gated off by the device node (nothing
// moves).
int fp_sim_spi_transfer(const uint8_t* tx, uint32_t tx_length, uint8_t* rx, uint32_t clocked);

// The SPI clock gate of the sensor's kernel driver (on at power-up).
void fp_sim_spi_clock_gate(int enabled);
int fp_sim_spi_clock_gated_on(void);

// ---------------------------------------------------------------------------
// Interrupt and reset lines

// Level of the interrupt line: 1 while a finger event is pending in the
// chip's interrupt status, 0 after it was read with clear or the chip reset.
int fp_sim_irq_level(void);
// A pollable descriptor for the line: readable (POLLIN) exactly while the line
// is high. Owned by the board; never close it. Created on first use and kept
// for the life of the process.
int fp_sim_irq_fd(void);
// Number of low-to-high transitions since the chip was installed.
uint32_t fp_sim_irq_rising_edges(void);

// The reset line: while asserted the chip ignores the bus (MISO reads 0x00)
// and its interrupt line is low; releasing it restarts the chip as at power-up
// (registers at their power-on values). The finger stays where it is.
void fp_sim_reset_line(int asserted);
void fp_sim_reset_pulse(void);
uint32_t fp_sim_reset_count(void);

// ---------------------------------------------------------------------------
// The finger

// Pose of a synthetic touch. All fields are integers so that a touch is named
// exactly by (seed, pose); fp_sim_pose_init gives a clean, centred touch.
typedef struct fp_sim_pose {
  int32_t x_um;            // finger centre relative to the sensor centre, micrometres
  int32_t y_um;            //   (one pixel is 50 um at 508 dpi; +x right, +y down)
  int32_t rotation_mdeg;   // rotation in millidegrees, + turns +x towards +y
  int32_t distortion;      // elastic distortion 0..100 (percent of a strong one)
  int32_t pressure;        // 0..100, 50 normal: contact size, ridge width, signal
  int32_t moisture;        // -100 very dry .. 0 normal .. +100 very wet
  int32_t contact;         // 0..100: part of the finger pad in contact (100 full)
  int32_t noise;           // 0..100: skin and capture noise (20 typical)
  uint32_t touch_seed;     // everything random about this touch
} fp_sim_pose;
void fp_sim_pose_init(fp_sim_pose* pose);

// Places the synthetic finger `seed` with `pose` (replaces any finger).
// Returns 0, or -EINVAL for a bad pose, -ENOMEM when the master print cannot be
// made.
int fp_sim_place_finger(uint32_t finger_seed, const fp_sim_pose* pose);
// The same finger with clean skin (fp_finger_create_clean's).
int fp_sim_place_finger_clean(uint32_t finger_seed, const fp_sim_pose* pose);
// Moves the finger that is on the sensor (synthetic or image) to `pose`.
// An image scene only takes the translation (rounded to whole pixels); a
// scene of sim/fp_scene.h stays where it is.
// Returns 0, or -ENOENT when no finger is placed.
int fp_sim_move_finger(const fp_sim_pose* pose);
// Places an image scene: 8-bit grey (0 black ridge .. 255 white air) at the
// sensor's resolution, centred on the sensor and shifted by (x_px, y_px);
// cropped where larger, padded with air where smaller.
int fp_sim_place_image(const uint8_t* pixels, uint32_t width, uint32_t height, int32_t x_px, int32_t y_px);
// Loads an 8-bit PGM or BMP file and places it. Returns 0, -ENOENT when the
// file cannot be read, -EINVAL when it is not an 8-bit PGM or BMP.
int fp_sim_place_image_file(const char* path, int32_t x_px, int32_t y_px);
// Takes the finger off the glass.
void fp_sim_lift_finger(void);
// 1 while a finger (or image scene) lies on the sensor.
int fp_sim_finger_placed(void);

// The scene the chip sees, in intensity units (the capture calibration's
// setting-independent scale: about 2 for air, 10..17 for valleys, 27..38 for
// ridges), one value per sensor pixel, row after row. `out` holds rows x cols.
// Returns the number of values written (0 without a chip).
size_t fp_sim_scene_intensity(double* out, size_t capacity);
// Detect zones the chip would report covered right now (low 12 bits).
uint16_t fp_sim_covered_zones(void);

// ---------------------------------------------------------------------------
// Fault switches and timing (all cleared by fp_sim_install_chip)

// Status register 0x14 reads `value` whatever the chip does (0 = switch off
// is not expressible, use fp_sim_fault_clear_status).
void fp_sim_fault_status(uint8_t value);
void fp_sim_fault_clear_status(void);
// A soft or line reset leaves the status at `value` instead of 0x1E.
void fp_sim_fault_bad_reset(uint8_t value);
// The next `count` image read-outs report a read-out error (bit 2 of the
// interrupt status) and deliver corrupted data.
void fp_sim_fault_readout_error(uint32_t count);
// ORs `bits` into the interrupt status now, as a glitch would (bit 0 raises
// the interrupt line).
void fp_sim_fault_spurious_irq(uint8_t bits);
// The next `count` commands never set their completion flag.
void fp_sim_fault_no_completion(uint32_t count);
// Clears every fault switch.
void fp_sim_fault_clear_all(void);

// Status reads a sleep command needs before the chip reports settled
// (default 1: one unsettled read, then settled).
void fp_sim_set_settle_reads(uint32_t reads);
// Reads of the clearing interrupt status the chip's own calibration needs in
// pre-arm mode before it reports finished (default 2).
void fp_sim_set_calibration_reads(uint32_t reads);

// Stuck pixels: a pixel that always reads `value` (sensor coordinates).
int fp_sim_add_stuck_pixel(uint16_t row, uint16_t col, uint8_t value);
void fp_sim_clear_stuck_pixels(void);

// ---------------------------------------------------------------------------
// Inspection (tests)

typedef enum fp_sim_power {
  FP_SIM_ACTIVE = 0,
  FP_SIM_SLEEP = 1,       // regular sleep with finger detection
  FP_SIM_DEEP_SLEEP = 2,
} fp_sim_power;
int fp_sim_power_state(void);
// 1 while finger detection is armed.
int fp_sim_detect_armed(void);
// Last value written to register `address` in wire order; returns the number
// of bytes written there (0 when never written since power-up).
size_t fp_sim_register_peek(uint8_t address, uint8_t* out, size_t capacity);
// Number of frames captured (command 0x30) since the chip was installed.
uint32_t fp_sim_frames_captured(void);

#ifdef __cplusplus
}
#endif
