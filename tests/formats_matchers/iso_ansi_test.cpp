// ISO/IEC 19794-2 and ANSI INCITS 378 records and the extended data blocks:
// the worked cases, round trips, the bounds the readers keep, and the
// out-of-memory paths of every writer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_format_codes.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "formats_test_util.h"
#include "tee/heap.h"
#include "test_support.h"

using namespace fmt_test;

namespace {

// Takes the length from the record's own header rather than from a buffer size, so each test that
// passes iso_len(rec) hands the reader exactly what the record claims; a header the code does not
// accept gives 0, as the junk case shows.
uint32_t iso_len(const HeapBuf& b) { return qmx_iso19794_2_get_length(b.p); }

// Compares a written struct a with the struct read back, b; b's resolution and each minutia's
// attribute are checked against fixed values rather than against a. With ansi set, a direction may
// differ by one unit either way, modulo 256.
void expect_same_minutiae(const qmx_minutiastruct& a, const qmx_minutiastruct& b, bool ansi = false) {
  // ASSERT rather than EXPECT: the loop below indexes both minutia arrays up to a.count, so a
  // count mismatch must stop the check here.
  ASSERT_EQ(a.count, b.count);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(b.resolution, QMX_RESOLUTION_PPCM);
  EXPECT_EQ(a.finger_position, b.finger_position);
  EXPECT_EQ(a.impression_type, b.impression_type);
  EXPECT_EQ(a.finger_quality, b.finger_quality);
  for (int i = 0; i < a.count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.minutiae[i].x, b.minutiae[i].x);
    EXPECT_EQ(a.minutiae[i].y, b.minutiae[i].y);
    EXPECT_EQ(a.minutiae[i].type, b.minutiae[i].type);
    EXPECT_EQ(a.minutiae[i].quality, b.minutiae[i].quality);
    EXPECT_EQ(b.minutiae[i].attribute, 5);
    if (ansi) {
      // 2-degree units lose at most one of our units on the way back.
      int d = (a.minutiae[i].direction - b.minutiae[i].direction + 256) % 256;
      // d is the forward difference modulo 256: a = 0, b = 255 gives 1 and a = 255, b = 0 gives
      // 255, so a one-unit loss either way passes while a difference of 2 fails.
      EXPECT_TRUE(d <= 1 || d == 255) << int(a.minutiae[i].direction) << " " << int(b.minutiae[i].direction);
    } else {
      EXPECT_EQ(a.minutiae[i].direction, b.minutiae[i].direction);
    }
  }
}

// The returned field points into the caller's vector without copying it, so the vector must
// outlive every use of the field. The y offset of -3 lets tests check that a negative offset reads
// back as 0, while the x offset 7 comes back unchanged.
qmx_block_field block_field(std::vector<uint8_t>& values, uint8_t down, uint8_t across) {
  qmx_block_field f{};
  f.values = values.data();
  f.blocks_down = down;
  f.blocks_across = across;
  f.block_size = 12;
  f.x_offset = 7;
  f.y_offset = -3;
  return f;
}

}  // namespace

// The allocator must return a zero-filled container, and the free routine must release each
// non-null buffer it holds: the heap's live count returns to its starting value after each free.
TEST(MinutiaeRecords, ContainerIsZeroedAndFreesWhatItOwns) {
  const size_t live = tee_heap_live_count();
  qmx_template_container* c = qmx_template_container_alloc();
  ASSERT_NE(c, nullptr);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(c);
  // Byte by byte, so any padding between fields must be zero as well, not only the named fields.
  for (size_t i = 0; i < sizeof(*c); ++i) ASSERT_EQ(raw[i], 0) << i;
  qmx_template_container_free(c);  // all buffers null: only the container goes
  EXPECT_EQ(tee_heap_live_count(), live);

  c = qmx_template_container_alloc();
  ASSERT_NE(c, nullptr);
  // Six buffers from the same TEE heap; the live-count check after the free shows that every one
  // of them was released together with the container.
  c->quality.values = static_cast<uint8_t*>(tee_heap_malloc(4));
  c->orientation.values = static_cast<uint8_t*>(tee_heap_malloc(4));
  c->orientation.fine_values = static_cast<uint8_t*>(tee_heap_malloc(36));
  c->frequency.values = static_cast<uint8_t*>(tee_heap_malloc(4));
  c->frequency.fine_values = static_cast<uint8_t*>(tee_heap_malloc(36));
  c->image = static_cast<uint8_t*>(tee_heap_malloc(100));
  qmx_template_container_free(c);
  EXPECT_EQ(tee_heap_live_count(), live);
  // A null container must be accepted; the test only needs this call to return.
  qmx_template_container_free(nullptr);
}

// With 40 minutiae of 6 bytes each, 270 - 240 = 30 bytes remain in version 2 and 294 - 240 = 54 in
// version 3: the part before the first minutia (28 or 52 bytes) plus the 2-byte extended data
// length, here 0.
TEST(IsoRecords, SizesOfTheWorkedCase) {
  qmx_minutiastruct ms = make_minutiae(40);
  HeapBuf v2, v3;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, v2.out()), 0);
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, v3.out()), 0);
  EXPECT_EQ(iso_len(v2), 270u);
  EXPECT_EQ(iso_len(v3), 294u);
  EXPECT_EQ(qmx_is_iso19794_2(v2.p, 270), 0);
  EXPECT_EQ(qmx_is_iso19794_2(v3.p, 294), 0);
  // A size one below the header's length is refused, so the claimed length is checked against what
  // the caller holds.
  EXPECT_EQ(qmx_is_iso19794_2(v3.p, 293), QMX_FMT_NOT_RECORD);
  // The 4-byte field at offset 15 counts everything after its start: 294 - 15 = 279 = 39 + 240.
  EXPECT_EQ(be32(v3.p + 15), 39u + 6 * 40);
}

