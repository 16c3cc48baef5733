// Context and lifecycle: INIT brings up, in a fixed order, everything the
// other commands stand on (module, configuration, algorithm interface,
// sensor, context with an empty database, token key); DEINIT takes it down
// again. The state the handlers share between commands lives here too.
#include <cstring>

#include "fp/build_id.h"
#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp_algomodule.h"
#include "fp_db.h"
#include "fp_sensormodule.h"
#include "fp_ta.h"
#include "fp_ta_cmds.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_hw_auth.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "mark.h"

#define FP_TAG "fp_ta "

namespace {

const char kTaVersion[] = "TA-V1.2.0-Dec 29 2017 15:59:48";
const char kDriverVersion[] = "DR-V1.0.1_1018";
constexpr uint32_t kAuthenticatorVersion = 0x0415;
const char kAlgoRelease[] = "T3C11";

// Module fp_ta's part of the state (fp_ta_state.h).
fp_module_info*& g_module_info = g_fp_ta_state.module_info;
int32_t (&g_slot_map)[FP_DB_MAX_FINGERS] = g_fp_ta_state.slot_map;
uint32_t& g_templates_stale = g_fp_ta_state.templates_stale;
int32_t& g_last_matched_slot = g_fp_ta_state.last_matched_slot;
uint64_t& g_split_offset = g_fp_ta_state.split_offset;
// Set once the algorithm interface is filled and its release checked.
bool& g_algo_ready = g_fp_ta_state.algo_ready;

uint8_t* reply_bytes(uint32_t* reply) { return reinterpret_cast<uint8_t*>(reply); }

// Copies a string into a zero-filled field, always leaving a terminating zero.
void put_text(uint8_t* field, uint32_t size, const char* text) {
  memset(field, 0, size);
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
}

// INIT's steps in order; a failing step ends INIT and leaves what earlier
// steps set up for DEINIT to take down.
int32_t init_steps(void) {
  // A second INIT would allocate a second module info (losing the first) and
  // reopen the sensor under the commands that use it.
  if (g_module_info != nullptr) {
    FP_LOGT(FP_TAG, "%s: already initialised, DEINIT first", "fp_ta_init");
    return FP_TA_ERR_CONFIG_EXISTS;
  }
  auto* info = static_cast<fp_module_info*>(fp_ta_malloc(sizeof(fp_module_info)));
  if (info == nullptr) return FP_TA_ERR_NO_MEMORY;
  memset(info, 0, sizeof *info);
  g_module_info = info;
  if (fp_module_info_init(info) != 0) return FP_TA_ERR_SENSOR;
  // The frames are handed out by the image commands before any capture:
  // they must not carry what the heap held before.
  memset(info->raw.pixels, 0, static_cast<size_t>(info->raw.capacity));
  memset(info->working.pixels, 0, static_cast<size_t>(info->working.capacity));
  fp_algo_set_module_info(info);
  int32_t rc = fp_ta_config_init(info->hw_id);
  if (rc != 0) return rc;
  rc = fp_initAlgAndPPLib();
  // Unless the library was refused before it was touched, any session an
  // earlier life left open has ended.
  if (rc != FP_TA_ERR_RELEASE) g_fp_ta_state.open_session = fp_ta_session::idle;
  if (rc != 0) {
    FP_LOGT(FP_TAG, "fp_initAlgAndPPLib fail!,ret:%d", static_cast<int>(rc));
    return rc;
  }
  const char* release = fp_get_algo_version_name();
  if (strcmp(release, kAlgoRelease) != 0) {
    FP_LOGT(FP_TAG, "algo ver check failed.  build: %s,  read from algo lib:%s", kAlgoRelease, release);
    return FP_TA_ERR_RELEASE;
  }
  g_algo_ready = true;
  rc = fp_sensormodule_open();
  if (rc != 0) return rc;

  fp_ta_context* context = fp_ta_get_context();
  if (context->user_db != nullptr) fp_db_destroy(&context->user_db);
  memset(context, 0, sizeof *context);
  context->active_gid = ~0u;
  context->last_capture_time = ~0ull;
  if (fp_db_create(&context->user_db, nullptr, 0) != 0) {
    FP_LOGT(FP_TAG, "%s fp_db_create failed", "fp_ta_init");
    return FP_TA_ERR_NO_MEMORY;
  }
  rc = fp_ta_hw_auth_init();
  g_last_matched_slot = -1;
  // Whatever the frames held before INIT is no capture of this session's.
  fp_ta_frame_placed(false);
  return rc;
}

}  // namespace

