/*
 * Keeps a fingerprint sensor's analogue settings tuned from the frames it captures. cac_init picks
 * the chip's calibration row, sets start settings, applies the device block's presence-marked
 * words and copies the result into the reference settings. Each cac_update_from_capture copies the
 * frame and marks the finger with finger_mask. It histograms the finger pixels and turns the 99 %
 * window's ends into setting-independent intensities. These go into two 20-entry rings, and
 * choose_settings derives the next working settings from the rings' extremes. The frame copy,
 * queue and minima buffers exist only during one update; the mask, histogram and rings live as
 * long as the context.
 */
#include "vorantis_cac.h"

#include <cstdlib>
#include <cstring>

#include "fp_ta_status.h"

namespace {

// Gain tables of the chip families, entry 0 the largest gain.
#define CAC_GAINS_9804                                                                                        \
  {9.8039f, 9.2593f, 8.6207f, 8.0645f, 7.4627f, 6.8493f, 6.2893f, 5.6818f, 5.1020f, 4.5249f, 3.9370f, 3.3445f, \
   2.7624f, 2.1882f, 1.6234f, 1.2887f, 1.1455f, 1.0f}
#define CAC_GAINS_12820                                                                                        \
  {12.8205f, 12.0482f, 11.2360f, 10.4167f, 9.6154f, 8.8496f, 8.0645f, 7.2993f, 6.4935f, 5.7143f, 4.9505f,      \
   4.1841f,  3.4014f,  2.6247f,  1.8727f,  1.4144f, 1.2019f, 1.0f}
#define CAC_GAINS_8547                                                                                        \
  {8.5470f, 7.6336f, 6.8966f, 6.0241f, 5.3476f, 4.6948f, 4.0323f, 3.5211f, 3.0211f, 2.5253f, 2.2026f, 1.8868f, \
   1.5528f, 1.3736f, 1.1834f, 1.0f,    1.0f,    1.0f}
#define CAC_GAINS_7141                                                                                        \
  {7.1415f, 6.5057f, 5.8145f, 5.1539f, 4.6089f, 4.0675f, 3.5116f, 3.1164f, 2.6957f, 2.2743f, 2.0095f, 1.7441f, \
   1.4796f, 1.3354f, 1.1666f, 1.0f,    1.0f,    1.0f}

// Each scale entry pairs with the pixel-control word at the same index in the words array that
// follows; a chip row's word_count must equal both arrays' length (4 here, 7 for the 64 pair).
const float kScale88[4] = {1.0f, 1.29f, 1.6383f, 2.6704f};
const uint8_t kWords88[4] = {20, 4, 16, 0};
const float kScale64[7] = {1.0f, 1.1716f, 1.3941f, 1.7563f, 1.8944f, 2.6371f, 4.1256f};
const uint8_t kWords64[7] = {7, 6, 5, 4, 3, 2, 1};

// cac_find_chip_row keeps the first row with the best score, so the variant-0 row of an id must
// come before its other variants to be the fallback. For example, id 0x0431 with revision 128
// takes the third row, and with revision 5 the first.
const cac_chip_row_t kChipRows[13] = {
    {0x0431, 0, CAC_GAINS_9804, 5.62f, 255, 20, nullptr, nullptr, 0, 0.0f},
    {0x0432, 0, CAC_GAINS_9804, 5.62f, 255, 20, nullptr, nullptr, 0, 0.0f},
    {0x0431, 128, CAC_GAINS_9804, 5.62f, 255, 20, nullptr, nullptr, 0, 0.0f},
    {0x0432, 128, CAC_GAINS_9804, 5.62f, 255, 20, nullptr, nullptr, 0, 0.0f},
    {0x0434, 0, CAC_GAINS_12820, 7.98f, 255, 20, nullptr, nullptr, 0, 0.0f},
    {0x0435, 0, CAC_GAINS_12820, 7.98f, 255, 20, nullptr, nullptr, 0, 0.0f},
    {0x0431, 1, CAC_GAINS_8547, 6.2f, 255, 16, nullptr, nullptr, 0, 0.0f},
    {0x0432, 1, CAC_GAINS_8547, 6.2f, 255, 16, nullptr, nullptr, 0, 0.0f},
    {0x0418, 0, CAC_GAINS_8547, 3.1f, 127, 16, nullptr, nullptr, 0, 0.0f},
    {0x0433, 0, CAC_GAINS_8547, 3.1f, 127, 16, nullptr, nullptr, 0, 0.0f},
    {0x0415, 0, CAC_GAINS_8547, 2.8622f, 127, 20, kScale88, kWords88, 4, 0.0f},
    {0x0423, 0, CAC_GAINS_7141, 2.8935f, 127, 7, kScale64, kWords64, 7, 0.095f},
    {0x0422, 0, CAC_GAINS_7141, 2.8935f, 127, 7, kScale64, kWords64, 7, 0.0f},
};

// The constant block of the calibration, in its stored order. The single-capture
// update reads the window percent, the target span and the dark level.
struct cac_constants_t {
  uint32_t window_percent;
  uint32_t window_percent_2;
  uint32_t level_160;
  uint32_t target_span;
  uint32_t dark_level;
  float factor;
};
const cac_constants_t kConstants = {99, 99, 160, 190, 220, 8.2f};

// Raw level where the darkest finger pixels are placed: (255 - 220) / 2.
constexpr float kDarkRaw = static_cast<float>((255 - 220) / 2);
// Raw level of the auxiliary intensity M(s).
constexpr float kMidRaw = 127.0f;
// Grey levels the scale search keeps for the finger beyond the mid level.
constexpr float kHeadroom = 110.0f;
// A radius of 5 gives the 11 x 11 window; the border is clipped rather than padded.
constexpr uint32_t kMaskRadius = 5;  // 11 x 11 neighbourhood
// The work queue of finger_mask holds pixel indexes as uint16_t, so a frame may have at most 65535
// pixels.
constexpr uint32_t kMaxFramePixels = 65535;

// R of the gain-range byte: entry 15 + R when the gain index is 0.
const uint8_t kRangeStep[4] = {0, 1, 1, 2};

// Mask states: the histogram counts any non-zero byte, and at the end of finger_mask no pixel is
// left queued, so only finger pixels are counted.
constexpr uint8_t kFinger = 0xFF;
constexpr uint8_t kQueued = 0xFE;
constexpr uint8_t kBackground = 0x00;

// Maps the settings onto a gain-table entry. For example, gain index 3 gives entry 12; gain index
// 0 with range 2 gives 15 + kRangeStep[2] = 16. choose_settings encodes entries the other way
// round, so each of the 18 entries can be reached.
int gain_entry(const cac_settings_t* s) {
  // Gain indexes above 15 count as 0, as the configuration's range check does;
  // range bytes above 3 count as 0: neither may reach past the table.
  int gain_index = s->gain_index > 15 ? 0 : s->gain_index;
  if (gain_index != 0) return 15 - gain_index;
  return 15 + kRangeStep[s->gain_range <= 3 ? s->gain_range : 0];
}

// A row without a scale table counts as one scale, so the highest scale index is 0.
uint32_t scale_count(const cac_chip_row_t* row) { return row->scale != nullptr ? row->word_count : 1; }

// Scale-table entry; indexes past the table take its last entry, so that no
// settings word reads beyond it.
float scale_at(const cac_chip_row_t* row, uint32_t index) {
  if (row->scale == nullptr || row->word_count == 0) return 1.0f;
  return row->scale[index < row->word_count ? index : row->word_count - 1u];
}

// Unlike scale_at, an index outside the table (such as CAC_NO_SCALE) gives scale 1.0 instead of
// the last entry.
float scale_of_settings(const cac_chip_row_t* row, const cac_settings_t* s) {
  if (row->scale == nullptr || s->scale_index >= row->word_count) return 1.0f;
  return row->scale[s->scale_index];
}

float pixel_offset_of(const cac_chip_row_t* row, const cac_settings_t* s) {
  // Example: pixel_ctl_offset 10 with step 0.095 gives 0.95; rows with step 0 ignore the field.
  return row->pixel_ctl_step != 0.0f ? static_cast<float>(s->pixel_ctl_offset) * row->pixel_ctl_step : 0.0f;
}

// Offset 3 on a row with step 5.62 gives (3 + 1) x 5.62 = 22.48. An offset of 32 or more is
// treated as offset 0, giving one step.
float offset_of(const cac_chip_row_t* row, const cac_settings_t* s) {
  uint32_t offset = s->offset < 32 ? s->offset : 0;
  return static_cast<float>(offset + 1) * row->offset_step;
}

// Applies the presence-marked words of a device configuration block.
void apply_block(cac_context_t* c, const uint32_t* block) {
  // block[0] is the presence word; words 2, 3 and 4 carry the gain index, the offset and the
  // pixel-control word. Out-of-range values fall back to 0, as in gain_entry and offset_of.
  if (block == nullptr) return;
  uint32_t presence = block[0];
  if ((presence & 0x10) != 0) c->working.offset = static_cast<uint8_t>(block[3] > 31 ? 0 : block[3]);
  if ((presence & 0x08) != 0) c->working.gain_index = static_cast<uint8_t>(block[2] > 15 ? 0 : block[2]);
  if ((presence & 0x20) != 0) {
    if (c->row == nullptr || c->row->word_count == 0) {
      c->working.scale_index = 0;
      c->working.pixel_ctl_word = CAC_NO_WORD;
    } else {
      // A word outside the chip's list would leave no scale entry to model
      // it with: the row's own word stays.
      uint8_t index = cac_pixel_ctl_index_of(c->row, block[4]);
      if (index != CAC_NO_SCALE) {
        c->working.scale_index = index;
        c->working.pixel_ctl_word = static_cast<uint16_t>(block[4]);
      }
    }
  }
}

// Start settings: gain index 0 and range 0 (entry 15), offset 0, and the row's default word with
// its scale index. The search limit is set to the last scale, and the rings and their count are
// cleared, so the next update's span uses only frames taken after this call.
void reset_settings(cac_context_t* c) {
  c->working.gain_index = 0;
  c->working.offset = 0;
  c->working.gain_range = 0;
  if (c->row != nullptr) {
    c->working.pixel_ctl_word = c->row->default_word;
    // A row without a word list gets CAC_NO_SCALE here, which scale_of_settings reads as scale 1.0
    // and choose_settings clamps to scale 0.
    c->working.scale_index = cac_pixel_ctl_index_of(c->row, c->row->default_word);
    c->scale_limit = static_cast<uint8_t>(scale_count(c->row) - 1u);
  } else {
    c->working.pixel_ctl_word = CAC_NO_WORD;
    c->working.scale_index = CAC_NO_SCALE;
    c->scale_limit = 0;
  }
  memset(c->ring_high, 0, sizeof c->ring_high);
  memset(c->ring_low, 0, sizeof c->ring_low);
  c->update_count = 0;
}

// Minimum of every pixel's 11 x 11 neighbourhood (clipped at the borders),
// separably: rows into `tmp`, then columns into `out`.
void neighbourhood_min(const uint8_t* image, uint8_t* tmp, uint8_t* out, uint32_t w, uint32_t h) {
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = image + static_cast<size_t>(y) * w;
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t x0 = x >= kMaskRadius ? x - kMaskRadius : 0;
      uint32_t x1 = x + kMaskRadius < w ? x + kMaskRadius : w - 1;
      uint8_t m = 255;
      for (uint32_t i = x0; i <= x1; ++i) m = row[i] < m ? row[i] : m;
      tmp[static_cast<size_t>(y) * w + x] = m;
    }
  }
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t y0 = y >= kMaskRadius ? y - kMaskRadius : 0;
    uint32_t y1 = y + kMaskRadius < h ? y + kMaskRadius : h - 1;
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t m = 255;
      for (uint32_t j = y0; j <= y1; ++j) {
        uint8_t v = tmp[static_cast<size_t>(j) * w + x];
        m = v < m ? v : m;
      }
      out[static_cast<size_t>(y) * w + x] = m;
    }
  }
}

