// The KORVANE container: its fixed byte images, building, editing, checking
// and reading it, and part lookups into fusion templates.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core_test_util.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using core_test::Bytes;

// Every test is checked for leaks: the tee heap's live count at SetUp must match at TearDown, so
// each template, image and parsed part list a test creates has to be released or freed before it
// ends.
class Multipart : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Plain zlib CRC-32 seeded with 0 over the whole vector; the same routine gives both the part CRCs
// and the header-block CRC that the expected byte images carry.
uint32_t zcrc(const std::vector<uint8_t>& v) {
  return static_cast<uint32_t>(crc32(0, v.data(), static_cast<uInt>(v.size())));
}

std::vector<uint8_t> bytes_of(const qmx_template* t) { return std::vector<uint8_t>(t->data, t->data + t->length); }

// The type tag is passed through unchanged, so the same bytes can be made a bare part ('C', 'M')
// or a container ('T').
qmx_template* make(uint32_t type, const std::vector<uint8_t>& v) {
  return qmx_template_create(type, v.data(), static_cast<uint32_t>(v.size()));
}

// The parts of a container as {type, data}.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> parts_of(const qmx_template* t) {
  // Each part's bytes are copied out so the result stays valid after the list is freed below.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  qmx_part_list* list = qmx_multipart_parse(t);
  // A refused parse gives an empty vector, the same as a container with no parts.
  if (!list) return out;
  for (int i = 0; i < list->count; ++i) {
    const qmx_part_entry& e = list->entries[i];
    out.push_back({e.type, std::vector<uint8_t>(e.data, e.data + e.length)});
  }
  tee_heap_free(list);
  return out;
}

// A container of parts built byte by byte, with CRCs from zlib.
std::vector<uint8_t> container(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& parts) {
  // The header block is hashed but never written: version byte 1, the part count, then a 10-byte
  // entry per part (u16 type, u32 length, u32 CRC), zero-padded to 114 bytes.
  Bytes headers;
  headers.u8(1).u8(static_cast<uint32_t>(parts.size()));
  for (const auto& p : parts) headers.u16(p.first).u32(static_cast<uint32_t>(p.second.size())).u32(zcrc(p.second));
  headers.zeros(114 - headers.bytes.size());
  // The file itself is the 8-byte magic with its NUL, version, count and the u32 block CRC (14
  // bytes), each part as its 10-byte header followed by its data, then the 4-byte trailer; so the
  // first part's data starts at offset 24.
  Bytes b;
  b.raw({'K', 'O', 'R', 'V', 'A', 'N', 'E', 0, 1, static_cast<uint8_t>(parts.size())}).u32(zcrc(headers.bytes));
  for (const auto& p : parts) {
    b.u16(p.first).u32(static_cast<uint32_t>(p.second.size())).u32(zcrc(p.second)).raw(p.second);
  }
  b.raw({0x46, 0x4F, 0x4F, 0x46});
  return b.bytes;
}

// With no parts only the 14-byte prefix and 4-byte trailer remain: 10 + 4 + 4 = 18.
TEST_F(Multipart, EmptyContainerIsEighteenBytes) {
  qmx_part_list list{};
  list.version = 1;
  // The writer always produces a 'T' template, whatever the list held.
  qmx_template* t = qmx_multipart_write(&list);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qmx_template_get_type(t), static_cast<uint32_t>('T'));
  // Even with no parts the CRC covers a full 114-byte block: version 1 and 113 zero bytes.
  std::vector<uint8_t> block(114, 0);
  block[0] = 1;
  Bytes want;
  want.raw({'K', 'O', 'R', 'V', 'A', 'N', 'E', 0, 1, 0}).u32(zcrc(block)).raw({0x46, 0x4F, 0x4F, 0x46});
  EXPECT_EQ(bytes_of(t), want.bytes);
  EXPECT_EQ(bytes_of(t), container({}));
  EXPECT_EQ(qmx_multipart_is_empty(t), 1);
  EXPECT_EQ(qmx_multipart_check(t, 2), 1);
  qmx_template_release(t);
  // Only version 1 is written; a list claiming 2 yields no template and nothing for the leak check
  // to find.
  list.version = 2;
  EXPECT_EQ(qmx_multipart_write(&list), nullptr);
}

