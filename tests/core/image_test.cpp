// The image object: ownership, providers, masks, the disposal states and the
// pixel hand-over, crops (views and copies), reorientation, blending,
// inversion and the sensor size classes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "qmx_image.h"
#include "qmx_quality.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// Each test starts by recording the number of live tee heap blocks and must end with the same
// number, so any image, mask, quality or buffer left unreleased fails the test that leaked it.
class Image : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// The pattern is (start + i * 7) % 250, so no value reaches 255, the no-data value the crop and
// blend checks look for. For example, with start 0, index 36 gives 252 % 250 = 2.
std::vector<uint8_t> ramp(int rows, int cols, int start = 0) {
  std::vector<uint8_t> v(static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((start + i * 7) % 250);
  return v;
}

std::vector<uint8_t> pixels_of(qmx_image* image) {
  // qmx_image_get_pixels is also the call that makes a provider image fetch, so the provider tests
  // count reads through this helper.
  const uint8_t* p = qmx_image_get_pixels(image);
  return p ? std::vector<uint8_t>(p, p + qmx_image_get_size(image)) : std::vector<uint8_t>{};
}

// ---- A provider over a vector, recording its calls ----

struct Source {
  std::vector<uint8_t> pixels;
  uint16_t rows = 0;
  uint16_t cols = 0;
  // Returned as is by source_open; a non-zero value makes qmx_image_create_from_provider return
  // null.
  int open_result = 0;
  int closes = 0;
  // source_read appends one entry per call, so a test can tell both how many reads happened and
  // which rectangle each one covered.
  std::vector<std::vector<int32_t>> reads;  // {first row, first col, rows, cols, stride}
};

// The first argument is the Source passed at creation and becomes the context of later calls.
// Resolutions and type come from the creation arguments rather than the Source, so
// provider_image's 508, 500 and 3 read back as hres 508, vres 500 and type 3.
int source_open(void* a, int32_t b, int32_t c, void* d, void** context, uint16_t* rows, uint16_t* cols,
                uint16_t* hres, uint16_t* vres, uint32_t* type) {
  Source* s = static_cast<Source*>(a);
  *context = s;
  *rows = s->rows;
  *cols = s->cols;
  *hres = static_cast<uint16_t>(b);
  *vres = static_cast<uint16_t>(c);
  *type = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
  return s->open_result;
}

void source_close(void* context) { static_cast<Source*>(context)->closes++; }

// Copies cols bytes for each requested row from (first_row + r, first_col) of the Source into the
// destination at r * stride. Nothing here limits the rectangle to the Source, so the crop test's
// expected read shows the image asks only for the overlapping part.
void source_read(void* context, int32_t first_row, int32_t first_col, int32_t rows, int32_t cols, int32_t stride,
                 uint8_t* destination) {
  Source* s = static_cast<Source*>(context);
  s->reads.push_back({first_row, first_col, rows, cols, stride});
  for (int32_t r = 0; r < rows; ++r) {
    memcpy(destination + r * stride, s->pixels.data() + (first_row + r) * s->cols + first_col, cols);
  }
}

// Entries are in the order open, close, read.
const qmx_pixel_provider kProvider = {source_open, source_close, source_read};

qmx_image* provider_image(Source* s) {
  return qmx_image_create_from_provider(&kProvider, s, 508, 500, reinterpret_cast<void*>(uintptr_t{3}));
}

// Counts calls of count_release. Tests that check it reset it to 0 first.
int g_released = 0;
void count_release(void*) { ++g_released; }

// ---- Creation and ownership ----

TEST_F(Image, CreateCopiesOrFillsWithNoData) {
  const std::vector<uint8_t> src = ramp(3, 4);
  // The final 7 is the type. The pixel pointer check below shows the data is copied, so src can go
  // out of scope after creation.
  qmx_image* image = qmx_image_create(3, 4, 500, 508, src.data(), 7);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(image->pixels, src.data());
  EXPECT_EQ(pixels_of(image), src);
  EXPECT_EQ(qmx_image_get_rows(image), 3);
  EXPECT_EQ(qmx_image_get_cols(image), 4);
  EXPECT_EQ(qmx_image_get_hres(image), 500);
  EXPECT_EQ(qmx_image_get_vres(image), 508);
  EXPECT_EQ(qmx_image_get_type(image), 7u);
  // Size and capacity are both rows * cols = 3 * 4 = 12 for an owned image.
  EXPECT_EQ(qmx_image_get_size(image), 12u);
  EXPECT_EQ(qmx_image_get_capacity(image), 12u);
  // The class score starts at -1 until it is set.
  EXPECT_EQ(qmx_image_get_class_score(image), -1);
  EXPECT_EQ(qmx_image_get_mask(image), nullptr);
  EXPECT_EQ(qmx_image_is_writable(image), 1);
  EXPECT_EQ(qmx_image_get_refcount(image), 1);
  qmx_image_set_class_score(image, 412);
  EXPECT_EQ(qmx_image_get_class_score(image), 412);
  qmx_image_release(image);

  // With no source data, every pixel is set to 255.
  image = qmx_image_create(2, 5, 500, 500, nullptr, 0);
  EXPECT_EQ(pixels_of(image), std::vector<uint8_t>(10, 255));
  qmx_image_release(image);

  // The getters return 0 for a null image and do not fault.
  EXPECT_EQ(qmx_image_get_class_score(nullptr), 0);
  EXPECT_EQ(qmx_image_get_size(nullptr), 0u);
  EXPECT_EQ(qmx_image_get_refcount(nullptr), 0);
}

TEST_F(Image, ExternalImagesPointAtTheCallersBuffer) {
  std::vector<uint8_t> buffer = ramp(4, 4);
  // A capacity of 15 is below the 4 * 4 = 16 bytes the pixels need, so creation fails and no image
  // is made.
  EXPECT_EQ(qmx_image_create_external_ex(4, 4, 500, 500, buffer.data(), 0, 15, 1, nullptr, nullptr), nullptr);
  g_released = 0;
  // Capacity 20 is accepted and reported unchanged. The release callback runs once at release, and
  // the buffer itself is neither freed nor written.
  qmx_image* image = qmx_image_create_external_ex(4, 4, 500, 500, buffer.data(), 0, 20, 1, count_release, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->pixels, buffer.data());
  EXPECT_EQ(qmx_image_get_capacity(image), 20u);
  EXPECT_EQ(qmx_image_is_writable(image), 1);
  // The mask of an external image is stored as given.
  std::vector<uint8_t> mask(16, 1);
  EXPECT_EQ(qmx_image_set_mask(image, mask.data()), 0);
  EXPECT_EQ(qmx_image_get_mask(image), mask.data());
  EXPECT_EQ(qmx_image_set_mask(image, nullptr), 0);
  EXPECT_EQ(qmx_image_get_mask(image), nullptr);
  qmx_image_release(image);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(buffer, ramp(4, 4));  // never freed or changed

  // Without the _ex arguments an external image is read-only and its capacity is exactly rows *
  // cols. qmx_image_set_writable can turn writing on afterwards.
  image = qmx_image_create_external(4, 4, 500, 500, buffer.data(), 0);
  EXPECT_EQ(qmx_image_is_writable(image), 0);
  EXPECT_EQ(qmx_image_get_capacity(image), 16u);
  qmx_image_set_writable(image, 1);
  EXPECT_EQ(qmx_image_is_writable(image), 1);
  qmx_image_release(image);
}

TEST_F(Image, MasksOfOwnedImagesAreCopies) {
  qmx_image* image = qmx_image_create(2, 2, 500, 500, nullptr, 0);
  // 2 is the result for a null image.
  EXPECT_EQ(qmx_image_set_mask(nullptr, nullptr), 2);
  // On an owned image a null mask allocates a new mask filled with 255, not a cleared one.
  EXPECT_EQ(qmx_image_set_mask(image, nullptr), 0);
  ASSERT_NE(qmx_image_get_mask(image), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(image->mask, image->mask + 4), std::vector<uint8_t>(4, 255));
  const uint8_t mask[4] = {0, 1, 2, 3};
  EXPECT_EQ(qmx_image_set_mask(image, mask), 0);
  EXPECT_NE(qmx_image_get_mask(image), mask);
  EXPECT_EQ(std::vector<uint8_t>(image->mask, image->mask + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
  // Setting the mask from the image's own mask must keep its contents, so the copy has to be taken
  // before the old mask is given up.
  EXPECT_EQ(qmx_image_set_mask(image, image->mask), 0);  // from its own mask
  EXPECT_EQ(std::vector<uint8_t>(image->mask, image->mask + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
  tee_heap_fail_nth(1);
  const uint8_t* old = image->mask;
  // When the heap is set to fail, the call returns 9 and the previous mask stays attached rather
  // than being lost.
  EXPECT_EQ(qmx_image_set_mask(image, nullptr), 9);
  EXPECT_EQ(image->mask, old);
  qmx_image_release(image);
}

TEST_F(Image, QualityIsRetainedAndReleasedWithTheImage) {
  qmx_image* image = qmx_image_create(1, 1, 500, 500, nullptr, 0);
  EXPECT_EQ(qmx_image_get_quality_value(image), 0);
  qmx_quality* q = qmx_quality_create(71, 95, 40);
  // The image takes its own reference, so the count goes from 1 to 2.
  qmx_image_set_quality(image, q);
  EXPECT_EQ(qmx_quality_get_refcount(q), 2);
  EXPECT_EQ(qmx_image_get_quality(image), q);
  EXPECT_EQ(qmx_image_get_quality_value(image), 71);
  EXPECT_EQ(qmx_image_get_quality_area(image), 95);
  EXPECT_EQ(qmx_image_get_quality_condition(image), 40);
  // Setting the object the image already holds must not add a second reference.
  qmx_image_set_quality(image, q);  // the same object again
  EXPECT_EQ(qmx_quality_get_refcount(q), 2);
  qmx_quality* other = qmx_quality_create(1, 2, 3);
  // Replacing the quality drops the image's reference on the old one, bringing q back to 1.
  qmx_image_set_quality(image, other);
  EXPECT_EQ(qmx_quality_get_refcount(q), 1);
  // This drops only the caller's reference to other; the image's reference keeps it alive, as the
  // area check after the retain/release pair shows.
  qmx_quality_delete(other);
  qmx_image_retain(image);
  qmx_image_release(image);
  EXPECT_EQ(qmx_image_get_quality_area(image), 2);
  qmx_image_release(image);  // drops the last reference of `other`
  qmx_quality_delete(q);
}

// ---- Providers ----

TEST_F(Image, ProviderImagesFetchOnFirstUse) {
  Source s;
  s.rows = 3;
  s.cols = 5;
  s.pixels = ramp(3, 5, 9);
  qmx_image* image = provider_image(&s);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(qmx_image_get_rows(image), 3);
  EXPECT_EQ(qmx_image_get_cols(image), 5);
  EXPECT_EQ(qmx_image_get_hres(image), 508);
  EXPECT_EQ(qmx_image_get_vres(image), 500);
  EXPECT_EQ(qmx_image_get_type(image), 3u);
  EXPECT_EQ(qmx_image_get_class_score(image), -1);
  // Creation only opens the provider. No pixel buffer exists until the first get_pixels.
  EXPECT_EQ(image->pixels, nullptr);
  EXPECT_EQ(pixels_of(image), s.pixels);
  // A single read covers the whole image, with stride equal to the width of 5.
  EXPECT_EQ(s.reads, (std::vector<std::vector<int32_t>>{{0, 0, 3, 5, 5}}));
  EXPECT_EQ(s.closes, 1);
  // After a successful fetch the provider is closed and detached, so later calls read nothing and
  // release does not close it a second time.
  EXPECT_EQ(image->provider, nullptr);
  EXPECT_EQ(pixels_of(image), s.pixels);  // no second read
  EXPECT_EQ(s.reads.size(), 1u);
  qmx_image_release(image);
  EXPECT_EQ(s.closes, 1);

  // A non-zero open result makes creation fail, and so does a null provider table.
  s.open_result = 4;
  EXPECT_EQ(provider_image(&s), nullptr);
  EXPECT_EQ(qmx_image_create_from_provider(nullptr, &s, 0, 0, nullptr), nullptr);
}

TEST_F(Image, AFailedFetchKeepsThePixelSource) {
  Source s;
  s.rows = 2;
  s.cols = 2;
  s.pixels = {1, 2, 3, 4};
  qmx_image* image = provider_image(&s);
  // The buffer allocation of the fetch fails. get_pixels returns null but keeps the provider open,
  // so the next call can try again and succeed.
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_image_get_pixels(image), nullptr);
  EXPECT_NE(image->provider, nullptr);
  EXPECT_EQ(s.closes, 0);
  EXPECT_EQ(pixels_of(image), s.pixels);  // the next call succeeds
  EXPECT_EQ(s.closes, 1);
  qmx_image_release(image);

  // Released before any fetch: the provider is closed once.
  image = provider_image(&s);
  // An image released before any fetch closes its provider itself, which takes the count from 1 to
  // 2.
  qmx_image_release(image);
  EXPECT_EQ(s.closes, 2);
}

TEST_F(Image, CropOfAProviderImageReadsOnlyTheRectangle) {
  Source s;
  s.rows = 6;
  s.cols = 8;
  s.pixels = ramp(6, 8);
  qmx_image* image = provider_image(&s);
  // A 4 x 4 crop at row -1, column 5 of a 6 x 8 image overlaps rows 0..2 and columns 5..7. The
  // read is therefore {0, 5, 3, 3, 4}, with the crop's width of 4 as stride. The parent is never
  // fetched.
  qmx_image* crop = qmx_image_crop(image, 4, 4, -1, 5);
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(image->pixels, nullptr);
  ASSERT_EQ(s.reads.size(), 1u);
  EXPECT_EQ(s.reads[0], (std::vector<int32_t>{0, 5, 3, 3, 4}));
  const std::vector<uint8_t> got = pixels_of(crop);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const int sr = r - 1;
      const int sc = c + 5;
      // Cells outside the source keep 255.
      const uint8_t want = (sr >= 0 && sr < 6 && sc < 8) ? s.pixels[sr * 8 + sc] : 255;
      EXPECT_EQ(got[r * 4 + c], want) << r << "," << c;
    }
  }
  qmx_image_release(crop);
  qmx_image_release(image);
}

// ---- Disposal state and pixel hand-over ----

TEST_F(Image, DisposalStates) {
  qmx_image* image = qmx_image_create(1, 1, 500, 500, nullptr, 0);
  // Confirming acts only on state 1. Requesting moves 0 to 1 and leaves 1 and 2 unchanged, and
  // only state 2 counts as disposable.
  qmx_image_confirm_disposal(image);  // 0 stays 0
  EXPECT_EQ(image->state, 0u);
  qmx_image_request_disposal(image);
  EXPECT_EQ(image->state, 1u);
  qmx_image_request_disposal(image);
  EXPECT_EQ(image->state, 1u);
  EXPECT_EQ(qmx_image_is_disposable(image), 0);
  qmx_image_confirm_disposal(image);
  EXPECT_EQ(qmx_image_is_disposable(image), 1);
  qmx_image_request_disposal(image);  // 2 stays 2
  EXPECT_EQ(image->state, 2u);
  qmx_image_release(image);
  image = qmx_image_create(1, 1, 500, 500, nullptr, 0);
  // set_disposable goes straight to the disposable state without a request.
  qmx_image_set_disposable(image);
  EXPECT_EQ(qmx_image_is_disposable(image), 1);
  qmx_image_release(image);
}

TEST_F(Image, TakePixelsStateTable) {
  enum Kind { kOwned, kExternalSelf, kExternalOther, kExternalNone, kProvider, kEmptyOwned };
  enum FreeFn { kNone, kLibraryFree, kOtherFree };
  struct Case {
    const char* name;
    Kind kind;
    int refs;
    uint32_t state;
    FreeFn fn;
    int result;
    bool pixels_after;  // pixels still attached afterwards
  };
  // From the table: only state 2 with a single reference can give the pixels up. With
  // tee_heap_free as the function, owned pixels are handed over and 1 is returned. A null function
  // discards them, also returning 1, and any other function leaves them in place. External buffers
  // are handed over only when their release is tee_heap_free with the buffer as context. A
  // provider image is discarded and closed, but offers no buffer to hand over.
  const Case cases[] = {
      {"owned, state 0", kOwned, 1, 0, kLibraryFree, 0, true},
      {"owned, state 1", kOwned, 1, 1, kLibraryFree, 0, true},
      {"owned, two references", kOwned, 2, 2, kLibraryFree, 0, true},
      {"owned, hand-over with free", kOwned, 1, 2, kLibraryFree, 1, false},
      {"owned, hand-over with another function", kOwned, 1, 2, kOtherFree, 0, true},
      {"owned, discard", kOwned, 1, 2, kNone, 1, false},
      {"owned without pixels, hand-over", kEmptyOwned, 1, 2, kLibraryFree, 0, false},
      {"owned without pixels, discard", kEmptyOwned, 1, 2, kNone, 0, false},
      {"external freed by free, hand-over", kExternalSelf, 1, 2, kLibraryFree, 1, false},
      {"external freed by free, other function", kExternalSelf, 1, 2, kOtherFree, 0, true},
      {"external, release context not the buffer", kExternalOther, 1, 2, kLibraryFree, 0, true},
      {"external, discard through the release", kExternalSelf, 1, 2, kNone, 1, false},
      {"external without release, discard", kExternalNone, 1, 2, kNone, 0, true},
      {"external without release, hand-over", kExternalNone, 1, 2, kLibraryFree, 0, true},
      {"provider, hand-over", kProvider, 1, 2, kLibraryFree, 0, false},
      {"provider, discard", kProvider, 1, 2, kNone, 1, false},
      {"provider, state 1", kProvider, 1, 1, kNone, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source s;
    s.rows = 2;
    s.cols = 2;
    s.pixels = {1, 2, 3, 4};
    uint8_t* buffer = nullptr;
    qmx_image* image = nullptr;
    g_released = 0;
    switch (c.kind) {
      case kOwned:
      case kEmptyOwned:
        image = qmx_image_create(2, 2, 500, 500, nullptr, 0);
        if (c.kind == kEmptyOwned) {
          // This simulates an owned image that has lost its pixels. Both of its rows expect 0 and
          // no pixels afterwards.
          tee_heap_free(image->pixels);
          image->pixels = nullptr;
        }
        break;
      case kExternalSelf:
        buffer = static_cast<uint8_t*>(tee_heap_malloc(4));
        // The release context is the buffer itself, which the kExternalSelf rows need before they
        // can hand over or discard.
        image = qmx_image_create_external_ex(2, 2, 500, 500, buffer, 0, 0, 1, tee_heap_free, buffer);
        break;
      case kExternalOther:
        buffer = static_cast<uint8_t*>(tee_heap_malloc(4));
        // Same release function, but a null context, so the buffer is not handed over.
        image = qmx_image_create_external_ex(2, 2, 500, 500, buffer, 0, 0, 1, tee_heap_free, nullptr);
        break;
      case kExternalNone:
        buffer = static_cast<uint8_t*>(tee_heap_malloc(4));
        image = qmx_image_create_external(2, 2, 500, 500, buffer, 0);
        break;
      case kProvider:
        image = provider_image(&s);
        break;
    }
    ASSERT_NE(image, nullptr);
    // The pointer is saved first because a successful hand-over clears image->pixels, and the test
    // then has to free the buffer itself.
    uint8_t* pixels = image->pixels;
    // The state is written directly so that each row can start from any state without going
    // through request and confirm.
    image->state = c.state;
    // The second reference makes the hand-over refuse and return 0.
    if (c.refs == 2) qmx_image_retain(image);
    void (*fn)(void*) = c.fn == kNone ? nullptr : (c.fn == kLibraryFree ? tee_heap_free : count_release);
    EXPECT_EQ(qmx_image_take_pixels(image, fn), c.result);
    EXPECT_EQ(image->pixels != nullptr, c.pixels_after);
    // After a hand-over the caller owns the buffer. The release hook is cleared, so
    // qmx_image_release will not free it a second time.
    if (c.result == 1 && c.fn == kLibraryFree) {
      tee_heap_free(pixels);  // the caller owns the buffer now
      EXPECT_EQ(image->release, nullptr);
    }
    if (c.kind == kProvider) {
      // The provider is closed only when take_pixels discards, so the close count equals the
      // result: 1 for a discard, 0 otherwise.
      EXPECT_EQ(s.closes, c.result);
    }
    if (c.refs == 2) qmx_image_release(image);
    qmx_image_release(image);
    // These kinds leave the buffer attached to an image that does not free it, so the test frees
    // it to keep the fixture's count balanced.
    if (c.kind == kExternalOther || c.kind == kExternalNone) tee_heap_free(buffer);
  }
}

TEST_F(Image, TakePixelsLeavesTheMaskAlone) {
  qmx_image* image = qmx_image_create(2, 2, 500, 500, nullptr, 0);
  ASSERT_EQ(qmx_image_set_mask(image, nullptr), 0);
  uint8_t* mask = image->mask;
  qmx_image_set_disposable(image);
  uint8_t* pixels = image->pixels;
  // The mask pointer stays attached after the pixels are handed over, and qmx_image_release still
  // disposes of it.
  EXPECT_EQ(qmx_image_take_pixels(image, tee_heap_free), 1);
  EXPECT_EQ(image->mask, mask);
  tee_heap_free(pixels);
  qmx_image_release(image);
}

// ---- Copies and crops ----

TEST_F(Image, CopyIsDeep) {
  const std::vector<uint8_t> src = ramp(3, 3);
  // A read-only external source, so the copy's writable flag and external flag show that the copy
  // owns its buffer.
  qmx_image* image = qmx_image_create_external(3, 3, 500, 508, src.data(), 2);
  std::vector<uint8_t> mask(9, 1);
  qmx_image_set_mask(image, mask.data());
  qmx_quality* q = qmx_quality_create(50, 60, 70);
  qmx_image_set_quality(image, q);
  // This drops the caller's reference; the image keeps its own, which is copied from below.
  qmx_quality_delete(q);
  qmx_image_set_class_score(image, 9);
  qmx_image* copy = qmx_image_copy(image);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->pixels, image->pixels);
  EXPECT_EQ(pixels_of(copy), src);
  EXPECT_NE(copy->mask, image->mask);
  EXPECT_EQ(std::vector<uint8_t>(copy->mask, copy->mask + 9), mask);
  // The copy gets its own quality object with the same values, not a shared reference.
  EXPECT_NE(copy->quality, image->quality);
  EXPECT_EQ(qmx_image_get_quality_area(copy), 60);
  EXPECT_EQ(qmx_image_get_class_score(copy), 9);
  EXPECT_EQ(copy->external, 0);
  EXPECT_EQ(qmx_image_is_writable(copy), 1);
  EXPECT_EQ(qmx_image_get_type(copy), 2u);
  qmx_image_release(copy);

  int failures = core_test::sweep_null_results([&] { return qmx_image_copy(image); }, qmx_image_release);
  // The number of allocations whose failure makes qmx_image_copy return null must match; adding an
  // allocation to the copy path changes it.
  EXPECT_EQ(failures, 4);  // object, pixels, mask, quality
  qmx_image_release(image);
}

TEST_F(Image, CropOfReadOnlyRowsIsAReadOnlyView) {
  std::vector<uint8_t> buffer = ramp(6, 4);
  qmx_image* parent = qmx_image_create(6, 4, 500, 508, buffer.data(), 5);
  qmx_image_set_writable(parent, 0);
  ASSERT_EQ(qmx_image_set_mask(parent, nullptr), 0);
  // Full-width rows 2..4 of a read-only parent make a view rather than a copy. Its pixels and mask
  // start 2 * 4 = 8 bytes into the parent's, and it holds a reference on the parent.
  qmx_image* view = qmx_image_crop(parent, 3, 4, 2, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->pixels, parent->pixels + 8);
  EXPECT_EQ(view->mask, parent->mask + 8);
  EXPECT_EQ(qmx_image_get_rows(view), 3);
  EXPECT_EQ(qmx_image_get_hres(view), 500);
  EXPECT_EQ(qmx_image_get_type(view), 5u);
  EXPECT_EQ(qmx_image_is_writable(view), 0);  // as read-only as what it shows
  EXPECT_EQ(qmx_image_get_refcount(parent), 2);
  view->pixels[0] = 201;  // the buffer is shared
  EXPECT_EQ(parent->pixels[8], 201);
  // After the caller's release, the view's reference is the one keeping the parent's pixels and
  // mask valid.
  qmx_image_release(parent);  // the view keeps the parent alive
  EXPECT_EQ(view->pixels[0], 201);
  EXPECT_EQ(view->mask[0], 255);
  qmx_image_release(view);

  // A discarded view gives up its parent and the mask it borrowed from it.
  parent = qmx_image_create(6, 4, 500, 508, buffer.data(), 5);
  qmx_image_set_writable(parent, 0);
  ASSERT_EQ(qmx_image_set_mask(parent, nullptr), 0);
  view = qmx_image_crop(parent, 6, 4, 0, 0);
  qmx_image_release(parent);
  qmx_image_set_disposable(view);
  // Discarding with a null function only detaches the borrowed pixels and mask. The parent is
  // freed when the view is released, which the leak check confirms.
  EXPECT_EQ(qmx_image_take_pixels(view, nullptr), 1);
  EXPECT_EQ(view->pixels, nullptr);
  EXPECT_EQ(view->mask, nullptr);
  qmx_image_release(view);
}

TEST_F(Image, OtherCropsAreCopiesWithNoDataOutside) {
  const std::vector<uint8_t> src = ramp(5, 6);
  struct Case {
    bool read_only;
    int32_t rows, cols, r0, c0;
  };
  // Only a read-only parent with whole rows fully inside the image gives a view. Each case here
  // breaks one of those conditions, so each gets an owned copy with 255 outside the source.
  const Case cases[] = {
      {false, 3, 6, 1, 0},     // writable: copy even for whole rows
      {true, 3, 5, 1, 0},      // not the full width
      {true, 3, 6, 1, 1},      // shifted
      {true, 3, 6, -1, 0},     // above the image
      {true, 3, 6, 3, 0},      // below the end
      {true, 8, 9, -2, -1},    // larger on every side
      {true, 2, 2, 10, 10},    // no overlap at all
      {true, 0, 4, 1, 1},      // no rows
      {false, 4, 3, INT32_MAX - 1, INT32_MIN + 1},  // offsets far out: nothing wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " at " << c.r0 << "," << c.c0);
    qmx_image* image = qmx_image_create(5, 6, 500, 508, src.data(), 4);
    qmx_image_set_mask(image, nullptr);
    qmx_image_set_writable(image, c.read_only ? 0 : 1);
    qmx_image* crop = qmx_image_crop(image, c.rows, c.cols, c.r0, c.c0);
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop->external, 0);
    EXPECT_EQ(crop->mask, nullptr);  // not carried into copies
    // A copy takes no reference on its parent.
    EXPECT_EQ(qmx_image_get_refcount(image), 1);
    const std::vector<uint8_t> got = pixels_of(crop);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.rows) * c.cols);
    for (int32_t r = 0; r < c.rows; ++r) {
      for (int32_t col = 0; col < c.cols; ++col) {
        const int64_t sr = static_cast<int64_t>(r) + c.r0;
        const int64_t sc = static_cast<int64_t>(col) + c.c0;
        const uint8_t want = (sr >= 0 && sr < 5 && sc >= 0 && sc < 6) ? src[sr * 6 + sc] : 255;
        ASSERT_EQ(got[r * c.cols + col], want) << r << "," << col;
      }
    }
    qmx_image_release(crop);
    qmx_image_release(image);
  }
  qmx_image* image = qmx_image_create(5, 6, 500, 508, src.data(), 4);
  // A negative row count fails, and so does a column count of 70000, which is above 65535.
  EXPECT_EQ(qmx_image_crop(image, -1, 3, 0, 0), nullptr);
  EXPECT_EQ(qmx_image_crop(image, 3, 70000, 0, 0), nullptr);
  qmx_image_release(image);
}

