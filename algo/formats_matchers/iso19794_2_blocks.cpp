// Extended data blocks of ISO/IEC 19794-2 records: cores and deltas, zonal
// quality, and the library's block orientation and ridge-period fields.
#include "formats_matchers/fmt_bytes.h"
#include "iso19794_2_internal.h"
#include "formats_matchers/qmx_format_codes.h"
#include "formats_matchers/qmx_iso19794_2.h"

using namespace qmx_fmt;

namespace qmx_fmt {

// The extended data spans from ext + 2 up to end, where end adds the 2-byte total, and each block
// in it is a type, a length and then data. Returns 1 with the data offset and length of the first
// block of the given type, and 0 when there is none. Returns ISO_FIND_BLOCK_MALFORMED when the
// total or a block length runs past the area, or when fewer than 4 bytes are left for a block
// header.
int iso_find_block(const uint8_t* r, const iso_layout& L, uint16_t type, uint32_t* data, uint32_t* data_length) {
  const uint32_t end = L.ext + 2 + get_be16(r + L.ext);
  if (end > L.length) return ISO_FIND_BLOCK_MALFORMED;
  uint32_t p = L.ext + 2;
  while (p < end) {
    if (end - p < 4) return ISO_FIND_BLOCK_MALFORMED;
    const uint32_t block_length = get_be16(r + p + 2);
    if (block_length > end - p - 4) return ISO_FIND_BLOCK_MALFORMED;
    if (get_be16(r + p) == type) {
      *data = p + 4;
      *data_length = block_length;
      return 1;
    }
    p += 4 + block_length;
  }
  return 0;
}

// A part is a count in the low nibble of its first byte, then per point 4 bytes (info in the top
// two bits of x), then `angles` bytes only when info is non-zero. Returns the bytes consumed, so
// deltas can be parsed right after the cores; one core with an angle takes 1 + 4 + 1 = 6 bytes.
int cd_parse(const uint8_t* p, uint32_t length, int angles, cd_part* part) {
  if (length < 1) return CD_PARSE_FAILED;
  part->count = p[0] & 0x0F;
  uint32_t at = 1;
  for (int i = 0; i < part->count; ++i) {
    cd_point& pt = part->points[i];
    if (length - at < 4) return CD_PARSE_FAILED;
    pt = {};
    pt.info = static_cast<uint8_t>(p[at] >> 6);
    pt.x = get_be16(p + at) & 0x3FFF;
    pt.y = get_be16(p + at + 2) & 0x3FFF;
    at += 4;
    if (pt.info != 0) {
      if (length - at < static_cast<uint32_t>(angles)) return CD_PARSE_FAILED;
      memcpy(pt.angle, p + at, static_cast<size_t>(angles));
      at += static_cast<uint32_t>(angles);
    }
  }
  return static_cast<int>(at);
}

// This must agree with cd_write byte for byte, since iso_grow allocates exactly this size and
// cd_write fills it.
uint32_t cd_size(const cd_part& part, int angles) {
  uint32_t size = 1;
  for (int i = 0; i < part.count; ++i) size += 4 + (part.points[i].info != 0 ? static_cast<uint32_t>(angles) : 0);
  return size;
}

// Returns the bytes written, which the caller uses to place the delta part after the core part.
uint32_t cd_write(uint8_t* p, const cd_part& part, int angles) {
  p[0] = static_cast<uint8_t>(part.count & 0x0F);
  uint32_t at = 1;
  for (int i = 0; i < part.count; ++i) {
    const cd_point& pt = part.points[i];
    put_be16(p + at, static_cast<uint32_t>((pt.info & 3) << 14 | (pt.x & 0x3FFF)));
    put_be16(p + at + 2, pt.y & 0x3FFFu);
    at += 4;
    if (pt.info != 0) {
      memcpy(p + at, pt.angle, static_cast<size_t>(angles));
      at += static_cast<uint32_t>(angles);
    }
  }
  return at;
}

// Builds a copy of the record with room for one block, and leaves the caller's buffer untouched
// until iso_commit swaps the copy in. The record length, the version 3 representation length at
// byte 15 and the extended data length each grow by 4 + data_length. For example, 14 data bytes
// add 18.
int iso_grow(uint8_t* const* record, uint16_t type, uint32_t data_length, iso_grown* g) {
  const uint8_t* r = *record;
  if (r == nullptr) return QMX_FMT_NOT_RECORD;
  // The length is taken from the record itself, so the caller's buffer must hold the whole record.
  const uint32_t length = qmx_iso19794_2_get_length(r);
  if (iso_locate(r, length, &g->layout) != LIB_OK) return QMX_FMT_NOT_RECORD;
  // Blocks go at the end, so the extended data must be what ends the record.
  const uint32_t total = get_be16(r + g->layout.ext);
  if (g->layout.ext + 2 + total != length) return QMX_FMT_NOT_RECORD;
  const uint32_t block_size = 4 + data_length;
  // The block's own 16-bit length and the new extended data total must both stay within 0xFFFF.
  // This check also keeps the increase on the next lines from overflowing.
  if (data_length > 0xFFFFu || block_size > 0xFFFFu - total) return LIB_ERR_BAD_SIZE;
  g->fresh = static_cast<uint8_t*>(malloc(length + block_size));
  if (g->fresh == nullptr) return LIB_ERR_NO_MEMORY;
  memcpy(g->fresh, r, length);
  // The zero fill matters because the zonal quality writer ORs its bits into this area.
  memset(g->fresh + length, 0, block_size);
  put_be32(g->fresh + 8, length + block_size);
  if (g->layout.version == 3) put_be32(g->fresh + 15, get_be32(g->fresh + 15) + block_size);
  // The header of the copy is unchanged, so this locates the same ext field on it.
  iso19794_2_increase_extended_data_block_length(g->fresh, length + block_size, block_size);
  put_be16(g->fresh + length, type);
  put_be16(g->fresh + length + 2, data_length);
  g->data = g->fresh + length + 4;
  return LIB_OK;
}

// Clearing fresh leaves the new buffer owned by the caller alone.
void iso_commit(uint8_t** record, iso_grown* g) {
  free(*record);
  *record = g->fresh;
  g->fresh = nullptr;
}

}  // namespace qmx_fmt

