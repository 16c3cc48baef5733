// Multitemplates: settings and their serialized form, quotas, strategies and
// victim choice, aligned-template queries.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "core_test_util.h"
#include "formats_matchers/qmx_fusion.h"
#include "qmx_image.h"
#include "qmx_context.h"
#include "qmx_crc32.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using core_test::Bytes;

// Records the live heap block count before each test and checks it after, so every test must
// release everything it allocates.
class Multitemplate : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Returns the serialised bytes, passing hide through to the serialiser, or an empty vector after a
// failed expectation. The template is released, so the bytes are a private copy.
std::vector<uint8_t> serialized(qmx_multitemplate* mt, int hide = 0) {
  qmx_template* p = qmx_multitemplate_serialize(mt, hide);
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  std::vector<uint8_t> bytes(p->data, p->data + p->length);
  qmx_template_release(p);
  return bytes;
}

// The wrapping 'P' template is released before the result is returned, so callers use the
// multitemplate after its input template is gone.
qmx_multitemplate* from_bytes(const std::vector<uint8_t>& bytes) {
  qmx_template* p = qmx_template_create('P', bytes.data(), static_cast<uint32_t>(bytes.size()));
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
  qmx_template_release(p);
  return mt;
}

// A "QXMT" record with one global attribute 1 of the given bytes.
std::vector<uint8_t> with_settings(const std::vector<uint8_t>& settings) {
  // The 8 header bytes match those of the fresh serialization, with a count of 1 after 255. Then
  // come attribute id 1 and a big-endian u16 length, since u16(21) appears as 0, 21 in
  // FreshMultitemplateSerializesToThirtyTwoBytes.
  Bytes b;
  b.raw({'Q', 'X', 'M', 'T', 0, 3, 255, 1}).u8(1).u16(static_cast<uint32_t>(settings.size())).raw(settings);
  return b.bytes;
}

// Lays out settings as capacity, a fixed 12, flags, a u32 max size, two zero bytes, version, quota
// count and the quota pairs, then zero-pads to 21 bytes. In a full serialization the flags sit at
// offset 13 and the quota count at offset 21. Quotas longer than ten bytes would make 21 - size
// wrap, so callers pass at most five pairs.
std::vector<uint8_t> settings_bytes(uint8_t capacity, uint8_t flags, uint32_t max_size, uint8_t version,
                                    uint8_t quota_count, const std::vector<uint8_t>& quotas) {
  Bytes b;
  b.u8(capacity).u8(12).u8(flags).u32(max_size).u8(0).u8(0).u8(version).u8(quota_count).raw(quotas);
  b.zeros(21 - b.bytes.size());
  return b.bytes;
}

// A fresh multitemplate serializes as 11 header and attribute bytes plus 21 settings bytes, 32 in
// all. The settings carry flags 3, version 2 and one catch-all quota of type 0 and quota 255.
TEST_F(Multitemplate, FreshMultitemplateSerializesToThirtyTwoBytes) {
  qmx_multitemplate* mt = qmx_multitemplate_create(8);
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(qmx_multitemplate_get_capacity(mt), 8);
  EXPECT_EQ(qmx_multitemplate_get_update_enabled(mt), 1);
  EXPECT_EQ(mt->random_state, 1u);
  EXPECT_EQ(mt->choose_victim, qmx_victim_coverage);
  Bytes want;
  want.raw({'Q', 'X', 'M', 'T', 0, 3, 0xFF, 1, 1, 0, 21});
  want.raw(settings_bytes(8, 3, 0, 2, 1, {0, 255}));
  EXPECT_EQ(serialized(mt), want.bytes);
  EXPECT_EQ(serialized(mt).size(), 32u);
  // Hidden update: bit 1 of the flags cleared, the field itself kept.
  EXPECT_EQ(serialized(mt, 1)[13], 1);
  // Hiding the update bit only changes the serialised byte; the object still reports update
  // enabled.
  EXPECT_EQ(qmx_multitemplate_get_update_enabled(mt), 1);
  qmx_multitemplate_release(mt);

  // Fails each allocation of create in turn and counts the calls that then returned null.
  int failures = core_test::sweep_null_results([] { return qmx_multitemplate_create(3); }, qmx_multitemplate_release);
  EXPECT_EQ(failures, 4);  // object, store, attribute, its data
}

