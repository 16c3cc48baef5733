// BER-TLV codec and tree: documented cases, OpenSSL's ASN.1 header reader
// and writer as the reference for tags and lengths, random tree round trips,
// bounds and allocation failures.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "tee/heap.h"
#include "test_support.h"
#include "tlv_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the tag number: for a two-byte tag it is the low seven bits of the second byte,
// otherwise the low five bits of the single byte. For example 0x5F1F gives 31 and 0xA5 gives 5.
// The OpenSSL comparison uses this number.
uint32_t tag_number(uint16_t tag) { return tlv_tag_size(tag) == 2 ? (tag & 0x7Fu) : (tag & 0x1Fu); }

TEST(TlvTags, MakeSizeClassAndForm) {
  // Class goes in bits 7-6 and constructed in bit 0x20, and a number below 31 fits in the same
  // byte: class 2, constructed, number 5 gives 0x80|0x20|5 = 0xA5.
  EXPECT_EQ(tlv_make_tag(2, 1, 5), 0xA5);
  // Number 31 no longer fits in five bits, so the first byte carries 0x1F and the number moves to
  // a second byte: 0x40|0x1F = 0x5F, then 0x1F.
  EXPECT_EQ(tlv_make_tag(1, 0, 31), 0x5F1F);
  // Class 3, constructed: 0xC0|0x20|0x1F = 0xFF, followed by 100 = 0x64.
  EXPECT_EQ(tlv_make_tag(3, 1, 100), 0xFF64);
  EXPECT_EQ(tlv_make_tag(7, 0, 1), 0xC1);  // classes above 3 are private
  // A number above 127 needs more than one extra byte, which this codec does not carry, so the
  // result is 0.
  EXPECT_EQ(tlv_make_tag(0, 0, 128), 0);
  // A size of 0 marks a value that is not a tag. Examples are 0x1F with no second byte, a second
  // byte of 0x00 or with its high bit set, and a high byte without the 0x1F marker. For these the
  // expected class is 3 and the form primitive, whatever the bits say.
  struct Case {
    uint16_t tag;
    uint32_t size, cls;
    int constructed;
  } cases[] = {
      {0x04, 1, 0, 0}, {0x30, 1, 0, 1}, {0xA5, 1, 2, 1}, {0x1F, 0, 3, 0},  {0x5F01, 2, 1, 0},
      {0x7F2E, 2, 1, 1}, {0xFF64, 2, 3, 1}, {0x5F00, 0, 3, 0}, {0x5F80, 0, 3, 0}, {0x0101, 0, 3, 0},
  };
  for (const auto& c : cases) {
    // std::hex makes a failure print the tag in hexadecimal.
    EXPECT_EQ(tlv_tag_size(c.tag), c.size) << std::hex << c.tag;
    EXPECT_EQ(tlv_tag_class(c.tag), c.cls) << std::hex << c.tag;
    EXPECT_EQ(tlv_is_constructed(c.tag), c.constructed) << std::hex << c.tag;
    EXPECT_EQ(tlv_is_primitive(c.tag), !c.constructed) << std::hex << c.tag;
  }
}

// Every first byte with all five low bits set is tried, so each of the eight class and form
// combinations is covered. Each is paired with every possible second byte.
TEST(TlvTags, EveryReadableTwoByteTagWritesBack) {
  for (int first : {0x1F, 0x3F, 0x5F, 0x7F, 0x9F, 0xBF, 0xDF, 0xFF}) {
    for (int second = 0; second < 256; ++second) {
      uint8_t in[2] = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
      // The tag is preset to a non-zero value so the test can see that a refusal clears it.
      uint16_t tag = 0xFFFF;
      uint32_t n = tlv_read_tag(in, &tag);
      // A second byte of 0 or one with the continuation bit set would start a longer tag number,
      // so the reader refuses it.
      if (second == 0 || second >= 0x80) {
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(tag, 0);
        continue;
      }
      ASSERT_EQ(n, 2u);
      ASSERT_EQ(tlv_tag_size(tag), 2u) << std::hex << tag;
      uint8_t out[2];
      ASSERT_EQ(tlv_write_tag(out, tag), 2u);
      EXPECT_EQ(out[0], in[0]);
      EXPECT_EQ(out[1], in[1]);
    }
  }
}

