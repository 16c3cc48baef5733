// Template 'O': a big-endian header {version 1, 16 cells, 8 bins, packing,
// 0, keypoint count}, the keypoints {x, y, orientation, score, packed
// descriptor} and the size of the extracted image. Version 0 templates have no
// size trailer and are read too.
#include <cstring>

#include "lib_result.h"
#include "tarro.h"
#include "tarro_internal.h"

// Per-value thresholds of the one-bit packing: value i of a descriptor becomes a set bit when it
// is at least entry i.
const uint8_t tarro_bit_thresholds[TARRO_DESCRIPTOR_VALUES] = {
    27,  2,  3,  54,  62,  7,  4,  30,  173, 14, 9,  117, 142, 21, 21, 190,  // 0..15
    228, 31, 15, 137, 131, 15, 12, 187, 54,  9,  8,  76,  72,  6,  2,  43,   // 16..31
    76,  7,  13, 184, 207, 26, 13, 81,  255, 34, 14, 176, 243, 44, 34, 255,  // 32..47
    255, 51, 20, 166, 164, 25, 20, 255, 140, 25, 28, 222, 215, 21, 7,  119,  // 48..63
    78,  13, 19, 199, 195, 19, 6,  72,  255, 40, 25, 229, 188, 17, 23, 255,  // 64..79
    255, 31, 18, 148, 147, 19, 31, 255, 122, 12, 18, 214, 228, 32, 17, 129,  // 80..95
    31,  5,  6,  65,  59,  5,  1,  26,  213, 28, 18, 136, 115, 11, 12, 186,  // 96..111
    203, 15, 10, 117, 136, 20, 26, 232, 42,  2,  4,  70,  81,  11, 7,  51,   // 112..127
};

