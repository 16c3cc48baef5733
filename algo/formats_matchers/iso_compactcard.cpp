// The ISO compact card: conversion from and to ISO/IEC 19794-2 records, the
// card readers and the proprietary object.
#include "formats_matchers/qmx_compactcard.h"

#include "formats_matchers/fmt_bytes.h"
#include "iso19794_2_internal.h"
#include "formats_matchers/qmx_format_codes.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "tree_build.h"

using namespace qmx_fmt;

namespace {

// Constructed containers on the card. Lookups search inside A1 or A2 (see
// qmx_cc_read_extended_data), but this file only ever writes A1.
constexpr uint16_t TAG_A1 = 0xA1;
constexpr uint16_t TAG_A2 = 0xA2;
constexpr uint16_t TAG_MINUTIAE_V3 = 0x81;
constexpr uint16_t TAG_PROPRIETARY = 0x82;
constexpr uint16_t TAG_MINUTIAE_V2 = 0x90;
constexpr uint16_t TAG_CORES = 0x92;
constexpr uint16_t TAG_DELTAS = 0x93;
constexpr uint16_t TAG_CELLS = 0x94;
// Leading bytes of the proprietary object 82. Each minutia written to the card adds one byte after
// them.
constexpr uint8_t PROPRIETARY_MAGIC[4] = {0x98, 0xEC, 0x15, 0xE1};
// Highest value of a 14-bit field. It serves both as the coordinate bound for cores and deltas and
// as the mask on record coordinates.
constexpr int32_t MAX_14_BITS = 0x3FFF;

// One minutia in pixels before card encoding. Direction counts 256 steps a turn, since the encoder
// divides it by 4 into 64 steps.
struct cc_minutia {
  int32_t x, y;
  uint8_t type, direction;
};

// Only when the highest coordinate passes CC_MAX_PIXELS and the whole span still fits is
// everything moved down, so the highest lands exactly on CC_MAX_PIXELS and the lowest stays at 0
// or above. Otherwise there is no shift, and out-of-range points are dropped later.
int32_t axis_shift(int32_t lo, int32_t hi) {
  return (hi > CC_MAX_PIXELS && hi - lo <= CC_MAX_PIXELS) ? hi - CC_MAX_PIXELS : 0;
}

// Pixels (197 per cm) to card units of 0.1 mm, rounded, and back.
int32_t minutia_units(int32_t px) { return (px * 800 / 197 + 4) / 8; }
// px * 800 / 197 is eight times the value in 0.1 mm; adding 4 and dividing by 8 rounds it. For
// example, 197 px gives 800, then 804 / 8 = 100 units.
int32_t point_units(int32_t px) { return (px * 800 / 197 + 4) >> 3; }
// v * 1576 / 100 is eight times the pixel value; adding 4 and shifting by 3 rounds it. For
// example, 100 units gives 1576, then 1580 >> 3 = 197 px.
int32_t units_to_pixels(int32_t v) { return (v * 1576 / 100 + 4) >> 3; }

// Encodes minutiae as 3 bytes each, shifted so that a span of up to 492
// pixels fits. A minutia whose coordinates still leave the card's 8-bit range
// is left out (kept[i] = 0) rather than stored at a wrapped position.
// Returns the number written.
int encode_minutiae(const cc_minutia* m, int n, uint8_t* out, int32_t* sx, int32_t* sy, uint8_t* kept) {
  *sx = *sy = 0;
  // With no minutiae, the bounds are skipped and both shifts stay 0.
  if (n > 0) {
    int32_t x0 = m[0].x, x1 = m[0].x, y0 = m[0].y, y1 = m[0].y;
    for (int i = 1; i < n; ++i) {
      x0 = m[i].x < x0 ? m[i].x : x0;
      x1 = m[i].x > x1 ? m[i].x : x1;
      y0 = m[i].y < y0 ? m[i].y : y0;
      y1 = m[i].y > y1 ? m[i].y : y1;
    }
    *sx = axis_shift(x0, x1);
    *sy = axis_shift(y0, y1);
  }
  // Count advances only for written minutiae, so out is packed with no gaps.
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t cx = minutia_units(m[i].x - *sx), cy = minutia_units(m[i].y - *sy);
    const bool fits = cx >= 0 && cx <= 255 && cy >= 0 && cy <= 255;
    // kept, when given, is indexed like the input m, not like out.
    if (kept != nullptr) kept[i] = fits ? 1 : 0;
    if (!fits) continue;
    uint8_t* p = out + 3 * count++;
    p[0] = static_cast<uint8_t>(cx);
    p[1] = static_cast<uint8_t>(cy);
    // 64 steps a turn; directions that round up to a full turn become 0.
    p[2] = static_cast<uint8_t>((m[i].type & 3) << 6 | (((m[i].direction + 2) >> 2) & 63));
  }
  // May be less than n when minutiae were left out.
  return count;
}