TEST_F(Image, CropCenterTruncatesTowardZero) {
  const std::vector<uint8_t> src = ramp(3, 4);
  qmx_image* image = qmx_image_create(3, 4, 500, 500, src.data(), 0);
  // Larger: offsets (3 - 6) / 2 = -1 and (4 - 7) / 2 = -1.
  qmx_image* big = qmx_image_crop_center(image, 6, 7);
  const std::vector<uint8_t> got = pixels_of(big);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 7; ++c) {
      const int sr = r - 1;
      const int sc = c - 1;
      const uint8_t want = (sr >= 0 && sr < 3 && sc >= 0 && sc < 4) ? src[sr * 4 + sc] : 255;
      EXPECT_EQ(got[r * 7 + c], want);
    }
  }
  qmx_image_release(big);
  // (3 - 1) / 2 = 1 and (4 - 2) / 2 = 1, so the result is src[1 * 4 + 1] and src[1 * 4 + 2], that
  // is src[5] and src[6].
  qmx_image* small = qmx_image_crop_center(image, 1, 2);  // offsets 1 and 1
  EXPECT_EQ(pixels_of(small), (std::vector<uint8_t>{src[5], src[6]}));
  qmx_image_release(small);
  qmx_image_release(image);
}

TEST_F(Image, CropAllocationFailures) {
  const std::vector<uint8_t> src = ramp(4, 4);
  qmx_image* image = qmx_image_create(4, 4, 500, 500, src.data(), 0);
  qmx_image_set_writable(image, 0);
  // On the read-only parent, column 0 with full width is a view and fails at one allocation point.
  // Column 1 forces a copy and fails at two.
  for (int32_t first_col : {0, 1}) {  // view, copy
    int failures = fp::test::sweep_allocation_failures(
        [&] {
          qmx_image* c = qmx_image_crop(image, 2, 4, 1, first_col);
          const int ok = c != nullptr;
          qmx_image_release(c);
          return ok;
        },
        [&](int, int ok) {
          EXPECT_EQ(ok, 0);
          // No failed crop may leave a reference on the parent.
          EXPECT_EQ(qmx_image_get_refcount(image), 1);
        });
    EXPECT_EQ(failures, first_col == 0 ? 1 : 2);
  }
  qmx_image_release(image);
}