namespace {

constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kKeypointHead = 6;  // x, y, orientation, score
constexpr uint32_t kSizeTrailer = 4;   // width, height (version 1)
constexpr uint8_t kCells = 16;
constexpr uint8_t kBins = 8;

// Bits one descriptor value takes in a packing; 0 for a packing we do not know.
uint32_t bits_per_value(uint8_t type) {
  switch (type) {
    case 0: return 8;
    case 4:
    case 5: return 4;
    case 6: return 2;
    case 7: return 1;
    default: return 0;
  }
}

// Bytes needed for `values` of `bits` each, rounded up: 128 values at 4 bits take 64 bytes, at 1
// bit 16 bytes.
uint32_t packed_bytes(uint32_t values, uint32_t bits) { return (values * bits + 7) / 8; }

// Stores the low 16 bits of v big-endian; higher bits are dropped.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Packs the 128 values into the descriptor bytes of one keypoint entry.
void pack(const uint8_t* v, uint8_t type, uint8_t* out) {
  switch (type) {
    case 0:
      memcpy(out, v, TARRO_DESCRIPTOR_VALUES);
      break;
    case 4:
    case 5:
      for (int k = 0; k < TARRO_DESCRIPTOR_VALUES / 2; ++k) {
        // Two values share a byte, the first in the high nibble: with type 4, values 0xAB and 0x3C
        // give (0xA << 4) | 0x3 = 0xA3.
        out[k] = static_cast<uint8_t>(((v[2 * k] >> type) << 4) | (v[2 * k + 1] >> type));
      }
      break;
    case 6:
      for (int k = 0; k < TARRO_DESCRIPTOR_VALUES / 4; ++k) {
        // Keeps the top two bits of four values, the first in bits 7..6: 0xC0 masks it in place,
        // and the others are shifted down to bits 5..4, 3..2 and 1..0.
        out[k] = static_cast<uint8_t>((v[4 * k] & 0xC0) | ((v[4 * k + 1] >> 6) << 4) | ((v[4 * k + 2] >> 6) << 2) |
                                      (v[4 * k + 3] >> 6));
      }
      break;
    // Only types accepted by bits_per_value reach here, so the default case is the one-bit packing
    // 7.
    default:  // 7
      for (int k = 0; k < TARRO_PACKED_BYTES; ++k) {
        uint8_t byte = 0;
        for (int m = 0; m < 8; ++m) {
          const int i = 8 * k + m;
          // Bits fill from the most significant end, so value 8k lands in bit 7 of byte k,
          // matching unpack_value.
          byte = static_cast<uint8_t>((byte << 1) | (v[i] >= tarro_bit_thresholds[i] ? 1 : 0));
        }
        out[k] = byte;
      }
      break;
  }
}

// Value i of a packed descriptor; a value wider than a byte keeps its low bits.
uint8_t unpack_value(const uint8_t* d, uint8_t type, uint32_t i) {
  switch (type) {
    case 0: return d[i];
    case 4:
    case 5: {
      const uint32_t nibble = (i % 2 == 0) ? d[i / 2] >> 4 : d[i / 2] & 15;
      // Shifting the nibble back restores the value's high bits: with type 4, nibble 0xA gives
      // 0xA0.
      return static_cast<uint8_t>(nibble << type);
    }
    // Value i sits at bit 6 - 2(i % 4) of byte i / 4; for i = 1 that is bits 5..4, moved back up
    // to bits 7..6.
    case 6: return static_cast<uint8_t>(((d[i / 4] >> (6 - 2 * (i % 4))) & 3) << 6);
    default: return ((d[i / 8] >> (7 - i % 8)) & 1) ? 255 : 0;  // 7
  }
}

#ifdef QMX_SIMD_SSE2
// The 128 values of a one-bit packing: bit 7 - t of byte k becomes value
// 8 k + t, 255 when set, else 0. Each byte is spread over eight lanes, and a
// lane keeps its own bit.
void unpack_bits_128(const uint8_t* packed, uint8_t* values) {
  const __m128i bits = _mm_setr_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  // Each later unpack doubles every byte again, so after three rounds one register holds two
  // packed bytes repeated eight times each, aligned with the two halves of `bits`.
  const __m128i pairs[2] = {_mm_unpacklo_epi8(x, x), _mm_unpackhi_epi8(x, x)};  // bytes 0..7, 8..15 twice each
  for (int h = 0; h < 2; ++h) {
    const __m128i fours[2] = {_mm_unpacklo_epi16(pairs[h], pairs[h]), _mm_unpackhi_epi16(pairs[h], pairs[h])};
    for (int q = 0; q < 2; ++q) {
      const __m128i eights[2] = {_mm_unpacklo_epi32(fours[q], fours[q]), _mm_unpackhi_epi32(fours[q], fours[q])};
      for (int e = 0; e < 2; ++e) {
        // A lane becomes 0xFF only when its own bit is set, since and-ing with the mask equals the
        // mask only then.
        const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(eights[e], bits), bits);
        // The store offset 64h + 32q + 16e covers packed bytes 8h + 4q + 2e and the one after it,
        // eight values each.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 64 * h + 32 * q + 16 * e), set);
      }
    }
  }
}
#elif defined(QMX_SIMD_NEON)
// NEON spreads two bytes over a vector's lanes with one table look-up and
// tests each lane's own bit.
void unpack_bits_128(const uint8_t* packed, uint8_t* values) {
  static constexpr uint8_t kBits[16] = {128, 64, 32, 16, 8, 4, 2, 1, 128, 64, 32, 16, 8, 4, 2, 1};
  const uint8x16_t bits = vld1q_u8(kBits);
  const uint8x16_t x = vld1q_u8(packed);
  for (int e = 0; e < 8; ++e) {
    // The look-up indices copy packed byte 2e into the low eight lanes and byte 2e + 1 into the
    // high eight; vtst then sets a lane to 0xFF when its bit is present.
    const uint8x16_t spread = vcombine_u8(vdup_n_u8(static_cast<uint8_t>(2 * e)), vdup_n_u8(static_cast<uint8_t>(2 * e + 1)));
    vst1q_u8(values + 16 * e, vtstq_u8(vqtbl1q_u8(x, spread), bits));
  }
}
#endif

}  // namespace

int tarro_template_encode_type(const tarro_keypoint_set* set, uint8_t type, uint8_t** bytes, uint32_t* length) {
  if (!bytes || !length) return LIB_ERR_BAD_ARGUMENT;
  *bytes = nullptr;
  if (!set || set->count < 0 || set->count > 0xFFFF || (set->count > 0 && !set->points)) return LIB_ERR_BAD_ARGUMENT;
  const uint32_t bits = bits_per_value(type);
  // An unknown packing is reported as an unsupported version.
  if (!bits) return LIB_ERR_UNSUPPORTED_VERSION;
  const uint32_t d = packed_bytes(TARRO_DESCRIPTOR_VALUES, bits);
  const uint32_t n = static_cast<uint32_t>(set->count);
  // For 10 keypoints in packing 7: 8 + 10 * (6 + 16) + 4 = 232 bytes.
  const uint32_t total = kHeaderBytes + n * (kKeypointHead + d) + kSizeTrailer;
  uint8_t* out = static_cast<uint8_t*>(malloc(total));
  if (!out) return LIB_ERR_NO_MEMORY;
  uint8_t* p = out;
  // Header fields: version 1, 16 cells and 8 bins (16 * 8 = 128 values), the packing, a zero byte
  // and the keypoint count.
  put16(p, 1);
  p[2] = kCells;
  p[3] = kBins;
  p[4] = type;
  p[5] = 0;
  put16(p + 6, n);
  p += kHeaderBytes;
  for (uint32_t i = 0; i < n; ++i) {
    const tarro_keypoint& k = set->points[i];
    put16(p, k.x);
    put16(p + 2, k.y);
    p[4] = k.orientation;
    p[5] = k.score;
    pack(k.descriptor, type, p + kKeypointHead);
    p += kKeypointHead + d;
  }
  // The size trailer follows the last keypoint; only version 1 carries it.
  put16(p, set->width);
  put16(p + 2, set->height);
  *bytes = out;
  *length = total;
  return LIB_OK;
}