// Cores or deltas to card units (or back), leaving out points that fall
// outside the 14-bit coordinate range; their angles change sense between the
// record and the card.
void part_convert(cd_part* part, int32_t sx, int32_t sy, bool to_card) {
  // The points are compacted in place. This is possible because kept never passes i, so a point is
  // read before its slot can be overwritten.
  int kept = 0;
  for (int i = 0; i < part->count; ++i) {
    cd_point p = part->points[i];
    // Going to the card, the minutiae's shift is subtracted first so cores and deltas stay aligned
    // with them. Coming back, callers pass 0, 0.
    const int32_t x = to_card ? point_units(p.x - sx) : units_to_pixels(p.x);
    const int32_t y = to_card ? point_units(p.y - sy) : units_to_pixels(p.y);
    if (x < 0 || x > MAX_14_BITS || y < 0 || y > MAX_14_BITS) continue;
    p.x = static_cast<uint16_t>(x);
    p.y = static_cast<uint16_t>(y);
    // All three angle bytes pass through standard_angle, even for points that carry fewer angles.
    for (int a = 0; a < 3; ++a) p.angle[a] = standard_angle(p.angle[a]);
    part->points[kept++] = p;
  }
  part->count = kept;
}

// The cell-quality object 94 from a zonal quality block.
int build_cells(const uint8_t* r, const iso_layout& L, uint32_t at, uint32_t size, uint8_t** cells, uint32_t* cells_length) {
  // Version 3 has 4 more bytes before the cell width, cell height and depth bytes. card_to_iso
  // writes them as the vendor id and a zero algorithm id.
  const uint32_t header = L.version == 3 ? 7 : 3;
  if (size < header) return QMX_FMT_NOT_RECORD;
  const uint8_t* q = r + at + header - 3;
  const uint32_t cw = q[0], ch = q[1], depth = q[2];
  // A zero cell size would divide by zero below. Depth is the number of bits per cell, from 1 to
  // 8.
  if (cw == 0 || ch == 0 || depth < 1 || depth > 8) return QMX_FMT_NOT_RECORD;
  // For example, x_resolution 197 and cell width 20 give 98. card_to_iso turns this back into 1970
  // / 98 = 20.
  const uint32_t per_cm = 10u * L.x_resolution / cw;
  // Rounded-up division, so a partial cell counts. For example, width 300 with cells of 20 gives
  // 15 across.
  const uint32_t across = (L.width + cw - 1) / cw, down = (L.height + ch - 1) / ch;
  // Each of these must fit one byte of the card object.
  if (per_cm > 255 || across > 255 || down > 255) return QMX_FMT_NOT_RECORD;
  // Cells are packed as bits. For example, 15 across, 20 down and depth 2 give 600 bits, which is
  // 75 bytes.
  const uint32_t bytes = (across * down * depth + 7) / 8;
  if (size - header < bytes) return QMX_FMT_NOT_RECORD;
  // The object is a 4-byte head (per_cm, across, down, depth) followed by the packed cells. The
  // caller frees it.
  uint8_t* c = static_cast<uint8_t*>(malloc(4 + bytes));
  if (c == nullptr) return LIB_ERR_NO_MEMORY;
  c[0] = static_cast<uint8_t>(per_cm);
  c[1] = static_cast<uint8_t>(across);
  c[2] = static_cast<uint8_t>(down);
  c[3] = static_cast<uint8_t>(depth);
  memcpy(c + 4, q + 3, bytes);
  *cells = c;
  *cells_length = 4 + bytes;
  return LIB_OK;
}