int iso19794_2_get_extended_data_reference(const uint8_t* r, uint32_t length, uint32_t* position) {
  iso_layout L;
  if (int rc = iso_locate(r, length, &L)) return rc;
  *position = L.ext;
  return LIB_OK;
}

// When the sum would pass 0xFFFF, this returns QMX_FMT_NOT_RECORD and the field is not written.
int iso19794_2_increase_extended_data_block_length(uint8_t* r, uint32_t length, uint32_t n) {
  uint32_t ext;
  if (int rc = iso19794_2_get_extended_data_reference(r, length, &ext)) return rc;
  const uint32_t total = get_be16(r + ext) + n;
  if (total > 0xFFFF) return QMX_FMT_NOT_RECORD;
  put_be16(r + ext, total);
  return LIB_OK;
}

namespace {

// A null pointer gives an empty part. Counts above 4 are cut to 4, any non-zero info_type becomes
// 1, and the coordinates keep their low 14 bits.
void to_part(const qmx_ref_points* points, cd_part* part) {
  *part = {};
  if (points == nullptr) return;
  part->count = points->count > QMX_MAX_REF_POINTS ? QMX_MAX_REF_POINTS : points->count;
  for (int i = 0; i < part->count; ++i) {
    const qmx_ref_point& q = points->points[i];
    cd_point& p = part->points[i];
    p.info = q.info_type != 0 ? 1 : 0;
    p.x = static_cast<uint16_t>(q.x & 0x3FFF);
    p.y = static_cast<uint16_t>(q.y & 0x3FFF);
    for (int a = 0; a < 3; ++a) p.angle[a] = standard_angle(q.angle[a]);
  }
}

// Each point is cleared first, so its reserved byte and any angles the part lacked come out 0.
void from_part(const cd_part& part, qmx_ref_points* points) {
  points->count = static_cast<uint8_t>(part.count > QMX_MAX_REF_POINTS ? QMX_MAX_REF_POINTS : part.count);
  for (int i = 0; i < points->count; ++i) {
    const cd_point& p = part.points[i];
    qmx_ref_point& q = points->points[i];
    q = {};
    q.x = static_cast<int16_t>(p.x);
    q.y = static_cast<int16_t>(p.y);
    q.info_type = p.info;
    for (int a = 0; a < 3; ++a) q.angle[a] = standard_angle(p.angle[a]);
  }
}

// Zonal quality cell codes at `depth` bits: 2^depth - 1 levels.
uint32_t quality_code(int v, int depth) {
  // The step spreads 1..100 over the levels. At depth 2 there are 3 levels and step (3 + 99) / 3 =
  // 34, so clamp_quality results 1..34 give code 1, 35..68 give code 2 and 69..100 give code 3.
  const int levels = (1 << depth) - 1;
  const int step = (levels + 99) / levels;
  return static_cast<uint32_t>((clamp_quality(v) - 1) / step + 1);
}

// Codes are decoded in steps of 1600 / levels sixteenths, and results above 100 read as 0. At
// depth 2, codes 1, 2 and 3 decode to 33, 66 and 99, and code 0 to 0.
int quality_value(uint32_t code, int depth) {
  const int levels = (1 << depth) - 1;
  const int v = static_cast<int>((1600 / levels) * code) >> 4;
  return v > 100 ? 0 : v;
}

// This is a ceiling division: a 360-pixel height with 16-pixel cells gives 23.
uint32_t cells_along(uint32_t size, uint32_t cell) { return (size + cell - 1) / cell; }

// The zonal quality block's header: version 3 carries the algorithm prefix.
uint32_t quality_header(int version) { return version == 3 ? 7 : 3; }

// The data is the block size, the x and y offsets (negative ones as 0), the blocks across and
// down, then one byte per block. Orientation values v are written as 191 - v, with background 0 as
// 128, and ridge periods are capped at 32.
int extend_block_field(uint8_t** record, const qmx_block_field* field, uint16_t type, bool orientation) {
  const uint32_t blocks = static_cast<uint32_t>(field->blocks_down) * field->blocks_across;
  // A non-empty grid needs values, while an empty grid writes only the 7-byte header.
  if (blocks > 0 && field->values == nullptr) return LIB_ERR_BAD_SIZE;
  iso_grown g;
  if (int rc = iso_grow(record, type, 7 + blocks, &g)) return rc;
  // b points at the block's type field, so b[4] is the first data byte.
  uint8_t* b = g.data - 4;
  b[4] = field->block_size;
  put_be16(b + 5, static_cast<uint32_t>(field->x_offset < 0 ? 0 : field->x_offset));
  put_be16(b + 7, static_cast<uint32_t>(field->y_offset < 0 ? 0 : field->y_offset));
  b[9] = field->blocks_across;
  b[10] = field->blocks_down;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint8_t v = field->values[i];
    if (orientation) {
      b[11 + i] = v == 0 ? 128 : static_cast<uint8_t>(191 - v);
    } else {
      b[11 + i] = v > 32 ? 32 : v;
    }
  }
  iso_commit(record, &g);
  return LIB_OK;
}