// A requested list gets a catch-all entry (type 0, quota 255) appended, so four requests give five
// entries. A quota of 0 is stored as 255, as the single 'M' request shows.
TEST_F(Multitemplate, QuotaLists) {
  qmx_multitemplate* mt = qmx_multitemplate_create(10);
  const qmx_quota_request one[] = {{'M', 0}};
  EXPECT_EQ(qmx_multitemplate_set_quotas(mt, one, 1), 0);
  EXPECT_EQ(mt->quota_count, 2);
  EXPECT_EQ(mt->quotas[0].type, 'M');
  EXPECT_EQ(mt->quotas[0].quota, 255);
  EXPECT_EQ(mt->quotas[1].type, 0);
  EXPECT_EQ(mt->quotas[1].quota, 255);
  const qmx_quota_request four[] = {{'C', 3}, {'M', 2}, {'O', 0x104}, {2, 1}};
  EXPECT_EQ(qmx_multitemplate_set_quotas(mt, four, 4), 0);
  EXPECT_EQ(mt->quota_count, 5);
  EXPECT_EQ(mt->quotas[2].quota, 4);  // low 8 bits
  EXPECT_EQ(mt->quotas[4].type, 0);
  const qmx_quota_request five[] = {{'C', 3}, {'M', 2}, {'O', 1}, {2, 1}, {3, 1}};
  // Five requests would need six entries, so the call returns 2 and leaves the earlier five-entry
  // list in place.
  EXPECT_EQ(qmx_multitemplate_set_quotas(mt, five, 5), 2);
  EXPECT_EQ(mt->quota_count, 5);
  // The settings carry the list and read back the same.
  const std::vector<uint8_t> bytes = serialized(mt);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 21, bytes.end()),
            (std::vector<uint8_t>{5, 'C', 3, 'M', 2, 'O', 4, 2, 1, 0, 255}));
  qmx_multitemplate* back = from_bytes(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->quota_count, 5);
  EXPECT_EQ(back->quotas[1].type, 'M');
  EXPECT_EQ(back->quotas[1].quota, 2);
  EXPECT_EQ(qmx_multitemplate_equal(mt, back), 1);
  qmx_multitemplate_release(back);
  qmx_multitemplate_release(mt);
}