int iso_to_card(const uint8_t* r, uint32_t record_length, int version, int max_minutiae, uint8_t** card,
                uint32_t* length) {
  iso_layout L;
  // The record must be of the version the caller asked for, and its layout must check out.
  if (iso_version(r, record_length) != version || iso_locate(r, record_length, &L) != LIB_OK) {
    return QMX_FMT_NOT_RECORD;
  }
  // Only records with a single finger representation convert.
  if (L.representations != 1) return QMX_FMT_NOT_RECORD;
  int n = static_cast<int>(L.count);
  if (n > CC_MAX_MINUTIAE) n = CC_MAX_MINUTIAE;
  // The count is capped by the card limit and by the caller's limit, and a negative limit gives 0.
  // Minutiae past the cap are not read.
  if (n > max_minutiae) n = max_minutiae < 0 ? 0 : max_minutiae;
  cc_minutia m[CC_MAX_MINUTIAE];
  for (int i = 0; i < n; ++i) {
    // minutia_size comes from the layout, so version 3's longer minutiae are stepped over
    // correctly.
    const uint8_t* p = r + L.minutiae + L.minutia_size * static_cast<uint32_t>(i);
    // The record counts its directions as the standard does; the card in the
    // library's sense.
    m[i] = {get_be16(p) & 0x3FFF, get_be16(p + 2) & 0x3FFF, static_cast<uint8_t>(p[0] >> 6), standard_angle(p[4])};
  }
  uint8_t minutiae[3 * CC_MAX_MINUTIAE];
  int32_t sx, sy;
  const int kept = encode_minutiae(m, n, minutiae, &sx, &sy, nullptr);

  // Room for one count byte plus 15 points, each 4 bytes plus 1 angle for cores or 3 angles for
  // deltas.
  uint8_t cores[1 + 15 * 5], deltas[1 + 15 * 7];
  uint32_t cores_length = 0, deltas_length = 0, at = 0, size = 0;
  // A malformed block aborts the conversion; a missing block (0) just leaves cores and deltas out.
  int found = iso_find_block(r, L, ISO_BLOCK_REF_POINTS, &at, &size);
  if (found < 0) return QMX_FMT_NOT_RECORD;
  if (found > 0) {
    cd_part c, d;
    const int core_bytes = cd_parse(r + at, size, 1, &c);
    // The deltas start right after the cores, within the same block.
    if (core_bytes < 0 || cd_parse(r + at + core_bytes, size - static_cast<uint32_t>(core_bytes), 3, &d) < 0) {
      return QMX_FMT_NOT_RECORD;
    }
    part_convert(&c, sx, sy, true);
    part_convert(&d, sx, sy, true);
    // Parts left empty after part_convert are not written to the card.
    if (c.count > 0) cores_length = cd_write(cores, c, 1);
    if (d.count > 0) deltas_length = cd_write(deltas, d, 3);
  }
  uint8_t* cells = nullptr;
  uint32_t cells_length = 0;
  found = iso_find_block(r, L, ISO_BLOCK_ZONAL_QUALITY, &at, &size);
  if (found < 0) return QMX_FMT_NOT_RECORD;
  if (found > 0) {
    // Returning here leaks nothing, since build_cells sets cells only when it succeeds.
    if (int rc = build_cells(r, L, at, size, &cells, &cells_length)) return rc;
  }

  int rc = LIB_OK;
  // Version 2 nests the objects under A1; version 3 puts them directly under the card root.
  tlv_node* root = tlv_create(CC_TAG_CARD, 0, nullptr);
  tlv_node* parent = root;
  if (root == nullptr) {
    rc = LIB_ERR_NO_MEMORY;
  } else if (version == 2) {
    parent = tree_add_constructed(root, TAG_A1, &rc);
  }
  // The minutiae object is written even when no minutiae were kept, with length 0.
  if (rc == 0) rc = tree_add_object(parent, version == 2 ? TAG_MINUTIAE_V2 : TAG_MINUTIAE_V3, 3u * static_cast<uint32_t>(kept), minutiae);
  if (rc == 0 && cores_length > 0) rc = tree_add_object(parent, TAG_CORES, cores_length, cores);
  if (rc == 0 && deltas_length > 0) rc = tree_add_object(parent, TAG_DELTAS, deltas_length, deltas);
  if (rc == 0 && cells != nullptr) rc = tree_add_object(parent, TAG_CELLS, cells_length, cells);
  // On success tree_write_and_delete disposes of root; on failure it is deleted here instead.
  if (rc == 0) {
    rc = tree_write_and_delete(root, card, length);
  } else {
    tlv_delete(root);
  }
  // cells is freed on every path once the tree has been written or deleted.
  free(cells);
  return rc;
}

