// The proxy's start-up and teardown, and its operations on groups,
// templates, enrolment and authentication.
#include "fpTa_entryproxy.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "fp/fp_cmd.h"
#include "fpTa_commandprocessor.h"
#include "fpTestIntfTaImpl.h"
#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_new.h"
#include "fp_tee_qsee.h"
#include "jni_util.h"

namespace {

// The store interval is measured on the clock of the HAL's timers.
int64_t wall_clock_us() {
  // Converts the timer's timeval to microseconds: tv_sec 5 and tv_usec 250000 give 5250000. The
  // throttle stores this single number so that it fits one field.
  struct timeval now = ca_timer_start(nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Reverses wall_clock_us: 5250000 splits into 5 s and 250000 us. This lets a stored start time be
// handed back to ca_timer_end, which measures against a timeval.
struct timeval to_timeval(int64_t us) {
  struct timeval t;
  t.tv_sec = static_cast<time_t>(us / 1000000);
  t.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// fpTaProxy

fpTaProxy::~fpTaProxy() = default;

// This base version sends nothing. It only reports 0 when initialised and FP_HAL_NOT_DONE
// otherwise; fpTaEntryProxy overrides it to really send a command.
int32_t fpTaProxy::post_enroll() {
  if (initialized_) return 0;
  FP_LOGE("error fpTaProxy is not inited");
  return FP_HAL_NOT_DONE;
}

// Reads the atomic stop flag. enroll_img and authenticate test it before sending, so a cancel set
// while a command is in flight is only seen on the next call.
bool fpTaProxy::get_stop_status() { return stop_.load(); }

bool fpTaProxy::get_init_status() { return initialized_; }

// ---------------------------------------------------------------------------
// Construction and teardown

void* fpTaEntryProxy::operator new(size_t size) noexcept { return fp_malloc(size); }

// Pairs with the class's operator new so that the memory of every proxy both comes from fp_malloc
// and goes back through fp_free.
void fpTaEntryProxy::operator delete(void* p) noexcept { fp_free(p); }

// Fetches the encapsulated key from keymaster and sends it as SET_AUTH_TOKEN_KEY. Only a failed
// fetch (FP_HAL_UNAVAILABLE), a null processor (FP_HAL_NO_MEMORY), a failed build or a failed send
// make it non-zero. The reply word is only logged, never checked.
int32_t qsee_set_auth_token_key(fpTaCmdProcessor* processor) {
  FP_LOGD("fpTa_entryproxy %s invoked", "int32_t fpTaEntryProxy::qsee_set_auth_token_key()");
  uint8_t* key = nullptr;
  uint32_t key_length = 0;
  int rc = fp_qsee_km_get_encapsulated_key(&key, &key_length);
  if (rc != 0) {
    FP_LOGE("fpTa_entryproxy can not get auth token from keymaster, %d\n", rc);
    return FP_HAL_UNAVAILABLE;
  }
  // A null processor yields FP_HAL_NO_MEMORY here, so a result of 0 below proves that processor is
  // non-null before it is dereferenced.
  int32_t result = processor != nullptr
                       ? processor->constructSetAuthTokenKeyCmd(key, static_cast<int32_t>(key_length))
                       : FP_HAL_NO_MEMORY;
  if (result == 0) {
    if (processor->sendCmd() != 0) {
      FP_LOGE("fpTa_entryproxy SEND QSEE SET AUTH TOKEN KEY CMD failed");
      result = FP_HAL_IO_ERROR;
    } else {
      uint32_t word = 0;
      processor->process_one_par_rsp(&word);
      FP_LOGI("fpTa_entryproxy SET AUTH TOKEN KEY, result = %d", static_cast<int32_t>(word));
    }
  }
  // Once the fetch has succeeded, the key is released on every path, whether or not the command
  // was built or sent.
  fp_qsee_km_release_encapsulated_key(key);
  return result;
}

// Start-up runs in a fixed order: processor, device, IOCtrlInit, GPIO reset, session open, auth
// token key, INIT. Any failure returns early with initialized_ still false, so every operation
// gated by not_inited refuses. Without a link, the process's session and the proxy's own throttle
// are used.
fpTaEntryProxy::fpTaEntryProxy(fpTacImpl* owner, fpTaLink* link)
    : fpTaProxy(owner),
      transport_(link != nullptr ? &link->transport : &fpQseeSession::process()),
      throttle_(link != nullptr ? &link->store_throttle : &own_throttle_) {
  FP_LOGD("fpTa_entryproxy fpTaEntryProxy constructor invoked");
  processor_ = fp_new<fpTaCmdProcessor>(transport_);
  // The device is only built when the processor exists, so one failed allocation leaves both
  // checked at once.
  device_ = processor_ != nullptr ? fp_new<fpGpioHal>(this) : nullptr;
  if (processor_ == nullptr || device_ == nullptr) {
    FP_LOGE("fpTa_entryproxy malloc error!!!");
    return;
  }
  if (device_->IOCtrlInit() != 0) {
    FP_LOGE("fpTa_entryproxy  IOCtrlInit Error!!!!!!!!");
    device_->Remove();
    return;
  }
  device_->ChipGpioReset();
  // This is set before open is tried. The destructor also checks is_open, so a session that failed
  // to open is neither sent DEINIT nor closed.
  session_opened_ = true;
  if (transport_->open() != 0) {
    device_->Remove();
    return;
  }
  if (qsee_set_auth_token_key(processor_) != 0) {
    FP_LOGE("fpTa_entryproxy qsee set auth token key error");
    device_->Remove();
    return;
  }
  int32_t rc = send_no_payload(TCI_FP_CMD_INIT);
  if (rc != 0) {
    FP_LOGE("fpTa_entryproxy send TCI_FP_CMD_INIT Error:%d!!!!!!!!", rc);
    device_->Remove();
    return;
  }
  // initialized_ becomes true only after INIT succeeds, and the init hook runs only then.
  initialized_ = true;
  if (fp_global_env.hooks.on_fp_init != nullptr) fp_global_env.hooks.on_fp_init(this);
  device_->DisableSPICLK();
  // These stay 0 until print_system_info fills chip_revision_ and open_hal may set sensor_16bit_.
  chip_revision_ = 0;
  sensor_16bit_ = 0;
}

// DEINIT must go out before the processor is deleted, because only the processor can build and
// send it. The session is closed after that, and the device is deleted last.
fpTaEntryProxy::~fpTaEntryProxy() {
  FP_LOGD("fpTa_entryproxy fpTaEntryProxy destructor invoked");
  // DEINIT only reaches a session this proxy started; without one there is
  // nobody to tell.
  if (processor_ != nullptr && session_opened_ && transport_->is_open()) {
    send_no_payload(TCI_FP_CMD_DEINIT);
  }
  fp_delete(processor_);
  processor_ = nullptr;
  if (session_opened_ && transport_->is_open()) transport_->close();
  fp_delete(device_);
  device_ = nullptr;
  // The test interface is handed out again on every ask, so it lives as long
  // as this proxy: a tool service that ends, or a second one, only drops its
  // pointer.
  delete test_intf_;
  test_intf_ = nullptr;
}

// The class's operator new is noexcept, so a failed fp_malloc makes the new-expression yield
// nullptr without running the constructor. Callers must test the returned pointer.
fpTaProxy* create_ta_proxy(fpTacImpl* owner, fpTaLink* link) {
  fpTaEntryProxy* proxy = new fpTaEntryProxy(owner, link);
  if (proxy == nullptr) FP_LOGE("fpTa_entryproxy malloc error!!!");
  return proxy;
}

// ---------------------------------------------------------------------------
// Helpers

bool fpTaEntryProxy::not_inited() const {
  // Each refusal is logged, so every gated operation leaves a trace when the proxy never
  // initialised.
  if (initialized_) return false;
  FP_LOGE("error fpTaProxy is not inited");
  return true;
}

int32_t fpTaEntryProxy::send_no_payload(int32_t id) {
  // A missing processor gives FP_HAL_FAILED instead of a null dereference. This also serves the
  // destructor, which may run after a failed start-up.
  return processor_ != nullptr ? processor_->send_cmd_no_payload(id) : FP_HAL_FAILED;
}

int32_t fpTaEntryProxy::send_one(int32_t id, int32_t value) {
  return processor_ != nullptr ? processor_->send_cmd_one_par(id, value) : FP_HAL_FAILED;
}

// ---------------------------------------------------------------------------
// Opening and the build-identifier check

int32_t fpTaEntryProxy::get_screen_status() {
  // Without a device the status is -1.
  int32_t state = device_ != nullptr ? device_->get_screen_status() : -1;
  FP_LOGD("fpTa_entryproxy get_screen_status result:%d", state);
  return state;
}

// On an uninitialised proxy this returns 0, not FP_PROXY_DEVICE_ID. Otherwise it reads the
// version, sets the pixel width and sends the feature configuration. It returns FP_PROXY_DEVICE_ID
// whatever TA_CONFIG's outcome is.
int32_t fpTaEntryProxy::open_hal() {
  FP_LOGD("fpTa_entryproxy  open_hal invoked");
  if (!initialized_) {
    FP_LOGD("open_hal but initilized is false");
    return 0;
  }
  // The version reply is parsed only when the send succeeded; otherwise the reply buffer could
  // hold an older command's reply.
  if (send_no_payload(TCI_FP_CMD_GET_VERSION) == 0) processor_->processGetVersionRsp();
  int32_t bits = hal_configuration(FP_PROPERTY_IMG_BIT_WIDTH, 0);
  // Only a configured width of exactly 16 switches to 16-bit. Any other value leaves the
  // constructor's 0, which means 8 bits per pixel.
  if (bits == 16) sensor_16bit_ = 1;
  FP_LOGD("fpTa_entryproxy  sensor_img_bit_width:%d bits per pixel", sensor_16bit_ != 0 ? 16 : 8);
  int32_t area = 0;
  int32_t same_finger = 0;
  int32_t type = 0;
  // The hooks are optional. A missing hook leaves its value 0, which turns the matching feature
  // off.
  if (fp_global_env.hooks.on_enroll_finger_same_area != nullptr) fp_global_env.hooks.on_enroll_finger_same_area(&area);
  if (fp_global_env.hooks.on_enroll_duplicate != nullptr) fp_global_env.hooks.on_enroll_duplicate(&same_finger, &type);
  // Each non-zero hook value becomes flag 1. For example, same_finger 3 and area 0 send the flags
  // 1 and 0.
  fp_cmd_ta_feature_config config{TCI_FP_CMD_TA_CONFIG, same_finger != 0 ? 1u : 0u, area != 0 ? 1u : 0u};
  if (processor_->construct_ta_feature_config_cmd(&config) != 0) {
    FP_LOGE("fpTa_entryproxy construct_ta_feature_config_cmd error");
  } else {
    // The trusted application's features are a wish: an older one that
    // does not know them still serves the rest.
    processor_->sendCmd();
  }
  FP_LOGD("fpTa_entryproxy  configure ta:enrol_same_finger_detect=%d,enrol_same_area_detect=%d", same_finger, area);
  return FP_PROXY_DEVICE_ID;
}

int32_t fpTaEntryProxy::close_hal() {
  // Only the deinit hook runs. The trusted-application session stays open until the destructor.
  if (fp_global_env.hooks.on_fp_deinit != nullptr) fp_global_env.hooks.on_fp_deinit();
  FP_LOGD("fpTa_entryproxy  close_hal invoked");
  return 0;
}

int32_t fpTaEntryProxy::print_system_info() {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  FP_LOGI("fpTa_entryproxy ------------TEE system info BEGIN---------------------");
  int32_t rc = send_no_payload(TCI_FP_CMD_GET_TEE_INFO);
  if (rc != 0) return rc;
  // The parser fills chip_revision_ and hardware_id_. It fails with FP_HAL_IO_ERROR when the
  // trusted application's build identifier differs from the HAL's, and that code is returned
  // unchanged.
  rc = processor_->process_get_tee_info_rsp(&chip_revision_, &hardware_id_);
  if (rc != 0) {
    FP_LOGE("fpTa_entryproxy CA/TA commit id check error! Please confirm whether A and B's version is same!");
    return rc;
  }
  FP_LOGI("fpTa_entryproxy ------------TEE system info OVER---------------------");
  return 0;
}

// ---------------------------------------------------------------------------
// Groups and templates

int32_t fpTaEntryProxy::set_active_group(int32_t gid, const char* folder) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  const char* dir = folder != nullptr ? folder : "";
  // snprintf bounds the path to the buffer, truncating a long folder. For example, "/data/fp"
  // gives "/data/fp/user_data", and a null folder gives "/user_data".
  snprintf(template_path_, sizeof template_path_, "%s/user_data", dir);
  FP_LOGD("fpTa_entryproxy template path:%s len:%d\n", template_path_, static_cast<int>(strlen(template_path_)));
  // Without the group switched, LOAD_TEMPLATE would load the previous
  // group's fingers as this group's: stop at the first failure.
  if (processor_->constructSetActiveGroupCmd(gid, folder) != 0) {
    FP_LOGE("fpTa_entryproxy set_active_group construct error");
    return FP_HAL_UNAVAILABLE;
  }
  int32_t rc = processor_->sendCmd();
  if (rc != 0) {
    FP_LOGE("fpTa_entryproxy set_active_group error:%d", rc);
    return rc;
  }
  // The group switch succeeded, so the result of loading that group's templates becomes the result
  // of the whole call.
  rc = load_template();
  FP_LOGD("fpTa_entryproxy load_template ret:%d", rc);
  return rc;
}

int32_t fpTaEntryProxy::load_template() {
  // This sends a LOAD_TEMPLATE carrying no data and a total of 0. There is no not_inited check
  // here; callers gate it.
  if (processor_ == nullptr || processor_->construct_load_template_cmd(nullptr, 0, 0) != 0) return FP_HAL_UNAVAILABLE;
  return processor_->sendCmd();
}

int32_t fpTaEntryProxy::store_template() {
  // There is no not_inited check; its callers gate it. A positive trusted-application status skips
  // the first log but is still returned and logged as failed.
  int32_t rc = send_no_payload(TCI_FP_CMD_STORETEMPLATE);
  if (rc < 0) {
    FP_LOGE("fpTa_entryproxy TCI_FP_CMD_STORETEMPLATE error! Ret:%d", rc);
  } else if (rc == 0) {
    // The stored file size is read from the reply; a reply too short for the field reads as 0.
    uint32_t size = processor_->rsp_word(FP_FIELD_AT(fp_rsp_store_template, size));
    FP_LOGD("fpTa_entryproxy TEE store template OK! file_size:%zu", static_cast<size_t>(size));
  }
  if (rc != 0) FP_LOGE("fpTa_entryproxy storeTemplate failed!");
  return rc;
}

int32_t fpTaEntryProxy::delete_fid(int32_t gid, int32_t fid) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // Any builder failure is reported as FP_HAL_NO_MEMORY. A removal is only persisted through
  // store_template after the send succeeds, and a failed store is returned.
  int32_t rc = processor_->constructGidFidCmd(TCI_FP_CMD_REMOVE, gid, fid);
  if (rc != 0) {
    rc = FP_HAL_NO_MEMORY;
  } else {
    rc = processor_->sendCmd();
    if (rc == 0) rc = store_template();
  }
  if (rc != 0) FP_LOGE("fpTa_entryproxy delete_fid failed");
  return rc;
}

uint64_t fpTaEntryProxy::get_authenticator_id() {
  if (not_inited()) return static_cast<uint64_t>(FP_HAL_UNAVAILABLE);
  // A failed send returns 0 as the identifier.
  if (send_no_payload(TCI_FP_CMD_GET_TEMPLATE_DB_ID) != 0) return 0;
  uint64_t id = 0;
  processor_->processGetAuthenticatorIdRsp(&id);
  return id;
}

int32_t fpTaEntryProxy::get_enrolled_fids(int32_t* fids, int32_t capacity, int32_t* count) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  if (fids == nullptr || count == nullptr || capacity < 1) {
    FP_LOGE("fpTa_entryproxy get_enrolled_fids args error!!!");
    return FP_HAL_INVALID_ARGUMENT;
  }
  if (send_no_payload(TCI_FP_CMD_GET_ENROLLED_FIDS) != 0) return FP_HAL_UNAVAILABLE;
  // The parser copies at most min(5, capacity) ids. For example, with capacity 3 and four reported
  // fingers it copies 3 and sets *count to 3.
  return processor_->processGetEnrolledFidsRsp(fids, capacity, count);
}

int32_t fpTaEntryProxy::get_enrolled_fid_cnts(int32_t* count) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  if (count == nullptr) {
    FP_LOGE("fpTa_entryproxy get_enrolled_fids args error!!!");
    return FP_HAL_INVALID_ARGUMENT;
  }
  // A count that could not be read must not pass for "no fingers".
  if (send_no_payload(TCI_FP_CMD_GET_TEMPLATE_COUNT) != 0) return FP_HAL_UNAVAILABLE;
  uint32_t n = 0;
  // A reply too short for the word reads as 0, which then counts as no fingers.
  processor_->process_one_par_rsp(&n);
  *count = static_cast<int32_t>(n);
  return 0;
}