// The cases show that bit 0 of the flags becomes flag0 and bit 1 becomes update_enabled. Versions
// 2 and 3 are accepted and version 1 is refused, as are quota counts 0 and 6. Settings shorter
// than 21 bytes keep only the catch-all quota: seven or twenty bytes still set capacity, update
// and max size, while six bytes leave them at zero.
TEST_F(Multitemplate, SettingsAttributeVariants) {
  struct Case {
    const char* name;
    std::vector<uint8_t> settings;
    bool ok;
    uint8_t capacity, update, flag0;
    uint32_t max_size;
    uint8_t quota_count;
  };
  const std::vector<uint8_t> full = settings_bytes(12, 2, 0x01020304, 2, 2, {'M', 3, 0, 255});
  const Case cases[] = {
      {"full", full, true, 12, 1, 0, 0x01020304, 2},
      {"settings version 1", settings_bytes(12, 2, 0, 1, 1, {0, 255}), false, 0, 0, 0, 0, 0},
      {"settings version 3", settings_bytes(12, 2, 0, 3, 1, {0, 255}), true, 12, 1, 0, 0, 1},
      {"no quota entries", settings_bytes(12, 2, 0, 2, 0, {}), false, 0, 0, 0, 0, 0},
      {"six quota entries", settings_bytes(12, 2, 0, 2, 6, {0, 255}), false, 0, 0, 0, 0, 0},
      {"seven bytes", std::vector<uint8_t>(full.begin(), full.begin() + 7), true, 12, 1, 0, 0x01020304, 1},
      {"twenty bytes", std::vector<uint8_t>(full.begin(), full.begin() + 20), true, 12, 1, 0, 0x01020304, 1},
      {"six bytes", std::vector<uint8_t>(full.begin(), full.begin() + 6), true, 0, 0, 0, 0, 1},
      {"flag0 only", settings_bytes(4, 1, 0, 2, 1, {0, 255}), true, 4, 0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_multitemplate* mt = from_bytes(with_settings(c.settings));
    ASSERT_EQ(mt != nullptr, c.ok);
    if (!mt) continue;
    EXPECT_EQ(mt->capacity, c.capacity);
    EXPECT_EQ(mt->update_enabled, c.update);
    EXPECT_EQ(mt->flag0, c.flag0);
    EXPECT_EQ(mt->max_size, c.max_size);
    EXPECT_EQ(mt->quota_count, c.quota_count);
    EXPECT_EQ(mt->ungrouped, 0);  // no templates
    EXPECT_EQ(mt->choose_victim, qmx_victim_coverage);
    qmx_multitemplate_release(mt);
  }
  // Without settings: capacity 0, no update, one catch-all quota.
  qmx_multitemplate* mt = from_bytes({'Q', 'X', 'M', 'T', 0, 3, 255, 0});
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(mt->capacity, 0);
  EXPECT_EQ(mt->update_enabled, 0);
  EXPECT_EQ(mt->quota_count, 1);
  EXPECT_EQ(mt->quotas[0].quota, 255);
  qmx_multitemplate_release(mt);
  // A null template and a header whose second version byte is 9 both give null.
  EXPECT_EQ(qmx_multitemplate_deserialize(nullptr), nullptr);
  EXPECT_EQ(from_bytes({'Q', 'X', 'M', 'T', 0, 9, 255, 0}), nullptr);
}

// The table shows that property value 4 hands the choice to the caller's value, while any other
// value wins over the caller, and an absent property counts as 2. Strategy 2 picks random, 3 and 4
// pick first, and 0, 1 and 7 pick coverage. Every selection resets on_drop to the unplace handler.
TEST_F(Multitemplate, StrategySelection) {
  qmx_context* context = qmx_context_create();
  qmx_multitemplate* mt = qmx_multitemplate_create(5);
  struct Case {
    int32_t property;  // INT32_MIN: absent
    int32_t caller;
    int32_t strategy;
    qmx_choose_victim_fn choose;
  };
  const Case cases[] = {
      {INT32_MIN, 0, 2, qmx_victim_random}, {2, 0, 2, qmx_victim_random},   {3, 0, 3, qmx_victim_first},
      {4, 2, 2, qmx_victim_random},         {4, 3, 3, qmx_victim_first},    {4, 0, 0, qmx_victim_coverage},
      {4, 4, 4, qmx_victim_first},          {0, 0, 0, qmx_victim_coverage}, {1, 3, 1, qmx_victim_coverage},
      {7, 0, 7, qmx_victim_coverage},
  };
  for (const Case& c : cases) {
    if (c.property == INT32_MIN) {
      qmx_context_remove_int(context, "qmx.dynupdate.fast");
    } else {
      ASSERT_EQ(qmx_context_set_int(context, "qmx.dynupdate.fast", c.property), 0);
    }
    qmx_multitemplate_select_strategy(context, mt, c.caller);
    EXPECT_EQ(mt->strategy, c.strategy) << c.property << "/" << c.caller;
    EXPECT_EQ(mt->choose_victim, c.choose) << c.property << "/" << c.caller;
    EXPECT_EQ(mt->on_drop, qmx_on_drop_unplace);
  }
  // Switching to the refund handler is a separate call and is not done by strategy selection.
  qmx_multitemplate_use_coverage_refund(mt);
  EXPECT_EQ(mt->on_drop, qmx_on_drop_refund);
  qmx_multitemplate_release(mt);
  qmx_context_release(context);
}

// ---- Stored templates with alignment and group attributes ----

struct Stored {
  // The key is also the store key. Its low byte is the template's only data byte.
  int32_t key;
  int16_t dx, dy;
  // Written as alignment attribute 1: dx and dy as u16, then angle and flags, six bytes in all.
  uint8_t angle, flags;
  int group;  // -1: no group attribute
  // When set, the attribute is cut to five bytes, dropping the flags byte.
  bool short_alignment = false;
};

// Builds a capacity-10 multitemplate with one single-byte 'T' template per entry. The local
// reference is released after the add, so pointers handed back in *templates stay valid only while
// the store holds them. The sweep in AlignedTemplateQueries expects a refcount of 1 there.
qmx_multitemplate* build(const std::vector<Stored>& entries, std::vector<qmx_template*>* templates = nullptr) {
  qmx_multitemplate* mt = qmx_multitemplate_create(10);
  for (const Stored& e : entries) {
    const uint8_t byte = static_cast<uint8_t>(e.key);
    qmx_template* t = qmx_template_create('T', &byte, 1);
    EXPECT_EQ(qmx_template_store_add(mt->store, e.key, t), 0);
    Bytes a;
    a.u16(static_cast<uint16_t>(e.dx)).u16(static_cast<uint16_t>(e.dy)).u8(e.angle).u8(e.flags);
    if (e.short_alignment) a.bytes.resize(5);
    EXPECT_EQ(qmx_template_store_attr_add(mt->store, e.key, 1, a.bytes.data(), static_cast<uint16_t>(a.bytes.size())),
              0);
    if (e.group >= 0) {
      const uint8_t g = static_cast<uint8_t>(e.group);
      EXPECT_EQ(qmx_template_store_attr_add(mt->store, e.key, 2, &g, 1), 0);
    }
    if (templates) templates->push_back(t);
    qmx_template_release(t);
  }
  return mt;
}

TEST_F(Multitemplate, AlignedTemplateQueries) {
  std::vector<qmx_template*> t;
  qmx_multitemplate* mt = build({{1, 10, -20, 64, 0, 0},
                                 {2, 5, 5, 0, 1, 1},      // unaligned
                                 {3, -7, 3, 200, 4, 0},   // added in the dynamic-update mode
                                 {4, 0, 0, 0, 2, -1},     // pinned, no group
                                 {5, 9, 9, 9, 0, 3, true}},  // alignment attribute too short
                                &t);
  // Four entries count as aligned: flags 0, 4 and 2, plus the entry whose attribute has no flags
  // byte. Only flags 1 counts as unaligned.
  EXPECT_EQ(qmx_multitemplate_count_aligned(mt), 4u);
  EXPECT_EQ(qmx_multitemplate_count_unaligned(mt), 1u);
  EXPECT_EQ(qmx_multitemplate_aligned_percent(mt), 40u);  // 4 x 100 / 10
  struct Want {
    qmx_template* tpl;
    int16_t dx, dy;
    uint8_t angle, group;
  };
  // get_aligned returns t[0], t[3] and t[4] in that order, skipping t[2] (flags 4) even though it
  // is counted as aligned. With no group attribute the group is 255. The five-byte attribute
  // yields a zero transform but keeps its group 3.
  const Want want[] = {{t[0], 10, -20, 64, 0}, {t[3], 0, 0, 0, 255}, {t[4], 0, 0, 0, 3}};
  for (uint32_t i = 0; i < 3; ++i) {
    qmx_transform* transform = nullptr;
    uint8_t group = 0;
    qmx_template* got = qmx_multitemplate_get_aligned(mt, i, &transform, &group);
    ASSERT_EQ(got, want[i].tpl) << i;
    EXPECT_EQ(qmx_transform_get_dx(transform), want[i].dx);
    EXPECT_EQ(qmx_transform_get_dy(transform), want[i].dy);
    EXPECT_EQ(qmx_transform_get_angle(transform), want[i].angle);
    EXPECT_EQ(group, want[i].group);
    qmx_transform_release(transform);
    qmx_template_release(got);
  }
  // A non-null sentinel proves that the past-the-end call overwrites the output with null. The
  // group pointer may be null.
  qmx_transform* transform = reinterpret_cast<qmx_transform*>(1);
  EXPECT_EQ(qmx_multitemplate_get_aligned(mt, 3, &transform, nullptr), nullptr);
  EXPECT_EQ(transform, nullptr);

  uint8_t group = 0;
  // Lookup by template finds t[2] even though get_aligned skips it, and returns its dx, angle and
  // group.
  transform = qmx_multitemplate_get_template_transform(mt, t[2], &group);
  ASSERT_NE(transform, nullptr);
  EXPECT_EQ(qmx_transform_get_dx(transform), -7);
  EXPECT_EQ(qmx_transform_get_angle(transform), 200);
  EXPECT_EQ(group, 0);
  qmx_transform_release(transform);
  // Lookup is by object identity, so a copy with the same bytes is not found.
  qmx_template* stranger = qmx_template_copy(t[2]);  // same bytes, other object
  EXPECT_EQ(qmx_multitemplate_get_template_transform(mt, stranger, &group), nullptr);
  qmx_template_release(stranger);

  // Exactly one allocation inside get_aligned can fail. When it does, no template comes back and
  // t[0] keeps only the store's reference.
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_transform* tr = nullptr;
        qmx_template* got = qmx_multitemplate_get_aligned(mt, 0, &tr, nullptr);
        const int ok = got != nullptr;
        qmx_template_release(got);
        qmx_transform_release(tr);
        return ok;
      },
      [&](int, int ok) {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(qmx_template_get_refcount(t[0]), 1);
      });
  EXPECT_EQ(failures, 1);
  qmx_multitemplate_release(mt);
}

