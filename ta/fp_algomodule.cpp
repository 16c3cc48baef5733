/*
 * The trusted application's bridge to the algorithm wrapper. fp_initAlgAndPPLib fills a table of
 * operations, and most later calls go through it, each checking its slot for null first. All state
 * lives in g_fp_ta_state.algo: the table, the version, at most one enrolment session, the quality
 * record the wrapper writes, and the candidate set (unpacked template handles plus the probe kept
 * from the last match). Enrolment runs fp_startEnroll, then fp_updateEnrolData per frame, then
 * fp_finishEnroll. Identification loads candidates with fp_unpackTemplate, calls
 * fp_identifyImage_identify, may update and repack the matched candidate, and fp_identifyEnd drops
 * it all; sensor geometry comes from fp_algo_set_module_info.
 */
#include "fp_algomodule.h"

#include <cstring>

#include "fp_ta.h"
#include "fp_ta_config.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "mark.h"

#define ALGO_LOG(fmt, ...) FP_LOGT(" fpCoreTA fp_algomodule ", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr uint32_t kVersionBeforeInit = FP_ALGO_VERSION_BEFORE_INIT;

// This module's part of the state (fp_ta_state.h).
uint32_t& g_unused_word = g_fp_ta_state.algo.unused_word;
// References, not copies: these functions and any other code reading g_fp_ta_state see and change
// the same values.
Ialgorithm& g_table = g_fp_ta_state.algo.table;
uint32_t& g_algo_ver = g_fp_ta_state.algo.version;
fp_algo_session_t*& g_session = g_fp_ta_state.algo.session;
int32_t& g_prev_count = g_fp_ta_state.algo.prev_count;
fp_candidate_set_t& g_set = g_fp_ta_state.algo.set;
fp_quality_info& g_quality = g_fp_ta_state.algo.quality;
fp_module_info*& g_info = g_fp_ta_state.algo.info;

// Size must be the whole allocation from fp_ta_malloc so every byte is cleared; null is ignored.
void wipe_free(uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr) return;
  memset(buffer, 0, size);  // it held a template in clear
  fp_ta_free(buffer);
}

// The slot is left null either way, so a second call on it, or on an already empty slot, deletes
// nothing.
void delete_handle(fp_template_handle* slot) {
  if (*slot == nullptr) return;
  if (g_table.templateDelete != nullptr) g_table.templateDelete(*slot);
  *slot = nullptr;
}

// The set is reset as a whole after the handles go, so its count and match index are cleared along
// with them.
void drop_candidates_and_probe() {
  delete_handle(&g_set.probe);
  for (fp_template_handle& h : g_set.handles) delete_handle(&h);
  g_set = fp_candidate_set_t{};
}

// Ends the open session: 0, or the wrapper's non-zero result (the session is
// forgotten either way, as the wrapper has released what it could).
int32_t end_session() {
  if (g_session == nullptr) return 0;
  const int32_t rc = g_table.enrolFinish != nullptr ? g_table.enrolFinish(g_session) : 0;
  g_session = nullptr;
  // fp_updateEnrolData measures progress against this count, so a new session must start it from
  // zero.
  g_prev_count = 0;
  return rc;
}

// Keeps the count within the same bound valid_index uses for slots: -3 becomes 0, anything above
// FP_ALGO_MAX_CANDIDATES becomes that maximum.
int32_t clamp_count(int32_t count) {
  if (count < 0) return 0;
  return count > FP_ALGO_MAX_CANDIDATES ? FP_ALGO_MAX_CANDIDATES : count;
}

bool valid_index(int32_t index) { return index >= 0 && index < FP_ALGO_MAX_CANDIDATES; }

}  // namespace

int32_t fp_initAlgAndPPLib(void) {
  // Zeroing first leaves every slot the wrapper does not fill null, which is what each caller
  // below tests before calling.
  g_table = Ialgorithm{};
  getIalgorithm(&g_table, FP_ALGO_TABLE_BYTES);
  g_algo_ver = getIalgorithmVersion();
  // The version is kept even when refused, so fp_get_algo_version reports what the library
  // returned.
  if (g_algo_ver >= kVersionBeforeInit) {
    ALGO_LOG("getIalgorithmVersion error, g_algo_ver:%d", static_cast<int32_t>(g_algo_ver));
    return FP_TA_ERR_RELEASE;
  }
  // A session left open by an earlier life is ended, not forgotten, and
  // properties set in it end with it: every INIT starts from the
  // configuration, which the HAL sends again after it.
  end_session();
  fp_algo_reset_properties();
  // With the mark map enabled, INIT's result is mark_init's.
  if (fp_config != nullptr && fp_config->mark_map_enable != 0) return mark_init();
  return 0;
}

