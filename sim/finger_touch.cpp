// Touches: the master print seen through a pose.
//
// A sensor point s maps to the master point
//   m = centre + R(-rotation) (q - D(q)),   q = s - (sensor centre + translation)
// where D is a mild elastic displacement that grows away from the finger
// centre. The finger pad touches the glass inside a soft ellipse whose size
// follows the pressure, optionally cut back for a partial touch. The scene
// intensity is air outside the contact and, inside it, valley level plus the
// ridge profile drawn from the distance to the master's ridge centre lines
// (with ragged edges fixed on the skin), changed by pressure (ridge width and signal), dry skin (broken ridges, less
// signal), wet skin (valleys filling up) and noise.
#include <cerrno>
#include <cstring>

#include "detmath.h"
#include "finger_fields.h"
#include "finger_model.h"
#include "rng.h"

namespace fpsim {
namespace {

constexpr double kAir = 2.0;
constexpr double kGreyBlack = 36.8;  // intensity drawn as black in grey pictures

struct TouchLook {
  double ridge = 33;
  double valley = 11;
  double profile_power = 1.0;
  double dry = 0;
  double wet = 0;
  double noise = 0;
  double pad_cx = 0;
  double pad_cy = 0;
  double pad_ax = 0;
  double pad_by = 0;
  double cut_ux = 0;      // partial contact: keep points with (m - pad) . u <= cut
  double cut_uy = 0;
  double cut = 1e9;
  uint64_t key = 0;
};

TouchLook touch_look(const Master& m, const fp_sim_pose& pose) {
  TouchLook look;
  double pressure = pose.pressure / 100.0;
  look.key = hash64(m.seed, pose.touch_seed, 0x70C4);
  Rng rng(look.key);
  // Levels in the capture calibration's intensity scale, placed where the
  // sensor configurations' start settings read a finger without clipping, as
  // the tuned settings of a real sensor do: the first capture shows the
  // calibration the whole range of the finger.
  look.ridge = 28.4 + 9.6 * pressure + rng.uniform(-1.2, 1.2);
  look.valley = 9.8 + 2.4 * pressure + rng.uniform(-0.6, 0.6);
  // A higher power widens the ridge profile: harder pressure, wider ridges.
  look.profile_power = 0.7 + 0.6 * pressure;
  if (pose.moisture < 0) look.dry = -pose.moisture / 100.0;
  if (pose.moisture > 0) look.wet = pose.moisture / 100.0;
  look.ridge -= 7.2 * look.dry;
  look.valley += 6.0 * look.wet;
  look.profile_power += 0.3 * look.wet;
  look.noise = pose.noise / 100.0;
  // The pad's contact ellipse grows with pressure.
  look.pad_cx = m.centre_x + rng.uniform(-6, 6);
  look.pad_cy = m.centre_y + 10 + rng.uniform(-6, 6);
  look.pad_ax = 90 + 40 * pressure;
  look.pad_by = 115 + 50 * pressure;
  if (pose.contact < 100) {
    double angle = rng.uniform(0, kTwoPi);
    look.cut_ux = det_cos(angle);
    look.cut_uy = det_sin(angle);
    double reach = det_sqrt(look.pad_ax * look.cut_ux * look.pad_ax * look.cut_ux +
                            look.pad_by * look.cut_uy * look.pad_by * look.cut_uy);
    look.cut = (2.0 * pose.contact / 100.0 - 1.0) * reach;
  }
  return look;
}

// Contact of the pad at a master point, 0 .. 1 with soft edges.
double pad_contact(const Master& m, const TouchLook& look, double mx, double my) {
  double ex = (mx - m.outline_cx) / m.outline_ax;
  double ey = (my - m.outline_cy) / m.outline_by;
  double outline = 1.0 - smoothstep(0.96, 1.0, det_sqrt(ex * ex + ey * ey));
  double px = (mx - look.pad_cx) / look.pad_ax;
  double py = (my - look.pad_cy) / look.pad_by;
  double pad = 1.0 - smoothstep(0.92, 1.04, det_sqrt(px * px + py * py));
  double along = (mx - look.pad_cx) * look.cut_ux + (my - look.pad_cy) * look.cut_uy;
  double cut = 1.0 - smoothstep(look.cut - 4.0, look.cut + 4.0, along);
  return outline * pad * cut;
}

void elastic(const TouchMap& t, double qx, double qy, double* dx, double* dy) {
  double x = (t.strain[0][0] * qx + t.strain[0][1] * qy) / 100.0;
  double y = (t.strain[1][0] * qx + t.strain[1][1] * qy) / 100.0;
  for (const auto& w : t.wave) {
    double s = det_sin(w[2] * qx + w[3] * qy + w[4]);
    x += w[0] * s;
    y += w[1] * s;
  }
  *dx = t.amplitude * x;
  *dy = t.amplitude * y;
}

}  // namespace

bool pose_valid(const fp_sim_pose& p) {
  return p.distortion >= 0 && p.distortion <= 100 && p.pressure >= 0 && p.pressure <= 100 && p.moisture >= -100 &&
         p.moisture <= 100 && p.contact >= 0 && p.contact <= 100 && p.noise >= 0 && p.noise <= 100 &&
         p.rotation_mdeg >= -180000 && p.rotation_mdeg <= 180000 && p.x_um >= -50000 && p.x_um <= 50000 &&
         p.y_um >= -50000 && p.y_um <= 50000;
}

TouchMap touch_map(const Master& m, const fp_sim_pose& pose, int rows, int cols) {
  TouchMap t;
  double angle = pose.rotation_mdeg / 1000.0 * (kPi / 180.0);
  t.cos_r = det_cos(angle);
  t.sin_r = det_sin(angle);
  t.tx = cols / 2.0 + pose.x_um / 50.0;
  t.ty = rows / 2.0 + pose.y_um / 50.0;
  t.centre_x = m.centre_x;
  t.centre_y = m.centre_y;
  t.rows = rows;
  t.cols = cols;
  // A strong distortion stretches the skin by about 8 % at 5 mm from the
  // centre (skin pressed and dragged on the glass moves that much between
  // touches).
  t.amplitude = pose.distortion / 100.0 * (m.clean ? 5.0 : 8.0);
  Rng rng(hash64(m.seed, pose.touch_seed, 0xE1A5));
  double a = rng.uniform(-1, 1);
  double b = rng.uniform(-1, 1);
  double c = rng.uniform(-1, 1);
  t.strain[0][0] = a;
  t.strain[0][1] = b;
  t.strain[1][0] = b;
  t.strain[1][1] = c;
  for (auto& w : t.wave) {
    double dir = rng.uniform(0, kTwoPi);
    double kdir = rng.uniform(0, kTwoPi);
    double wavelength = rng.uniform(150, 300);
    w[0] = 0.5 * det_cos(dir);
    w[1] = 0.5 * det_sin(dir);
    w[2] = det_cos(kdir) * kTwoPi / wavelength;
    w[3] = det_sin(kdir) * kTwoPi / wavelength;
    w[4] = rng.uniform(0, kTwoPi);
  }
  return t;
}

void sensor_to_master(const TouchMap& t, double sx, double sy, double* mx, double* my) {
  double qx = sx - t.tx;
  double qy = sy - t.ty;
  double dx = 0;
  double dy = 0;
  elastic(t, qx, qy, &dx, &dy);
  qx -= dx;
  qy -= dy;
  // Rotate back by the pose's rotation.
  *mx = t.centre_x + t.cos_r * qx + t.sin_r * qy;
  *my = t.centre_y - t.sin_r * qx + t.cos_r * qy;
}

void master_to_sensor(const TouchMap& t, double mx, double my, double* sx, double* sy) {
  double rx = mx - t.centre_x;
  double ry = my - t.centre_y;
  // q - D(q) = R(rotation) (m - centre): solve for q by fixed-point steps
  // (the elastic field is gentle, so this converges fast).
  double px = t.cos_r * rx - t.sin_r * ry;
  double py = t.sin_r * rx + t.cos_r * ry;
  double qx = px;
  double qy = py;
  for (int i = 0; i < 8; ++i) {
    double dx = 0;
    double dy = 0;
    elastic(t, qx, qy, &dx, &dy);
    qx = px + dx;
    qy = py + dy;
  }
  *sx = qx + t.tx;
  *sy = qy + t.ty;
}

double touch_contact(const Master& m, const fp_sim_pose& pose, const TouchMap& t, double sx, double sy) {
  TouchLook look = touch_look(m, pose);
  double mx = 0;
  double my = 0;
  sensor_to_master(t, sx, sy, &mx, &my);
  if (mx < 0 || my < 0 || mx > m.width || my > m.height) return 0.0;
  return pad_contact(m, look, mx, my);
}

void render_touch(const Master& m, const fp_sim_pose& pose, int rows, int cols, double* intensity) {
  TouchMap t = touch_map(m, pose, rows, cols);
  TouchLook look = touch_look(m, pose);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double& out = intensity[static_cast<size_t>(r) * cols + c];
      out = kAir;
      double mx = 0;
      double my = 0;
      sensor_to_master(t, c + 0.5, r + 0.5, &mx, &my);
      double dist = 0;
      double period = 0;
      double strength = 0;
      if (!sample(m, m.distance, mx, my, &dist) || !sample(m, m.period, mx, my, &period) ||
          !sample(m, m.strength, mx, my, &strength)) {
        continue;
      }
      double contact = pad_contact(m, look, mx, my);
      if (contact <= 0) continue;
      // Ridge profile: 1 on the centre line, 0 half a period away; the
      // ridges' edges are not smooth (their width wanders along the ridge).
      double edge = m.clean ? 0.0 : value_noise(m.seed ^ 0xED6E, mx, my, 3.5) - 0.5;
      double u = clampd((dist + 0.16 * edge * period) / (0.5 * period), 0.0, 1.0);
      double shaped = look.profile_power == 1.0 ? u : det_pow(u, look.profile_power);
      double ridge = 0.5 + 0.5 * det_cos(kPi * shaped);
      ridge *= strength;
      if (look.dry > 0) {
        // Dry skin: ridges touch the glass in pieces.
        double n = value_noise(look.key ^ 0xD1, mx, my, 4.5);
        double gap = smoothstep(0.62 - 0.35 * look.dry, 0.78 - 0.35 * look.dry, n);
        ridge *= 1.0 - 0.9 * look.dry * gap;
      }
      if (look.wet > 0) {
        // Wet skin: water fills valleys in patches.
        double n = value_noise(look.key ^ 0x3E7, mx, my, 14.0);
        double fill = look.wet * smoothstep(0.35, 0.75, n);
        ridge = ridge + (1.0 - ridge) * 0.75 * fill;
      }
      double skin = look.valley + (look.ridge - look.valley) * ridge;
      if (look.noise > 0) {
        double texture = value_noise(look.key ^ 0x7E5, mx, my, 2.0) - 0.5;
        double grain = normal_from_hash(hash64(look.key, static_cast<uint64_t>(r), static_cast<uint64_t>(c)));
        skin += m.clean ? look.noise * (4.2 * texture + 0.9 * grain) : look.noise * (8.0 * texture + 2.2 * grain);
      }
      out = kAir + contact * (skin - kAir);
    }
  }
}

}  // namespace fpsim