int32_t fpTaEntryProxy::update_template() {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // The throttle may belong to the link and so outlive this proxy. Its interval and last store
  // time then carry over to the next proxy on that link.
  fp_store_throttle& throttle = *throttle_;
  // The first update of a session counts no time since a store, so it
  // stores at once when something changed, however long the session ran
  // before it.
  const bool first = !throttle.started;
  if (first) {
    throttle.started = true;
    throttle.interval_ms = get_fp_config_feature_auth_hal_contorl_store_time();
    throttle.last_store_us = wall_clock_us();
  }
  const int32_t interval = throttle.interval_ms;
  // On the first call elapsed is 0. That takes the recovery branch below and sets elapsed to the
  // full interval.
  int32_t elapsed = first ? 0 : ca_timer_end(nullptr, to_timeval(throttle.last_store_us));
  FP_LOGD("fpTa_entryproxy BERRAT:time_elpased_from_last_store_template:%d ms", elapsed);
  if (elapsed <= 0) {
    FP_LOGD("fpTa_entryproxy BERRAT:overflow happened just now,try to recover!");
    throttle.last_store_us = wall_clock_us();
    // A non-positive elapsed time counts as a full interval. For example, with an interval of
    // 60000, elapsed becomes 60000 and a pending change is stored.
    elapsed = interval;
  }
  // Elapsed time is capped at 86400000 ms, one day, whatever the clock reports.
  if (elapsed > 86399999) elapsed = 86400000;
  struct timeval begin = ca_timer_start("update_template begin");
  int32_t rc = send_no_payload(TCI_FP_CMD_UPDATE_TEMPLATE);
  ca_timer_end("KPI update_template end", begin);
  if (rc != 0) {
    FP_LOGE("fpTa_entryproxy update_template error");
    // Any failure of UPDATE_TEMPLATE is reported as FP_HAL_INVALID_ARGUMENT, not as the send's own
    // code.
    return FP_HAL_INVALID_ARGUMENT;
  }
  uint32_t updated = 0;
  processor_->process_one_par_rsp(&updated);
  FP_LOGD("fpTa_entryproxy  update_template, is_update=%d", static_cast<int32_t>(updated));
  // A store happens only when the trusted application reports a change and the interval has
  // passed. With an interval of 60000 ms, 30000 ms elapsed returns 0 without storing, while 70000
  // ms stores.
  if (updated == 0 || elapsed < interval) return 0;
  FP_LOGD("fpTa_entryproxy BERRAT:%d(ms)>= %d(ms) has passed,store template!", elapsed, interval);
  // The timestamp is reset before the store. Even a failed store therefore starts a new full
  // interval.
  throttle.last_store_us = wall_clock_us();
  struct timeval store_begin = ca_timer_start("store_template begin");
  rc = store_template();
  ca_timer_end("KPI store_template end", store_begin);
  if (rc != 0) {
    FP_LOGE("fpTa_entryproxy store_template,error=%d", rc);
    return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Enrolment

uint64_t fpTaEntryProxy::pre_enroll() {
  if (not_inited()) return static_cast<uint64_t>(FP_HAL_UNAVAILABLE);
  // A failed send yields a challenge of 0.
  if (send_no_payload(TCI_FP_CMD_PRE_ENROLL) != 0) return 0;
  uint64_t challenge = 0;
  processor_->processPreEnrollRsp(&challenge);
  FP_LOGD("fpTa_entryproxy pre_enroll get challenge :%" PRIu64 "\n", challenge);
  return challenge;
}

// Unlike the base version, this one sends a command, and it returns that send's result.
int32_t fpTaEntryProxy::post_enroll() {
  if (not_inited()) return FP_HAL_NOT_DONE;
  // No command ends a challenge, but a new one replaces it: the old
  // challenge, and every token signed for it, is void, and the new one is
  // dropped here unseen, so that no token can ever be signed for it.
  int32_t rc = send_no_payload(TCI_FP_CMD_PRE_ENROLL);
  if (rc != 0) FP_LOGE("fpTa_entryproxy post_enroll failed to end the challenge:%d", rc);
  return rc;
}

int32_t fpTaEntryProxy::authorize_enrol(const hw_auth_token_t* token) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // A builder failure becomes FP_HAL_UNAVAILABLE; the send's own result is returned unchanged.
  if (processor_->constructAuthorizeEnrolCmd(TCI_FP_CMD_AUTHORIZE_ENROL, token) != 0) return FP_HAL_UNAVAILABLE;
  int32_t rc = processor_->sendCmd();
  FP_LOGD("fpTa_entryproxy authorize_enrol result:%d", rc);
  return rc;
}

int32_t fpTaEntryProxy::start_enroll(int32_t /*gid*/) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  int32_t rc = send_no_payload(TCI_FP_CMD_START_ENROLL);
  FP_LOGD("fpTa_entryproxy start_enroll result:%d", rc);
  return rc;
}

