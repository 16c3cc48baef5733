/*
 * Reads a card's minutiae from its TLV data and cuts them down to a caller's maximum, with angle
 * helpers on a 256-step turn (64 is +y). lc_prune copies the triples into a working list. Only
 * while more remain than allowed does it drop repeated positions, keep a window around the bulk of
 * the points, and rank the rest by the marks lc_find_minutiae_pairs gives to minutiae near a
 * facing or parallel partner.
 */
#include "lc_cluster.h"

#include <cstring>

#include "qmx_math.h"
#include "tlv_codec.h"

// 32 minutiae {x, y, angle in 1/64 turn} spread over a 200 x 200 card area; a
// deterministic pattern that no real finger produces.
const uint8_t lc_dummy_minutiae[LC_DUMMY_MINUTIAE_BYTES] = {
    20,  20,  0,  60,  20,  8,  100, 20,  16, 140, 20,  24, 180, 20,  32, 20,  60,  40, 60,  60,  48, 100,
    60,  56,  140, 60,  63, 180, 60,  4,  20,  100, 12, 60,  100, 20, 100, 100, 28, 140, 100, 36, 180, 100,
    44,  20,  140, 52,  60, 140, 60,  100, 140, 2,  140, 140, 10, 180, 140, 18, 20,  180, 26, 60,  180, 34,
    100, 180, 42,  140, 180, 50, 180, 180, 58,  40, 40,  6,  160, 40,  14, 40, 160, 22, 160, 160, 30, 100, 30, 38, 100, 170, 46, 120, 120, 54};

uint32_t lc_sqrt_32(uint32_t x) { return qmx_sqrt_32(x); }

// Rounds the angle of (x, y) from a first-octant arctangent, then places it by the signs of x and
// y.
uint8_t lc_atan2f_(int16_t y, int16_t x) {
  // On the y axis no ratio is formed: +y gives 64, -y gives 192 and the origin gives 0.
  if (x == 0) return y > 0 ? 64 : (y < 0 ? 192 : 0);
  int32_t ax = x < 0 ? -x : x;
  int32_t ay = y < 0 ? -y : y;
  // The arctangent of a ratio in 0..1, rounded to the nearest table step.
  auto table = [](int32_t n, int32_t d) { return static_cast<int32_t>(qmx_atan_ratio((128 * n + d / 2) / d)); };
  // Past 45 degrees the ratio would exceed 1, so the angle becomes an eighth of a turn (32) plus
  // the arctangent of (ay - ax) / (ay + ax). The table index is 128 n / d rounded: n = 1, d = 2
  // gives (128 + 1) / 2 = 64.
  int32_t base = ay < ax ? table(ay, ax) : 32 + table(ay - ax, ay + ax);
  int32_t angle;
  // For negative x the angle is measured from the half turn (128); below the x axis it is
  // mirrored.
  if (x > 0) {
    angle = y > 0 ? base : 256 - base;
  } else {
    angle = y > 0 ? 128 - base : 128 + base;
  }
  // 256 - base with base 0 masks back to 0.
  return static_cast<uint8_t>(angle & 0xFF);
}

int16_t lc_sin_(int32_t a) { return qmx_sin_(a); }
int16_t lc_cos_(int32_t a) { return qmx_cos_(a); }
uint8_t lc_angle_difference(int32_t a, int32_t b) { return qmx_angle_difference(a, b); }
int8_t lc_angle_difference_signed(int32_t a, int32_t b) { return qmx_angle_difference_signed(a, b); }
uint8_t lc_angle_average(int32_t a, int32_t b) { return qmx_angle_average(a, b); }

namespace {

// Tag paths start at the outer 0x7F2E template; an A1 or A2 form reaches the same inner tag one
// level deeper.
const uint16_t kPathA1Minutiae90[] = {0x7F2E, 0xA1, 0x90};
const uint16_t kPathMinutiae81[] = {0x7F2E, 0x81};
const uint16_t kPathA1Minutiae81[] = {0x7F2E, 0xA1, 0x81};
const uint16_t kPathMinutiae90[] = {0x7F2E, 0x90};
const uint16_t kPathExtension[] = {0x7F2E, 0x82};
const uint16_t kPathA2Extension[] = {0x7F2E, 0xA2, 0x82};
// An 82 element must start with these bytes to be read as per-minutia extension data; one without
// them is ignored.
const uint8_t kExtensionMarker[4] = {0x98, 0xEC, 0x15, 0xE1};

template <size_t N>
bool find(const uint8_t* card, uint32_t length, const uint16_t (&path)[N], tlv_element* element) {
  return tlv_find_nested_tag(card, length, path, N, element) != 0;
}

// Ascending insertion sort in place, used to pick order statistics; n of 0 or 1 changes nothing.
void sort_bytes(uint8_t* v, uint32_t n) {
  for (uint32_t i = 1; i < n; ++i) {
    uint8_t key = v[i];
    uint32_t j = i;
    for (; j > 0 && v[j - 1] > key; --j) v[j] = v[j - 1];
    v[j] = key;
  }
}

}  // namespace

