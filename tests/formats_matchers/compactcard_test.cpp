// The ISO compact card: worked cases, unit conversion and range, the
// proprietary object, normalisation of a container, malformed cards and the
// out-of-memory paths of every writer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_format_codes.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "formats_test_util.h"
#include "tee/heap.h"
#include "test_support.h"

using namespace fmt_test;

namespace {

using Card = SizedBuf;

// Value of the object at the path inside the 7F2E root, or empty.
std::vector<uint8_t> object(const Card& c, std::initializer_list<uint16_t> path) {
  // The path is copied because qmx_cc_read_tag takes a pointer and a count. Any read failure, a
  // missing tag included, gives an empty vector, so an absent object looks the same as an empty
  // one here.
  std::vector<uint16_t> p(path);
  tlv_element e{};
  if (qmx_cc_read_tag(c.buf.p, c.length, p.data(), static_cast<uint32_t>(p.size()), &e) != 0) return {};
  return std::vector<uint8_t>(e.value, e.value + e.length);
}

// has() tells an absent object from an empty one, which object() cannot.
bool has(const Card& c, std::initializer_list<uint16_t> path) {
  std::vector<uint16_t> p(path);
  tlv_element e{};
  return qmx_cc_read_tag(c.buf.p, c.length, p.data(), static_cast<uint32_t>(p.size()), &e) == 0;
}

// Tags of the root's direct children, in order.
std::vector<uint16_t> children(const uint8_t* buf, uint32_t length) {
  tlv_element root{};
  // Here tlv_read_validate reports failure with 0, the opposite of qmx_cc_read_tag, where 0 means
  // success.
  if (tlv_read_validate(buf, &root, length) == 0) return {};
  return children_of(root.value, root.length);
}

// Spreads n minutiae evenly from x0 to x1 on one row. n must be at least 2 because of the division
// by n - 1; for example, n = 9 over 500..900 gives steps of 50.
qmx_minutiastruct with_x_range(int n, int x0, int x1, int y = 100) {
  qmx_minutiastruct ms = make_minutiae(n, 5, 1000, 600);
  for (int i = 0; i < n; ++i) {
    ms.minutiae[i].x = static_cast<int16_t>(x0 + (x1 - x0) * i / (n - 1));
    ms.minutiae[i].y = static_cast<int16_t>(y);
  }
  return ms;
}

}  // namespace

TEST(CompactCard, LayoutsOfBothVersionsAndTheMinutiaeLimit) {
  qmx_minutiastruct ms = make_minutiae(200, 3, 400, 400);
  Card v2, v3;
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, v2.buf.out(), &v2.length), 0);
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, v3.buf.out(), &v3.length), 0);
  // 384 bytes at 3 bytes a minutia is 128, the most a card holds even though the record has 200.
  EXPECT_EQ(object(v2, {0xA1, 0x90}).size(), 384u);  // 128 minutiae
  EXPECT_EQ(object(v3, {0x81}).size(), 384u);
  EXPECT_EQ(children(v2.buf.p, v2.length), (std::vector<uint16_t>{0xA1}));
  EXPECT_EQ(children(v3.buf.p, v3.length), (std::vector<uint16_t>{0x81}));
  // The length is reported only when the buffer holds the whole card; one byte short gives 0.
  EXPECT_EQ(qmx_iso19794_2_compact_card_get_length(v2.buf.p, v2.length), v2.length);
  EXPECT_EQ(qmx_iso19794_2_compact_card_get_length(v2.buf.p, v2.length - 1), 0u);
  // max limits too; the record's first minutiae are the ones kept.
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard(&ms, 20, v2.buf.out(), &v2.length), 0);
  const std::vector<uint8_t> m = object(v2, {0xA1, 0x90});
  ASSERT_EQ(m.size(), 60u);
  // Pixels become card units by x * 800 / 197, then adding 4 and dividing by 8 rounds to the
  // nearest unit. For example, x = 197 gives 800, then 804 / 8 = 100.
  EXPECT_EQ(m[0], (ms.minutiae[0].x * 800 / 197 + 4) / 8);
  EXPECT_EQ(m[1], (ms.minutiae[0].y * 800 / 197 + 4) / 8);
  // A maximum of -1 still succeeds, but it leaves the minutiae object empty.
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, -1, v3.buf.out(), &v3.length), 0);
  EXPECT_TRUE(object(v3, {0x81}).empty());
}

