// The table of operations, the interface version and release names, and the
// operations the interface keeps without content (template ids, sub-rectangles).
#include "fp/build_id.h"
#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_log_printf.h"
#include "fp_ta_algo_log.h"
#include "fp_ta_status.h"

namespace {

const char* const kReleaseNames[] = {"T0F", "T0G", "T1C", "T2C", "T3C11"};

// The build the wrapper's release stands for.
constexpr const char* kBuildDate = "Nov 30 2017";
constexpr const char* kBuildTime = "15:01:49";
constexpr const char* kBranch = "T3C11_marvo_k710_msm8937_android8.0_qsee4.05_64bit_mx2040-11a";

int32_t reservedOperation(void) {
  FP_ALGO_LOG("This Function Should not be called! ");
  return FP_TA_ERR_MISMATCH;
}

// The interface has no template ids: the count comes back unchanged and
// nothing is written.
int32_t getTemplateIds(fp_algo_session_t*, uint32_t*, int32_t count) { return count; }

int32_t getSubrectCount(fp_algo_session_t*) { return 0; }

// No sub-rectangles either: 1 for a usable output, nothing written.
int32_t getSubrect(fp_algo_session_t*, int32_t, void* out) { return out != nullptr ? 1 : 0; }

}  // namespace

uint32_t getIalgorithmVersion(void) { return FP_ALGO_INTERFACE_VERSION; }

const char* fp_algo_release_name(uint32_t version) {
  return version < sizeof kReleaseNames / sizeof kReleaseNames[0] ? kReleaseNames[version] : nullptr;
}

int32_t getIalgorithm(Ialgorithm* table, uint32_t size) {
  if (table == nullptr) return FP_TA_ERR_FAILED;
  // From here on the library's and the wrapper's lines reach the trusted
  // application's log.
  fp_log_set_sink(fp_ta_algo_log_line);
  FP_ALGO_LOG("algo lib BUILD TIME : %s_%s", kBuildDate, kBuildTime);
  FP_ALGO_LOG("algo lib GIT BRANCH : %s", kBranch);
  FP_ALGO_LOG("algo lib COMMIT ID  : %s", FP_BUILD_ID);  // the library is built from this source revision
  table->enrolstart_v2 = enrolstart_v2;
  table->enrolAddImage = enrolAddImage;
  table->enrolFinalize = enrolFinalize;
  table->enrolFinish = enrolFinish;
  table->reservedOperation = reservedOperation;
  table->templateGetPackedSize = templateGetPackedSize;
  table->templatePack = templatePack;
  table->templateUnPack = templateUnPack;
  table->templateDelete = templateDelete;
  table->identifyImage = identifyImage;
  table->getUiFeedBack = getUiFeedBack;
  table->identify_for_enrolment = identify_for_enrolment;
  table->update_template = update_template;
  table->preprocessImage = preprocessImage;
  if (size >= FP_ALGO_BYTES_FOR_QUALITY) {
    table->getImageQuality = getImageQuality;
    table->getTemplateIds = getTemplateIds;
  }
  if (size >= FP_ALGO_BYTES_FOR_PROPERTIES) table->setProperty = setProperty;
  if (size >= FP_ALGO_BYTES_FOR_SUBRECTS) {
    table->getSubrectCount = getSubrectCount;
    table->getSubrect = getSubrect;
  }
  return 0;
}