const char* fp_get_algo_version_name(void) {
  const char* name = fp_algo_release_name(g_algo_ver);
  return name != nullptr ? name : "unknown ver";
}

uint32_t fp_get_algo_version(void) { return g_algo_ver; }

int32_t fp_initCheckTemplateVersion(uint32_t* version) {
  if (version == nullptr) {
    FP_LOG("%s: fp_initCheckTemplateVersion error result", "fp_initCheckTemplateVersion");
    return FP_TA_ERR_BAD_PARAM;
  }
  // The version is in and out: on a mismatch the caller's value is overwritten with the library's
  // and the call still fails.
  if (*version == g_algo_ver) {
    ALGO_LOG("%s: fp_initCheckTemplateVersion match!", "fp_initCheckTemplateVersion");
    return 0;
  }
  *version = g_algo_ver;
  ALGO_LOG("%s: fp_initCheckTemplateVersion result not match", "fp_initCheckTemplateVersion");
  return FP_TA_ERR_BAD_PARAM;
}

int32_t fp_startEnroll(void) {
  // Any open session is finished first; if that fails, no new one starts.
  if (end_session() != 0) return FP_ALGO_ERR_SESSION;
  if (g_info == nullptr || g_table.enrolstart_v2 == nullptr) return FP_ALGO_ERR_ENROL_START;
  g_session = g_table.enrolstart_v2(g_info->working.width, g_info->working.height);
  if (g_session == nullptr) return FP_ALGO_ERR_ENROL_START;
  g_prev_count = 0;
  return 0;
}

int32_t fp_identifyStart(void) { return end_session() != 0 ? FP_ALGO_ERR_SESSION : 0; }

// The steps run in a fixed order: finalize, size, allocate, pack, delete the handle, end the
// session. A failure before the session ends leaves it open for another try or fp_identifyStart.
// On success the caller owns the fp_ta_malloc buffer.
int32_t fp_finishEnroll(template_t* out) {
  if (out == nullptr || g_session == nullptr || g_table.enrolFinalize == nullptr ||
      g_table.templateGetPackedSize == nullptr || g_table.templatePack == nullptr) {
    ALGO_LOG("No memory for template pTpl");
    return FP_ALGO_ERR_ENROL_FINISH;
  }
  fp_template_handle handle = nullptr;
  // A handle may come back even on failure, so it is deleted on this path too.
  if (g_table.enrolFinalize(g_session, &handle) != 0 || handle == nullptr || *handle == nullptr) {
    ALGO_LOG("No memory for template pTpl");
    delete_handle(&handle);
    return FP_ALGO_ERR_ENROL_FINISH;
  }
  const uint32_t size = g_table.templateGetPackedSize(handle);
  auto* packed = static_cast<uint8_t*>(fp_ta_malloc(size));
  if (packed == nullptr) {
    ALGO_LOG("No memory for template pTpl");
    delete_handle(&handle);
    return FP_ALGO_ERR_NO_MEMORY;
  }
  if (g_table.templatePack(handle, packed) != 0) {
    ALGO_LOG("Algo template pack error");
    wipe_free(packed, size);
    delete_handle(&handle);
    return FP_ALGO_ERR_ENROL_FINISH;
  }
  delete_handle(&handle);
  if (end_session() != 0) {
    ALGO_LOG("Algo Enroll finish error");
    wipe_free(packed, size);
    return FP_ALGO_ERR_ENROL_FINISH;
  }
  // Candidates loaded for the duplicate check are no longer needed once the finger is stored.
  drop_candidates_and_probe();
  out->tpl = packed;
  out->size = size;
  return 0;
}