TEST(CompactCard, ShiftsAndRangeOfCoordinates) {
  // 500..900 pixels (spread 400): shift 408, card values 47..250.
  qmx_minutiastruct ms = with_x_range(9, 500, 900);
  Card c;
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, c.buf.out(), &c.length), 0);
  std::vector<uint8_t> m = object(c, {0x81});
  // 27 bytes are 9 minutiae; m[24] is the x of the last one.
  ASSERT_EQ(m.size(), 27u);
  EXPECT_EQ(m[0], 47);
  EXPECT_EQ(m[24], 250);
  EXPECT_EQ(m[1], (100 * 800 / 197 + 4) / 8);  // y needs no shift

  // 100..700 pixels (spread 600): no shift; coordinates past the card's
  // range are left out instead of wrapping (600 pixels would be 305 -> 49).
  ms = with_x_range(7, 100, 700);  // 100, 200, ..., 700
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, c.buf.out(), &c.length), 0);
  m = object(c, {0x81});
  ASSERT_EQ(m.size(), 5u * 3);  // 600 and 700 left out
  // The five kept minutiae keep their order; 500 pixels gives 2030, then (2030 + 4) / 8 = 254.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(m[3 * i], ((100 + 100 * static_cast<int>(i)) * 800 / 197 + 4) / 8);
  // 503 gives 2042 and (2042 + 4) / 8 = 255. 504 gives 2046 and then 256, which no longer fits a
  // byte.
  ms.minutiae[0].x = 503;  // the largest that still fits: 255
  ms.minutiae[1].x = 504;
  // A maximum of 2 limits the card to these two minutiae, so the shift is worked out from their
  // spread alone.
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 2, c.buf.out(), &c.length), 0);
  m = object(c, {0x81});
  ASSERT_EQ(m.size(), 6u);  // 503 and 504: spread 1, shift 12
  // 491 gives 1993, then (1993 + 4) / 8 = 249.
  EXPECT_EQ(m[0], (491 * 800 / 197 + 4) / 8);
}

TEST(CompactCard, DirectionsAndUnitsBackToPixels) {
  qmx_minutiastruct ms = make_minutiae(4, 1, 300, 300);
  // The direction code on the card is (d + 2) >> 2 in 6 bits. 253 gives 255 >> 2 = 63. 254 and 255
  // give 64, which wraps to 0.
  const uint8_t dirs[4] = {253, 254, 255, 1};
  for (int i = 0; i < 4; ++i) {
    ms.minutiae[i].direction = dirs[i];
    ms.minutiae[i].type = static_cast<uint8_t>(i % 3);
  }
  Card c;
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, c.buf.out(), &c.length), 0);
  std::vector<uint8_t> m = object(c, {0xA1, 0x90});
  ASSERT_EQ(m.size(), 12u);
  EXPECT_EQ(m[2] & 63, 63);
  EXPECT_EQ(m[5] & 63, 0);
  EXPECT_EQ(m[8] & 63, 0);
  EXPECT_EQ(m[11] & 63, 0);  // (1 + 2) >> 2
  // The top two bits of the third byte carry the minutia type.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m[3 * i + 2] >> 6, i % 3);

  // A card minutia at (100, 50) in 0.1 mm reads back as (197, 99) pixels.
  const uint8_t card[] = {0x7F, 0x2E, 0x05, 0x81, 0x03, 100, 50, 0x40 | 63};
  qmx_minutiastruct back;
  ASSERT_EQ(qmx_convert_iso_compactcard_to_minutiastruct(card, sizeof(card), &back), 0);
  ASSERT_EQ(back.count, 1);
  EXPECT_EQ(back.minutiae[0].x, 197);
  EXPECT_EQ(back.minutiae[0].y, 99);
  // Direction code 63 comes back as 252, four times the code.
  EXPECT_EQ(back.minutiae[0].direction, 252);
  EXPECT_EQ(back.minutiae[0].type, 1);
  EXPECT_EQ(back.minutiae[0].quality, 0);
  // Here the size is derived from the minutiae, one past the largest x (197) and y (99).
  EXPECT_EQ(back.width, 198);
  EXPECT_EQ(back.height, 100);
  EXPECT_EQ(back.product_id, QMX_PRODUCT_UNKNOWN);
  // No minutiae: a 2 x 2 image.
  const uint8_t empty[] = {0x7F, 0x2E, 0x04, 0xA1, 0x02, 0x90, 0x00};
  ASSERT_EQ(qmx_convert_iso_compactcard_to_minutiastruct(empty, sizeof(empty), &back), 0);
  EXPECT_EQ(back.count, 0);
  EXPECT_EQ(back.width, 2);
  EXPECT_EQ(back.height, 2);
}

