// Template packing: the template database stores each finger as an opaque
// byte string, the library works on template objects. A packed template is
// the template's type letter followed by its bytes.
#include <cstring>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_ta_status.h"
#include "qmx_algorithm.h"
#include "qmx_identify_internal.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "ridge_correlate.h"

uint32_t templateGetPackedSize(fp_template_handle handle) {
  FP_ALGO_LOG("[func] templateGetPackedSize()");
  if (handle == nullptr || *handle == nullptr) return 0;
  const uint32_t size = qmx_template_get_size(*handle) + 1;
  FP_ALGO_LOG("------ Packedsize = %d ", static_cast<int32_t>(size));
  return size;
}

int32_t templatePack(fp_template_handle handle, uint8_t* out) {
  if (handle == nullptr || *handle == nullptr || out == nullptr) return FP_TA_ERR_FAILED;
  qmx_template* tpl = *handle;
  const uint32_t type = qmx_template_get_type(tpl);
  const uint32_t n = qmx_template_get_size(tpl);
  FP_ALGO_LOG("[remsk][templatePack]---- type = %d ", static_cast<int32_t>(type));
  out[0] = static_cast<uint8_t>(type);
  if (n != 0) memcpy(out + 1, qmx_template_get_data(tpl), n);
  FP_ALGO_LOG("[remsk][templatePack]---- pack length = %d ", static_cast<int32_t>(n + 1));
  FP_ALGO_LOG("[remsk][templatePack]---- templatePack() ");
  return 0;
}

