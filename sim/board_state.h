// The board's state, shared by its parts (lines and control, chip protocol,
// analogue front end). Everything here is touched only with Board::mu held.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "chip_kinds.h"
#include "finger_model.h"
#include "sim/fp_sim.h"

namespace fpsim {

// Intensity levels of the scene (the capture calibration's scale).
constexpr double kIntensityAir = 2.0;
// An image scene maps black to this intensity and white to air.
constexpr double kIntensityImageBlack = 36.8;
// Mean intensity over a detect zone from which the chip counts it as covered.
constexpr double kZoneCoveredLevel = 8.0;

// Detection is by level, as a real sensor's: armed for a finger, the chip
// fires at once when one already rests on it (and armed for a lift, at once
// when none does). Only a chip armed without a control that names the
// direction can but watch for a change.
enum class DetectRule {
  Down,    // fires while a finger is present
  Up,      // fires while no finger is present
  Change,  // fires when presence differs from what it was when armed
};

struct StuckPixel {
  uint16_t row;
  uint16_t col;
  uint8_t value;
};

struct Chip {
  bool present = false;
  const ChipKind* kind = nullptr;
  uint16_t hw_id = 0;         // what register 0x00 answers (also for ids no table knows)
  uint8_t revision_bytes[3] = {};
  uint32_t unit_seed = 0;
  // Per-unit deviation of the analogue front end from its nominal row.
  double gain_mismatch = 1.0;
  double offset_mismatch = 1.0;
  double scale_mismatch = 1.0;
  double white_shift = 0.0;
  // Per-pixel fixed-pattern gain and offset (intensity units).
  std::vector<float> pixel_gain;
  std::vector<float> pixel_offset;

  // Register file as last written, in wire order.
  std::array<std::vector<uint8_t>, 256> regs;

  uint8_t irq = 0;            // interrupt status: bit 0 finger event, 1 calibration done,
                              // 2 read-out error, 7 command complete
  bool in_reset = false;
  int power = FP_SIM_ACTIVE;
  uint8_t status_awake = 0x1E;
  uint32_t settle_left = 0;

  bool armed = false;
  DetectRule rule = DetectRule::Down;
  bool baseline_present = false;

  uint32_t calibration_countdown = 0;
  bool calibration_passed = false;

  std::vector<uint8_t> frame;  // bytes of the last captured frame, ready for read-out
  bool frame_ready = false;

  uint16_t zone_map = 0;          // latched by the finger query
  uint8_t zone_level[12] = {};
  uint8_t zone_base[12] = {};

  uint32_t frames_captured = 0;
  uint64_t noise_counter = 0;

  // Timing and faults.
  uint32_t settle_reads = 1;
  uint32_t calibration_reads = 2;
  bool status_fault = false;
  uint8_t status_fault_value = 0;
  bool bad_reset = false;
  uint8_t bad_reset_value = 0;
  uint32_t readout_errors = 0;
  uint32_t no_completion = 0;
  std::vector<StuckPixel> stuck;
};

enum class SceneKind { None, Finger, Image, Artefact };

struct Scene {
  SceneKind kind = SceneKind::None;
  uint32_t seed = 0;
  fp_sim_pose pose{};
  std::shared_ptr<const Master> master;
  std::vector<uint8_t> image;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  int32_t image_x = 0;
  int32_t image_y = 0;
  // A scene that is not a finger (sim/fp_scene.h): its kind and seed; the
  // master above holds the print of a latent residue.
  int artefact_kind = 0;
  uint32_t artefact_seed = 0;
  // Rendered intensity, rows x cols of the installed chip.
  std::vector<double> intensity;
};

struct Board {
  std::mutex mu;
  Chip chip;
  Scene scene;
  bool clock_gate = true;
  int irq_fd = -1;
  bool line = false;
  uint32_t rising_edges = 0;
  uint32_t reset_count = 0;
};

Board& board();

// --- lines and scene (board.cpp)
void update_line(Board& b);
bool finger_present(const Board& b);
uint16_t covered_zone_map(const Board& b, uint8_t levels[12]);
void evaluate_detection(Board& b);

// --- chip protocol (chip.cpp)
void chip_power_up(Board& b);
void chip_soft_reset(Board& b);
void chip_transfer(Board& b, const uint8_t* tx, uint32_t tx_length, uint8_t* rx, uint32_t clocked);

// --- analogue front end (front_end.cpp)
void front_end_init_unit(Chip& chip);
// Captures a frame under the current registers into chip.frame.
void front_end_capture(Board& b);

}  // namespace fpsim
