// The block map of fusion and qor templates, its fine-field prefix code, and
// the spectral matcher template made from it.
#include "formats_matchers/fmt_bytes.h"
#include "iso_fusion_internal.h"
#include "formats_matchers/qmx_format_codes.h"
#include "formats_matchers/qmx_fusion.h"

using namespace qmx_fmt;

namespace {

// The eight sub-blocks of a block other than its centre, as (row, column).
constexpr int SUB_BLOCKS[8][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
// The first two bytes of a matcher template; qmx_spectral_to_idim checks them together with
// version byte 2.
constexpr uint8_t MATCHER_MAGIC[2] = {0x5B, 0xDA};
// Magic, version, block size, 16-bit resolution, blocks across, blocks down and two zero bytes.
constexpr uint32_t MATCHER_HEADER = 10;

// Maps a difference to -2..2: |d| <= 1 gives 0, 2..5 gives +-1, more gives +-2. For example, -7
// gives -2 and 3 gives 1.
int8_t quantise(int d) {
  const int a = d < 0 ? -d : d;
  const int q = a <= 1 ? 0 : (a <= 5 ? 1 : 2);
  return static_cast<int8_t>(d < 0 ? -q : q);
}

// The differences of every block's eight outer fine values from the block's
// value, quantised, in block order.
void fine_differences(const qmx_block_field& f, int8_t* out) {
  // Width of a fine row: 10 blocks across give 30 fine columns.
  const uint32_t fine_cols = 3u * f.blocks_across;
  for (uint32_t r = 0; r < f.blocks_down; ++r) {
    for (uint32_t c = 0; c < f.blocks_across; ++c) {
      const int v = f.values[r * f.blocks_across + c];
      for (const auto& s : SUB_BLOCKS) {
        // Index of the fine value: block (1, 2) with sub-block (2, 0) is fine row 5, column 6.
        const uint32_t at = (3 * r + static_cast<uint32_t>(s[0])) * fine_cols + 3 * c + static_cast<uint32_t>(s[1]);
        *out++ = quantise(f.fine_values[at] - v);
      }
    }
  }
}

bool has_blocks(const qmx_block_field* f) { return f != nullptr && f->blocks_down > 0 && f->blocks_across > 0; }

}  // namespace

// Writes values most significant bit first, clearing each byte as its first bit is written, so the
// stream needs no prior clearing and any unused low bits of the last byte are 0. Returns the bytes
// used; 0, -2, 1 packs as 00 100 01, giving the single byte 0x22.
uint32_t pack5v(const int8_t* values, int count, uint8_t* stream) {
  uint32_t bit = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t code, bits;
    switch (values[i]) {
      case 0: code = 0b00, bits = 2; break;
      case 1: code = 0b01, bits = 2; break;
      case -1: code = 0b11, bits = 2; break;
      case -2: code = 0b100, bits = 3; break;
      default: code = 0b101, bits = 3; break;  // +2 (values are quantised to -2..2)
    }
    // Emits the code's bits from its highest down, one stream bit each.
    for (uint32_t b = bits; b-- > 0; ++bit) {
      uint8_t& byte = stream[bit / 8];
      if (bit % 8 == 0) byte = 0;
      if ((code >> b) & 1) byte = static_cast<uint8_t>(byte | (0x80u >> (bit % 8)));
    }
  }
  return (bit + 7) / 8;
}