TEST(CompactCard, RoundTripThroughTheCardKeepsMinutiaeWithinRounding) {
  for (int version : {2, 3}) {
    qmx_minutiastruct ms = make_minutiae(60, static_cast<uint32_t>(version), 480, 480);
    Card c;
    ASSERT_EQ(version == 2 ? qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, c.buf.out(), &c.length)
                           : qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, c.buf.out(), &c.length), 0);
    qmx_minutiastruct back;
    ASSERT_EQ(qmx_convert_iso_compactcard_to_minutiastruct(c.buf.p, c.length, &back), 0);
    ASSERT_EQ(back.count, 60);
    for (int i = 0; i < 60; ++i) {
      EXPECT_LE(std::abs(back.minutiae[i].x - ms.minutiae[i].x), 1) << i;
      EXPECT_LE(std::abs(back.minutiae[i].y - ms.minutiae[i].y), 1) << i;
      // Adding 384, taking the result modulo 256 and subtracting 128 maps the difference into
      // -128..127, so 0 against 254 counts as 2. The tolerance of 2 matches a code with steps of
      // 4.
      EXPECT_LE(std::abs((back.minutiae[i].direction - ms.minutiae[i].direction + 384) % 256 - 128), 2) << i;
      EXPECT_EQ(back.minutiae[i].type, ms.minutiae[i].type);
    }
    for (int v : {2, 3}) {
      HeapBuf rec;
      ASSERT_EQ(v == 2 ? qmx_convert_iso_compactcard_to_standard_v2(c.buf.p, c.length, rec.out())
                       : qmx_convert_iso_compactcard_to_standard_v3(c.buf.p, c.length, rec.out()), 0);
      EXPECT_EQ(qmx_is_iso19794_2(rec.p, qmx_iso19794_2_get_length(rec.p)), 0);
      // Byte 5 of the record holds the version digit of whichever converter was used.
      EXPECT_EQ(rec.p[5], v == 2 ? '2' : '3');
    }
  }
}