int card_to_iso(const uint8_t* card, uint32_t length, int version, uint8_t** record) {
  tlv_element mo{}, co{}, de{}, ce{};
  if (qmx_cc_read_minutiae_data(card, length, &mo) != 0) return QMX_FMT_NOT_RECORD;
  // The minutiae object must hold whole 3-byte minutiae.
  if (mo.length % 3 != 0 || mo.length / 3 > QMX_MAX_MINUTIAE) return QMX_FMT_NOT_RECORD;
  // With in_a1 set, each object is looked for directly under the card root first, then inside A1.
  const bool has_cores = qmx_cc_read_extended_data(card, length, 1, TAG_CORES, &co) == 0;
  const bool has_deltas = qmx_cc_read_extended_data(card, length, 1, TAG_DELTAS, &de) == 0;
  const bool has_cells = qmx_cc_read_extended_data(card, length, 1, TAG_CELLS, &ce) == 0;
  cd_part c{}, d{};
  // An absent part keeps its zero count from the initialiser.
  if ((has_cores && cd_parse(co.value, co.length, 1, &c) < 0) || (has_deltas && cd_parse(de.value, de.length, 3, &d) < 0)) {
    return QMX_FMT_NOT_RECORD;
  }
  // The shift applied when the card was written is not stored, so positions come back unshifted.
  part_convert(&c, 0, 0, false);
  part_convert(&d, 0, 0, false);
  uint32_t cell = 0, across = 0, down = 0, depth = 0, cell_bytes = 0;
  if (has_cells) {
    if (ce.length < 4 || ce.value[0] == 0) return QMX_FMT_NOT_RECORD;  // no cell size to divide by
    // Cell size in pixels. For example, 98 gives 20.
    cell = 1970u / ce.value[0];
    across = ce.value[1];
    down = ce.value[2];
    depth = ce.value[3];
    cell_bytes = (across * down * depth + 7) / 8;
    if (depth < 1 || depth > 8 || ce.length - 4 < cell_bytes) return QMX_FMT_NOT_RECORD;
    // Width and height are stored as int16_t below, so the grid must stay within 0x7FFF pixels.
    if (across * cell > 0x7FFF || down * cell > 0x7FFF) return QMX_FMT_NOT_RECORD;
  }

  qmx_minutiastruct* ms = static_cast<qmx_minutiastruct*>(malloc(sizeof(qmx_minutiastruct)));
  if (ms == nullptr) return LIB_ERR_NO_MEMORY;
  // Fields not set below stay zero.
  memset(ms, 0, sizeof(*ms));
  ms->count = static_cast<uint8_t>(mo.length / 3);
  int32_t max_x = 0, max_y = 0;
  for (int i = 0; i < ms->count; ++i) {
    const uint8_t* p = mo.value + 3 * i;
    qmx_minutia& m = ms->minutiae[i];
    m.x = static_cast<int16_t>(units_to_pixels(p[0]));
    m.y = static_cast<int16_t>(units_to_pixels(p[1]));
    m.type = static_cast<uint8_t>(p[2] >> 6);
    // Shifting by 2 turns 64 steps back into 256, and the cast drops the type bits. For example,
    // 0xC5 gives type 3 and direction 20.
    m.direction = static_cast<uint8_t>(p[2] << 2);
    max_x = m.x > max_x ? m.x : max_x;
    max_y = m.y > max_y ? m.y : max_y;
  }
  // Rounds up past the largest coordinate to an even value. For example, 199 gives 200 and 200
  // gives 202. With no minutiae the size is 2.
  ms->width = static_cast<int16_t>(ms->count > 0 ? (max_x + 2) & ~1 : 2);
  ms->height = static_cast<int16_t>(ms->count > 0 ? (max_y + 2) & ~1 : 2);
  // A cell grid, when present, sets the image size instead.
  if (has_cells) {
    ms->width = static_cast<int16_t>(across * cell);
    ms->height = static_cast<int16_t>(down * cell);
  }
  ms->resolution = QMX_RESOLUTION_PPCM;
  ms->product_id = QMX_PRODUCT_UNKNOWN;
  uint8_t* r = nullptr;
  // The base record is built first; the blocks are then appended with iso_grow and iso_commit.
  int rc = version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(ms, &r) : qmx_minutiastruct_to_iso19794_2_v3(ms, &r);
  free(ms);
  if (rc != 0) return rc;

  iso_grown g;
  if (has_cores || has_deltas) {
    // Cores and deltas share one block, cores first, matching the order iso_to_card parses.
    rc = iso_grow(&r, ISO_BLOCK_REF_POINTS, cd_size(c, 1) + cd_size(d, 3), &g);
    if (rc == 0) {
      const uint32_t at = cd_write(g.data, c, 1);
      cd_write(g.data + at, d, 3);
      iso_commit(&r, &g);
    }
  }
  if (rc == 0 && has_cells) {
    // In version 3 the 4-byte prefix holds the vendor id and an algorithm id left at zero by
    // iso_grow.
    const uint32_t prefix = version == 3 ? 4 : 0;
    rc = iso_grow(&r, ISO_BLOCK_ZONAL_QUALITY, prefix + 3 + cell_bytes, &g);
    if (rc == 0) {
      uint8_t* q = g.data;
      if (version == 3) put_be16(q, QMX_VENDOR_ID);  // algorithm id 0 follows
      q += prefix;
      // The card keeps a single cell size, so cells come back square.
      q[0] = q[1] = static_cast<uint8_t>(cell);
      q[2] = static_cast<uint8_t>(depth);
      memcpy(q + 3, ce.value + 4, cell_bytes);
      iso_commit(&r, &g);
    }
  }
  // A failure after the base record was built frees it here.
  if (rc != 0) {
    free(r);
    return rc;
  }
  *record = r;
  return LIB_OK;
}