// Reads `count` values, always reporting how many it decoded. Returns UNPACK5V_STREAM_ENDED if the
// stream ends inside a value, 1 if a whole byte or more is left unread, else 0.
int unpack5v(const uint8_t* stream, uint32_t length, int count, int8_t* values, int* decoded) {
  const uint64_t total = static_cast<uint64_t>(length) * 8;
  uint64_t bit = 0;
  int n = 0;
  auto next = [&](uint32_t* b) {
    if (bit >= total) return false;
    *b = (stream[bit / 8] >> (7 - bit % 8)) & 1u;
    ++bit;
    return true;
  };
  int rc = 0;
  while (n < count) {
    uint32_t b0, b1, b2;
    if (!next(&b0) || !next(&b1)) {
      rc = -1;
      break;
    }
    int8_t v;
    // 00 is 0, 01 is 1, 11 is -1; after 10 a third bit chooses 2 (bit 1) or -2 (bit 0).
    if (b0 == 0) {
      v = static_cast<int8_t>(b1 ? 1 : 0);
    } else if (b1 == 1) {
      v = -1;
    } else {
      if (!next(&b2)) {
        rc = -1;
        break;
      }
      v = static_cast<int8_t>(b2 ? 2 : -2);
    }
    values[n++] = v;
  }
  if (decoded != nullptr) *decoded = n;
  if (rc < 0) return UNPACK5V_STREAM_ENDED;
  // The 0x22 example uses 7 of 8 bits, so 1 bit remains and the result is 0.
  return total - bit >= 8 ? 1 : 0;
}

namespace qmx_fmt {

// The short form is block size, y offset, blocks down, x offset and blocks across, then one
// orientation and one frequency value per block. The long form adds two zero bytes and the short
// length in front, and the fine part behind.
int fusion_block_map(const qmx_block_field* o, const qmx_block_field* f, bool allow_long, uint8_t** map,
                     uint32_t* length) {
  if (!has_blocks(o) || !has_blocks(f) || o->blocks_down != f->blocks_down || o->blocks_across != f->blocks_across) {
    return LIB_ERR_BAD_SIZE;
  }
  if (o->values == nullptr || f->values == nullptr) return LIB_ERR_BAD_SIZE;
  const uint32_t blocks = static_cast<uint32_t>(o->blocks_down) * o->blocks_across;
  // For example, 12 x 10 blocks give 120 blocks, so the short form is 245 bytes.
  const uint32_t short_length = 5 + 2 * blocks;
  // Each stream takes at most 3 bits a value, 8 values a block; the long form
  // counts both streams in 16 bits.
  const bool fine = allow_long && o->fine_values != nullptr && f->fine_values != nullptr &&
                    short_length <= 0xFFFF && 4 + 2 * 3 * blocks <= 0xFFFF;
  // Three bits at most for each of 8 values makes 3 bytes a block per stream. This is the worst
  // case pack5v can return, so the buffer never overruns.
  const uint32_t room = fine ? 4 + short_length + 7 + 2 * 3 * blocks : short_length;
  uint8_t* m = static_cast<uint8_t*>(malloc(room));
  int8_t* q = fine ? static_cast<int8_t*>(malloc(8u * blocks)) : nullptr;
  if (m == nullptr || (fine && q == nullptr)) {
    free(m);
    free(q);
    return LIB_ERR_NO_MEMORY;
  }
  uint8_t* s = fine ? m + 4 : m;
  // The offsets are stored as single bytes; spectral_to_matcher reads them back as signed values.
  s[0] = o->block_size;
  s[1] = static_cast<uint8_t>(o->y_offset);
  s[2] = o->blocks_down;
  s[3] = static_cast<uint8_t>(o->x_offset);
  s[4] = o->blocks_across;
  for (uint32_t i = 0; i < blocks; ++i) {
    s[5 + 2 * i] = o->values[i];
    s[6 + 2 * i] = f->values[i];
  }
  uint32_t size = short_length;
  if (fine) {
    // Two zero bytes mark the long form, which is the check spectral_to_matcher makes.
    put_be16(m, 0);
    put_be16(m + 2, short_length);
    // Fine part: kind 2, its 16-bit length, then each stream as a 16-bit length followed by its
    // bytes.
    uint8_t* p = m + 4 + short_length;
    p[0] = 2;  // compressed fine fields
    fine_differences(*o, q);
    const uint32_t s1 = pack5v(q, static_cast<int>(8 * blocks), p + 5);
    put_be16(p + 3, s1);
    fine_differences(*f, q);
    const uint32_t s2 = pack5v(q, static_cast<int>(8 * blocks), p + 7 + s1);
    put_be16(p + 5 + s1, s2);
    // The fine part's length counts both 2-byte stream lengths and both streams.
    put_be16(p + 1, 4 + s1 + s2);
    // For 120 blocks with streams of 200 and 180 bytes: 4 + 245 + 7 + 380 = 636.
    size = 4 + short_length + 7 + s1 + s2;
  }
  free(q);
  *map = m;
  *length = size;
  return LIB_OK;
}

}  // namespace qmx_fmt