TEST_F(Multitemplate, UngroupedStoresAndRoundTrips) {
  // The ungrouped flag is not set when templates are added; only refresh_ungrouped computes it.
  qmx_multitemplate* mt = build({{1, 0, 0, 0, 0, -1}, {2, 0, 0, 0, 0, -1}});
  EXPECT_EQ(mt->ungrouped, 0);
  qmx_multitemplate_refresh_ungrouped(mt);
  EXPECT_EQ(mt->ungrouped, 1);
  // The first duplicate shows 1 and the second shows 0 after a group was added, so duplicate
  // derives the flag from the store's attributes rather than taking mt's value.
  qmx_multitemplate* copy = qmx_multitemplate_duplicate(mt);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ungrouped, 1);
  EXPECT_EQ(qmx_multitemplate_equal(mt, copy), 1);
  EXPECT_EQ(qmx_template_store_get_count(copy->store), 2);
  // A group attribute anywhere makes the store grouped; refresh never clears.
  const uint8_t g = 0;
  ASSERT_EQ(qmx_template_store_attr_add(mt->store, 2, 2, &g, 1), 0);
  qmx_multitemplate_refresh_ungrouped(mt);
  EXPECT_EQ(mt->ungrouped, 1);
  // The added group attribute alone makes the two stores unequal.
  EXPECT_EQ(qmx_multitemplate_equal(mt, copy), 0);
  qmx_multitemplate* again = qmx_multitemplate_duplicate(mt);
  EXPECT_EQ(again->ungrouped, 0);
  qmx_multitemplate_release(again);
  // An empty store is not ungrouped.
  qmx_multitemplate* empty = qmx_multitemplate_create(3);
  qmx_multitemplate_refresh_ungrouped(empty);
  EXPECT_EQ(empty->ungrouped, 0);
  qmx_multitemplate_release(empty);
  qmx_multitemplate_release(copy);

  const std::vector<uint8_t> bytes = serialized(mt);
  qmx_template* p = qmx_template_create('P', bytes.data(), static_cast<uint32_t>(bytes.size()));
  // key_at gives the stored key at an index, here the second key 2. Index 2 is past both templates
  // and gives 0.
  EXPECT_EQ(qmx_multitemplate_key_at(p, 1), 2);
  EXPECT_EQ(qmx_multitemplate_key_at(p, 2), 0);
  int failures =
      core_test::sweep_null_results([&] { return qmx_multitemplate_deserialize(p); }, qmx_multitemplate_release);
  // Deserialising this two-template record makes more than eight allocations that can each fail.
  EXPECT_GT(failures, 8);
  failures = core_test::sweep_null_results([&] { return qmx_multitemplate_serialize(mt, 0); }, qmx_template_release);
  EXPECT_EQ(failures, 3);  // settings data, buffer, template
  EXPECT_EQ(serialized(mt), bytes);  // a failed serialization loses nothing
  qmx_template_release(p);
  qmx_multitemplate_release(mt);
}