// Returns 1 only when the minutiae element holds 32 triples equal byte for byte to
// lc_dummy_minutiae. A1/90 is tried before 81, and the integer division lets 96 to 98 bytes pass.
int lc_origin_is_dummy(const uint8_t* card, uint32_t length) {
  if (!card) return 0;
  tlv_element minutiae{};
  if (!find(card, length, kPathA1Minutiae90, &minutiae) && !find(card, length, kPathMinutiae81, &minutiae)) return 0;
  if (minutiae.length / 3 != 32) return 0;
  return memcmp(minutiae.value, lc_dummy_minutiae, LC_DUMMY_MINUTIAE_BYTES) == 0 ? 1 : 0;
}

// Each minutia gets its smallest mark over all partners, and 255 means none. A facing pair whose
// projection lands on the partner gets its distance. A nearly parallel pair closer than 8 gets
// distance plus 20, so it ranks behind facing pairs.
void lc_find_minutiae_pairs(const lc_minutia* points, uint8_t count, uint8_t* marks) {
  if (!marks) return;
  // The marks are filled before the null check on points, so a null list leaves every minutia
  // unmarked.
  memset(marks, 255, count);
  if (!points) return;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t j = i + 1; j < count; ++j) {
      const lc_minutia& p = points[i];
      const lc_minutia& q = points[j];
      int32_t dx = static_cast<int32_t>(q.x) - p.x;
      int32_t dy = static_cast<int32_t>(q.y) - p.y;
      // The box test rejects far pairs cheaply; past it, d2 < 400 fits the 16 bits lc_sqrt16_
      // takes.
      if (dx > 20 || dx < -20 || dy > 20 || dy < -20) continue;
      int32_t d2 = dx * dx + dy * dy;
      if (d2 >= 400) continue;
      uint8_t a = lc_angle_difference(p.angle, q.angle);
      int32_t t = static_cast<int32_t>(lc_sqrt16_(static_cast<uint16_t>(d2)));
      int32_t mark = -1;
      // 114 of 256 steps is about 160 degrees, so the two directions point nearly opposite ways.
      if (a > 114) {
        // Facing each other: does the point t along the mean direction land on the partner?
        uint8_t o = lc_angle_average(p.angle, q.angle - 128);
        // q.angle - 128 turns q around so both directions average alike; the >> 14 treats the sine
        // and cosine as having 14 fraction bits.
        int32_t px = p.x + ((t * lc_cos_(o)) >> 14);
        int32_t py = p.y - ((t * lc_sin_(o)) >> 14);
        int32_t ex = px - q.x;
        int32_t ey = py - q.y;
        if (ex * ex + ey * ey <= 24) mark = t;
      } else if (a <= 13 && d2 < 64) {
        mark = t + 20;  // parallel and closer than 8
      }
      if (mark >= 0) {
        if (mark < marks[i]) marks[i] = static_cast<uint8_t>(mark);
        if (mark < marks[j]) marks[j] = static_cast<uint8_t>(mark);
      }
    }
  }
}

