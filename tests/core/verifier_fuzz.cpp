// Fuzz target for the verifiers' match slots over stored templates: two
// templates of any type and bytes go through every match slot (quick, qor
// with both decoders, spectral stage, keypoint stage, and the chained vyn and
// tarro matches). Nothing may read outside the inputs, a success must hand
// out its features (and the transform where the slot makes one), and nothing
// may stay allocated afterwards.
//
// Input: a type byte (low nibble A's, high nibble B's type, an index into
// 'C', 'T', 'B', 'M', 'O', 'N'), a switch byte (bit 0 the full-turn search,
// bits 1-4 the sensor size id), a big-endian 16-bit length of A, A's bytes,
// then B's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qmx_context.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "tee/heap.h"

namespace {

const uint32_t kTypes[6] = {'C', 'T', 'B', 'M', 'O', 'N'};

struct Slot {
  int (*match)(qmx_context*, qmx_template*, qmx_template*, uint16_t**, uint8_t*, qmx_transform**);
  bool needs_hint;
  uint8_t score_type;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 18)) return 0;
  const uint32_t type_a = kTypes[(data[0] & 15) % 6], type_b = kTypes[(data[0] >> 4) % 6];
  size_t length_a = static_cast<size_t>(data[2]) << 8 | data[3];
  if (length_a > size - 4) length_a = size - 4;
  // Exactly the inputs' sizes, so that overreads are caught.
  std::vector<uint8_t> a(data + 4, data + 4 + length_a), b(data + 4 + length_a, data + size);
  const size_t live = tee_heap_live_count();
  qmx_template* ta = qmx_template_create_external(type_a, a.data(), static_cast<uint32_t>(a.size()));
  qmx_template* tb = qmx_template_create_external(type_b, b.data(), static_cast<uint32_t>(b.size()));
  qmx_context* c = qmx_context_create();
  qmx_context_set_int(c, "qmx.algorithm.360", data[1] & 1);
  qmx_context_set_int(c, "qmx.algorithm.sensor_size", (data[1] >> 1) & 15);
  const Slot slots[] = {{qmx_verifier_quick_match, false, 3},
                        {qmx_verifier_spectral_match, false, 30},
                        {qmx_verifier_spectral_match_alt, false, 30},
                        {qmx_verifier_vyn_stage_match, true, 27},
                        {qmx_verifier_tarro_stage_match, true, 4},
                        {qmx_verifier_vyn_match, false, 57},
                        {qmx_verifier_tarro_match, false, 61}};
  for (const Slot& s : slots) {
    uint16_t* features = nullptr;
    uint8_t score_type = 0;
    qmx_transform* t = s.needs_hint ? qmx_transform_create_500dpi(3, -2, 1) : nullptr;
    const int rc = s.match(c, ta, tb, &features, &score_type, &t);
    if (rc == 0 && (!features || score_type != s.score_type)) abort();
    if (rc == 0 && s.score_type != 3 && !t) abort();
    if (rc != 0 && features) abort();
    if (features) {
      volatile uint16_t sum = 0;
      for (int i = 0; i < score_type; ++i) sum = static_cast<uint16_t>(sum + features[i]);
    }
    tee_heap_free(features);
    qmx_transform_release(t);
  }
  qmx_context_release(c);
  qmx_template_release(ta);
  qmx_template_release(tb);
  if (tee_heap_live_count() != live) abort();
  return 0;
}
