// ANSI INCITS 378 finger minutiae records, versions 2 and 3.
#include "formats_matchers/qmx_ansi378.h"

#include "formats_matchers/fmt_bytes.h"
#include "iso19794_2_internal.h"
#include "formats_matchers/qmx_format_codes.h"
#include "formats_matchers/qmx_iso19794_2.h"

using namespace qmx_fmt;

namespace {

// Version-2 header size: minutiae start at byte 30, right after the count byte at 29, and every
// record adds two trailing bytes that stay zero from new_record's memset.
constexpr uint32_t V2_MINUTIAE = 30;
// Version-3 header size: minutiae start at byte 38, right after the count byte at 37.
constexpr uint32_t V3_MINUTIAE = 38;

// ANSI directions are 2-degree units (0..179) counted counter-clockwise as
// seen; ours are 256 units a turn in the library's sense.
uint8_t ansi_direction(uint8_t angle) { return static_cast<uint8_t>((standard_angle(angle) * 180 + 128) >> 8); }
// Inverse of ansi_direction up to rounding: ANSI 45 gives (11520 + 90) / 180 = 64, mirrored to
// 192, and ansi_direction(192) mirrors back to 64 and gives (11520 + 128) >> 8 = 45.
uint8_t angle_from_ansi(uint8_t ansi) { return standard_angle(static_cast<uint8_t>((ansi * 256 + 90) / 180)); }

// Writes 6 bytes per minutia: type in the top two bits over a 14-bit x, 14-bit y, direction, then
// quality clamped to 0..100. The caller must have sized the buffer for ms->count minutiae.
void put_minutiae(uint8_t* p, const qmx_minutiastruct* ms) {
  for (int i = 0; i < ms->count; ++i, p += 6) {
    const qmx_minutia& m = ms->minutiae[i];
    put_be16(p, static_cast<uint32_t>((m.type & 3) << 14 | (m.x & 0x3FFF)));
    put_be16(p + 2, static_cast<uint32_t>(m.y & 0x3FFF));
    p[4] = ansi_direction(m.direction);
    p[5] = clamp_quality(m.quality);
  }
}

// Reads n minutiae; version-3 qualities above 100 read as 0.
void get_minutiae(const uint8_t* p, uint32_t n, bool clamp, qmx_minutiastruct* ms) {
  // n comes from a single record byte, so it fits the 8-bit count. The caller must already have
  // checked that 6n bytes lie inside the record.
  ms->count = static_cast<uint8_t>(n);
  for (uint32_t i = 0; i < n; ++i, p += 6) {
    qmx_minutia& m = ms->minutiae[i];
    m.type = static_cast<uint8_t>(p[0] >> 6);
    m.x = static_cast<int16_t>(get_be16(p) & 0x3FFF);
    m.y = static_cast<int16_t>(get_be16(p + 2) & 0x3FFF);
    m.direction = angle_from_ansi(p[4]);
    m.quality = (clamp && p[5] > 100) ? 0 : p[5];
    m.attribute = 5;
  }
}

// Zeroing leaves every field the writers skip, including the two trailing bytes, at 0.
uint8_t* new_record(uint32_t size, int version) {
  uint8_t* r = static_cast<uint8_t*>(malloc(size));
  if (r == nullptr) return nullptr;
  memset(r, 0, size);
  iso_put_magic(r, version);  // ANSI records open with the same identifier
  return r;
}

// Accepts only equal x and y resolutions that are both QMX_RESOLUTION_PPCM.
int read_resolutions(const uint8_t* r) {
  const uint16_t x = get_be16(r), y = get_be16(r + 2);
  return (x == y && x == QMX_RESOLUTION_PPCM) ? LIB_OK : QMX_FMT_RESOLUTION;
}

}  // namespace

