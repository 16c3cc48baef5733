// Fusion and qor templates: the worked cases, the five-value prefix code, the
// block map and its matcher template, the image parts, the readers' bounds
// and the out-of-memory paths of every writer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_format_codes.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "formats_test_util.h"
#include "tee/heap.h"
#include "test_support.h"

using namespace fmt_test;

namespace {

using Buf = SizedBuf;

// A field of down x across blocks with reproducible values (and fine values).
struct Field {
  // The nine fine values of each block lie in a 3 x 3 patch of a grid of 3·down rows by 3·across
  // columns. Block values run from 20 to 219 and fine values stay within 8 of their block, so
  // neither wraps. For example, with seed 1, block 0 is 21.
  std::vector<uint8_t> values, fine;
  // Points into this object's own vectors, so copying is deleted: a copy would keep pointers to
  // the other object's storage.
  qmx_block_field f{};
  Field(uint8_t down, uint8_t across, int seed, bool with_fine) : values(down * across), fine(9u * down * across) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(20 + (i * 7 + static_cast<size_t>(seed)) % 200);
    for (size_t i = 0; i < fine.size(); ++i) {
      // Fine entry i sits at (row, col) of the fine grid. Its block is (row / 3, col / 3), and
      // that block gives the value v the offset is added to.
      const size_t row = i / (3u * across), col = i % (3u * across);
      const int v = values[(row / 3) * across + col / 3];
      // The offset (i·13 + seed) mod 17 minus 8 spans −8..+8. The matcher test below turns it into
      // quantised steps of 0, 1 or 2.
      fine[i] = static_cast<uint8_t>(v + static_cast<int>((i * 13 + static_cast<size_t>(seed)) % 17) - 8);
    }
    f.values = values.data();
    f.fine_values = with_fine ? fine.data() : nullptr;
    f.blocks_down = down;
    f.blocks_across = across;
    // The C1 header test reads back these three values as 12, 130 and 0xFB. The matcher template
    // reads 130 back as −126.
    f.block_size = 12;
    f.x_offset = -5;
    f.y_offset = 130;
  }
  Field(const Field&) = delete;
};

// Looks up a tag path below the root. On a miss it returns a zeroed element, so a null value marks
// an absent object.
tlv_element find(const Buf& t, std::initializer_list<uint16_t> path) {
  tlv_element root{}, e{};
  tlv_read_validate(t.buf.p, &root, t.length);
  std::vector<uint16_t> p(path);
  // Searches the root's value, not the root itself, so paths start at its children (A1, A2, C1…).
  if (!tlv_find_nested_tag(root.value, root.length, p.data(), static_cast<uint32_t>(p.size()), &e)) e = {};
  return e;
}

// A card with 90 and 92 in A1 and 82 at its root.
void make_card(Buf* card, const qmx_minutiastruct& ms) {
  HeapBuf rec;
  qmx_ref_points cores{};
  cores.count = 1;
  cores.points[0] = {40, 40, {9, 0, 0}, 0, 1};
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2_v2(&ms, rec.out()), 0);
  ASSERT_EQ(qmx_iso19794_2_extend_ref_points(&rec.p, &cores, nullptr), 0);
  ASSERT_EQ(qmx_convert_iso_standard_to_compactcard(rec.p, qmx_iso19794_2_get_length(rec.p), 255, card->buf.out(), &card->length), 0);
  ASSERT_EQ(qmx_iso_compactcard_extend_proprietary_data(&card->buf.p, &ms, &card->length), 0);
}

}  // namespace

