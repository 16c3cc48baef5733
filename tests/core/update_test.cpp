// The multitemplate update: appends to stores without groups, quota updates
// with the random and first victim choices, linked updates with alignment
// trees and the coverage choice, writing back, and the algorithm's building
// and updating of serialized multitemplates.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "enrol_fixture.h"
#include "fixture_stage.h"
#include "formats_matchers/fmt_bytes.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_match_result.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_update.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "qmx_verify.h"
#include "ridge_correlate.h"
#include "sim/fp_finger.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// ---- Building stores ----

qmx_template* raw(uint32_t type, const std::string& bytes) {
  return qmx_template_create(type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A container with parts of the given types, each holding its type letter
// and a tag so that containers differ.
qmx_template* container(const std::string& types, const std::string& tag) {
  qmx_template* result = nullptr;
  for (char type : types) {
    const std::string data = std::string(1, type) + tag;
    qmx_template* next = qmx_multipart_put(result, static_cast<uint8_t>(type),
                                           reinterpret_cast<const uint8_t*>(data.data()),
                                           static_cast<uint32_t>(data.size()));
    qmx_template_release(result);
    result = next;
  }
  return result;
}

void set_alignment(qmx_template_store* store, int32_t key, int16_t dx, int16_t dy, uint8_t angle, uint8_t flags,
                   uint8_t group) {
  qmx_template_store_attr_remove(store, key, QMX_ATTR_ALIGNMENT);
  qmx_template_store_attr_remove(store, key, QMX_ATTR_GROUP);
  const uint8_t a[6] = {static_cast<uint8_t>(dx >> 8), static_cast<uint8_t>(dx), static_cast<uint8_t>(dy >> 8),
                        static_cast<uint8_t>(dy),      angle,                   flags};
  ASSERT_EQ(qmx_template_store_attr_add(store, key, QMX_ATTR_ALIGNMENT, a, 6), 0);
  ASSERT_EQ(qmx_template_store_attr_add(store, key, QMX_ATTR_GROUP, &group, 1), 0);
}

// A multitemplate of the templates, each in group 0 with the flags given.
qmx_multitemplate* grouped(uint8_t capacity, const std::vector<qmx_template*>& templates, uint8_t flags = 0) {
  qmx_multitemplate* mt = qmx_multitemplate_create(capacity);
  for (qmx_template* t : templates) {
    int32_t key = 0;
    EXPECT_EQ(qmx_template_store_add_auto(mt->store, t, &key), 0);
    set_alignment(mt->store, key, 0, 0, 0, flags, 0);
  }
  return mt;
}

std::vector<int32_t> keys(const qmx_multitemplate* mt) {
  std::vector<int32_t> out;
  for (const qmx_store_node* node = mt->store->first; node; node = node->next) out.push_back(node->key);
  return out;
}

uint8_t flags_of(const qmx_multitemplate* mt, int32_t key) {
  uint16_t length = 0;
  const uint8_t* a = qmx_template_store_attr_get(mt->store, key, QMX_ATTR_ALIGNMENT, &length);
  return a && length >= 6 ? a[5] : 0xEE;
}

uint8_t group_of(const qmx_multitemplate* mt, int32_t key) {
  uint16_t length = 0;
  const uint8_t* g = qmx_template_store_attr_get(mt->store, key, QMX_ATTR_GROUP, &length);
  return g && length ? g[0] : 0xEE;
}

std::vector<uint8_t> bytes_of(qmx_multitemplate* mt) {
  qmx_template* p = qmx_multitemplate_serialize(mt, 0);
  std::vector<uint8_t> out(p->data, p->data + p->length);
  qmx_template_release(p);
  return out;
}

void release_all(const std::vector<qmx_template*>& templates) {
  for (qmx_template* t : templates) qmx_template_release(t);
}

// The random victim choice as its description states it, for one group
// whose unpinned members are `n` candidates in list order.
// Every allocation of an update failed in turn: a run that succeeds makes
// `reference`, one that fails makes no template, and either leaves the
// stored finger byte for byte as `stored`. A failed allocation gives 9, or,
// where `may_succeed`, is one the update does without (0). The count of
// runs, as fp::test::sweep_allocation_failures gives it.
int sweep_update(const std::function<int(qmx_template**)>& update, const std::vector<uint8_t>& reference,
                 const qmx_template* finger, const std::vector<uint8_t>& stored, bool may_succeed) {
  return fp::test::sweep_allocation_failures(
      [&] {
        qmx_template* out = nullptr;
        const int rc = update(&out);
        if (rc == 0) {
          EXPECT_NE(out, nullptr);
          if (out) {
            EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + out->length), reference);
          }
        } else {
          EXPECT_EQ(out, nullptr);
        }
        qmx_template_release(out);
        return rc;
      },
      [&](int n, int rc) {
        if (may_succeed) {
          EXPECT_TRUE(rc == 0 || rc == 9) << "allocation " << n << ": " << rc;
        } else {
          EXPECT_EQ(rc, 9) << "allocation " << n;
        }
        EXPECT_EQ(std::vector<uint8_t>(finger->data, finger->data + finger->length), stored) << "allocation " << n;
      });
}

uint32_t reference_pick(const std::vector<uint8_t>& newest, uint32_t n) {
  uint64_t x = crc32(0, newest.data(), static_cast<uInt>(newest.size()));
  if (x == 0) x = 1;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return static_cast<uint32_t>((x * 0x2545F4914F6CDD1Dull) % n);
}

// ---- Quota updates ----