int32_t templateUnPack(const uint8_t* packed, uint32_t length, fp_template_handle* out) {
  if (packed == nullptr || length == 0 || out == nullptr) return FP_TA_ERR_FAILED;
  FP_ALGO_LOG("unpack length = %d ", static_cast<int32_t>(length));
  FP_ALGO_LOG("[func] templateUnPack() ");
  FP_ALGO_LOG("[remsk][templateUnPack]tplsrc_address = %ld ", reinterpret_cast<long>(packed));
  FP_ALGO_LOG("[remsk][templateUnPack]---- type = %d ", packed[0]);
  FP_ALGO_LOG("[remsk][templateUnPack]tplsrc_address + 1= %ld ", reinterpret_cast<long>(packed + 1));
  auto* handle = static_cast<fp_template_handle>(malloc(sizeof(fp_template_cell)));
  if (handle == nullptr) return FP_TA_ERR_OUT_OF_MEMORY;
  FP_ALGO_LOG("[remsk][templateUnPack]ready to create template ");
  // The template reads the packed bytes in place, read-only: the caller's
  // bytes (a database slot's) are the finger's only copy, so they must stay
  // where they are, unchanged, until the handle is deleted. The library
  // never writes into a read-only template; what it derives from one (an
  // updated multitemplate) comes back in bytes of its own.
  *handle = qmx_template_create_external(packed[0], packed + 1, length - 1);
  if (*handle == nullptr) {
    free(handle);
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  // Identification reads the stored dense ridge images as they are: a
  // finger with a malformed one is refused here, before anything uses it.
  const int checked = qmx_ridge_check_multitemplate(*handle);
  if (checked != 0) {
    qmx_template_release(*handle);
    free(handle);
    return checked == LIB_ERR_NO_MEMORY ? FP_TA_ERR_OUT_OF_MEMORY : FP_ALGO_ERR_BAD_TEMPLATE;
  }
  FP_ALGO_LOG("after pack length = %d ", static_cast<int32_t>(qmx_template_get_size(*handle) + 1));
  *out = handle;
  return 0;
}

namespace {

// Every template identification compares (the main group's), compared with
// itself stage by stage as identification compares a stored template with
// a probe: the match verifier, then the decisions on the features so far.
// A part only a stage's verifier reads (a minutiae card, a fusion
// container) is read here as it would be there. 0, or the first library
// code: identification would end with that code for every probe that
// reaches this finger.
int compare_with_itself(qmx_algorithm* algorithm, const qmx_multitemplate* mt) {
  qmx_context* context = qmx_algorithm_get_context(algorithm);
  const qmx_verifier_model* const* models = qmx_algorithm_get_models(algorithm);
  const qmx_stage_chain* stages = algorithm->stages;
  if (stages == nullptr) return 0;
  auto* item = static_cast<qmx_identify_item*>(malloc(sizeof(qmx_identify_item)));
  if (item == nullptr) return LIB_ERR_NO_MEMORY;
  int rc = 0;
  for (const qmx_store_node* node = qmx_multitemplate_aligned_after(mt, nullptr); node != nullptr && rc == 0;
       node = qmx_multitemplate_aligned_after(mt, node)) {
    memset(item, 0, sizeof *item);
    item->tpl = node->tpl;
    for (const qmx_stage* stage = stages->first; stage != nullptr && rc == 0; stage = stage->next) {
      uint16_t* features = nullptr;
      uint8_t count = 0;
      rc = qmx_identify_match(context, stage, item, node->tpl, &features, &count);
      if (rc == 0) rc = qmx_identify_append(item, features, count);
      const qmx_verifier_model* m1 = nullptr;
      const qmx_verifier_model* m2 = nullptr;
      qmx_identify_stage_models(context, models, stage, &m1, &m2);
      uint16_t score = 0;
      if (rc == 0) rc = qmx_identify_decide(context, stage, item, node->tpl, m1, &score);
      if (rc == 0) rc = qmx_identify_decide(context, stage, item, node->tpl, m2, &score);
      if (stage->flags & QMX_STAGE_FLAG_NO_CARRY) item->feature_count = 0;
    }
    qmx_transform_release(item->match);
  }
  free(item);
  return rc;
}

}  // namespace

int32_t fp_algo_check_template(const uint8_t* packed, uint32_t length, int32_t rows, int32_t cols) {
  fp_template_handle handle = nullptr;
  int32_t rc = templateUnPack(packed, length, &handle);
  if (rc == FP_TA_ERR_FAILED) rc = FP_ALGO_ERR_BAD_TEMPLATE;
  if (rc != 0) return rc;
  // Identification reads the bytes as a multitemplate: ones that are none
  // would fail it for every finger of the group.
  int code = 0;
  qmx_multitemplate* mt = qmx_multitemplate_read(*handle, &code);
  if (mt == nullptr) rc = code == LIB_ERR_NO_MEMORY ? FP_TA_ERR_OUT_OF_MEMORY : FP_ALGO_ERR_BAD_TEMPLATE;
  // And each of its templates as the sensor's algorithm reads them: a part
  // that does not decode would end identification for every finger as well.
  if (mt != nullptr) {
    fp_algo_built built{};
    fp_algo_build(rows, cols, &built);
    fp_algo_option_t row{};
    if (built.algorithm == nullptr) {
      // No algorithm for a sensor the table knows: memory ran out. For one
      // it does not know nothing can be compared, so nothing is judged.
      if (fp_algo_configured_option(rows, cols, &row) == 0) rc = FP_TA_ERR_OUT_OF_MEMORY;
    } else {
      code = compare_with_itself(built.algorithm, mt);
      if (code != 0) rc = code == LIB_ERR_NO_MEMORY ? FP_TA_ERR_OUT_OF_MEMORY : FP_ALGO_ERR_BAD_TEMPLATE;
    }
    fp_algo_unbuild(&built, nullptr, nullptr);
  }
  qmx_multitemplate_release(mt);
  templateDelete(handle);
  return rc;
}

int32_t templateDelete(fp_template_handle handle) {
  if (handle == nullptr) return 0;
  if (*handle != nullptr) {
    qmx_template_release(*handle);
  } else {
    FP_ALGO_LOG("[remsk][templateDelete] -------- enrolled_template is null!  ");
  }
  free(handle);
  FP_ALGO_LOG("func templateDelete() ");
  return 0;
}

uint8_t* fp_algo_packed_place(void* block, uint32_t size) {
  auto* packed = static_cast<fp_algo_packed_block*>(block);
  if (size == UINT32_MAX) return nullptr;
  packed->block = static_cast<uint8_t*>(malloc(size + 1));
  if (packed->block == nullptr) return nullptr;
  packed->size = size + 1;
  packed->block[0] = 'P';
  return packed->block + 1;
}

void fp_algo_packed_release(void* block) {
  auto* packed = static_cast<fp_algo_packed_block*>(block);
  if (packed == nullptr) return;
  if (!packed->handed_over && packed->block != nullptr) {
    memset(packed->block, 0, packed->size);  // a template in clear
    free(packed->block);
  }
  free(packed);
}

int32_t fp_algo_take_packed(fp_template_handle handle, uint8_t** packed, uint32_t* size) {
  if (handle == nullptr || *handle == nullptr || packed == nullptr || size == nullptr) return FP_TA_ERR_FAILED;
  qmx_template* tpl = *handle;
  if (tpl->release != fp_algo_packed_release || qmx_template_get_refcount(tpl) != 1) return FP_TA_ERR_FAILED;
  auto* block = static_cast<fp_algo_packed_block*>(tpl->release_context);
  if (block->handed_over || block->block[0] != qmx_template_get_type(tpl)) return FP_TA_ERR_FAILED;
  block->handed_over = true;
  *packed = block->block;
  *size = block->size;
  return 0;
}