// Lengths up to 127 take one byte. Larger lengths take 0x81, 0x82 or 0x83 followed by one to three
// big-endian bytes, and the shortest form is always chosen.
TEST(TlvLengths, ShortestFormsAndRefusals) {
  struct Case {
    uint32_t length;
    Bytes bytes;
  } cases[] = {{0, {0x00}},
               {127, {0x7F}},
               {128, {0x81, 0x80}},
               {255, {0x81, 0xFF}},
               {256, {0x82, 0x01, 0x00}},
               {65535, {0x82, 0xFF, 0xFF}},
               {65536, {0x83, 0x01, 0x00, 0x00}},
               {0xFFFFFF, {0x83, 0xFF, 0xFF, 0xFF}}};
  for (const auto& c : cases) {
    uint8_t out[4] = {};
    ASSERT_EQ(tlv_write_length(out, c.length), c.bytes.size()) << c.length;
    EXPECT_EQ(Bytes(out, out + c.bytes.size()), c.bytes) << c.length;
    EXPECT_EQ(tlv_length_size(c.length), c.bytes.size());
    // Preset to 1 so that a decoded length of 0 is seen to be written.
    uint32_t back = 1;
    EXPECT_EQ(tlv_read_length(c.bytes.data(), &back), c.bytes.size());
    EXPECT_EQ(back, c.length);
  }
  // A length that the forms cannot carry is refused, never cut to 24 bits.
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // 0x1000000 needs 25 bits, one more than the three-byte form holds.
  EXPECT_EQ(tlv_write_length(out, 0x1000000u), 0u);
  // The 0xEE fill shows that a refused length writes nothing.
  EXPECT_EQ(out[0], 0xEE);
  // 0x80 is BER's indefinite-length form. 0x84 and above announce more than three length bytes.
  // All are refused, and the output length is zeroed.
  for (uint8_t bad : {0x80, 0x84, 0x85, 0xFF}) {
    uint8_t in[5] = {bad, 1, 2, 3, 4};
    uint32_t len = 7;
    EXPECT_EQ(tlv_read_length(in, &len), 0u) << int(bad);
    EXPECT_EQ(len, 0u);
  }
}

TEST(TlvOpenSsl, HeadersEqualOpenSslWriter) {
  // These lengths sit on both sides of each boundary between length forms.
  const uint32_t lengths[] = {0, 1, 127, 128, 200, 255, 256, 1000, 65535, 65536, 1u << 20, 0xFFFFFF};
  for (uint32_t cls = 0; cls < 4; ++cls) {
    for (int constructed = 0; constructed < 2; ++constructed) {
      for (uint32_t number = 0; number < 128; ++number) {
        uint16_t tag = tlv_make_tag(cls, constructed, number);
        for (uint32_t length : lengths) {
          unsigned char ref[16];
          unsigned char* p = ref;
          // ASN1_put_object takes the class as the top two identifier bits, hence cls << 6.
          // Numbers 0 to 127 cover both one-byte and two-byte tags.
          ASN1_put_object(&p, constructed, static_cast<int>(length), static_cast<int>(number),
                          static_cast<int>(cls << 6));
          Bytes expect(ref, p);
          uint8_t ours[8];
          uint32_t n = tlv_write_tag(ours, tag);
          n += tlv_write_length(ours + n, length);
          ASSERT_EQ(Bytes(ours, ours + n), expect) << "tag " << std::hex << tag << " length " << std::dec << length;
          // ASN1_object_size returns header plus content size, so it must equal the header bytes
          // plus the length.
          ASSERT_EQ(static_cast<int>(n + length),
                    ASN1_object_size(constructed, static_cast<int>(length), static_cast<int>(number)));
        }
      }
    }
  }
}