// Returns LIB_OK, or LIB_ERR_MALFORMED for a null card, a missing minutiae element or a marked
// extension of the wrong length. count and extension_flag are cleared first, so they read 0 on
// failure.
int lc_prune(const uint8_t* card, uint32_t length, uint32_t maximum, void* work, lc_minutia* out, uint32_t* count,
             int* extension_flag) {
  if (extension_flag) *extension_flag = 0;
  if (count) *count = 0;
  if (!card) return LIB_ERR_MALFORMED;
  tlv_element minutiae{};
  if (!find(card, length, kPathMinutiae81, &minutiae) && !find(card, length, kPathA1Minutiae81, &minutiae) &&
      !find(card, length, kPathMinutiae90, &minutiae) && !find(card, length, kPathA1Minutiae90, &minutiae)) {
    return LIB_ERR_MALFORMED;
  }
  // Bytes past the last whole triple are ignored.
  const uint32_t n = minutiae.length / 3;
  const uint8_t* extension = nullptr;
  tlv_element ext{};
  if (find(card, length, kPathExtension, &ext) || find(card, length, kPathA2Extension, &ext)) {
    if (ext.length > 3 && memcmp(ext.value, kExtensionMarker, 4) == 0) {
      // The extension holds one byte per minutia after the marker, so 30 minutiae need 34 bytes.
      if (ext.length != n + 4) return LIB_ERR_MALFORMED;
      extension = ext.value + 4;
      if (extension_flag) *extension_flag = 1;
    }
  }

  lc_minutia own[LC_MAX_WORKING_MINUTIAE];
  // A caller's work buffer, when given, holds the list and needs room for LC_MAX_WORKING_MINUTIAE
  // entries.
  lc_minutia* m = work ? static_cast<lc_minutia*>(work) : own;
  uint32_t total = n < LC_MAX_WORKING_MINUTIAE ? n : LC_MAX_WORKING_MINUTIAE;
  for (uint32_t i = 0; i < total; ++i) {
    const uint8_t* r = minutiae.value + 3 * i;
    // Card angles in 64 steps a turn become 256 steps; without an extension the fourth field is
    // 240.
    m[i] = {r[0], r[1], static_cast<uint8_t>(r[2] * 4), extension ? extension[i] : static_cast<uint8_t>(240)};
  }

  // At each repeated position the first minutia stays, and the order is kept.
  if (total > maximum) {
    // Later minutiae at the place of an earlier one go.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < total; ++i) {
      bool repeated = false;
      for (uint32_t j = 0; j < kept && !repeated; ++j) repeated = m[j].x == m[i].x && m[j].y == m[i].y;
      if (!repeated) m[kept++] = m[i];
    }
    total = kept;
  }

  if (total > maximum) {
    // A window 150 wide around the robust middle of the x coordinates, and
    // 180 high from near the top of the minutiae inside it.
    uint8_t coords[LC_MAX_WORKING_MINUTIAE];
    int32_t low = 0;
    int32_t high = 255;
    int32_t y_limit = 180;
    if (total >= 2) {
      for (uint32_t i = 0; i < total; ++i) coords[i] = m[i].x;
      sort_bytes(coords, total);
      // The centre is the midpoint of the x values 1/16 in from each end: with 40 minutiae,
      // coords[2] = 30 and coords[37] = 170 give c = 100 and the window 25 .. 175.
      int32_t c = (coords[total / 16] + coords[total - 1 - total / 16]) / 2;
      low = c <= 74 ? 0 : c - 75;
      high = c > 180 ? 255 : c + 75;
      uint32_t inside = 0;
      for (uint32_t i = 0; i < total; ++i) {
        if (m[i].x >= low && m[i].x <= high) coords[inside++] = m[i].y;
      }
      sort_bytes(coords, inside);
      // With 40 inside, the cut is 180 below the second smallest y; an empty window leaves 180.
      y_limit = (inside ? coords[inside / 32] : 0) + 180;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < total; ++i) {
      if (m[i].x >= low && m[i].x <= high && m[i].y <= y_limit) m[kept++] = m[i];
    }
    total = kept;

    uint8_t marks[LC_MAX_WORKING_MINUTIAE];
    lc_find_minutiae_pairs(m, static_cast<uint8_t>(total), marks);
    // Unmarked minutiae to the front in their order, the marked ones behind.
    lc_minutia ordered[LC_MAX_WORKING_MINUTIAE];
    uint8_t ordered_marks[LC_MAX_WORKING_MINUTIAE];
    uint32_t unmarked = 0;
    for (uint32_t i = 0; i < total; ++i) {
      if (marks[i] == 255) ordered[unmarked++] = m[i];
    }
    uint32_t next = unmarked;
    for (uint32_t i = 0; i < total; ++i) {
      if (marks[i] != 255) {
        ordered_marks[next] = marks[i];
        ordered[next++] = m[i];
      }
    }
    // When the cut falls among unmarked minutiae, the order of the marked ones never matters, so
    // they are not sorted.
    if (maximum >= unmarked) {
      // The least suspicious (largest mark) first; a stable insertion sort.
      for (uint32_t i = unmarked + 1; i < total; ++i) {
        lc_minutia key = ordered[i];
        uint8_t key_mark = ordered_marks[i];
        uint32_t j = i;
        for (; j > unmarked && ordered_marks[j - 1] < key_mark; --j) {
          ordered[j] = ordered[j - 1];
          ordered_marks[j] = ordered_marks[j - 1];
        }
        ordered[j] = key;
        ordered_marks[j] = key_mark;
      }
    }
    memcpy(m, ordered, sizeof(lc_minutia) * total);
    // Every path leaves at most maximum minutiae, with unmarked ones first; a null out only
    // counts.
    if (total > maximum) total = maximum;
  }

  if (out) memcpy(out, m, sizeof(lc_minutia) * total);
  if (count) *count = total;
  return LIB_OK;
}
