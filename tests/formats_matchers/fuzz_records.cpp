// Arbitrary bytes through every reader of ISO/IEC 19794-2 and ANSI INCITS 378
// records and their extended data blocks. The input is copied into a buffer
// of exactly its size so that a read past the end is caught by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "tee/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  const uint8_t* p = buf.empty() ? nullptr : buf.data();
  const uint32_t n = static_cast<uint32_t>(size);
  qmx_minutiastruct ms;
  qmx_iso19794_2_to_minutiastruct(p, n, &ms);
  qmx_ansi378_to_minutiastruct(p, n, &ms);
  qmx_is_iso19794_2(p, n);
  qmx_ref_points cores, deltas;
  qmx_iso19794_2_to_ref_points(p, n, &cores, &deltas);
  if (cores.count > QMX_MAX_REF_POINTS || deltas.count > QMX_MAX_REF_POINTS) abort();
  qmx_quality_field q{};
  if (qmx_iso19794_2_to_quality_field(p, n, &q) == 0) {
    volatile uint8_t sum = 0;
    for (int i = 0; i < q.cells_down * q.cells_across; ++i) sum = static_cast<uint8_t>(sum + q.values[i]);
    tee_heap_free(q.values);
  }
  qmx_block_field f{};
  if (qmx_iso19794_2_to_orientation_field(p, n, &f) == 0) tee_heap_free(f.values);
  if (qmx_iso19794_2_to_frequency_field(p, n, &f) == 0) tee_heap_free(f.values);
  uint8_t* iso = nullptr;
  if (qmx_convert_ansi378_to_iso19794_2_v3(p, n, 255, &iso) == 0) {
    if (qmx_is_iso19794_2(iso, qmx_iso19794_2_get_length(iso)) != 0) abort();
    tee_heap_free(iso);
  }
  // A record that reads back is written again and must be accepted whole.
  if (qmx_iso19794_2_to_minutiastruct(p, n, &ms) == 0) {
    uint8_t* again = nullptr;
    if (qmx_minutiastruct_to_iso19794_2_v3(&ms, &again) == 0) {
      if (qmx_is_iso19794_2(again, qmx_iso19794_2_get_length(again)) != 0) abort();
      tee_heap_free(again);
    }
  }
  return 0;
}