bool fp_enrolComplete(void) {
  if (g_session == nullptr || g_table.getUiFeedBack == nullptr) return false;
  fp_enrol_feedback feedback{};
  if (g_table.getUiFeedBack(g_session, &feedback, sizeof feedback) != 0) return false;
  // The required > 0 test keeps a feedback of zero required and zero accepted from counting as
  // complete.
  return feedback.required > 0 && feedback.accepted >= feedback.required;
}

// Duplicate check during enrolment: with no candidate in slot 0 it returns 0 without asking the
// library.
int32_t fp_identifyImage(vorantis_frame_t* frame, fp_lib_enroll_data_t* data, int32_t count) {
  if (g_set.handles[0] == nullptr || *g_set.handles[0] == nullptr) return 0;
  if (frame == nullptr || data == nullptr || g_table.identify_for_enrolment == nullptr) return FP_TA_ERR_BAD_PARAM;
  count = clamp_count(count);
  int32_t index = -1;
  const int32_t rc = g_table.identify_for_enrolment(frame, g_set.handles, count, &index);
  // The record is written only on a hit. Its quality is whatever the wrapper last stored in
  // g_quality, and current_count is the enrolment's accepted count so far.
  if (index >= 0 && index < count) {
    data->enroll_result = FP_ENROL_STATUS_ALREADY_ENROLLED;
    data->quality = g_quality.quality;
    data->current_count = g_prev_count;
    data->total_count = fp_config != nullptr ? static_cast<int32_t>(fp_config->enr_samples) : 0;
  }
  return rc;
}

int32_t fp_updateEnrolData(fp_lib_enroll_data_t* data, vorantis_frame_t* frame) {
  if (g_session == nullptr || data == nullptr || frame == nullptr || g_table.enrolAddImage == nullptr ||
      g_table.getUiFeedBack == nullptr) {
    return FP_TA_ERR_BAD_PARAM;
  }
  // The return value is the enrolment progress in percent, stored as is.
  data->progress = g_table.enrolAddImage(g_session, frame, &g_quality);
  data->quality = g_quality.quality;
  data->coverage = g_quality.coverage;
  fp_enrol_feedback feedback{};
  g_table.getUiFeedBack(g_session, &feedback, sizeof feedback);
  // The image counts as rejected when the accepted count did not grow: prev 3, accepted 3 is a
  // failure. A NONE status is turned into NO_FEEDBACK so that a rejected image never reads as a
  // success.
  if (feedback.accepted <= g_prev_count) {
    ALGO_LOG("Enrol failed! cur_cnt:%d, last_cnt:%d, event_:%d", feedback.accepted, g_prev_count,
             feedback.last_status);
    data->enroll_result =
        feedback.last_status != FP_ENROL_STATUS_NONE ? feedback.last_status : FP_ENROL_STATUS_NO_FEEDBACK;
  } else {
    data->enroll_result = FP_ENROL_STATUS_NONE;
  }
  data->current_count = feedback.accepted;
  data->total_count = feedback.required;
  // Updated on both paths so the next frame is judged against this one.
  g_prev_count = feedback.accepted;
  return 0;
}

int32_t fp_identifyImage_identify(vorantis_frame_t* frame, fp_lib_identify_data_t* data, int32_t count) {
  // A count below 1 is only logged: with a frame and record present, identification still runs
  // with count 0.
  if (frame == nullptr || data == nullptr || count < 1) {
    FP_LOG("fp_identifyImage_identify input error! size: %d\\n", count);
    if (frame == nullptr || data == nullptr) return 0;
  }
  count = clamp_count(count);
  // A probe still held from an earlier match goes before a new one comes.
  delete_handle(&g_set.probe);
  int32_t index = -1;
  int32_t score = 0;
  fp_template_handle matched = nullptr;
  int32_t verdict = 0;
  if (g_table.identifyImage != nullptr) {
    verdict =
        g_table.identifyImage(frame, g_set.handles, count, &index, &score, &g_quality, &g_unused_word, &matched);
  }
  // Index -1 in the set makes a later pack, take or update find no match.
  if (verdict < 0) {
    // The library failed (no memory): an error for the caller, never a miss
    // that would count towards a lock-out.
    ALGO_LOG("identification failed: %d", verdict);
    delete_handle(&matched);
    g_set.count = count;
    g_set.index = -1;
    g_set.index_copy = -1;
    return verdict;
  }
  data->coverage = g_quality.coverage;
  data->quality = g_quality.quality;
  data->index = index;
  data->score = score;
  g_set.count = count;
  g_set.index = index;
  g_set.index_copy = index;
  if (index >= 0 && index < count) {
    data->result = FP_IDENTIFY_MATCH;
    // The reported score replaces the wrapper's with the mean of the rating: coverage 80 and
    // quality 60 give 70.
    data->score = (g_quality.coverage + g_quality.quality) / 2;
    // The set now owns the matched probe until fp_identifyEnd, a new identification or deletion of
    // the matched candidate; fp_identifyUpdateTemplate reads it.
    g_set.probe = matched;
  } else {
    data->result = FP_IDENTIFY_NO_MATCH;
    delete_handle(&matched);
  }
  return 0;
}