TEST(UpdateQuota, NothingChangesWhenUpdatesAreOff) {
  std::vector<qmx_template*> t = {container("C", "a"), container("C", "b")};
  qmx_multitemplate* mt = grouped(5, {t[0]});
  mt->update_enabled = 0;
  const std::vector<uint8_t> before = bytes_of(mt);
  int32_t updated = 9;
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &t[1], 1, nullptr, 0, &updated, nullptr), 0);
  EXPECT_EQ(updated, 0);
  EXPECT_EQ(bytes_of(mt), before);
  qmx_multitemplate_release(mt);
  release_all(t);
}

TEST(UpdateQuota, RandomStrategyDropsOneUnpinnedTemplateChosenByTheNewTemplatesCrc) {
  for (const char* tag : {"probe-1", "probe-2", "probe-3", "probe-4", "probe-5", "probe-6"}) {
    std::vector<qmx_template*> stored;
    for (int i = 0; i < 5; ++i) stored.push_back(container("CM", "stored" + std::to_string(i)));
    qmx_template* fresh = container("CM", tag);
    std::vector<int32_t> outcome[2];
    for (int run = 0; run < 2; ++run) {
      qmx_multitemplate* mt = grouped(5, stored);
      qmx_multitemplate_use_random(mt);
      mt->strategy = QMX_STRATEGY_RANDOM;
      int32_t updated = -1;
      ASSERT_EQ(qmx_multitemplate_update(mt, nullptr, &fresh, 1, nullptr, 0, &updated, nullptr), 0);
      outcome[run] = keys(mt);
      // The six candidates in list order: keys 1..5, then the new one (6).
      const uint32_t victim = reference_pick(std::vector<uint8_t>(fresh->data, fresh->data + fresh->length), 6);
      std::vector<int32_t> expected;
      for (int32_t k = 1; k <= 6; ++k) {
        if (static_cast<uint32_t>(k - 1) != victim) expected.push_back(k);
      }
      EXPECT_EQ(outcome[run], expected) << tag;
      EXPECT_EQ(updated, victim == 5 ? 0 : QMX_UPDATED_MAIN) << tag;
      qmx_multitemplate_release(mt);
    }
    EXPECT_EQ(outcome[0], outcome[1]) << "the same input loses the same template";
    qmx_template_release(fresh);
    release_all(stored);
  }
}

TEST(UpdateQuota, PinnedTemplatesAreNeverChosenAndNoVictimIsAnError) {
  std::vector<qmx_template*> stored = {container("C", "a"), container("C", "b"), container("C", "c")};
  qmx_template* fresh = container("C", "new");
  for (bool first : {false, true}) {
    qmx_multitemplate* mt = grouped(3, stored, QMX_ALIGN_FLAG_PINNED);
    first ? qmx_multitemplate_use_first(mt) : qmx_multitemplate_use_random(mt);
    int32_t updated = -1;
    ASSERT_EQ(qmx_multitemplate_update(mt, nullptr, &fresh, 1, nullptr, 0, &updated, nullptr), 0);
    EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 2, 3})) << "the new one is the only choice";
    EXPECT_EQ(updated, 0);
    qmx_multitemplate_release(mt);
  }
  // Capacity 2 for three pinned templates: nothing may go.
  qmx_multitemplate* mt = grouped(3, stored, QMX_ALIGN_FLAG_PINNED);
  mt->capacity = 2;
  qmx_multitemplate_use_random(mt);
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &fresh, 1, nullptr, 0, nullptr, nullptr), 17);
  EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 2, 3})) << "a failed update writes nothing back";
  qmx_multitemplate_release(mt);
  qmx_template_release(fresh);
  release_all(stored);
}

TEST(UpdateQuota, APartQuotaTakesThePartAndTheCatchAllKeepsTheRest) {
  std::vector<qmx_template*> stored = {container("CM", "a"), container("CM", "b")};
  qmx_template* fresh = container("CM", "c");
  qmx_multitemplate* mt = grouped(10, stored);
  const qmx_quota_request quota = {'M', 2};
  ASSERT_EQ(qmx_multitemplate_set_quotas(mt, &quota, 1), 0);
  qmx_multitemplate_use_first(mt);
  int32_t updated = -1;
  ASSERT_EQ(qmx_multitemplate_update(mt, nullptr, &fresh, 1, nullptr, 0, &updated, nullptr), 0);
  EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 2, 3}));
  int with_m = 0, with_c = 0;
  for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
    with_m += qmx_template_has_part(node->tpl, 'M');
    with_c += qmx_template_has_part(node->tpl, 'C');
  }
  EXPECT_EQ(with_m, 2);
  EXPECT_EQ(with_c, 3);
  // The first strategy takes the first unpinned one: stored key 1.
  qmx_template* first = qmx_template_store_get(mt->store, 1);
  EXPECT_FALSE(qmx_template_has_part(first, 'M'));
  qmx_template_release(first);
  EXPECT_EQ(updated, QMX_UPDATED_MAIN);
  qmx_multitemplate_release(mt);
  qmx_template_release(fresh);
  release_all(stored);
}

TEST(UpdateQuota, FavouredTemplateAndNewOnesFormTheirOwnGroupUnderStrategyFour) {
  std::vector<qmx_template*> stored = {container("C", "a"), container("C", "b"), container("C", "c")};
  qmx_template* fresh = container("C", "new");
  qmx_multitemplate* mt = grouped(3, stored);
  qmx_context* context = qmx_context_create();
  qmx_context_set_int(context, "qmx.dynupdate.fast", 4);
  qmx_multitemplate_select_strategy(context, mt, 4);
  qmx_multitemplate_set_favoured_key(mt, 2);
  ASSERT_EQ(qmx_multitemplate_update(mt, nullptr, &fresh, 1, context, 0, nullptr, nullptr), 0);
  // Group 1 (key 2 and the new one) gives its first unpinned member: key 2.
  EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(group_of(mt, 4), 1);
  EXPECT_EQ(group_of(mt, 1), 0);
  qmx_multitemplate_release(mt);
  qmx_context_release(context);
  qmx_template_release(fresh);
  release_all(stored);
}