TEST(IsoRecords, RoundTripBothVersionsAndCounts) {
  for (int n : {0, 1, 40, 255}) {
    for (int version : {2, 3}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " v" << version);
      // The seed n + version gives each of the eight cases different minutiae.
      qmx_minutiastruct ms = make_minutiae(n, static_cast<uint32_t>(n + version));
      HeapBuf rec;
      ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out())
                             : qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
      qmx_minutiastruct back;
      // Filling back with 0xA5 makes any field the reader fails to write differ from what
      // make_minutiae produced, and lets the owner bytes show that they were left alone.
      memset(&back, 0xA5, sizeof(back));
      ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(rec.p, iso_len(rec), &back), 0);
      expect_same_minutiae(ms, back);
      // A version-2 record reads back as QMX_PRODUCT_UNKNOWN and a version-3 record as
      // QMX_PRODUCT_EXTRACTOR, whatever ms held.
      EXPECT_EQ(back.product_id, version == 2 ? QMX_PRODUCT_UNKNOWN : QMX_PRODUCT_EXTRACTOR);
      // The owner's bytes are never touched by a reader.
      EXPECT_EQ(back.owner[0], 0xA5);
      // The version-specific readers refuse the other version.
      EXPECT_EQ(version == 2 ? qmx_iso19794_2_v3_to_minutiastruct(rec.p, iso_len(rec), &back)
                             : qmx_iso19794_2_v2_to_minutiastruct(rec.p, iso_len(rec), &back),
                QMX_FMT_NOT_RECORD);
    }
  }
}

// Only QMX_RESOLUTION_PPCM is written; 196 is refused by both writers before any output is handed
// back, so rec.p stays null. Qualities above 100 are clamped to 100 rather than refused.
TEST(IsoRecords, WritersRefuseOtherResolutionsAndClampQualities) {
  qmx_minutiastruct ms = make_minutiae(3);
  ms.resolution = 196;
  HeapBuf rec;
  EXPECT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out()), QMX_FMT_BAD_BLOCK);
  EXPECT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), QMX_FMT_BAD_BLOCK);
  EXPECT_EQ(rec.p, nullptr);

  ms.resolution = QMX_RESOLUTION_PPCM;
  ms.minutiae[0].quality = 250;
  ms.finger_quality = 101;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out()), 0);
  // In version 2 the first minutia starts at 28 with its quality at offset 5 of its 6 bytes, and
  // the finger quality is at 26; version 3 puts them at 52 + 5 and 34.
  EXPECT_EQ(rec.p[28 + 5], 100);
  EXPECT_EQ(rec.p[26], 100);
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
  EXPECT_EQ(rec.p[52 + 5], 100);
  EXPECT_EQ(rec.p[34], 100);
}

// Resolutions are checked on reading as well: any value other than 197 is refused with
// QMX_FMT_RESOLUTION, whether x and y differ or agree.
TEST(IsoRecords, ReadersCheckResolutions) {
  qmx_minutiastruct ms = make_minutiae(5);
  HeapBuf v2, v3;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, v2.out()), 0);
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, v3.out()), 0);
  qmx_minutiastruct back;
  v2.p[21] = 196;  // y resolution 196, x 197
  EXPECT_EQ(qmx_iso19794_2_to_minutiastruct(v2.p, iso_len(v2), &back), QMX_FMT_RESOLUTION);
  v2.p[19] = 196;  // both 196: equal but not 197
  EXPECT_EQ(qmx_iso19794_2_to_minutiastruct(v2.p, iso_len(v2), &back), QMX_FMT_RESOLUTION);
  // Byte 44 lies before the first version-3 minutia at 52; changing it alone is enough for the
  // refusal.
  v3.p[44] = 196;
  EXPECT_EQ(qmx_iso19794_2_to_minutiastruct(v3.p, iso_len(v3), &back), QMX_FMT_RESOLUTION);
}

TEST(IsoRecords, Version3ReaderFollowsQualityAndCertificationBlocks) {
  // A hand-made version-3 record: two quality blocks, one certification
  // block, 5-byte minutiae (no quality) and a finger quality above 100.
  std::vector<uint8_t> r = {'F', 'M', 'R', 0, '0', '3', '0', 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
  // After these nine bytes the record is 28 bytes long; the next five put 0x12345678 at bytes 29
  // to 32, which the reader returns as product_id.
  r.insert(r.end(), 9, 0xFF);
  r.insert(r.end(), {0, 0x12, 0x34, 0x56, 0x78});
  r.insert(r.end(), {2, 120, 0, 1, 0, 2, 50, 0, 1, 0, 2});  // two quality blocks
  r.insert(r.end(), {1, 0, 5, 9});                          // one certification block
  // Finger position 3, resolution 197 twice, impression 2, then 0x0100 and 0x0140 as width 256 and
  // height 320; 0x50 is the byte the end of this test alters as the minutia size, and 2 is the
  // minutia count.
  r.insert(r.end(), {3, 0, 0, 197, 0, 197, 2, 0x01, 0x00, 0x01, 0x40, 0x50, 2});
  // The first two bytes hold the type in their top bits and x below: 0x4102 without the type bits
  // is 0x0102 = 258, and the type reads back as 1.
  r.insert(r.end(), {0x40 | 0x01, 0x02, 0x00, 0x03, 200});  // ridge ending at (258, 3)
  r.insert(r.end(), {0x80, 0x10, 0x00, 0x20, 7});           // bifurcation at (16, 32)
  // The last two zero bytes are the extended data length: no blocks follow the minutiae.
  r.insert(r.end(), {0, 0});
  fmt_test::HeapBuf unused;
  const uint32_t n = static_cast<uint32_t>(r.size());
  // The length fields depend on the finished size, so they are patched only after every byte is
  // appended: n at bytes 8 to 11 and n - 15 at bytes 15 to 18, the same rule the 40-minutia record
  // meets.
  r[8] = static_cast<uint8_t>(n >> 24);
  r[9] = static_cast<uint8_t>(n >> 16);
  r[10] = static_cast<uint8_t>(n >> 8);
  r[11] = static_cast<uint8_t>(n);
  const uint32_t rep = n - 15;
  r[15] = 0;
  r[16] = 0;
  r[17] = static_cast<uint8_t>(rep >> 8);
  r[18] = static_cast<uint8_t>(rep);
  EXPECT_EQ(qmx_is_iso19794_2(r.data(), n), 0);
  qmx_minutiastruct ms;
  memset(&ms, 0, sizeof(ms));
  // The reader must step over the two quality blocks and the certification block to reach the
  // finger view and its minutiae.
  ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(r.data(), n, &ms), 0);
  EXPECT_EQ(ms.finger_position, 3);
  EXPECT_EQ(ms.impression_type, 2);
  EXPECT_EQ(ms.width, 256);
  EXPECT_EQ(ms.height, 320);
  EXPECT_EQ(ms.finger_quality, 0);  // 120 reads as 0
  EXPECT_EQ(ms.product_id, 0x12345678u);
  ASSERT_EQ(ms.count, 2);
  EXPECT_EQ(ms.minutiae[0].type, 1);
  EXPECT_EQ(ms.minutiae[0].x, 258);
  EXPECT_EQ(ms.minutiae[0].y, 3);
  // 200 counted counter-clockwise as seen is 56 in the library's sense.
  EXPECT_EQ(ms.minutiae[0].direction, 56);
  // Five-byte minutiae carry no quality byte, so each quality reads as 0.
  EXPECT_EQ(ms.minutiae[0].quality, 0);
  EXPECT_EQ(ms.minutiae[1].type, 2);
  EXPECT_EQ(ms.minutiae[1].y, 32);

  // A minutia size below 5 is refused rather than read with a short stride.
  std::vector<uint8_t> bad = r;
  // Counting back from the end: 2 bytes of extended data length, 10 bytes of minutiae and the
  // count byte, which lands on the 0x50 byte.
  bad[n - 2 - 10 - 2] = 0x40;
  EXPECT_EQ(qmx_iso19794_2_to_minutiastruct(bad.data(), n, &ms), QMX_FMT_NOT_RECORD);
  bad[n - 2 - 10 - 2] = 0x00;
  EXPECT_EQ(qmx_iso19794_2_to_minutiastruct(bad.data(), n, &ms), QMX_FMT_NOT_RECORD);
}