// values is cleared before any check, so on failure the field holds no buffer from this call.
// Offsets here count from the data, with b[0] the block size.
int read_block_field(const uint8_t* r, uint32_t length, qmx_block_field* field, uint16_t type, bool orientation) {
  iso_layout L;
  if (iso_locate(r, length, &L) != LIB_OK) return QMX_FMT_NOT_RECORD;
  uint32_t at = 0, size = 0;
  field->values = nullptr;
  if (iso_find_block(r, L, type, &at, &size) != 1 || size < 7) return QMX_FMT_BAD_BLOCK;
  const uint8_t* b = r + at;
  const uint32_t blocks = static_cast<uint32_t>(b[5]) * b[6];
  // The grid size comes from the block's own across and down bytes, and that many values must
  // follow the 7-byte header.
  if (size - 7 < blocks) return QMX_FMT_BAD_BLOCK;
  uint8_t* values = static_cast<uint8_t*>(malloc(blocks));
  if (values == nullptr) return LIB_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint8_t v = b[7 + i];
    // Orientation bytes of 128 and above read as background 0, and the rest read as 191 - v.
    values[i] = orientation ? (v >= 128 ? 0 : static_cast<uint8_t>(191 - v)) : v;
  }
  field->block_size = b[0];
  field->x_offset = static_cast<int16_t>(get_be16(b + 1));
  field->y_offset = static_cast<int16_t>(get_be16(b + 3));
  field->blocks_across = b[5];
  field->blocks_down = b[6];
  field->values = values;
  return LIB_OK;
}

}  // namespace