TEST_F(Multipart, MergeKeepsTheFirstPartOfEachType) {
  // Bare templates are merged as one-part containers named by their own type.
  qmx_template* c = make('C', {1, 2, 3});
  qmx_template* m = make('M', {4, 5});
  qmx_template* merged = qmx_multipart_merge(c, m);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(bytes_of(merged), container({{'C', {1, 2, 3}}, {'M', {4, 5}}}));
  qmx_template* c2 = make('I', {9});  // read as 'C'
  // merged already has a 'C', so c2's part is dropped; the earlier argument's part of a type wins.
  qmx_template* again = qmx_multipart_merge(merged, c2);
  EXPECT_EQ(parts_of(again), (std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{'C', {1, 2, 3}}, {'M', {4, 5}}}));
  // With the order swapped, c2's 'C' comes first and wins, while 'M' still comes from merged.
  qmx_template* other_way = qmx_multipart_merge(c2, merged);
  EXPECT_EQ(parts_of(other_way),
            (std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{'C', {9}}, {'M', {4, 5}}}));
  // One side missing: the other side itself.
  qmx_template* alone = qmx_multipart_merge(nullptr, c);
  // The same pointer comes back, and it is released here and again with c below, so the call keeps
  // a reference of its own.
  EXPECT_EQ(alone, c);
  qmx_template_release(alone);
  EXPECT_EQ(qmx_multipart_merge(nullptr, nullptr), nullptr);
  for (qmx_template* t : {c, m, merged, c2, again, other_way}) qmx_template_release(t);
}

TEST_F(Multipart, ContainersHoldTenPartsAtMost) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> six_a, six_b, ten;
  // Twelve distinct types across the two six-part containers, more than a container can hold.
  for (uint32_t i = 0; i < 6; ++i) six_a.push_back({0x100 + i, {static_cast<uint8_t>(i)}});
  for (uint32_t i = 0; i < 6; ++i) six_b.push_back({0x200 + i, {static_cast<uint8_t>(i)}});
  // Ten empty parts, 0x300 to 0x309, fill a container to the limit.
  for (uint32_t i = 0; i < 10; ++i) ten.push_back({0x300 + i, {}});
  qmx_template* a = make('T', container(six_a));
  qmx_template* b = make('T', container(six_b));
  EXPECT_EQ(qmx_multipart_merge(a, b), nullptr);  // 12 types
  qmx_template* same = qmx_multipart_merge(a, a);  // nothing new
  EXPECT_EQ(parts_of(same), six_a);
  qmx_template* full = make('T', container(ten));
  const uint8_t byte = 7;
  EXPECT_EQ(qmx_multipart_put(full, 0x999, &byte, 1), nullptr);
  EXPECT_EQ(qmx_multipart_put(full, 0x300, &byte, 1), nullptr);  // even as a replacement
  // Removing one part frees a slot; the part put back is appended at the end, index 9.
  qmx_template* nine = qmx_multipart_remove(full, 0x305, nullptr, nullptr);
  qmx_template* back = qmx_multipart_put(nine, 0x305, &byte, 1);
  EXPECT_EQ(parts_of(back).size(), 10u);
  EXPECT_EQ(parts_of(back)[9], (std::pair<uint32_t, std::vector<uint8_t>>{0x305, {7}}));
  for (qmx_template* t : {a, b, same, full, nine, back}) qmx_template_release(t);
}