TEST(UpdateQuota, TheDynamicModeMarksNewTemplatesAndTheNextUpdateClearsTheMark) {
  std::vector<qmx_template*> t = {container("C", "a"), container("C", "b"), container("C", "c")};
  qmx_context* context = qmx_context_create();
  qmx_context_set_int(context, "qmx.dynupdate.mode", 1);
  qmx_multitemplate* mt = grouped(5, {t[0]});
  qmx_multitemplate_use_random(mt);
  ASSERT_EQ(qmx_multitemplate_update(mt, nullptr, &t[1], 1, context, 0, nullptr, nullptr), 0);
  EXPECT_EQ(flags_of(mt, 2), QMX_ALIGN_FLAG_DYNAMIC);
  EXPECT_EQ(flags_of(mt, 1), 0);
  // A probe above the quality the mode accepts adds without the mark.
  qmx_multitemplate_set_probe_quality(mt, 61);
  ASSERT_EQ(qmx_multitemplate_update(mt, nullptr, &t[2], 1, context, 0, nullptr, nullptr), 0);
  EXPECT_EQ(flags_of(mt, 2), 0) << "stored templates lose the mark";
  EXPECT_EQ(flags_of(mt, 3), 0);
  // Into an empty store a new template is never marked.
  qmx_multitemplate* empty = qmx_multitemplate_create(5);
  qmx_multitemplate_use_random(empty);
  ASSERT_EQ(qmx_multitemplate_update(empty, nullptr, &t[0], 1, context, 0, nullptr, nullptr), 0);
  EXPECT_EQ(flags_of(empty, 1), 0);
  qmx_multitemplate_release(empty);
  qmx_multitemplate_release(mt);
  qmx_context_release(context);
  release_all(t);
}

// ---- Stores without groups or settings ----

TEST(UpdateQuota, TheRidgePartGoesWithTheFinger) {
  // A finger stored without the dense ridge part (enrolled before it was
  // made) takes a new template without it, its other parts as they came; a
  // finger stored with it keeps it. Both in a grouped store and in one that
  // only appends.
  struct Case {
    const char* stored;
    bool grouped;
    bool ridge_kept;
  };
  const Case cases[] = {{"CM", true, false}, {"CMR", true, true}, {"CM", false, false}, {"CMR", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.stored << (k.grouped ? " grouped" : " appending"));
    std::vector<qmx_template*> stored = {container(k.stored, "a"), container(k.stored, "b")};
    qmx_template* fresh = container("CMR", "new");
    qmx_multitemplate* mt = nullptr;
    if (k.grouped) {
      mt = grouped(5, stored);
      qmx_multitemplate_use_first(mt);
      mt->strategy = QMX_STRATEGY_FIRST;
    } else {
      mt = qmx_multitemplate_create(5);
      for (qmx_template* t : stored) ASSERT_EQ(qmx_template_store_add_auto(mt->store, t, nullptr), 0);
      qmx_multitemplate_refresh_ungrouped(mt);
      ASSERT_EQ(mt->ungrouped, 1);
    }
    int32_t updated = 0;
    ASSERT_EQ(qmx_multitemplate_update(mt, nullptr, &fresh, 1, nullptr, 0, &updated, nullptr), 0);
    ASSERT_EQ(keys(mt), (std::vector<int32_t>{1, 2, 3}));
    qmx_template* added = qmx_template_store_get(mt->store, 3);  // retained
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(qmx_multipart_has_part(added, QMX_PART_RIDGE), k.ridge_kept ? 1 : 0);
    for (uint32_t type : {uint32_t{'C'}, uint32_t{'M'}}) {
      const uint8_t *a = nullptr, *b = nullptr;
      uint32_t la = 0, lb = 0;
      ASSERT_EQ(qmx_multipart_get(added, type, &a, &la), 0);
      ASSERT_EQ(qmx_multipart_get(fresh, type, &b, &lb), 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(a), la), std::string(reinterpret_cast<const char*>(b), lb));
    }
    // The caller's template is left as it was.
    EXPECT_EQ(qmx_multipart_has_part(fresh, QMX_PART_RIDGE), 1);
    qmx_template_release(added);
    qmx_multitemplate_release(mt);
    qmx_template_release(fresh);
    release_all(stored);
  }
}

TEST(UpdateQuota, TakingTheRidgePartOffFailsCleanlyWithoutMemory) {
  // Every failed allocation of an update that takes the part off gives 9;
  // the first ones (the new templates put in step, before the store is
  // touched) leave the multitemplate as it was and hold nothing. (Later
  // ones may leave a store half updated, as they did before the part: the
  // algorithm's update works on a copy, tested with it.)
  std::vector<qmx_template*> stored = {container("CM", "a"), container("CM", "b")};
  qmx_template* fresh = container("CMR", "new");
  for (uint64_t n = 1;; ++n) {
    qmx_multitemplate* mt = grouped(5, stored);
    qmx_multitemplate_use_first(mt);
    mt->strategy = QMX_STRATEGY_FIRST;
    const std::vector<uint8_t> before = bytes_of(mt);
    const size_t live = tee_heap_live_count();
    int32_t updated = 0;
    tee_heap_fail_nth(n);
    const int rc = qmx_multitemplate_update(mt, nullptr, &fresh, 1, nullptr, 0, &updated, nullptr);
    const bool failed = !tee_heap_fail_pending();
    tee_heap_fail_nth(0);
    EXPECT_EQ(rc, failed ? 9 : 0) << n;
    if (failed && n <= 3) {
      EXPECT_EQ(bytes_of(mt), before) << n;
      EXPECT_EQ(tee_heap_live_count(), live) << n;
    }
    qmx_multitemplate_release(mt);
    if (!failed) break;
  }
  qmx_template_release(fresh);
  release_all(stored);
}