TEST(CompactCard, CoresDeltasAndCellsTravelBothWays) {
  qmx_minutiastruct ms = with_x_range(5, 520, 900, 200);  // x shift 408
  qmx_ref_points cores{}, deltas{};
  cores.count = 2;
  cores.points[0] = {300, 700, {33, 0, 0}, 0, 1};
  // After the shift of 408, x 100 would be negative, so this core is dropped and the count byte
  // below reads 1.
  cores.points[1] = {300, 100, {0, 0, 0}, 0, 0};  // left of the shifted range: left out
  deltas.count = 1;
  deltas.points[0] = {250, 600, {1, 2, 3}, 0, 1};
  std::vector<uint8_t> qv(84 * 50, 77);
  qmx_quality_field q{};
  q.values = qv.data();
  q.cells_across = 84;
  q.cells_down = 50;
  q.cell_width = q.cell_height = 12;
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    HeapBuf rec;
    ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out())
                           : qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
    ASSERT_EQ(qmx_iso19794_2_extend_ref_points(&rec.p, &cores, &deltas), 0);
    ASSERT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 2), 0);
    Card c;
    ASSERT_EQ(qmx_convert_iso_standard_to_compactcard(rec.p, qmx_iso19794_2_get_length(rec.p), 255, c.buf.out(), &c.length), 0);
    auto path = [&](uint16_t tag) { return version == 2 ? object(c, {0xA1, tag}) : object(c, {tag}); };
    const std::vector<uint8_t> c92 = path(0x92), c93 = path(0x93), c94 = path(0x94);
    // The object is a count byte followed by 5 bytes for the one core: x with 0x4000 set, y, and
    // the angle 33.
    ASSERT_EQ(c92.size(), 1u + 5);
    EXPECT_EQ(c92[0], 1);
    // 700 - 408 = 292 gives 1185, then (1185 + 4) >> 3 = 148. y 300 gives 1218, then 152.
    const int cx = ((700 - 408) * 800 / 197 + 4) >> 3, cy = (300 * 800 / 197 + 4) >> 3;
    EXPECT_EQ(be16(&c92[1]), 0x4000 | cx);
    EXPECT_EQ(be16(&c92[3]), cy);
    EXPECT_EQ(c92[5], 33);
    // One delta takes 7 bytes after its count; its angles 1, 2 and 3 fill bytes 5 to 7.
    ASSERT_EQ(c93.size(), 1u + 7);
    EXPECT_EQ(c93[5], 1);
    EXPECT_EQ(c93[7], 3);
    ASSERT_GE(c94.size(), 4u);
    // Byte 0 is 1970 divided by the cell size (164). Bytes 1 and 2 are the ceilings of 1000 / 12
    // and 600 / 12 (84 and 50). Byte 3 is the bit depth of 2. The cell values follow, 8400 bits
    // packed into 1050 bytes.
    EXPECT_EQ(c94[0], 1970 / 12);
    EXPECT_EQ(c94[1], (1000 + 11) / 12);
    EXPECT_EQ(c94[2], (600 + 11) / 12);
    EXPECT_EQ(c94[3], 2);
    EXPECT_EQ(c94.size(), 4u + (84 * 50 * 2 + 7) / 8);

    HeapBuf back;
    ASSERT_EQ(version == 2 ? qmx_convert_iso_compactcard_to_standard_v2(c.buf.p, c.length, back.out())
                           : qmx_convert_iso_compactcard_to_standard_v3(c.buf.p, c.length, back.out()), 0);
    const uint32_t n = qmx_iso19794_2_get_length(back.p);
    ASSERT_EQ(qmx_is_iso19794_2(back.p, n), 0);
    qmx_ref_points c2{}, d2{};
    ASSERT_EQ(qmx_iso19794_2_to_ref_points(back.p, n, &c2, &d2), 0);
    ASSERT_EQ(c2.count, 1);
    EXPECT_NEAR(c2.points[0].x, 700 - 408, 1);
    EXPECT_NEAR(c2.points[0].y, 300, 1);
    ASSERT_EQ(d2.count, 1);
    EXPECT_EQ(d2.points[0].angle[2], 3);
    qmx_quality_field q2{};
    ASSERT_EQ(qmx_iso19794_2_to_quality_field(back.p, n, &q2), 0);
    // Reading back, 1970 / 164 gives a cell size of 12 again.
    EXPECT_EQ(q2.cell_width, 1970 / (1970 / 12));
    EXPECT_EQ(q2.cells_across, 84);
    EXPECT_EQ(q2.cells_down, 50);
    EXPECT_EQ(q2.values[0], 99);  // 77 at 2 bits: code 3
    // The caller owns the values array that qmx_iso19794_2_to_quality_field returns.
    tee_heap_free(q2.values);
    qmx_minutiastruct m2;
    ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(back.p, n, &m2), 0);
    EXPECT_EQ(m2.width, 84 * 12);  // from the cells
  }
}