// ---- Reorientation ----

TEST_F(Image, ReorientCodes) {
  // 2 x 3 source: 1 2 3 / 4 5 6.
  const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6};
  struct Case {
    int code;
    uint16_t rows, cols;
    std::vector<uint8_t> want;
  };
  // Code 1 mirrors each row, 2 swaps the rows, 3 does both, 4 and 5 rotate a quarter turn, and 6
  // gives the same result as 0.
  const Case cases[] = {
      {0, 2, 3, {1, 2, 3, 4, 5, 6}},
      {1, 2, 3, {3, 2, 1, 6, 5, 4}},
      {2, 2, 3, {4, 5, 6, 1, 2, 3}},
      {3, 2, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, 2, {4, 1, 5, 2, 6, 3}},  // clockwise
      {5, 3, 2, {3, 6, 2, 5, 1, 4}},  // counter-clockwise
      {6, 2, 3, {1, 2, 3, 4, 5, 6}},
  };
  // Each mask value is ten times the pixel at the same place, so the expected mask is the expected
  // pixels times ten, which checks that the mask is turned with the pixels.
  const std::vector<uint8_t> mask = {10, 20, 30, 40, 50, 60};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    qmx_image* image = qmx_image_create(2, 3, 500, 508, src.data(), 1);
    ASSERT_EQ(qmx_image_set_mask(image, mask.data()), 0);
    qmx_image* turned = qmx_image_reorient(image, c.code);
    ASSERT_NE(turned, nullptr);
    EXPECT_EQ(qmx_image_get_rows(turned), c.rows);
    EXPECT_EQ(qmx_image_get_cols(turned), c.cols);
    // The quarter turns swap rows with columns and hres with vres.
    const bool swapped = c.code == 4 || c.code == 5;
    EXPECT_EQ(qmx_image_get_hres(turned), swapped ? 508 : 500);
    EXPECT_EQ(qmx_image_get_vres(turned), swapped ? 500 : 508);
    EXPECT_EQ(pixels_of(turned), c.want);
    std::vector<uint8_t> want_mask;
    for (uint8_t v : c.want) want_mask.push_back(static_cast<uint8_t>(v * 10));
    EXPECT_EQ(std::vector<uint8_t>(turned->mask, turned->mask + 6), want_mask);
    qmx_image_release(turned);
    qmx_image_release(image);
  }
  // Without source pixels the result is all no data.
  qmx_image* none = qmx_image_create_reoriented(2, 3, 500, 500, nullptr, 0, 4);
  EXPECT_EQ(pixels_of(none), std::vector<uint8_t>(6, 255));
  qmx_image_release(none);

  qmx_image* image = qmx_image_create(2, 3, 500, 508, src.data(), 1);
  qmx_image_set_mask(image, nullptr);
  int failures = core_test::sweep_null_results([&] { return qmx_image_reorient(image, 4); }, qmx_image_release);
  // With a mask set, three allocation points make reorient return null.
  EXPECT_EQ(failures, 3);
  qmx_image_release(image);
}

