// Block feature map and its bit-packed template 'M'.
//
// Each measurement plane is stored on its own cell grid (cells of s x s
// blocks), as the mean of the present blocks of each occupied cell quantised
// to n bits between the plane's minimum and maximum. The width is the bit
// length of the range (2^n > maximum - minimum), so a range that fits the
// width limit comes back exactly: the rule "2^n >= range" lost a level when
// the range was 2 or a power of two.
#include <cstdlib>
#include <cstring>

#include "lib_result.h"
#include "spectral_map.h"

namespace {

constexpr uint32_t kHeadBytes = 9;
constexpr uint32_t kPlaneHeadBits = 4 + 3 + 8 + 8;
constexpr uint32_t kTrailerBits = 32;

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

uint32_t bit_length(uint32_t v) {
  uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// Most significant bit first into a buffer sized beforehand.
struct bit_writer {
  uint8_t* out;
  uint64_t bit;  // bits written
  void put(uint32_t value, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
      if ((value >> i) & 1) out[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
      ++bit;
    }
  }
};

// Reads stop at the end of the given bytes: a template cut short fails
// instead of reading past it.
struct bit_reader {
  const uint8_t* in;
  uint64_t bits;  // available
  uint64_t bit;   // read
  // count <= 25: the bits needed lie within the four bytes from bit's byte.
  bool get(uint32_t count, uint32_t* value) {
    if (count > bits - bit) return false;
    const uint64_t first = bit >> 3, last = (bit + count + 7) >> 3;  // bytes touched, half-open
    uint32_t window = 0;
    if (first + 4 <= bits >> 3) {
      // Four whole bytes in the stream: those past the touched ones only
      // hold bits that the shifts below drop.
      window = static_cast<uint32_t>(in[first]) << 24 | static_cast<uint32_t>(in[first + 1]) << 16 |
               static_cast<uint32_t>(in[first + 2]) << 8 | in[first + 3];
    } else {
      for (uint64_t b = first; b < first + 4; ++b) window = (window << 8) | (b < last ? in[b] : 0u);
    }
    const uint32_t skip = static_cast<uint32_t>(bit & 7);
    *value = count ? (window << skip) >> (32 - count) : 0;
    bit += count;
    return true;
  }
};

// Reads of bits the stream is known to hold (counted beforehand), most
// significant first, from a 64-bit window refilled a byte at a time.
struct bit_window {
  explicit bit_window(const bit_reader& r) : in(r.in), end(r.bits >> 3), bit(r.bit), next(r.bit >> 3) {
    // The window holds the bits of the bytes before `next` from `bit` on.
    held = 0;
    have = 0;
    const uint32_t skip = static_cast<uint32_t>(bit & 7);
    if (skip && next < end) {
      held = in[next++] & (0xFFu >> skip);
      have = 8 - skip;
    }
  }
  // count <= 25
  uint32_t take(uint32_t count) {
    while (have < count && next < end) {
      held = held << 8 | in[next++];
      have += 8;
    }
    have -= count;
    bit += count;
    return static_cast<uint32_t>(held >> have) & ((1u << count) - 1);
  }
  const uint8_t* in;
  uint64_t end;   // bytes in the stream
  uint64_t bit;   // bits read
  uint64_t next;  // next byte to load
  uint64_t held;
  uint32_t have;  // bits held
};

// One plane quantised for writing: its cell grid, the cell means of the
// present blocks (in the scratch: count byte, 16-bit sum), width and bounds.
struct plane_code {
  uint32_t s, cell_rows, cell_cols, occupied;
  uint32_t n, minimum, maximum;
};

void plane_cells(const qmx_feature_map* map, uint32_t plane, uint32_t s, uint8_t* scratch, plane_code* code) {
  const uint32_t rows = map->block_rows, cols = map->block_cols;
  code->s = s;
  code->cell_rows = ceil_div(rows, s);
  code->cell_cols = ceil_div(cols, s);
  const uint32_t cells = code->cell_rows * code->cell_cols;
  memset(scratch, 0, 3 * static_cast<size_t>(cells));
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint8_t* b = qmx_feature_map_block(map, r, c);
      if (!b[QMX_FEATURE_PRESENCE]) continue;
      uint8_t* cell = scratch + 3 * ((r / s) * code->cell_cols + c / s);
      uint32_t sum = (cell[1] << 8 | cell[2]) + b[plane];
      cell[0]++;
      cell[1] = static_cast<uint8_t>(sum >> 8);
      cell[2] = static_cast<uint8_t>(sum);
    }
  }
  int32_t lo = 256, hi = -1;
  code->occupied = 0;
  for (uint32_t i = 0; i < cells; ++i) {
    uint8_t* cell = scratch + 3 * i;
    const uint32_t k = cell[0];
    if (!k) continue;
    const int32_t mean = static_cast<int32_t>(((cell[1] << 8 | cell[2]) + k / 2) / k);
    cell[1] = static_cast<uint8_t>(mean);  // the cell now holds its value
    ++code->occupied;
    if (mean < lo) lo = mean;
    if (mean > hi) hi = mean;
  }
  if (!code->occupied) {
    // An empty plane: width 1 and the bounds' starting values, masked.
    code->n = 1;
    code->minimum = 0;
    code->maximum = 255;
    return;
  }
  code->minimum = static_cast<uint32_t>(lo);
  code->maximum = static_cast<uint32_t>(hi);
  uint32_t g = bit_length(code->maximum - code->minimum);
  if (g < 1) g = 1;
  code->n = g;
}

