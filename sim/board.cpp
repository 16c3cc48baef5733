// The board: the installed chip, its interrupt and reset lines, the SPI clock
// gate and the finger on the glass, behind one lock.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "artefact_scenes.h"
#include "board_state.h"
#include "detmath.h"
#include "image_file.h"
#include "sim/fp_scene.h"
#include "sim/fp_sim.h"

namespace fpsim {

// The function-local static is initialised once, on the first call. Because the Board is never
// deleted, it is still reachable from code that runs while static objects are being destroyed.
Board& board() {
  static Board* b = new Board;  // lives for the whole process; never destroyed
  return *b;
}

// The line is high only when all three hold: a chip is present, it is out of reset, and bit 0 of
// its interrupt status is set. For example, irq 0x80 (command complete) leaves it low. Only
// transitions act. A rising edge is counted and adds 1 to the eventfd. A falling edge reads the
// eventfd, which returns its counter and resets it to zero, so poll stops reporting it readable.
void update_line(Board& b) {
  bool level = b.chip.present && !b.chip.in_reset && (b.chip.irq & 0x01) != 0;
  if (level == b.line) return;
  b.line = level;
  if (level) {
    ++b.rising_edges;
    if (b.irq_fd >= 0) {
      uint64_t one = 1;
      ssize_t n;
      do n = write(b.irq_fd, &one, sizeof one);
      while (n < 0 && errno == EINTR);
    }
  } else if (b.irq_fd >= 0) {
    uint64_t drained = 0;
    ssize_t n;
    do n = read(b.irq_fd, &drained, sizeof drained);
    while (n < 0 && errno == EINTR);
  }
}

// Each of the 12 zones is an 8x8 block from zone_origin, clipped at the sensor edge. A block
// wholly outside the sensor, or an empty scene, counts as air. The level is floor(mean*4) clamped
// to 0..255. For example, an all-air zone of 2.0 gives level 8 and is not covered, while a mean of
// 9.5 gives level 38 and sets bit z.
uint16_t covered_zone_map(const Board& b, uint8_t levels[12]) {
  const Chip& c = b.chip;
  uint16_t map = 0;
  if (!c.present) return 0;
  int rows = c.kind->rows;
  int cols = c.kind->cols;
  const std::vector<double>& scene = b.scene.intensity;
  for (int z = 0; z < 12; ++z) {
    int r0 = 0;
    int c0 = 0;
    zone_origin(*c.kind->zones, z, &r0, &c0);
    double sum = 0;
    int n = 0;
    for (int r = r0; r < r0 + 8 && r < rows; ++r) {
      for (int col = c0; col < c0 + 8 && col < cols; ++col) {
        sum += scene.empty() ? kIntensityAir : scene[static_cast<size_t>(r) * cols + col];
        ++n;
      }
    }
    double mean = n > 0 ? sum / n : kIntensityAir;
    if (levels != nullptr) levels[z] = static_cast<uint8_t>(clampd(det_floor(mean * 4.0), 0, 255));
    if (mean >= kZoneCoveredLevel) map = static_cast<uint16_t>(map | (1u << z));
  }
  return map;
}

// A finger counts as present when any one zone is covered.
bool finger_present(const Board& b) { return covered_zone_map(b, nullptr) != 0; }

// Detection works on the current level, not on edges. Armed with Down while a finger already
// rests, it fires on the first evaluation. Losing the finger always drops calibration progress,
// even when the chip is not armed.
void evaluate_detection(Board& b) {
  Chip& c = b.chip;
  if (!c.present || c.in_reset) return;
  bool present = finger_present(b);
  if (!present) {
    c.calibration_passed = false;
    c.calibration_countdown = 0;
  }
  if (!c.armed) return;
  bool fire = false;
  switch (c.rule) {
    case DetectRule::Down: fire = present; break;
    case DetectRule::Up: fire = !present; break;
    case DetectRule::Change: fire = present != c.baseline_present; break;
  }
  if (!fire) return;
  c.irq = static_cast<uint8_t>(c.irq | 0x01);
  // Setting bit 0 here raises the line through update_line. Because the chip disarms, a later
  // scene change cannot fire again until it is re-armed.
  c.armed = false;  // one event per arming
  update_line(b);
}

namespace {

// The whole buffer is rebuilt on every call, sized rows*cols of the installed chip, and it starts
// as air. A finger scene without a master stays air. With no chip the buffer is emptied, which
// covered_zone_map then reads as air.
void render_scene(Board& b) {
  Scene& s = b.scene;
  if (!b.chip.present) {
    s.intensity.clear();
    return;
  }
  int rows = b.chip.kind->rows;
  int cols = b.chip.kind->cols;
  s.intensity.assign(static_cast<size_t>(rows) * cols, kIntensityAir);
  if (s.kind == SceneKind::Finger && s.master) {
    render_touch(*s.master, s.pose, rows, cols, s.intensity.data());
  } else if (s.kind == SceneKind::Artefact) {
    render_artefact(s.artefact_kind, s.artefact_seed, s.master.get(), rows, cols, s.intensity.data());
  } else if (s.kind == SceneKind::Image) {
    // Centre the image on the sensor, shifted by the placement offset.
    int64_t left = (static_cast<int64_t>(cols) - s.image_width) / 2 + s.image_x;
    // Signed 64-bit arithmetic keeps a picture wider than the sensor from wrapping. For example,
    // 64 columns and width 40 give left = 12 + image_x. Pixel g maps linearly: 0 gives 36.8, and
    // 255 gives air (2.0).
    int64_t top = (static_cast<int64_t>(rows) - s.image_height) / 2 + s.image_y;
    for (int r = 0; r < rows; ++r) {
      int64_t ir = r - top;
      if (ir < 0 || ir >= s.image_height) continue;
      for (int col = 0; col < cols; ++col) {
        int64_t ic = col - left;
        if (ic < 0 || ic >= s.image_width) continue;
        uint8_t g = s.image[static_cast<size_t>(ir) * s.image_width + static_cast<size_t>(ic)];
        s.intensity[static_cast<size_t>(r) * cols + col] =
            kIntensityAir + (255.0 - g) / 255.0 * (kIntensityImageBlack - kIntensityAir);
      }
    }
  }
}

// The scene is rendered first so that detection judges the new intensities.
void scene_changed(Board& b) {
  render_scene(b);
  evaluate_detection(b);
}

// Runs f on the board with its lock held.
template <class F>
auto with_board(F f) {
  // std::mutex is not recursive, so f must not call any other entry point that takes this lock.
  Board& b = board();
  std::lock_guard<std::mutex> lock(b.mu);
  return f(b);
}

}  // namespace
}  // namespace fpsim

