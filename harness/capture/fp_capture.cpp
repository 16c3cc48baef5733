#include "fp_capture.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fp/fp_result.h"
#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "mark.h"
#include "sim/fp_finger.h"
#include "sim/fp_scene.h"
#include "tee/log.h"
#include "tee/spi.h"
#include "tee/time.h"
#include "vorantis_cac.h"
#include "vorantis_chip.h"
#include "vorantis_spi.h"
#include "vorantisdevice.h"

namespace fp::capture {
namespace {

constexpr const char* kKindNames[kSceneKinds] = {"finger", "blank", "latent", "water", "noise", "stripes"};

// The settling finger: one seed (its master print stays in the board's cache
// of recent prints), its pose varied from the scene.
constexpr uint32_t kSettleFinger = 7;

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int32_t draw(uint64_t* state, int32_t lo, int32_t hi) {
  *state = mix(*state);
  return lo + static_cast<int32_t>(*state % static_cast<uint64_t>(hi - lo + 1));
}

fp_sim_pose settle_pose(const Scene& scene, uint32_t k) {
  uint64_t state = mix((static_cast<uint64_t>(scene.seed) << 8) ^ static_cast<uint64_t>(scene.kind) ^ (uint64_t{k} << 40));
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.x_um = draw(&state, -1000, 1000);
  p.y_um = draw(&state, -1000, 1000);
  p.rotation_mdeg = draw(&state, -15000, 15000);
  p.pressure = draw(&state, 30, 80);
  p.moisture = draw(&state, -30, 30);
  p.touch_seed = static_cast<uint32_t>(mix(state));
  return p;
}

int place(const Scene& scene) {
  switch (scene.kind) {
    case SceneKind::Finger:
      return scene.clean ? fp_sim_place_finger_clean(scene.seed, &scene.pose) : fp_sim_place_finger(scene.seed, &scene.pose);
    case SceneKind::Blank: fp_sim_lift_finger(); return 0;
    case SceneKind::Latent: return fp_sim_place_scene(FP_SCENE_LATENT, scene.seed);
    case SceneKind::Water: return fp_sim_place_scene(FP_SCENE_WATER, scene.seed);
    case SceneKind::Noise: return fp_sim_place_scene(FP_SCENE_NOISE, scene.seed);
    case SceneKind::Stripes: return fp_sim_place_scene(FP_SCENE_STRIPES, scene.seed);
  }
  return -EINVAL;
}

// The platform as a capture needs it: quiet log, virtual clock, fresh SPI
// service, a freshly powered chip.
struct Platform {
  uint32_t mask;
  explicit Platform(const Options& o) : mask(qsee_log_get_mask()) {
    qsee_log_set_mask(0);
    tee_time_use_virtual(1000);
    tee_time_set_step(1);
    tee_spi_reset();
    vorantis_spi_forget_state();
    fp_sim_install(o.hw_id, o.revision);
  }
  ~Platform() {
    fp_sim_lift_finger();
    tee_time_use_real();
    tee_spi_reset();
    vorantis_spi_forget_state();
    qsee_log_set_mask(mask);
  }
};

// Through the sensor module, as the trusted application captures.
int capture_module(const Options& o, const Scene& scene, const Sensor& sensor, Frame* out) {
  fp_module_info info{};
  int rc = fp_module_info_init(&info);
  if (rc == 0) rc = fp_ta_config_init(o.hw_id);
  if (rc == 0 && fp_config->mark_map_enable != 0) rc = mark_init();
  if (rc == 0) rc = fp_sensormodule_open();
  for (uint32_t k = 0; rc == 0 && k < o.settle_captures; ++k) {
    fp_sim_pose p = settle_pose(scene, k);
    rc = fp_sim_place_finger(kSettleFinger, &p);
    if (rc == 0) rc = fp_sensormodule_captureImage(&info);
  }
  if (rc == 0) rc = place(scene);
  if (rc == 0) {
    out->capture_result = fp_sensormodule_captureImage(&info);
    const size_t n = static_cast<size_t>(sensor.width) * sensor.height;
    const vorantis_device_t* device = fp_sensormodule_device();
    if (out->capture_result == 0) {
      out->pixels.assign(info.raw.pixels, info.raw.pixels + n);
    } else if (out->capture_result == -151 && device != nullptr) {
      // The frame was captured and calibrated; only the finger-present check
      // that follows refused it. The device's own buffer still holds it.
      out->pixels.assign(device->frame.pixels, device->frame.pixels + n);
    } else {
      rc = out->capture_result;
    }
  }
  fp_module_info_deinit(&info);
  fp_ta_config_deinit();
  mark_deinit();
  return rc;
}

// The 160 x 160 parts: the chip through the driver's register protocol, each
// frame calibrated by the capture calibration as the device layer would.
int capture_direct(const Options& o, const Scene& scene, const Sensor& sensor, Frame* out) {
  const uint32_t n = static_cast<uint32_t>(sensor.width) * sensor.height;
  int rc = fp_ta_config_init(o.hw_id);
  if (rc != 0) return rc;
  uint32_t device_config[CAC_CONFIG_WORDS] = {fp_config->device_presence};
  memcpy(&device_config[1], fp_config->device_word, sizeof fp_config->device_word);
  cac_geometry_t* geometry = cac_geometry_create();
  cac_context_t* cac = nullptr;
  if (geometry != nullptr) {
    cac_window_config_t window{sensor.width, sensor.height, {}};
    cac_geometry_set_for_size(geometry, &window);
    // As the device layer sets them at open: no zone mask, calibration
    // parameter 1, not all zones.
    cac = cac_init(geometry, o.hw_id, o.revision, 0, 1, 0, device_config, 1);
  }
  // The read-out writes two bytes before the image and needs ten after it.
  std::vector<uint8_t> buffer(n + 12);
  vorantis_chip_t chip{};
  chip.type = 2;
  chip.hw_id = o.hw_id;
  chip.rows = static_cast<uint8_t>(sensor.height);
  chip.cols = static_cast<uint8_t>(sensor.width);
  rc = cac != nullptr ? vorantis_spi_init() : -12;
  if (rc == 0) rc = vorantis_reset(&chip);
  auto one = [&]() {
    cac_settings_t s;
    cac_get_settings(cac, &s);
    int r = vorantis_write_reg(&chip, VORANTIS_REG_GAIN, 2, static_cast<uint32_t>(s.offset) << 8 | s.gain_index);
    if (r == 0) r = vorantis_write_reg(&chip, VORANTIS_REG_PIXEL_CTL, 2, (s.pixel_ctl_word | 0x0F00u) | 0x0100u);
    if (r == 0) r = vorantis_cmd(&chip, VORANTIS_CMD_CAPTURE);
    if (r == 0) r = vorantis_read_image(&chip, buffer.data(), 0, n, buffer.size());
    if (r != 0) return r;
    vorantis_frame_t frame{sensor.width, sensor.height, VORANTIS_RESOLUTION_DPI, 8, 1, 0, 1, buffer.data() + 2,
                           static_cast<int32_t>(n)};
    // A frame without a finger range to calibrate on (1) keeps the settings,
    // as on the device. A refused frame or no memory for the update's buffers
    // would leave this and the next frames on stale settings, handed on as if
    // calibrated: the capture fails instead, as the device layer's does.
    const int calibrated = cac_update_from_capture(cac, &frame);
    if (calibrated < 0) {
      fprintf(stderr, "fp_capture: the capture calibration failed on 0x%04x: %s (%d)\n", o.hw_id,
              calibrated == FP_TA_ERR_OUT_OF_MEMORY ? "out of memory" : "frame refused", calibrated);
      return calibrated;
    }
    vorantis_embed_settings(buffer.data() + 2, &s, 0);
    return 0;
  };
  for (uint32_t k = 0; rc == 0 && k < o.settle_captures; ++k) {
    fp_sim_pose p = settle_pose(scene, k);
    rc = fp_sim_place_finger(kSettleFinger, &p);
    if (rc == 0) rc = one();
  }
  if (rc == 0) rc = place(scene);
  if (rc == 0) rc = one();
  if (rc == 0) {
    out->capture_result = 0;
    out->pixels.assign(buffer.data() + 2, buffer.data() + 2 + n);
  }
  cac_destroy(cac);
  cac_geometry_free(geometry);
  fp_ta_config_deinit();
  return rc;
}

}  // namespace

const char* scene_kind_name(SceneKind kind) {
  int k = static_cast<int>(kind);
  return k >= 0 && k < kSceneKinds ? kKindNames[k] : "?";
}

bool scene_kind_from_name(const std::string& name, SceneKind* kind) {
  for (int k = 0; k < kSceneKinds; ++k) {
    if (name == kKindNames[k]) {
      *kind = static_cast<SceneKind>(k);
      return true;
    }
  }
  return false;
}

bool sensor_for_chip(uint16_t hw_id, Sensor* out) {
  uint16_t rows = 0;
  uint16_t cols = 0;
  if (!fp_sim_sensor_size(hw_id, &rows, &cols)) return false;
  const vorantis_device_row_t* table = vorantis_device_table();
  for (uint32_t i = 0; i < VORANTIS_DEVICE_ROWS; ++i) {
    if (table[i].hw_id != hw_id) continue;
    *out = Sensor{hw_id, cols, rows, rows * cols * 3u <= VORANTIS_IMAGE_BUFFER_BYTES};
    // Beside the driver only the 160 x 160 parts of the vorantis160_3 kind,
    // whose register protocol the direct path speaks.
    const bool direct_kind = vorantis_chip_kind_of(table[i].type) == vorantis_chip_kind::vorantis160_3;
    return out->through_module || (direct_kind && rows == 160 && cols == 160);
  }
  return false;
}

int capture(const Options& options, const Scene& scene, Frame* out) {
  Sensor sensor;
  if (out == nullptr || !sensor_for_chip(options.hw_id, &sensor)) return -EINVAL;
  if (static_cast<int>(scene.kind) < 0 || static_cast<int>(scene.kind) >= kSceneKinds) return -EINVAL;
  *out = Frame{};
  out->width = sensor.width;
  out->height = sensor.height;
  Platform platform(options);
  return sensor.through_module ? capture_module(options, scene, sensor, out)
                               : capture_direct(options, scene, sensor, out);
}

namespace {

// The pose of a user's touch, all but its placement.
fp_sim_pose touch_look(uint64_t* state) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.rotation_mdeg = draw(state, -30000, 30000);
  p.distortion = draw(state, 0, 70);
  p.pressure = draw(state, 15, 95);
  p.moisture = draw(state, -70, 70);
  p.contact = draw(state, 40, 100);
  p.noise = draw(state, 5, 60);
  p.touch_seed = static_cast<uint32_t>(mix(*state));
  return p;
}

}  // namespace