// Turns a short- or long-form block map into a matcher template: the header, orientation and
// frequency pairs, an optional 18-byte fine area per block, then the 4 and 1 extra bytes. It also
// reports the offsets and block counts.
int qmx_fusion_spectral_to_matcher(const uint8_t* map, uint32_t length, uint8_t** templ, uint32_t* templ_length,
                                   int* y_offset, int* x_offset, int* blocks_down, int* blocks_across, int skip_fine,
                                   const uint8_t* extra1, const uint8_t* extra4) {
  if (map == nullptr || length < 1) return QMX_FMT_INCONSISTENT;
  const uint8_t* s = map;
  uint32_t short_length = length;
  const uint8_t* fine = nullptr;
  uint32_t fine_length = 0;
  if (map[0] == 0) {  // long form
    if (length < 4) return QMX_FMT_INCONSISTENT;
    if (map[1] != 0) return QMX_FMT_NOT_RECORD;
    short_length = get_be16(map + 2);
    // The stated short length must fit after the 4-byte prefix.
    if (short_length > length - 4) return QMX_FMT_BAD_BLOCK;
    s = map + 4;
    fine = s + short_length;
    fine_length = length - 4 - short_length;
  }
  if (short_length < 5) return QMX_FMT_INCONSISTENT;
  const uint32_t down = s[2], across = s[4], blocks = down * across;
  uint32_t stride;
  // The block data may take 3 bytes a block or 2, and only the first two are read. For 120 blocks,
  // 365 bytes means stride 3 and 245 means stride 2; any other length is inconsistent.
  if (short_length == 5 + 3 * blocks) {
    stride = 3;
  } else if (short_length == 5 + 2 * blocks) {
    stride = 2;
  } else {
    return QMX_FMT_INCONSISTENT;
  }

  // The fine part: kind, 2-byte length, then raw fields (kind 1) or two
  // prefix-coded streams (kind 2).
  const uint8_t* raw = nullptr;
  const uint8_t* stream[2] = {nullptr, nullptr};
  uint32_t stream_length[2] = {0, 0};
  if (fine != nullptr && fine_length > 0 && !skip_fine) {
    if (fine_length < 3) return QMX_FMT_FINE_SHORT;
    const uint32_t part = get_be16(fine + 1);
    if (part > fine_length - 3) return QMX_FMT_FINE_SHORT;
    const uint8_t* p = fine + 3;
    // Raw fields need exactly 18 bytes a block: 3 x 3 sub-blocks of two values. Any other kind or
    // size leaves both raw and streams null, so the template is built without fine data rather
    // than failing.
    if (fine[0] == 1 && part == 18 * blocks) {
      raw = p;
    } else if (fine[0] == 2) {
      uint32_t at = 0;
      for (int k = 0; k < 2; ++k) {
        // Each stream needs its 2-byte length, and then its bytes, inside the part.
        if (part - at < 2) return QMX_FMT_FINE_SHORT;
        stream_length[k] = get_be16(p + at);
        if (stream_length[k] > part - at - 2) return QMX_FMT_FINE_SHORT;
        stream[k] = p + at + 2;
        at += 2 + stream_length[k];
      }
    }
  }
  const bool has_fine = raw != nullptr || stream[0] != nullptr;
  const uint32_t size = MATCHER_HEADER + 2 * blocks + (has_fine ? 18 * blocks : 0) + (extra4 ? 4 : 0) + (extra1 ? 1 : 0);
  uint8_t* t = static_cast<uint8_t*>(malloc(size));
  // One buffer for both decoded streams, 8 values a block each, orientation first.
  int8_t* q = stream[0] != nullptr ? static_cast<int8_t*>(malloc(16u * blocks)) : nullptr;
  if (t == nullptr || (stream[0] != nullptr && q == nullptr)) {
    free(t);
    free(q);
    return LIB_ERR_NO_MEMORY;
  }
  if (q != nullptr) {
    int got = 0;
    // Each stream must give all 8 x blocks values and leave less than a whole byte unread;
    // otherwise the map is inconsistent.
    if (unpack5v(stream[0], stream_length[0], static_cast<int>(8 * blocks), q, &got) != 0 ||
        unpack5v(stream[1], stream_length[1], static_cast<int>(8 * blocks), q + 8 * blocks, &got) != 0) {
      free(t);
      free(q);
      return QMX_FMT_INCONSISTENT;
    }
  }
  memcpy(t, MATCHER_MAGIC, 2);
  t[2] = 2;
  // Only the block size's low four bits are kept.
  t[3] = static_cast<uint8_t>(s[0] & 0x0F);
  put_be16(t + 4, 500);
  t[6] = static_cast<uint8_t>(across);
  t[7] = static_cast<uint8_t>(down);
  t[8] = t[9] = 0;
  uint8_t* out = t + MATCHER_HEADER;
  for (uint32_t i = 0; i < blocks; ++i) {
    *out++ = s[5 + stride * i];
    *out++ = s[6 + stride * i];
  }
  if (raw != nullptr) {
    memcpy(out, raw, 18 * blocks);
    out += 18 * blocks;
  } else if (q != nullptr) {
    // (3 x down) rows of (3 x across) sub-blocks of (orientation, period).
    const uint32_t cols = 3 * across;
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint32_t r = b / across, c = b % across;
      for (int k = 0; k < 2; ++k) {
        const int v = s[5 + stride * b + static_cast<uint32_t>(k)];
        const int8_t* d = q + static_cast<uint32_t>(k) * 8 * blocks + 8 * b;
        for (uint32_t i = 0; i < 3; ++i) {
          for (uint32_t j = 0; j < 3; ++j) {
            int value = v;
            if (i != 1 || j != 1) {
              const uint32_t idx = i * 3 + j - (i * 3 + j > 4 ? 1 : 0);
              value = v + 4 * d[idx];
            }
            // Each sub-block is two bytes, orientation then period, in row order across the whole
            // fine grid.
            out[((3 * r + i) * cols + 3 * c + j) * 2 + static_cast<uint32_t>(k)] =
                static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
          }
        }
      }
    }
    out += 18 * blocks;
  }
  if (extra4 != nullptr) {
    memcpy(out, extra4, 4);
    out += 4;
  }
  if (extra1 != nullptr) *out = *extra1;
  free(q);
  *templ = t;
  if (templ_length != nullptr) *templ_length = size;
  // The offsets are sign-extended from their stored byte.
  if (y_offset != nullptr) *y_offset = static_cast<int8_t>(s[1]);
  if (x_offset != nullptr) *x_offset = static_cast<int8_t>(s[3]);
  if (blocks_down != nullptr) *blocks_down = static_cast<int>(down);
  if (blocks_across != nullptr) *blocks_across = static_cast<int>(across);
  return LIB_OK;
}