int minutiastruct_to_card(const qmx_minutiastruct* ms, int max_minutiae, uint8_t** card, uint32_t* length,
                          int version) {
  uint8_t* record = nullptr;
  int rc = version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(ms, &record) : qmx_minutiastruct_to_iso19794_2_v3(ms, &record);
  if (rc != 0) return rc;
  // The card is built from a full ISO record, so both paths share the same card encoding.
  rc = iso_to_card(record, qmx_iso19794_2_get_length(record), version, max_minutiae, card, length);
  free(record);
  return rc;
}

}  // namespace

int qmx_convert_iso_v2_standard_to_compactcard(const uint8_t* record, uint32_t record_length, int max_minutiae,
                                               uint8_t** card, uint32_t* length) {
  return iso_to_card(record, record_length, 2, max_minutiae, card, length);
}

int qmx_convert_iso_v3_standard_to_compactcard(const uint8_t* record, uint32_t record_length, int max_minutiae,
                                               uint8_t** card, uint32_t* length) {
  return iso_to_card(record, record_length, 3, max_minutiae, card, length);
}

int qmx_convert_iso_standard_to_compactcard(const uint8_t* record, uint32_t record_length, int max_minutiae,
                                            uint8_t** card, uint32_t* length) {
  // The version is taken from the record's own magic.
  const int version = iso_version(record, record_length);
  if (version == 0) return QMX_FMT_NOT_RECORD;
  return iso_to_card(record, record_length, version, max_minutiae, card, length);
}

int qmx_convert_minutiastruct_to_iso_compactcard_v2(const qmx_minutiastruct* ms, int max_minutiae, uint8_t** card,
                                                    uint32_t* length) {
  return minutiastruct_to_card(ms, max_minutiae, card, length, 2);
}

int qmx_convert_minutiastruct_to_iso_compactcard_v3(const qmx_minutiastruct* ms, int max_minutiae, uint8_t** card,
                                                    uint32_t* length) {
  return minutiastruct_to_card(ms, max_minutiae, card, length, 3);
}

