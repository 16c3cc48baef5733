// The dense ridge correlation as a verifier: the evidence a fusion model
// (qmx_verifier_model::fuses) adds to the deepest stage's score.
#include <cstdlib>

#include "lib_result.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"
#include "qmx_params.h"
#include "qmx_template_store.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "ridge_correlate.h"

namespace {

int decode_part(const qmx_template* tpl, qmx_ridge_image** out) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (qmx_template_get_part(tpl, QMX_TEMPLATE_RIDGE, &data, &length) != 0 || data == nullptr || length == 0) {
    return LIB_ERR_OTHER;
  }
  return qmx_ridge_image_decode(data, length, out);
}

// A is the stored touch, B the probe; *transform (in) maps A onto B in the
// verifiers' working pixels, as the deepest stage found it, and is handed
// back as it came. One feature: the correlation's score (0..10000) about
// that pose. 17 without a pose or without part 'R' on either side; the
// decoder's 3 for a malformed part; 9 out of memory.
int ridge_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features, uint8_t* count,
                qmx_transform** transform) {
  if (features == nullptr || count == nullptr || transform == nullptr) return LIB_ERR_BAD_ARGUMENT;
  *features = nullptr;
  *count = 0;
  if (*transform == nullptr || a == nullptr || b == nullptr) return LIB_ERR_OTHER;
  const qmx_ridge_search search = qmx_ridge_default_search();
  qmx_ridge_match m{};
  const int rc = qmx_ridge_match_templates(context, a, b, *transform, &search, &m);
  if (rc != 0) return rc;
  *features = static_cast<uint16_t*>(malloc(sizeof(uint16_t)));
  if (*features == nullptr) return LIB_ERR_NO_MEMORY;
  (*features)[0] = static_cast<uint16_t>(m.score);
  *count = 1;
  return 0;
}

}  // namespace

extern "C" {

const qmx_verifier_descriptor qmx_verifier_ridge = {ridge_match, nullptr};

void qmx_ridge_working_scale(const qmx_algorithm* algorithm, const qmx_ridge_image* probe, uint32_t* work_x,
                             uint32_t* work_y) {
  const uint16_t rows = static_cast<uint16_t>(probe->rows * probe->step);
  const uint16_t cols = static_cast<uint16_t>(probe->cols * probe->step);
  uint16_t h = 0, v = 0, grows = 0, gcols = 0;
  if (algorithm == nullptr ||
      qmx_algorithm_get_template_geometry(algorithm, probe->dpi, probe->dpi, rows, cols, &h, &v, &grows, &gcols) != 0) {
    grows = rows;
    gcols = cols;
  }
  *work_x = gcols ? static_cast<uint32_t>((uint64_t{gcols} << 16) / cols) : 65536;
  *work_y = grows ? static_cast<uint32_t>((uint64_t{grows} << 16) / rows) : 65536;
}

int qmx_ridge_match_templates(qmx_context* context, qmx_template* a, qmx_template* b, const qmx_transform* pose,
                              const qmx_ridge_search* search, qmx_ridge_match* out) {
  if (a == nullptr || b == nullptr || pose == nullptr || search == nullptr || out == nullptr) return LIB_ERR_OTHER;
  qmx_ridge_image* stored = nullptr;
  qmx_ridge_image* probe = nullptr;
  int rc = decode_part(a, &stored);
  if (rc == 0) rc = decode_part(b, &probe);
  const int32_t label = qmx_param_get(context, QMX_PARAM_EXTRACTOR_DPI);
  qmx_transform* identity = rc == 0 ? qmx_transform_create(0, 0, 0, static_cast<int16_t>(label)) : nullptr;
  if (rc == 0 && identity == nullptr) rc = LIB_ERR_NO_MEMORY;
  if (rc == 0) {
    uint32_t work_x = 65536, work_y = 65536;
    qmx_ridge_working_scale(static_cast<const qmx_algorithm*>(qmx_context_get_algorithm(context)), probe, &work_x,
                            &work_y);
    qmx_ridge_pose start{};
    rc = qmx_ridge_pose_in_probe(identity, pose, label, work_x, work_y, stored->step, &start);
    if (rc == 0) rc = qmx_ridge_correlate(stored, probe, &start, search, out);
  }
  qmx_transform_release(identity);
  qmx_ridge_image_delete(stored);
  qmx_ridge_image_delete(probe);
  return rc;
}

int qmx_ridge_part_check(const uint8_t* data, uint32_t length) {
  qmx_ridge_image* image = nullptr;
  const int rc = qmx_ridge_image_decode(data, length, &image);
  qmx_ridge_image_delete(image);
  return rc;
}

int qmx_ridge_check_multitemplate(qmx_template* serialized) {
  if (serialized == nullptr) return LIB_ERR_BAD_ARGUMENT;
  int code = 0;
  qmx_multitemplate* mt = qmx_multitemplate_read(serialized, &code);
  // Bytes that are no multitemplate are identification's to refuse.
  if (mt == nullptr) return code == LIB_ERR_NO_MEMORY ? LIB_ERR_NO_MEMORY : 0;
  int rc = 0;
  for (const qmx_store_node* node = mt->store ? mt->store->first : nullptr; node && rc == 0; node = node->next) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (qmx_multipart_get(node->tpl, QMX_TEMPLATE_RIDGE, &data, &length) != 0) continue;
    rc = qmx_ridge_part_check(data, length);
  }
  qmx_multitemplate_release(mt);
  return rc;
}

}  // extern "C"