TEST(IsoRecords, ReadersStayInsideTheirInput) {
  qmx_minutiastruct ms = make_minutiae(10);
  for (int version : {2, 3}) {
    HeapBuf rec;
    ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out())
                           : qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
    const uint32_t n = iso_len(rec);
    qmx_minutiastruct back;
    // Every shorter view of the record is refused (the length field then
    // claims more than the caller holds).
    for (uint32_t cut = 0; cut < n; ++cut) {
      // Each prefix is copied into a vector of exactly cut bytes, so a reader that looked past it
      // would read beyond the allocation.
      std::vector<uint8_t> head(rec.p, rec.p + cut);
      ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(head.data(), cut, &back), QMX_FMT_NOT_RECORD) << cut;
    }
    // A length field that claims more minutiae than the record holds.
    std::vector<uint8_t> lie = rec.bytes(n);
    // One more than the 10 minutiae written, in the count byte just before the first minutia (27
    // in version 2, 51 in version 3), while the record's length still covers only 10.
    lie[version == 2 ? 27 : 51] = 11;
    EXPECT_EQ(qmx_iso19794_2_to_minutiastruct(lie.data(), n, &back), QMX_FMT_NOT_RECORD);
    // lie is a copy, so the original record still passes and still reports length n.
    EXPECT_EQ(qmx_is_iso19794_2(rec.p, n), 0);
    EXPECT_EQ(qmx_iso19794_2_get_length(rec.p), n);
  }
  // The magic bytes are present but the version field is one the readers refuse; the rest is zero.
  const uint8_t junk[16] = {'F', 'M', 'R', 0, ' ', '2', '1', 0};
  qmx_minutiastruct back;
  EXPECT_EQ(qmx_iso19794_2_to_minutiastruct(junk, sizeof(junk), &back), QMX_FMT_NOT_RECORD);
  // get_length gives 0 for a header it does not accept instead of reading a length out of it.
  EXPECT_EQ(qmx_iso19794_2_get_length(junk), 0u);
  EXPECT_EQ(qmx_is_iso19794_2(junk, sizeof(junk)), QMX_FMT_NOT_RECORD);
}

TEST(IsoBlocks, AllFourBlocksKeepTheLengthsConsistent) {
  qmx_minutiastruct ms = make_minutiae(12, 3, 120, 96);
  qmx_ref_points cores{}, deltas{};
  cores.count = 1;
  // The first two values come back as y and x: this core reads as y = 40, x = 50; the fifth value
  // is read back as info_type.
  cores.points[0] = {40, 50, {77, 0, 0}, 0, 1};
  deltas.count = 2;
  deltas.points[0] = {90, 10, {1, 2, 3}, 0, 1};
  deltas.points[1] = {95, 110, {0, 0, 0}, 0, 0};
  std::vector<uint8_t> qv(10 * 8);
  // i * 37 % 101 spreads the 80 cell values over 0 to 100, so every quality code occurs.
  for (size_t i = 0; i < qv.size(); ++i) qv[i] = static_cast<uint8_t>(i * 37 % 101);
  qmx_quality_field q{};
  q.values = qv.data();
  q.cells_down = 8;
  q.cells_across = 10;
  q.cell_height = 12;
  q.cell_width = 12;
  std::vector<uint8_t> ov(8 * 10), fv(8 * 10);
  for (size_t i = 0; i < ov.size(); ++i) {
    ov[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : 64 + i);
    fv[i] = static_cast<uint8_t>(i % 40);
  }
  qmx_block_field of = block_field(ov, 8, 10), ff = block_field(fv, 8, 10);

  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    HeapBuf rec;
    ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out())
                           : qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
    uint32_t len0 = iso_len(rec);
    ASSERT_EQ(qmx_iso19794_2_extend_ref_points(&rec.p, &cores, &deltas), 0);
    ASSERT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 2), 0);
    ASSERT_EQ(qmx_iso19794_2_extend_orientation_field(&rec.p, &of), 0);
    ASSERT_EQ(qmx_iso19794_2_extend_frequency_field(&rec.p, &ff), 0);
    const uint32_t n = iso_len(rec);
    // cores 6 + 5 + 7 + 4; quality 4 + 3 (+4) + 20; two fields 11 + 80 each
    const uint32_t blocks = (6 + 5 + 7 + 4) + (7 + (version == 3 ? 4 : 0) + 20) + 2 * (11 + 80);
    // The depth-2 quality block packs 80 cells of 2 bits into 80 * 2 / 8 = 20 bytes; each field
    // block is 11 bytes plus one byte per block, 80 here.
    EXPECT_EQ(n, len0 + blocks);
    EXPECT_EQ(qmx_is_iso19794_2(rec.p, n), 0);
    uint32_t ext = 0;
    // ext is the offset of the 2-byte extended data length; the blocks must run from just after it
    // to the record's end.
    ASSERT_EQ(iso19794_2_get_extended_data_reference(rec.p, n, &ext), 0);
    EXPECT_EQ(be16(rec.p + ext), blocks);
    EXPECT_EQ(ext + 2 + blocks, n);
    if (version == 3) {
      // In version 3 the length at offset 15 must also grow with each block added.
      EXPECT_EQ(be32(rec.p + 15), n - 15);
    }

    qmx_minutiastruct back;
    ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(rec.p, n, &back), 0);
    EXPECT_EQ(back.count, 12);

    qmx_ref_points c2{}, d2{};
    ASSERT_EQ(qmx_iso19794_2_to_ref_points(rec.p, n, &c2, &d2), 0);
    ASSERT_EQ(c2.count, 1);
    EXPECT_EQ(c2.points[0].x, 50);
    EXPECT_EQ(c2.points[0].y, 40);
    EXPECT_EQ(c2.points[0].angle[0], 77);
    EXPECT_EQ(c2.points[0].info_type, 1u);
    ASSERT_EQ(d2.count, 2);
    EXPECT_EQ(d2.points[0].angle[2], 3);
    EXPECT_EQ(d2.points[1].x, 110);
    EXPECT_EQ(d2.points[1].info_type, 0u);

    qmx_quality_field q2{};
    ASSERT_EQ(qmx_iso19794_2_to_quality_field(rec.p, n, &q2), 0);
    EXPECT_EQ(q2.cells_across, 10);
    EXPECT_EQ(q2.cells_down, 8);
    EXPECT_EQ(q2.cell_width, 12);
    for (int i = 0; i < 80; ++i) {
      // The code for a value v: 0 gives 1, otherwise (v - 1) / 34 + 1, so 1 to 34 give 1, 35 to 68
      // give 2 and 69 to 100 give 3; the reader scales a code by 533 / 16, giving 33, 66 or 99.
      const int code = qv[static_cast<size_t>(i)] == 0 ? 1 : (qv[static_cast<size_t>(i)] - 1) / 34 + 1;
      EXPECT_EQ(q2.values[i], (533 * code) >> 4) << i;
    }
    // The reader allocates values from the TEE heap; freeing them is the caller's job.
    tee_heap_free(q2.values);

    qmx_block_field o2{}, f2{};
    ASSERT_EQ(qmx_iso19794_2_to_orientation_field(rec.p, n, &o2), 0);
    ASSERT_EQ(qmx_iso19794_2_to_frequency_field(rec.p, n, &f2), 0);
    EXPECT_EQ(o2.block_size, 12);
    EXPECT_EQ(o2.x_offset, 7);
    EXPECT_EQ(o2.y_offset, 0);  // a negative offset is written as 0
    EXPECT_EQ(o2.blocks_down, 8);
    EXPECT_EQ(o2.blocks_across, 10);
    for (int i = 0; i < 80; ++i) {
      const uint8_t v = ov[static_cast<size_t>(i)];
      // Orientation values from 64 to 191 survive and any other reads back as 0; periods above 32
      // read back as 32.
      EXPECT_EQ(o2.values[i], (v >= 64 && v <= 191) ? v : 0) << i;
      EXPECT_EQ(f2.values[i], fv[static_cast<size_t>(i)] > 32 ? 32 : fv[static_cast<size_t>(i)]) << i;
    }
    tee_heap_free(o2.values);
    tee_heap_free(f2.values);
  }
}