TEST(CompactCard, ProprietaryObjectOneBytePerMinutiaOnTheCard) {
  qmx_minutiastruct ms = make_minutiae(3, 1, 300, 300);
  ms.minutiae[0].quality = 50;
  ms.minutiae[0].attribute = 7;
  ms.minutiae[1].quality = 100;  // 16 would not fit the nibble: clamped to 15
  ms.minutiae[1].attribute = 0x13;
  ms.minutiae[2].quality = 0;
  ms.minutiae[2].attribute = 0;
  Card c;
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, c.buf.out(), &c.length), 0);
  ASSERT_EQ(qmx_iso_compactcard_extend_proprietary_data(&c.buf.p, &ms, &c.length), 0);
  EXPECT_EQ(children(c.buf.p, c.length), (std::vector<uint16_t>{0x81, 0x82}));  // only 81: stays at the root
  // Quality 100 is clamped to the 4-bit maximum before it is packed with the attribute.
  EXPECT_EQ(object(c, {0x82}), (std::vector<uint8_t>{0x98, 0xEC, 0x15, 0xE1, 0x87, 0xF3, 0x00}));
  tlv_element e{};
  // The same object is found as extended data at index 0 under tag 0x82.
  EXPECT_EQ(qmx_cc_read_extended_data(c.buf.p, c.length, 0, 0x82, &e), 0);

  // A version-3 card with 81 and 92: both move into a new A1.
  HeapBuf rec;
  qmx_ref_points cores{};
  cores.count = 1;
  cores.points[0] = {10, 10, {0, 0, 0}, 0, 0};
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_ref_points(&rec.p, &cores, nullptr), 0);
  ASSERT_EQ(qmx_convert_iso_v3_standard_to_compactcard(rec.p, qmx_iso19794_2_get_length(rec.p), 255, c.buf.out(), &c.length), 0);
  EXPECT_EQ(children(c.buf.p, c.length), (std::vector<uint16_t>{0x81, 0x92}));
  ASSERT_EQ(qmx_iso_compactcard_extend_proprietary_data(&c.buf.p, &ms, &c.length), 0);
  EXPECT_EQ(children(c.buf.p, c.length), (std::vector<uint16_t>{0xA1, 0x82}));
  EXPECT_TRUE(has(c, {0xA1, 0x81}));
  EXPECT_TRUE(has(c, {0xA1, 0x92}));

  // Minutiae left out of the card, and more than 128 in the record: the
  // object follows the card, one byte per minutia on it.
  qmx_minutiastruct big = make_minutiae(200, 7, 400, 400);
  for (int i = 0; i < 200; ++i) big.minutiae[i].attribute = static_cast<uint8_t>(i & 15);
  big.minutiae[0].x = 1000;  // spread > 492: no shift, and 1000 does not fit
  big.minutiae[2].x = 990;
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v2(&big, 255, c.buf.out(), &c.length), 0);
  // 126 is 128 - 2. The 128-minutia limit is counted over the record's first 128, and minutiae 0
  // and 2 are then dropped; the last check below shows that the final byte belongs to minutia 127.
  ASSERT_EQ(object(c, {0xA1, 0x90}).size(), 126u * 3);
  ASSERT_EQ(qmx_iso_compactcard_extend_proprietary_data(&c.buf.p, &big, &c.length), 0);
  const std::vector<uint8_t> p = object(c, {0x82});
  // 4 leading bytes, then one byte for each minutia that is on the card.
  ASSERT_EQ(p.size(), 4u + 126);
  EXPECT_EQ(p[4] & 15, 1);   // minutia 1
  EXPECT_EQ(p[5] & 15, 3);   // minutia 3 (2 is left out)
  EXPECT_EQ(p[4 + 125] & 15, 127 & 15);
  EXPECT_EQ(children(c.buf.p, c.length), (std::vector<uint16_t>{0xA1, 0x82}));

  // Not a card: refused, buffer untouched.
  uint8_t* not_card = static_cast<uint8_t*>(tee_heap_malloc(4));
  memcpy(not_card, "\x30\x02\x81\x00", 4);
  uint32_t len = 4;
  uint8_t* before = not_card;
  EXPECT_EQ(qmx_iso_compactcard_extend_proprietary_data(&not_card, &ms, &len), QMX_FMT_NOT_RECORD);
  EXPECT_EQ(not_card, before);
  tee_heap_free(not_card);
}