// ---- Victim choice ----

struct Pool {
  // Candidates are held by value. The list holds pointers into storage, so it must be rebuilt by
  // finish after the last add, because growing storage moves its elements.
  std::vector<qmx_update_candidate> storage;
  std::vector<qmx_update_candidate*> list;
  std::vector<std::vector<qmx_update_point>> points;
  // Owns one reference to each candidate's template, released by the destructor.
  std::vector<qmx_template*> templates;

  // Each candidate gets a new single-byte 'T' template whose byte is the given value, which
  // seed_random reads. Its points are kept aside until finish links them.
  void add(uint8_t group, uint8_t state, int pinned, std::vector<qmx_update_point> pts = {}, uint8_t byte = 0) {
    qmx_update_candidate c{};
    templates.push_back(qmx_template_create('T', &byte, 1));
    c.tpl = templates.back();
    c.group = group;
    c.state = state;
    c.pinned = pinned;
    points.push_back(std::move(pts));
    storage.push_back(c);
  }
  // Links each candidate to its point vector, with point_count held in uint8_t so at most 255
  // points count. Returns the pointer list, valid until the next add.
  qmx_update_candidate* const* finish() {
    list.clear();
    for (size_t i = 0; i < storage.size(); ++i) {
      storage[i].points = points[i].data();
      storage[i].point_count = static_cast<uint8_t>(points[i].size());
      list.push_back(&storage[i]);
    }
    return list.data();
  }
  ~Pool() {
    for (qmx_template* t : templates) qmx_template_release(t);
  }
};