// ---------------------------------------------------------------------------
// Public API

using namespace fpsim;

struct fp_finger {
  std::shared_ptr<const Master> master;
};

namespace {

fp_sim_pose pose_or_default(const fp_sim_pose* pose) {
  fp_sim_pose p;
  if (pose != nullptr) return *pose;
  fp_sim_pose_init(&p);
  return p;
}

size_t copy_points(const std::vector<fp_finger_point>& v, fp_finger_point* out, size_t capacity) {
  if (out != nullptr) {
    for (size_t i = 0; i < v.size() && i < capacity; ++i) out[i] = v[i];
  }
  return v.size();
}

// Truth points of the master that land on the sensor in contact.
size_t touch_points(const fp_finger* f, const fp_sim_pose* pose, uint16_t rows, uint16_t cols, double margin,
                    const std::vector<fp_finger_point>& source, fp_finger_point* out, size_t capacity) {
  if (f == nullptr) return 0;
  fp_sim_pose p = pose_or_default(pose);
  const Master& m = *f->master;
  TouchMap t = touch_map(m, p, rows, cols);
  size_t count = 0;
  for (const fp_finger_point& src : source) {
    double sx = 0;
    double sy = 0;
    master_to_sensor(t, src.x, src.y, &sx, &sy);
    if (sx < margin || sy < margin || sx > cols - margin || sy > rows - margin) continue;
    if (touch_contact(m, p, t, sx, sy) < 0.5) continue;
    fp_finger_point q = src;
    q.x = sx;
    q.y = sy;
    if (src.type == FP_MINUTIA_ENDING || src.type == FP_MINUTIA_BIFURCATION) {
      double ax = 0;
      double ay = 0;
      master_to_sensor(t, src.x + 3.0 * det_cos(src.angle), src.y + 3.0 * det_sin(src.angle), &ax, &ay);
      q.angle = det_atan2(ay - sy, ax - sx);
    }
    if (out != nullptr && count < capacity) out[count] = q;
    ++count;
  }
  return count;
}

fp_finger* finger_of(uint32_t seed, bool clean) {
  std::shared_ptr<const Master> m = master_for_seed(seed, clean);
  if (!m) return nullptr;
  fp_finger* f = new (std::nothrow) fp_finger;
  if (f == nullptr) return nullptr;
  f->master = std::move(m);
  return f;
}

}  // namespace