TEST(IsoBlocks, WorkedValues) {
  qmx_minutiastruct ms = make_minutiae(2, 1, 7 * 10, 10);
  // Zonal quality at depth 2: 0 1 34 35 68 69 100 -> codes 1 1 1 2 2 3 3.
  std::vector<uint8_t> qv = {0, 1, 34, 35, 68, 69, 100};
  // One row of seven 10-pixel cells spans the 70 by 10 image made above.
  qmx_quality_field q{};
  q.values = qv.data();
  q.cells_down = 1;
  q.cells_across = 7;
  q.cell_width = 10;
  q.cell_height = 10;
  HeapBuf rec;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out()), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 2), 0);
  const uint32_t n = iso_len(rec);
  // Version-2 minutiae start at 28; two of 6 bytes, the 2-byte extended data length, the 4-byte
  // block header and the three bytes of cell width, height and depth come before the first cell
  // byte.
  const uint8_t* cells = rec.p + 28 + 12 + 2 + 4 + 3;
  EXPECT_EQ(cells[0], 0x95);  // 01 01 01 10, least significant bits first
  EXPECT_EQ(cells[1], 0x3E);  // 10 11 11
  qmx_quality_field q2{};
  ASSERT_EQ(qmx_iso19794_2_to_quality_field(rec.p, n, &q2), 0);
  // Codes 1, 1, 1, 2, 2, 3, 3 read back as (533 * code) >> 4: 33, 33, 33, 66, 66, 99, 99.
  EXPECT_EQ(std::vector<uint8_t>(q2.values, q2.values + 7), (std::vector<uint8_t>{33, 33, 33, 66, 66, 99, 99}));
  tee_heap_free(q2.values);

  // Orientation 100 -> 91 -> 100; 40 -> 151 -> 0; 0 -> 128 -> 0. Period 40 -> 32.
  std::vector<uint8_t> ov = {100, 40, 0}, fv = {40, 0, 9};
  qmx_block_field of = block_field(ov, 1, 3), ff = block_field(fv, 1, 3);
  ASSERT_EQ(qmx_iso19794_2_extend_orientation_field(&rec.p, &of), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_frequency_field(&rec.p, &ff), 0);
  const uint32_t n2 = iso_len(rec);
  // The orientation block starts where the record ended before the two fields were added.
  const uint8_t* ob = rec.p + n;
  EXPECT_EQ(be16(ob), 0xED0F);
  // The block length counts from after the 4-byte header: 7 bytes of prefix plus one byte per
  // block, so 10 for 3 blocks, and the first value sits at 4 + 7 = 11.
  EXPECT_EQ(be16(ob + 2), 7 + 3);
  EXPECT_EQ(ob[11], 91);
  EXPECT_EQ(ob[12], 151);
  EXPECT_EQ(ob[13], 128);
  // The frequency block follows 11 + 3 = 14 bytes later, its first value again at offset 11; the
  // period 40 is stored as 32.
  EXPECT_EQ(rec.p[n + 14 + 11], 32);
  qmx_block_field o2{};
  ASSERT_EQ(qmx_iso19794_2_to_orientation_field(rec.p, n2, &o2), 0);
  EXPECT_EQ(o2.values[0], 100);
  EXPECT_EQ(o2.values[1], 0);
  EXPECT_EQ(o2.values[2], 0);
  tee_heap_free(o2.values);
}

