// The factory check-board test: the chip draws a check-board pattern into its
// own pixels, the capture is searched for pixels that do not follow it, and
// dead pixels are tolerated up to limits, except in the finger-detect zones
// the chip watches while it sleeps.
#include <cstring>

#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "fp_ta_status.h"
#include "vorantis_log.h"
#include "vorantisdevice.h"

namespace {

// Capture modes for the pattern and its inverse, selected by vorantis_device_check_board's inverse
// argument.
constexpr uint32_t kPatternMode = 3;
constexpr uint32_t kInversePatternMode = 4;
constexpr int32_t kDefaultThreshold = 40;
constexpr int32_t kMinPhaseDifference = 10;
constexpr uint32_t kListedDeadPixels = 300;  // more than this fail the test
constexpr uint32_t kZoneSide = 8;
constexpr uint32_t kZoneLimit = 10;         // more dead pixels than this spoil a zone
// Three zones over kZoneLimit fail the test even when none is a sleep zone.
constexpr uint32_t kMaxBadZones = 3;

// Detect zones: 8 x 8 pixels at a column origin c and a row origin r; zone
// number = column index x number of row origins + row index.
struct zone_layout_t {
  // Only the first columns entries of column_origin and the first rows entries of row_origin are
  // read.
  uint32_t columns;
  uint32_t rows;
  uint16_t column_origin[4];
  uint16_t row_origin[4];
  // Zone bits whose failure ends the test at once, whatever the count of bad zones.
  uint32_t sleep_mask;
};

// For example, on the 160 layout the zone at column origin 56 and row origin 76 is number 1 * 3 +
// 1 = 4. Mask 0x90 makes zones 4 and 7 sleep zones.
const zone_layout_t kLayout160 = {4, 3, {16, 56, 88, 128}, {20, 76, 132, 0}, 0x90};
const zone_layout_t kLayout88 = {3, 4, {8, 40, 72, 0}, {10, 38, 66, 94}, 0x60};
const zone_layout_t kLayout64 = {3, 4, {8, 24, 48, 0}, {128, 90, 52, 14}, 0x90};
const zone_layout_t kLayout5664 = {3, 4, {8, 24, 40, 0}, {4, 20, 36, 52}, 0x60};
// With no zones, a dead pixel on these kinds never fails the zone test.
const zone_layout_t kLayoutNone = {0, 0, {}, {}, 0};

const zone_layout_t& layout_of(uint32_t type) {
  switch (vorantis_chip_kind_of(type)) {
    case vorantis_chip_kind::vorantis160_3:
    case vorantis_chip_kind::vorantis160_2:
      return kLayout160;
    case vorantis_chip_kind::vorantis88_3:
    case vorantis_chip_kind::vorantis88_2:
      return kLayout88;
    case vorantis_chip_kind::vorantis64_3:
      return kLayout64;
    case vorantis_chip_kind::vorantis56_64_3:
      return kLayout5664;
    case vorantis_chip_kind::vorantis56_3:  // the 192 x 56 kinds have no detect zones here
    case vorantis_chip_kind::vorantis56_2:
    case vorantis_chip_kind::none:
      break;
  }
  return kLayoutNone;
}

// Falls back to 40 without a configuration.
int32_t dead_pixel_threshold() {
  return fp_config != nullptr ? static_cast<int32_t>(fp_config->dead_pixel_threshold) : kDefaultThreshold;
}

int32_t distance(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Returns 0 on a pass and 1 when the two phase means differ by less than 10. Over 300 marked
// pixels, it returns their count. Up to 300 marked pixels still pass, but each is set to 1 in map
// for the zone test. rows and columns are cut to 8 bits, so 256 becomes 0 and is rejected.
int vorantis_check_for_deadPixels(const uint8_t* image, uint8_t* map, uint32_t rows, uint32_t columns) {
  if (image == nullptr || map == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  rows &= 0xFF;
  columns &= 0xFF;
  // Phase A: pixels whose row and column have the same parity; phase B the others.
  uint64_t sum_a = 0;
  uint64_t sum_b = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    // Pixels are taken in pairs, so with an odd column count the last column is never read.
    for (uint32_t k = 0; k + 1 < columns; k += 2) {
      sum_a += image[i * columns + k + (i & 1)];
      sum_b += image[i * columns + k + ((i + 1) & 1)];
    }
  }
  uint64_t n = static_cast<uint64_t>(rows) * columns / 2;
  // Zero when rows or columns are 0 after the 8-bit cut.
  if (n == 0) return FP_TA_ERR_BAD_ARGUMENT;
  const int32_t mean_a = static_cast<int32_t>(sum_a / n);
  const int32_t mean_b = static_cast<int32_t>(sum_b / n);
  if (distance(mean_a, mean_b) < kMinPhaseDifference) {
    VORANTIS_DEVLOG("Too small differance between white and black");
    return 1;
  }
  const int32_t threshold = dead_pixel_threshold();
  uint32_t count = 0;
  int32_t highest = 0;
  for (uint32_t j = 0; j < rows; ++j) {
    for (uint32_t k = 0; k + 1 < columns; k += 2) {
      uint32_t xa = k + (j & 1);
      uint32_t xb = k + ((j + 1) & 1);
      int32_t d1 = distance(mean_a, image[j * columns + xa]);
      int32_t d2 = distance(mean_b, image[j * columns + xb]);
      highest = d1 > highest ? d1 : highest;
      highest = d2 > highest ? d2 : highest;
      if (d1 > threshold) {
        if (count < kListedDeadPixels) {
          VORANTIS_DEVLOG("%s: Dead pixel found @ ImgXY[%d, %d]   dev1:%d ", "vorantis_check_for_deadPixels",
                          static_cast<int>(xa), static_cast<int>(j), static_cast<int>(d1));
        }
        map[j * columns + xa] = 1;
        ++count;
      }
      if (d2 > threshold) {
        if (count < kListedDeadPixels) {
          VORANTIS_DEVLOG("%s: Dead pixel found @ imgXY[%d, %d] dev2:%d ", "vorantis_check_for_deadPixels",
                          static_cast<int>(xb), static_cast<int>(j), static_cast<int>(d2));
        }
        map[j * columns + xb] = 1;
        ++count;
      }
    }
  }
  if (count > kListedDeadPixels) {
    VORANTIS_DEVLOG("%s: More dead pixels found... Not listing all, deadpixel num =%d \\n highest deviation = %d \\n",
                    "vorantis_check_for_deadPixels", static_cast<int>(count), static_cast<int>(highest));
    return static_cast<int>(count);
  }
  return 0;
}

// Adds the dead pixel at index to whichever zone contains it, accumulating across calls through
// zone_set and counts (12 entries). It then rechecks every zone. For example, index 12345 at width
// 160 is row 77, column 25, inside zone 0 * 3 + 1 = 1 of the 160 layout.
int vorantis_check_dead_zone(uint32_t width, uint32_t index, uint32_t type, uint32_t* zone_set, uint32_t* counts) {
  if (zone_set == nullptr || counts == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  width &= 0xFF;
  if (width == 0) return FP_TA_ERR_BAD_ARGUMENT;
  const uint32_t row = index / width;
  const uint32_t column = index % width;
  const zone_layout_t& layout = layout_of(type);
  for (uint32_t g = 0; g < layout.columns; ++g) {
    for (uint32_t h = 0; h < layout.rows; ++h) {
      uint32_t c = layout.column_origin[g];
      uint32_t r = layout.row_origin[h];
      if (column < c || column >= c + kZoneSide || row < r || row >= r + kZoneSide) continue;
      uint32_t z = g * layout.rows + h;
      *zone_set |= 1u << z;
      ++counts[z];
    }
  }
  uint32_t bad = 0;
  // A zone counts as bad only above 10 dead pixels; any bad sleep zone fails at once.
  for (uint32_t z = 0; z < 12; ++z) {
    if ((*zone_set & (1u << z)) == 0 || counts[z] <= kZoneLimit) continue;
    if ((layout.sleep_mask & (1u << z)) != 0) {
      VORANTIS_DEVLOG("vorantis deadpixel in sleep zone!!!");
      return FP_TA_ERR_FAILED;
    }
    ++bad;
  }
  if (bad >= kMaxBadZones) {
    VORANTIS_DEVLOG("vorantis checkboard  max_dead_zone_thod!!!:%d", static_cast<int>(bad));
    return FP_TA_ERR_FAILED;
  }
  return 0;
}

// Captures the pattern with fixed settings into device->frame, marks the pixels that stray from
// their phase mean, and feeds each marked pixel to the zone test. The map is freed on every path
// after its allocation.
int vorantis_device_check_board(vorantis_device_t* device, uint32_t inverse) {
  if (device == nullptr || device->frame.pixels == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  const uint32_t width = device->geometry.width;
  const uint32_t height = device->geometry.height;
  int rc = vorantis_capture(device, &device->frame, inverse != 0 ? kInversePatternMode : kPatternMode, 0, height, 0,
                            width / 8, 0, 12, 4, 3);
  if (rc != 0) {
    VORANTIS_DEVLOG("vorantis_capture failed!!!:%d", rc);
    return rc;
  }
  const uint32_t pixels = width * height;
  auto* map = static_cast<uint8_t*>(fp_ta_malloc(pixels));
  if (map == nullptr) {
    VORANTIS_DEVLOG("checkboard test malloc failed!!");
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  memset(map, 0, pixels);
  rc = vorantis_check_for_deadPixels(device->frame.pixels, map, height, width);
  if (rc != 0) {
    VORANTIS_DEVLOG("checkboard test failed!!status:%d", rc);
    fp_ta_free(map);
    return rc;
  }
  uint32_t zone_set = 0;
  uint32_t counts[12] = {};
  for (uint32_t i = 0; i < pixels; ++i) {
    if (map[i] == 0) continue;
    if (vorantis_check_dead_zone(width, i, device->type, &zone_set, counts) == FP_TA_ERR_FAILED) {
      VORANTIS_DEVLOG("Dead pixel found in finger detect zone");
      fp_ta_free(map);
      return FP_TA_ERR_FAILED;
    }
  }
  fp_ta_free(map);
  return 0;
}
