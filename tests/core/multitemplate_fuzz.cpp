// Fuzz target for the "QXMT" reader and multitemplate deserialisation, over
// read-only data (templates are views into it) and writable data (copies):
// whatever is read must write back to bytes that read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "tee/heap.h"

namespace {

// Runs each reader over one template p. The parse/write path must settle after one round trip, and
// the deserialised object must keep its quota bounds and duplicate to an equal copy. The remaining
// readers must simply not crash or leak.
void exercise(qmx_template* p) {
  qmx_template_store* store = nullptr;
  if (qmx_multitemplate_parse(p, &store) == 0) {
    qmx_template* written = nullptr;
    if (qmx_multitemplate_write(store, &written) != 0) abort();
    // The written bytes must have the exact length that serialized_size predicts for the same
    // store.
    if (written->length != qmx_multitemplate_serialized_size(store)) abort();
    qmx_template_store* back = nullptr;
    if (qmx_multitemplate_parse(written, &back) != 0) abort();
    qmx_template* rewritten = nullptr;
    // The second write is compared with the first write, not with p, so an input that writes back
    // in another form still passes if it then stays fixed.
    if (qmx_multitemplate_write(back, &rewritten) != 0 || !qmx_template_equal(written, rewritten)) abort();
    qmx_template_release(rewritten);
    qmx_template_store_destroy(back);
    qmx_template_release(written);
    qmx_template_store_destroy(store);
  }
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
  if (mt) {
    // SettingsAttributeVariants shows that deserialisation refuses zero or six quota entries, so
    // any object it returns must hold one to five.
    if (mt->quota_count < 1 || mt->quota_count > 5) abort();
    const uint32_t aligned = qmx_multitemplate_count_aligned(mt);
    qmx_multitemplate_count_unaligned(mt);
    qmx_multitemplate_aligned_percent(mt);
    // The bound is inclusive, so the last pass asks for an index past the aligned templates. That
    // exercises the path AlignedTemplateQueries shows returning null with a null transform.
    for (uint32_t i = 0; i <= aligned; ++i) {
      qmx_transform* transform = nullptr;
      uint8_t group = 0;
      qmx_template* t = qmx_multitemplate_get_aligned(mt, i, &transform, &group);
      qmx_transform_release(qmx_multitemplate_get_template_transform(mt, t, &group));
      qmx_transform_release(transform);
      qmx_template_release(t);
    }
    qmx_multitemplate* copy = qmx_multitemplate_duplicate(mt);
    if (!copy || !qmx_multitemplate_equal(mt, copy)) abort();
    qmx_multitemplate_release(copy);
    qmx_multitemplate_release(mt);
  }
  qmx_template* stripped = nullptr;
  qmx_multitemplate_strip_images(p, 'C', &stripped);
  qmx_template_release(stripped);
  qmx_multitemplate_key_at(p, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 1 MiB are skipped, which also keeps the cast of size to uint32_t exact.
  if (size > (1u << 20)) return 0;
  // Heap blocks live before both passes; a different count after them means one of the two modes
  // leaked.
  const size_t live = tee_heap_live_count();
  // Both templates are built over this private copy, and the copy outlives the view made from it.
  std::vector<uint8_t> copy(data, data + size);
  const auto length = static_cast<uint32_t>(size);
  qmx_template* view = qmx_template_create_external('P', copy.data(), length);
  exercise(view);
  qmx_template_release(view);
  qmx_template* owned = qmx_template_create('P', copy.data(), length);
  exercise(owned);
  qmx_template_release(owned);
  if (tee_heap_live_count() != live) abort();
  return 0;
}