TEST(UpdateAppend, AppendStopsBeforeTheTemplateThatWouldPassTheSizeLimit) {
  std::vector<qmx_template*> t = {raw('C', std::string(100, 'a')), raw('C', std::string(100, 'b')),
                                  raw('C', std::string(100, 'c')), raw('C', std::string(100, 'd'))};
  qmx_multitemplate* mt = qmx_multitemplate_create(10);
  ASSERT_EQ(qmx_template_store_add_auto(mt->store, t[0], nullptr), 0);
  qmx_multitemplate_refresh_ungrouped(mt);
  ASSERT_EQ(mt->ungrouped, 1);
  // Room for one more template of 110 serialized bytes, not two.
  qmx_multitemplate_set_max_size(mt, qmx_multitemplate_serialized_size(mt->store) + 150);
  int32_t updated = 0;
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &t[1], 3, nullptr, 0, &updated, nullptr), 0);
  EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(updated, QMX_UPDATED_MAIN) << "an append hands the new template back";
  EXPECT_EQ(qmx_template_store_attr_get(mt->store, 2, QMX_ATTR_GROUP, nullptr), nullptr) << "appends stay ungrouped";
  // Full by size: nothing more, and no change.
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &t[3], 1, nullptr, 0, &updated, nullptr), 0);
  EXPECT_EQ(updated, 0);
  // A store already above its limit.
  qmx_multitemplate_set_max_size(mt, 10);
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &t[3], 1, nullptr, 0, &updated, nullptr), 19);
  qmx_template* none = nullptr;
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &none, 1, nullptr, 0, &updated, nullptr), 2);
  qmx_multitemplate_release(mt);
  release_all(t);
}

TEST(UpdateAppend, WithoutSettingsTheStoredCountIsTheCapacity) {
  std::vector<qmx_template*> t = {container("C", "a"), container("C", "b"), container("C", "c"),
                                  container("C", "d")};
  // A store written without the settings attribute reads back with capacity 0.
  auto without_settings = [&](bool with_groups, int n) {
    qmx_template_store* store = qmx_template_store_create();
    for (int i = 0; i < n; ++i) {
      int32_t key = 0;
      EXPECT_EQ(qmx_template_store_add_auto(store, t[i], &key), 0);
      if (with_groups) set_alignment(store, key, 0, 0, 0, 0, 0);
    }
    qmx_template* p = nullptr;
    EXPECT_EQ(qmx_multitemplate_write(store, &p), 0);
    qmx_template_store_destroy(store);
    qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
    qmx_template_release(p);
    EXPECT_EQ(mt->capacity, 0);
    // Updates on: what a settings attribute that names capacity 0 says.
    mt->update_enabled = 1;
    return mt;
  };
  // Ungrouped: no room to append, nothing changes.
  qmx_multitemplate* mt = without_settings(false, 3);
  int32_t updated = -1;
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &t[3], 1, nullptr, 0, &updated, nullptr), 0);
  EXPECT_EQ(updated, 0);
  EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 2, 3}));
  qmx_multitemplate_release(mt);
  // Grouped: the new template competes for the three places.
  mt = without_settings(true, 3);
  qmx_multitemplate_use_random(mt);
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &t[3], 1, nullptr, 0, &updated, nullptr), 0);
  EXPECT_EQ(keys(mt).size(), 3u);
  qmx_multitemplate_release(mt);
  // Empty and without capacity: pruning keeps one template, not none.
  mt = without_settings(true, 0);
  qmx_multitemplate_use_first(mt);
  EXPECT_EQ(qmx_multitemplate_update(mt, nullptr, &t[0], 2, nullptr, 0, &updated, nullptr), 0);
  EXPECT_EQ(keys(mt).size(), 1u);
  qmx_multitemplate_release(mt);
  release_all(t);
}

// ---- Linked updates ----

struct Fixture {
  qmx_context* context = qmx_context_create();
  qmx_algorithm* algorithm = enrol_fixture::make_fixture(context);
  std::vector<qmx_template*> owned;
  ~Fixture() {
    release_all(owned);
    qmx_algorithm_release(algorithm);
    qmx_context_release(context);
  }
  // A touch at a place and turn, without distortion.
  static fp_sim_pose pose_at(int32_t x_um, int32_t y_um, int32_t rotation_mdeg) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.x_um = x_um;
    pose.y_um = y_um;
    pose.rotation_mdeg = rotation_mdeg;
    pose.distortion = 0;
    return pose;
  }
  qmx_template* touch(uint32_t seed, int32_t x_um, int32_t y_um, int32_t rotation_mdeg) {
    const fp::test::FixtureTouch t = fp::test::fixture_touch(seed, pose_at(x_um, y_um, rotation_mdeg), 192, 160);
    qmx_image* image = fp::test::fixture_image(t);
    qmx_template* tpl = nullptr;
    EXPECT_EQ(qmx_algorithm_extract_template(algorithm, image, nullptr, &tpl), 0);
    qmx_image_release(image);
    owned.push_back(tpl);
    return tpl;
  }
};

