// Block feature map and template 'M'.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "spectral_map.h"
#include "spectral_test_util.h"
#include "tee/heap.h"

namespace {

using spectral_test::Bytes;

struct MapCase {
  std::string name;
  uint8_t rows, cols;
  double density;   // share of present blocks
  int lo[6], hi[6];  // value range per plane
  uint8_t widths[6];
  uint8_t factors[6];
  uint32_t seed;
};

qmx_feature_map* make_map(const MapCase& c) {
  qmx_feature_map* map = qmx_feature_map_create(c.rows, c.cols, -1, 2);
  map->block_step = 4;
  std::mt19937 rng(c.seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (uint32_t i = 0; i < static_cast<uint32_t>(c.rows) * c.cols; ++i) {
    uint8_t* b = map->blocks + i * 7;
    const bool present = u(rng) < c.density;
    for (int p = 0; p < 6; ++p) {
      std::uniform_int_distribution<int> v(c.lo[p], c.hi[p]);
      b[p] = static_cast<uint8_t>(v(rng));
    }
    b[6] = present ? 1 : 0;
  }
  return map;
}

qmx_spectral_params params_of(const MapCase& c) {
  qmx_spectral_params p = qmx_spectral_default_params();
  memcpy(p.width, c.widths, 6);
  memcpy(p.subsampling, c.factors, 6);
  return p;
}

Bytes encode(const qmx_feature_map* map, const qmx_spectral_params& p, int* rc = nullptr) {
  uint8_t* data = nullptr;
  uint16_t length = 0;
  int r = qmx_feature_map_encode(map, &data, &length, &p);
  if (rc) *rc = r;
  Bytes out(data, data + (data ? length : 0));
  tee_heap_free(data);
  return out;
}

std::vector<MapCase> map_cases() {
  const uint8_t def_w[6] = {8, 8, 6, 6, 4, 4}, def_s[6] = {1, 1, 1, 2, 3, 3};
  std::vector<MapCase> cases;
  auto add = [&](std::string name, uint8_t r, uint8_t c, double d, std::initializer_list<int> lo,
                 std::initializer_list<int> hi, const uint8_t* w, const uint8_t* s, uint32_t seed) {
    MapCase m{name, r, c, d, {}, {}, {}, {}, seed};
    std::copy(lo.begin(), lo.end(), m.lo);
    std::copy(hi.begin(), hi.end(), m.hi);
    memcpy(m.widths, w, 6);
    memcpy(m.factors, s, 6);
    cases.push_back(m);
  };
  const auto full_lo = {0, 0, 0, 0, 0, 0};
  const auto full_hi = {255, 255, 255, 255, 255, 255};
  add("defaults, half present", 16, 38, 0.5, full_lo, full_hi, def_w, def_s, 1);
  add("defaults, all present", 18, 20, 1.0, {0, 57, 0, 0, 0, 0}, {255, 217, 255, 255, 255, 255}, def_w, def_s, 2);
  add("sparse", 22, 28, 0.1, full_lo, full_hi, def_w, def_s, 3);
  add("empty", 12, 9, 0.0, full_lo, full_hi, def_w, def_s, 4);
  add("no blocks", 0, 7, 1.0, full_lo, full_hi, def_w, def_s, 5);
  add("one block", 1, 1, 1.0, full_lo, full_hi, def_w, def_s, 6);
  add("one value per plane", 9, 11, 0.7, {7, 100, 0, 255, 3, 40}, {7, 100, 0, 255, 3, 40}, def_w, def_s, 7);
  const uint8_t s3[6] = {3, 3, 3, 3, 3, 3};
  add("10 x 10 at 3", 10, 10, 0.3, full_lo, full_hi, def_w, s3, 8);
  // Ranges of 2, 4, 8 and 16 levels at widths that hold them exactly (the
  // old width rule lost a level on ranges of 2 and powers of two).
  const uint8_t w_exact[6] = {2, 3, 4, 5, 8, 1}, ones[6] = {1, 1, 1, 1, 1, 1};
  add("exact widths", 13, 17, 0.8, {10, 20, 30, 40, 0, 9}, {12, 24, 38, 56, 255, 10}, w_exact, ones, 9);
  const uint8_t w_small[6] = {1, 2, 3, 4, 5, 0}, s_mixed[6] = {7, 6, 5, 4, 2, 1};
  add("narrow widths, mixed cells", 15, 23, 0.6, full_lo, full_hi, w_small, s_mixed, 10);
  return cases;
}

TEST(SpectralMap, TemplatesMatchAnIndependentBitWriterAndReader) {
  std::string request;
  std::vector<std::string> names;
  for (const MapCase& c : map_cases()) {
    qmx_feature_map* map = make_map(c);
    qmx_spectral_params p = params_of(c);
    int rc;
    Bytes t = encode(map, p, &rc);
    ASSERT_EQ(rc, 0) << c.name;
    qmx_feature_map* back = nullptr;
    ASSERT_EQ(qmx_feature_map_decode(t.data(), static_cast<uint32_t>(t.size()), &back), 0) << c.name;
    const size_t blocks = static_cast<size_t>(c.rows) * c.cols * 7;
    std::string widths, factors;
    for (int i = 0; i < 6; ++i) {
      widths += (i ? "," : "") + std::to_string(c.widths[i]);
      factors += (i ? "," : "") + std::to_string(c.factors[i]);
    }
    const uint8_t head[9] = {0x5B, 0xDB, 1, 4, c.rows, c.cols, 2, 0xFF, 6};
    // A map without blocks sends "-" for its (empty) block fields.
    auto field = [](const uint8_t* q, size_t n) { return n ? spectral_test::hex(q, n) : std::string("-"); };
    request += std::to_string(c.rows) + " " + std::to_string(c.cols) + " " + spectral_test::hex(head, 9) + " " +
               widths + " " + factors + " " + field(map->blocks, blocks) + " " + spectral_test::hex(t) + " " +
               field(back->blocks, blocks) + "\n";
    names.push_back(c.name);
    EXPECT_EQ(back->magic, 0x5BDB);
    EXPECT_EQ(back->block_step, 4);
    EXPECT_EQ(back->row_origin, 2);
    EXPECT_EQ(back->col_origin, 0xFF);
    qmx_feature_map_delete(back);
    qmx_feature_map_delete(map);
  }
  std::vector<std::string> lines = spectral_test::run_reference("codec", request);
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "ok") << names[i];
}

TEST(SpectralMap, WorkedShapes) {
  // All blocks share each plane's value: width 1, minimum = maximum, one 0
  // bit per occupied cell, and the value comes back everywhere.
  qmx_feature_map* map = qmx_feature_map_create(2, 3, 0, 0);
  for (int i = 0; i < 6; ++i) {
    uint8_t* b = map->blocks + i * 7;
    for (int p = 0; p < 6; ++p) b[p] = static_cast<uint8_t>(50 + p);
    b[6] = 1;
  }
  qmx_spectral_params p = qmx_spectral_default_params();
  Bytes t = encode(map, p);
  // 6 presence bits, then per plane 23 head bits and one bit per cell
  // (cells: 6, 6, 6, 2, 2, 2), 32 zero bits: 6 + 138 + 24 + 32 = 200 bits.
  ASSERT_EQ(t.size(), 9u + 25u);
  EXPECT_EQ(t[9], 0xFC);  // presence 111111, then the first head's width 0001
  EXPECT_EQ(t[10], 0x49);  // 01 (width 0001 ends), subsampling 001, minimum 001...
  qmx_feature_map* back = nullptr;
  ASSERT_EQ(qmx_feature_map_decode(t.data(), static_cast<uint32_t>(t.size()), &back), 0);
  for (int i = 0; i < 6; ++i)
    for (int q = 0; q < 7; ++q) EXPECT_EQ(back->blocks[i * 7 + q], map->blocks[i * 7 + q]);
  qmx_feature_map_delete(back);
  qmx_feature_map_delete(map);

  // No present block: R x N zero bits, six heads {1, s, 0, 255}, 32 zero bits.
  map = qmx_feature_map_create(3, 5, 0, 0);
  t = encode(map, p);
  Bytes want(9 + (15 + 6 * 23 + 32 + 7) / 8, 0);
  const uint8_t head[9] = {0x5B, 0xDB, 1, 0, 3, 5, 0, 0, 6};
  memcpy(want.data(), head, 9);
  uint64_t bit = 15;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++bit)
      if ((v >> i) & 1) want[9 + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  };
  for (int plane = 0; plane < 6; ++plane) put(1, 4), put(p.subsampling[plane], 3), put(0, 8), put(255, 8);
  EXPECT_EQ(t, want);
  qmx_feature_map_delete(map);