TEST(CompactCard, MalformedCardsAndRecordsAreRefused) {
  qmx_minutiastruct back;
  HeapBuf rec;
  struct Case {
    const char* what;
    std::vector<uint8_t> card;
  } cases[] = {
      {"not 7F2E", {0x7F, 0x2D, 0x05, 0x81, 0x03, 1, 2, 3}},
      {"no minutiae object", {0x7F, 0x2E, 0x03, 0x92, 0x01, 0x00}},
      {"minutiae not whole", {0x7F, 0x2E, 0x04, 0x81, 0x02, 1, 2}},
      {"root runs past the buffer", {0x7F, 0x2E, 0x09, 0x81, 0x03, 1, 2, 3}},
      {"cells of size zero", {0x7F, 0x2E, 0x0D, 0x81, 0x03, 1, 2, 3, 0x94, 0x06, 0, 1, 1, 8, 0, 0}},
      {"cells deeper than 8 bits", {0x7F, 0x2E, 0x0D, 0x81, 0x03, 1, 2, 3, 0x94, 0x06, 164, 1, 1, 9, 0, 0}},
      {"cells short", {0x7F, 0x2E, 0x0C, 0x81, 0x03, 1, 2, 3, 0x94, 0x05, 164, 4, 4, 8, 0}},
      {"core runs past its object", {0x7F, 0x2E, 0x0B, 0x81, 0x03, 1, 2, 3, 0x92, 0x04, 1, 0x40, 1, 0}},
  };
  // Every malformed case must be refused by both readers, and the standard output must stay null.
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_convert_iso_compactcard_to_minutiastruct(c.card.data(), static_cast<uint32_t>(c.card.size()), &back),
              QMX_FMT_NOT_RECORD) << c.what;
    EXPECT_EQ(qmx_convert_iso_compactcard_to_standard_v3(c.card.data(), static_cast<uint32_t>(c.card.size()), rec.out()),
              QMX_FMT_NOT_RECORD) << c.what;
    EXPECT_EQ(rec.p, nullptr);
  }
  // 94 with cells of 12 pixels reads back as cells of 12.
  const uint8_t ok[] = {0x7F, 0x2E, 0x0C, 0x81, 0x03, 1, 2, 3, 0x94, 0x05, 164, 1, 1, 8, 50};
  ASSERT_EQ(qmx_convert_iso_compactcard_to_minutiastruct(ok, sizeof(ok), &back), 0);
  // One cell of 1970 / 164 = 12 pixels across gives a width of 12.
  EXPECT_EQ(back.width, 12);

  // Records: more than one finger view or representation, zero cell size, cells
  // that do not fit the card, a record that is not a record.
  qmx_minutiastruct ms = make_minutiae(5, 1, 300, 300);
  Card c;
  HeapBuf v2, v3;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, v2.out()), 0);
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, v3.out()), 0);
  std::vector<uint8_t> bad = v2.bytes(qmx_iso19794_2_get_length(v2.p));
  bad[22] = 2;
  EXPECT_EQ(qmx_convert_iso_v2_standard_to_compactcard(bad.data(), static_cast<uint32_t>(bad.size()), 255, c.buf.out(), &c.length), QMX_FMT_NOT_RECORD);
  bad = v3.bytes(qmx_iso19794_2_get_length(v3.p));
  bad[13] = 2;
  EXPECT_EQ(qmx_convert_iso_v3_standard_to_compactcard(bad.data(), static_cast<uint32_t>(bad.size()), 255, c.buf.out(), &c.length), QMX_FMT_NOT_RECORD);
  // A version-3 record is refused by the version-2 converter.
  EXPECT_EQ(qmx_convert_iso_v2_standard_to_compactcard(v3.p, qmx_iso19794_2_get_length(v3.p), 255, c.buf.out(), &c.length), QMX_FMT_NOT_RECORD);
  // 40 bytes cut the record short of its real length.
  EXPECT_EQ(qmx_convert_iso_standard_to_compactcard(v3.p, 40, 255, c.buf.out(), &c.length), QMX_FMT_NOT_RECORD);
  std::vector<uint8_t> qv(25 * 25, 10);
  qmx_quality_field q{};
  q.values = qv.data();
  q.cells_across = q.cells_down = 25;
  q.cell_width = q.cell_height = 7;  // 1970 / 7 = 281 does not fit the cell object's byte
  ASSERT_EQ(qmx_iso19794_2_extend_zonal_quality(&v2.p, &q, 4), 0);
  EXPECT_EQ(qmx_convert_iso_standard_to_compactcard(v2.p, qmx_iso19794_2_get_length(v2.p), 255, c.buf.out(), &c.length), QMX_FMT_NOT_RECORD);
  // A refused conversion leaves the card pointer null.
  EXPECT_EQ(c.buf.p, nullptr);
}