// Width and height are blocks times block size scaled from 500 dpi, rounded: 10 across with block
// size 16 at 500 dpi gives 160. Both are set to 192 before any check, so a failed call still
// leaves them set.
int qmx_spectral_to_idim(const uint8_t* t, uint32_t length, int* width, int* height) {
  *width = *height = 192;
  if (t == nullptr || length <= 9) return QMX_FMT_NOT_RECORD;
  // A wrong magic or version gives the resolution error, not QMX_FMT_NOT_RECORD.
  if (t[0] != MATCHER_MAGIC[0] || t[1] != MATCHER_MAGIC[1] || t[2] != 2) return QMX_FMT_RESOLUTION;
  const uint32_t dpi = get_be16(t + 4);
  if (dpi != 0) {
    *width = static_cast<int>((t[6] * t[3] * 500u + dpi / 2) / dpi);
    *height = static_cast<int>((t[7] * t[3] * 500u + dpi / 2) / dpi);
  }
  return LIB_OK;
}

// Record layout: "QXIT", 0, 1, rows and columns big-endian, resolution_b at offset 10,
// resolution_a at offset 12, type, then rows x cols pixel bytes.
int qmx_fusion_qmximage_encode(const uint8_t* pixels, int rows, int cols, uint16_t resolution_a, uint16_t resolution_b,
                               uint8_t type, uint8_t** record, uint32_t* length) {
  if (rows < 0 || cols < 0 || rows > 0xFFFF || cols > 0xFFFF) return LIB_ERR_BAD_SIZE;
  const uint32_t n = static_cast<uint32_t>(rows) * static_cast<uint32_t>(cols);
  // Keeps the 15-byte header plus the pixels within TLV_MAX_LENGTH; pixels may be null only when
  // there are none.
  if (n > TLV_MAX_LENGTH - 15 || (n > 0 && pixels == nullptr)) return LIB_ERR_BAD_SIZE;
  uint8_t* r = static_cast<uint8_t*>(malloc(15 + n));
  if (r == nullptr) return LIB_ERR_NO_MEMORY;
  memcpy(r, "QXIT", 4);
  r[4] = 0;
  r[5] = 1;
  put_be16(r + 6, static_cast<uint32_t>(rows));
  put_be16(r + 8, static_cast<uint32_t>(cols));
  put_be16(r + 10, resolution_b);
  put_be16(r + 12, resolution_a);
  r[14] = type;
  if (n > 0) memcpy(r + 15, pixels, n);
  *record = r;
  *length = 15 + n;
  return LIB_OK;
}