TEST_F(Multipart, PutReplacesInPlaceAndRemoveMovesTheLastPart) {
  const std::vector<uint8_t> x = {1}, y = {2, 2}, z = {3, 3, 3}, w = {4};
  // put on nullptr starts a new container.
  qmx_template* t1 = qmx_multipart_put(nullptr, 'C', x.data(), 1);
  qmx_template* t2 = qmx_multipart_put(t1, 'M', y.data(), 2);
  qmx_template* t3 = qmx_multipart_put(t2, 'O', z.data(), 3);
  qmx_template* t4 = qmx_multipart_put(t3, 'M', w.data(), 1);
  using Parts = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
  // Replacing 'M' keeps it in its second place rather than moving it to the end.
  EXPECT_EQ(parts_of(t4), (Parts{{'C', x}, {'M', w}, {'O', z}}));
  EXPECT_EQ(bytes_of(t4), container({{'C', x}, {'M', w}, {'O', z}}));
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // Removing the first part moves the last one ('O') into its slot, hence 'O' before 'M'.
  qmx_template* r = qmx_multipart_remove(t4, 'C', &data, &length);
  EXPECT_EQ(parts_of(r), (Parts{{'O', z}, {'M', w}}));  // the third part is first now
  // The removed data is reported as a pointer into the old template at 14 + 10 = 24, not a copy,
  // so t4 must stay alive while it is read.
  EXPECT_EQ(data, t4->data + 14 + 10);
  EXPECT_EQ(length, 1u);
  // A type that is absent gives nullptr and clears both outputs to nullptr and 0.
  EXPECT_EQ(qmx_multipart_remove(r, 'C', &data, &length), nullptr);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  // A bare 'C' template is not a container: put and remove refuse it, unlike merge, which wraps
  // bare templates.
  qmx_template* non_container = make('C', {1});
  EXPECT_EQ(qmx_template_remove_part(non_container, 'C'), nullptr);
  EXPECT_EQ(qmx_multipart_put(non_container, 'M', y.data(), 2), nullptr);
  qmx_template* r2 = qmx_template_remove_part(r, 'O');
  EXPECT_EQ(parts_of(r2), (Parts{{'M', w}}));
  // Types the container cannot hold.
  EXPECT_EQ(qmx_multipart_put(r2, 0, x.data(), 1), nullptr);
  // Type 0 and types beyond the 16-bit header field are refused.
  EXPECT_EQ(qmx_multipart_put(r2, 0x10000, x.data(), 1), nullptr);
  for (qmx_template* t : {t1, t2, t3, t4, r, non_container, r2}) qmx_template_release(t);
}

TEST_F(Multipart, ImagesFollowTheirTemplates) {
  qmx_image* ia = qmx_image_create(1, 1, 500, 500, nullptr, 0);
  qmx_image* ib = qmx_image_create(1, 1, 500, 500, nullptr, 0);
  qmx_template* a = make('C', {1});
  qmx_template* b = make('M', {2});
  qmx_template_set_image(a, ia);
  // b carries no image, so the merge takes a's.
  qmx_template* m = qmx_multipart_merge(a, b);
  EXPECT_EQ(qmx_template_get_image(m), ia);
  qmx_template_set_image(b, ib);
  // When both sides carry one, the second argument's image is kept.
  qmx_template* m2 = qmx_multipart_merge(a, b);
  EXPECT_EQ(qmx_template_get_image(m2), ib);  // b's image wins
  qmx_template* removed = qmx_multipart_remove(m2, 'C', nullptr, nullptr);
  EXPECT_EQ(qmx_template_get_image(removed), ib);
  const uint8_t byte = 1;
  qmx_template* put = qmx_multipart_put(removed, 'O', &byte, 1);
  EXPECT_EQ(qmx_template_get_image(put), ib);
  // ib is counted five times: the test's own reference plus b, m2, removed and put.
  EXPECT_EQ(qmx_image_get_refcount(ib), 5);
  for (qmx_template* t : {a, b, m, m2, removed, put}) qmx_template_release(t);
  // After all templates are released only the test's reference to ia is left, so the templates'
  // references were dropped too.
  EXPECT_EQ(qmx_image_get_refcount(ia), 1);
  qmx_image_release(ia);
  qmx_image_release(ib);
}