uint32_t plane_bits(const plane_code& code) { return kPlaneHeadBits + code.occupied * code.n; }

void qmx_feature_map_encode_plane(const plane_code& code, const uint8_t* scratch, bit_writer* writer) {
  writer->put(code.n, 4);
  writer->put(code.s, 3);
  writer->put(code.minimum, 8);
  writer->put(code.maximum, 8);
  const uint32_t h = code.maximum - code.minimum;
  const uint32_t levels = (1u << code.n) - 1;
  for (uint32_t i = 0; i < code.cell_rows * code.cell_cols; ++i) {
    const uint8_t* cell = scratch + 3 * i;
    if (!cell[0]) continue;
    const uint32_t q = h ? (h / 2 + levels * (cell[1] - code.minimum)) / h : 0;
    writer->put(q & levels, code.n);
  }
}

// present: the map's count of present blocks (its cells when s is 1).
// One row of blocks against its cells of s blocks (the last cell may hold
// fewer): mark_cells sets occupied[cell] where one of the cell's blocks is
// present (b at the first block's presence byte), fill_cells gives every
// block its cell's value (b at the first block's byte of the plane). S: s
// when it is known at compile time (0: s as given), so that a cell's blocks
// unroll.
template <uint32_t S>
void mark_cells(const uint8_t* b, uint32_t cols, uint32_t s_given, uint8_t* occupied) {
  const uint32_t s = S ? S : s_given;
  uint32_t c = 0, cc = 0;
  for (; c + s <= cols; c += s, ++cc, b += s * QMX_FEATURE_BLOCK_BYTES) {
    uint8_t any = 0;
    for (uint32_t k = 0; k < s; ++k) any |= b[k * QMX_FEATURE_BLOCK_BYTES];
    occupied[cc] |= any != 0;
  }
  uint8_t any = 0;
  for (; c < cols; ++c, b += QMX_FEATURE_BLOCK_BYTES) any |= *b;
  if (c % s != 0) occupied[cc] |= any != 0;
}
template <uint32_t S>
void fill_cells(uint8_t* b, uint32_t cols, uint32_t s_given, const uint8_t* value) {
  const uint32_t s = S ? S : s_given;
  uint32_t c = 0, cc = 0;
  for (; c + s <= cols; c += s, ++cc, b += s * QMX_FEATURE_BLOCK_BYTES) {
    const uint8_t v = value[cc];
    for (uint32_t k = 0; k < s; ++k) b[k * QMX_FEATURE_BLOCK_BYTES] = v;
  }
  for (; c < cols; ++c, b += QMX_FEATURE_BLOCK_BYTES) *b = value[cc];
}