// In the groups table the second field of each pair equals the number of state-4 candidates in
// that group. With both groups, first picks list[3], skipping the pinned list[1] and the dropped
// list[2]. With only the first pair counted it picks list[0].
TEST_F(Multitemplate, FirstAndRandomChooseUnpinnedKeptCandidatesFromTheHighestGroup) {
  qmx_multitemplate* mt = qmx_multitemplate_create(5);
  {
    Pool pool;
    pool.add(0, 4, 0);  // 0
    pool.add(1, 4, 1);  // 1 pinned
    pool.add(1, 5, 0);  // 2 dropped
    pool.add(1, 4, 0);  // 3
    pool.add(0, 4, 0);  // 4
    pool.add(1, 4, 0);  // 5
    qmx_update_candidate* const* list = pool.finish();
    const qmx_update_group groups[2] = {{0, 2}, {1, 3}};
    EXPECT_EQ(qmx_victim_first(mt, groups, 2, list, 6), list[3]);
    EXPECT_EQ(qmx_victim_first(mt, groups, 1, list, 6), list[0]);
    mt->random_state = 1;
    qmx_update_candidate* pick = qmx_victim_random(mt, groups, 2, list, 6);
    EXPECT_TRUE(pick == list[3] || pick == list[5]);
    // The first state after 1 of xorshift64*: x ^= x >> 12; x ^= x << 25; x ^= x >> 27.
    EXPECT_EQ(mt->random_state, 0x2000001ULL ^ (0x2000001ULL >> 27));
    // Nothing choosable: NULL.
    for (auto& c : pool.storage) c.pinned = 1;
    EXPECT_EQ(qmx_victim_random(mt, groups, 2, list, 6), nullptr);
    EXPECT_EQ(qmx_victim_first(mt, groups, 2, list, 6), nullptr);
  }
  qmx_multitemplate_release(mt);
}

// The seed is the CRC-32 of the last candidate's template data, here the single byte 0x22, so the
// same candidates give the same victim. A count of 0 resets the state to 1.
TEST_F(Multitemplate, RandomSeedComesFromTheNewestCandidate) {
  qmx_multitemplate* mt = qmx_multitemplate_create(5);
  Pool pool;
  pool.add(0, 4, 0, {}, 0x11);
  pool.add(0, 4, 0, {}, 0x22);
  qmx_update_candidate* const* list = pool.finish();
  qmx_multitemplate_seed_random(mt, list, 2);
  const uint8_t newest = 0x22;
  EXPECT_EQ(mt->random_state, qmx_crc32(&newest, 1));
  // The same stored candidates and the same probe lose the same template.
  const qmx_update_group groups[1] = {{0, 2}};
  qmx_update_candidate* first = qmx_victim_random(mt, groups, 1, list, 2);
  qmx_multitemplate_seed_random(mt, list, 2);
  EXPECT_EQ(qmx_victim_random(mt, groups, 1, list, 2), first);
  qmx_multitemplate_seed_random(mt, list, 0);
  EXPECT_EQ(mt->random_state, 1u);
  qmx_multitemplate_release(mt);
}

TEST_F(Multitemplate, CoverageKeepsTheWidestSpread) {
  qmx_multitemplate* mt = qmx_multitemplate_create(5);
  Pool pool;
  // Two candidates over the same cell, one far away: removing one of the
  // twins loses nothing, the later twin wins the tie.
  pool.add(0, 4, 0, {{5, 5, 0}});
  pool.add(0, 4, 0, {{6, 6, 0}});
  pool.add(0, 4, 0, {{100, 100, 0}});
  pool.add(1, 4, 0, {{300, 300, 0}});  // smaller group
  qmx_update_candidate* const* list = pool.finish();
  const qmx_update_group groups[2] = {{0, 3}, {1, 1}};
  EXPECT_EQ(qmx_victim_coverage(mt, groups, 2, list, 4), list[1]);
  // The last argument fits as the index left out: 4 leaves out none, giving 3 cells; leaving out
  // list[1] still gives 3 because its twin covers the cell; leaving out list[2] loses (100,100)
  // and gives 2.
  EXPECT_EQ(qmx_candidates_coverage(list, 4, 4), 3u);
  EXPECT_EQ(qmx_candidates_coverage(list, 4, 1), 3u);
  EXPECT_EQ(qmx_candidates_coverage(list, 4, 2), 2u);
  // An empty first group gives way to a later one, even an empty one.
  const qmx_update_group empty_first[2] = {{0, 0}, {1, 0}};
  EXPECT_EQ(qmx_victim_coverage(mt, empty_first, 2, list, 4), list[3]);
  // With no groups there is nothing to choose from, so the result is null.
  EXPECT_EQ(qmx_victim_coverage(mt, groups, 0, list, 4), nullptr);
  // Pinned candidates can be chosen by coverage.
  pool.storage[3].pinned = 1;
  EXPECT_EQ(qmx_victim_coverage(mt, empty_first, 2, list, 4), list[3]);
  // No points at all: coverage 0 for everyone, the last kept candidate.
  Pool bare;
  bare.add(0, 4, 0);
  bare.add(0, 4, 0);
  bare.add(0, 5, 0);
  qmx_update_candidate* const* bare_list = bare.finish();
  // All coverages are 0, so the tie goes to the last kept candidate, list[1], because list[2] has
  // state 5.
  EXPECT_EQ(qmx_victim_coverage(mt, groups, 1, bare_list, 3), bare_list[1]);
  // Without memory for the cells coverage counts 0.
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_candidates_coverage(list, 4, 4), 0u);
  qmx_multitemplate_release(mt);
}