// Each byte value 0 to 255 appears as one of the 256 blocks, so a single record checks what
// happens to every value.
TEST(IsoBlocks, OrientationValuesOnlyInTheMiddleHalfSurvive) {
  std::vector<uint8_t> ov(256);
  for (int i = 0; i < 256; ++i) ov[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  qmx_block_field of = block_field(ov, 16, 16);
  qmx_minutiastruct ms = make_minutiae(1);
  HeapBuf rec;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_orientation_field(&rec.p, &of), 0);
  qmx_block_field o2{};
  ASSERT_EQ(qmx_iso19794_2_to_orientation_field(rec.p, iso_len(rec), &o2), 0);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(o2.values[v], (v >= 64 && v <= 191) ? v : 0) << v;
  tee_heap_free(o2.values);
}

TEST(IsoBlocks, AbsentBlocksAndEmptyRefPoints) {
  qmx_minutiastruct ms = make_minutiae(3);
  HeapBuf rec;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out()), 0);
  const uint32_t n = iso_len(rec);
  uint8_t* before = rec.p;
  qmx_ref_points none{};
  // No cores and null deltas leave nothing to write, so the call succeeds without reallocating the
  // record.
  EXPECT_EQ(qmx_iso19794_2_extend_ref_points(&rec.p, &none, nullptr), 0);
  EXPECT_EQ(rec.p, before);  // nothing to write: unchanged
  qmx_ref_points c{}, d{};
  // Counts set to 3 beforehand show that the reader clears them when the block is absent.
  c.count = d.count = 3;
  EXPECT_EQ(qmx_iso19794_2_to_ref_points(rec.p, n, &c, &d), 0);
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(d.count, 0);
  qmx_quality_field q{};
  q.cells_down = 4;
  // cells_down set beforehand shows that the reader resets the shape; an absent quality block
  // still succeeds with an allocated, empty values buffer that the caller must free.
  ASSERT_EQ(qmx_iso19794_2_to_quality_field(rec.p, n, &q), 0);
  EXPECT_NE(q.values, nullptr);
  EXPECT_EQ(q.cells_down, 0);
  EXPECT_EQ(q.cells_across, 0);
  tee_heap_free(q.values);
  qmx_block_field o{};
  // values is set to a non-null pointer so the check below shows that the reader nulls it on
  // failure.
  o.values = rec.p;
  // Unlike the quality reader, the orientation and frequency readers refuse a record that lacks
  // their block.
  EXPECT_EQ(qmx_iso19794_2_to_orientation_field(rec.p, n, &o), QMX_FMT_BAD_BLOCK);
  EXPECT_EQ(o.values, nullptr);
  EXPECT_EQ(qmx_iso19794_2_to_frequency_field(rec.p, n, &o), QMX_FMT_BAD_BLOCK);
}

TEST(IsoBlocks, BadParametersAndMalformedBlocks) {
  qmx_minutiastruct ms = make_minutiae(3, 2, 100, 100);
  HeapBuf rec;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
  std::vector<uint8_t> qv(100, 50);
  qmx_quality_field q{};
  q.values = qv.data();
  q.cells_down = q.cells_across = 10;
  q.cell_width = q.cell_height = 10;
  uint8_t* before = rec.p;
  // Depths 0 and 9 are refused and 8 is accepted below, so these calls allow depths 1 to 8.
  EXPECT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 0), LIB_ERR_BAD_SIZE);
  EXPECT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 9), LIB_ERR_BAD_SIZE);
  q.cell_width = 0;  // never divided by
  EXPECT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 2), LIB_ERR_BAD_SIZE);
  // Each refusal leaves the caller's record pointer as it was.
  EXPECT_EQ(rec.p, before);
  q.cell_width = 10;
  ASSERT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 8), 0);
  const uint32_t n = iso_len(rec);
  // The quality block starts after the 54-byte record: header 4, prefix 4,
  // then cell width, height, depth.
  const uint32_t qb = 52 + 6 * 3 + 2;
  // 52 bytes before the minutiae, three 6-byte minutiae and the 2-byte extended data length give
  // 72; the first block's type word there is 0x0003.
  ASSERT_EQ(be16(rec.p + qb), 0x0003);
  qmx_quality_field q2{};
  std::vector<uint8_t> bad = rec.bytes(n);
  bad[qb + 8] = 0;  // zero cell width in a record from outside
  EXPECT_EQ(qmx_iso19794_2_to_quality_field(bad.data(), n, &q2), LIB_ERR_BAD_SIZE);
  bad = rec.bytes(n);
  bad[qb + 10] = 0;  // depth 0
  EXPECT_EQ(qmx_iso19794_2_to_quality_field(bad.data(), n, &q2), LIB_ERR_BAD_SIZE);
  bad = rec.bytes(n);
  bad[qb + 8] = 1;  // 100 cells across: more cells than the block holds
  EXPECT_EQ(qmx_iso19794_2_to_quality_field(bad.data(), n, &q2), QMX_FMT_BAD_BLOCK);
  bad = rec.bytes(n);
  bad[qb + 3] += 1;  // the block claims one byte more than the extended data holds
  EXPECT_EQ(qmx_iso19794_2_to_quality_field(bad.data(), n, &q2), QMX_FMT_BAD_BLOCK);
  // After each refusal the values pointer stays null, so there is nothing to free.
  EXPECT_EQ(q2.values, nullptr);
  // A field value outside 0..100 is clamped before it is coded.
  qv[0] = 255;
  HeapBuf rec2;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, rec2.out()), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec2.p, &q, 2), 0);
  ASSERT_EQ(qmx_iso19794_2_to_quality_field(rec2.p, iso_len(rec2), &q2), 0);
  // 255 is clamped to 100, which codes as 3 at depth 2 and reads back as 99.
  EXPECT_EQ(q2.values[0], 99);
  tee_heap_free(q2.values);

  // A block field with blocks but no values, and an extended data area that
  // would overflow its 16-bit length.
  qmx_block_field f{};
  f.blocks_down = f.blocks_across = 2;
  // Blocks counted with a null values pointer are refused with LIB_ERR_BAD_SIZE.
  EXPECT_EQ(qmx_iso19794_2_extend_orientation_field(&rec2.p, &f), LIB_ERR_BAD_SIZE);
  std::vector<uint8_t> big(255 * 255, 100);
  // A 255 by 255 orientation block is 11 + 65025 = 65036 bytes; with the 32-byte depth-2 quality
  // block (4 + 3 + 25) already in rec2, the area holds 65068 bytes, still within 16 bits.
  qmx_block_field g = block_field(big, 255, 255);
  ASSERT_EQ(qmx_iso19794_2_extend_orientation_field(&rec2.p, &g), 0);
  before = rec2.p;
  // A second block of that size would bring the area to 130104 bytes, past 65535, so the writer
  // refuses and leaves the record pointer unchanged.
  EXPECT_EQ(qmx_iso19794_2_extend_frequency_field(&rec2.p, &g), LIB_ERR_BAD_SIZE);
  EXPECT_EQ(rec2.p, before);
}