// Pointers are reset so that a later cac_destroy, or the next update, does not free them again;
// free(nullptr) is a no-op.
void release_working(cac_context_t* c) {
  free(c->image);
  free(c->scratch);
  c->image = nullptr;
  c->scratch = nullptr;
}

// Finger mask: a pixel whose whole neighbourhood is brighter than the mean of
// the pixels still counted is background. Every removal lowers that mean, so
// the undecided neighbours of a removed pixel are tested again.
void finger_mask(cac_context_t* c, uint32_t w, uint32_t h) {
  uint32_t n = w * h;
  const uint8_t* image = c->image;
  uint8_t* mask = c->mask;
  uint8_t* mins = c->scratch;
  // The mask buffer serves as the row-pass temporary of neighbourhood_min before it receives the
  // pixel states below.
  neighbourhood_min(image, mask, mins, w, h);

  // The queue lives behind the frame copy in the image buffer (a ring of at
  // most n entries: a pixel is queued at most once at a time).
  auto* queue = reinterpret_cast<uint16_t*>(c->image + ((n + 1u) & ~1u));
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sum += image[i];
    mask[i] = kQueued;
    queue[i] = static_cast<uint16_t>(i);
  }
  uint64_t count = n;
  uint32_t head = 0;
  uint32_t size = n;
  while (size > 0) {
    uint32_t p = queue[head];
    head = head + 1 == n ? 0 : head + 1;
    --size;
    mask[p] = kFinger;
    // The comparison is done in integers to avoid a division; count never reaches 0 while a pixel
    // is being tested, because the pixel itself is still counted.
    if (static_cast<uint64_t>(mins[p]) * count <= sum) continue;
    mask[p] = kBackground;
    sum -= image[p];
    --count;
    uint32_t px = p % w;
    uint32_t py = p / w;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        int qx = static_cast<int>(px) + dx;
        int qy = static_cast<int>(py) + dy;
        if (qx < 0 || qy < 0 || qx >= static_cast<int>(w) || qy >= static_cast<int>(h)) continue;
        uint32_t q = static_cast<uint32_t>(qy) * w + static_cast<uint32_t>(qx);
        // Only pixels already settled as finger are re-queued. Queued pixels are skipped so none
        // is in the ring twice, keeping size at most n; background pixels are never revisited.
        if (mask[q] != kFinger) continue;
        mask[q] = kQueued;
        uint32_t tail = head + size;
        queue[tail >= n ? tail - n : tail] = static_cast<uint16_t>(q);
        ++size;
      }
    }
  }
}