int32_t& candidate_size = g_fp_ta_state.candidate_size;

fp_module_info* fp_ta_get_module_info(void) { return g_module_info; }
int32_t* fp_ta_slot_map(void) { return g_slot_map; }
uint32_t fp_ta_templates_stale(void) { return g_templates_stale; }
void fp_ta_set_templates_stale(void) { g_templates_stale = 1; }
void fp_ta_clear_templates_stale(void) { g_templates_stale = 0; }
int32_t* fp_ta_last_matched_slot(void) { return &g_last_matched_slot; }
uint64_t* fp_ta_split_offset(void) { return &g_split_offset; }

void fp_ta_frame_placed(bool captured) {
  fp_ta_frame_origin& frame = g_fp_ta_state.frame;
  ++frame.serial;
  frame.captured = captured;
}

void fp_ta_reply_begin(uint32_t* reply, uint32_t id, uint32_t* reply_length, uint32_t length) {
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_word, word), FP_REPLY_WORD(id));
  *reply_length = length;
}

int32_t fp_ta_require(uint32_t needs) {
  int32_t rc = 0;
  if ((needs & FP_TA_NEED_MODULE) != 0 && (g_module_info == nullptr || fp_sensormodule_device() == nullptr)) {
    rc = FP_TA_ERR_SENSOR;
  } else if ((needs & FP_TA_NEED_CONFIG) != 0 && fp_config == nullptr) {
    rc = FP_TA_ERR_SENSOR;
  } else if ((needs & FP_TA_NEED_ALGO) != 0 && !g_algo_ready) {
    rc = FP_TA_ERR_SENSOR;
  } else if ((needs & FP_TA_NEED_DB) != 0 && fp_ta_get_context()->user_db == nullptr) {
    rc = FP_TA_ERR_BAD_PARAM;
  }
  if (rc != 0) FP_LOGT(FP_TAG, "not initialised (needs 0x%x): %d", needs, static_cast<int>(rc));
  return rc;
}

void fp_ta_delete_candidates(void) {
  for (int32_t i = 0; i < candidate_size; ++i) {
    int32_t rc = fp_deleteTemplate(i);
    if (rc != 0) {
      FP_LOGT(FP_TAG, "fp_deleteTemplate error, candidate_size[%d] tzresult[%d]", static_cast<int>(candidate_size),
              static_cast<int>(rc));
      break;
    }
  }
  candidate_size = 0;
  g_templates_stale = 1;
}

FP_TA_HANDLER(fp_ta_init) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_INIT, reply_length, sizeof(fp_rsp_word));
  int32_t rc = init_steps();
  // Whatever INIT reached, the sensor's clock is off until the next transfer.
  fp_sensormodule_spi_clk_disable();
  return rc;
}

const char* fp_ta_session_name(fp_ta_session session) {
  switch (session) {
    case fp_ta_session::idle: return "idle";
    case fp_ta_session::enrolling: return "enrolling";
    case fp_ta_session::authenticating: return "authenticating";
  }
  return "unknown";
}

FP_TA_HANDLER(fp_ta_exit) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_DEINIT, reply_length, sizeof(fp_rsp_word));
  fp_ta_teardown();
  return 0;
}