  // Subsampling 3 on 10 x 10: a 4 x 4 cell grid; one present block makes its
  // cell occupied and every block of the cell decodes to the cell's mean.
  map = qmx_feature_map_create(10, 10, 0, 0);
  const int placed[4][3] = {{9, 6, 40}, {9, 8, 60}, {9, 9, 50}, {4, 4, 200}};
  for (const auto& b : placed) {
    qmx_feature_map_block(map, b[0], b[1])[0] = static_cast<uint8_t>(b[2]);
    qmx_feature_map_block(map, b[0], b[1])[6] = 1;
  }
  for (int i = 0; i < 6; ++i) p.subsampling[i] = 3;
  t = encode(map, p);
  ASSERT_EQ(qmx_feature_map_decode(t.data(), static_cast<uint32_t>(t.size()), &back), 0);
  // Cell (3, 2) is row 9, columns 6..8: the mean of 40 and 60 for all three
  // blocks; cell (3, 3) is column 9 alone.
  for (int col = 6; col <= 9; ++col) EXPECT_EQ(qmx_feature_map_block(back, 9, col)[0], 50) << col;
  EXPECT_EQ(qmx_feature_map_block(back, 3, 3)[0], 200);  // cell (1, 1): rows 3..5, columns 3..5
  EXPECT_EQ(qmx_feature_map_block(back, 5, 5)[0], 200);
  EXPECT_EQ(qmx_feature_map_block(back, 0, 0)[0], 0);  // empty cell
  EXPECT_EQ(qmx_feature_map_block(back, 5, 5)[6], 0);
  qmx_feature_map_delete(back);
  qmx_feature_map_delete(map);
}