fp_sim_pose random_touch(uint32_t finger_seed, uint64_t draw_seed, uint16_t rows, uint16_t cols, double min_share,
                         double* share) {
  uint64_t state = mix(draw_seed ^ (uint64_t{finger_seed} << 32));
  fp_sim_pose p;
  double s = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    p = touch_look(&state);
    p.x_um = draw(&state, -2500, 2500);
    p.y_um = draw(&state, -2500, 2500);
    s = contact_share(finger_seed, p, rows, cols);
    if (s >= min_share) break;
  }
  if (share != nullptr) *share = s;
  return p;
}

fp_sim_pose edge_touch(uint32_t finger_seed, uint64_t draw_seed, uint16_t rows, uint16_t cols, double target_share,
                       double* share) {
  uint64_t state = mix(draw_seed ^ (uint64_t{finger_seed} << 32) ^ 0xED6E);
  fp_sim_pose p = touch_look(&state);
  const double angle = draw(&state, 0, 359) * 3.14159265358979323846 / 180.0;
  auto place_at = [&](double distance) {
    p.x_um = static_cast<int32_t>(std::lround(distance * std::cos(angle)));
    p.y_um = static_cast<int32_t>(std::lround(distance * std::sin(angle)));
  };
  // The share falls as the finger slides out (pixels are 50 um).
  double in = 0;
  double out = 20000;
  while (out - in > 50) {
    const double mid = (in + out) / 2;
    place_at(mid);
    if (contact_share(finger_seed, p, rows, cols) > target_share) {
      in = mid;
    } else {
      out = mid;
    }
  }
  place_at(out);
  if (share != nullptr) *share = contact_share(finger_seed, p, rows, cols);
  return p;
}

double contact_share(uint32_t finger_seed, const fp_sim_pose& pose, uint16_t rows, uint16_t cols, bool clean) {
  fp_finger* f = clean ? fp_finger_create_clean(finger_seed) : fp_finger_create(finger_seed);
  if (f == nullptr) return -1.0;
  uint32_t touching = 0;
  for (uint16_t r = 0; r < rows; ++r) {
    for (uint16_t c = 0; c < cols; ++c) {
      if (fp_finger_touch_contact(f, &pose, rows, cols, c + 0.5, r + 0.5) >= 0.5) ++touching;
    }
  }
  fp_finger_release(f);
  return static_cast<double>(touching) / (static_cast<double>(rows) * cols);
}

}  // namespace fp::capture