// ---- Blend and invert ----

// The blend rule computed in doubles: no data under the overlay shows the
// overlay, otherwise each value halved and truncated before adding.
std::vector<uint8_t> blend_reference(const std::vector<uint8_t>& a, int ar, int ac, const std::vector<uint8_t>& b,
                                     int br, int bc, int dx, int dy) {
  std::vector<uint8_t> out = a;
  for (int r = 0; r < br; ++r) {
    for (int c = 0; c < bc; ++c) {
      const int tr = r + dy;
      const int tc = c + dx;
      // Overlay pixel (r, c) lands on base (r + dy, c + dx); pixels that land outside the base are
      // skipped.
      if (tr < 0 || tr >= ar || tc < 0 || tc >= ac) continue;
      const double over = b[r * bc + c];
      const double base = out[tr * ac + tc];
      if (over == 255.0) continue;
      // For example, 100 over 101 gives floor(50) + floor(50.5) = 100, and 255 over 255 is skipped
      // by the check above.
      out[tr * ac + tc] = static_cast<uint8_t>(base == 255.0 ? over : std::floor(over / 2) + std::floor(base / 2));
    }
  }
  return out;
}

TEST_F(Image, BlendMatchesTheReference) {
  // The worked case: 100 over 101 gives 50 + 50.
  const uint8_t hundred = 100;
  const uint8_t hundred_one = 101;
  qmx_image* a = qmx_image_create(1, 1, 500, 500, &hundred_one, 0);
  qmx_image* b = qmx_image_create(1, 1, 500, 500, &hundred, 0);
  qmx_image* blended = qmx_image_blend(a, b, 0, 0);
  // An exact average would give 100.5, so the expected 100 checks that each half is truncated
  // before the sum.
  EXPECT_EQ(pixels_of(blended), (std::vector<uint8_t>{100}));
  qmx_image_release(blended);
  qmx_image_release(a);
  qmx_image_release(b);

  uint32_t seed = 12345;
  // A fixed-seed linear congruential generator, so all 60 trials are the same on every run. Only
  // bits 16 to 30 of each state are used.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int trial = 0; trial < 60; ++trial) {
    const int ar = 1 + next() % 9, ac = 1 + next() % 9, br = 1 + next() % 9, bc = 1 + next() % 9;
    // Offsets run from -10 to 10, so many overlays hang partly or wholly outside the base.
    const int dx = static_cast<int>(next() % 21) - 10, dy = static_cast<int>(next() % 21) - 10;
    std::vector<uint8_t> pa(ar * ac), pb(br * bc);
    // About one value in four is 255, so the no-data rules on both sides come up often.
    for (auto& v : pa) v = next() % 4 == 0 ? 255 : static_cast<uint8_t>(next());
    for (auto& v : pb) v = next() % 4 == 0 ? 255 : static_cast<uint8_t>(next());
    qmx_image* ia = qmx_image_create(ar, ac, 500, 490, pa.data(), 6);
    qmx_image* ib = qmx_image_create(br, bc, 400, 400, pb.data(), 0);
    qmx_image* out = qmx_image_blend(ia, ib, dx, dy);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(pixels_of(out), blend_reference(pa, ar, ac, pb, br, bc, dx, dy)) << trial;
    // vres and type come from the base image; the overlay's 400 and 0 must not appear in the
    // result.
    EXPECT_EQ(qmx_image_get_vres(out), 490);
    EXPECT_EQ(qmx_image_get_type(out), 6u);
    EXPECT_EQ(pixels_of(ia), pa);  // input unchanged
    qmx_image_release(out);
    qmx_image_release(ia);
    qmx_image_release(ib);
  }
  qmx_image* ia = qmx_image_create(2, 2, 500, 500, nullptr, 0);
  // A null overlay gives a null result.
  EXPECT_EQ(qmx_image_blend(ia, nullptr, 0, 0), nullptr);
  qmx_image_release(ia);
}