TEST(IsoBlocks, RefPointsReaderRefusesTruncatedParts) {
  qmx_minutiastruct ms = make_minutiae(1);
  qmx_ref_points d{};
  d.count = 1;
  d.points[0] = {5, 6, {1, 2, 3}, 0, 1};
  HeapBuf rec;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out()), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_ref_points(&rec.p, nullptr, &d), 0);
  const uint32_t n = iso_len(rec);
  qmx_ref_points c2{}, d2{};
  ASSERT_EQ(qmx_iso19794_2_to_ref_points(rec.p, n, &c2, &d2), 0);
  EXPECT_EQ(c2.count, 0);
  ASSERT_EQ(d2.count, 1);
  EXPECT_EQ(d2.points[0].angle[1], 2);
  // The delta claims angles that the block no longer holds.
  std::vector<uint8_t> bad = rec.bytes(n);
  // A 28-byte version-2 header, one 6-byte minutia and the 2-byte extended data length put the
  // block at 36; after its 4-byte header come the core count, 0 here, then the delta count at
  // offset 5.
  const uint32_t blk = 28 + 6 + 2;
  bad[blk + 5] = 2;  // two deltas
  EXPECT_EQ(qmx_iso19794_2_to_ref_points(bad.data(), n, &c2, &d2), QMX_FMT_BAD_BLOCK);
  // A refused block leaves the delta count at 0, not at a partial result.
  EXPECT_EQ(d2.count, 0);
}

TEST(AnsiRecords, WorkedDirectionsAndRoundTrip) {
  // The worked values are angles as the standard counts them (counter-
  // clockwise as seen): 255 is written as 179, 64 as 45. The library counts
  // the other way round, so its directions 1 and 192 are those.
  qmx_minutiastruct ms = make_minutiae(3);
  ms.minutiae[0].direction = 1;
  ms.minutiae[1].direction = 192;
  ms.minutiae[2].direction = 0;
  HeapBuf rec;
  uint32_t len = 0;
  ASSERT_EQ(qmx_minutiastruct_to_ansi378_v2(&ms, rec.out(), &len), 0);
  // Three 6-byte minutiae plus 32 other bytes; the first minutia starts at 30 and its direction is
  // its fifth byte.
  EXPECT_EQ(len, 32u + 18);
  // Direction 1 is 255 counter-clockwise: (255 * 180 + 128) >> 8 = 179; direction 192 is 64,
  // giving (64 * 180 + 128) >> 8 = 45.
  EXPECT_EQ(rec.p[30 + 4], 179);
  EXPECT_EQ(rec.p[36 + 4], 45);
  EXPECT_EQ(rec.p[42 + 4], 0);
  qmx_minutiastruct back;
  ASSERT_EQ(qmx_ansi378_to_minutiastruct(rec.p, len, &back), 0);
  EXPECT_EQ(back.minutiae[0].direction, 1);
  EXPECT_EQ(back.minutiae[1].direction, 192);
  // Both ANSI versions carry product_id through, as the loop below checks with 0xABCD1234.
  EXPECT_EQ(back.product_id, QMX_PRODUCT_EXTRACTOR);

  for (int n : {0, 17, 255}) {
    for (int version : {2, 3}) {
      SCOPED_TRACE(testing::Message() << n << " v" << version);
      qmx_minutiastruct m = make_minutiae(n, static_cast<uint32_t>(n * 3 + version));
      m.product_id = 0xABCD1234u;
      ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_ansi378_v2(&m, rec.out(), &len)
                             : qmx_minutiastruct_to_ansi378_v3(&m, rec.out(), &len), 0);
      // Version 2 has 32 bytes besides the minutiae and version 3 has 40, each minutia taking 6.
      EXPECT_EQ(len, static_cast<uint32_t>((version == 2 ? 32 : 40) + 6 * n));
      ASSERT_EQ(qmx_ansi378_to_minutiastruct(rec.p, len, &back), 0);
      expect_same_minutiae(m, back, true);
      EXPECT_EQ(back.product_id, 0xABCD1234u);
    }
  }
  // The unversioned writer accepts a null length pointer and writes version 2, the '2' at byte 5.
  ASSERT_EQ(qmx_minutiastruct_to_ansi378(&ms, rec.out(), nullptr), 0);
  EXPECT_EQ(rec.p[5], '2');
}

// Bytes 8 and 9 are overwritten, yet the version-3 reader still finds all 4 minutiae, while the
// version-2 reader refuses the same bytes.
TEST(AnsiRecords, Version3ReadsOnlyBytes10And11AsItsLength) {
  qmx_minutiastruct ms = make_minutiae(4);
  HeapBuf rec;
  uint32_t len = 0;
  ASSERT_EQ(qmx_minutiastruct_to_ansi378_v3(&ms, rec.out(), &len), 0);
  rec.p[8] = 0x12;
  rec.p[9] = 0x34;
  qmx_minutiastruct back;
  ASSERT_EQ(qmx_ansi378_v3_to_minutiastruct(rec.p, len, &back), 0);
  EXPECT_EQ(back.count, 4);
  EXPECT_EQ(qmx_ansi378_v2_to_minutiastruct(rec.p, len, &back), QMX_FMT_NOT_RECORD);
}

TEST(AnsiRecords, ReadersRefuseShortAndBadRecords) {
  qmx_minutiastruct ms = make_minutiae(6);
  for (int version : {2, 3}) {
    HeapBuf rec;
    uint32_t len = 0;
    ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_ansi378_v2(&ms, rec.out(), &len)
                           : qmx_minutiastruct_to_ansi378_v3(&ms, rec.out(), &len), 0);
    qmx_minutiastruct back;
    for (uint32_t cut = 0; cut < len; ++cut) {
      std::vector<uint8_t> head(rec.p, rec.p + cut);
      ASSERT_EQ(qmx_ansi378_to_minutiastruct(head.data(), cut, &back), QMX_FMT_NOT_RECORD) << cut;
    }
    std::vector<uint8_t> bad = rec.bytes(len);
    // Byte 23 in version 2 and byte 36 in version 3 are read as a resolution, so 196 there is
    // refused.
    bad[version == 2 ? 23 : 36] = 196;
    EXPECT_EQ(qmx_ansi378_to_minutiastruct(bad.data(), len, &back), QMX_FMT_RESOLUTION);
    bad = rec.bytes(len);
    // The counts sit at 29 and 37, just before the first minutia at 30 in version 2 and 38 in
    // version 3.
    bad[version == 2 ? 29 : 37] = 7;  // one minutia more than the record holds
    EXPECT_EQ(qmx_ansi378_to_minutiastruct(bad.data(), len, &back), QMX_FMT_NOT_RECORD);
  }
  // 200 is refused by the writer with QMX_FMT_BAD_BLOCK even when the length pointer is null.
  ms.resolution = 200;
  HeapBuf rec;
  EXPECT_EQ(qmx_minutiastruct_to_ansi378_v3(&ms, rec.out(), nullptr), QMX_FMT_BAD_BLOCK);
}