extern "C" {

fp_finger* fp_finger_create(uint32_t seed) { return finger_of(seed, false); }

fp_finger* fp_finger_create_clean(uint32_t seed) { return finger_of(seed, true); }

void fp_finger_release(fp_finger* finger) { delete finger; }

uint32_t fp_finger_seed(const fp_finger* finger) { return finger != nullptr ? finger->master->seed : 0; }

int fp_finger_class(const fp_finger* finger) { return finger != nullptr ? finger->master->finger_class : -1; }

void fp_finger_master_size(const fp_finger* finger, uint32_t* width, uint32_t* height) {
  if (finger == nullptr) return;
  if (width != nullptr) *width = static_cast<uint32_t>(finger->master->width);
  if (height != nullptr) *height = static_cast<uint32_t>(finger->master->height);
}

size_t fp_finger_minutiae(const fp_finger* finger, fp_finger_point* out, size_t capacity) {
  return finger != nullptr ? copy_points(finger->master->minutiae, out, capacity) : 0;
}

size_t fp_finger_cores(const fp_finger* finger, fp_finger_point* out, size_t capacity) {
  return finger != nullptr ? copy_points(finger->master->cores, out, capacity) : 0;
}

size_t fp_finger_deltas(const fp_finger* finger, fp_finger_point* out, size_t capacity) {
  return finger != nullptr ? copy_points(finger->master->deltas, out, capacity) : 0;
}

int fp_finger_master_grey(const fp_finger* finger, uint8_t* out, size_t capacity) {
  if (finger == nullptr || out == nullptr) return -EINVAL;
  const Master& m = *finger->master;
  size_t n = static_cast<size_t>(m.width) * m.height;
  if (capacity < n) return -EINVAL;
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      size_t i = static_cast<size_t>(y) * m.width + x;
      double ex = (x + 0.5 - m.outline_cx) / m.outline_ax;
      double ey = (y + 0.5 - m.outline_cy) / m.outline_by;
      if (ex * ex + ey * ey > 1.0) {
        out[i] = 255;
        continue;
      }
      double u = clampd(m.distance[i] / (0.5 * m.period[i]), 0.0, 1.0);
      double ridge = 0.5 + 0.5 * det_cos(kPi * u);
      out[i] = static_cast<uint8_t>(clampd(static_cast<double>(det_round(255.0 * (1.0 - ridge))), 0, 255));
    }
  }
  return 0;
}

