// Template store operations and the "QXMT" serialized form, read from data
// built byte by byte here (versions 1, 2 and 3) and written back.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using core_test::Bytes;

// Tests the keyed template store and its "QXMT" serialised form against byte strings built by
// hand. The fixture checks that the heap's live count returns to its start, so each store and
// template must be released. A serialised store is an 8-byte header (magic, a zero byte, version,
// template count, global attribute count), then templates as key, attribute count, type byte,
// length (two bytes in version 1, four otherwise), data and attributes (id, two-byte length,
// data). Version 3 puts the global attributes before the templates, and versions 1 and 2 put them
// after. write_store checks the writer's type and predicted size on every write, and parse_bytes
// chooses between viewing and copying the bytes.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

qmx_template* make_template(uint32_t type, const std::vector<uint8_t>& bytes) {
  return qmx_template_create(type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<uint8_t> data_of(const qmx_template* t) {
  return std::vector<uint8_t>(t->data, t->data + t->length);
}

std::vector<int32_t> keys_of(const qmx_template_store* store) {
  std::vector<int32_t> keys;
  // INT32_MIN is the global key, which holds no template, so starting there makes next_key yield
  // every template key in store order.
  int32_t key = INT32_MIN;
  while (qmx_template_store_next_key(store, &key)) keys.push_back(key);
  return keys;
}

std::vector<uint8_t> write_store(const qmx_template_store* store) {
  qmx_template* out = nullptr;
  EXPECT_EQ(qmx_multitemplate_write(store, &out), 0);
  // A failed write returns an empty vector after the EXPECT has already recorded the failure.
  if (!out) return {};
  std::vector<uint8_t> bytes = data_of(out);
  EXPECT_EQ(qmx_template_get_type(out), static_cast<uint32_t>('P'));
  // The predicted size must equal the length actually written.
  EXPECT_EQ(qmx_multitemplate_serialized_size(store), bytes.size());
  qmx_template_release(out);
  return bytes;
}

// Parses bytes as a 'P' template (read-only view unless writable); a read-only
// view's templates point into the bytes, which must outlive the store.
int parse_bytes(const std::vector<uint8_t>& bytes, qmx_template_store** store, bool writable = false) {
  qmx_template* p = writable ? qmx_template_create('P', bytes.data(), static_cast<uint32_t>(bytes.size()))
                             : qmx_template_create_external('P', bytes.data(), static_cast<uint32_t>(bytes.size()));
  // Releasing p after parsing is allowed because a store of views holds its own references to p.
  const int rc = qmx_multitemplate_parse(p, store);
  qmx_template_release(p);
  return rc;
}

std::vector<uint8_t> attr_bytes(const qmx_template_store* store, int32_t key, uint8_t id) {
  uint16_t length = 0;
  const uint8_t* p = qmx_template_store_attr_get(store, key, id, &length);
  // A missing attribute and a present zero-length one both give an empty vector; attr_get sets
  // length either way.
  return p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>{};
}

TEST_F(Store, EmptyStoreWritesTheEightByteHeader) {
  qmx_template_store* store = qmx_template_store_create();
  // Version 3, count 255 and zero global attributes; the writer always uses this version and
  // count.
  EXPECT_EQ(write_store(store), (std::vector<uint8_t>{'Q', 'X', 'M', 'T', 0, 3, 0xFF, 0}));
  qmx_template_store_destroy(store);
}

TEST_F(Store, KeysAddRemoveReplaceAndOrder) {
  qmx_template_store* store = qmx_template_store_create();
  qmx_template* a = make_template('T', {1});
  qmx_template* b = make_template('C', {2});
  int32_t key = 0;
  EXPECT_EQ(qmx_template_store_add_auto(store, a, &key), 0);
  // add_auto picks one more than the largest key, so after 1, 7 and 3 it picks 8; keys_of keeps
  // insertion order, not numeric order.
  EXPECT_EQ(key, 1);  // empty store: key 1
  EXPECT_EQ(qmx_template_store_add(store, 7, b), 0);
  EXPECT_EQ(qmx_template_store_add(store, 3, a), 0);
  EXPECT_EQ(qmx_template_store_add_auto(store, b, &key), 0);
  EXPECT_EQ(key, 8);  // one more than the largest
  EXPECT_EQ(keys_of(store), (std::vector<int32_t>{1, 7, 3, 8}));
  // a is referenced by the test and by keys 1 and 3: three in all.
  EXPECT_EQ(qmx_template_get_refcount(a), 3);

  // A key already present, or the global key, changes nothing.
  EXPECT_EQ(qmx_template_store_add(store, 7, a), 2);
  EXPECT_EQ(qmx_template_store_add(store, INT32_MIN, a), 2);
  EXPECT_EQ(qmx_template_store_add(store, 9, nullptr), 2);
  EXPECT_EQ(qmx_template_store_get_count(store), 4);
  // Refused adds take no reference, so a's count stays 3.
  EXPECT_EQ(qmx_template_get_refcount(a), 3);

  qmx_template* got = qmx_template_store_get(store, 3);
  EXPECT_EQ(got, a);
  // get and get_at return a new reference, which the caller must release.
  qmx_template_release(got);
  int32_t at_key = 0;
  got = qmx_template_store_get_at(store, 1, &at_key);
  EXPECT_EQ(got, b);
  EXPECT_EQ(at_key, 7);
  qmx_template_release(got);
  // Index 4 equals the count, one past the last entry.
  EXPECT_EQ(qmx_template_store_get_at(store, 4, &at_key), nullptr);
  EXPECT_EQ(qmx_template_store_get(store, 5), nullptr);

  EXPECT_EQ(qmx_template_store_replace(store, b, 3), 0);
  // Replacing key 3's a with b drops a to the test's reference and key 1's.
  EXPECT_EQ(qmx_template_get_refcount(a), 2);
  EXPECT_EQ(qmx_template_store_replace(store, b, 3), 0);  // same object: no change
  // b now has the test's reference plus keys 7, 8 and 3.
  EXPECT_EQ(qmx_template_get_refcount(b), 4);
  EXPECT_EQ(qmx_template_store_replace(store, b, 4), 6);
  EXPECT_EQ(qmx_template_store_replace(store, nullptr, 3), 2);

  int32_t k = 4;
  // next_key gives 0 for a key not in the store and for the last key, and otherwise moves to the
  // next key in insertion order.
  EXPECT_EQ(qmx_template_store_next_key(store, &k), 0);  // absent key
  k = 3;
  EXPECT_EQ(qmx_template_store_next_key(store, &k), 1);
  EXPECT_EQ(k, 8);
  EXPECT_EQ(qmx_template_store_next_key(store, &k), 0);  // end

  EXPECT_EQ(qmx_template_store_remove(store, 7), 0);
  EXPECT_EQ(qmx_template_store_remove(store, 7), 6);
  EXPECT_EQ(keys_of(store), (std::vector<int32_t>{1, 3, 8}));
  EXPECT_EQ(qmx_template_store_attr_add(store, INT32_MIN, 1, "x", 1), 0);
  EXPECT_EQ(qmx_template_store_clear(store), 0);
  EXPECT_EQ(qmx_template_store_get_count(store), 0);
  // Clearing removes the templates and releases their references but keeps global attributes.
  EXPECT_EQ(attr_bytes(store, INT32_MIN, 1), (std::vector<uint8_t>{'x'}));  // global attributes stay
  EXPECT_EQ(qmx_template_get_refcount(a), 1);
  EXPECT_EQ(qmx_template_get_refcount(b), 1);
  qmx_template_store_destroy(store);
  qmx_template_release(a);
  qmx_template_release(b);
}

TEST_F(Store, CapacityAndKeyLimits) {
  qmx_template_store* store = qmx_template_store_create();
  qmx_template* t = make_template('C', {1});
  for (int i = 0; i < 255; ++i) ASSERT_EQ(qmx_template_store_add_auto(store, t, nullptr), 0);
  // The store holds at most 255 templates; the 256th add returns 1, even with a new key.
  EXPECT_EQ(qmx_template_store_add(store, 1000, t), 1);
  EXPECT_EQ(qmx_template_store_get_count(store), 255);
  EXPECT_EQ(qmx_template_store_clear(store), 0);
  // No key is left above INT32_MAX.
  ASSERT_EQ(qmx_template_store_add(store, INT32_MAX, t), 0);
  int32_t key = 5;
  // With INT32_MAX present, one more than the largest cannot be formed, so add_auto returns 2 and
  // leaves key at 5.
  EXPECT_EQ(qmx_template_store_add_auto(store, t, &key), 2);
  EXPECT_EQ(key, 5);
  qmx_template_store_destroy(store);
  qmx_template_release(t);
}

TEST_F(Store, AttributesGoToTheFrontAndAreWrittenInListOrder) {
  qmx_template_store* store = qmx_template_store_create();
  qmx_template* t = make_template('T', {0xAA, 0xBB});
  ASSERT_EQ(qmx_template_store_add(store, 5, t), 0);
  EXPECT_EQ(qmx_template_store_attr_add(store, 5, 1, "\x01\x02", 2), 0);
  EXPECT_EQ(qmx_template_store_attr_add(store, 5, 2, "\x03", 1), 0);
  // Adding an id already present returns 2, an absent key or a null store returns 6, and a
  // zero-length value is allowed.
  EXPECT_EQ(qmx_template_store_attr_add(store, 5, 2, "\x04", 1), 2);
  EXPECT_EQ(qmx_template_store_attr_add(store, 6, 1, "\x04", 1), 6);
  EXPECT_EQ(qmx_template_store_attr_add(nullptr, 5, 1, "\x04", 1), 6);
  EXPECT_EQ(qmx_template_store_attr_add(store, INT32_MIN, 9, "", 0), 0);
  uint8_t id = 0;
  std::vector<uint8_t> ids;
  while (qmx_template_store_attr_next(store, 5, &id)) ids.push_back(id);
  // Each new attribute is put at the front, so ids come out as 2, 1.
  EXPECT_EQ(ids, (std::vector<uint8_t>{2, 1}));
  Bytes want;
  // Byte 7 is 1 for the one global attribute; version 3 writes it before template 5.
  want.raw({'Q', 'X', 'M', 'T', 0, 3, 0xFF, 1});
  want.u8(9).u16(0);                                  // global attribute 9, empty
  want.u32(5).u8(2).u8('T').u32(2).raw({0xAA, 0xBB});  // template 5
  want.u8(2).u16(1).u8(3).u8(1).u16(2).raw({1, 2});    // attributes 2 then 1
  EXPECT_EQ(write_store(store), want.bytes);

  EXPECT_EQ(qmx_template_store_attr_remove(store, 5, 2), 0);
  EXPECT_EQ(qmx_template_store_attr_remove(store, 5, 2), 6);
  EXPECT_EQ(qmx_template_store_attr_remove(store, 4, 1), 6);
  uint16_t length = 7;
  EXPECT_EQ(qmx_template_store_attr_get(store, 5, 2, &length), nullptr);
  // A missing attribute returns null and sets length to 0, overwriting the 7.
  EXPECT_EQ(length, 0);

  qmx_template_store* other = qmx_template_store_create();
  ASSERT_EQ(qmx_template_store_add(other, 5, t), 0);
  EXPECT_EQ(qmx_template_store_attr_copy(store, other, 5, 1), 0);
  // Copying an id the source lacks succeeds and adds nothing; copying an id the target already has
  // returns 2.
  EXPECT_EQ(qmx_template_store_attr_copy(store, other, 5, 3), 0);  // nothing to copy
  EXPECT_EQ(attr_bytes(other, 5, 1), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(qmx_template_store_attr_copy(store, other, 5, 1), 2);  // already there
  qmx_template_store_destroy(other);
  qmx_template_store_destroy(store);
  qmx_template_release(t);
}

TEST_F(Store, KeyMinusOneIsWrittenAs80000000) {
  qmx_template_store* store = qmx_template_store_create();
  qmx_template* t = make_template(5, {9});  // type read through the alias table: 2
  ASSERT_EQ(qmx_template_store_add(store, -1, t), 0);
  const std::vector<uint8_t> bytes = write_store(store);
  // 19 bytes: an 8-byte header, then 4 key, 1 attribute count, 1 type, 4 length and 1 data byte.
  ASSERT_EQ(bytes.size(), 19u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 14),
            (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 2}));
  qmx_template_store* back = nullptr;
  ASSERT_EQ(parse_bytes(bytes, &back), 0);
  // Reading 0x80000000 back gives key -1.
  EXPECT_EQ(keys_of(back), (std::vector<int32_t>{-1}));
  qmx_template_store_destroy(back);
  qmx_template_store_destroy(store);
  qmx_template_release(t);
}

// The three versions of one store: template 4 ('C', 3 bytes, attribute 1)
// and template -1 ('M', no data, no attributes), one global attribute.
Bytes version_bytes(uint8_t version, uint8_t count) {
  // count goes into the header as given, so callers can test a mismatched or 255 count.
  Bytes b;
  b.raw({'Q', 'X', 'M', 'T', 0, version, count, 1});
  auto templates = [&] {
    b.u32(4).u8(1).u8('C');
    if (version == 1) {
      b.u16(3);
    } else {
      b.u32(3);
    }
    b.raw({7, 8, 9}).u8(1).u16(2).raw({0x10, 0x20});
    // Template -1 is written as 0x80000000, with no attributes and zero length.
    b.u32(0x80000000u).u8(0).u8('M');
    if (version == 1) {
      b.u16(0);
    } else {
      b.u32(0);
    }
  };
  // Global attribute 1 holding one byte, 0x55.
  auto globals = [&] { b.u8(1).u16(1).u8(0x55); };
  if (version == 3) {
    globals();
    templates();
  } else {
    templates();
    globals();
  }
  return b;
}

void expect_version_store(const qmx_template_store* store) {
  EXPECT_EQ(keys_of(store), (std::vector<int32_t>{4, -1}));
  qmx_template* t = qmx_template_store_get(store, 4);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qmx_template_get_type(t), static_cast<uint32_t>('C'));
  EXPECT_EQ(data_of(t), (std::vector<uint8_t>{7, 8, 9}));
  qmx_template_release(t);
  t = qmx_template_store_get(store, -1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qmx_template_get_type(t), static_cast<uint32_t>('M'));
  EXPECT_EQ(qmx_template_get_size(t), 0u);
  qmx_template_release(t);
  EXPECT_EQ(attr_bytes(store, 4, 1), (std::vector<uint8_t>{0x10, 0x20}));
  EXPECT_EQ(attr_bytes(store, INT32_MIN, 1), (std::vector<uint8_t>{0x55}));
}