int32_t fpTaEntryProxy::enroll_img(fp_lib_enroll_data_t* data) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // The stop flag is checked before sending, so a cancelled enrolment sends no further ENROLL_IMG.
  if (stop_.load()) return FP_HAL_STOPPED;
  if (send_no_payload(TCI_FP_CMD_ENROLL_IMG) != 0) return FP_HAL_UNAVAILABLE;
  return processor_->processEnrollImgRsp(data);
}

int32_t fpTaEntryProxy::enrol_store_template(int32_t /*gid*/, int32_t* fid) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  if (send_no_payload(TCI_FP_CMD_END_ENROLL) != 0) {
    FP_LOGE("fpTa_entryproxy end_enrol failed!");
    return FP_HAL_UNAVAILABLE;
  }
  uint32_t finger = 0;
  // END_ENROLL's reply word is the new finger id. fid is optional, and the finger is stored at
  // once, without the update throttle.
  processor_->process_one_par_rsp(&finger);
  if (fid != nullptr) *fid = static_cast<int32_t>(finger);
  FP_LOGD("fpTa_entryproxy Enrolled Finger ID: 0x%x", finger);
  return store_template();
}

// The enrolment's session in the trusted application ends with the
// operation, cancelled or not: END_AUTHENTICATE ends whatever session of
// the algorithm is open (END_ENROLL would store a finger).
int32_t fpTaEntryProxy::finish_enroll() {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  return send_no_payload(TCI_FP_CMD_END_AUTHENTICATE);
}

