// ISO/IEC 19794-2 finger minutiae records, versions 2 and 3.
#include "formats_matchers/qmx_iso19794_2.h"

#include "formats_matchers/fmt_bytes.h"
#include "iso19794_2_internal.h"
#include "formats_matchers/qmx_format_codes.h"

using namespace qmx_fmt;

namespace {

constexpr uint32_t V2_HEADER = 28;  // general header and finger view header
constexpr uint32_t V3_HEADER = 52;  // one representation, one quality block, no certification

// Minutia i as 6 bytes: type and 14-bit x, 14-bit y, direction, quality.
void put_minutia(uint8_t* p, const qmx_minutia& m) {
  // The type goes in the top two bits of the x word. Coordinates wider than 14 bits are masked,
  // not clamped, so x 16390 is stored as 6.
  put_be16(p, static_cast<uint32_t>((m.type & 3) << 14 | (m.x & 0x3FFF)));
  put_be16(p + 2, static_cast<uint32_t>(m.y & 0x3FFF));
  p[4] = standard_angle(m.direction);
  p[5] = clamp_quality(m.quality);
}

// Quality is left to the caller, which knows whether the record carries a quality byte. The
// attribute is set to 5, as every standard reader does.
void get_minutia(const uint8_t* p, qmx_minutia* m) {
  m->type = static_cast<uint8_t>(p[0] >> 6);
  m->x = static_cast<int16_t>(get_be16(p) & 0x3FFF);
  m->y = static_cast<int16_t>(get_be16(p + 2) & 0x3FFF);
  m->direction = standard_angle(p[4]);
  m->attribute = 5;
}

}  // namespace

namespace qmx_fmt {

void iso_put_magic(uint8_t* r, int version) {
  static const uint8_t v2[8] = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
  static const uint8_t v3[8] = {'F', 'M', 'R', 0, '0', '3', '0', 0};
  memcpy(r, version == 2 ? v2 : v3, 8);
}

// The version is decided by byte 5 alone: byte 4 may be a space or '0' for either version, and
// byte 6 must be '0'. Only the first 8 bytes are read, and 0 means the bytes are not a finger
// minutiae record.
int iso_version(const uint8_t* r, uint32_t length) {
  if (r == nullptr || length < 8 || r[0] != 'F' || r[1] != 'M' || r[2] != 'R' || r[3] != 0) return 0;
  if (r[4] != 0x20 && r[4] != 0x30) return 0;
  if (r[6] != '0' || r[7] != 0) return 0;
  if (r[5] == '2') return 2;
  if (r[5] == '3') return 3;
  return 0;
}

// The record's length field must not exceed the bytes held, and every later check is made against
// that field. So the header fields, the minutiae and the extended data length field all lie inside
// the buffer when this returns LIB_OK.
int iso_locate(const uint8_t* r, uint32_t length, iso_layout* L) {
  *L = {};
  L->version = iso_version(r, length);
  if (L->version == 0 || length < 12) return QMX_FMT_NOT_RECORD;
  L->length = get_be32(r + 8);
  if (L->length > length) return QMX_FMT_NOT_RECORD;
  uint32_t p;
  if (L->version == 2) {
    if (L->length < V2_HEADER) return QMX_FMT_NOT_RECORD;
    L->width = get_be16(r + 14);
    L->height = get_be16(r + 16);
    L->x_resolution = get_be16(r + 18);
    L->y_resolution = get_be16(r + 20);
    L->representations = r[22];
    L->info = 24;
    L->minutia_size = 6;
    L->count = r[27];
    L->minutiae = V2_HEADER;
  } else {
    if (L->length < 49) return QMX_FMT_NOT_RECORD;
    L->representations = get_be16(r + 12);
    // Each quality block is 5 bytes and follows the count at byte 33. The records written here
    // have one block, giving p = 39 and, with no certification, minutiae at 39 + 13 = 52.
    p = 34 + 5u * r[33];  // quality blocks
    // Certification blocks are 3 bytes each after a count byte at p. The check first keeps that
    // count byte inside the record.
    if (r[14] != 0) {     // certification blocks
      if (p >= L->length) return QMX_FMT_NOT_RECORD;
      p += 1 + 3u * r[p];
    }
    if (p + 13 > L->length) return QMX_FMT_NOT_RECORD;
    L->info = p;
    L->x_resolution = get_be16(r + p + 2);
    L->y_resolution = get_be16(r + p + 4);
    L->width = get_be16(r + p + 7);
    L->height = get_be16(r + p + 9);
    // The minutia size is the high nibble of this byte. The writer stores 0x60, which gives 6.
    L->minutia_size = r[p + 11] >> 4;
    // A minutia shorter than its 5 fixed bytes cannot be read as one.
    if (L->minutia_size < 5) return QMX_FMT_NOT_RECORD;
    L->count = r[p + 12];
    L->minutiae = p + 13;
  }
  // For example, version 2 with 10 minutiae gives ext = 28 + 60 = 88, so the record must be at
  // least 90 bytes long.
  L->ext = L->minutiae + L->count * L->minutia_size;
  if (L->ext + 2 > L->length) return QMX_FMT_NOT_RECORD;
  return LIB_OK;
}

}  // namespace qmx_fmt