int qmx_convert_minutiastruct_to_iso_compactcard(const qmx_minutiastruct* ms, int max_minutiae, uint8_t** card,
                                                 uint32_t* length) {
  // With no version given, version 2 is used.
  return minutiastruct_to_card(ms, max_minutiae, card, length, 2);
}

// Returns the validated size only when the outer tag is the card tag; otherwise, including for a
// null buffer, it returns 0.
uint32_t qmx_iso19794_2_compact_card_get_length(const uint8_t* buffer, uint32_t length) {
  tlv_element root;
  if (buffer == nullptr) return 0;
  const uint32_t size = tlv_read_validate(buffer, &root, length);
  return (size != 0 && root.tag == CC_TAG_CARD) ? size : 0;
}

int qmx_cc_read_tag(const uint8_t* card, uint32_t length, const uint16_t* path, uint32_t depth, tlv_element* object) {
  tlv_element root;
  if (card == nullptr || tlv_read_validate(card, &root, length) == 0 || root.tag != CC_TAG_CARD) {
    return QMX_FMT_NOT_RECORD;
  }
  // The path is followed from inside the card root's value.
  return tlv_find_nested_tag(root.value, root.length, path, depth, object) ? LIB_OK : QMX_FMT_NOT_RECORD;
}

int qmx_cc_read_extended_data(const uint8_t* card, uint32_t length, int in_a1, uint16_t tag, tlv_element* object) {
  // Objects in A1, and the proprietary object, are looked for first directly under the root. For
  // example, in_a1 0 with tag 94 is only searched as A2 then 94.
  if (in_a1 || tag == TAG_PROPRIETARY) {
    if (qmx_cc_read_tag(card, length, &tag, 1, object) == 0) return LIB_OK;
  }
  const uint16_t path[2] = {in_a1 ? TAG_A1 : TAG_A2, tag};
  return qmx_cc_read_tag(card, length, path, 2, object);
}

int qmx_cc_read_minutiae_data(const uint8_t* card, uint32_t length, tlv_element* object) {
  // The version 3 tag is tried before the version 2 tag.
  if (qmx_cc_read_extended_data(card, length, 1, TAG_MINUTIAE_V3, object) == 0) return LIB_OK;
  return qmx_cc_read_extended_data(card, length, 1, TAG_MINUTIAE_V2, object);
}

int qmx_convert_iso_compactcard_to_standard_v2(const uint8_t* card, uint32_t length, uint8_t** record) {
  return card_to_iso(card, length, 2, record);
}

int qmx_convert_iso_compactcard_to_standard_v3(const uint8_t* card, uint32_t length, uint8_t** record) {
  return card_to_iso(card, length, 3, record);
}

int qmx_convert_iso_compactcard_to_standard(const uint8_t* card, uint32_t length, uint8_t** record) {
  // With no version given, version 2 is used.
  return card_to_iso(card, length, 2, record);
}

int qmx_convert_iso_compactcard_to_minutiastruct(const uint8_t* card, uint32_t length, qmx_minutiastruct* minutiae) {
  uint8_t* record = nullptr;
  // Goes through a version 2 record to reach the structure.
  int rc = card_to_iso(card, length, 2, &record);
  if (rc != 0) return rc;
  rc = qmx_iso19794_2_to_minutiastruct(record, qmx_iso19794_2_get_length(record), minutiae);
  free(record);
  return rc;
}