TEST(UpdateLinked, AnUnlinkedTemplateFormsItsOwnGroupAndIsStoredUnalignedWhenAsked) {
  fp::test::fixture_registry_clear();
  Fixture f;
  qmx_template* enrolled[3] = {f.touch(20240, 0, 0, 0), f.touch(20240, 1000, 0, 3000), f.touch(20240, 0, 1000, -3000)};
  qmx_template* p = nullptr;
  ASSERT_EQ(qmx_algorithm_make_multitemplate(f.algorithm, enrolled, 3, &p), 0);
  qmx_template* other = f.touch(99, 0, 0, 0);
  qmx_template* same = f.touch(20240, -1000, -500, 2000);
  for (uint32_t flags : {0u, QMX_UPDATE_UNALIGNED_OUTSIDE}) {
    qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(mt->choose_victim, qmx_victim_coverage);
    qmx_template* fresh[2] = {other, same};
    int32_t updated = -1;
    ASSERT_EQ(qmx_multitemplate_update(mt, qmx_algorithm_get_stages(f.algorithm), fresh, 2, f.context, flags, &updated,
                                       qmx_algorithm_get_models(f.algorithm)),
              0);
    EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    for (int32_t key : {1, 2, 3, 5}) EXPECT_EQ(group_of(mt, key), 0) << key;
    EXPECT_EQ(group_of(mt, 4), 1) << "the other finger links to nothing";
    EXPECT_EQ(flags_of(mt, 4), flags ? QMX_ALIGN_FLAG_UNALIGNED : 0);
    EXPECT_EQ(flags_of(mt, 5), 0) << "kept in the main group";
    EXPECT_EQ(updated, QMX_UPDATED_MAIN);
    EXPECT_EQ(qmx_multitemplate_count_unaligned(mt), flags ? 1u : 0u);
    qmx_multitemplate_release(mt);
  }
  qmx_template_release(p);
}

TEST(UpdateLinked, StoredGroupsKeepTheirTransformsWithoutMatching) {
  fp::test::fixture_registry_clear();
  Fixture f;
  qmx_template* enrolled[3] = {f.touch(11, 0, 0, 0), f.touch(11, 1000, 400, 3000), f.touch(11, -800, 900, -5000)};
  qmx_template* p = nullptr;
  ASSERT_EQ(qmx_algorithm_make_multitemplate(f.algorithm, enrolled, 3, &p), 0);
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
  const std::vector<uint8_t> before = bytes_of(mt);
  int32_t updated = -1;
  ASSERT_EQ(qmx_multitemplate_update(mt, qmx_algorithm_get_stages(f.algorithm), nullptr, 0, f.context, 0, &updated,
                                     qmx_algorithm_get_models(f.algorithm)),
            0);
  EXPECT_EQ(updated, 0) << "an update that changes nothing says so";
  EXPECT_EQ(bytes_of(mt), before);
  qmx_multitemplate_release(mt);

  // Through the algorithm: no change, no new multitemplate.
  qmx_context_set_int(f.context, "qmx.dynupdate.fast", 0);
  qmx_template* out = reinterpret_cast<qmx_template*>(1);
  EXPECT_EQ(qmx_algorithm_update_multitemplate(f.algorithm, p, nullptr, 0, &out), 0);
  EXPECT_EQ(out, nullptr);
  qmx_template_release(p);
}

TEST(UpdateLinked, PointsOfA255MinutiaeRecordAreAllCounted) {
  qmx_minutiastruct ms = {};
  ms.count = 255;
  ms.height = 400;
  ms.width = 400;
  ms.resolution = QMX_RESOLUTION_PPCM;
  for (int i = 0; i < 255; ++i) {
    ms.minutiae[i] = {static_cast<int16_t>(20 + (i / 16) * 22), static_cast<int16_t>(20 + (i % 16) * 22),
                      static_cast<uint8_t>(i), 1, 60, 5};
  }
  uint8_t* record = nullptr;
  ASSERT_EQ(qmx_minutiastruct_to_iso19794_2(&ms, &record), 0);
  const uint32_t length = qmx_fmt::get_be32(record + 8);
  qmx_template* iso = qmx_template_create(QMX_TEMPLATE_ISO19794_2, record, length);
  tee_heap_free(record);
  qmx_update_candidate* c = qmx_update_candidate_new(iso);
  c->transform = qmx_transform_create_500dpi(10, -20, 64);
  ASSERT_EQ(qmx_update_candidate_points(c), 0);
  ASSERT_EQ(c->point_count, 280);
  // A quarter turn and the offset taken back: the minutia at (20, 20) lies
  // at (20 - 10, 20 + 20) turned by -90 degrees.
  bool found = false;
  for (uint32_t k = 0; k < 255; ++k) found = found || (c->points[k].x == 40 && c->points[k].y == -10);
  EXPECT_TRUE(found);
  // The grid's last point: (height, width) of the record.
  qmx_transform_release(c->transform);
  c->transform = nullptr;
  ASSERT_EQ(qmx_update_candidate_points(c), 0);
  EXPECT_EQ(c->points[279].y, 400);
  EXPECT_EQ(c->points[279].x, 400);
  // Every point counts for coverage: the cells of the minutiae, not of the
  // first 24 points.
  qmx_update_candidate* list[1] = {c};
  EXPECT_GE(qmx_candidates_coverage(list, 1, 1), 255u);
  qmx_update_candidate_free(c);
  qmx_template_release(iso);

  // Types without minutiae give no points; unknown types fail.
  qmx_update_candidate* block = qmx_update_candidate_new(nullptr);
  block->tpl = raw('B', "map");
  EXPECT_EQ(qmx_update_candidate_points(block), 0);
  EXPECT_EQ(block->point_count, 0);
  qmx_template_release(block->tpl);
  block->tpl = raw('Z', "zzz");
  EXPECT_EQ(qmx_update_candidate_points(block), 17);
  qmx_update_candidate_free(block);
}