int32_t fp_identifyEnd(void) {
  drop_candidates_and_probe();
  return 0;
}

// Packs the candidate of the last match, so it fails unless a match set g_set.index in range.
int32_t fp_packTemplate(template_t* out) {
  const int32_t index = g_set.index;
  if (out == nullptr || !valid_index(index) || g_set.handles[index] == nullptr || *g_set.handles[index] == nullptr ||
      g_table.templateGetPackedSize == nullptr || g_table.templatePack == nullptr) {
    ALGO_LOG("templatePack error!\\n");
    return FP_ALGO_ERR_PACK;
  }
  const uint32_t size = g_table.templateGetPackedSize(g_set.handles[index]);
  auto* packed = static_cast<uint8_t*>(fp_ta_malloc(size));
  if (packed == nullptr) {
    ALGO_LOG("template_t->tpl is NULL\\n");
    return FP_ALGO_ERR_NO_MEMORY;
  }
  if (g_table.templatePack(g_set.handles[index], packed) != 0) {
    ALGO_LOG("templatePack error!\\n");
    wipe_free(packed, size);
    return FP_ALGO_ERR_PACK;
  }
  out->tpl = packed;
  out->size = size;
  return 0;
}

int32_t fp_takePackedTemplate(template_t* out) {
  const int32_t index = g_set.index;
  // An updated candidate's bytes are already a packed template: they are
  // handed over rather than copied, and the candidate goes on reading them
  // where the caller keeps them.
  if (out != nullptr && valid_index(index) && g_set.handles[index] != nullptr &&
      fp_algo_take_packed(g_set.handles[index], &out->tpl, &out->size) == 0) {
    return 0;
  }
  // When the candidate's bytes cannot be handed over, a packed copy is made instead.
  return fp_packTemplate(out);
}

// index is in and out: the slot is emptied first, an empty template leaves it empty and index
// unchanged, and a successful unpack advances it (slot 2 filled, index 3) so that repeated calls
// fill slots in order. The caller's bytes must outlive the handle, which reads them in place.
int32_t fp_unpackTemplate(const template_t* tmpl, int32_t* index) {
  if (index == nullptr || !valid_index(*index)) return FP_TA_ERR_BAD_PARAM;
  delete_handle(&g_set.handles[*index]);
  if (tmpl == nullptr || tmpl->tpl == nullptr || tmpl->size == 0) return 0;
  if (g_table.templateUnPack == nullptr) return FP_TA_ERR_BAD_PARAM;
  const int32_t rc = g_table.templateUnPack(tmpl->tpl, tmpl->size, &g_set.handles[*index]);
  if (rc == 0) ++*index;
  return rc;
}

int32_t fp_checkTemplate(const template_t* tmpl) {
  if (tmpl == nullptr || tmpl->tpl == nullptr || tmpl->size == 0) return FP_ALGO_ERR_BAD_TEMPLATE;
  // Before INIT has filled the table there is no algorithm to ask.
  if (g_table.templateUnPack == nullptr || g_info == nullptr) return 0;
  return fp_algo_check_template(tmpl->tpl, tmpl->size, g_info->working.width, g_info->working.height);
}