int qmx_fusion_qmximage_to_parts(const uint8_t* r, uint32_t length, const uint8_t** pixels, int* rows, int* cols,
                                 uint16_t* resolution_12, uint16_t* resolution_10, uint8_t* type) {
  if (r == nullptr || length <= 14 || memcmp(r, "QXIT", 4) != 0 || r[4] != 0 || r[5] != 1) return QMX_FMT_BAD_BLOCK;
  const uint32_t h = get_be16(r + 6), w = get_be16(r + 8);
  // The length must be exactly the header plus rows x columns, so a short or padded record is
  // rejected.
  if (length != h * w + 15) return QMX_FMT_BAD_BLOCK;
  *pixels = r + 15;
  *rows = static_cast<int>(h);
  *cols = static_cast<int>(w);
  if (resolution_12 != nullptr) *resolution_12 = get_be16(r + 12);
  if (resolution_10 != nullptr) *resolution_10 = get_be16(r + 10);
  if (type != nullptr) *type = r[14];
  return LIB_OK;
}

// The size part as the fusion writer lays it out: version 1, little-endian rows and columns, then
// an optional sixth byte; a 5-byte part reports that byte as 0.
int qmx_fusion_idim_to_parts(const uint8_t* part, uint32_t length, int* rows, int* cols, uint8_t* byte) {
  if (part == nullptr || length <= 4 || part[0] != 1) return QMX_FMT_BAD_BLOCK;
  if (rows != nullptr) *rows = get_le16(part + 1);
  if (cols != nullptr) *cols = get_le16(part + 3);
  if (byte != nullptr) *byte = length >= 6 ? part[5] : 0;
  return LIB_OK;
}