int fp_finger_touch_intensity(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                              double* out) {
  if (finger == nullptr || out == nullptr || rows == 0 || cols == 0) return -EINVAL;
  fp_sim_pose p = pose_or_default(pose);
  if (!pose_valid(p)) return -EINVAL;
  render_touch(*finger->master, p, rows, cols, out);
  return 0;
}

uint8_t fp_finger_grey_of_intensity(double intensity) {
  double g = 255.0 - (intensity - kAir) * 255.0 / (kGreyBlack - kAir);
  return static_cast<uint8_t>(clampd(static_cast<double>(det_round(g)), 0, 255));
}

int fp_finger_touch_grey(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                         uint8_t* out) {
  if (out == nullptr) return -EINVAL;
  std::vector<double> intensity(static_cast<size_t>(rows) * cols);
  int rc = fp_finger_touch_intensity(finger, pose, rows, cols, intensity.data());
  if (rc != 0) return rc;
  for (size_t i = 0; i < intensity.size(); ++i) out[i] = fp_finger_grey_of_intensity(intensity[i]);
  return 0;
}

size_t fp_finger_touch_minutiae(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                                double margin, fp_finger_point* out, size_t capacity) {
  return finger != nullptr ? touch_points(finger, pose, rows, cols, margin, finger->master->minutiae, out, capacity)
                           : 0;
}