// From the table: levels 0 and above need magic and trailer; level 0 needs nothing more, while -1
// and levels 1 and 2 also need the parts to fit, level 1 adds the header CRC and level 2 each
// part's data CRC.
TEST_F(Multipart, CheckLevels) {
  std::vector<uint8_t> good = container({{'C', {1, 2, 3}}, {'M', {4}}});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int levels[4];  // -1, 0, 1, 2
  };
  std::vector<uint8_t> data_changed = good;
  // Offset 24 is the first data byte: 14-byte prefix plus the 10-byte part header.
  data_changed[24] ^= 0x40;  // first byte of the 'C' part
  std::vector<uint8_t> header_changed = good;
  // Byte 13 is the last byte of the header CRC field at offsets 10 to 13.
  header_changed[13] ^= 1;
  std::vector<uint8_t> part_crc_changed = good;
  // Byte 23 ends the 'C' part's CRC field at 20 to 23; that field is also inside the hashed header
  // block, so level 1 already fails although the data is intact.
  part_crc_changed[23] ^= 1;
  std::vector<uint8_t> trailer_changed = good;
  trailer_changed.back() = 0;
  std::vector<uint8_t> count_wrong = good;
  // The count byte at offset 9 claims three parts where two follow.
  count_wrong[9] = 3;
  const Case cases[] = {
      {"good", good, {1, 1, 1, 1}},
      {"data changed", data_changed, {1, 1, 1, 0}},
      {"header CRC changed", header_changed, {1, 1, 0, 0}},
      {"part CRC changed", part_crc_changed, {1, 1, 0, 0}},
      {"trailer changed", trailer_changed, {0, 0, 0, 0}},
      {"count wrong", count_wrong, {0, 1, 0, 0}},
      {"seven bytes", {'K', 'O', 'R', 'V', 'A', 'N', 'E'}, {0, 0, 0, 0}},
      {"magic and trailer only", {'K', 'O', 'R', 'V', 'A', 'N', 'E', 0, 0x46, 0x4F, 0x4F, 0x46}, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_template* t = make('T', c.bytes);
    // levels[level + 1] maps levels -1 to 2 onto indices 0 to 3.
    for (int level = -1; level <= 2; ++level) EXPECT_EQ(qmx_multipart_check(t, level), c.levels[level + 1]) << level;
    // A level above 2 checks as much as level 2.
    EXPECT_EQ(qmx_multipart_check(t, 5), c.levels[3]);
    qmx_template_release(t);
  }
  EXPECT_EQ(qmx_multipart_check(nullptr, 0), 0);
}

