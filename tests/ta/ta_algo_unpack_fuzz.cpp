// Arbitrary packed templates loaded as identification candidates and
// identified against a fixed probe through the algorithm module: whatever
// the bytes, loading and identification end cleanly (identification with
// a failure code and no verdict where the library cannot compare), a match names a loaded
// candidate, the update and packing of a match stay consistent, and nothing
// is left allocated once identification ends; a finger that loads carries no
// malformed part 'R'; candidates that all pass the load check
// (fp_checkTemplate) are compared without a failure.
//
// Input: byte 0 gives the number of templates (1 to 5); each template follows
// as a big-endian 16-bit length and that many bytes (cut at the input's end).
// The probe is a touch of finger 22 on the 0x0423 sensor, judged by the
// fixture stage (ta_algo_fixture.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixture_stage.h"
#include "fp_algomodule.h"
#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "qmx_template.h"
#include "ridge_correlate.h"
#include "sim/fp_finger.h"
#include "ta_algo_fixture.h"
#include "tee/heap.h"

namespace {

constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 150;

struct Probe {
  fp_module_info info{};
  std::vector<uint8_t> raw;
  std::vector<uint8_t> working;
  std::vector<uint8_t> touch;
};

Probe* setup() {
  auto* p = new Probe;
  if (fp_ta_config_init(0x0423) != 0) abort();
  fp_config->verify_level = 20;
  fp_algo_set_variants(fp::test::kFlowVariants);
  if (fp_initAlgAndPPLib() != 0) abort();
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.x_um = 300;
  pose.touch_seed = 5;
  p->touch = fp::test::fixture_touch(22, pose, kHeight, kWidth).pixels;
  const size_t capacity = static_cast<size_t>(kWidth) * kHeight * 2;
  p->raw.assign(capacity, 0);
  p->working.assign(capacity, 0);
  for (auto [frame, buffer] : {std::pair{&p->info.raw, &p->raw}, std::pair{&p->info.working, &p->working}}) {
    *frame = vorantis_frame_t{kWidth, kHeight, 508, 8, 1, 0, 1, buffer->data(), static_cast<int32_t>(capacity)};
  }
  fp_algo_set_module_info(&p->info);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Probe* probe = setup();
  if (size < 1 || size > 0x40000) return 0;
  const size_t live = tee_heap_live_count();
  const int wanted = data[0] % FP_ALGO_MAX_CANDIDATES + 1;
  size_t at = 1;
  int32_t count = 0;
  bool all_checked = true;
  for (int i = 0; i < wanted && at + 2 <= size; ++i) {
    size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    template_t t{const_cast<uint8_t*>(data + at), static_cast<uint32_t>(length)};
    // The load check reads every part identification reads; it keeps
    // nothing, and memory is not short here.
    const size_t held = tee_heap_live_count();
    const int32_t checked = fp_checkTemplate(&t);
    if (checked != 0 && checked != FP_ALGO_ERR_BAD_TEMPLATE) abort();
    if (tee_heap_live_count() != held) abort();
    const int32_t before = count;
    const int32_t rc = fp_unpackTemplate(&t, &count);
    if ((rc == 0) != (count == before + (length != 0 ? 1 : 0))) abort();
    // A finger that loads carries no malformed part 'R' (load refuses one;
    // memory is not short here).
    if (rc == 0 && count > before &&
        qmx_ridge_check_multitemplate(*fp_algo_candidate_set()->handles[count - 1]) != 0) {
      abort();
    }
    if (rc == 0 && count > before && checked != 0) all_checked = false;
    at += length;
  }
  memcpy(probe->raw.data(), probe->touch.data(), probe->touch.size());
  memcpy(probe->working.data(), probe->touch.data(), probe->touch.size());
  fp_lib_identify_data_t id{};
  // The library may fail to compare (a part it cannot read): a wrapper code
  // and no verdict, never a positive value.
  const int32_t identified = fp_identifyImage_identify(&probe->info.working, &id, count);
  if (identified > 0) abort();
  // Candidates that all passed the load check can be compared: a failure
  // here would be a finger the load kept that ends every identification.
  if (identified < 0 && all_checked) abort();
  if (identified < 0) {
    if (id.result != 0 || fp_algo_candidate_set()->probe != nullptr) abort();
  } else if (id.result == 1) {
    if (id.index < 0 || id.index >= count || fp_algo_candidate_set()->probe == nullptr) abort();
    uint8_t updated = 0;
    fp_identifyUpdateTemplate(nullptr, &updated);
    template_t packed{};
    if (fp_packTemplate(&packed) == 0) {
      const fp_template_handle h = fp_algo_candidate_set()->handles[id.index];
      if (packed.size != qmx_template_get_size(*h) + 1 ||
          memcmp(packed.tpl + 1, qmx_template_get_data(*h), packed.size - 1) != 0) {
        abort();
      }
      fp_ta_free(packed.tpl);
    }
  } else if (id.result != 0 || id.index >= 0 || fp_algo_candidate_set()->probe != nullptr) {
    abort();
  }
  fp_identifyEnd();
  if (tee_heap_live_count() != live) abort();
  return 0;
}