// Both parts go in one block, cores with one angle byte and deltas with three. With neither part
// present, nothing is appended and the record stays as it was.
int qmx_iso19794_2_extend_ref_points(uint8_t** record, const qmx_ref_points* cores, const qmx_ref_points* deltas) {
  cd_part c, d;
  to_part(cores, &c);
  to_part(deltas, &d);
  if (c.count == 0 && d.count == 0) return LIB_OK;
  iso_grown g;
  if (int rc = iso_grow(record, ISO_BLOCK_REF_POINTS, cd_size(c, 1) + cd_size(d, 3), &g)) return rc;
  const uint32_t at = cd_write(g.data, c, 1);
  cd_write(g.data + at, d, 3);
  iso_commit(record, &g);
  return LIB_OK;
}

// The counts are cleared first, so a record without the block returns 0 with no cores or deltas.
// The delta part is parsed from the bytes left after the core part.
int qmx_iso19794_2_to_ref_points(const uint8_t* r, uint32_t length, qmx_ref_points* cores, qmx_ref_points* deltas) {
  cores->count = 0;
  deltas->count = 0;
  iso_layout L;
  if (iso_locate(r, length, &L) != LIB_OK) return QMX_FMT_NOT_RECORD;
  uint32_t at = 0, size = 0;
  const int found = iso_find_block(r, L, ISO_BLOCK_REF_POINTS, &at, &size);
  if (found == 0) return LIB_OK;
  cd_part c, d;
  // A malformed block list skips parsing and reports QMX_FMT_BAD_BLOCK.
  const int core_bytes = found < 0 ? -1 : cd_parse(r + at, size, 1, &c);
  if (core_bytes < 0 || cd_parse(r + at + core_bytes, size - static_cast<uint32_t>(core_bytes), 3, &d) < 0) {
    return QMX_FMT_BAD_BLOCK;
  }
  from_part(c, cores);
  from_part(d, deltas);
  return LIB_OK;
}

// depth is the number of bits per cell, from 1 to 8.
int qmx_iso19794_2_extend_zonal_quality(uint8_t** record, const qmx_quality_field* field, int depth) {
  if (depth < 1 || depth > 8) return LIB_ERR_BAD_SIZE;
  if (field->cell_width == 0 || field->cell_height == 0) return LIB_ERR_BAD_SIZE;
  iso_layout L;
  const uint8_t* r = *record;
  if (r == nullptr || iso_locate(r, qmx_iso19794_2_get_length(r), &L) != LIB_OK) return QMX_FMT_NOT_RECORD;
  // The block carries no cell counts: a reader derives them from the image
  // size, so exactly that grid is written, cells the field lacks as 0.
  const uint32_t across = cells_along(L.width, field->cell_width);
  const uint32_t down = cells_along(L.height, field->cell_height);
  // For example, a 256 by 360 image with 16-pixel cells gives 16 x 23 = 368 cells. At depth 2 that
  // is 736 bits, or 92 bytes, plus a 3-byte header (7 in version 3).
  const uint64_t bytes = (static_cast<uint64_t>(across) * down * static_cast<uint32_t>(depth) + 7) / 8;
  const uint32_t header = quality_header(L.version);
  if (bytes > 0xFFFF) return LIB_ERR_BAD_SIZE;
  iso_grown g;
  if (int rc = iso_grow(record, ISO_BLOCK_ZONAL_QUALITY, header + static_cast<uint32_t>(bytes), &g)) return rc;
  uint8_t* q = g.data;
  // Version 3 prefixes the block with the vendor id and a zero word, which quality_header counts.
  if (L.version == 3) {
    put_be16(q, QMX_VENDOR_ID);
    put_be16(q + 2, 0);
    q += 4;
  }
  q[0] = field->cell_width;
  q[1] = field->cell_height;
  q[2] = static_cast<uint8_t>(depth);
  uint8_t* cells = q + 3;
  // Codes are packed least significant bit first: bit j of cell k goes to stream bit k x depth +
  // j. The reader unpacks them the same way.
  uint32_t bit = 0;
  for (uint32_t row = 0; row < down; ++row) {
    for (uint32_t col = 0; col < across; ++col, bit += static_cast<uint32_t>(depth)) {
      const bool inside = field->values != nullptr && row < field->cells_down && col < field->cells_across;
      // Cells outside the caller's field are coded from quality 0.
      const uint32_t code = quality_code(inside ? field->values[row * field->cells_across + col] : 0, depth);
      for (int j = 0; j < depth; ++j) {
        if ((code >> j) & 1) cells[(bit + static_cast<uint32_t>(j)) / 8] |= static_cast<uint8_t>(1u << ((bit + static_cast<uint32_t>(j)) % 8));
      }
    }
  }
  iso_commit(record, &g);
  return LIB_OK;
}