TEST_F(Multipart, ParserRefusesWhatIsNotAContainer) {
  using Parts = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
  // Each of these is refused: part type 0, an 18-byte image claiming eleven parts, a byte after
  // the trailer, a part length past the end, and too-short or misspelled images.
  std::vector<uint8_t> type0 = container({{0, {1}}});
  std::vector<uint8_t> eleven(18, 0);
  memcpy(eleven.data(), "KORVANE", 8);
  eleven[8] = 1;
  eleven[9] = 11;
  std::vector<uint8_t> longer = container({{'C', {1}}});
  longer.push_back(0);
  std::vector<uint8_t> overlong = container({{'C', {1, 2}}});
  // Offset 17 lies in the 'C' part's u32 length field at 16 to 19.
  overlong[17] = 0xFF;  // length far past the end
  const std::vector<std::vector<uint8_t>> bad = {
      type0, eleven, longer, overlong,
      {'K', 'O', 'R', 'V', 'A', 'N', 'E', 0, 1, 0},           // ten bytes: the header CRC is missing
      {'K', 'O', 'R', 'V', 'A', 'N', 'E', 0, 1, 0, 1, 2, 3},  // thirteen bytes
      {'K', 'O', 'R', 'V', 'A', 'N', 'X', 0, 1, 0, 0, 0, 0, 0, 0x46, 0x4F, 0x4F, 0x46},
  };
  for (const auto& b : bad) {
    qmx_template* t = make('T', b);
    EXPECT_EQ(qmx_multipart_parse(t), nullptr);
    // Refused bytes read as empty, and get reports 3, unlike the 6 of a valid container that lacks
    // the type.
    EXPECT_EQ(qmx_multipart_is_empty(t), 1);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(qmx_multipart_get(t, 'C', &data, &length), 3);
    EXPECT_EQ(qmx_multipart_has_part(t, 'C'), 0);
    qmx_template_release(t);
  }
  // No template or no data: an empty list.
  qmx_part_list* list = qmx_multipart_parse(nullptr);
  // Without a template the result is an empty list, not nullptr, and it still has to be freed.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0);
  tee_heap_free(list);
  qmx_template* t = make('T', container({{'C', {5}}, {'M', {}}}));
  EXPECT_EQ(parts_of(t), (Parts{{'C', {5}}, {'M', {}}}));
  EXPECT_EQ(qmx_multipart_is_empty(t), 0);
  EXPECT_EQ(qmx_multipart_has_part(t, 'M'), 1);
  EXPECT_EQ(qmx_multipart_has_part(t, 'O'), 0);
  const uint8_t* data = nullptr;
  // Preset to 9 to show a miss clears the length.
  uint32_t length = 9;
  EXPECT_EQ(qmx_multipart_get(t, 'O', &data, &length), 6);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(qmx_multipart_get(t, 'C', &data, &length), 0);
  // get points into the template at offset 24 rather than copying the part.
  EXPECT_EQ(data, t->data + 24);
  EXPECT_EQ(length, 1u);
  qmx_template_release(t);
}

// A fusion container 7F2E { A1 { 81 }, A2 { C1 block map, C5 spectral map, C7 } }.
std::vector<uint8_t> fusion(bool with_c5) {
  // Every length is one byte: with C5, A2 is 7 + 5 + 4 = 16 bytes, the inner value 5 + 2 + 16 = 23
  // and the whole template 26; without it 11, 18 and 21.
  Bytes a2;
  a2.raw({0xC1, 5, 12, 0, 0, 0, 0});
  if (with_c5) a2.raw({0xC5, 3, 0x5B, 0xDA, 2});
  a2.raw({0xC7, 2, 0xAB, 0xCD});
  Bytes inner;
  inner.raw({0xA1, 3, 0x81, 1, 0x33}).u8(0xA2).u8(static_cast<uint32_t>(a2.bytes.size())).raw(a2.bytes);
  Bytes b;
  b.raw({0x7F, 0x2E}).u8(static_cast<uint32_t>(inner.bytes.size())).raw(inner.bytes);
  return b.bytes;
}