// The size is the headers, 6 bytes per minutia and the 2-byte extended data length, which the
// memset leaves at 0. Ten minutiae give 90 bytes. The count comes from a uint8_t, so at most 255
// minutiae are written.
int qmx_minutiastruct_to_iso19794_2_v2(const qmx_minutiastruct* ms, uint8_t** record) {
  if (ms->resolution != QMX_RESOLUTION_PPCM) return QMX_FMT_BAD_BLOCK;
  const uint32_t n = ms->count;
  const uint32_t size = V2_HEADER + 6 * n + 2;
  uint8_t* r = static_cast<uint8_t*>(malloc(size));
  if (r == nullptr) return LIB_ERR_NO_MEMORY;
  memset(r, 0, size);
  iso_put_magic(r, 2);
  put_be32(r + 8, size);
  put_be16(r + 14, static_cast<uint16_t>(ms->width));
  put_be16(r + 16, static_cast<uint16_t>(ms->height));
  put_be16(r + 18, QMX_RESOLUTION_PPCM);
  put_be16(r + 20, QMX_RESOLUTION_PPCM);
  r[22] = 1;
  r[24] = ms->finger_position;
  r[25] = ms->impression_type & 0x0F;
  r[26] = clamp_quality(ms->finger_quality);
  r[27] = static_cast<uint8_t>(n);
  for (uint32_t i = 0; i < n; ++i) put_minutia(r + V2_HEADER + 6 * i, ms->minutiae[i]);
  *record = r;
  return LIB_OK;
}

int qmx_minutiastruct_to_iso19794_2_v3(const qmx_minutiastruct* ms, uint8_t** record) {
  if (ms->resolution != QMX_RESOLUTION_PPCM) return QMX_FMT_BAD_BLOCK;
  const uint32_t n = ms->count;
  const uint32_t size = V3_HEADER + 6 * n + 2;
  uint8_t* r = static_cast<uint8_t*>(malloc(size));
  if (r == nullptr) return LIB_ERR_NO_MEMORY;
  memset(r, 0, size);
  iso_put_magic(r, 3);
  put_be32(r + 8, size);
  put_be16(r + 12, 1);          // one finger representation
  // The representation runs from byte 15 to the end, so its length includes the extended data
  // length field. iso_grow adds each appended block to it.
  put_be32(r + 15, size - 15);  // representation length
  memset(r + 19, 0xFF, 9);      // capture date and time not recorded
  put_be32(r + 29, ms->product_id);
  r[33] = 1;  // one quality block
  // This byte is the first quality block's score, and the reader takes the finger quality back
  // from it.
  r[34] = clamp_quality(ms->finger_quality);
  put_be16(r + 35, QMX_VENDOR_ID);
  r[39] = ms->finger_position;
  put_be16(r + 41, QMX_RESOLUTION_PPCM);
  put_be16(r + 43, QMX_RESOLUTION_PPCM);
  r[45] = ms->impression_type;
  put_be16(r + 46, static_cast<uint16_t>(ms->width));
  put_be16(r + 48, static_cast<uint16_t>(ms->height));
  r[50] = 0x60;  // 6-byte minutiae (with quality), ridge ending type 0
  r[51] = static_cast<uint8_t>(n);
  for (uint32_t i = 0; i < n; ++i) put_minutia(r + V3_HEADER + 6 * i, ms->minutiae[i]);
  *record = r;
  return LIB_OK;
}

// The version-neutral writer always produces version 2.
int qmx_minutiastruct_to_iso19794_2(const qmx_minutiastruct* ms, uint8_t** record) {
  return qmx_minutiastruct_to_iso19794_2_v2(ms, record);
}

// Both resolutions must be 197 pixels per centimetre, because the neutral record keeps only one
// resolution and the writers accept no other.
static int check_resolution(const iso_layout& L) {
  if (L.x_resolution != L.y_resolution || L.x_resolution != QMX_RESOLUTION_PPCM) return QMX_FMT_RESOLUTION;
  return LIB_OK;
}