TEST(CompactCard, NormalisationShiftsByWholeBlocksAndCropsTheFields) {
  qmx_template_container* c = qmx_template_container_alloc();
  ASSERT_NE(c, nullptr);
  qmx_minutiastruct& ms = c->minutiae;
  ms = with_x_range(5, 500, 900, 300);
  ms.width = 1000;
  ms.height = 600;
  c->cores.count = 1;
  c->cores.points[0] = {310, 700, {0, 0, 0}, 0, 0};
  const uint8_t down = 50, across = 84;
  for (qmx_block_field* f : {&c->orientation, &c->frequency}) {
    f->blocks_down = down;
    f->blocks_across = across;
    f->block_size = 12;
    // Each field has 50 x 84 coarse values and nine times as many fine values. A coarse value is
    // its column index, and a fine value is its column within a row of 3 * across.
    f->values = static_cast<uint8_t*>(tee_heap_malloc(down * across));
    f->fine_values = static_cast<uint8_t*>(tee_heap_malloc(9 * down * across));
    for (int i = 0; i < down * across; ++i) f->values[i] = static_cast<uint8_t>(i % across);
    for (int i = 0; i < 9 * down * across; ++i) f->fine_values[i] = static_cast<uint8_t>(i % (3 * across));
  }
  // Out of memory: nothing changes.
  const qmx_template_container before = *c;
  fp::test::sweep_allocation_failures([&] { return qmx_normalize_for_isocc(c); },
                                      [&](int, int rc) {
                                        EXPECT_EQ(rc, LIB_ERR_NO_MEMORY);
                                        EXPECT_EQ(memcmp(&before, c, sizeof(before)), 0) << "a failed run changed it";
                                      });
  // The sweep's last run succeeded: (900 - 492) / 12 + 1 = 35 block columns.
  EXPECT_EQ(ms.minutiae[0].x, 500 - 420);
  EXPECT_EQ(ms.minutiae[4].x, 900 - 420);
  EXPECT_EQ(ms.minutiae[0].y, 300);
  EXPECT_EQ(ms.width, 1000 - 420);
  EXPECT_EQ(ms.height, 600);
  EXPECT_EQ(c->cores.points[0].x, 700 - 420);
  EXPECT_EQ(c->orientation.blocks_across, across - 35);
  EXPECT_EQ(c->orientation.blocks_down, down);
  // 35 dropped block columns make the first kept coarse value 35. For the fine values it is 3 * 35
  // = 105, and each cropped fine row now holds 3 * (across - 35) values.
  EXPECT_EQ(c->orientation.values[0], 35);
  EXPECT_EQ(c->frequency.fine_values[0], 105);  // the fine field loses three columns a block
  EXPECT_EQ(c->frequency.fine_values[3 * (across - 35)], 105);
  Card card;
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, card.buf.out(), &card.length), 0);
  // All 5 minutiae fit after normalisation: 15 bytes.
  EXPECT_EQ(object(card, {0x81}).size(), 15u);
  // Within range already: nothing to do.
  const qmx_template_container now = *c;
  EXPECT_EQ(qmx_normalize_for_isocc(c), 0);
  EXPECT_EQ(memcmp(&now, c, sizeof(now)), 0);
  qmx_template_container_free(c);
}