int qmx_feature_map_decode_plane(qmx_feature_map* map, bit_reader* reader, uint32_t plane, uint32_t present) {
  uint32_t n, s, lo, hi;
  if (!reader->get(4, &n) || !reader->get(3, &s) || !reader->get(8, &lo) || !reader->get(8, &hi)) {
    return LIB_ERR_BAD_FORMAT;
  }
  if (s == 0) return LIB_ERR_BAD_FORMAT;
  const uint32_t rows = map->block_rows, cols = map->block_cols;
  const uint32_t cell_rows = ceil_div(rows, s), cell_cols = ceil_div(cols, s);
  const int32_t m = (1 << n) - 1;
  const int32_t bottom = lo < hi ? static_cast<int32_t>(lo) : static_cast<int32_t>(hi);
  const int32_t top = lo < hi ? static_cast<int32_t>(hi) : static_cast<int32_t>(lo);
  auto code_value = [&](uint32_t q) {
    int32_t value = static_cast<int32_t>(lo);
    if (lo != hi && n != 0) {
      value += (m / 2 + static_cast<int32_t>(q) * (static_cast<int32_t>(hi) - static_cast<int32_t>(lo))) / m;
      if (value < bottom) value = bottom;
      if (value > top) value = top;
    }
    return value;
  };
  // The value of every code at once when the plane has more cells than
  // codes: one division per code instead of one per cell.
  uint8_t values[256];
  const bool coded = n <= 8 && (1u << n) <= cell_rows * cell_cols;
  if (coded)
    for (uint32_t q = 0; q < (1u << n); ++q) values[q] = static_cast<uint8_t>(code_value(q));
  // The next cell's value: its code from the window where the cell holds a
  // present block (within the stream: the caller counted them), else 0.
  auto next_value = [&](bit_window& window, bool occupied) -> uint8_t {
    if (!occupied) return 0;
    const uint32_t q = window.take(n);
    return static_cast<uint8_t>(coded ? values[q] : code_value(q));
  };
  uint8_t* const blocks = map->blocks;
  if (s == 1) {
    // A cell per block: the present blocks' codes in block order, all of
    // them within the stream (else the template is cut short), and 0 for
    // the others.
    if (static_cast<uint64_t>(present) * n > reader->bits - reader->bit) return LIB_ERR_BAD_FORMAT;
    bit_window window(*reader);
    uint8_t* b = blocks;
    for (uint32_t k = static_cast<uint32_t>(rows) * cols; k > 0; --k, b += QMX_FEATURE_BLOCK_BYTES)
      b[plane] = next_value(window, b[QMX_FEATURE_PRESENCE] != 0);
    reader->bit = window.bit;
    return LIB_OK;
  }
  // A row of cells at a time: which cells hold a present block, then their
  // codes (all of them within the stream, else the template is cut short),
  // then the blocks. Rows hold at most 255 cells.
  uint8_t occupied[256];
  for (uint32_t cr = 0; cr < cell_rows; ++cr) {
    const uint32_t r0 = cr * s, r1 = (cr + 1) * s < rows ? (cr + 1) * s : rows;
    uint32_t count = 0;
    memset(occupied, 0, cell_cols);
    // Cell by cell, s blocks each: a division per block would cost more
    // than the rest of the decoding.
    for (uint32_t r = r0; r < r1; ++r) {
      const uint8_t* b = blocks + static_cast<size_t>(r) * cols * QMX_FEATURE_BLOCK_BYTES + QMX_FEATURE_PRESENCE;
      if (s == 2) mark_cells<2>(b, cols, s, occupied);
      else if (s == 3) mark_cells<3>(b, cols, s, occupied);
      else mark_cells<0>(b, cols, s, occupied);
    }
    for (uint32_t cc = 0; cc < cell_cols; ++cc) count += occupied[cc];
    if (static_cast<uint64_t>(count) * n > reader->bits - reader->bit) return LIB_ERR_BAD_FORMAT;
    bit_window window(*reader);
    for (uint32_t cc = 0; cc < cell_cols; ++cc) occupied[cc] = next_value(window, occupied[cc] != 0);
    reader->bit = window.bit;
    for (uint32_t r = r0; r < r1; ++r) {
      uint8_t* b = blocks + static_cast<size_t>(r) * cols * QMX_FEATURE_BLOCK_BYTES + plane;
      if (s == 2) fill_cells<2>(b, cols, s, occupied);
      else if (s == 3) fill_cells<3>(b, cols, s, occupied);
      else fill_cells<0>(b, cols, s, occupied);
    }
  }
  return LIB_OK;
}

}  // namespace

