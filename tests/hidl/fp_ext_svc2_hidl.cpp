// The sidecar stand-in's service front end: serves IVorantisHidlSvc as
// "default" over the HAL's entry-point table, and turns the table's result
// callbacks into the client callback's oneway calls.
//
// Linked into a variant of the stand-in (fp_ext_svc2.c): its add registers
// the service (a refused registration refuses the add), its fill function
// hands over the table. Calls that arrive in between answer -2, as the HAL's
// entries do without a bridge. The library, once its binder threads run,
// stays loaded for the life of the process.
//
// Mapping, by name: svc_ctrl, set_property, cancel, capture_raw_img and
// finger_detect_async go to the entries of the same meaning; get_size gives
// {width, height}, get_img_quality {area, condition, quality}; ext_cmd
// passes its bytes as cmd and cmd_len and answers the bytes handed back.
#include <cstring>
#include <mutex>
#include <vector>

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvc.h"
#include "android/log.h"
#include "fp/ext_svc2_sidecar.h"
#include "hidl/binder.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::vorantishidlsvc::V2_0::IVorantisHidlSvc;
using ::android::hardware::vorantishidlsvc::V2_0::IVorantisHidlSvcClientCallback;

const char* kTag = "fp_ext_svc2";
constexpr int32_t kNoTable = -2;  // what the HAL's entries answer without a bridge

class Service;

std::mutex g_lock;
fp_ext_svc2_table* g_table = nullptr;
sp<IVorantisHidlSvcClientCallback> g_callback;
sp<Service> g_service;
// The stand-in's own recorders, still called after the client's callback.
void (*g_prev_finger_detect)(int) = nullptr;
void (*g_prev_capture)(int, const void*, int) = nullptr;
void (*g_prev_ext_info)(void*, int) = nullptr;

fp_ext_svc2_table* table() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_table;
}

sp<IVorantisHidlSvcClientCallback> callback() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_callback;
}

template <typename F>
F previous(F* slot) {
  std::lock_guard<std::mutex> lock(g_lock);
  return *slot;
}

hidl_vec<int8_t> bytes(const void* data, int length) {
  hidl_vec<int8_t> v;
  if (data != nullptr && length > 0) {
    v.resize(static_cast<size_t>(length));
    memcpy(v.data(), data, static_cast<size_t>(length));
  }
  return v;
}

// ---- the table's result callbacks (the HAL's worker thread) ----

void onFingerDetect(int result) {
  sp<IVorantisHidlSvcClientCallback> cb = callback();
  if (cb != nullptr && !cb->onFingerDetected(result).isOk()) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "onFingerDetected not delivered");
  }
  if (auto prev = previous(&g_prev_finger_detect)) prev(result);
}

void onCapture(int result, const void* image, int length) {
  sp<IVorantisHidlSvcClientCallback> cb = callback();
  if (cb != nullptr && !cb->onRawImageCaptured(result, bytes(image, length), length).isOk()) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "onRawImageCaptured not delivered");
  }
  if (auto prev = previous(&g_prev_capture)) prev(result, image, length);
}

void onExtInfo(void* data, int length) {
  sp<IVorantisHidlSvcClientCallback> cb = callback();
  if (cb != nullptr && !cb->onCommonPassiveRsp(bytes(data, length), length).isOk()) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "onCommonPassiveRsp not delivered");
  }
  if (auto prev = previous(&g_prev_ext_info)) prev(data, length);
}

// ---- the service ----

class Service : public IVorantisHidlSvc {
 public:
  Return<int32_t> svc_ctrl(int32_t tag, int32_t value) override {
    fp_ext_svc2_table* t = table();
    return t != nullptr && t->ext_svc_ctrl != nullptr ? t->ext_svc_ctrl(tag, value) : kNoTable;
  }
  Return<int32_t> set_property(int32_t tag, int32_t value) override {
    fp_ext_svc2_table* t = table();
    return t != nullptr && t->ext_set_property != nullptr ? t->ext_set_property(tag, value) : kNoTable;
  }
  Return<int32_t> cancel() override {
    fp_ext_svc2_table* t = table();
    return t != nullptr && t->ext_cancel != nullptr ? t->ext_cancel() : kNoTable;
  }
  Return<int32_t> capture_raw_img(int32_t mode) override {
    fp_ext_svc2_table* t = table();
    return t != nullptr && t->ext_capture_raw_image != nullptr ? t->ext_capture_raw_image(mode) : kNoTable;
  }
  Return<int32_t> finger_detect_async() override {
    fp_ext_svc2_table* t = table();
    return t != nullptr && t->ext_finger_detect_test != nullptr ? t->ext_finger_detect_test() : kNoTable;
  }
  Return<int32_t> set_callback(const sp<IVorantisHidlSvcClientCallback>& cb) override {
    std::lock_guard<std::mutex> lock(g_lock);
    g_callback = cb;
    return 0;
  }
  Return<void> get_img_quality(get_img_quality_cb _hidl_cb) override {
    fp_ext_svc2_table* t = table();
    int area = 0, condition = 0, quality = 0;
    int32_t r = kNoTable;
    if (t != nullptr && t->ext_get_img_quality != nullptr) r = t->ext_get_img_quality(&area, &condition, &quality);
    _hidl_cb(r, hidl_vec<int32_t>{area, condition, quality});
    return Void();
  }
  Return<void> get_size(get_size_cb _hidl_cb) override {
    fp_ext_svc2_table* t = table();
    int width = 0, height = 0;
    int32_t r = kNoTable;
    if (t != nullptr && t->ext_get_size != nullptr) r = t->ext_get_size(&width, &height);
    _hidl_cb(r, hidl_vec<int32_t>{width, height});
    return Void();
  }
  Return<void> ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb _hidl_cb) override {
    fp_ext_svc2_table* t = table();
    if (t == nullptr || t->ext_ext_cmd == nullptr) {
      _hidl_cb(kNoTable, hidl_vec<int8_t>());
      return Void();
    }
    // The entry takes a writable buffer; the client's bytes stay its own.
    std::vector<signed char> copy(cmd.begin(), cmd.end());
    signed char* ret = nullptr;
    int retLen = 0;
    int32_t r = t->ext_ext_cmd(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()), &ret, &retLen);
    _hidl_cb(r, bytes(ret, retLen));
    return Void();
  }
};

}  // namespace

extern "C" int fp_sidecar_service_added(void) {
  sp<Service> service = new Service;
  ::android::hardware::configureRpcThreadpool(4, false);
  ::android::status_t err = service->registerAsService("default");
  if (err != ::android::OK) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "registerAsService(default) failed: %d", err);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_service = service;
  }
  ::android::hardware::ProcessState::self()->startThreadPool();
  return 0;
}

extern "C" void fp_sidecar_service_filled(fp_ext_svc2_table* api) {
  if (api == nullptr) return;
  std::lock_guard<std::mutex> lock(g_lock);
  if (api->finger_detect_cb != onFingerDetect) g_prev_finger_detect = api->finger_detect_cb;
  if (api->capture_cb != onCapture) g_prev_capture = api->capture_cb;
  if (api->ext_info_cb != onExtInfo) g_prev_ext_info = api->ext_info_cb;
  api->finger_detect_cb = onFingerDetect;
  api->capture_cb = onCapture;
  api->ext_info_cb = onExtInfo;
  g_table = api;
}