int32_t fp_reloadTemplate(const template_t* tmpl, int32_t index) {
  if (!valid_index(index) || tmpl == nullptr || tmpl->tpl == nullptr || tmpl->size == 0 ||
      g_table.templateUnPack == nullptr) {
    return FP_TA_ERR_BAD_PARAM;
  }
  fp_template_handle fresh = nullptr;
  // Unpacking into a fresh handle first means a failed reload keeps the old candidate in its slot.
  const int32_t rc = g_table.templateUnPack(tmpl->tpl, tmpl->size, &fresh);
  if (rc != 0) return rc;
  delete_handle(&g_set.handles[index]);
  g_set.handles[index] = fresh;
  return 0;
}

int32_t fp_deleteTemplate(int32_t index) {
  if (!valid_index(index)) return FP_TA_ERR_BAD_PARAM;
  delete_handle(&g_set.handles[index]);
  // The last match was made against this candidate: once it is gone, that
  // match updates nothing (candidates loaded later in its place may be
  // other fingers, whose slots it must not be written to).
  if (index == g_set.index) {
    delete_handle(&g_set.probe);
    g_set.index = -1;
    g_set.index_copy = -1;
  }
  return 0;
}

// *updated is 1 when the candidate was replaced, 0 when it stays, 0xFF for any other result. The
// call itself always returns 0. It uses the probe, count and index from the last identification,
// and the raw frame from the module info.
int32_t fp_identifyUpdateTemplate(void*, uint8_t* updated) {
  int32_t rc = FP_TA_ERR_FAILED;
  if (g_table.update_template != nullptr) {
    uint16_t score = 0;
    rc = g_table.update_template(g_info != nullptr ? &g_info->raw : nullptr, g_set.probe, g_set.handles,
                                 g_set.count, g_set.index, &score);
  }
  if (updated != nullptr) *updated = rc == 1 ? 1 : rc == 0 ? 0 : 0xFF;
  return 0;
}

int32_t fp_get_image_quality(vorantis_frame_t* frame, fp_quality_info* quality) {
  if (g_table.getImageQuality == nullptr) return FP_TA_ERR_BAD_PARAM;
  // The session may be null outside enrolment; the wrapper receives it as is.
  return g_table.getImageQuality(g_session, frame, quality);
}

int32_t fp_preprocessImage(uint8_t* pixels) {
  if (g_info != nullptr && g_table.preprocessImage != nullptr) {
    // The buffer is preprocessed in place; the result is 0 even when nothing ran.
    g_table.preprocessImage(pixels, g_info->working.width, g_info->working.height);
  }
  return 0;
}

int32_t fp_getTemplateIds(uint32_t* out, int32_t count) {
  // Without the slot, count comes back unchanged.
  return g_table.getTemplateIds != nullptr ? g_table.getTemplateIds(g_session, out, count) : count;
}

int32_t fp_setAlgoProperty(uint32_t tag, int32_t value) {
  return g_table.setProperty != nullptr ? g_table.setProperty(tag, value) : FP_TA_ERR_FAILED;
}

int32_t fp_getConfiguredEnrolment(int32_t* samples, int32_t* capacity) {
  // These are the configured values without setProperty's overrides, so they can differ from what
  // a running enrolment uses.
  fp_algo_option_t option{};
  if (g_info == nullptr || samples == nullptr || capacity == nullptr ||
      fp_algo_configured_option(g_info->working.width, g_info->working.height, &option) != 0) {
    return FP_TA_ERR_FAILED;
  }
  *samples = option.enr_samples;
  *capacity = option.mt_size;
  return 0;
}

int32_t fp_getSubrect(int32_t index, void* out) {
  // Without the slot, 0 is returned, the same as with no subrects.
  return g_table.getSubrect != nullptr ? g_table.getSubrect(g_session, index, out) : 0;
}

int32_t fp_getSubrectCount(void) {
  return g_table.getSubrectCount != nullptr ? g_table.getSubrectCount(g_session) : 0;
}

// Until this is set, enrolment start, preprocessing, template checks and configured-enrolment
// queries have no geometry and fail or do nothing.
void fp_algo_set_module_info(fp_module_info* info) { g_info = info; }
fp_quality_info* fp_algo_quality_record(void) { return &g_quality; }
const fp_candidate_set_t* fp_algo_candidate_set(void) { return &g_set; }
fp_algo_session_t* fp_algo_session(void) { return g_session; }