int qmx_iso_compactcard_extend_proprietary_data(uint8_t** card, const qmx_minutiastruct* ms, uint32_t* length) {
  const uint8_t* old = *card;
  if (old == nullptr || qmx_iso19794_2_compact_card_get_length(old, *length) == 0) return QMX_FMT_NOT_RECORD;
  tlv_element mo{};
  // A card without a minutiae object counts as holding none.
  const uint32_t on_card = qmx_cc_read_minutiae_data(old, *length, &mo) == 0 ? mo.length / 3 : 0;
  // The card cannot hold more minutiae than the structure has.
  if (on_card > ms->count) return QMX_FMT_NOT_RECORD;

  // Find which minutiae of the record the card holds: the card writer kept
  // the first k (up to 128) and left out those it could not place, so the k
  // that reproduces the card's minutiae tells. A card that matches no k is
  // taken to hold the first minutiae of the record.
  const int limit = ms->count < CC_MAX_MINUTIAE ? ms->count : CC_MAX_MINUTIAE;
  cc_minutia m[CC_MAX_MINUTIAE];
  for (int i = 0; i < limit; ++i) {
    const qmx_minutia& s = ms->minutiae[i];
    // Coordinates are masked and typed just as iso_to_card reads them from a record.
    m[i] = {s.x & MAX_14_BITS, s.y & MAX_14_BITS, static_cast<uint8_t>(s.type & 3), s.direction};
  }
  uint8_t kept[CC_MAX_MINUTIAE] = {};
  // An empty card matches trivially.
  bool matched = on_card == 0;
  // The encoder only drops minutiae, so k starts at on_card. The loop stops at the first match,
  // leaving kept with that k's flags.
  for (int k = static_cast<int>(on_card); k <= limit && !matched && on_card <= CC_MAX_MINUTIAE; ++k) {
    uint8_t encoded[3 * CC_MAX_MINUTIAE];
    int32_t sx, sy;
    const int n = encode_minutiae(m, k, encoded, &sx, &sy, kept);
    // Both the number written and the bytes must agree.
    matched = static_cast<uint32_t>(n) == on_card && memcmp(encoded, mo.value, 3u * on_card) == 0;
  }
  uint8_t proprietary[4 + QMX_MAX_MINUTIAE];
  memcpy(proprietary, PROPRIETARY_MAGIC, 4);
  uint32_t count = 0;
  // One byte is written per card minutia. When nothing matched, the first on_card minutiae of the
  // structure are used.
  for (int i = 0; i < ms->count && count < on_card; ++i) {
    if (matched && (i >= CC_MAX_MINUTIAE || !kept[i])) continue;
    const qmx_minutia& s = ms->minutiae[i];
    // A quality of 100 would need a fifth bit: it is kept at the top of the nibble.
    const uint32_t level = s.quality >= 100 ? 15u : s.quality * 16u / 100u;
    proprietary[4 + count++] = static_cast<uint8_t>(level << 4 | (s.attribute & 15));
  }

  static const uint16_t copied[] = {TAG_MINUTIAE_V3, TAG_MINUTIAE_V2, 0x91, TAG_CORES, TAG_DELTAS, TAG_CELLS, 0x95};
  static const uint16_t counted[] = {TAG_A1, TAG_MINUTIAE_V3, TAG_MINUTIAE_V2, 0x91, TAG_CORES, TAG_DELTAS, TAG_CELLS, 0x95};
  tlv_element e;
  int present = 0;
  // A1 itself is counted when found, so a card with A1 and one object also gets A1.
  for (uint16_t tag : counted) present += qmx_cc_read_extended_data(old, *length, 1, tag, &e) == 0 ? 1 : 0;

  int rc = LIB_OK;
  tlv_node* root = tlv_create(CC_TAG_CARD, 0, nullptr);
  tlv_node* parent = root;
  if (root == nullptr) {
    rc = LIB_ERR_NO_MEMORY;
  } else if (present >= 2) {
    // With two or more objects, they are nested under A1.
    parent = tree_add_constructed(root, TAG_A1, &rc);
  }
  for (uint16_t tag : copied) {
    if (rc == 0 && qmx_cc_read_extended_data(old, *length, 1, tag, &e) == 0) rc = tree_add_object(parent, tag, e.length, e.value);
  }
  // The proprietary object goes at the root, where qmx_cc_read_extended_data looks for it first.
  if (rc == 0) rc = tree_add_object(root, TAG_PROPRIETARY, 4 + count, proprietary);
  uint8_t* fresh = nullptr;
  uint32_t size = 0;
  if (rc == 0) {
    rc = tree_write_and_delete(root, &fresh, &size);
  } else {
    tlv_delete(root);
  }
  // On failure the caller's card and length are left unchanged.
  if (rc != 0) return rc;
  // The old card is freed only after the new one has been written, since its objects are read from
  // it up to this point.
  free(*card);
  *card = fresh;
  *length = size;
  return LIB_OK;
}