TEST(FormatsOutOfMemory, CompactCardWriters) {
  qmx_minutiastruct ms = make_minutiae(30, 4, 300, 300);
  qmx_ref_points cores{};
  cores.count = 1;
  cores.points[0] = {5, 5, {1, 0, 0}, 0, 1};
  std::vector<uint8_t> qv(25 * 25, 60);
  qmx_quality_field q{};
  q.values = qv.data();
  q.cells_across = q.cells_down = 25;
  q.cell_width = q.cell_height = 12;
  for (int version : {2, 3}) {
    HeapBuf rec;
    ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out())
                           : qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
    // The same core list is passed as both cores and deltas.
    ASSERT_EQ(qmx_iso19794_2_extend_ref_points(&rec.p, &cores, &cores), 0);
    ASSERT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 3), 0);
    // card starts at a dummy address and len at 7, so a failed run that wrote either one is
    // caught. reset frees only a buffer that a successful run allocated.
    uint8_t* card = reinterpret_cast<uint8_t*>(0x1);
    uint32_t len = 7;
    auto reset = [&] {
      if (card != reinterpret_cast<uint8_t*>(0x1)) tee_heap_free(card);
      card = reinterpret_cast<uint8_t*>(0x1);
      len = 7;
    };
    auto untouched = [&](int, int rc) {
      EXPECT_EQ(rc, LIB_ERR_NO_MEMORY);
      EXPECT_EQ(card, reinterpret_cast<uint8_t*>(0x1));
      EXPECT_EQ(len, 7u);
    };
    EXPECT_GT(fp::test::sweep_allocation_failures(
                  [&] { return qmx_convert_iso_standard_to_compactcard(rec.p, qmx_iso19794_2_get_length(rec.p), 255, &card, &len); },
                  untouched, reset), 3);
    EXPECT_GT(fp::test::sweep_allocation_failures(
                  [&] {
                    return version == 2 ? qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, &card, &len)
                                        : qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, &card, &len);
                  },
                  untouched, reset), 3);
    Card c;
    ASSERT_EQ(qmx_convert_iso_standard_to_compactcard(rec.p, qmx_iso19794_2_get_length(rec.p), 255, c.buf.out(), &c.length), 0);
    HeapBuf out;
    uint8_t* record = nullptr;
    EXPECT_GT(fp::test::sweep_allocation_failures(
                  [&] { return qmx_convert_iso_compactcard_to_standard_v3(c.buf.p, c.length, &record); },
                  [&](int, int rc) {
                    EXPECT_EQ(rc, LIB_ERR_NO_MEMORY);
                    EXPECT_EQ(record, nullptr);
                  },
                  [&] {
                    tee_heap_free(record);
                    record = nullptr;
                  }), 2);
    qmx_minutiastruct back;
    fp::test::sweep_allocation_failures([&] { return qmx_convert_iso_compactcard_to_minutiastruct(c.buf.p, c.length, &back); },
                                        [&](int, int rc) { EXPECT_EQ(rc, LIB_ERR_NO_MEMORY); });
    // The bytes are copied so a failed extension can be checked for leaving both the pointer and
    // the contents as they were.
    const std::vector<uint8_t> original = c.bytes();
    uint8_t* before = c.buf.p;
    fp::test::sweep_allocation_failures(
        [&] { return qmx_iso_compactcard_extend_proprietary_data(&c.buf.p, &ms, &c.length); },
        [&](int, int rc) {
          EXPECT_EQ(rc, LIB_ERR_NO_MEMORY);
          ASSERT_EQ(c.buf.p, before);
          EXPECT_EQ(c.bytes(), original);
        });
    // The last, successful run replaced the buffer; its 0x82 object holds 4 leading bytes plus one
    // byte for each of the 30 minutiae.
    EXPECT_NE(c.buf.p, before);
    EXPECT_EQ(object(c, {0x82}).size(), 34u);
  }
}