TEST(AnsiRecords, ConversionToIsoKeepsTheFirstMinutiae) {
  // 30 minutiae with a limit of 20: each converter must keep the first 20, in order.
  qmx_minutiastruct ms = make_minutiae(30);
  for (int version : {2, 3}) {
    HeapBuf ansi, iso;
    uint32_t len = 0;
    ASSERT_EQ(qmx_minutiastruct_to_ansi378_v3(&ms, ansi.out(), &len), 0);
    ASSERT_EQ(version == 2 ? qmx_convert_ansi378_to_iso19794_2_v2(ansi.p, len, 20, iso.out())
                           : qmx_convert_ansi378_to_iso19794_2_v3(ansi.p, len, 20, iso.out()), 0);
    EXPECT_EQ(iso.p[5], version == 2 ? '2' : '3');
    qmx_minutiastruct back;
    ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(iso.p, qmx_iso19794_2_get_length(iso.p), &back), 0);
    ASSERT_EQ(back.count, 20);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(back.minutiae[i].x, ms.minutiae[i].x);
      EXPECT_EQ(back.minutiae[i].y, ms.minutiae[i].y);
    }
    ASSERT_EQ(qmx_convert_ansi378_to_iso19794_2(ansi.p, len, 255, iso.out()), 0);
    // A limit of 255 keeps all 30; byte 27 is where a version-2 record holds its count, so the
    // unversioned converter writes version 2.
    EXPECT_EQ(iso.p[27], 30);
    // An ANSI record one byte short is refused.
    EXPECT_EQ(qmx_convert_ansi378_to_iso19794_2(ansi.p, len - 1, 255, iso.out()), QMX_FMT_NOT_RECORD);
  }
}

// Every writer, made to fail at each of its allocations, reports 9, leaks
// nothing and leaves the caller's buffer as it was.
TEST(FormatsOutOfMemory, RecordWritersAndBlockReaders) {
  qmx_minutiastruct ms = make_minutiae(20, 9, 120, 96);
  qmx_ref_points cores{};
  cores.count = 1;
  cores.points[0] = {1, 2, {3, 0, 0}, 0, 1};
  std::vector<uint8_t> qv(100, 40), ov(80, 100);
  qmx_quality_field q{};
  q.values = qv.data();
  q.cells_down = 8;
  q.cells_across = 10;
  q.cell_width = q.cell_height = 12;
  qmx_block_field of = block_field(ov, 8, 10);

  using Writer = int (*)(const qmx_minutiastruct*, uint8_t**);
  for (Writer w : {Writer(qmx_minutiastruct_to_iso19794_2_v2), Writer(qmx_minutiastruct_to_iso19794_2_v3)}) {
    // 0x1 marks the output as untouched, and every failing run must leave it so; the final run
    // succeeds and stores a real record, freed below.
    uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
    int runs = fp::test::sweep_allocation_failures(
        [&] { return w(&ms, &out); },
        [&](int, int rc) {
          EXPECT_EQ(rc, LIB_ERR_NO_MEMORY);
          EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
        });
    // Greater than zero shows that at least one allocation was made to fail.
    EXPECT_GT(runs, 0);
    tee_heap_free(out);
  }
  for (int version : {2, 3}) {
    HeapBuf base;
    ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, base.out())
                           : qmx_minutiastruct_to_iso19794_2_v3(&ms, base.out()), 0);
    using Extend = std::function<int(uint8_t**)>;
    std::vector<Extend> extends = {
        [&](uint8_t** r) { return qmx_iso19794_2_extend_ref_points(r, &cores, nullptr); },
        [&](uint8_t** r) { return qmx_iso19794_2_extend_zonal_quality(r, &q, 2); },
        [&](uint8_t** r) { return qmx_iso19794_2_extend_orientation_field(r, &of); },
        [&](uint8_t** r) { return qmx_iso19794_2_extend_frequency_field(r, &of); },
    };
    for (auto& extend : extends) {
      // The record's bytes before the sweep, compared after each failing run to show that nothing
      // was altered in place.
      const std::vector<uint8_t> original = base.bytes(iso_len(base));
      uint8_t* r = base.p;
      fp::test::sweep_allocation_failures(
          [&] { return extend(&r); },
          [&](int, int rc) {
            EXPECT_EQ(rc, LIB_ERR_NO_MEMORY);
            EXPECT_EQ(r, base.p);
            EXPECT_EQ(base.bytes(static_cast<uint32_t>(original.size())), original);
          });
      // The last run succeeded: the grown record replaced (and freed) the old.
      base.p = r;
      // The grown record must stay valid, since the next extend builds on it.
      ASSERT_EQ(qmx_is_iso19794_2(base.p, iso_len(base)), 0);
    }
  }
  for (int version : {2, 3}) {
    uint8_t* out = nullptr;
    uint32_t len = 0;
    fp::test::sweep_allocation_failures(
        [&] {
          return version == 2 ? qmx_minutiastruct_to_ansi378_v2(&ms, &out, &len)
                              : qmx_minutiastruct_to_ansi378_v3(&ms, &out, &len);
        },
        [&](int, int rc) {
          EXPECT_EQ(rc, LIB_ERR_NO_MEMORY);
          // A failing ANSI writer leaves out null; after the sweep out holds the record from the
          // final, successful run.
          EXPECT_EQ(out, nullptr);
        });
    ASSERT_NE(out, nullptr);
    uint8_t* iso = nullptr;
    int runs = fp::test::sweep_allocation_failures(
        [&] { return qmx_convert_ansi378_to_iso19794_2_v3(out, len, 10, &iso); },
        [&](int, int rc) {
          EXPECT_EQ(rc, LIB_ERR_NO_MEMORY);
          EXPECT_EQ(iso, nullptr);
        },
        [&] {
          // Frees what a successful run left in iso and resets it to null, the state each failing
          // run is checked against.
          tee_heap_free(iso);
          iso = nullptr;
        });
    EXPECT_EQ(runs, 2);  // scratch record, then the ISO record
    tee_heap_free(out);
  }
  // Readers that allocate the field values.
  HeapBuf rec;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v3(&ms, rec.out()), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_zonal_quality(&rec.p, &q, 3), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_orientation_field(&rec.p, &of), 0);
  qmx_quality_field q2{};
  qmx_block_field o2{};
  // For these readers a failure shows only in rc; the cleanup frees the values a successful run
  // returned and clears the struct.
  fp::test::sweep_allocation_failures([&] { return qmx_iso19794_2_to_quality_field(rec.p, iso_len(rec), &q2); },
                                      [&](int, int rc) { EXPECT_EQ(rc, LIB_ERR_NO_MEMORY); },
                                      [&] {
                                        tee_heap_free(q2.values);
                                        q2 = {};
                                      });
  fp::test::sweep_allocation_failures([&] { return qmx_iso19794_2_to_orientation_field(rec.p, iso_len(rec), &o2); },
                                      [&](int, int rc) { EXPECT_EQ(rc, LIB_ERR_NO_MEMORY); },
                                      [&] {
                                        tee_heap_free(o2.values);
                                        o2 = {};
                                      });
}