// Chooses the next working settings from the span of the tracked intensities
// (maximum I(low) - minimum I(high)) and this frame's midpoint intensity.
void choose_settings(cac_context_t* c, float min_high, float max_low, float mid) {
  const cac_chip_row_t* row = c->row;
  const float* gain = row->gain;
  const float g0 = gain[0];
  const float step = row->offset_step;
  const float white = static_cast<float>(row->white);
  const uint32_t last = scale_count(row) - 1u;
  const float span = max_low - min_high;
  // Example: target span 190 over an intensity span of 38 gives a total gain G of 5.
  const float target = static_cast<float>(kConstants.target_span) / span;  // G

  // Pixel-control offset: the brightest finger level becomes the chip's own
  // offset; it is a 9-bit field.
  int32_t pixel_offset = 0;
  float p = 0.0f;
  if (row->pixel_ctl_step != 0.0f) {
    float q = min_high / row->pixel_ctl_step;
    // q is truncated and clamped to 0..511. A negative min_high gives 0, and rows without a step
    // keep p at 0.
    pixel_offset = q <= 0.0f ? 0 : (q >= 511.0f ? 511 : static_cast<int32_t>(q));
    p = static_cast<float>(pixel_offset) * row->pixel_ctl_step;
  }
  // M(s): intensity of raw 127 at scale s + 1 with the largest gain and offset.
  auto aux = [&](uint32_t s) { return p + (step * 32.0f + (white - kMidRaw) / g0) / scale_at(row, s + 1u); };

  // The scale index is clamped to the table, so CAC_NO_SCALE (255) starts the search at the last
  // scale.
  uint32_t s = c->working.scale_index <= last ? c->working.scale_index : last;
  uint32_t limit = c->scale_limit <= last ? c->scale_limit : last;
  // Upward scale search.
  while (s < limit) {
    // Climbing stops once the largest gain at scale s already exceeds G, because a higher scale
    // would only overshoot further.
    if (scale_at(row, s) * g0 > target) break;
    float m = aux(s);
    if (m < mid) {
      float bound = kHeadroom / (max_low - m);
      // bound is the total gain at which the intensities from M(s) to max_low fill the 110-level
      // headroom. Climbing stops when that bound is below both G and this scale's largest gain.
      if (bound < target && bound < scale_at(row, s) * g0) break;
    }
    ++s;
  }
  // Gain step at scale s, and the downward scale search.
  uint32_t i = 0;
  // Each pass picks a gain for scale s. A step down lowers the search limit stored for the next
  // update too, so later updates do not climb back above it.
  for (;;) {
    float wanted = target / scale_at(row, s);
    bool limited = false;
    float m = aux(s);
    if (m < mid) {
      float bound = kHeadroom / (max_low - m) / scale_at(row, s);
      if (bound < wanted) {
        wanted = bound;
        limited = true;
      }
    }
    // The table is descending, so the first entry at or below `wanted` is the largest gain that
    // does not overshoot. Example: wanted 5 on the 9804 table gives entry 9 (4.5249). When every
    // entry exceeds `wanted`, the last entry (1.0) is used.
    i = CAC_GAIN_ENTRIES - 1;
    for (uint32_t e = 0; e < CAC_GAIN_ENTRIES; ++e) {
      if (gain[e] <= wanted) {
        i = e;
        break;
      }
    }
    if (s == 0) break;
    float dark = p + (step * 32.0f + (white - kDarkRaw) / gain[i]) / scale_at(row, s);
    // The scale is lowered when the intensity of raw 17 at this gain and the largest offset still
    // falls below max_low. It is also lowered when the limited total gain is smaller than what the
    // next lower scale reaches with its largest gain.
    if (dark < max_low || (limited && gain[i] * scale_at(row, s) < g0 * scale_at(row, s - 1u))) {
      --s;
      limit = s;
      continue;
    }
    break;
  }
  c->scale_limit = static_cast<uint8_t>(limit);

  cac_settings_t* w = &c->working;
  // This encoding is the inverse of gain_entry. Entries 0..14 become gain indexes 15..1 with range
  // 3, and entries 15, 16 and 17 become gain index 0 with ranges 0, 2 and 3. Example: entry 9
  // becomes index 6.
  if (i <= 14) {
    w->gain_index = static_cast<uint8_t>(15 - i);
    w->gain_range = 3;
  } else {
    w->gain_index = 0;
    w->gain_range = i == 15 ? 0 : (i == 16 ? 2 : 3);
  }
  // Offset: raw 17 goes where the darkest finger intensity is.
  const cac_settings_t* ref = &c->reference;
  float k = scale_at(row, s);
  float dark = p + (offset_of(row, ref) + (white - kDarkRaw) / gain[i]) / k;
  float offset = static_cast<float>(ref->offset < 32 ? ref->offset : 0) + k * (max_low - dark) / step;
  offset += 0.5f;
  w->offset = static_cast<uint8_t>(offset <= 0.0f ? 0 : (offset >= 31.0f ? 31 : static_cast<int32_t>(offset)));
  w->pixel_ctl_word = cac_pixel_ctl_word_at(row, s);
  w->scale_index = static_cast<uint8_t>(s);
  w->pixel_ctl_offset = static_cast<int16_t>(pixel_offset);
}

}  // namespace