// The code these streams use: 0 is 00, +1 is 01, −1 is 11, +2 is 101 and −2 is 100.
TEST(PrefixCode, WorkedStreams) {
  // Differences 0 1 -2 3 6 -6 5 -5 quantise to 0 0 -1 +1 +2 -2 +1 -1:
  // 00 00 11 01 101 100 01 11, 18 bits.
  const int8_t q[8] = {0, 0, -1, 1, 2, -2, 1, -1};
  // Prefilled with 0xFF so the test shows the six padding bits after the 18 used bits are written
  // as zeros (0xC0, not 0xFF).
  uint8_t s[3] = {0xFF, 0xFF, 0xFF};
  ASSERT_EQ(pack5v(q, 8, s), 3u);
  EXPECT_EQ(s[0], 0x0D);
  EXPECT_EQ(s[1], 0xB1);
  EXPECT_EQ(s[2], 0xC0);
  int8_t v[8];
  int n = 0;
  // From these cases, 0 means the values ended inside the last byte, 1 means at least one whole
  // byte was left unread, and −1 means the stream ran out first.
  EXPECT_EQ(unpack5v(s, 3, 8, v, &n), 0);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(std::vector<int8_t>(v, v + 8), std::vector<int8_t>(q, q + 8));

  // 0x6C uses exactly 8 bits for three values. Asking for a fourth fails, but keeps the three
  // already decoded and counts them in n.
  const uint8_t x6c = 0x6C;  // 01 101 100
  EXPECT_EQ(unpack5v(&x6c, 1, 3, v, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[2], -2);
  EXPECT_EQ(unpack5v(&x6c, 1, 4, v, &n), -1);
  EXPECT_EQ(n, 3);
  const uint8_t zeros[2] = {0, 0};
  // Two zero bytes, one value: the value takes 2 bits and the second byte is never touched, hence
  // 1.
  EXPECT_EQ(unpack5v(zeros, 2, 1, v, &n), 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(unpack5v(zeros, 2, 0, v, &n), 1);
  EXPECT_EQ(unpack5v(zeros, 0, 0, v, &n), 0);
  EXPECT_EQ(n, 0);
  // An empty stream cannot give any value, so asking for two fails.
  EXPECT_EQ(unpack5v(zeros, 0, 2, v, &n), -1);
  const uint8_t half[1] = {0x80};  // 100 00 00 0: three values, then the stream ends inside the fourth
  EXPECT_EQ(unpack5v(half, 1, 4, v, &n), -1);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(v[0], -2);
}

// The worked fusion template: 12 minutiae, two 8 x 10 fields without fine values, an image size of
// 120 x 100, and no pixels.
TEST(FusionTemplate, WorkedCardWithBlocksAndNoFineFields) {
  qmx_minutiastruct ms = make_minutiae(12, 2, 300, 300);
  Buf card;
  make_card(&card, ms);
  Field o(8, 10, 1, false), f(8, 10, 2, false);
  Buf t;
  ASSERT_EQ(qmx_iso_compactcard_to_iso_fusion(card.buf.p, card.length, &o.f, &f.f, nullptr, 120, 100, 1, 77,
                                              t.buf.out(), &t.length), 0);
  tlv_element root{};
  ASSERT_EQ(tlv_read_validate(t.buf.p, &root, t.length), t.length);
  EXPECT_EQ(root.tag, 0x7F2E);
  EXPECT_EQ(children_of(root.value, root.length), (std::vector<uint16_t>{0xA1, 0xA2}));
  const tlv_element a1 = find(t, {0xA1}), a2 = find(t, {0xA2});
  EXPECT_EQ(children_of(a1.value, a1.length), (std::vector<uint16_t>{0x90, 0x92}));
  EXPECT_EQ(children_of(a2.value, a2.length), (std::vector<uint16_t>{0x82, 0xC1, 0xC3}));
  const tlv_element c1 = find(t, {0xA2, 0xC1}), c3 = find(t, {0xA2, 0xC3});
  // 165 is 5 header bytes plus 2 bytes for each of the 80 blocks, with the orientation value
  // before the frequency value.
  ASSERT_EQ(c1.length, 165u);
  EXPECT_EQ(c1.value[0], 12);
  EXPECT_EQ(c1.value[1], 130);
  EXPECT_EQ(c1.value[2], 8);
  EXPECT_EQ(c1.value[3], 0xFB);  // -5
  EXPECT_EQ(c1.value[4], 10);
  for (int i = 0; i < 80; ++i) {
    EXPECT_EQ(c1.value[5 + 2 * i], o.values[static_cast<size_t>(i)]);
    EXPECT_EQ(c1.value[6 + 2 * i], f.values[static_cast<size_t>(i)]);
  }
  ASSERT_EQ(c3.length, 6u);
  // The six bytes carry the rows, columns and last argument; the reader below gives back 120, 100
  // and 77.
  EXPECT_EQ(std::vector<uint8_t>(c3.value, c3.value + 6), (std::vector<uint8_t>{1, 120, 0, 100, 0, 77}));

  // The parts come back through the reader; the minutiae through the card.
  tlv_element pc{}, p1{}, p2{}, p3{};
  ASSERT_EQ(qmx_fusion_to_parts(t.buf.p, t.length, &pc, &p1, &p2, &p3), 0);
  // The card part is the whole template, the map part points at C1's value, and the absent image
  // part comes back null with length 0.
  EXPECT_EQ(pc.value, t.buf.p);
  EXPECT_EQ(pc.length, t.length);
  EXPECT_EQ(p1.value, c1.value);
  EXPECT_EQ(p2.value, nullptr);
  EXPECT_EQ(p2.length, 0u);
  int rows = 0, cols = 0;
  uint8_t quality = 0;
  ASSERT_EQ(qmx_fusion_idim_to_parts(p3.value, p3.length, &rows, &cols, &quality), 0);
  EXPECT_EQ(rows, 120);
  EXPECT_EQ(cols, 100);
  EXPECT_EQ(quality, 77);
  qmx_minutiastruct back;
  ASSERT_EQ(qmx_fusion_to_minutiastruct(t.buf.p, t.length, &back), 0);
  EXPECT_EQ(back.count, 12);
  // One byte short fails validation of the outer object.
  EXPECT_EQ(qmx_fusion_to_parts(t.buf.p, t.length - 1, &pc, nullptr, nullptr, nullptr), QMX_FMT_BAD_BLOCK);

  // Fields of unequal size, or no frequency field: no block map.
  Field small(8, 9, 3, false);
  // An 8 x 9 frequency field against an 8 x 10 orientation field: the fusion writer still
  // succeeds, but leaves C1 out.
  ASSERT_EQ(qmx_iso_compactcard_to_iso_fusion(card.buf.p, card.length, &o.f, &small.f, nullptr, 0, 0, 0, 0,
                                              t.buf.out(), &t.length), 0);
  EXPECT_EQ(find(t, {0xA2, 0xC1}).value, nullptr);
  EXPECT_EQ(find(t, {0xA2, 0xC3}).value, nullptr);  // no size without rows x cols
  // The qor-style conversion with no frequency field writes no C1. It still writes C3 from its 5 x
  // 6 size.
  ASSERT_EQ(qmx_iso_compactcard_to_iso_qor(card.buf.p, card.length, &o.f, nullptr, 5, 6, 1, t.buf.out(), &t.length), 0);
  EXPECT_EQ(find(t, {0xA2, 0xC1}).value, nullptr);
  EXPECT_NE(find(t, {0xA2, 0xC3}).value, nullptr);
  // With no orientation field at all, the fusion writer fails instead of dropping C1.
  EXPECT_EQ(qmx_iso_compactcard_to_iso_fusion(card.buf.p, card.length, nullptr, &f.f, nullptr, 0, 0, 0, 0, t.buf.out(), &t.length),
            LIB_ERR_BAD_SIZE);
  const uint8_t not_card[] = {0x30, 0x00};
  EXPECT_EQ(qmx_iso_compactcard_to_iso_fusion(not_card, 2, &o.f, &f.f, nullptr, 0, 0, 0, 0, t.buf.out(), &t.length),
            QMX_FMT_NOT_RECORD);
}

// A 30 x 20 image of bytes 0..255 repeating, with image type 2, is carried in C2 and removed again
// by the qor conversion.
TEST(FusionTemplate, ImageAndQorConversion) {
  qmx_minutiastruct ms = make_minutiae(5, 9, 200, 200);
  Buf card;
  make_card(&card, ms);
  Field o(4, 4, 1, false), f(4, 4, 2, false);
  std::vector<uint8_t> pixels(30 * 20);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
  Buf t;
  ASSERT_EQ(qmx_iso_compactcard_to_iso_fusion(card.buf.p, card.length, &o.f, &f.f, pixels.data(), 30, 20, 2, 50,
                                              t.buf.out(), &t.length), 0);
  tlv_element c2{};
  ASSERT_EQ(qmx_fusion_to_parts(t.buf.p, t.length, nullptr, nullptr, &c2, nullptr), 0);
  // C2 holds a 15-byte header followed by the 600 pixels.
  ASSERT_EQ(c2.length, 15u + 600);
  EXPECT_EQ(std::vector<uint8_t>(c2.value, c2.value + 15),
            (std::vector<uint8_t>{'Q', 'X', 'I', 'T', 0, 1, 0, 30, 0, 20, 0x01, 0xF4, 0x01, 0xF4, 2}));
  const uint8_t* px = nullptr;
  int rows = 0, cols = 0;
  uint16_t r12 = 0, r10 = 0;
  uint8_t type = 0;
  ASSERT_EQ(qmx_fusion_qmximage_to_parts(c2.value, c2.length, &px, &rows, &cols, &r12, &r10, &type), 0);
  EXPECT_EQ(rows, 30);
  EXPECT_EQ(cols, 20);
  EXPECT_EQ(r12, 500);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(memcmp(px, pixels.data(), 600), 0);
  // One byte short of the 600 pixels fails.
  EXPECT_EQ(qmx_fusion_qmximage_to_parts(c2.value, c2.length - 1, &px, &rows, &cols, nullptr, nullptr, nullptr), QMX_FMT_BAD_BLOCK);

  // Removing the image: shorter by the C2 object (tag, 3 length bytes,
  // value) and by the bytes the shorter A2 and root lengths save.
  Buf q;
  ASSERT_EQ(qmx_fusion_to_qor(t.buf.p, t.length, q.buf.out(), &q.length), 0);
  tlv_element root{};
  ASSERT_NE(tlv_read_validate(t.buf.p, &root, t.length), 0u);
  // With c2_size = 619, saved is nonzero only where a length crosses a boundary of tlv_length_size
  // and drops to a shorter length field.
  const uint32_t c2_size = 1 + 3 + 615, a2 = find(t, {0xA2}).length;
  const uint32_t saved = tlv_length_size(a2) - tlv_length_size(a2 - c2_size) + tlv_length_size(root.length) -
                         tlv_length_size(root.length - c2_size);
  EXPECT_EQ(q.length, t.length - c2_size - saved);
  // The result keeps the two-byte fusion root tag, not the E1 of a qor template.
  EXPECT_EQ(q.buf.p[0], 0x7F);
  tlv_element parts[4];
  ASSERT_EQ(qmx_fusion_to_parts(q.buf.p, q.length, &parts[0], &parts[1], &parts[2], &parts[3]), 0);
  EXPECT_EQ(parts[2].value, nullptr);
  EXPECT_NE(parts[1].value, nullptr);
  Buf again;
  // Once C2 is gone, a second removal fails.
  EXPECT_EQ(qmx_fusion_to_qor(q.buf.p, q.length, again.buf.out(), &again.length), QMX_FMT_BAD_BLOCK);
  const uint8_t bare_image[] = {0xC2, 0x01, 0x00};
  // A bare C2 outside any template fails.
  EXPECT_EQ(qmx_fusion_to_qor(bare_image, sizeof(bare_image), again.buf.out(), &again.length), QMX_FMT_BAD_BLOCK);

  // Encoder: resolutions in their places, sizes the record cannot hold.
  Buf img;
  // 2 x 3 pixels give 15 + 6 = 21 bytes. The second resolution argument lands at offset 10, the
  // first at offset 12.
  ASSERT_EQ(qmx_fusion_qmximage_encode(pixels.data(), 2, 3, 0x1111, 0x2222, 9, img.buf.out(), &img.length), 0);
  EXPECT_EQ(img.length, 21u);
  EXPECT_EQ(be16(img.buf.p + 10), 0x2222);
  EXPECT_EQ(be16(img.buf.p + 12), 0x1111);
  // 70000 rows do not fit the 16-bit field. −1 rows fails the same way.
  EXPECT_EQ(qmx_fusion_qmximage_encode(pixels.data(), 70000, 1, 500, 500, 0, img.buf.out(), &img.length), LIB_ERR_BAD_SIZE);
  EXPECT_EQ(qmx_fusion_qmximage_encode(pixels.data(), -1, 1, 500, 500, 0, img.buf.out(), &img.length), LIB_ERR_BAD_SIZE);
  // Image size part.
  const uint8_t idim5[5] = {1, 2, 0, 3, 0};
  int r = 0, c = 0;
  uint8_t b = 9;
  // A five-byte part is accepted, and the last value reads as 0 (b starts at 9 to show it is
  // written).
  ASSERT_EQ(qmx_fusion_idim_to_parts(idim5, 5, &r, &c, &b), 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(qmx_fusion_idim_to_parts(idim5, 4, &r, &c, &b), QMX_FMT_BAD_BLOCK);
  const uint8_t idim_v2[6] = {2, 2, 0, 3, 0, 1};
  // A six-byte part whose first byte is 2 instead of 1 is rejected, even though it is long enough.
  EXPECT_EQ(qmx_fusion_idim_to_parts(idim_v2, 6, &r, &c, &b), QMX_FMT_BAD_BLOCK);
}

// The qor template wraps the unchanged card and a C1 in an E1 root.
TEST(QorTemplate, TreeReadersAndInsert) {
  qmx_minutiastruct ms = make_minutiae(7, 3, 200, 200);
  Buf card;
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, card.buf.out(), &card.length), 0);
  Field o(3, 5, 1, true), f(3, 5, 2, true);
  Buf q;
  ASSERT_EQ(qmx_iso_compactcard_to_qor(card.buf.p, card.length, &o.f, &f.f, q.buf.out(), &q.length), 0);
  tlv_element root{};
  ASSERT_EQ(tlv_read_validate(q.buf.p, &root, q.length), q.length);
  EXPECT_EQ(root.tag, 0xE1);
  EXPECT_EQ(children_of(root.value, root.length), (std::vector<uint16_t>{0x7F2E, 0xC1}));
  EXPECT_EQ(memcmp(root.value, card.buf.p, card.length), 0);  // the card as it was
  tlv_element pc{}, p1{};
  ASSERT_EQ(qmx_fusion_to_parts(q.buf.p, q.length, &pc, &p1, nullptr, nullptr), 0);
  EXPECT_EQ(pc.length, card.length);
  // The fields carry fine values, yet C1 holds only the 5-byte header and 2 bytes for each of 15
  // blocks, with no fine part.
  EXPECT_EQ(p1.length, 5u + 2 * 15);  // short form only
  qmx_minutiastruct back;
  ASSERT_EQ(qmx_qor_to_minutiastruct(q.buf.p, q.length, &back), 0);
  EXPECT_EQ(back.count, 7);

  Field other(3, 4, 1, false);
  Buf none;
  // Unlike the fusion writer, the qor writer rejects mismatched sizes and a missing frequency
  // field.
  EXPECT_EQ(qmx_iso_compactcard_to_qor(card.buf.p, card.length, &o.f, &other.f, none.buf.out(), &none.length), QMX_FMT_BAD_FIELDS);
  EXPECT_EQ(qmx_iso_compactcard_to_qor(card.buf.p, card.length, &o.f, nullptr, none.buf.out(), &none.length), QMX_FMT_BAD_FIELDS);
  EXPECT_EQ(qmx_iso_compactcard_to_qor(card.buf.p, card.length - 1, &o.f, &f.f, none.buf.out(), &none.length), QMX_FMT_BAD_BLOCK);
  // Nothing is handed back on failure.
  EXPECT_EQ(none.buf.p, nullptr);

  // An E1 whose value does not begin with a card.
  const uint8_t bad_qor[] = {0xE1, 0x05, 0xC1, 0x03, 12, 0, 0};
  // The E1 starts with C1 instead of a card, so the reader rejects it.
  EXPECT_EQ(qmx_fusion_to_parts(bad_qor, sizeof(bad_qor), &pc, nullptr, nullptr, nullptr), QMX_FMT_BAD_BLOCK);
  const uint8_t other_root[] = {0x30, 0x00};
  EXPECT_EQ(qmx_fusion_to_parts(other_root, sizeof(other_root), &pc, nullptr, nullptr, nullptr), QMX_FMT_BAD_BLOCK);

  // Insert: into the first A2, none in a qor template.
  const uint8_t curvature[4] = {1, 2, 3, 4};
  Buf t, t2;
  Field o2(2, 2, 1, false), f2(2, 2, 1, false);
  ASSERT_EQ(qmx_iso_compactcard_to_iso_fusion(card.buf.p, card.length, &o2.f, &f2.f, nullptr, 10, 10, 0, 0, t.buf.out(), &t.length), 0);
  ASSERT_EQ(qmx_iso_fusion_insert(t.buf.p, t.length, FUSION_TAG_CURVATURE, curvature, 4, t2.buf.out(), &t2.length), 0);
  // Six more bytes: C8's tag, one length byte and 4 value bytes. The A2 and root lengths keep
  // their field sizes here.
  EXPECT_EQ(t2.length, t.length + 6);
  const tlv_element c8 = find(t2, {0xA2, 0xC8});
  ASSERT_EQ(c8.length, 4u);
  EXPECT_EQ(c8.value[3], 4);
  const tlv_element a2 = find(t2, {0xA2});
  // The new object goes after A2's last child.
  EXPECT_EQ(children_of(a2.value, a2.length).back(), 0xC8);
  EXPECT_EQ(qmx_iso_fusion_insert(q.buf.p, q.length, FUSION_TAG_CURVATURE, curvature, 4, t2.buf.out(), &t2.length),
            LIB_ERR_BAD_SIZE);
  EXPECT_EQ(qmx_iso_fusion_insert(q.buf.p, 3, FUSION_TAG_CURVATURE, curvature, 4, t2.buf.out(), &t2.length), QMX_FMT_BAD_BLOCK);
}

// With fine values and more blocks, C1 takes the long form: a zero byte, then a big-endian length,
// then the block part, then a fine part.
TEST(BlockMap, LongFormRoundTripThroughTheMatcherTemplate) {
  qmx_minutiastruct ms = make_minutiae(4, 3, 200, 200);
  Buf card;
  ASSERT_EQ(qmx_convert_minutiastruct_to_iso_compactcard_v3(&ms, 255, card.buf.out(), &card.length), 0);
  Field o(6, 7, 11, true), f(6, 7, 12, true);
  Buf t;
  ASSERT_EQ(qmx_iso_compactcard_to_iso_fusion(card.buf.p, card.length, &o.f, &f.f, nullptr, 72, 84, 0, 0, t.buf.out(), &t.length), 0);
  tlv_element c1{};
  ASSERT_EQ(qmx_fusion_to_parts(t.buf.p, t.length, nullptr, &c1, nullptr, nullptr), 0);
  const uint32_t blocks = 42;
  ASSERT_EQ(c1.value[0], 0);
  // 5 + 2·42 = 89 bytes of block part.
  ASSERT_EQ(be16(c1.value + 2), 5 + 2 * blocks);
  const uint8_t* fine = c1.value + 4 + 5 + 2 * blocks;
  EXPECT_EQ(fine[0], 2);
  // The fine part is a kind byte (2), a 16-bit total, and then two streams, one per field, each
  // preceded by its own 16-bit length.
  const uint32_t s1 = be16(fine + 3), s2 = be16(fine + 5 + s1);
  EXPECT_EQ(be16(fine + 1), 4 + s1 + s2);
  EXPECT_EQ(c1.length, 4 + 5 + 2 * blocks + 3 + 4 + s1 + s2);
  // Each block has 8 non-centre fine values of at most 3 bits each, so a stream needs at most 3
  // bytes per block, or 126 here.
  EXPECT_LE(s1, 3 * blocks);

  const uint8_t extra4[4] = {9, 8, 7, 6}, extra1 = 5;
  uint8_t* m = nullptr;
  uint32_t mlen = 0;
  int yo = 0, xo = 0, down = 0, across = 0;
  ASSERT_EQ(qmx_fusion_spectral_to_matcher(c1.value, c1.length, &m, &mlen, &yo, &xo, &down, &across, 0, &extra1, extra4), 0);
  // 10 header bytes, 84 block bytes, 756 fine bytes (9 fine values x 2 fields x 42 blocks) and the
  // 5 extra bytes: 855 in all.
  ASSERT_EQ(mlen, 10 + 2 * blocks + 18 * blocks + 4 + 1);
  // The header holds block size 12, 500 as a big-endian 16-bit value, then across 7 before down 6.
  EXPECT_EQ(std::vector<uint8_t>(m, m + 10), (std::vector<uint8_t>{0x5B, 0xDA, 2, 12, 0x01, 0xF4, 7, 6, 0, 0}));
  EXPECT_EQ(yo, -126);  // 130 as a signed byte
  EXPECT_EQ(xo, -5);
  EXPECT_EQ(down, 6);
  EXPECT_EQ(across, 7);
  for (uint32_t b = 0; b < blocks; ++b) {
    EXPECT_EQ(m[10 + 2 * b], o.values[b]);
    EXPECT_EQ(m[11 + 2 * b], f.values[b]);
  }
  // Fine grid: block value + 4 x quantised difference; the centre is the block's.
  const uint8_t* grid = m + 10 + 2 * blocks;
  for (uint32_t row = 0; row < 18; ++row) {
    for (uint32_t col = 0; col < 21; ++col) {
      const uint32_t b = (row / 3) * 7 + col / 3;
      for (int k = 0; k < 2; ++k) {
        const Field& src = k == 0 ? o : f;
        const int v = src.values[b];
        int want = v;
        if (row % 3 != 1 || col % 3 != 1) {
          const int d = src.fine[row * 21 + col] - v;
          const int a = d < 0 ? -d : d;
          // Quantisation by |d|: up to 1 gives 0, up to 5 gives 1, and above that 2. Each step is
          // worth 4. For example, d = 7 becomes v + 8 and d = −3 becomes v − 4.
          const int q = a <= 1 ? 0 : (a <= 5 ? 1 : 2);
          want = v + 4 * (d < 0 ? -q : q);
        }
        ASSERT_EQ(grid[(row * 21 + col) * 2 + static_cast<uint32_t>(k)], want) << row << " " << col << " " << k;
      }
    }
  }
  // The extra bytes come last: the four-byte array first, then the single byte.
  EXPECT_EQ(std::vector<uint8_t>(m + mlen - 5, m + mlen), (std::vector<uint8_t>{9, 8, 7, 6, 5}));
  tee_heap_free(m);

  // skip_fine: blocks only.
  ASSERT_EQ(qmx_fusion_spectral_to_matcher(c1.value, c1.length, &m, &mlen, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr), 0);
  // With fine values skipped, only the 10-byte header and 84 block bytes remain.
  EXPECT_EQ(mlen, 10 + 2 * blocks);
  int w = 0, h = 0;
  EXPECT_EQ(qmx_spectral_to_idim(m, mlen, &w, &h), 0);
  // The size is blocks times block size at 500 dpi: 7·12 = 84 wide and 6·12 = 72 high.
  EXPECT_EQ(w, 7 * 12);
  EXPECT_EQ(h, 6 * 12);
  tee_heap_free(m);
}

TEST(BlockMap, MatcherTemplateErrorsAndForms) {
  // Short form with 3 bytes a block: the third is ignored.
  const uint8_t three[] = {12, 0, 1, 0, 2, 10, 20, 99, 30, 40, 99};
  uint8_t* m = nullptr;
  uint32_t mlen = 0;
  ASSERT_EQ(qmx_fusion_spectral_to_matcher(three, sizeof(three), &m, &mlen, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(std::vector<uint8_t>(m + 10, m + mlen), (std::vector<uint8_t>{10, 20, 30, 40}));
  tee_heap_free(m);
  // Kind 1: raw fine fields copied when exactly 18 bytes a block.
  std::vector<uint8_t> raw = {0, 0, 0, 7, 12, 0, 1, 0, 1, 10, 20, 1, 0, 18};
  for (int i = 0; i < 18; ++i) raw.push_back(static_cast<uint8_t>(100 + i));
  ASSERT_EQ(qmx_fusion_spectral_to_matcher(raw.data(), static_cast<uint32_t>(raw.size()), &m, &mlen, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(mlen, 10u + 2 + 18);
  // The raw fine bytes follow the 10-byte header and 2 block bytes, so m[12] is the first of them.
  EXPECT_EQ(m[12], 100);
  tee_heap_free(m);
  struct Case {
    const char* what;
    std::vector<uint8_t> map;
    int rc;
  } cases[] = {
      {"empty", {}, 1},
      {"short part too short", {12, 0, 1, 0}, 1},
      {"blocks do not match the length", {12, 0, 2, 0, 2, 1, 2, 3, 4}, 1},
      {"long form, byte 1 set", {0, 1, 0, 7, 12, 0, 1, 0, 1, 10, 20}, 4},
      {"long form longer than the buffer", {0, 0, 0, 8, 12, 0, 1, 0, 1, 10, 20}, 5},
      {"fine part header cut", {0, 0, 0, 7, 12, 0, 1, 0, 1, 10, 20, 2, 0}, 6},
      {"fine part longer than the buffer", {0, 0, 0, 7, 12, 0, 1, 0, 1, 10, 20, 2, 0, 9, 0, 1, 0, 0, 1, 0}, 6},
      {"stream longer than its part", {0, 0, 0, 7, 12, 0, 1, 0, 1, 10, 20, 2, 0, 6, 0, 3, 0, 0, 0, 0}, 6},
      {"stream too short for eight values", {0, 0, 0, 7, 12, 0, 1, 0, 1, 10, 20, 2, 0, 6, 0, 1, 0, 0, 1, 0}, 1},
  };
  // Every failing case leaves m null, and no buffer is allocated.
  for (const Case& c : cases) {
    m = nullptr;
    EXPECT_EQ(qmx_fusion_spectral_to_matcher(c.map.empty() ? nullptr : c.map.data(), static_cast<uint32_t>(c.map.size()),
                                             &m, &mlen, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), c.rc)
        << c.what;
    // m is reset before each call, so a leftover value from an earlier case cannot hide a write.
    EXPECT_EQ(m, nullptr) << c.what;
  }
  // Spectral template size: dpi 0 gives 192 x 192; not a template gives 13 or 4.
  const uint8_t zero_dpi[10] = {0x5B, 0xDA, 2, 12, 0, 0, 5, 5, 0, 0};
  int w = 0, h = 0;
  EXPECT_EQ(qmx_spectral_to_idim(zero_dpi, 10, &w, &h), 0);
  EXPECT_EQ(w, 192);
  EXPECT_EQ(h, 192);
  const uint8_t v3[10] = {0x5B, 0xDA, 3, 12, 1, 0xF4, 5, 5, 0, 0};
  EXPECT_EQ(qmx_spectral_to_idim(v3, 10, &w, &h), QMX_FMT_RESOLUTION);
  EXPECT_EQ(qmx_spectral_to_idim(v3, 9, &w, &h), QMX_FMT_NOT_RECORD);
  // At 250 dpi the sizes double. 10 across of 6 gives 60, shown as 120; 4 down of 6 gives 24,
  // shown as 48.
  const uint8_t dpi250[10] = {0x5B, 0xDA, 2, 6, 0, 250, 10, 4, 0, 0};
  EXPECT_EQ(qmx_spectral_to_idim(dpi250, 10, &w, &h), 0);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 48);
}

// Out and len start at a sentinel of 0x1 and 3. Each call that fails for lack of memory must leave
// both unchanged.
TEST(FormatsOutOfMemory, FusionAndQorWriters) {
  qmx_minutiastruct ms = make_minutiae(9, 5, 200, 200);
  Buf card;
  make_card(&card, ms);
  Field o(5, 5, 1, true), f(5, 5, 2, true);
  std::vector<uint8_t> pixels(40 * 40, 128);
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
  uint32_t len = 3;
  auto reset = [&] {
    // Frees the buffer only when a call succeeded and replaced the sentinel.
    if (out != reinterpret_cast<uint8_t*>(0x1)) tee_heap_free(out);
    out = reinterpret_cast<uint8_t*>(0x1);
    len = 3;
  };
  auto untouched = [&](int code) {
    return [&, code](int, int rc) {
      EXPECT_EQ(rc, code);
      EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
      EXPECT_EQ(len, 3u);
    };
  };
  EXPECT_GT(fp::test::sweep_allocation_failures(
                [&] {
                  return qmx_iso_compactcard_to_iso_fusion(card.buf.p, card.length, &o.f, &f.f, pixels.data(), 40, 40, 0,
                                                           60, &out, &len);
                },
                untouched(LIB_ERR_NO_MEMORY), reset), 8);
  EXPECT_GT(fp::test::sweep_allocation_failures(
                [&] { return qmx_iso_compactcard_to_qor(card.buf.p, card.length, &o.f, &f.f, &out, &len); },
                untouched(QMX_FMT_BAD_FIELDS), reset), 4);
  EXPECT_EQ(fp::test::sweep_allocation_failures(
                [&] { return qmx_fusion_qmximage_encode(pixels.data(), 40, 40, 500, 500, 0, &out, &len); },
                untouched(LIB_ERR_NO_MEMORY), reset), 1);
  Buf t;
  ASSERT_EQ(qmx_iso_compactcard_to_iso_fusion(card.buf.p, card.length, &o.f, &f.f, pixels.data(), 40, 40, 0, 60,
                                              t.buf.out(), &t.length), 0);
  const uint8_t c8[4] = {1, 2, 3, 4};
  EXPECT_GT(fp::test::sweep_allocation_failures(
                [&] { return qmx_iso_fusion_insert(t.buf.p, t.length, 0xC8, c8, 4, &out, &len); },
                untouched(LIB_ERR_NO_MEMORY), reset), 8);
  EXPECT_GT(fp::test::sweep_allocation_failures([&] { return qmx_fusion_to_qor(t.buf.p, t.length, &out, &len); },
                                                untouched(LIB_ERR_NO_MEMORY), reset), 8);
  tlv_element c1{};
  ASSERT_EQ(qmx_fusion_to_parts(t.buf.p, t.length, nullptr, &c1, nullptr, nullptr), 0);
  EXPECT_EQ(fp::test::sweep_allocation_failures(
                [&] { return qmx_fusion_spectral_to_matcher(c1.value, c1.length, &out, &len, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr); },
                untouched(LIB_ERR_NO_MEMORY), reset), 2);
  qmx_minutiastruct back;
  // Only the return code is checked: the minutiae reader writes into back, not into out and len.
  fp::test::sweep_allocation_failures([&] { return qmx_fusion_to_minutiastruct(t.buf.p, t.length, &back); },
                                      [&](int, int rc) { EXPECT_EQ(rc, LIB_ERR_NO_MEMORY); });
}