extern "C" {

qmx_spectral_params qmx_spectral_default_params(void) {
  qmx_spectral_params p;
  p.block_step = 4;
  p.coarse = 0;
  p.min_variance = 16;
  p.longest_period = 4608;
  p.shortest_period = 1208;
  p.contrast_ceiling = 7000;
  p.contrast_floor = 500;
  const uint8_t widths[QMX_FEATURE_PLANES] = {8, 8, 6, 6, 4, 4};
  const uint8_t factors[QMX_FEATURE_PLANES] = {1, 1, 1, 2, 3, 3};
  memcpy(p.width, widths, sizeof widths);
  memcpy(p.subsampling, factors, sizeof factors);
  return p;
}

qmx_feature_map* qmx_feature_map_create(uint8_t block_rows, uint8_t block_cols, int32_t col_origin,
                                        int32_t row_origin) {
  const size_t blocks = static_cast<size_t>(block_rows) * block_cols * QMX_FEATURE_BLOCK_BYTES;
  auto* map = static_cast<qmx_feature_map*>(malloc(sizeof(qmx_feature_map) + blocks));
  if (!map) return nullptr;
  map->magic = QMX_FEATURE_MAP_MAGIC;
  map->version = 1;
  map->block_step = 0;
  map->block_rows = block_rows;
  map->block_cols = block_cols;
  map->row_origin = static_cast<uint8_t>(row_origin);
  map->col_origin = static_cast<uint8_t>(col_origin);
  map->plane_count = QMX_FEATURE_PLANES;
  map->blocks = reinterpret_cast<uint8_t*>(map + 1);
  memset(map->blocks, 0, blocks);
  return map;
}

void qmx_feature_map_delete(qmx_feature_map* map) { free(map); }

int qmx_feature_map_encode(const qmx_feature_map* map, uint8_t** data, uint16_t* length,
                           const qmx_spectral_params* params) {
  if (data) *data = nullptr;
  if (length) *length = 0;
  if (!map || !data || !length || !params) return LIB_ERR_UNSUPPORTED;
  for (uint32_t p = 0; p < QMX_FEATURE_PLANES; ++p) {
    if (params->subsampling[p] < 1 || params->subsampling[p] > 7) return LIB_ERR_BAD_SIZE;
  }
  const uint32_t blocks = static_cast<uint32_t>(map->block_rows) * map->block_cols;
  uint8_t* scratch = static_cast<uint8_t*>(malloc(blocks ? 3 * static_cast<size_t>(blocks) : 1));
  if (!scratch) return LIB_ERR_NO_MEMORY;
  // The stream's size from the widths each plane will be written with.
  plane_code codes[QMX_FEATURE_PLANES];
  uint64_t bits = blocks + kTrailerBits;
  for (uint32_t p = 0; p < QMX_FEATURE_PLANES; ++p) {
    plane_cells(map, p, params->subsampling[p], scratch, &codes[p]);
    if (codes[p].occupied && codes[p].n > params->width[p]) codes[p].n = params->width[p];
    bits += plane_bits(codes[p]);
  }
  const uint64_t bytes = kHeadBytes + (bits + 7) / 8;
  if (bytes > 0xFFFF) {
    free(scratch);
    return LIB_ERR_BAD_SIZE;
  }
  uint8_t* out = static_cast<uint8_t*>(malloc(bytes));
  if (!out) {
    free(scratch);
    return LIB_ERR_NO_MEMORY;
  }
  memset(out, 0, bytes);
  out[0] = static_cast<uint8_t>(map->magic >> 8);
  out[1] = static_cast<uint8_t>(map->magic);
  out[2] = map->version;
  out[3] = map->block_step;
  out[4] = map->block_rows;
  out[5] = map->block_cols;
  out[6] = map->row_origin;
  out[7] = map->col_origin;
  out[8] = map->plane_count;
  bit_writer writer{out + kHeadBytes, 0};
  for (uint32_t i = 0; i < blocks; ++i) writer.put(map->blocks[i * QMX_FEATURE_BLOCK_BYTES + QMX_FEATURE_PRESENCE] ? 1 : 0, 1);
  for (uint32_t p = 0; p < QMX_FEATURE_PLANES; ++p) {
    const uint32_t n = codes[p].n;
    plane_cells(map, p, params->subsampling[p], scratch, &codes[p]);
    codes[p].n = n;
    qmx_feature_map_encode_plane(codes[p], scratch, &writer);
  }
  // The 32 zero bits and the padding are already zero.
  free(scratch);
  *data = out;
  *length = static_cast<uint16_t>(bytes);
  return LIB_OK;
}

int qmx_feature_map_decode(const uint8_t* data, uint32_t length, qmx_feature_map** map) {
  if (!map) return LIB_ERR_UNSUPPORTED;
  *map = nullptr;
  if (!data || length < kHeadBytes) return LIB_ERR_BAD_FORMAT;
  if ((data[0] << 8 | data[1]) != QMX_FEATURE_MAP_MAGIC) return LIB_ERR_BAD_FORMAT;
  qmx_feature_map* m = qmx_feature_map_create(data[4], data[5], 0, 0);
  if (!m) return LIB_ERR_NO_MEMORY;
  m->version = data[2];
  m->block_step = data[3];
  m->row_origin = data[6];
  m->col_origin = data[7];
  m->plane_count = data[8];
  bit_reader reader{data + kHeadBytes, 8ull * (length - kHeadBytes), 0};
  const uint32_t blocks = static_cast<uint32_t>(m->block_rows) * m->block_cols;
  int rc = LIB_OK;
  uint32_t present = 0;
  if (blocks > reader.bits - reader.bit) {
    rc = LIB_ERR_BAD_FORMAT;
  } else {
    for (uint32_t i = 0; i < blocks; ++i, ++reader.bit) {
      const uint32_t bit = (reader.in[reader.bit >> 3] >> (7 - (reader.bit & 7))) & 1u;
      m->blocks[i * QMX_FEATURE_BLOCK_BYTES + QMX_FEATURE_PRESENCE] = static_cast<uint8_t>(bit);
      present += bit;
    }
  }
  // Six plane records whatever the plane-count byte says.
  for (uint32_t p = 0; p < QMX_FEATURE_PLANES && rc == LIB_OK; ++p) {
    rc = qmx_feature_map_decode_plane(m, &reader, p, present);
  }
  if (rc != LIB_OK) {
    qmx_feature_map_delete(m);
    return rc;
  }
  *map = m;
  return LIB_OK;
}

}  // extern "C"