const cac_chip_row_t* cac_find_chip_row(uint16_t hw_id, uint16_t revision) {
  const cac_chip_row_t* best = nullptr;
  int best_score = 0;
  for (const cac_chip_row_t& row : kChipRows) {
    if (row.hw_id != hw_id) continue;
    int score = row.variant == revision ? 2 : 1;
    if (score > best_score) {
      best = &row;
      best_score = score;
    }
  }
  return best;
}

uint16_t cac_pixel_ctl_word_at(const cac_chip_row_t* row, uint32_t index) {
  if (row == nullptr || row->words == nullptr || index >= row->word_count) return CAC_NO_WORD;
  return row->words[index];
}

uint8_t cac_pixel_ctl_index_of(const cac_chip_row_t* row, uint32_t word) {
  if (row == nullptr || row->words == nullptr) return CAC_NO_SCALE;
  for (uint32_t i = 0; i < row->word_count; ++i) {
    if (row->words[i] == word) return static_cast<uint8_t>(i);
  }
  return CAC_NO_SCALE;
}

// Without a row or settings, the intensity is just 255 minus the raw value.
float cac_row_intensity(const cac_chip_row_t* row, float value, const cac_settings_t* s) {
  if (row == nullptr || s == nullptr) return 255.0f - value;  // no tables: plain darkness
  float g = row->gain[gain_entry(s)];
  return pixel_offset_of(row, s) +
         (offset_of(row, s) + (static_cast<float>(row->white) - value) / g) / scale_of_settings(row, s);
}