TEST_F(Multipart, PartLookupReachesIntoFusionContainers) {
  const std::vector<uint8_t> f = fusion(true);
  qmx_template* c = make('C', f);
  struct Case {
    uint32_t type;
    int rc;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {'C', 0, f},                          // its own type: everything
      {2, 0, f},                            // the card is the whole fusion template
      {'B', 0, {12, 0, 0, 0, 0}},           // the block map's value
      {'M', 0, {0x5B, 0xDA, 2}},            // C5 under 7F2E, A2
      {'N', 0, f},                          // a fusion container holding C5
      {'Q', 0, {0xAB, 0xCD}},               // C7
      {'O', 3, {}},                         // no C6
      {'S', 3, {}},                         // no C8
      {'P', 3, {}},                         // no slot
  };
  for (const Case& k : cases) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(qmx_template_get_part(c, k.type, &data, &length), k.rc) << k.type;
    // A null data pointer is read as empty so the failing cases compare against {}.
    EXPECT_EQ(data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{}, k.want) << k.type;
    EXPECT_EQ(qmx_template_has_part(c, k.type), k.rc == 0 ? 1 : 0) << k.type;
  }
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // A null template or a null data output gives 2.
  EXPECT_EQ(qmx_template_get_part(nullptr, 'C', &data, &length), 2);
  EXPECT_EQ(qmx_template_get_part(c, 'C', nullptr, &length), 2);
  EXPECT_EQ(qmx_template_has_part(nullptr, 'C'), 0);
  // A plain 'O' template is not searched for other types.
  qmx_template* plain = make('O', {1});
  EXPECT_EQ(qmx_template_get_part(plain, 'M', &data, &length), 3);
  qmx_template_release(plain);
  // Without C5, 'C' cannot answer for 'N'.
  qmx_template* no_c5 = make('C', fusion(false));
  EXPECT_EQ(qmx_template_get_part(no_c5, 'N', &data, &length), 3);
  qmx_template_set_type(no_c5, 'N');  // an 'N' template answers for 'N' itself
  EXPECT_EQ(qmx_template_get_part(no_c5, 'N', &data, &length), 0);
  qmx_template_release(no_c5);
  // 7F2E claims nine bytes of value where one follows.
  qmx_template* broken = make('C', {0x7F, 0x2E, 9, 0});
  EXPECT_EQ(qmx_template_get_part(broken, 2, &data, &length), 3);  // the reader's 5, mapped
  EXPECT_EQ(qmx_template_get_part(broken, 'B', &data, &length), 3);
  qmx_template_release(broken);

  // A container answers from its own parts first, then from its 'C' part.
  qmx_template* t = make('M', {7, 7});
  // tc holds the fusion as its 'C' part and m's bytes as 'M'.
  qmx_template* tc = qmx_multipart_merge(c, t);  // parts 'C' (the fusion) and 'M'
  EXPECT_EQ(qmx_template_get_part(tc, 'M', &data, &length), 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + length), (std::vector<uint8_t>{7, 7}));
  // 'Q' is not a part of tc itself; it is found through the fusion in the 'C' part.
  EXPECT_EQ(qmx_template_get_part(tc, 'Q', &data, &length), 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + length), (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(qmx_template_has_part(tc, 'Q'), 0);  // a container lists only its own parts
  qmx_template* only_m = qmx_multipart_remove(tc, 'C', nullptr, nullptr);
  // 6, the code a container gives for an absent type, rather than 3.
  EXPECT_EQ(qmx_template_get_part(only_m, 'Q', &data, &length), 6);  // no 'C' part to look into
  // Three bytes typed 'T' are no container, so the lookup gives 3.
  qmx_template* bad = make('T', {1, 2, 3});
  EXPECT_EQ(qmx_template_get_part(bad, 'Q', &data, &length), 3);
  for (qmx_template* x : {c, t, tc, only_m, bad}) qmx_template_release(x);
}

TEST_F(Multipart, AllocationFailures) {
  qmx_template* c = make('C', {1, 2, 3});
  qmx_template* m = make('M', {4, 5});
  qmx_template* merged = qmx_multipart_merge(c, m);
  const uint8_t byte = 9;
  struct Op {
    const char* name;
    std::function<qmx_template*()> run;
    int allocations;
  };
  const Op ops[] = {
      {"merge", [&] { return qmx_multipart_merge(c, m); }, 5},  // two lists, buffer, template and its copy
      {"put", [&] { return qmx_multipart_put(merged, 'O', &byte, 1); }, 4},  // list, buffer, object, copy
      {"remove", [&] { return qmx_multipart_remove(merged, 'C', nullptr, nullptr); }, 4},
  };
  for (const Op& op : ops) {
    // The count reported by core_test::sweep_null_results must match each operation's allocation
    // count listed beside it, and the fixture checks that none of those runs leaks.
    int failures = core_test::sweep_null_results([&] { return op.run(); }, qmx_template_release);
    EXPECT_EQ(failures, op.allocations) << op.name;
  }
  for (qmx_template* t : {c, m, merged}) qmx_template_release(t);
}

}  // namespace