TEST_F(Store, ReadsVersionsOneTwoAndThree) {
  for (uint8_t version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    // The bytes are held in a named vector because the read-only store views point into them.
    const std::vector<uint8_t> bytes = version_bytes(version, 2).bytes;  // outlives the views
    qmx_template_store* store = nullptr;
    ASSERT_EQ(parse_bytes(bytes, &store), 0);
    expect_version_store(store);
    // Written back, every version becomes version 3 with count 255.
    EXPECT_EQ(write_store(store), version_bytes(3, 255).bytes);
    qmx_template_store_destroy(store);
  }
  // Versions 1 and 2 ignore what follows the global attributes.
  for (uint8_t version : {1, 2}) {
    Bytes b = version_bytes(version, 2);
    b.raw({1, 2, 3});
    qmx_template_store* store = nullptr;
    ASSERT_EQ(parse_bytes(b.bytes, &store), 0);
    expect_version_store(store);
    qmx_template_store_destroy(store);
  }
  // With no templates, versions 1 and 2 read the global attributes at once.
  Bytes b;
  // Version 1, no templates, one global attribute (id 3, one byte 0x77); the trailing 0xAB is
  // ignored.
  b.raw({'Q', 'X', 'M', 'T', 0, 1, 0, 1}).u8(3).u16(1).u8(0x77).raw({0xAB});
  qmx_template_store* store = nullptr;
  ASSERT_EQ(parse_bytes(b.bytes, &store), 0);
  EXPECT_EQ(qmx_template_store_get_count(store), 0);
  EXPECT_EQ(attr_bytes(store, INT32_MIN, 3), (std::vector<uint8_t>{0x77}));
  qmx_template_store_destroy(store);
}