// Compares the checked reader with OpenSSL's header reader over random
// headers; where only OpenSSL accepts, the header must use a form this codec
// does not carry (tag numbers beyond one extra byte, indefinite or long lengths).
TEST(TlvOpenSsl, CheckedReaderAgreesWithOpenSslReader) {
  // A fixed seed makes any failing iteration reproducible by its number.
  std::mt19937 rng(23);
  Bytes buf(400);
  for (int iter = 0; iter < 100000; ++iter) {
    for (size_t i = 0; i < 6; ++i) buf[i] = static_cast<uint8_t>(rng());
    // Setting the five low bits makes the first byte announce a second tag byte.
    if (iter % 3 == 0) buf[0] |= 0x1F;  // many two-byte tags
    // Puts a first length byte of 0x80 to 0x84 just after the tag.
    if (iter % 4 == 0) buf[(buf[0] & 0x1F) == 0x1F ? 2 : 1] = static_cast<uint8_t>(0x80 | (rng() % 5));
    // A first length byte below 200 covers short forms and some long forms of more than three
    // bytes.
    if (iter % 5 == 0) buf[(buf[0] & 0x1F) == 0x1F ? 2 : 1] = static_cast<uint8_t>(rng() % 200);
    // A random available size below the buffer's 400 bytes makes truncated headers and values
    // common. Bytes past the first six stay zero.
    uint32_t available = static_cast<uint32_t>(rng() % buf.size());
    tlv_element e{};
    uint32_t n = tlv_read_validate(buf.data(), &e, available);

    const unsigned char* p = buf.data();
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object sets 0x80 in its result on error and 0x20 for a constructed element. 0x21
    // means constructed with an indefinite length.
    int ret = ASN1_get_object(&p, &len, &tag, &cls, available);
    bool ossl_ok = !(ret & 0x80) && ret != 0x21;
    if (n) {
      ASSERT_TRUE(ossl_ok) << iter;
      ASSERT_EQ(static_cast<uint32_t>(tag), tag_number(e.tag));
      ASSERT_EQ(static_cast<uint32_t>(cls), tlv_tag_class(e.tag) << 6);
      ASSERT_EQ((ret & 0x20) != 0, tlv_is_constructed(e.tag) != 0);
      ASSERT_EQ(static_cast<uint32_t>(len), e.length);
      // OpenSSL has advanced p past the header, so the codec's value pointer must land on the same
      // byte.
      ASSERT_EQ(e.value, p);
      // The checked reader reports the whole element: header bytes plus value length.
      ASSERT_EQ(n, static_cast<uint32_t>(p - buf.data()) + e.length);
    } else {
      EXPECT_EQ(e.tag, 0);
      EXPECT_EQ(e.value, nullptr);
      if (ossl_ok) {
        // These bytes form a tag number longer than one extra byte, which only OpenSSL reads.
        bool long_tag = (buf[0] & 0x1F) == 0x1F && (buf[1] == 0 || (buf[1] & 0x80));
        size_t lpos = (buf[0] & 0x1F) == 0x1F ? 2 : 1;
        // These bytes form an indefinite length or a length of more than three bytes.
        bool long_length = buf[lpos] == 0x80 || buf[lpos] > 0x83;
        ASSERT_TRUE(long_tag || long_length) << iter;
      }
    }
  }
}