// ---- Through the algorithm ----

TEST(UpdateAlgorithm, FailuresNeverTouchTheCallersMultitemplate) {
  fp::test::fixture_registry_clear();
  Fixture f;
  qmx_template* enrolled[3] = {f.touch(7, 0, 0, 0), f.touch(7, 900, 0, 4000), f.touch(7, 0, -900, -4000)};
  qmx_template* p = nullptr;
  ASSERT_EQ(qmx_algorithm_make_multitemplate(f.algorithm, enrolled, 3, &p), 0);
  const std::vector<uint8_t> stored(p->data, p->data + p->length);
  qmx_template* fresh = f.touch(7, -700, 600, 2000);
  qmx_context_set_int(f.context, "qmx.dynupdate.fast", 0);  // the coverage strategy: matching and trees
  std::vector<uint8_t> reference;
  {
    qmx_template* out = nullptr;
    ASSERT_EQ(qmx_algorithm_update_multitemplate(f.algorithm, p, &fresh, 1, &out), 0);
    ASSERT_NE(out, nullptr);
    reference.assign(out->data, out->data + out->length);
    qmx_template_release(out);
  }
  const int failures = sweep_update(
      [&](qmx_template** out) { return qmx_algorithm_update_multitemplate(f.algorithm, p, &fresh, 1, out); },
      reference, p, stored, true);
  EXPECT_GT(failures, 20);

  // With the bytes placed by the caller: the same bytes, where the caller
  // put them, read in place and read-only; the caller's release comes once,
  // when the template goes, and never without a template (what was placed
  // then stays the caller's).
  struct Placed {
    std::vector<uint8_t> bytes;
    int releases = 0;
    static uint8_t* place(void* self, uint32_t size) {
      auto* placed = static_cast<Placed*>(self);
      if (!tee_heap_foreign_attempt()) return nullptr;
      placed->bytes.assign(size, 0xEE);
      return placed->bytes.data();
    }
    static void release(void* self) { ++static_cast<Placed*>(self)->releases; }
  };
  const int placed_failures = fp::test::sweep_allocation_failures(
      [&] {
        Placed placed;
        qmx_template* out = nullptr;
        const int rc = qmx_algorithm_update_multitemplate_placed(f.algorithm, p, &fresh, 1, Placed::place, &placed,
                                                                 Placed::release, &out);
        if (rc == 0) {
          EXPECT_EQ(placed.bytes, reference);
          EXPECT_EQ(out->data, placed.bytes.data());
          EXPECT_EQ(qmx_template_is_writable(out), 0);
          EXPECT_EQ(placed.releases, 0);
          qmx_template_release(out);
          EXPECT_EQ(placed.releases, 1);
        } else {
          EXPECT_EQ(out, nullptr);
          EXPECT_EQ(placed.releases, 0);
        }
        return rc;
      },
      [&](int n, int rc) {
        EXPECT_TRUE(rc == 0 || rc == 9) << "allocation " << n << ": " << rc;
        EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->length), stored) << "allocation " << n;
      });
  EXPECT_EQ(placed_failures, failures);
  qmx_template* out = nullptr;
  EXPECT_EQ(qmx_algorithm_update_multitemplate_placed(f.algorithm, p, &fresh, 1, nullptr, nullptr, nullptr, &out), 2);
  EXPECT_EQ(out, nullptr);
  qmx_template_release(p);
}

TEST(UpdateAlgorithm, AppendedTemplatesComeBackAndTheDynamicUpdateHasItsGates) {
  fp::test::fixture_registry_clear();
  Fixture f;
  // An ungrouped multitemplate of an older release.
  qmx_template_store* store = qmx_template_store_create();
  qmx_template_store_add_auto(store, f.touch(11, 0, 0, 0), nullptr);
  qmx_template* p = nullptr;
  ASSERT_EQ(qmx_multitemplate_write(store, &p), 0);
  qmx_template_store_destroy(store);
  qmx_multitemplate* read = qmx_multitemplate_deserialize(p);
  read->capacity = 4;
  read->update_enabled = 1;
  qmx_template_release(p);
  p = qmx_multitemplate_serialize(read, 0);
  qmx_multitemplate_release(read);
  const std::vector<uint8_t> stored(p->data, p->data + p->length);
  qmx_template* fresh = f.touch(11, 900, 0, 0);
  qmx_template* out = nullptr;
  ASSERT_EQ(qmx_algorithm_update_multitemplate(f.algorithm, p, &fresh, 1, &out), 0);
  ASSERT_NE(out, nullptr) << "the appended probe is handed back";
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(out);
  EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 2}));
  qmx_multitemplate_release(mt);
  qmx_template_release(out);
  EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->length), stored);

  // The dynamic update refuses a probe of quality 15 and overlap 20 (below
  // 20 and 30), and takes one of quality 40 and overlap 60.
  qmx_context_set_int(f.context, "qmx.dynupdate.mode", 1);
  qmx_match_result* result = qmx_match_result_create(1);
  result->tpl = qmx_template_retain(fresh);
  result->quality = 15;
  result->overlap = 20;
  result->key = 1;
  out = reinterpret_cast<qmx_template*>(1);
  EXPECT_EQ(qmx_algorithm_dynamic_update(f.algorithm, p, result, &out), 0);
  EXPECT_EQ(out, nullptr);
  result->quality = 40;
  result->overlap = 60;
  EXPECT_EQ(qmx_algorithm_dynamic_update(f.algorithm, p, result, &out), 0);
  ASSERT_NE(out, nullptr);
  qmx_template_release(out);
  qmx_match_result_release(result);
  qmx_template_release(p);
}


