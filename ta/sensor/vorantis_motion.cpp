// Relative finger motion for navigation: a quarter-size navigation frame per
// call, the last two kept in the device's ping-pong frames, and the shift
// between them by block matching with sums of absolute differences.
#include <cstring>

#include "fp_ta_config.h"
#include "fp_ta_status.h"
#include "vorantis_log.h"
#include "vorantisdevice.h"
#include "vorantisdriver.h"

namespace {

// 0: the next image goes into the second frame and the first holds the
// previous one; 1: the other way round.
uint8_t g_selector = 0;

constexpr uint32_t kNavigationMode = 11;
constexpr int kBlockRow = 20;              // top row of the matched block
constexpr uint64_t kInitialBest = 25500;
constexpr uint64_t kSignificance = 1300;   // per 1000

// The search the device's navigation parameters allow inside the navigation
// image the chip delivers (half the sensor's rows and columns). Types whose
// parameters do not describe that image cannot navigate.
struct nav_search_t {
  int width;   // row length of the navigation image
  int margin;  // first column of the block
  int block;   // block side
  int row_from, row_to;  // row shifts, inclusive
  int col_from, col_to;  // column shifts, inclusive
};

bool plan_search(const vorantis_device_t* device, nav_search_t* s) {
  const int image_width = device->geometry.width / 2;
  const int image_height = device->geometry.height / 2;
  const int m = device->nav_params[0];
  const int sx = device->nav_params[1];
  const int sy = device->nav_params[2];
  const int w = device->nav_params[3];
  const int h = device->nav_params[4];
  if (w != image_width || h > image_height || sx < 1 || sy < 1) return false;
  const int b = w - 2 * m;
  if (b <= 0 || kBlockRow + b > h) return false;
  s->width = w;
  s->margin = m;
  s->block = b;
  // Rows reached are 20 + i .. 20 + i + b - 1, columns m + j .. m + j + b - 1.
  s->row_from = -sy > -kBlockRow ? -sy : -kBlockRow;
  s->row_to = sy - 1 < h - kBlockRow - b ? sy - 1 : h - kBlockRow - b;
  s->col_from = -sx > -m ? -sx : -m;
  s->col_to = sx < w - m - b ? sx : w - m - b;
  return true;
}

// Sum of absolute differences of the block of `a` and the block of `b` moved
// by (i rows, j columns). The differences are taken without branches: on
// finger images their signs are unpredictable.
uint64_t block_difference(const uint8_t* a, const uint8_t* b, const nav_search_t& s, int i, int j) {
  uint64_t sum = 0;
  for (int r = 0; r < s.block; ++r) {
    const uint8_t* pa = a + (kBlockRow + r) * s.width + s.margin;
    const uint8_t* pb = b + (kBlockRow + r + i) * s.width + s.margin + j;
    uint32_t row = 0;  // at most 255 x 255 per row
    for (int c = 0; c < s.block; ++c) {
      int32_t d = static_cast<int32_t>(pa[c]) - static_cast<int32_t>(pb[c]);
      int32_t sign = d >> 31;
      row += static_cast<uint32_t>((d ^ sign) - sign);
    }
    sum += row;
  }
  return sum;
}

}  // namespace

int vorantis_motion_match(const vorantis_device_t* device, const uint8_t* previous, const uint8_t* fresh,
                          int32_t* dx, int32_t* dy) {
  if (dx != nullptr) *dx = 0;
  if (dy != nullptr) *dy = 0;
  nav_search_t s;
  if (device == nullptr || previous == nullptr || fresh == nullptr || !plan_search(device, &s)) return FP_TA_ERR_FAILED;
  uint64_t best = kInitialBest;
  int bx = 0;
  int by = 0;
  uint64_t z1 = 0;
  uint64_t z2 = 0;
  for (int i = s.row_from; i <= s.row_to; ++i) {
    for (int j = s.col_from; j <= s.col_to; ++j) {
      // The new image against the previous one moved by (i, j), and the other way round.
      uint64_t s1 = block_difference(previous, fresh, s, i, j);
      if (s1 < best) {
        best = s1;
        bx = j;
        by = i;
      }
      uint64_t s2 = block_difference(fresh, previous, s, i, j);
      if (s2 < best) {
        best = s2;
        bx = -j;
        by = -i;
      }
      if (i == 0 && j == 0) {
        z1 = s1;
        z2 = s2;
      }
    }
  }
  if ((bx != 0 || by != 0) && best != 0) {
    uint64_t z = z1 > z2 ? z1 : z2;
    if (z * 1000 / best < kSignificance) {
      bx = 0;
      by = 0;
    }
  }
  if (dx != nullptr) *dx = bx;
  if (dy != nullptr) *dy = by;
  return 0;
}

void vorantis_motion_reset(void) { g_selector = 0; }

int GetRelativeCoords(vorantis_device_t* device, int32_t* dx, int32_t* dy, uint32_t flag) {
  int32_t ignored_x = 0;
  int32_t ignored_y = 0;
  if (dx == nullptr) dx = &ignored_x;
  if (dy == nullptr) dy = &ignored_y;
  *dx = 0;
  *dy = 0;
  if (device == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  // A failed zone query counts as no finger.
  if (vorantis_device_check_finger(device) <= 0) {
    g_selector = 0;
    return FP_TA_ERR_NO_FINGER;
  }
  if (fp_config == nullptr || fp_config->rel_motion_enable == 0) return 0;
  nav_search_t s;
  if (!plan_search(device, &s)) return 0;  // no navigation on this geometry: no motion
  uint32_t bytes = static_cast<uint32_t>(device->geometry.width) * device->geometry.height / 4;
  if (device->frame.pixels == nullptr || device->frame.capacity < static_cast<int32_t>(bytes)) {
    return FP_TA_ERR_BAD_ARGUMENT;
  }
  for (const vorantis_frame_t& nav : device->nav_frame) {
    if (nav.pixels == nullptr || nav.capacity < static_cast<int32_t>(bytes)) return FP_TA_ERR_BAD_ARGUMENT;
  }

  vorantis_driver_set_skip_setup(1);
  vorantis_driver_set_capture_mode(kNavigationMode);
  uint8_t* fresh = device->nav_frame[g_selector == 0 ? 1 : 0].pixels;
  const uint8_t* previous = device->nav_frame[g_selector == 0 ? 0 : 1].pixels;
  int rc = vorantis_driver_read(device->frame.pixels, bytes);
  if (rc < 0) {
    VORANTIS_DEVLOG("vorantis capture gesture error!!!!!");
    return rc;
  }
  memcpy(fresh, device->frame.pixels, bytes);
  g_selector ^= 1;

  int32_t bx = 0;
  int32_t by = 0;
  vorantis_motion_match(device, previous, fresh, &bx, &by);
  if ((flag & 1) == 0) {
    *dx = bx;
    *dy = by;
  }
  return 0;
}
