// Fuzz target for the KORVANE container readers: parsing, the check levels,
// part lookups (into fusion parts too) and the editing operations must stay
// inside the input, and whatever parses must be rewritten to bytes that
// parse to the same parts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmx_multipart.h"
#include "qmx_template.h"
#include "tee/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> copy(data, data + size);  // exactly the input's size: overreads are caught
  const auto length = static_cast<uint32_t>(size);
  qmx_template* t = qmx_template_create_external('T', copy.data(), length);
  for (int level = -1; level <= 3; ++level) qmx_multipart_check(t, level);
  qmx_multipart_is_empty(t);
  static const uint32_t kTypes[] = {2, 'B', 'C', 'M', 'N', 'O', 'Q', 'S', 'G', 1};
  for (uint32_t type : kTypes) {
    const uint8_t* part = nullptr;
    uint32_t part_length = 0;
    if (qmx_template_get_part(t, type, &part, &part_length) == 0 && part_length) {
      if (part < copy.data() || part + part_length > copy.data() + size) abort();
    }
    qmx_template_has_part(t, type);
  }
  qmx_part_list* list = qmx_multipart_parse(t);
  if (list && list->count) {
    list->version = 1;
    qmx_template* again = qmx_multipart_write(list);
    qmx_part_list* back = qmx_multipart_parse(again);
    if (!again || !back || back->count != list->count) abort();
    for (int i = 0; i < list->count; ++i) {
      if (back->entries[i].type != list->entries[i].type || back->entries[i].length != list->entries[i].length ||
          memcmp(back->entries[i].data, list->entries[i].data, list->entries[i].length) != 0) {
        abort();
      }
    }
    // Editing: remove the first part, put it back, merge with itself.
    const uint16_t type = list->entries[0].type;
    qmx_template* removed = qmx_multipart_remove(t, type, nullptr, nullptr);
    qmx_template* put = qmx_multipart_put(removed, type, list->entries[0].data, list->entries[0].length);
    qmx_template* merged = qmx_multipart_merge(put, t);
    if (!removed || !put || !merged || qmx_multipart_check(merged, 1) != 1) abort();
    qmx_template_release(merged);
    qmx_template_release(put);
    qmx_template_release(removed);
    tee_heap_free(back);
    qmx_template_release(again);
  }
  tee_heap_free(list);
  // The same bytes as a fusion container.
  qmx_template_set_type(t, 'C');
  for (uint32_t type : kTypes) {
    const uint8_t* part = nullptr;
    uint32_t part_length = 0;
    qmx_template_get_part(t, type, &part, &part_length);
  }
  qmx_template_release(t);
  return 0;
}