// ---- The dense ridge part through the update ----

// A touch of the board's finger model with its image, extracted by the
// fixture algorithm that makes part 'R' as its extra part where the context
// turns qmx.ridge.part on (as the trusted application's algorithms do).
struct RidgeTouch {
  qmx_image* image = nullptr;
  qmx_template* tpl = nullptr;
};

struct RidgeFixture : Fixture {
  std::vector<qmx_image*> images;
  RidgeFixture() {
    qmx_algorithm_set_extra_part(algorithm, static_cast<int32_t>(QMX_PART_RIDGE), &qmx_ridge_extractor);
    qmx_context_set_int(context, "qmx.ridge.part", 1);
  }
  ~RidgeFixture() {
    for (qmx_image* image : images) qmx_image_release(image);
  }
  RidgeTouch ridge_touch(uint32_t seed, int32_t x_um, int32_t y_um, int32_t rotation_mdeg, bool with_part) {
    RidgeTouch t;
    t.image = fp::test::fixture_image(fp::test::fixture_touch(seed, pose_at(x_um, y_um, rotation_mdeg), 192, 160));
    images.push_back(t.image);
    qmx_context_set_int(context, "qmx.ridge.part", with_part ? 1 : 0);
    EXPECT_EQ(qmx_algorithm_extract_template(algorithm, t.image, nullptr, &t.tpl), 0);
    qmx_context_set_int(context, "qmx.ridge.part", 1);
    owned.push_back(t.tpl);
    return t;
  }
};

std::string part_of(const qmx_template* tpl, uint32_t type) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (qmx_template_get_part(tpl, type, &data, &length) != 0 || data == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(data), length);
}

// The library calls of the trusted application's update of a matched finger
// (update_template in the algorithm wrapper), in its order: the probe
// identification kept gains, on a copy, the parts it lacks from the image (a
// probe decided before the deepest stage has no part 'R'), and the finger is
// updated with it; a probe that fails to gain its parts updates nothing.
// What the wrapper does around these calls is not repeated here: it
// preprocesses a copy of the frame first (the fixture algorithm has no
// preprocessing), scores the probe, and writes the finger through the placed
// writer. Its own path runs on board captures in ta_algo_board_test, which
// checks that every template of an updated finger carries the part.
int update_from_image(qmx_algorithm* algorithm, qmx_template* finger, const RidgeTouch& probe, qmx_template** out) {
  *out = nullptr;
  qmx_template* fresh = qmx_template_copy(probe.tpl);
  if (fresh == nullptr) return 9;
  int rc = qmx_algorithm_extract_template_ex(algorithm, probe.image, nullptr, &fresh);
  if (rc == 0) rc = qmx_algorithm_update_multitemplate(algorithm, finger, &fresh, 1, out);
  qmx_template_release(fresh);
  return rc;
}