// Both handlers move a state-5 candidate to state 6. Only refund grows running_size, by 24 for
// this candidate, whose template is the one byte Pool::add makes.
TEST_F(Multitemplate, DropHandlers) {
  qmx_multitemplate* mt = qmx_multitemplate_create(5);
  Pool pool;
  pool.add(0, 5, 0);
  qmx_update_candidate* const* list = pool.finish();
  mt->running_size = 100;
  qmx_on_drop_unplace(mt, list[0]);
  EXPECT_EQ(list[0]->state, 6);
  EXPECT_EQ(mt->running_size, 100);
  list[0]->state = 5;
  qmx_on_drop_refund(mt, list[0]);
  EXPECT_EQ(list[0]->state, 6);
  EXPECT_EQ(mt->running_size, 100 + 1 + 23);
  qmx_multitemplate_release(mt);
}

// ---- Templates that carry images ----

// A fusion template 7F2E { A1 { 81 }, A2 { C1, C2 image record } } of a 3 x 4 image.
std::vector<uint8_t> fusion_with_image(std::vector<uint8_t>* record_out) {
  // Lengths in the nested records are single bytes, so the encoded image record and each enclosing
  // part must stay under 256 bytes.
  const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t* record = nullptr;
  uint32_t length = 0;
  // The encoder allocates the record on the tee heap. It is copied out and freed here so the
  // fixture's leak check passes.
  EXPECT_EQ(qmx_fusion_qmximage_encode(pixels.data(), 3, 4, 500, 500, 0, &record, &length), 0);
  record_out->assign(record, record + length);
  tee_heap_free(record);
  Bytes a2;
  a2.raw({0xC1, 3, 12, 0, 0}).u8(0xC2).u8(static_cast<uint32_t>(record_out->size())).raw(*record_out);
  Bytes inner;
  inner.raw({0xA1, 3, 0x81, 1, 0x44}).u8(0xA2).u8(static_cast<uint32_t>(a2.bytes.size())).raw(a2.bytes);
  Bytes b;
  b.raw({0x7F, 0x2E}).u8(static_cast<uint32_t>(inner.bytes.size())).raw(inner.bytes);
  return b.bytes;
}

// A fusion 'H' template and a bare 'G' record template both give the 3 x 4 pixels as a pointer to
// their own last 12 bytes, not as a copy.
TEST_F(Multitemplate, ImagePixelsOfTemplates) {
  std::vector<uint8_t> record;
  const std::vector<uint8_t> h = fusion_with_image(&record);
  qmx_template* th = qmx_template_create('H', h.data(), static_cast<uint32_t>(h.size()));
  qmx_template* tg = qmx_template_create('G', record.data(), static_cast<uint32_t>(record.size()));
  for (qmx_template* t : {th, tg}) {
    const uint8_t* pixels = nullptr;
    int rows = 0;
    int cols = 0;
    ASSERT_EQ(qmx_template_get_image_pixels(t, &pixels, &rows, &cols), 0);
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(cols, 4);
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 12), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(pixels, t->data + t->length - 12);  // into the template
  }
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(1);
  int rows = 7;
  int cols = 7;
  // For an unsupported type the outputs are still reset to null and zero, as the 1 and 7 sentinels
  // show, with return code 1.
  qmx_template_set_type(th, 'C');
  EXPECT_EQ(qmx_template_get_image_pixels(th, &pixels, &rows, &cols), 1);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 0);
  // A record cut to 14 bytes fails with code 5 rather than reading past the data.
  qmx_template* broken = qmx_template_create('G', record.data(), 14);
  EXPECT_EQ(qmx_template_get_image_pixels(broken, &pixels, &rows, &cols), 5);
  qmx_template_release(broken);
  qmx_template_release(th);
  qmx_template_release(tg);
}