TEST(TlvElements, ReadValidateChecksEveryByte) {
  const Bytes whole = {0x04, 0x82, 0x01, 0x00};
  tlv_element e{};
  // 0x82 promises two more length bytes, but only two bytes are available in all.
  EXPECT_EQ(tlv_read_validate(whole.data(), &e, 2), 0u);  // length bytes cut
  Bytes ok(4 + 256, 0xAB);
  std::copy(whole.begin(), whole.end(), ok.begin());
  // Header plus value need 260 bytes, and only 259 are offered.
  EXPECT_EQ(tlv_read_validate(ok.data(), &e, static_cast<uint32_t>(ok.size()) - 1), 0u);  // value one short
  EXPECT_EQ(tlv_read_validate(ok.data(), &e, static_cast<uint32_t>(ok.size())), ok.size());
  EXPECT_EQ(e.length, 256u);
  EXPECT_EQ(e.value, ok.data() + 4);
  const Bytes two = {0x5F};
  EXPECT_EQ(tlv_read_validate(two.data(), &e, 1), 0u);  // second tag byte missing
  // An available size of 0 is refused even though a byte is present.
  EXPECT_EQ(tlv_read_validate(two.data(), &e, 0), 0u);
  // The unchecked reader refuses malformed headers too, with a zeroed record.
  const Bytes bad_len = {0x04, 0x80, 0x00};
  // Set to non-zero so the zeroing on refusal is visible.
  e.tag = 9;
  EXPECT_EQ(tlv_read(bad_len.data(), &e), 0u);
  EXPECT_EQ(e.tag, 0);
  // Sizes as encoded, also for a length in a longer form than needed.
  const Bytes long_form = {0x04, 0x81, 0x02, 0x11, 0x22};
  // 0x81 0x02 encodes a length of 2 in a longer form than needed, and it is accepted: 1 tag + 2
  // length + 2 value = 5.
  EXPECT_EQ(tlv_get_buffer_length(long_form.data()), 5u);
  // 1 tag byte + 3 length bytes (0x82 0x01 0x00) + 256 value bytes.
  EXPECT_EQ(tlv_get_buffer_length(ok.data()), 260u);
}

TEST(TlvElements, WriteCopiesTheValue) {
  const uint8_t value[3] = {1, 2, 3};
  tlv_element e{0x5F01, 3, value};
  uint8_t out[8] = {};
  // Two tag bytes, one length byte and three value bytes make six.
  ASSERT_EQ(tlv_write(out, &e), 6u);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x5F, 0x01, 0x03, 1, 2, 3}));
  e.tag = 0x1F;
  // 0x1F alone is not a tag, so nothing is written.
  EXPECT_EQ(tlv_write(out, &e), 0u);
  e = {0x04, 0x1000000u, value};
  // A length over 24 bits is refused the same way.
  EXPECT_EQ(tlv_write(out, &e), 0u);
}