using namespace fpsim;

extern "C" {

// The revision lands at the index that the chip kind names. The unit seed depends only on hw_id
// and revision, so the same pair always yields the same unit. For example, hw_id 0x0123 with
// revision 2 gives 0x5EEC2302.
void fp_sim_chip_desc_init(fp_sim_chip_desc* desc, uint16_t hw_id, uint8_t revision) {
  if (desc == nullptr) return;
  memset(desc, 0, sizeof *desc);
  desc->hw_id = hw_id;
  desc->revision_bytes[0] = 0x01;  // product line byte
  desc->revision_bytes[chip_kind(hw_id).revision_byte] = revision;
  desc->unit_seed = 0x5EED0000u ^ (static_cast<uint32_t>(hw_id) << 8) ^ revision;
}

// Chip{} also discards any earlier faults, stuck pixels and timing settings. The front end is
// seeded before power-up. The render comes after kind is set so the buffer takes the new sensor's
// size.
void fp_sim_install_chip(const fp_sim_chip_desc* desc) {
  if (desc == nullptr) return;
  Board& b = board();
  std::lock_guard<std::mutex> lock(b.mu);
  b.chip = Chip{};
  Chip& c = b.chip;
  c.present = true;
  c.kind = &chip_kind(desc->hw_id);
  c.hw_id = desc->hw_id;
  memcpy(c.revision_bytes, desc->revision_bytes, sizeof c.revision_bytes);
  c.unit_seed = desc->unit_seed;
  front_end_init_unit(c);
  chip_power_up(b);
  b.scene = Scene{};
  b.clock_gate = true;
  b.rising_edges = 0;
  b.reset_count = 0;
  render_scene(b);
  update_line(b);
}

void fp_sim_install(uint16_t hw_id, uint8_t revision) {
  fp_sim_chip_desc d;
  fp_sim_chip_desc_init(&d, hw_id, revision);
  fp_sim_install_chip(&d);
}

// present becomes false, so update_line drops the line and drains the eventfd.
void fp_sim_remove_chip(void) {
  with_board([&](Board& b) {
    b.chip = Chip{};
    b.scene = Scene{};
    update_line(b);
  });
}

// The output stays all zeros when no chip is installed.
void fp_sim_chip_info_get(fp_sim_chip_info* out) {
  if (out == nullptr) return;
  Board& b = board();
  std::lock_guard<std::mutex> lock(b.mu);
  memset(out, 0, sizeof *out);
  if (!b.chip.present) return;
  out->present = 1;
  out->hw_id = b.chip.hw_id;
  out->type = vorantis_chip_type(b.chip.kind->kind);
  out->rows = b.chip.kind->rows;
  out->cols = b.chip.kind->cols;
}

// Only the chip-kind table is read here, not the board. For an unknown id it returns 0 and leaves
// both outputs untouched.
int fp_sim_sensor_size(uint16_t hw_id, uint16_t* rows, uint16_t* cols) {
  if (!chip_kind_known(hw_id)) return 0;
  const ChipKind& k = chip_kind(hw_id);
  if (rows != nullptr) *rows = k.rows;
  if (cols != nullptr) *cols = k.cols;
  return 1;
}

// With the clock gated off the transfer fails and rx is left untouched. With no chip, MISO floats
// high (0xFF). A chip held in reset clocks zeros.
int fp_sim_spi_transfer(const uint8_t* tx, uint32_t tx_length, uint8_t* rx, uint32_t clocked) {
  return with_board([&](Board& b) {
    if (!b.clock_gate) return -EIO;
    if (!b.chip.present) {
      if (rx != nullptr) memset(rx, 0xFF, clocked);  // nothing drives MISO
      return 0;
    }
    if (b.chip.in_reset) {
      if (rx != nullptr) memset(rx, 0x00, clocked);
      return 0;
    }
    chip_transfer(b, tx, tx_length, rx, clocked);
    return 0;
  });
}

void fp_sim_spi_clock_gate(int enabled) {
  with_board([&](Board& b) {
    b.clock_gate = enabled != 0;
  });
}

int fp_sim_spi_clock_gated_on(void) {
  return with_board([&](Board& b) {
    return b.clock_gate ? 1 : 0;
  });
}

int fp_sim_irq_level(void) {
  return with_board([&](Board& b) {
    return b.line ? 1 : 0;
  });
}

// The eventfd is created once, on first request, as non-blocking and close-on-exec. If the line is
// already high it starts with a count of 1, so a first poll sees the pending interrupt.
int fp_sim_irq_fd(void) {
  return with_board([&](Board& b) {
    if (b.irq_fd < 0) {
      b.irq_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (b.irq_fd >= 0 && b.line) {
        uint64_t one = 1;
        ssize_t n = write(b.irq_fd, &one, sizeof one);
        (void)n;
      }
    }
    return b.irq_fd;
  });
}

uint32_t fp_sim_irq_rising_edges(void) {
  return with_board([&](Board& b) {
    return b.rising_edges;
  });
}

// Asserting reset forces the line low through update_line. A release counts and powers up again
// only when the chip was actually held, so repeated releases have no effect.
void fp_sim_reset_line(int asserted) {
  with_board([&](Board& b) {
    if (!b.chip.present) return;
    if (asserted) {
      b.chip.in_reset = true;
    } else if (b.chip.in_reset) {
      b.chip.in_reset = false;
      ++b.reset_count;
      chip_power_up(b);
      evaluate_detection(b);
    }
    update_line(b);
  });
}

// Each half takes the lock on its own, so another thread may run while the chip is held in reset.
void fp_sim_reset_pulse(void) {
  fp_sim_reset_line(1);
  fp_sim_reset_line(0);
}

uint32_t fp_sim_reset_count(void) {
  return with_board([&](Board& b) {
    return b.reset_count;
  });
}

// These defaults also apply whenever a null pose is passed to place_finger.
void fp_sim_pose_init(fp_sim_pose* pose) {
  if (pose == nullptr) return;
  memset(pose, 0, sizeof *pose);
  pose->pressure = 50;
  pose->contact = 100;
  pose->noise = 20;
}

namespace {

// The pose is validated before any work is done. Placing a finger replaces any scene, including an
// image or an artefact.
int place_finger(uint32_t finger_seed, const fp_sim_pose* pose, bool clean) {
  fp_sim_pose p;
  if (pose == nullptr) {
    fp_sim_pose_init(&p);
  } else {
    p = *pose;
  }
  if (!pose_valid(p)) return -EINVAL;
  // The master may take a moment to grow: make it before taking the lock.
  std::shared_ptr<const Master> master = master_for_seed(finger_seed, clean);
  if (!master) return -ENOMEM;
  Board& b = board();
  std::lock_guard<std::mutex> lock(b.mu);
  b.scene = Scene{};
  b.scene.kind = SceneKind::Finger;
  b.scene.seed = finger_seed;
  b.scene.pose = p;
  b.scene.master = std::move(master);
  scene_changed(b);
  return 0;
}

}  // namespace

int fp_sim_place_finger(uint32_t finger_seed, const fp_sim_pose* pose) { return place_finger(finger_seed, pose, false); }

int fp_sim_place_finger_clean(uint32_t finger_seed, const fp_sim_pose* pose) {
  return place_finger(finger_seed, pose, true);
}

int fp_sim_move_finger(const fp_sim_pose* pose) {
  if (pose == nullptr || !pose_valid(*pose)) return -EINVAL;
  Board& b = board();
  std::lock_guard<std::mutex> lock(b.mu);
  if (b.scene.kind == SceneKind::None) return -ENOENT;
  if (b.scene.kind == SceneKind::Finger) {
    b.scene.pose = *pose;
  } else if (b.scene.kind == SceneKind::Artefact) {
    // Residue, water and noise stay where they are.
  } else {
    // Image offsets are in pixels, and the pose is in micrometres at 50 per pixel. For example,
    // x_um 100 moves the image by 2 pixels.
    b.scene.image_x = static_cast<int32_t>(det_round(pose->x_um / 50.0));
    b.scene.image_y = static_cast<int32_t>(det_round(pose->y_um / 50.0));
  }
  // The scene is re-rendered and detection re-run even for an artefact, whose intensities do not
  // change.
  scene_changed(b);
  return 0;
}

// Only a latent residue needs a master. Its print comes from a seed derived from `seed`, and it is
// built before the lock is taken.
int fp_sim_place_scene(int kind, uint32_t seed) {
  if (!artefact_kind_known(kind)) return -EINVAL;
  std::shared_ptr<const Master> master;
  if (kind == FP_SCENE_LATENT) {
    master = master_for_seed(artefact_master_seed(seed));
    if (!master) return -ENOMEM;
  }
  Board& b = board();
  std::lock_guard<std::mutex> lock(b.mu);
  b.scene = Scene{};
  b.scene.kind = SceneKind::Artefact;
  b.scene.artefact_kind = kind;
  b.scene.artefact_seed = seed;
  b.scene.master = std::move(master);
  scene_changed(b);
  return 0;
}

// `pixels` must hold width*height 8-bit grey values, row-major. They are copied, so the caller
// keeps ownership.
int fp_sim_place_image(const uint8_t* pixels, uint32_t width, uint32_t height, int32_t x_px, int32_t y_px) {
  if (pixels == nullptr || width == 0 || height == 0 || width > kImageMaxSide || height > kImageMaxSide) {
    return -EINVAL;
  }
  Board& b = board();
  std::lock_guard<std::mutex> lock(b.mu);
  b.scene = Scene{};
  b.scene.kind = SceneKind::Image;
  b.scene.image.assign(pixels, pixels + static_cast<size_t>(width) * height);
  b.scene.image_width = width;
  b.scene.image_height = height;
  b.scene.image_x = x_px;
  b.scene.image_y = y_px;
  scene_changed(b);
  return 0;
}

int fp_sim_place_image_file(const char* path, int32_t x_px, int32_t y_px) {
  GreyImage img;
  int rc = read_grey_image_file(path, &img);
  if (rc != 0) return rc;
  // Any error from reading the file is returned as it is.
  return fp_sim_place_image(img.pixels.data(), img.width, img.height, x_px, y_px);
}

// A None scene renders as air everywhere, so a chip armed with the Up rule fires here.
void fp_sim_lift_finger(void) {
  with_board([&](Board& b) {
    b.scene = Scene{};
    scene_changed(b);
  });
}

int fp_sim_finger_placed(void) {
  return with_board([&](Board& b) {
    return b.scene.kind != SceneKind::None ? 1 : 0;
  });
}

// The copy is all or nothing. It returns 0 when out is null, when capacity is below rows*cols, or
// when no chip is installed.
size_t fp_sim_scene_intensity(double* out, size_t capacity) {
  return with_board([&](Board& b) -> size_t {
    size_t n = b.scene.intensity.size();
    if (out == nullptr || capacity < n) return 0;
    memcpy(out, b.scene.intensity.data(), n * sizeof(double));
    return n;
  });
}

uint16_t fp_sim_covered_zones(void) {
  return with_board([&](Board& b) {
    return covered_zone_map(b, nullptr);
  });
}

// These fault setters do not check for a chip. Installing or removing a chip resets them through
// Chip{}.
void fp_sim_fault_status(uint8_t value) {
  with_board([&](Board& b) {
    b.chip.status_fault = true;
    b.chip.status_fault_value = value;
  });
}

void fp_sim_fault_clear_status(void) {
  with_board([&](Board& b) {
    b.chip.status_fault = false;
  });
}

void fp_sim_fault_bad_reset(uint8_t value) {
  with_board([&](Board& b) {
    b.chip.bad_reset = true;
    b.chip.bad_reset_value = value;
  });
}

void fp_sim_fault_readout_error(uint32_t count) {
  with_board([&](Board& b) {
    b.chip.readout_errors = count;
  });
}

// Only bit 0 raises the line. Other bits show up only in the status registers.
void fp_sim_fault_spurious_irq(uint8_t bits) {
  with_board([&](Board& b) {
    if (!b.chip.present) return;
    b.chip.irq = static_cast<uint8_t>(b.chip.irq | bits);
    update_line(b);
  });
}

void fp_sim_fault_no_completion(uint32_t count) {
  with_board([&](Board& b) {
    b.chip.no_completion = count;
  });
}

void fp_sim_fault_clear_all(void) {
  with_board([&](Board& b) {
    Chip& c = b.chip;
    c.status_fault = false;
    c.bad_reset = false;
    c.readout_errors = 0;
    c.no_completion = 0;
  });
}

void fp_sim_set_settle_reads(uint32_t reads) {
  with_board([&](Board& b) {
    b.chip.settle_reads = reads;
  });
}

// A countdown of 0 means that no calibration cycle is running in read_irq_clear. A value of 0
// would therefore restart the cycle on every clear and never finish, so it is raised to 1.
void fp_sim_set_calibration_reads(uint32_t reads) {
  with_board([&](Board& b) {
    b.chip.calibration_reads = reads == 0 ? 1 : reads;
  });
}

// Pixels outside the installed sensor, or with no chip, are refused.
int fp_sim_add_stuck_pixel(uint16_t row, uint16_t col, uint8_t value) {
  return with_board([&](Board& b) {
    if (!b.chip.present || row >= b.chip.kind->rows || col >= b.chip.kind->cols) return -EINVAL;
    b.chip.stuck.push_back(StuckPixel{row, col, value});
    return 0;
  });
}

void fp_sim_clear_stuck_pixels(void) {
  with_board([&](Board& b) {
    b.chip.stuck.clear();
  });
}

int fp_sim_power_state(void) {
  return with_board([&](Board& b) {
    return b.chip.power;
  });
}

int fp_sim_detect_armed(void) {
  return with_board([&](Board& b) {
    return b.chip.armed ? 1 : 0;
  });
}

// This returns the bytes as last written, not computed registers such as 0x00 or 0x14. The full
// stored size is always returned, so a caller can tell when capacity truncated the copy.
size_t fp_sim_register_peek(uint8_t address, uint8_t* out, size_t capacity) {
  return with_board([&](Board& b) {
    const std::vector<uint8_t>& r = b.chip.regs[address];
    if (out != nullptr) memcpy(out, r.data(), r.size() < capacity ? r.size() : capacity);
    return r.size();
  });
}

uint32_t fp_sim_frames_captured(void) {
  return with_board([&](Board& b) {
    return b.chip.frames_captured;
  });
}

}  // extern "C"