TEST_F(Multitemplate, StripImagesKeepsTheAlignedTemplatesWithoutTheirImages) {
  std::vector<uint8_t> record;
  const std::vector<uint8_t> h = fusion_with_image(&record);
  const std::vector<uint8_t> c = {0x7F, 0x2E, 5, 0xA1, 3, 0x81, 1, 0x55};
  struct Entry {
    uint32_t type;
    const std::vector<uint8_t>* data;
    uint8_t flags;
    int32_t key;
  };
  const Entry entries[] = {{'C', &c, 0, 11}, {'H', &h, 1, 12}, {'H', &h, 2, 13}, {'C', &c, 4, 14}, {'I', &c, 0, 15}};
  qmx_multitemplate* mt = qmx_multitemplate_create(6);
  for (const Entry& e : entries) {
    qmx_template* t = qmx_template_create(e.type, e.data->data(), static_cast<uint32_t>(e.data->size()));
    ASSERT_EQ(qmx_template_store_add(mt->store, e.key, t), 0);
    // Each template gets alignment dx 3, dy 4, angle 9 and the entry's flags, plus group key - 10,
    // so groups run 1 to 5.
    const uint8_t alignment[6] = {0, 3, 0, 4, 9, e.flags};
    const uint8_t group = static_cast<uint8_t>(e.key - 10);
    ASSERT_EQ(qmx_template_store_attr_add(mt->store, e.key, 1, alignment, 6), 0);
    ASSERT_EQ(qmx_template_store_attr_add(mt->store, e.key, 2, &group, 1), 0);
    qmx_template_release(t);
  }
  qmx_template* p = qmx_multitemplate_serialize(mt, 0);
  qmx_template* out = nullptr;
  // Stripping keeps the aligned templates in order under new keys 1 to 3. All are retyped 'C',
  // including the 'I' template, whose bytes are unchanged. Their groups and alignment attributes
  // are carried over.
  ASSERT_EQ(qmx_multitemplate_strip_images(p, 'C', &out), 0);
  qmx_template_store* store = nullptr;
  ASSERT_EQ(qmx_multitemplate_parse(out, &store), 0);
  // Templates 11, 13 and 15 (12 is unaligned, 14 was added by an update)
  // under new keys, the 'H' one without its image part.
  ASSERT_EQ(qmx_template_store_get_count(store), 3);
  uint8_t* stripped = nullptr;
  uint32_t stripped_length = 0;
  ASSERT_EQ(qmx_fusion_to_qor(h.data(), static_cast<uint32_t>(h.size()), &stripped, &stripped_length), 0);
  const std::vector<std::vector<uint8_t>> want = {c, std::vector<uint8_t>(stripped, stripped + stripped_length), c};
  tee_heap_free(stripped);
  const uint8_t want_groups[3] = {1, 3, 5};
  for (int32_t key = 1; key <= 3; ++key) {
    qmx_template* t = qmx_template_store_get(store, key);
    ASSERT_NE(t, nullptr) << key;
    EXPECT_EQ(qmx_template_get_type(t), static_cast<uint32_t>('C'));
    EXPECT_EQ(std::vector<uint8_t>(t->data, t->data + t->length), want[key - 1]);
    uint16_t length = 0;
    const uint8_t* group = qmx_template_store_attr_get(store, key, 2, &length);
    ASSERT_EQ(length, 1);
    EXPECT_EQ(group[0], want_groups[key - 1]);
    EXPECT_NE(qmx_template_store_attr_get(store, key, 1, &length), nullptr);
    qmx_template_release(t);
  }
  uint16_t length = 0;
  // The settings are a global attribute stored under key INT32_MIN, still 21 bytes after
  // stripping.
  EXPECT_NE(qmx_template_store_attr_get(store, INT32_MIN, 1, &length), nullptr);
  EXPECT_EQ(length, 21);
  qmx_template_store_destroy(store);
  qmx_template_release(out);

  // Target type 'M' is refused with 1, and a template that is not type 'P' with 3.
  EXPECT_EQ(qmx_multitemplate_strip_images(p, 'M', &out), 1);
  qmx_template* not_p = qmx_template_create('T', c.data(), static_cast<uint32_t>(c.size()));
  EXPECT_EQ(qmx_multitemplate_strip_images(not_p, 'C', &out), 3);
  qmx_template_release(not_p);
  // An aligned template of another kind cannot be stripped.
  qmx_template* o = qmx_template_create('O', c.data(), 2);
  ASSERT_EQ(qmx_template_store_add(mt->store, 20, o), 0);
  qmx_template_release(o);
  qmx_template* p2 = qmx_multitemplate_serialize(mt, 0);
  EXPECT_EQ(qmx_multitemplate_strip_images(p2, 'C', &out), 1);
  EXPECT_EQ(out, nullptr);
  qmx_template_release(p2);

  // Every failed allocation in a strip gives code 3 or 9, never a partial result left unreleased.
  // The strip makes more than ten allocations.
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_template* r = nullptr;
        const int rc = qmx_multitemplate_strip_images(p, 'C', &r);
        qmx_template_release(r);
        return rc;
      },
      [](int, int rc) { EXPECT_TRUE(rc == 3 || rc == 9) << rc; });
  EXPECT_GT(failures, 10);
  qmx_template_release(p);
  qmx_multitemplate_release(mt);
}

}  // namespace