void fp_ta_teardown(void) {
  // Each step copes with what a failed INIT (or an earlier DEINIT) left. An
  // open enrolment, the candidates and the probe of the last match end here,
  // not at the next INIT.
  fp_identifyStart();
  fp_identifyEnd();
  fp_ta_delete_candidates();
  g_fp_ta_state.open_session = fp_ta_session::idle;
  fp_algo_set_module_info(nullptr);
  fp_module_info_deinit(g_module_info);
  fp_ta_free(g_module_info);
  g_module_info = nullptr;
  fp_ta_config_deinit();
  int32_t rc = fp_db_destroy(&fp_ta_get_context()->user_db);
  if (rc != 0) FP_LOGT(FP_TAG, "%s fp_db_destroy failed %i", "fp_ta_exit", static_cast<int>(rc));
  fp_ta_block_reset();
  g_split_offset = 0;
  g_algo_ready = false;
  fp_sensormodule_spi_clk_disable();
}

FP_TA_HANDLER(process_set_active_group) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_SET_ACTIVE_GROUP, reply_length, sizeof(fp_rsp_word));
  fp_ta_get_context()->active_gid = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_set_active_group, gid));
  return 0;
}

namespace {

// A stored finger whose template the algorithm cannot use is dropped alone,
// its id logged: the group's other fingers still authenticate, and the
// answer (-507, as for a lost database) tells the framework a finger was
// lost rather than leaving it a finger that silently never matches. The
// group's next store no longer holds it. A check that ran out of memory
// drops nothing and is the answer.
int32_t drop_damaged_fingers(fp_ta_context* context) {
  uint32_t indices[FP_DB_MAX_FINGERS] = {};
  template_t records[FP_DB_MAX_FINGERS] = {};
  uint32_t count = 0;
  if (fp_db_get_indices(context->user_db, context->active_gid, indices, FP_DB_MAX_FINGERS, &count) != 0 ||
      count == 0 || fp_db_get_templates(context->user_db, context->active_gid, indices, count, records) != 0) {
    return 0;
  }
  int32_t result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t checked = fp_checkTemplate(&records[i]);
    if (checked == 0) continue;
    if (checked != FP_ALGO_ERR_BAD_TEMPLATE) {
      if (result == 0) result = checked == FP_TA_ERR_OUT_OF_MEMORY ? FP_TA_ERR_NO_MEMORY : checked;
      continue;
    }
    uint32_t finger_id = 0;
    fp_ta_slot_finger_id(indices[i], &finger_id, nullptr);
    FP_LOGT(FP_TAG, "gid %u: the template of finger %u (slot %u) is damaged: dropped",
            static_cast<unsigned>(context->active_gid), static_cast<unsigned>(finger_id),
            static_cast<unsigned>(indices[i]));
    fp_db_remove_template(context->user_db, context->active_gid, indices[i]);
    if (result == 0) result = FP_TA_ERR_STORE;
  }
  return result;
}

}  // namespace

FP_TA_HANDLER(process_load_template) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_LOAD_TEMPLATE, reply_length, sizeof(fp_rsp_result));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG);
  if (rc != 0) return rc;
  fp_ta_context* context = fp_ta_get_context();
  rc = fp_db_load(context, context->active_gid);
  if (rc == 0 && context->user_db != nullptr) rc = drop_damaged_fingers(context);
  if (fp_config->mark_map_enable != 0) fp_load_mark_data_from_file(context, context->active_gid);
  fp_ta_delete_candidates();
  return rc;
}