// A missing block is not an error. values gets an empty allocation that belongs to the caller, and
// the grid is 0 by 0, with the cell sizes left as they were.
int qmx_iso19794_2_to_quality_field(const uint8_t* r, uint32_t length, qmx_quality_field* field) {
  iso_layout L;
  if (iso_locate(r, length, &L) != LIB_OK) return QMX_FMT_NOT_RECORD;
  uint32_t at = 0, size = 0;
  const int found = iso_find_block(r, L, ISO_BLOCK_ZONAL_QUALITY, &at, &size);
  if (found == 0) {
    uint8_t* none = static_cast<uint8_t*>(malloc(0));
    if (none == nullptr) return LIB_ERR_NO_MEMORY;
    field->values = none;
    field->cells_down = field->cells_across = 0;
    return LIB_OK;
  }
  const uint32_t header = quality_header(L.version);
  if (found < 0 || size < header) return QMX_FMT_BAD_BLOCK;
  // Starting q at header - 3 skips the version 3 prefix, so q[0..2] are the cell width, cell
  // height and depth in both versions.
  const uint8_t* q = r + at + header - 3;
  const uint32_t cw = q[0], ch = q[1];
  const int depth = q[2];
  if (depth < 1 || depth > 8 || cw == 0 || ch == 0) return LIB_ERR_BAD_SIZE;
  const uint32_t across = cells_along(L.width, cw);
  const uint32_t down = cells_along(L.height, ch);
  // The cell counts are stored in uint8_t fields, so each must be at most 255.
  if (across > 255 || down > 255) return LIB_ERR_BAD_SIZE;
  const uint32_t cells = across * down;
  // The data must hold every packed code. size is at least header here, so the subtraction cannot
  // wrap.
  if (size - header < (cells * static_cast<uint32_t>(depth) + 7) / 8) return QMX_FMT_BAD_BLOCK;
  uint8_t* values = static_cast<uint8_t*>(malloc(cells));
  if (values == nullptr) return LIB_ERR_NO_MEMORY;
  const uint8_t* data = q + 3;
  for (uint32_t k = 0; k < cells; ++k) {
    uint32_t code = 0;
    for (int j = 0; j < depth; ++j) {
      const uint32_t bit = k * static_cast<uint32_t>(depth) + static_cast<uint32_t>(j);
      code |= static_cast<uint32_t>((data[bit / 8] >> (bit % 8)) & 1) << j;
    }
    values[k] = static_cast<uint8_t>(quality_value(code, depth));
  }
  field->values = values;
  field->cells_across = static_cast<uint8_t>(across);
  field->cells_down = static_cast<uint8_t>(down);
  field->cell_width = static_cast<uint8_t>(cw);
  field->cell_height = static_cast<uint8_t>(ch);
  return LIB_OK;
}

int qmx_iso19794_2_extend_orientation_field(uint8_t** record, const qmx_orientation_field* field) {
  return extend_block_field(record, field, ISO_BLOCK_ORIENTATION, true);
}

int qmx_iso19794_2_extend_frequency_field(uint8_t** record, const qmx_frequency_field* field) {
  return extend_block_field(record, field, ISO_BLOCK_FREQUENCY, false);
}

int qmx_iso19794_2_to_orientation_field(const uint8_t* r, uint32_t length, qmx_orientation_field* field) {
  return read_block_field(r, length, field, ISO_BLOCK_ORIENTATION, true);
}

int qmx_iso19794_2_to_frequency_field(const uint8_t* r, uint32_t length, qmx_frequency_field* field) {
  return read_block_field(r, length, field, ISO_BLOCK_FREQUENCY, false);
}
