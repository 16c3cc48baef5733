/*
 * Tests the reference-counted template record and the match result record. Every test runs under a
 * fixture that snapshots the tee heap's live allocation count in SetUp and checks it is back to
 * that value in TearDown, so each template, image, copy and result a test creates must be released
 * before the test ends. The tests cover several areas: owned templates that copy their bytes, and
 * external ones that borrow them and report their final release through a callback. They also
 * cover type codes read through an alias table, byte-only equality, image attachment counted once
 * per template, allocation failures injected with tee_heap_fail_nth, and a match result whose
 * candidate blocks sit directly after the record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qmx_image.h"
#include "qmx_match_result.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// Counts calls of the images' destroy operation; SetUp resets it so the attached-image test can
// check that both images were destroyed exactly once.
int g_images_destroyed = 0;
// Destroy operation of the test images; freeing through the tee heap balances the tee_heap_malloc
// in make_image, so TearDown's live-count check stays even.
void destroy_test_image(qmx_image* image) {
  ++g_images_destroyed;
  tee_heap_free(image);
}

// A bare image record with its own destroy operation; the template only
// retains and releases what it is given.
qmx_image* make_image() {
  auto* image = static_cast<qmx_image*>(tee_heap_malloc(sizeof(qmx_image)));
  // Zeroing leaves every field except refcount and destroy at zero; a refcount of 1 is the
  // caller's own reference.
  memset(image, 0, sizeof(qmx_image));
  image->refcount = 1;
  image->destroy = destroy_test_image;
  return image;
}

class Template : public ::testing::Test {
 protected:
  void SetUp() override {
    // Baseline for TearDown: anything still allocated beyond this count when the test ends is
    // reported as a leak.
    live_ = tee_heap_live_count();
    g_images_destroyed = 0;
  }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Writing bytes[0] after creation must not show through the template, which proves the data was
// copied rather than borrowed. A new template starts with one reference, writable and without an
// image.
TEST_F(Template, CreateCopiesAndOwnsItsBytes) {
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  qmx_template* t = qmx_template_create('M', bytes, sizeof(bytes));
  ASSERT_NE(t, nullptr);
  bytes[0] = 99;
  EXPECT_NE(qmx_template_get_data(t), bytes);
  EXPECT_EQ(qmx_template_get_data(t)[0], 1);
  EXPECT_EQ(qmx_template_get_size(t), 5u);
  EXPECT_EQ(qmx_template_get_type(t), static_cast<uint32_t>('M'));
  EXPECT_EQ(qmx_template_get_refcount(t), 1);
  EXPECT_EQ(qmx_template_is_writable(t), 1);
  EXPECT_EQ(qmx_template_get_image(t), nullptr);
  qmx_template_set_writable(t, 0);
  EXPECT_EQ(qmx_template_is_writable(t), 0);
  qmx_template_release(t);

  // A null pointer with size 0 is accepted and still yields a template, of size 0.
  qmx_template* empty = qmx_template_create('P', nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(qmx_template_get_size(empty), 0u);
  qmx_template_release(empty);
}

// Stored codes 4 to 6 read back as 1 to 3, and 'I' and 'J' read as 'C'. Every other code reads
// unchanged, while the record itself keeps what was stored. After set_type the getter returns the
// new code.
TEST_F(Template, TypeCodesReadThroughTheAliasTable) {
  const struct {
    uint32_t stored, read;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 1}, {5, 2}, {6, 3}, {'I', 'C'}, {'J', 'C'},
               {'C', 'C'}, {'H', 'H'}, {'K', 'K'}, {'M', 'M'}, {'O', 'O'}, {'P', 'P'}, {'T', 'T'}, {'G', 'G'}};
  uint8_t byte = 0;
  for (const auto& c : cases) {
    qmx_template* t = qmx_template_create(c.stored, &byte, 1);
    EXPECT_EQ(qmx_template_get_type(t), c.read) << c.stored;
    qmx_template* copy = qmx_template_copy(t);
    EXPECT_EQ(copy->type, c.stored);  // a copy keeps the stored code
    qmx_template_release(copy);
    qmx_template_set_type(t, 'N');
    EXPECT_EQ(qmx_template_get_type(t), static_cast<uint32_t>('N'));
    qmx_template_release(t);
  }
  // The with/without-image mappings pair 'C' with 'H' and 'J' with 'K', and leave codes without a
  // partner as they are.
  EXPECT_EQ(qmx_template_type_with_image('C'), static_cast<uint32_t>('H'));
  EXPECT_EQ(qmx_template_type_with_image('J'), static_cast<uint32_t>('K'));
  EXPECT_EQ(qmx_template_type_with_image('M'), static_cast<uint32_t>('M'));
  EXPECT_EQ(qmx_template_type_without_image('H'), static_cast<uint32_t>('C'));
  EXPECT_EQ(qmx_template_type_without_image('K'), static_cast<uint32_t>('J'));
  EXPECT_EQ(qmx_template_type_without_image('C'), static_cast<uint32_t>('C'));
  EXPECT_EQ(qmx_template_type_has_image('H'), 1);
  EXPECT_EQ(qmx_template_type_has_image('K'), 1);
  EXPECT_EQ(qmx_template_type_has_image('C'), 0);
  EXPECT_EQ(qmx_template_part_tags[1].tag, 0xC5);
  EXPECT_EQ(qmx_template_part_tags[1].type, static_cast<uint32_t>('M'));
}

// ta and tb differ only in type yet compare equal. tc differs in its last byte, and td is the same
// bytes cut to length 2, so both compare unequal to ta; a null operand gives 0.
TEST_F(Template, EqualityComparesBytesNotTypes) {
  uint8_t a[3] = {1, 2, 3};
  uint8_t b[3] = {1, 2, 4};
  qmx_template* ta = qmx_template_create('C', a, 3);
  qmx_template* tb = qmx_template_create('M', a, 3);
  qmx_template* tc = qmx_template_create('C', b, 3);
  qmx_template* td = qmx_template_create('C', a, 2);
  EXPECT_EQ(qmx_template_equal(ta, tb), 1);
  EXPECT_EQ(qmx_template_equal(ta, tc), 0);
  EXPECT_EQ(qmx_template_equal(ta, td), 0);
  EXPECT_EQ(qmx_template_equal(ta, nullptr), 0);
  for (auto* t : {ta, tb, tc, td}) qmx_template_release(t);
}

int g_release_calls = 0;
void* g_release_context = nullptr;
// Records how many times the release callback ran and with which context, so the external test can
// check it fires once, on the last release, with the pointer it was given.
void count_release(void* context) {
  ++g_release_calls;
  g_release_context = context;
}

// The template points straight at the vector's storage, with no copy. The extra retain/release
// pair shows the callback waits for the final reference.
TEST_F(Template, ExternalTemplatesNeverFreeTheirBytes) {
  std::vector<uint8_t> bytes = {7, 8, 9};
  g_release_calls = 0;
  qmx_template* t = qmx_template_create_external_ex('T', bytes.data(), 3, 1, count_release, &bytes);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qmx_template_get_data(t), bytes.data());
  EXPECT_EQ(qmx_template_is_writable(t), 1);
  qmx_template_retain(t);
  qmx_template_release(t);
  EXPECT_EQ(g_release_calls, 0);
  qmx_template_release(t);  // the heap check of TearDown shows the bytes were not freed
  EXPECT_EQ(g_release_calls, 1);
  EXPECT_EQ(g_release_context, &bytes);

  // The plain external form is read-only; copying gives a template with its own writable bytes
  // that still compares equal.
  qmx_template* ro = qmx_template_create_external('P', bytes.data(), 3);
  EXPECT_EQ(qmx_template_is_writable(ro), 0);
  qmx_template* copy = qmx_template_copy(ro);  // a copy is owned and writable
  EXPECT_NE(qmx_template_get_data(copy), bytes.data());
  EXPECT_EQ(qmx_template_is_writable(copy), 1);
  EXPECT_EQ(qmx_template_equal(ro, copy), 1);
  qmx_template_release(copy);
  qmx_template_release(ro);
}

// Attaching retains the image (1 to 2) and re-attaching the same image changes nothing. A copy
// shares the image and takes its own reference (3). Swapping the copy's image releases the old one
// and retains the new one, and attaching null drops it. Releasing the templates returns the image
// to the test's single reference, and the last two releases run destroy.
TEST_F(Template, AttachedImageIsHeldOnce) {
  qmx_image* image = make_image();
  qmx_image* other = make_image();
  uint8_t byte = 1;
  qmx_template* t = qmx_template_create('C', &byte, 1);
  qmx_template_set_image(t, image);
  EXPECT_EQ(qmx_image_get_refcount(image), 2);
  qmx_template_set_image(t, image);  // already attached: no count changes
  EXPECT_EQ(qmx_image_get_refcount(image), 2);
  EXPECT_EQ(qmx_template_get_image(t), image);

  qmx_template* copy = qmx_template_copy(t);
  EXPECT_EQ(qmx_template_get_image(copy), image);
  EXPECT_EQ(qmx_image_get_refcount(image), 3);
  qmx_template_set_image(copy, other);
  EXPECT_EQ(qmx_image_get_refcount(image), 2);
  EXPECT_EQ(qmx_image_get_refcount(other), 2);
  qmx_template_set_image(copy, nullptr);
  EXPECT_EQ(qmx_image_get_refcount(other), 1);
  qmx_template_release(copy);
  qmx_template_release(t);
  EXPECT_EQ(qmx_image_get_refcount(image), 1);
  qmx_image_release(image);
  qmx_image_release(other);
  EXPECT_EQ(g_images_destroyed, 2);
}

// The sweep is expected to find exactly two allocations in qmx_template_create, and each injected
// failure must give null.
TEST_F(Template, AllocationFailuresGiveNullAndLeakNothing) {
  uint8_t bytes[16] = {};
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_template* t = qmx_template_create('M', bytes, sizeof(bytes));
        int ok = t != nullptr;
        // On failing runs t is null, so this relies on release accepting null.
        qmx_template_release(t);
        return ok;
      },
      [](int, int ok) { EXPECT_EQ(ok, 0); });
  EXPECT_EQ(failures, 2);
  qmx_image* image = make_image();
  qmx_template* t = qmx_template_create('C', bytes, 4);
  qmx_template_set_image(t, image);
  // Failing the second allocation of qmx_template_copy must give null, and the image count still
  // at 2 shows the failed copy left the image's references as they were. Passing 0 afterwards lets
  // later allocations succeed again.
  tee_heap_fail_nth(2);
  EXPECT_EQ(qmx_template_copy(t), nullptr);
  tee_heap_fail_nth(0);
  EXPECT_EQ(qmx_image_get_refcount(image), 2);
  qmx_template_release(t);
  qmx_image_release(image);
}

// create(3) places three candidates directly after the record in the same allocation, each with
// five stage blocks (15 in all), initialised to compared 0 and compared_before_early -1.
TEST_F(Template, MatchResultHoldsItsObjectsAndCandidateBlocks) {
  qmx_match_result* result = qmx_match_result_create(3);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->refcount, 1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(result->candidates) - reinterpret_cast<uint8_t*>(result),
            static_cast<ptrdiff_t>(sizeof(qmx_match_result)));
  int blocks = 0;
  for (int c = 0; c < 3; ++c) {
    for (const auto& stage : result->candidates[c].stage) {
      EXPECT_EQ(stage.compared, 0);
      EXPECT_EQ(stage.compared_before_early, -1);
      ++blocks;
    }
  }
  EXPECT_EQ(blocks, 15);
  EXPECT_EQ(qmx_match_result_get_decision(result), 0);
  EXPECT_EQ(qmx_match_result_get_transform(result), nullptr);

  qmx_image* image = make_image();
  uint8_t byte = 0;
  // The result is given its own image reference plus a template and transform it alone holds.
  // Releasing it to zero must drop all three: the image count falls from 2 to 1, and TearDown
  // catches any template or transform left behind.
  result->image = qmx_image_retain(image);
  result->tpl = qmx_template_create('C', &byte, 1);
  result->transform = qmx_transform_create_500dpi(1, 2, 3);
  result->decision = 1;
  result->template_index = 4;
  result->candidate_index = 2;
  EXPECT_EQ(qmx_match_result_get_decision(result), 1);
  EXPECT_EQ(qmx_match_result_get_template_index(result), 4);
  EXPECT_EQ(qmx_match_result_get_candidate_index(result), 2);
  EXPECT_EQ(qmx_match_result_get_transform(result), result->transform);
  EXPECT_EQ(qmx_match_result_retain(result), result);
  qmx_match_result_release(result);
  EXPECT_EQ(qmx_image_get_refcount(image), 2);
  qmx_match_result_release(result);
  EXPECT_EQ(qmx_image_get_refcount(image), 1);
  qmx_image_release(image);
  qmx_match_result_release(nullptr);

  // A negative count is refused, a count of zero gives a valid empty result, and failing the first
  // allocation makes create return null.
  EXPECT_EQ(qmx_match_result_create(-1), nullptr);
  qmx_match_result* none = qmx_match_result_create(0);
  ASSERT_NE(none, nullptr);
  qmx_match_result_release(none);
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_match_result_create(2), nullptr);
  tee_heap_fail_nth(0);
}

}  // namespace