FP_TA_HANDLER(process_ta_config) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_TA_CONFIG, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_CONFIG);
  if (rc != 0) return rc;
  const uint32_t same_finger = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_ta_feature_config, enrol_same_finger_detect));
  const uint32_t same_area = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_ta_feature_config, enrol_same_area_detect));
  // Each word is a switch; anything else changes nothing.
  if (same_finger > 1 || same_area > 1) {
    FP_LOGT(FP_TAG, "%s: words %u, %u are no switches, refused", "process_ta_config", same_finger, same_area);
    return FP_TA_ERR_BAD_PARAM;
  }
  // Without the same-area check one area fills a whole enrolment: only the
  // factory image lets it off. The same-finger check is the HAL's own choice
  // (its configuration switches it off at every start, and a finger enrolled
  // twice still needs every touch of an enrolment), so both images take it.
  const bool area_off = same_area == 0 && fp_config->enrol_same_area_detect != 0;
  if (area_off && !fp_ta_factory_build()) {
    FP_LOGT(FP_TAG, "%s: same-area check off (%u, %u), factory image only", "process_ta_config", same_finger,
            same_area);
    return FP_TA_ERR_UNKNOWN_CMD;
  }
  fp_config->enrol_same_finger_detect = same_finger;
  fp_config->enrol_same_area_detect = same_area;
  return 0;
}

FP_TA_HANDLER(process_get_version) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_VERSION, reply_length, sizeof(fp_rsp_get_version));
  put_text(reply_bytes(reply) + FP_FIELD_AT(fp_rsp_get_version, ta_version), FP_RSP_VERSION_BYTES, kTaVersion);
  put_text(reply_bytes(reply) + FP_FIELD_AT(fp_rsp_get_version, driver_version), FP_RSP_VERSION_BYTES,
           kDriverVersion);
  return 0;
}

FP_TA_HANDLER(process_get_tee_info) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_TEE_INFO, reply_length, sizeof(fp_tee_info));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG | FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_tee_info, revision), g_module_info->revision);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_tee_info, hw_id), g_module_info->hw_id);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_tee_info, tee_storage), 1);  // templates are kept in secure storage
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_tee_info, hw_auth), 1);      // hardware authentication tokens are issued
  put_text(reply_bytes(reply) + FP_FIELD_AT(fp_tee_info, config_name), FP_TEE_INFO_TEXT_BYTES, fp_config->config_name);
  put_text(reply_bytes(reply) + FP_FIELD_AT(fp_tee_info, algo_version), FP_TEE_INFO_TEXT_BYTES,
           fp_get_algo_version_name());
  put_text(reply_bytes(reply) + FP_FIELD_AT(fp_tee_info, build_id), FP_TEE_INFO_TEXT_BYTES, FP_BUILD_ID);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_tee_info, enrol_same_finger_detect), fp_config->enrol_same_finger_detect);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_tee_info, enrol_same_area_detect), fp_config->enrol_same_area_detect);
  return 0;
}

FP_TA_HANDLER(process_get_authenticator_version) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_AUTHENTICATOR_VERSION, reply_length,
                    sizeof(fp_rsp_get_authenticator_version));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_authenticator_version, version), kAuthenticatorVersion);
  return 0;
}

FP_TA_HANDLER(process_set_auth_token_key) {
  constexpr uint32_t key_at = sizeof(fp_cmd_set_auth_token_key);
  fp_ta_reply_begin(reply, TCI_FP_CMD_SET_AUTH_TOKEN_KEY, reply_length, sizeof(fp_rsp_result));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_result, result), 0);
  uint32_t length = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_set_auth_token_key, key_length));
  // The key must fit the wrapped-key buffer and lie inside the request.
  if (length > FP_HW_AUTH_WRAPPED_KEY_BYTES || length > fp_ta_cmd_request_room() - key_at) {
    FP_LOGT(FP_TAG, "%s: key length %u refused", "process_set_auth_token_key", length);
    return FP_TA_ERR_BAD_PARAM;
  }
  fp_hw_auth_wrapped_key* wrapped = fp_ta_hw_auth_wrapped_key();
  wrapped->length = length;
  memcpy(wrapped->data, reinterpret_cast<const uint8_t*>(cmd) + key_at, length);
  return 0;
}