// Builders for nested test buffers.
Bytes tlv(uint16_t tag, const Bytes& value) {
  // Eight bytes are enough header room: at most two tag bytes and four length bytes. The vector is
  // trimmed to size afterwards.
  Bytes out(8 + value.size());
  uint32_t n = tlv_write_tag(out.data(), tag);
  n += tlv_write_length(out.data() + n, static_cast<uint32_t>(value.size()));
  std::copy(value.begin(), value.end(), out.begin() + n);
  out.resize(n + value.size());
  return out;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TlvValidate, NestingLimitsAndEmptyElements) {
  const Bytes prim = tlv(0x81, {1});
  // Only children: any depth is fine.
  Bytes chain = prim;
  for (int i = 0; i < 10; ++i) chain = tlv(0xA1, chain);
  EXPECT_EQ(tlv_validate_buffer(chain.data(), static_cast<uint32_t>(chain.size())), 0);
  // Each constructed level followed by a sibling holds a frame.
  auto pending = [&](int levels) {
    Bytes inner = prim;
    for (int i = 0; i < levels; ++i) inner = tlv(0xA1, cat(inner, prim));
    return inner;
  };
  Bytes eight = pending(8);
  Bytes nine = pending(9);
  EXPECT_EQ(tlv_validate_buffer(eight.data(), static_cast<uint32_t>(eight.size())), 0);
  // The test expects a one-level deeper version to be refused with code 4. Eight such levels is
  // the limit.
  EXPECT_EQ(tlv_validate_buffer(nine.data(), static_cast<uint32_t>(nine.size())), 4);
  Bytes eight_more = cat(eight, prim);
  // Eight pending levels followed by a top-level sibling are also refused, so the top level's
  // remaining bytes count against the same limit.
  EXPECT_EQ(tlv_validate_buffer(eight_more.data(), static_cast<uint32_t>(eight_more.size())), 4);
  // Empty buffer, empty constructed element, child running past its parent,
  // trailing garbage.
  EXPECT_EQ(tlv_validate_buffer(prim.data(), 0), 4);
  const Bytes empty_c = {0x30, 0x00};
  // The validator refuses an empty constructed element. The parser accepts one (see TlvParse).
  EXPECT_EQ(tlv_validate_buffer(empty_c.data(), 2), 4);
  // The outer element holds three bytes, but its child's header claims five value bytes. The child
  // therefore runs past its parent even though the buffer has the bytes.
  const Bytes overrun = {0x30, 0x03, 0x04, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(tlv_validate_buffer(overrun.data(), static_cast<uint32_t>(overrun.size())), 4);
  Bytes trailing = cat(prim, {0x04});
  EXPECT_EQ(tlv_validate_buffer(trailing.data(), static_cast<uint32_t>(trailing.size())), 4);
  // A constructed element between two siblings validates.
  Bytes seq = cat(cat(prim, tlv(0x30, prim)), prim);
  EXPECT_EQ(tlv_validate_buffer(seq.data(), static_cast<uint32_t>(seq.size())), 0);
}

TEST(TlvFind, TopLevelAndNestedPaths) {
  // 0x7F2E holds 0xA1 (2 header bytes + 5 for the 0x81 element) and 0x90 (3 bytes). That makes the
  // length of 10 checked below.
  Bytes card = cat(tlv(0x5F01, {9}), tlv(0x7F2E, cat(tlv(0xA1, tlv(0x81, {1, 2, 3})), tlv(0x90, {7}))));
  tlv_element e{};
  auto len = static_cast<uint32_t>(card.size());
  ASSERT_EQ(tlv_find_tag(card.data(), len, 0x7F2E, &e), 1);
  EXPECT_EQ(e.length, 10u);
  EXPECT_EQ(tlv_find_tag(card.data(), len, 0x81, &e), 0);  // not top level
  const uint16_t path[] = {0x7F2E, 0xA1, 0x81};
  ASSERT_EQ(tlv_find_nested_tag(card.data(), len, path, 3, &e), 1);
  EXPECT_EQ(Bytes(e.value, e.value + e.length), (Bytes{1, 2, 3}));
  const uint16_t wrong[] = {0x7F2E, 0x81};
  // A path must name each level in turn, and 0x81 is not a direct child of 0x7F2E.
  EXPECT_EQ(tlv_find_nested_tag(card.data(), len, wrong, 2, &e), 0);
  // An empty path finds nothing.
  EXPECT_EQ(tlv_find_nested_tag(card.data(), len, path, 0, &e), 0);
  // A search stops at the first element that does not fit.
  EXPECT_EQ(tlv_find_tag(card.data(), len - 1, 0x7F2E, &e), 0);
}

TEST(TlvTree, LinkingRules) {
  // A constructed node ignores the given length and value.
  tlv_node* root = tlv_create(0x30, 77, reinterpret_cast<const uint8_t*>("x"));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->length, 0u);  // constructed nodes take their length from children
  EXPECT_EQ(root->value, nullptr);
  const uint8_t v[2] = {5, 6};
  tlv_node* a = tlv_create(0x04, 2, v);
  tlv_node* b = tlv_create(0x05, 0, nullptr);
  tlv_node* c = tlv_create(0x5F1F, 1, v);
  // The test expects code 14 for insertion under a primitive node, with both nodes left untouched.
  EXPECT_EQ(tlv_insert_child(a, b), 14);  // primitive parent
  EXPECT_EQ(a->child_count, 0);
  EXPECT_EQ(b->parent, nullptr);
  // The test expects code 9 for a null child.
  EXPECT_EQ(tlv_append_child(root, nullptr), 9);
  ASSERT_EQ(tlv_append_child(root, a), 0);
  ASSERT_EQ(tlv_append_child(root, b), 0);
  // Insert places a child first and append places it last, so the order is c, a, b.
  ASSERT_EQ(tlv_insert_child(root, c), 0);
  EXPECT_EQ(root->child_count, 3);
  EXPECT_EQ(tlv_get_child(root), c);
  EXPECT_EQ(tlv_get_last_child(root), b);
  EXPECT_EQ(tlv_get_next(c), a);
  EXPECT_EQ(tlv_get_prev(a), c);
  EXPECT_EQ(tlv_get_parent(a), root);
  EXPECT_EQ(tlv_find_child(root, 0x05), b);
  // A constructed node's length is the encoded size of its children. c is 2 tag + 1 length + 1
  // value, a is 1 + 1 + 2, and b is 1 + 1 + 0.
  EXPECT_EQ(tlv_get_length(root), 4u + 4u + 2u);
  // Removal unlinks a and relinks its neighbours. a is deleted separately below.
  tlv_remove(a);
  EXPECT_EQ(root->child_count, 2);
  EXPECT_EQ(tlv_get_next(c), b);
  EXPECT_EQ(tlv_get_prev(b), c);
  EXPECT_EQ(a->parent, nullptr);
  tlv_remove(root);  // a root: nothing happens
  tlv_delete(a);
  // Deleting the root is the only release of c and b in this test.
  tlv_delete(root);
  tlv_delete(nullptr);
  // Values that are not tags, and primitive lengths that cannot be written.
  EXPECT_EQ(tlv_create(0x1F, 0, nullptr), nullptr);
  EXPECT_EQ(tlv_create(0x04, 0x1000000u, v), nullptr);
}