TEST(SpectralMap, BrokenTemplatesAreRefusedWithNothingLeft) {
  MapCase c = map_cases()[0];
  qmx_feature_map* map = make_map(c);
  Bytes t = encode(map, params_of(c));
  qmx_feature_map_delete(map);
  const size_t live = tee_heap_live_count();
  qmx_feature_map* out = reinterpret_cast<qmx_feature_map*>(8);
  // Every cut of the stream short of its last value bit is refused; the
  // trailing zero bits are not needed to read it.
  size_t needed = 0;
  for (size_t n = 0; n < t.size(); ++n) {
    int rc = qmx_feature_map_decode(t.data(), static_cast<uint32_t>(n), &out);
    if (rc == 0) {
      needed = n;
      qmx_feature_map_delete(out);
      break;
    }
    EXPECT_EQ(rc, 3) << n;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_GE(needed, t.size() - 5);
  EXPECT_EQ(tee_heap_live_count(), live);
  Bytes bad = t;
  bad[1] = 0xDA;
  EXPECT_EQ(qmx_feature_map_decode(bad.data(), static_cast<uint32_t>(bad.size()), &out), 3);
  EXPECT_EQ(out, nullptr);
  // A plane head with subsampling 0 would divide by zero. The first head
  // follows the 608 presence bits: width in bits 608..611, subsampling in
  // 612..614.
  bad = t;
  const size_t sub_bit = 16 * 38 + 4;
  for (size_t b = sub_bit; b < sub_bit + 3; ++b) bad[9 + b / 8] &= static_cast<uint8_t>(~(0x80 >> (b % 8)));
  EXPECT_EQ(qmx_feature_map_decode(bad.data(), static_cast<uint32_t>(bad.size()), &out), 3);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qmx_feature_map_decode(nullptr, 20, &out), 3);
  EXPECT_EQ(qmx_feature_map_decode(t.data(), static_cast<uint32_t>(t.size()), nullptr), 1);
  EXPECT_EQ(tee_heap_live_count(), live);
}

TEST(SpectralMap, MapsWhoseTemplateCannotBeWrittenAreRefused) {
  qmx_spectral_params p = qmx_spectral_default_params();
  uint8_t* data = reinterpret_cast<uint8_t*>(8);
  uint16_t length = 7;
  // 130 x 130 blocks at 8 bits a value and no subsampling: about 102 kB, more
  // than the 16-bit length can state (and beyond the 6RN + 2057 bytes the
  // first sizing rule gave).
  qmx_feature_map* big = qmx_feature_map_create(130, 130, 0, 0);
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < 130u * 130u; ++i) {
    for (int q = 0; q < 6; ++q) big->blocks[i * 7 + q] = static_cast<uint8_t>(rng());
    big->blocks[i * 7 + 6] = 1;
  }
  for (int i = 0; i < 6; ++i) p.width[i] = 8, p.subsampling[i] = 1;
  EXPECT_EQ(qmx_feature_map_encode(big, &data, &length, &p), 14);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0);
  // With the default widths and cells the same map fits.
  p = qmx_spectral_default_params();
  ASSERT_EQ(qmx_feature_map_encode(big, &data, &length, &p), 0);
  tee_heap_free(data);
  // The subsampling field holds 1..7.
  for (uint8_t s : {0, 8}) {
    p.subsampling[4] = s;
    EXPECT_EQ(qmx_feature_map_encode(big, &data, &length, &p), 14) << int(s);
    EXPECT_EQ(data, nullptr);
  }
  qmx_feature_map_delete(big);
}

TEST(SpectralMap, OutOfMemoryLeavesNothing) {
  MapCase c = map_cases()[1];
  qmx_feature_map* map = make_map(c);
  qmx_spectral_params p = params_of(c);
  Bytes t = encode(map, p);
  uint8_t* data = nullptr;
  uint16_t length = 0;
  qmx_feature_map* out = nullptr;
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        data = reinterpret_cast<uint8_t*>(8);
        length = 7;
        return qmx_feature_map_encode(map, &data, &length, &p);
      },
      [&](int n, int rc) {
        EXPECT_EQ(rc, 9) << n;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0);
      },
      [&] {
        if (data != reinterpret_cast<uint8_t*>(8)) tee_heap_free(data);
        data = nullptr;
      });
  EXPECT_EQ(failures, 2);
  failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_feature_map_decode(t.data(), static_cast<uint32_t>(t.size()), &out); },
      [&](int n, int rc) {
        EXPECT_EQ(rc, 9) << n;
        EXPECT_EQ(out, nullptr);
      },
      [&] {
        qmx_feature_map_delete(out);
        out = nullptr;
      });
  EXPECT_EQ(failures, 1);
  qmx_feature_map_delete(map);
}

}  // namespace