int tarro_template_encode(const tarro_keypoint_set* set, uint8_t** bytes, uint32_t* length) {
  // Uses the packing held in tarro_descriptor_type.
  return tarro_template_encode_type(set, tarro_descriptor_type, bytes, length);
}

int tarro_template_decode(const uint8_t* bytes, uint32_t length, tarro_keypoint_set* out) {
  if (!bytes || !out) return LIB_ERR_NO_MEMORY;
  if (length < kHeaderBytes) return LIB_ERR_BAD_FORMAT;
  const uint16_t version = get16(bytes);
  // Versions 0 and 1 are read; they differ only in the size trailer.
  if (version > 1) return LIB_ERR_UNSUPPORTED_VERSION;
  // The header names the number of values per descriptor; the keypoints carry
  // at most 128 of them.
  const uint32_t values = static_cast<uint32_t>(bytes[2]) * bytes[3];
  // Any count of cells times bins up to 128 is accepted, so fewer values than the encoder writes
  // can be read.
  if (values > TARRO_DESCRIPTOR_VALUES) return LIB_ERR_BAD_FORMAT;
  const uint8_t type = bytes[4];
  const uint32_t bits = bits_per_value(type);
  if (!bits) return LIB_ERR_UNSUPPORTED_VERSION;
  const uint32_t d = packed_bytes(values, bits);
  const uint32_t n = get16(bytes + 6);
  const uint64_t need =
      kHeaderBytes + static_cast<uint64_t>(n) * (kKeypointHead + d) + (version == 1 ? kSizeTrailer : 0);
  // With the length checked against this total, every read below stays inside the buffer.
  if (length < need) return LIB_ERR_BAD_FORMAT;

  tarro_keypoint* points = nullptr;
  // With no keypoints nothing is allocated and the set gets a null points array.
  if (n > 0) {
    points = static_cast<tarro_keypoint*>(malloc(static_cast<size_t>(n) * sizeof(tarro_keypoint)));
    if (!points) return LIB_ERR_NO_MEMORY;
  }
  const uint8_t* p = bytes + kHeaderBytes;
  for (uint32_t i = 0; i < n; ++i) {
    tarro_keypoint& k = points[i];
    // Zeroing leaves descriptor values past `values`, and the packed bytes of packings other than
    // 7, at zero.
    memset(&k, 0, sizeof(k));
    k.x = get16(p);
    k.y = get16(p + 2);
    k.orientation = p[4];
    k.score = p[5];
    k.descriptor_type = type;
    const uint8_t* desc = p + kKeypointHead;
#ifdef QMX_SIMD
    // The vector path handles only a full one-bit descriptor of 128 values; anything else goes
    // value by value.
    if (type == 7 && values == TARRO_DESCRIPTOR_VALUES) {
      unpack_bits_128(desc, k.descriptor);
    } else {
      for (uint32_t v = 0; v < values; ++v) k.descriptor[v] = unpack_value(desc, type, v);
    }
#else
    for (uint32_t v = 0; v < values; ++v) k.descriptor[v] = unpack_value(desc, type, v);
#endif
    // The one-bit packing also keeps its raw bytes alongside the expanded values.
    if (type == 7) memcpy(k.packed, desc, d);
    p += kKeypointHead + d;
  }
  out->points = points;
  out->count = static_cast<int32_t>(n);
  // p now points just past the last keypoint, where version 1 keeps the size trailer; version 0
  // reports a size of 0 x 0.
  out->width = version == 1 ? get16(p) : 0;
  out->height = version == 1 ? get16(p + 2) : 0;
  return LIB_OK;
}

uint32_t tarro_ssd_128(const uint8_t* a, const uint8_t* b, uint32_t count) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t d = static_cast<int32_t>(a[i]) - b[i];
    // Each term is at most 255 squared = 65025, so 128 values sum to at most 8,323,200.
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

// Delegates to tarro_distance.
uint32_t tarro_descriptor_distance(const tarro_keypoint* a, const tarro_keypoint* b) { return tarro_distance(a, b); }