TEST(TlvTree, FindPrefersEarlierSubtrees) {
  const uint8_t v[1] = {1};
  tlv_node* root = tlv_create(0x30, 0, nullptr);
  tlv_node* first = tlv_create(0x31, 0, nullptr);
  tlv_node* deep = tlv_create(0x81, 1, v);
  tlv_node* later = tlv_create(0x81, 1, v);
  tlv_append_child(root, first);
  tlv_append_child(first, deep);
  tlv_append_child(root, later);
  // The search looks at a node before its children and at earlier subtrees before later siblings,
  // so deep under first is found before later.
  EXPECT_EQ(tlv_find_tag_in_tree(root, 0x81), deep);
  EXPECT_EQ(tlv_find_tag_in_tree(root, 0x30), root);
  // Only the given node and its descendants are searched.
  EXPECT_EQ(tlv_find_tag_in_tree(later, 0x31), nullptr);
  EXPECT_EQ(tlv_find_tag_in_tree(first, 0x81), deep);
  tlv_delete(root);
}

// Random trees: serialised, parsed back, serialised again.
tlv_node* random_tree(std::mt19937& rng, int depth, std::vector<Bytes>& store) {
  // Depth is capped at four, and about one node in three is constructed.
  bool constructed = depth < 4 && rng() % 3 == 0;
  // About one number in three is 31 to 127 and needs a two-byte tag. The rest fit in one byte.
  uint32_t number = rng() % 3 == 0 ? 31 + rng() % 97 : rng() % 31;
  uint16_t tag = tlv_make_tag(rng() % 4, constructed, number);
  if (!constructed) {
    // These sizes straddle the boundaries between one-byte and two-byte length forms.
    size_t sizes[] = {0, 1, 5, 127, 128, 255, 256, 300};
    Bytes value(sizes[rng() % 8]);
    for (auto& b : value) b = static_cast<uint8_t>(rng());
    // Each value is kept in store until the iteration ends.
    store.push_back(value);
    return tlv_create(tag, static_cast<uint32_t>(store.back().size()), store.back().data());
  }
  tlv_node* n = tlv_create(tag, 0, nullptr);
  // Each constructed node gets one to four children, so none is empty.
  int children = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < children; ++i) EXPECT_EQ(tlv_append_child(n, random_tree(rng, depth + 1, store)), 0);
  return n;
}