TEST(UpdateRidge, TheUpdateKeepsThePartInStepWithTheFingerMakingItFromTheImageWhereTheProbeLacksIt) {
  // A finger enrolled with part 'R' meets a probe that carries it (its
  // identification made it) or not (decided before the deepest stage). The
  // new template keeps the probe's part as it came, or has it made from the
  // probe's image: the bytes the extractor makes from that image, which are
  // the bytes extraction stores for a touch at enrolment. So every template
  // of the finger carries the part, which identification asks of a finger
  // before it decides it on the fused score. A finger enrolled without the
  // part takes the new template without it, whatever the probe brought.
  fp::test::fixture_registry_clear();
  RidgeFixture f;
  qmx_template* fingers[2] = {nullptr, nullptr};  // without, with the part
  for (int with = 0; with < 2; ++with) {
    qmx_template* enrolled[3] = {f.ridge_touch(7, 0, 0, 0, with).tpl, f.ridge_touch(7, 900, 0, 4000, with).tpl,
                                 f.ridge_touch(7, 0, -900, -4000, with).tpl};
    ASSERT_EQ(qmx_algorithm_make_multitemplate(f.algorithm, enrolled, 3, &fingers[with]), 0);
    ASSERT_EQ(qmx_ridge_check_multitemplate(fingers[with]), 0);
  }
  // Another touch's part, so that a part kept is told from one made again.
  const std::string foreign = part_of(f.ridge_touch(7, 300, 300, 1000, true).tpl, QMX_PART_RIDGE);
  ASSERT_FALSE(foreign.empty());

  enum class Expect { kMade, kBrought, kNone };
  struct Case {
    bool finger_has;
    bool brought;
    Expect part;
  };
  const Case cases[] = {{true, false, Expect::kMade}, {true, true, Expect::kBrought}, {false, false, Expect::kNone},
                        {false, true, Expect::kNone}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "finger " << (k.finger_has ? "with" : "without") << " the part, probe "
                                    << (k.brought ? "bringing it" : "without it"));
    qmx_template* finger = fingers[k.finger_has ? 1 : 0];
    const std::vector<uint8_t> stored(finger->data, finger->data + finger->length);
    const RidgeTouch probe = f.ridge_touch(7, -700, 600, 2000, false);
    ASSERT_EQ(qmx_template_has_part(probe.tpl, QMX_PART_RIDGE), 0);
    const std::string probe_part = part_of(probe.tpl, 'C');
    ASSERT_FALSE(probe_part.empty());
    // What the extractor makes of the probe's image, and what a full
    // extraction of it (as enrolment extracts) stores.
    qmx_template* made = nullptr;
    ASSERT_EQ(qmx_ridge_extractor.extract(f.context, probe.image, nullptr, static_cast<int32_t>(QMX_PART_RIDGE), &made),
              0);
    const std::string from_image(reinterpret_cast<const char*>(qmx_template_get_data(made)),
                                 qmx_template_get_size(made));
    qmx_template_release(made);
    qmx_template* whole = nullptr;
    ASSERT_EQ(qmx_algorithm_extract_template(f.algorithm, probe.image, nullptr, &whole), 0);
    EXPECT_EQ(part_of(whole, QMX_PART_RIDGE), from_image);
    qmx_template_release(whole);
    ASSERT_NE(from_image, foreign);

    RidgeTouch given = probe;
    qmx_template* with_part = nullptr;
    if (k.brought) {
      qmx_template* part = qmx_template_create(QMX_PART_RIDGE, foreign.data(), static_cast<uint32_t>(foreign.size()));
      with_part = qmx_multipart_merge(probe.tpl, part);
      qmx_template_release(part);
      ASSERT_NE(with_part, nullptr);
      given.tpl = with_part;
    }
    const std::vector<uint8_t> probe_bytes(given.tpl->data, given.tpl->data + given.tpl->length);
    const int extractions = fp::test::fixture_counters().extract;
    qmx_template* out = nullptr;
    ASSERT_EQ(update_from_image(f.algorithm, finger, given, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(fp::test::fixture_counters().extract, extractions) << "the probe's stage part is not made again";
    EXPECT_EQ(std::vector<uint8_t>(given.tpl->data, given.tpl->data + given.tpl->length), probe_bytes);
    EXPECT_EQ(std::vector<uint8_t>(finger->data, finger->data + finger->length), stored);
    EXPECT_EQ(qmx_ridge_check_multitemplate(out), 0);

    qmx_multitemplate* mt = qmx_multitemplate_deserialize(out);
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(keys(mt), (std::vector<int32_t>{1, 2, 3, 4}));
    for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
      EXPECT_EQ(part_of(node->tpl, QMX_PART_RIDGE).empty(), !k.finger_has) << "template " << node->key;
    }
    qmx_template* added = qmx_template_store_get(mt->store, 4);
    ASSERT_NE(added, nullptr);
    const std::string expected = k.part == Expect::kMade ? from_image : k.part == Expect::kBrought ? foreign : "";
    EXPECT_EQ(part_of(added, QMX_PART_RIDGE), expected);
    EXPECT_EQ(part_of(added, 'C'), probe_part);
    qmx_template_release(added);
    qmx_multitemplate_release(mt);
    qmx_template_release(out);
    qmx_template_release(with_part);
  }
  for (qmx_template* finger : fingers) qmx_template_release(finger);
}

TEST(UpdateRidge, MakingThePartFromTheImageFailsCleanlyWithoutMemory) {
  // Every failed allocation of the update that makes the part from the
  // image gives 9 and no updated finger, the stored one as it was; a run
  // that ends well gives the finger of a run with memory enough, never one
  // that took the new template without its part.
  fp::test::fixture_registry_clear();
  RidgeFixture f;
  qmx_template* enrolled[3] = {f.ridge_touch(7, 0, 0, 0, true).tpl, f.ridge_touch(7, 900, 0, 4000, true).tpl,
                               f.ridge_touch(7, 0, -900, -4000, true).tpl};
  qmx_template* finger = nullptr;
  ASSERT_EQ(qmx_algorithm_make_multitemplate(f.algorithm, enrolled, 3, &finger), 0);
  const std::vector<uint8_t> stored(finger->data, finger->data + finger->length);
  const RidgeTouch probe = f.ridge_touch(7, -700, 600, 2000, false);
  std::vector<uint8_t> reference;
  {
    qmx_template* out = nullptr;
    ASSERT_EQ(update_from_image(f.algorithm, finger, probe, &out), 0);
    ASSERT_NE(out, nullptr);
    reference.assign(out->data, out->data + out->length);
    EXPECT_EQ(qmx_ridge_check_multitemplate(out), 0);
    qmx_multitemplate* mt = qmx_multitemplate_deserialize(out);
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(qmx_template_store_get_count(mt->store), 4u);
    for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
      EXPECT_FALSE(part_of(node->tpl, QMX_PART_RIDGE).empty()) << "template " << node->key;
    }
    qmx_multitemplate_release(mt);
    qmx_template_release(out);
  }
  // The making's own allocations (the copy's and the extractor's) come
  // first in each run, so the sweep fails each of them in turn.
  uint64_t making = tee_heap_alloc_calls();
  {
    qmx_template* fresh = qmx_template_copy(probe.tpl);
    ASSERT_EQ(qmx_algorithm_extract_template_ex(f.algorithm, probe.image, nullptr, &fresh), 0);
    ASSERT_EQ(qmx_template_has_part(fresh, QMX_PART_RIDGE), 1);
    qmx_template_release(fresh);
  }
  making = tee_heap_alloc_calls() - making;
  const int failures = sweep_update(
      [&](qmx_template** out) { return update_from_image(f.algorithm, finger, probe, out); }, reference, finger,
      stored, false);
  EXPECT_GT(static_cast<uint64_t>(failures), making);
  qmx_template_release(finger);
}

}  // namespace