int qmx_minutiastruct_to_ansi378_v2(const qmx_minutiastruct* ms, uint8_t** record, uint32_t* length) {
  if (ms->resolution != QMX_RESOLUTION_PPCM) return QMX_FMT_BAD_BLOCK;
  // Example: 10 minutiae give 30 + 60 + 2 = 92 bytes.
  const uint32_t size = V2_MINUTIAE + 6u * ms->count + 2;
  uint8_t* r = new_record(size, 2);
  if (r == nullptr) return LIB_ERR_NO_MEMORY;
  put_be16(r + 8, size);
  put_be32(r + 10, ms->product_id);
  put_be16(r + 16, static_cast<uint16_t>(ms->width));
  put_be16(r + 18, static_cast<uint16_t>(ms->height));
  put_be16(r + 20, QMX_RESOLUTION_PPCM);
  put_be16(r + 22, QMX_RESOLUTION_PPCM);
  r[24] = 1;  // one finger view
  r[26] = ms->finger_position;
  // Version 2 keeps only the low nibble of the impression type, while version 3 writes the whole
  // byte; readers mask both to four bits.
  r[27] = ms->impression_type & 0x0F;
  r[28] = clamp_quality(ms->finger_quality);
  r[29] = ms->count;
  put_minutiae(r + V2_MINUTIAE, ms);
  *record = r;
  if (length != nullptr) *length = size;
  return LIB_OK;
}

int qmx_minutiastruct_to_ansi378_v3(const qmx_minutiastruct* ms, uint8_t** record, uint32_t* length) {
  if (ms->resolution != QMX_RESOLUTION_PPCM) return QMX_FMT_BAD_BLOCK;
  const uint32_t size = V3_MINUTIAE + 6u * ms->count + 2;
  uint8_t* r = new_record(size, 3);
  if (r == nullptr) return LIB_ERR_NO_MEMORY;
  // The length is written as 4 bytes at 8..11, but read_record takes only its low half at bytes
  // 10-11, so records over 65535 bytes do not read back.
  put_be32(r + 8, size);
  put_be32(r + 12, ms->product_id);
  r[19] = 1;  // one finger view
  r[21] = ms->finger_position;
  r[23] = ms->impression_type;
  r[24] = clamp_quality(ms->finger_quality);
  put_be16(r + 25, QMX_VENDOR_ID);
  put_be16(r + 29, static_cast<uint16_t>(ms->width));
  put_be16(r + 31, static_cast<uint16_t>(ms->height));
  put_be16(r + 33, QMX_RESOLUTION_PPCM);
  put_be16(r + 35, QMX_RESOLUTION_PPCM);
  r[37] = ms->count;
  put_minutiae(r + V3_MINUTIAE, ms);
  *record = r;
  if (length != nullptr) *length = size;
  return LIB_OK;
}

// The unversioned writer always produces version 2.
int qmx_minutiastruct_to_ansi378(const qmx_minutiastruct* ms, uint8_t** record, uint32_t* length) {
  return qmx_minutiastruct_to_ansi378_v2(ms, record, length);
}

namespace {

// Where the two versions keep their fields.
struct ansi_layout {
  int version;
  uint32_t length_at;  // 2-byte length: bytes 8-9, or 10-11 alone in version 3
  uint32_t count_at, minutiae_at, resolutions_at, product_at, width_at, height_at;
  uint32_t position_at, impression_at, quality_at;
  bool clamp_qualities;  // version 3 reads qualities above 100 as 0
};

// Fields in struct order: version, length, count, minutiae, resolutions, product, width, height,
// position, impression, quality, clamp. The offsets match the writers above.
constexpr ansi_layout ANSI_V2 = {2, 8, 29, V2_MINUTIAE, 20, 10, 16, 18, 26, 27, 28, false};
constexpr ansi_layout ANSI_V3 = {3, 10, 37, V3_MINUTIAE, 33, 12, 29, 31, 21, 23, 24, true};

int read_record(const uint8_t* r, uint32_t length, const ansi_layout& A, qmx_minutiastruct* ms) {
  // Checking the buffer length against the header size first keeps the count byte and header reads
  // inside the caller's bytes.
  if (iso_version(r, length) != A.version || length < A.minutiae_at) return QMX_FMT_NOT_RECORD;
  const uint32_t size = get_be16(r + A.length_at);
  const uint32_t n = r[A.count_at];
  // The length field must cover the header plus every minutia and be no larger than the buffer.
  // For example, a version-2 record with n = 10 needs a length field of at least 92.
  if (size < A.minutiae_at || size < A.minutiae_at + 6 * n + 2 || size > length) return QMX_FMT_NOT_RECORD;
  // The resolutions are checked before any output field is written, so a refused record leaves ms
  // untouched.
  if (int rc = read_resolutions(r + A.resolutions_at)) return rc;
  ms->product_id = get_be32(r + A.product_at);
  ms->width = static_cast<int16_t>(get_be16(r + A.width_at));
  ms->height = static_cast<int16_t>(get_be16(r + A.height_at));
  ms->resolution = QMX_RESOLUTION_PPCM;
  get_minutiae(r + A.minutiae_at, n, A.clamp_qualities, ms);
  ms->finger_position = r[A.position_at];
  ms->impression_type = r[A.impression_at] & 0x0F;
  ms->finger_quality = (A.clamp_qualities && r[A.quality_at] > 100) ? 0 : r[A.quality_at];
  return LIB_OK;
}

}  // namespace