void expect_same_tree(const tlv_node* a, const tlv_node* b) {
  ASSERT_EQ(a->tag, b->tag);
  ASSERT_EQ(a->child_count, b->child_count);
  // Encoded lengths are compared rather than raw length fields, since a constructed node's length
  // comes from its children.
  ASSERT_EQ(tlv_get_length(a), tlv_get_length(b));
  if (tlv_is_primitive(a->tag)) {
    ASSERT_EQ(Bytes(a->value, a->value + a->length), Bytes(b->value, b->value + b->length));
  }
  // The two child lists are walked together. The assert inside catches one list ending before the
  // other, and each parsed child must point back to its parsed parent.
  for (const tlv_node *x = a->first_child, *y = b->first_child; x || y; x = x->next, y = y->next) {
    ASSERT_TRUE(x && y);
    ASSERT_EQ(y->parent, b);
    expect_same_tree(x, y);
  }
}

TEST(TlvTree, RandomTreesRoundTrip) {
  std::mt19937 rng(29);
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<Bytes> store;
    // The reserve keeps store from reallocating while nodes are being built.
    store.reserve(4096);
    tlv_node* tree = random_tree(rng, 0, store);
    ASSERT_NE(tree, nullptr);
    uint8_t* buf = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(tlv_write_tree(tree, &buf, &size), 0);
    uint32_t size_only = 0;
    // A null buffer pointer asks only for the size, which must equal the size actually written.
    ASSERT_EQ(tlv_write_tree(tree, nullptr, &size_only), 0);
    EXPECT_EQ(size_only, size);
    // The tree has a single root element, so its encoded size is the whole buffer.
    EXPECT_EQ(tlv_get_buffer_length(buf), size);
    EXPECT_EQ(tlv_validate_buffer(buf, size), 0);
    tlv_node* back = nullptr;
    ASSERT_EQ(tlv_parse_buffer(buf, size, &back), 0);
    expect_same_tree(tree, back);
    uint8_t* again = nullptr;
    uint32_t size2 = 0;
    ASSERT_EQ(tlv_write_tree(back, &again, &size2), 0);
    // Re-serialising the parsed tree must reproduce the first buffer byte for byte.
    EXPECT_EQ(Bytes(buf, buf + size), Bytes(again, again + size2));
    tee_heap_free(buf);
    tee_heap_free(again);
    tlv_delete(back);
    tlv_delete(tree);
  }
}