// Reads a record of the given version: the finger view header sits at
// byte 24 in version 2 and after the quality and certification blocks in
// version 3, which also lets minutiae drop their quality byte.
static int read_record(const uint8_t* r, uint32_t length, int version, qmx_minutiastruct* ms) {
  iso_layout L;
  // The version must match the one asked for, and the layout must fit in the held bytes. Either
  // failure reports QMX_FMT_NOT_RECORD.
  if (iso_version(r, length) != version || iso_locate(r, length, &L) != LIB_OK) return QMX_FMT_NOT_RECORD;
  if (int rc = check_resolution(L)) return rc;
  ms->count = static_cast<uint8_t>(L.count);
  ms->width = static_cast<int16_t>(L.width);
  ms->height = static_cast<int16_t>(L.height);
  ms->resolution = QMX_RESOLUTION_PPCM;
  // L.count is a single byte, so it never passes the 255-entry minutiae array.
  for (uint32_t i = 0; i < L.count; ++i) {
    const uint8_t* p = r + L.minutiae + L.minutia_size * i;
    get_minutia(p, &ms->minutiae[i]);
    if (version == 2) {
      ms->minutiae[i].quality = p[5];
    } else {
      // Version 3 minutiae may be 5 bytes with no quality byte. A quality above 100 is read as 0.
      ms->minutiae[i].quality = (L.minutia_size == 6 && p[5] <= 100) ? p[5] : 0;
    }
  }
  if (version == 2) {
    ms->finger_position = r[24];
    ms->impression_type = r[25] & 0x0F;
    ms->finger_quality = r[26];
    ms->product_id = QMX_PRODUCT_UNKNOWN;
  } else {
    // The impression type sits 6 bytes into the finger view header, after the two resolutions at
    // info + 2 and info + 4.
    ms->finger_position = r[L.info];
    ms->impression_type = r[L.info + 6];
    // The finger quality is the first quality block's score, when there is one.
    ms->finger_quality = (r[33] > 0 && r[34] <= 100) ? r[34] : 0;
    ms->product_id = get_be32(r + 29);
  }
  return LIB_OK;
}

int qmx_iso19794_2_v2_to_minutiastruct(const uint8_t* r, uint32_t length, qmx_minutiastruct* ms) {
  return read_record(r, length, 2, ms);
}

int qmx_iso19794_2_v3_to_minutiastruct(const uint8_t* r, uint32_t length, qmx_minutiastruct* ms) {
  return read_record(r, length, 3, ms);
}

int qmx_iso19794_2_to_minutiastruct(const uint8_t* r, uint32_t length, qmx_minutiastruct* ms) {
  switch (iso_version(r, length)) {
    case 2: return qmx_iso19794_2_v2_to_minutiastruct(r, length, ms);
    case 3: return qmx_iso19794_2_v3_to_minutiastruct(r, length, ms);
    default: return QMX_FMT_NOT_RECORD;
  }
}

// Only the 8 magic bytes are checked, so the caller must hold at least 12 bytes for the length
// read.
uint32_t qmx_iso19794_2_get_length(const uint8_t* r) {
  if (iso_version(r, 12) == 0) return 0;
  return get_be32(r + 8);
}

// Version 2 is accepted once its length field equals the buffer length. Version 3 walks the
// representations from byte 15: each has a 4-byte length that counts itself, must exceed 33 and
// must fit in what remains, and the lengths must end exactly at the buffer end. A written record
// with no minutiae is 54 bytes, its representation 39 bytes, and 15 + 39 = 54.
int qmx_is_iso19794_2(const uint8_t* r, uint32_t length) {
  if (length <= 11 || iso_version(r, length) == 0 || get_be32(r + 8) != length) return QMX_FMT_NOT_RECORD;
  if (iso_version(r, length) == 2) return LIB_OK;
  if (length < 47) return QMX_FMT_NOT_RECORD;
  const uint32_t reps = get_be16(r + 12);
  if (reps > 8192) return QMX_FMT_NOT_RECORD;
  uint32_t p = 15;
  for (uint32_t i = 0; i < reps; ++i) {
    if (p + 4 > length) return QMX_FMT_NOT_RECORD;
    const uint32_t rep = get_be32(r + p);
    if (rep <= 33 || rep > length - p) return QMX_FMT_NOT_RECORD;
    p += rep;
  }
  return p == length ? LIB_OK : QMX_FMT_NOT_RECORD;
}