// This solves I = p + (off + (white - v) / g) / k for v, giving v = white - g (k (I - p) - off).
// It uses the same gain entry, scale and offsets as cac_row_intensity, so the two functions invert
// each other.
float cac_raw_for_intensity(const cac_chip_row_t* row, float intensity, const cac_settings_t* s) {
  if (row == nullptr || s == nullptr) return 255.0f - intensity;
  float g = row->gain[gain_entry(s)];
  float k = scale_of_settings(row, s);
  return static_cast<float>(row->white) - g * (k * (intensity - pixel_offset_of(row, s)) - offset_of(row, s));
}

float cac_normalized_intensity(float value, const cac_context_t* context, const cac_settings_t* settings) {
  return cac_row_intensity(context != nullptr ? context->row : nullptr, value, settings);
}

cac_context_t* cac_init(const cac_geometry_t* geometry, uint16_t hw_id, uint16_t revision, uint32_t zone_mask,
                        uint32_t detect_value, uint32_t all_zones, const uint32_t* device_config, uint32_t mode) {
  if (geometry == nullptr) return nullptr;
  auto* c = static_cast<cac_context_t*>(malloc(sizeof(cac_context_t)));
  if (c == nullptr) return nullptr;
  memset(c, 0, sizeof *c);
  c->working.frame_count = 2;
  c->working.sample16 = 0;
  c->working.mode = 3;

  // Mode 0 sizes by window words 0 and 1, and other modes by rows x cols. Window words 4 x 5 are
  // added in both cases. The sum is computed in 64 bits and must be 1..2^20. For example, the
  // created geometry in mode 0 gives 64 x 56 + 0 = 3584.
  uint64_t n = mode == 0 ? static_cast<uint64_t>(geometry->window[0]) * geometry->window[1]
                         : static_cast<uint64_t>(geometry->rows) * geometry->cols;
  n += static_cast<uint64_t>(geometry->window[4]) * geometry->window[5];
  if (n == 0 || n > (1u << 20)) {
    free(c);
    return nullptr;
  }
  c->pixels = static_cast<uint32_t>(n);
  // The frame copy and the minima are working buffers of one update
  // (cac_update_from_capture): between captures the heap holds the
  // database, and a context that kept them would hold some 60 KiB of it.
  c->mask = static_cast<uint8_t*>(malloc(n));
  if (c->mask == nullptr) {
    cac_destroy(c);
    return nullptr;
  }
  c->row = cac_find_chip_row(hw_id, revision);
  reset_settings(c);
  c->zone_mask = zone_mask & 0xFFF;
  // The high byte of zone_mask gives the zone limit, and 0 there means 4.
  c->zone_limit = (zone_mask >> 24) != 0 ? zone_mask >> 24 : 4;
  c->detect_value = detect_value;
  c->all_zones = all_zones;
  // A non-null block must have all CAC_CONFIG_WORDS (9) words, because they are copied in full.
  if (device_config != nullptr) memcpy(c->device_config, device_config, sizeof c->device_config);
  apply_block(c, device_config);
  // The reference settings start equal to the working settings, so intensities can be converted
  // before the first update.
  c->reference = c->working;
  return c;
}