TEST(TlvParse, NeverReadsPastTheBufferAndLimitsDepth) {
  // A non-null dummy shows that a failed parse resets root to nullptr. It is never dereferenced.
  tlv_node* root = reinterpret_cast<tlv_node*>(1);
  // The inner element claims five value bytes, and only three remain.
  const Bytes overrun = {0x30, 0x03, 0x04, 0x05, 0x01, 0x02, 0x03};
  EXPECT_EQ(tlv_parse_buffer(overrun.data(), static_cast<uint32_t>(overrun.size()), &root), 5);
  EXPECT_EQ(root, nullptr);
  const Bytes cut = {0x04, 0x05, 0x01};
  EXPECT_EQ(tlv_parse_buffer(cut.data(), 3, &root), 5);
  EXPECT_EQ(tlv_parse_buffer(cut.data(), 0, &root), 5);
  // A constructed element of length 0 is a node without children.
  const Bytes empty_c = {0x30, 0x00};
  // Unlike the validator, the parser accepts an empty constructed element.
  ASSERT_EQ(tlv_parse_buffer(empty_c.data(), 2, &root), 0);
  EXPECT_EQ(root->child_count, 0);
  tlv_delete(root);
  Bytes deep = tlv(0x81, {1});
  // TLV_MAX_DEPTH wrapping levels still parse. One more level (below) is refused with code 5.
  for (int i = 0; i < TLV_MAX_DEPTH; ++i) deep = tlv(0xA1, deep);
  ASSERT_EQ(tlv_parse_buffer(deep.data(), static_cast<uint32_t>(deep.size()), &root), 0);
  tlv_delete(root);
  deep = tlv(0xA1, deep);
  EXPECT_EQ(tlv_parse_buffer(deep.data(), static_cast<uint32_t>(deep.size()), &root), 5);
  EXPECT_EQ(root, nullptr);
}

TEST(TlvTree, RefusesToWriteLengthsBeyondTwentyFourBits) {
  static const uint8_t big[1] = {0};
  tlv_node* largest = tlv_create(0x04, 0xFFFFFF, big);
  uint32_t size = 1;
  ASSERT_EQ(tlv_write_tree(largest, nullptr, &size), 0);
  // 1 tag byte + 4 length bytes (0x83 and three bytes) + 0xFFFFFF value bytes.
  EXPECT_EQ(size, 1u + 4u + 0xFFFFFFu);
  // Its parent would need a 25-bit length.
  tlv_node* root = tlv_create(0x30, 0, nullptr);
  tlv_append_child(root, largest);
  uint8_t* buf = nullptr;
  // The parent's value would be 0x1000004 bytes long, so writing fails with code 4, leaving buf
  // null and size zero.
  EXPECT_EQ(tlv_write_tree(root, &buf, &size), 4);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0u);
  // The test expects code 9 for a null tree.
  EXPECT_EQ(tlv_write_tree(nullptr, &buf, &size), 9);
  tlv_delete(root);
}

TEST(TlvTree, AllocationFailuresLeaveNothingBehind) {
  Bytes card = tlv(0x30, cat(cat(tlv(0x5F01, {9}), tlv(0x7F2E, cat(tlv(0xA1, tlv(0x81, {1, 2, 3})), tlv(0x90, {7})))),
                             tlv(0x04, Bytes(300, 1))));
  tlv_node* root = nullptr;
  // The test expects every injected allocation failure to make parsing return 9 and leave root
  // null. It expects seven such failing runs.
  int failures = fp::test::sweep_allocation_failures(
      [&] { return tlv_parse_buffer(card.data(), static_cast<uint32_t>(card.size()), &root); },
      [&](int, int rc) {
        EXPECT_EQ(rc, 9);
        EXPECT_EQ(root, nullptr);
      },
      [&] {
        tlv_delete(root);
        root = nullptr;
      });
  EXPECT_EQ(failures, 7);
  ASSERT_EQ(tlv_parse_buffer(card.data(), static_cast<uint32_t>(card.size()), &root), 0);
  uint8_t* buf = nullptr;
  uint32_t size = 0;
  // The test expects the next write to fail with code 9 and leave buf null, after which a retry
  // succeeds.
  tee_heap_fail_nth(1);
  EXPECT_EQ(tlv_write_tree(root, &buf, &size), 9);
  EXPECT_EQ(buf, nullptr);
  ASSERT_EQ(tlv_write_tree(root, &buf, &size), 0);
  // card is written in shortest forms, so serialising the parsed tree reproduces it exactly.
  EXPECT_EQ(Bytes(buf, buf + size), card);
  tee_heap_free(buf);
  tlv_delete(root);
}

}  // namespace
