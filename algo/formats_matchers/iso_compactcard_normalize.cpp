// Moves an extraction result into the compact card's coordinate range.
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_format_codes.h"

namespace {

struct cropped {
  uint8_t* values = nullptr;
  uint8_t* fine = nullptr;
  uint32_t down = 0, across = 0;
};

// Copies rows [top, rows) and columns [left, cols) of a rows x cols map.
uint8_t* crop(const uint8_t* map, uint32_t rows, uint32_t cols, uint32_t top, uint32_t left, bool* failed) {
  // Returns null without setting *failed when the map is absent or the margin removes every row or
  // column; only a failed allocation sets *failed, so crop_field can tell "nothing left" from "out
  // of memory".
  if (map == nullptr || top >= rows || left >= cols) return nullptr;
  // The kept size: with 20 rows and top 3, rows 3..19 remain, so r is 17.
  const uint32_t r = rows - top, c = cols - left;
  uint8_t* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(r) * c));
  if (out == nullptr) {
    *failed = true;
    return nullptr;
  }
  for (uint32_t y = 0; y < r; ++y) memcpy(out + static_cast<size_t>(y) * c, map + static_cast<size_t>(y + top) * cols + left, c);
  return out;
}

// The field without its top `mr` block rows and left `mc` block columns;
// the fine field (three values a block each way) loses the same area.
bool crop_field(const qmx_block_field& f, uint32_t mr, uint32_t mc, cropped* out) {
  bool failed = false;
  // The new block counts drop to 0 when the margin is as large as the field, which matches crop
  // returning null for that case.
  out->down = f.blocks_down > mr ? f.blocks_down - mr : 0;
  out->across = f.blocks_across > mc ? f.blocks_across - mc : 0;
  out->values = crop(f.values, f.blocks_down, f.blocks_across, mr, mc, &failed);
  // The fine field has three values a block each way, so its size and margins are tripled: a
  // margin of 2 block rows drops 6 fine rows.
  out->fine = crop(f.fine_values, 3u * f.blocks_down, 3u * f.blocks_across, 3 * mr, 3 * mc, &failed);
  // Also true when both crops gave null because the field had no data or no blocks were left.
  return !failed;
}

// Takes ownership of the cropped buffers and frees the old ones; the counts go back to one byte
// each, as they came from the field's own counts.
void replace_field(qmx_block_field* f, const cropped& c) {
  free(f->values);
  free(f->fine_values);
  f->values = c.values;
  f->fine_values = c.fine;
  f->blocks_down = static_cast<uint8_t>(c.down);
  f->blocks_across = static_cast<uint8_t>(c.across);
}

// Moves only the first `count` points, capped at QMX_MAX_REF_POINTS; the results wrap into
// int16_t.
void shift_points(qmx_ref_points* p, int32_t dy, int32_t dx) {
  for (int i = 0; i < p->count && i < QMX_MAX_REF_POINTS; ++i) {
    p->points[i].y = static_cast<int16_t>(p->points[i].y - dy);
    p->points[i].x = static_cast<int16_t>(p->points[i].x - dx);
  }
}

}  // namespace

// Shifts the template up and left by whole blocks when the image is larger than CC_MAX_PIXELS and
// some minutiae lie past that limit. It crops both block fields and moves minutiae, cores, deltas
// and the image size by the same amount, returning LIB_OK whenever no shift is needed or possible.
int qmx_normalize_for_isocc(qmx_template_container* c) {
  qmx_minutiastruct& ms = c->minutiae;
  if (ms.count == 0 || (ms.height <= CC_MAX_PIXELS && ms.width <= CC_MAX_PIXELS)) return LIB_OK;
  int32_t x0 = ms.minutiae[0].x, x1 = x0, y0 = ms.minutiae[0].y, y1 = y0;
  for (int i = 1; i < ms.count; ++i) {
    const qmx_minutia& m = ms.minutiae[i];
    x0 = m.x < x0 ? m.x : x0;
    x1 = m.x > x1 ? m.x : x1;
    y0 = m.y < y0 ? m.y : y0;
    y1 = m.y > y1 ? m.y : y1;
  }
  // No shift when every point is already within range, or when the points' spread alone exceeds
  // the limit, since no shift could fit them.
  if ((x1 <= CC_MAX_PIXELS && y1 <= CC_MAX_PIXELS) || x1 - x0 > CC_MAX_PIXELS || y1 - y0 > CC_MAX_PIXELS) {
    return LIB_OK;
  }
  // Shift by whole blocks of the orientation field so the fields stay aligned.
  const bool blocks = c->orientation.blocks_down > 0 && c->orientation.blocks_across > 0;
  const int32_t s = blocks && c->orientation.block_size > 0 ? c->orientation.block_size : 1;
  // Blocks to drop: with block size 16 and the farthest point 40 pixels past the limit, 40 / 16 +
  // 1 = 3 block rows, a shift of 48 pixels.
  int32_t mr = (y1 - CC_MAX_PIXELS) / s + 1, mc = (x1 - CC_MAX_PIXELS) / s + 1;
  mr = mr < 0 ? 0 : mr;
  mc = mc < 0 ? 0 : mc;
  if (mr == 0 && mc == 0) return LIB_OK;

  cropped o, f;
  const bool ok_o = crop_field(c->orientation, static_cast<uint32_t>(mr), static_cast<uint32_t>(mc), &o);
  // The frequency field is cropped only after the orientation field succeeds; otherwise f keeps
  // its null buffers, so the frees below release only what was allocated.
  const bool ok_f = ok_o && crop_field(c->frequency, static_cast<uint32_t>(mr), static_cast<uint32_t>(mc), &f);
  if (!ok_o || !ok_f) {
    free(o.values);
    free(o.fine);
    free(f.values);
    free(f.fine);
    return LIB_ERR_NO_MEMORY;
  }
  replace_field(&c->orientation, o);
  replace_field(&c->frequency, f);
  // The pixel shift is whole blocks times the block size; without orientation blocks s is 1, so
  // the shift is in single pixels.
  const int32_t dy = mr * s, dx = mc * s;
  for (int i = 0; i < ms.count; ++i) {
    ms.minutiae[i].y = static_cast<int16_t>(ms.minutiae[i].y - dy);
    ms.minutiae[i].x = static_cast<int16_t>(ms.minutiae[i].x - dx);
  }
  shift_points(&c->cores, dy, dx);
  shift_points(&c->deltas, dy, dx);
  // The image shrinks by the same shift, so the points keep the same place relative to its far
  // edge.
  ms.height = static_cast<int16_t>(ms.height - dy);
  ms.width = static_cast<int16_t>(ms.width - dx);
  return LIB_OK;
}