int qmx_ansi378_v2_to_minutiastruct(const uint8_t* r, uint32_t length, qmx_minutiastruct* ms) {
  return read_record(r, length, ANSI_V2, ms);
}

int qmx_ansi378_v3_to_minutiastruct(const uint8_t* r, uint32_t length, qmx_minutiastruct* ms) {
  return read_record(r, length, ANSI_V3, ms);
}

int qmx_ansi378_to_minutiastruct(const uint8_t* r, uint32_t length, qmx_minutiastruct* ms) {
  // The record's own version picks the layout; any version other than 2 or 3 is refused.
  switch (iso_version(r, length)) {
    case 2: return qmx_ansi378_v2_to_minutiastruct(r, length, ms);
    case 3: return qmx_ansi378_v3_to_minutiastruct(r, length, ms);
    default: return QMX_FMT_NOT_RECORD;
  }
}

namespace {

int ansi_to_iso(const uint8_t* ansi, uint32_t length, int max_minutiae, uint8_t** iso,
                int (*writer)(const qmx_minutiastruct*, uint8_t**)) {
  // The struct is zeroed so fields that no ANSI reader sets stay 0 for the ISO writer. It is freed
  // on every path, while the ISO buffer from the writer belongs to the caller.
  qmx_minutiastruct* ms = static_cast<qmx_minutiastruct*>(malloc(sizeof(qmx_minutiastruct)));
  if (ms == nullptr) return LIB_ERR_NO_MEMORY;
  memset(ms, 0, sizeof(*ms));
  int rc = qmx_ansi378_to_minutiastruct(ansi, length, ms);
  if (rc == LIB_OK) {
    // A negative limit is treated as 0, giving a record with no minutiae. Otherwise, for example,
    // 40 minutiae with a limit of 30 keep the first 30.
    if (max_minutiae < 0) max_minutiae = 0;
    if (ms->count > max_minutiae) ms->count = static_cast<uint8_t>(max_minutiae);
    rc = writer(ms, iso);
  }
  free(ms);
  return rc;
}

}  // namespace

int qmx_convert_ansi378_to_iso19794_2_v2(const uint8_t* ansi, uint32_t length, int max_minutiae, uint8_t** iso) {
  return ansi_to_iso(ansi, length, max_minutiae, iso, qmx_minutiastruct_to_iso19794_2_v2);
}

int qmx_convert_ansi378_to_iso19794_2_v3(const uint8_t* ansi, uint32_t length, int max_minutiae, uint8_t** iso) {
  return ansi_to_iso(ansi, length, max_minutiae, iso, qmx_minutiastruct_to_iso19794_2_v3);
}

// The unversioned converter always writes an ISO version-2 record.
int qmx_convert_ansi378_to_iso19794_2(const uint8_t* ansi, uint32_t length, int max_minutiae, uint8_t** iso) {
  return qmx_convert_ansi378_to_iso19794_2_v2(ansi, length, max_minutiae, iso);
}