// ---------------------------------------------------------------------------
// Authentication

int32_t fpTaEntryProxy::begin_authenticate(uint64_t operation_id) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // Both a builder failure and a failed send collapse to FP_HAL_UNAVAILABLE.
  if (processor_->constructBeginAuthCmd(TCI_FP_CMD_BEGIN_AUTHENTICATE, operation_id) != 0) return FP_HAL_UNAVAILABLE;
  return processor_->sendCmd() != 0 ? FP_HAL_UNAVAILABLE : 0;
}

int32_t fpTaEntryProxy::authenticate(int32_t /*gid*/, fp_lib_identify_data_t* result, int32_t* fid,
                                     hw_auth_token_t* token) {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  if (stop_.load()) {
    FP_LOGD("fpTa_entryproxy  user cancel received");
    return FP_HAL_STOPPED;
  }
  if (send_no_payload(TCI_FP_CMD_AUTHENTICATE) != 0) return FP_HAL_UNAVAILABLE;
  // The parser's result is ignored, so the call returns 0 once the command was sent. The token
  // receives at most 69 bytes, and the path argument is null because the parser does not read it.
  processor_->processAuthenticateRsp(result, fid, nullptr, token);
  if (get_fp_config_feature_record_statistical() != 0) {
    // With statistics enabled, the prediction is read from configuration after every
    // authentication attempt.
    get_big_data_result()->predict_result = hal_configuration(FP_PROPERTY_PREDICT_RESULT, 0);
  }
  return 0;
}

int32_t fpTaEntryProxy::end_authenticate() {
  if (not_inited()) return FP_HAL_UNAVAILABLE;
  // This is the same command finish_enroll sends, so either call ends whichever algorithm session
  // is open.
  return send_no_payload(TCI_FP_CMD_END_AUTHENTICATE);
}