TEST_F(Image, InvertAndMissingPixels) {
  const std::vector<uint8_t> src = {0, 1, 128, 255};
  qmx_image* image = qmx_image_create(2, 2, 500, 500, src.data(), 0);
  qmx_image* inv = qmx_image_invert(image);
  // Each value becomes 255 - v, so 255 turns into 0 like any other value.
  EXPECT_EQ(pixels_of(inv), (std::vector<uint8_t>{255, 254, 127, 0}));
  qmx_image_release(inv);
  qmx_image_release(image);
  // An image whose pixels cannot be had gives no results.
  qmx_image* empty = qmx_image_create_external(2, 2, 500, 500, nullptr, 0);
  EXPECT_EQ(qmx_image_invert(empty), nullptr);
  EXPECT_EQ(qmx_image_copy(empty), nullptr);
  EXPECT_EQ(qmx_image_crop(empty, 1, 1, 0, 0), nullptr);
  qmx_image_release(empty);
}

// ---- Sensor size classes ----

TEST_F(Image, SensorSizeClasses) {
  struct Case {
    uint16_t rows, cols, hres, vres;
    int size_class;
  };
  // The sizes in the comments equal rows * 500 / resolution truncated, for example 160 * 500 / 508
  // = 157 and 150 * 500 / 508 = 147. The class is then picked by that size and by whether the
  // image counts as square.
  const Case cases[] = {
      {160, 160, 508, 508, 3},  // 157 x 157, square
      {56, 192, 508, 508, 9},   // 55 x 188, not square
      {192, 56, 508, 508, 9},
      {88, 112, 508, 508, 6},   // 86 x 110, square
      {56, 64, 508, 508, 7},
      {150, 64, 508, 508, 9},   // 147 x 62: 9114 nearest 11643
      {300, 300, 500, 500, 1},  // far above every entry: the largest
      {20, 100, 500, 500, 0},   // not square, nearer to 0 than to 11643
      {160, 160, 0, 0, 0},      // no resolution: size 0, not square
      {100, 100, 500, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_sensor_size_class(c.rows, c.cols, c.hres, c.vres), c.size_class)
        << c.rows << "x" << c.cols << "@" << c.hres;
  }
  qmx_image* image = qmx_image_create(88, 112, 508, 508, nullptr, 0);
  EXPECT_EQ(qmx_image_get_sensor_size_class(image), 6);
  qmx_image_release(image);
  // A null image gives class 0.
  EXPECT_EQ(qmx_image_get_sensor_size_class(nullptr), 0);
}

TEST_F(Image, CreateAllocationFailures) {
  const std::vector<uint8_t> src = ramp(4, 4);
  int failures = core_test::sweep_null_results([&] { return qmx_image_create(4, 4, 500, 500, src.data(), 0); },
                                               qmx_image_release);
  // Creating from data fails at two allocation points, while a provider image fails at only one,
  // because its pixel buffer is allocated at the first fetch rather than at creation.
  EXPECT_EQ(failures, 2);
  Source s;
  s.rows = 2;
  s.cols = 2;
  s.pixels = {1, 2, 3, 4};
  failures = core_test::sweep_null_results([&] { return provider_image(&s); }, qmx_image_release);
  EXPECT_EQ(failures, 1);
}

}  // namespace