void cac_destroy(cac_context_t* context) {
  if (context == nullptr) return;
  free(context->mask);
  free(context->image);
  free(context->scratch);
  free(context);
}

int cac_apply_properties(cac_context_t* context, const uint32_t* device_config) {
  // The context's buffers and zone fields stay. Only the settings, the search limit, the rings and
  // the stored block are reset.
  if (context == nullptr) return FP_TA_ERR_FAILED;
  reset_settings(context);
  if (device_config != nullptr) memcpy(context->device_config, device_config, sizeof context->device_config);
  // The same range checks as at creation: an offset or gain index outside its
  // field would otherwise reach past the gain table.
  apply_block(context, device_config);
  context->reference = context->working;
  return 0;
}

int cac_get_settings(const cac_context_t* context, cac_settings_t* out) {
  if (context == nullptr || out == nullptr) return FP_TA_ERR_FAILED;
  *out = context->working;
  return 0;
}

int cac_get_reference_settings(const cac_context_t* context, cac_settings_t* out) {
  if (context == nullptr || out == nullptr) return FP_TA_ERR_FAILED;
  *out = context->reference;
  return 0;
}

// Bins are added to, not cleared, so several images can be summed into one histogram. A null mask
// counts every pixel.
int cac_masked_histogram(const uint8_t* image, const uint8_t* mask, uint32_t* excluded, uint32_t columns,
                         uint32_t rows, uint32_t* histogram) {
  if (image == nullptr || histogram == nullptr) return FP_TA_ERR_FAILED;
  uint32_t skipped = 0;
  size_t n = static_cast<size_t>(columns) * rows;
  for (size_t i = 0; i < n; ++i) {
    if (mask != nullptr && mask[i] == 0) {
      ++skipped;
      continue;
    }
    ++histogram[image[i]];
  }
  if (excluded != nullptr) *excluded = skipped;
  return 0;
}

void cac_histogram_window_mean(const uint32_t* histogram, int32_t* low, int32_t* high, float* mean,
                               int32_t* midpoint, int32_t* median, uint32_t percent) {
  uint64_t cumulative[257];
  cumulative[0] = 0;
  for (int b = 0; b < 256; ++b) cumulative[b + 1] = cumulative[b] + (histogram != nullptr ? histogram[b] : 0u);
  // need is computed in 64 bits with percent capped at 100. An all-zero histogram gives need 0 and
  // the window 0..0.
  uint64_t need = cumulative[256] * (percent <= 100 ? percent : 100) / 100u;

  // For each upper bin the highest lower bin that still holds `need`; it never
  // moves down as the upper bin moves up.
  int best_low = 0;
  int best_high = 255;
  bool found = false;
  int lo = 0;
  for (int hi = 0; hi < 256; ++hi) {
    if (cumulative[hi + 1] < need) continue;
    while (lo < hi && cumulative[hi + 1] - cumulative[lo + 1] >= need) ++lo;
    // Only a strictly narrower window replaces the best one, so the lowest-placed window wins
    // among windows of equal width.
    if (!found || hi - lo < best_high - best_low) {
      best_low = lo;
      best_high = hi;
      found = true;
    }
  }
  uint64_t count = cumulative[best_high + 1] - cumulative[best_low];
  if (low != nullptr) *low = best_low;
  if (high != nullptr) *high = best_high;
  if (midpoint != nullptr) *midpoint = (best_low + best_high) / 2;
  if (mean != nullptr) {
    uint64_t weighted = 0;
    for (int b = best_low; b <= best_high; ++b) weighted += static_cast<uint64_t>(b) * histogram[b];
    *mean = count == 0 ? static_cast<float>(best_low)
                       : static_cast<float>(static_cast<double>(weighted) / static_cast<double>(count));
  }
  // The median is the first bin at which the running count reaches half of the window's pixels.
  if (median != nullptr) {
    int at = best_low;
    uint64_t running = 0;
    for (int b = best_low; b <= best_high && count > 0; ++b) {
      running += histogram[b];
      if (2 * running >= count) {
        at = b;
        break;
      }
    }
    *median = at;
  }
}