// Standard records count minutia, core and delta angles counter-clockwise as
// seen on the image; the library (and the compact card, the matchers' input)
// from +x towards +y with y down. Every conversion between the two mirrors.
TEST(AngleSense, RecordsCountCounterClockwiseCardsKeepTheLibrarysSense) {
  qmx_minutiastruct ms = make_minutiae(6);
  // Chosen to show the mirroring: 0 stays 0, 1 becomes 255, 250 becomes 6 and 128 stays 128.
  const uint8_t dirs[6] = {0, 1, 3, 64, 128, 250};
  for (int i = 0; i < 6; ++i) ms.minutiae[i].direction = dirs[i];
  qmx_ref_points cores{}, deltas{};
  cores.count = 1;
  cores.points[0] = {40, 50, {20, 0, 0}, 0, 1};
  deltas.count = 1;
  deltas.points[0] = {60, 70, {10, 95, 180}, 0, 1};

  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    HeapBuf iso;
    ASSERT_EQ(version == 2 ? qmx_minutiastruct_to_iso19794_2_v2(&ms, iso.out())
                           : qmx_minutiastruct_to_iso19794_2_v3(&ms, iso.out()),
              0);
    ASSERT_EQ(qmx_iso19794_2_extend_ref_points(&iso.p, &cores, &deltas), 0);
    const uint32_t first = version == 2 ? 28 : 52;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(iso.p[first + 6 * i + 4], (256 - dirs[i]) & 255) << i;
    // Block 0x0002 after the minutiae: header, core count, core, delta count, delta.
    const uint8_t* block = iso.p + first + 6 * 6 + 2 + 4;
    EXPECT_EQ(block[5], 256 - 20);
    EXPECT_EQ(block[11], 256 - 10);
    EXPECT_EQ(block[12], 256 - 95);
    EXPECT_EQ(block[13], 256 - 180);
    qmx_minutiastruct back;
    ASSERT_EQ(qmx_iso19794_2_to_minutiastruct(iso.p, iso_len(iso), &back), 0);
    expect_same_minutiae(ms, back);
    qmx_ref_points c2{}, d2{};
    ASSERT_EQ(qmx_iso19794_2_to_ref_points(iso.p, iso_len(iso), &c2, &d2), 0);
    // Reading mirrors the angles back, so the library's 20 and 180 return.
    EXPECT_EQ(c2.points[0].angle[0], 20);
    EXPECT_EQ(d2.points[0].angle[2], 180);

    // The card made from the record equals the card made from the minutiae:
    // its angles are the library's, (a + 2) >> 2 in 64ths of a turn.
    HeapBuf via_record, direct;
    uint32_t n1 = 0, n2 = 0;
    // The record and the minutiae must give byte-identical minutia data on the card, so the
    // record's mirrored angles are turned back before coding.
    ASSERT_EQ(qmx_convert_iso_standard_to_compactcard(iso.p, iso_len(iso), 255, via_record.out(), &n1), 0);
    ASSERT_EQ(version == 2 ? qmx_convert_minutiastruct_to_iso_compactcard_v2(&ms, 255, direct.out(), &n2)
                           : qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, direct.out(), &n2),
              0);
    tlv_element m{}, m2{};
    ASSERT_EQ(qmx_cc_read_minutiae_data(via_record.p, n1, &m), 0);
    ASSERT_EQ(qmx_cc_read_minutiae_data(direct.p, n2, &m2), 0);
    ASSERT_EQ(m.length, m2.length);
    EXPECT_EQ(memcmp(m.value, m2.value, m.length), 0);
    // Each card minutia is 3 bytes with its direction in the low 6 bits of the third; (d + 2) >> 2
    // rounds to 64ths: 1 gives 0, 3 gives 1, 250 gives 63.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.value[3 * i + 2] & 63, ((dirs[i] + 2) >> 2) & 63) << i;
    tlv_element cc{};
    ASSERT_EQ(qmx_cc_read_extended_data(via_record.p, n1, 1, 0x92, &cc), 0);
    EXPECT_EQ(cc.value[5], 20);  // the card's core angle is the library's

    // And back: card angle 63 (252 in the library's sense) is 4 in a record.
    HeapBuf again;
    ASSERT_EQ(qmx_convert_iso_compactcard_to_standard(direct.p, n2, again.out()), 0);
    const uint8_t card_five = m.value[3 * 5 + 2] & 63;  // direction 250 -> 63
    EXPECT_EQ(card_five, 63);
    // 63 in 64ths is library direction 252, and 256 - 252 = 4 in the version-2 record made from
    // the card, at the fifth byte of its sixth minutia.
    EXPECT_EQ(again.p[28 + 6 * 5 + 4], 4);
  }

  // ANSI: 2-degree units of the counter-clockwise angle.
  HeapBuf ansi;
  uint32_t len = 0;
  ASSERT_EQ(qmx_minutiastruct_to_ansi378_v3(&ms, ansi.out(), &len), 0);
  // Version-3 ANSI minutiae start at 38; direction 64 becomes 192 counter-clockwise, and (192 *
  // 180 + 128) >> 8 = 135.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ansi.p[38 + 6 * i + 4], (((256 - dirs[i]) & 255) * 180 + 128) >> 8) << i;
}