TEST_F(Store, VersionThreeCountAndFilling) {
  struct Case {
    const char* name;
    uint8_t count;
    std::vector<uint8_t> tail;  // after the two templates
    int rc;
  };
  // With count 255 reading stops at the end or at 0xFF filling of any length; a fixed count must
  // match the templates present; filling followed by another byte, or a cut-off record, is
  // refused.
  const Case cases[] = {
      {"count 255 until the end", 255, {}, 0},
      {"count 255 until the filling", 255, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"short filling", 255, {0xFF, 0xFF, 0xFF}, 0},
      {"exact count then filling", 2, {0xFF, 0xFF}, 0},
      {"count 1 with two present", 1, {}, 3},
      {"count 3 with the third missing", 3, {}, 3},
      {"junk after the list", 255, {0xFF, 0x00}, 3},
      {"partial record", 255, {0x00, 0x00, 0x00}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = version_bytes(3, c.count);
    b.raw(c.tail);
    qmx_template_store* store = nullptr;
    EXPECT_EQ(parse_bytes(b.bytes, &store), c.rc);
    if (c.rc == 0) {
      expect_version_store(store);
      EXPECT_EQ(qmx_template_store_get_count(store), 2);
    } else {
      // On a refused parse the output store is left null.
      EXPECT_EQ(store, nullptr);
    }
    qmx_template_store_destroy(store);
  }
}

TEST_F(Store, MalformedDataIsRefused) {
  // Builds a header with the given version, count and global count, followed by the raw body.
  auto with = [](uint8_t version, uint8_t count, uint8_t globals, const std::vector<uint8_t>& body) {
    Bytes b;
    b.raw({'Q', 'X', 'M', 'T', 0, version, count, globals}).raw(body);
    return b.bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int rc;
  };
  Bytes two_keys;
  two_keys.raw({'Q', 'X', 'M', 'T', 0, 3, 255, 0}).u32(4).u8(0).u8('C').u32(0).u32(4).u8(0).u8('C').u32(0);
  // 0x80000000 and 0xFFFFFFFF both read as key -1 in version 2, so reading both is a duplicate
  // key.
  Bytes minus_one_twice;  // 0x80000000 and 0xFFFFFFFF both read as key -1 in version 2
  minus_one_twice.raw({'Q', 'X', 'M', 'T', 0, 2, 2, 0}).u32(0x80000000u).u8(0).u8('C').u32(0);
  minus_one_twice.u32(0xFFFFFFFFu).u8(0).u8('C').u32(0);
  Bytes long_attrs;  // two attributes of one list that together pass 65535 bytes
  // 40000 + 30000 = 70000 bytes of attribute data in one list, above the 65535 limit.
  long_attrs.raw({'Q', 'X', 'M', 'T', 0, 3, 255, 2}).u8(1).u16(40000).zeros(40000).u8(2).u16(30000).zeros(30000);
  const Case cases[] = {
      {"seven bytes", {'Q', 'X', 'M', 'T', 0, 3, 0xFF}, 3},
      {"bad magic", {'Q', 'X', 'M', 'X', 0, 3, 0xFF, 0}, 3},
      {"byte 4 not 0", {'Q', 'X', 'M', 'T', 1, 3, 0xFF, 0}, 3},
      {"version 0", with(0, 255, 0, {}), 3},
      {"version 4", with(4, 255, 0, {}), 3},
      {"global attribute header cut", with(3, 255, 1, {1, 0}), 3},
      {"global attribute data cut", with(3, 255, 1, {1, 0, 2, 9}), 3},
      {"version 2 template header missing", with(2, 1, 0, {0, 0, 0, 1, 0}), 3},
      {"version 1 data longer than the rest", with(1, 1, 0, {0, 0, 0, 1, 0, 'C', 0, 5, 1, 2}), 3},
      {"version 3 data longer than the rest", with(3, 255, 0, {0, 0, 0, 1, 0, 'C', 0, 0, 0, 5, 1}), 3},
      {"template attribute cut", with(3, 255, 0, {0, 0, 0, 1, 1, 'C', 0, 0, 0, 0, 2, 0}), 3},
      {"version 2 globals missing after the templates", with(2, 1, 1, {0, 0, 0, 1, 0, 'C', 0, 0, 0, 0}), 3},
      {"one key twice", two_keys.bytes, 3},
      {"key -1 twice", minus_one_twice.bytes, 3},
      {"attribute list above 65535 bytes", long_attrs.bytes, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null starting value shows a refused parse writes null into *store.
    qmx_template_store* store = reinterpret_cast<qmx_template_store*>(1);
    EXPECT_EQ(parse_bytes(c.bytes, &store), c.rc);
    EXPECT_EQ(store, nullptr);
  }
  // A template whose type is not 'P' returns 1 even when its bytes form a valid header.
  qmx_template* wrong = qmx_template_create('T', "QXMT\0\3\xFF\0", 8);
  qmx_template_store* store = nullptr;
  EXPECT_EQ(qmx_multitemplate_parse(wrong, &store), 1);
  // A null template or a null output pointer returns 2.
  EXPECT_EQ(qmx_multitemplate_parse(nullptr, &store), 2);
  EXPECT_EQ(qmx_multitemplate_parse(wrong, nullptr), 2);
  qmx_template_release(wrong);
}

TEST_F(Store, RepeatedAttributeIdReplacesTheEarlierOne) {
  Bytes b;
  b.raw({'Q', 'X', 'M', 'T', 0, 3, 255, 3});
  b.u8(1).u16(1).u8(10).u8(2).u16(1).u8(20).u8(1).u16(2).raw({30, 31});
  qmx_template_store* store = nullptr;
  ASSERT_EQ(parse_bytes(b.bytes, &store), 0);
  // The later value 30, 31 replaces the first value 10 for id 1.
  EXPECT_EQ(attr_bytes(store, INT32_MIN, 1), (std::vector<uint8_t>{30, 31}));
  uint8_t id = 0;
  std::vector<uint8_t> ids;
  while (qmx_template_store_attr_next(store, INT32_MIN, &id)) ids.push_back(id);
  // Parsing keeps the file's order, unlike attr_add, which puts new ids at the front.
  EXPECT_EQ(ids, (std::vector<uint8_t>{1, 2}));  // in its first place
  qmx_template_store_destroy(store);
}

TEST_F(Store, ReadOnlyDataIsViewedWritableDataIsCopied) {
  const std::vector<uint8_t> bytes = version_bytes(3, 255).bytes;
  qmx_template* p = qmx_template_create('P', bytes.data(), static_cast<uint32_t>(bytes.size()));
  qmx_template_set_writable(p, 0);
  qmx_template_store* store = nullptr;
  ASSERT_EQ(qmx_multitemplate_parse(p, &store), 0);
  // A read-only parent gets one reference from each of the two template views, plus the test's
  // own.
  EXPECT_EQ(qmx_template_get_refcount(p), 3);  // one per template read
  qmx_template* t = qmx_template_store_get(store, 4);
  // Offset 22: the 8-byte header, 4 bytes of global attribute, then template 4's key, attribute
  // count, type and 4-byte length (10 bytes).
  EXPECT_EQ(t->data, p->data + 22);
  EXPECT_EQ(qmx_template_is_writable(t), 0);
  qmx_template_release(t);
  // Releasing p here is allowed because the views still hold references to its data.
  qmx_template_release(p);  // the views keep the data alive
  t = qmx_template_store_get(store, 4);
  EXPECT_EQ(data_of(t), (std::vector<uint8_t>{7, 8, 9}));
  qmx_template_release(t);
  qmx_template_store_destroy(store);

  p = qmx_template_create('P', bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_EQ(qmx_multitemplate_parse(p, &store), 0);
  // A writable parent is copied, so the store holds no reference to it and the data lives
  // elsewhere.
  EXPECT_EQ(qmx_template_get_refcount(p), 1);
  t = qmx_template_store_get(store, 4);
  EXPECT_NE(t->data, p->data + 22);
  EXPECT_EQ(qmx_template_is_writable(t), 1);
  qmx_template_release(t);
  qmx_template_store_destroy(store);
  qmx_template_release(p);
}

TEST_F(Store, WriterRefusesWhatTheFormatCannotHold) {
  qmx_template_store* store = qmx_template_store_create();
  qmx_template* t = make_template(0x143, {1});  // a type code of more than one byte
  ASSERT_EQ(qmx_template_store_add(store, 1, t), 0);
  qmx_template* out = nullptr;
  // Type 0x143 does not fit the one-byte type field, so the write returns 2 and leaves out null.
  EXPECT_EQ(qmx_multitemplate_write(store, &out), 2);
  EXPECT_EQ(out, nullptr);
  qmx_template_set_type(t, 'C');
  for (int id = 0; id < 256; ++id) {
    ASSERT_EQ(qmx_template_store_attr_add(store, 1, static_cast<uint8_t>(id), "", 0), 0);
  }
  // Ids 0 through 255 make 256 attributes; removing one leaves 255, which fits the count byte.
  EXPECT_EQ(qmx_multitemplate_write(store, &out), 2);  // 256 attributes do not fit the count byte
  EXPECT_EQ(qmx_template_store_attr_remove(store, 1, 0), 0);
  EXPECT_EQ(qmx_multitemplate_write(store, &out), 0);
  qmx_template_release(out);
  qmx_template_store_destroy(store);
  qmx_template_release(t);
}

TEST_F(Store, AllocationFailuresLeaveNothingBehind) {
  const std::vector<uint8_t> bytes = version_bytes(3, 255).bytes;
  for (bool writable : {false, true}) {
    qmx_template* p = qmx_template_create('P', bytes.data(), static_cast<uint32_t>(bytes.size()));
    qmx_template_set_writable(p, writable ? 1 : 0);
    int failures = fp::test::sweep_allocation_failures(
        [&] {
          qmx_template_store* store = nullptr;
          const int rc = qmx_multitemplate_parse(p, &store);
          // The store must be non-null exactly when the parse succeeds.
          EXPECT_EQ(rc == 0, store != nullptr);
          qmx_template_store_destroy(store);
          return rc;
        },
        [&](int, int rc) {
          EXPECT_EQ(rc, 9);
          // After each failure p's refcount is back to 1, so no partly built view keeps a
          // reference.
          EXPECT_EQ(qmx_template_get_refcount(p), 1);
        });
    EXPECT_GT(failures, 5);
    qmx_template_release(p);
  }
  qmx_template_store* store = nullptr;
  ASSERT_EQ(parse_bytes(bytes, &store), 0);
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_template* out = nullptr;
        const int rc = qmx_multitemplate_write(store, &out);
        qmx_template_release(out);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  // Writing allocates twice, so the sweep finds exactly two failure points.
  EXPECT_EQ(failures, 2);  // buffer and template object
  failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_template_store_attr_add(store, 4, 9, "ab", 2); }, [](int, int rc) { EXPECT_EQ(rc, 9); },
      [&] { qmx_template_store_attr_remove(store, 4, 9); });
  EXPECT_EQ(failures, 2);
  qmx_template_store_destroy(store);
}

}  // namespace