int cac_update_from_capture(cac_context_t* context, const vorantis_frame_t* frame) {
  if (context == nullptr || frame == nullptr || frame->pixels == nullptr || context->row == nullptr) {
    return FP_TA_ERR_FAILED;
  }
  uint32_t w = frame->width;
  uint32_t h = frame->height;
  uint32_t n = w * h;
  bool wide = frame->bits_per_pixel == 16;
  // w and h are 16-bit, so w x h fits 32 bits. The frame may be no larger than the buffers sized
  // at creation, nor too large for the uint16_t queue.
  if (n == 0 || n > context->pixels || n > kMaxFramePixels) return FP_TA_ERR_FAILED;
  if (frame->capacity < 0 || static_cast<uint64_t>(frame->capacity) < static_cast<uint64_t>(n) * (wide ? 2 : 1)) {
    return FP_TA_ERR_FAILED;
  }
  // Four bytes per pixel: one for the frame copy, one for even alignment padding, and two for the
  // uint16_t queue behind it.
  context->image = static_cast<uint8_t*>(malloc(4 * static_cast<size_t>(context->pixels)));
  context->scratch = static_cast<uint8_t*>(malloc(context->pixels));
  if (context->image == nullptr || context->scratch == nullptr) {
    release_working(context);
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  if (wide) {
    for (uint32_t i = 0; i < n; ++i) {
      uint16_t sample;
      memcpy(&sample, frame->pixels + 2 * static_cast<size_t>(i), 2);
      // A 16-bit sample keeps only its high byte, so the mask and histogram always work on 8-bit
      // values.
      context->image[i] = static_cast<uint8_t>(sample >> 8);
    }
  } else {
    memcpy(context->image, frame->pixels, n);
  }
  finger_mask(context, w, h);
  // cac_masked_histogram adds to the bins, so they are cleared first; background pixels (mask 0)
  // go into `excluded`.
  memset(context->histogram, 0, sizeof context->histogram);
  uint32_t excluded = 0;
  cac_masked_histogram(context->image, context->mask, &excluded, w, h, context->histogram);
  release_working(context);
  int32_t low = 0;
  int32_t high = 0;
  int32_t mid = 0;
  cac_histogram_window_mean(context->histogram, &low, &high, nullptr, &mid, nullptr, kConstants.window_percent);

  // Copied before choose_settings changes the working settings, so the intensities below use the
  // settings that were working when this update began.
  context->reference = context->working;
  context->saturated = (high == 255 || low == 0) ? 1 : 0;
  // A blank or uniform frame shows no range to scale: the settings stay.
  if (excluded == n || high <= low) return 1;

  const cac_settings_t* ref = &context->reference;
  float i_high = cac_row_intensity(context->row, static_cast<float>(high), ref);
  float i_low = cac_row_intensity(context->row, static_cast<float>(low), ref);
  float i_mid = cac_row_intensity(context->row, static_cast<float>(mid), ref);
  // The ring overwrites its oldest entry after 20 updates. Until then only the filled slots are
  // scanned.
  uint32_t slot = context->update_count % CAC_RING;
  context->ring_high[slot] = i_high;
  context->ring_low[slot] = i_low;
  ++context->update_count;
  uint32_t filled = context->update_count < CAC_RING ? context->update_count : CAC_RING;
  float min_high = context->ring_high[0];
  float max_low = context->ring_low[0];
  for (uint32_t k = 1; k < filled; ++k) {
    min_high = context->ring_high[k] < min_high ? context->ring_high[k] : min_high;
    max_low = context->ring_low[k] > max_low ? context->ring_low[k] : max_low;
  }
  // Set even when the span check below returns 1, because the rings have already taken this frame.
  context->updated = 1;
  // The negated comparison also rejects a NaN span, because any comparison with NaN is false.
  if (!(max_low - min_high > 0.0f)) return 1;
  choose_settings(context, min_high, max_low, i_mid);
  return 0;
}

int cac_map_16bit(const cac_context_t* context, const uint16_t* samples, uint8_t* out, uint32_t columns,
                  uint32_t rows) {
  // All samples are histogrammed before any output byte is written. Output byte i lies at or
  // before sample i's first byte (2 i), so writing in place only overwrites samples that have
  // already been read.
  if (context == nullptr || samples == nullptr || out == nullptr) return FP_TA_ERR_FAILED;
  size_t n = static_cast<size_t>(columns) * rows;
  uint32_t histogram[256] = {};
  for (size_t i = 0; i < n; ++i) {
    uint16_t v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(samples) + 2 * i, 2);
    ++histogram[v >> 8];
  }
  int32_t low = 0;
  int32_t high = 0;
  cac_histogram_window_mean(histogram, &low, &high, nullptr, nullptr, nullptr, kConstants.window_percent);
  // The window covers whole bins: from the first sample of the low bin to the
  // last of the high bin, so one 256-wide band spreads over 0..255.
  int64_t from = static_cast<int64_t>(low) * 256;
  int64_t to = static_cast<int64_t>(high) * 256 + 255;
  for (size_t i = 0; i < n; ++i) {
    uint16_t v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(samples) + 2 * i, 2);
    // Example: window bins 4 and 5 give from 1024 and to 1535, a width of 512. Sample 1280 maps to
    // 128 and 1535 to 255; samples outside the window are clamped to 0 or 255.
    int64_t mapped = (static_cast<int64_t>(v) - from) * 256 / (to - from + 1);
    out[i] = static_cast<uint8_t>(mapped < 0 ? 0 : (mapped > 255 ? 255 : mapped));
  }
  return 0;
}