size_t fp_finger_touch_singular(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                                double margin, fp_finger_point* out, size_t capacity) {
  if (finger == nullptr) return 0;
  std::vector<fp_finger_point> all = finger->master->cores;
  all.insert(all.end(), finger->master->deltas.begin(), finger->master->deltas.end());
  return touch_points(finger, pose, rows, cols, margin, all, out, capacity);
}

void fp_finger_master_to_touch(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                               double mx, double my, double* sx, double* sy) {
  if (finger == nullptr || sx == nullptr || sy == nullptr) return;
  fp_sim_pose p = pose_or_default(pose);
  master_to_sensor(touch_map(*finger->master, p, rows, cols), mx, my, sx, sy);
}

void fp_finger_touch_to_master(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                               double sx, double sy, double* mx, double* my) {
  if (finger == nullptr || mx == nullptr || my == nullptr) return;
  fp_sim_pose p = pose_or_default(pose);
  sensor_to_master(touch_map(*finger->master, p, rows, cols), sx, sy, mx, my);
}

double fp_finger_touch_contact(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                               double sx, double sy) {
  if (finger == nullptr) return 0.0;
  fp_sim_pose p = pose_or_default(pose);
  const Master& m = *finger->master;
  return touch_contact(m, p, touch_map(m, p, rows, cols), sx, sy);
}

double fp_finger_touch_mark(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                            double sx, double sy) {
  if (finger == nullptr) return 0.0;
  fp_sim_pose p = pose_or_default(pose);
  const Master& m = *finger->master;
  double mx = 0;
  double my = 0;
  sensor_to_master(touch_map(m, p, rows, cols), sx, sy, &mx, &my);
  double kept = 1.0;
  for (const Mark& k : m.marks) kept *= 1.0 - k.depth * k.at(mx, my);
  return 1.0 - kept;
}

}  // extern "C"