void vorantis_device_default_config(uint8_t out[2]) {
  if (out == nullptr) return;
  out[0] = 8;
  out[1] = 1;
}

namespace {

// Rows are keyed by width and height. `window` replaces the geometry's eight window words, and
// `device` becomes config words 2 to 5.
struct window_row_t {
  uint32_t width;
  uint32_t height;
  uint32_t window[8];
  uint32_t device[4];
};

const window_row_t kWindows[] = {
    {56, 64, {56, 64, 0, 0, 32, 80, 0, 35}, {0, 56, 0, 64}},
    {88, 112, {88, 10, 0, 56, 16, 80, 40, 16}, {0, 88, 56, 10}},
    {64, 150, {64, 150, 0, 0, 32, 80, 0, 35}, {0, 64, 0, 150}},
    {56, 192, {24, 50, 16, 71, 24, 50, 16, 71}, {16, 24, 71, 50}},
    {160, 160, {80, 10, 40, 75, 80, 10, 40, 75}, {40, 80, 75, 10}},
};

}  // namespace

// Window words 4 and 5 stay 0, so cac_init adds no second region for a geometry that was never
// matched to a size.
cac_geometry_t* cac_geometry_create(void) {
  auto* g = static_cast<cac_geometry_t*>(malloc(sizeof(cac_geometry_t)));
  if (g == nullptr) return nullptr;
  memset(g, 0, sizeof *g);
  g->window[0] = 64;
  g->window[1] = 56;
  g->window[2] = 56;
  g->window[3] = 48;
  return g;
}

// Rows and cols always take the config's size. The window words and config words 1 to 5 change
// only when a table row matches the size exactly.
void cac_geometry_set_for_size(cac_geometry_t* geometry, cac_window_config_t* config) {
  if (geometry == nullptr || config == nullptr) return;
  geometry->rows = config->height;
  geometry->cols = config->width;
  for (const window_row_t& row : kWindows) {
    if (row.width != config->width || row.height != config->height) continue;
    memcpy(geometry->window, row.window, sizeof geometry->window);
    config->word[1] = 1;
    memcpy(&config->word[2], row.device, sizeof row.device);
    return;
  }
}

void cac_geometry_copy(const cac_geometry_t* geometry, cac_geometry_t* out) {
  if (geometry != nullptr && out != nullptr) *out = *geometry;
}

void cac_geometry_free(cac_geometry_t* geometry) { free(geometry); }

// Each row's sum is at most 255 x columns, which fits 32 bits for any 16-bit width.
void cac_sum_rows(const uint8_t* image, uint32_t columns, uint32_t rows, uint32_t* sums) {
  if (image == nullptr || sums == nullptr) return;
  for (uint32_t y = 0; y < rows; ++y) {
    uint32_t s = 0;
    for (uint32_t x = 0; x < columns; ++x) s += image[static_cast<size_t>(y) * columns + x];
    sums[y] = s;
  }
}

// Zero or one byte counts as all equal; only a null pointer gives 0.
int cac_all_bytes_equal(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr) return 0;
  for (uint32_t i = 1; i < length; ++i) {
    if (bytes[i] != bytes[0]) return 0;
  }
  return 1;
}
