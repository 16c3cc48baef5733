/*
 * Implements the scripted service. Each method first records a line under mLock and then answers
 * with a value computed from its arguments. svc_ctrl sends tags from 9000 up to control, which
 * drives the stored callback. set_callback writes mCallback under the same lock that callback()
 * reads, so control works on a copy taken once per call. mBreak changes only svc_ctrl and
 * get_size, and mCallInside makes set_callback call the new callback right away.
 */
#include "scripted_service.h"

#include <fcntl.h>
#include <unistd.h>

#include "hidl/hidl_types.h"

namespace fp::hidltest {

using ::android::OK;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::Status;
using ::android::hardware::Void;

// Byte i is (i*7+3) & 0xff cast to int8_t. For example, i = 0 gives 3, i = 37 gives 262 & 0xff =
// 6, and i = 18 gives 129, which is stored as -127.
hidl_vec<int8_t> imagePattern(size_t n) {
  hidl_vec<int8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int8_t>((i * 7 + 3) & 0xff);
  return v;
}

void ScriptedService::record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mLock);
  mCalls.push_back(call);
}

// Returns a copy taken under the lock, so callers can read it while binder threads are still
// recording.
std::vector<std::string> ScriptedService::calls() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mCalls;
}

sp<IVorantisHidlSvcClientCallback> ScriptedService::callback() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mCallback;
}

Return<int32_t> ScriptedService::svc_ctrl(int32_t tag, int32_t value) {
  record("svc_ctrl " + std::to_string(tag) + " " + std::to_string(value));
  // kValueFails is checked before the routing to control, so control tags fail too.
  if (mBreak == Break::kValueFails) return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE);
  // Tags below 9000 answer from the table: 5011 and 1 give 1000+5011+1 = 6012.
  if (tag >= 9000) return control(tag, value);
  return 1000 + tag + value;
}

Return<int32_t> ScriptedService::set_property(int32_t tag, int32_t value) {
  record("set_property " + std::to_string(tag) + " " + std::to_string(value));
  // For example, (3, 1) gives 2000+3-1 = 2002.
  return 2000 + tag - value;
}

Return<int32_t> ScriptedService::cancel() {
  record("cancel");
  return -2016;
}

Return<int32_t> ScriptedService::capture_raw_img(int32_t mode) {
  record("capture_raw_img " + std::to_string(mode));
  return 400 + mode;
}

Return<int32_t> ScriptedService::finger_detect_async() {
  record("finger_detect_async");
  return 500;
}

Return<int32_t> ScriptedService::set_callback(const sp<IVorantisHidlSvcClientCallback>& callback) {
  record(callback != nullptr ? "set_callback callback" : "set_callback null");
  {
    std::lock_guard<std::mutex> lock(mLock);
    // Written under the lock that callback() also takes, so control sees either the old callback
    // or the new one.
    mCallback = callback;
  }
  // Calls the new callback with oneway onFingerDetected(1), then ping, then interfaceChain. Each
  // call sits to the left of && ok, so every call runs even after an earlier failure. The answer
  // is 600 only if all three succeed and the chain has 2 entries, and -600 otherwise.
  if (callback != nullptr && mCallInside) {
    bool ok = callback->onFingerDetected(1).isOk();
    ok = callback->ping().isOk() && ok;
    size_t chain = 0;
    ok = callback->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c.size(); }).isOk() && ok;
    return ok && chain == 2 ? 600 : -600;
  }
  return callback != nullptr ? 600 : 601;
}

Return<void> ScriptedService::get_img_quality(get_img_quality_cb _hidl_cb) {
  record("get_img_quality");
  _hidl_cb(0, hidl_vec<int32_t>{70, 71, 72});
  return Void();
}

Return<void> ScriptedService::get_size(get_size_cb _hidl_cb) {
  record("get_size");
  // kCallbackNever returns without calling _hidl_cb, and kCallbackTwice calls it a second time
  // with the same values.
  if (mBreak == Break::kCallbackNever) return Void();
  _hidl_cb(0, hidl_vec<int32_t>{88, 80});
  if (mBreak == Break::kCallbackTwice) _hidl_cb(0, hidl_vec<int32_t>{88, 80});
  return Void();
}

Return<void> ScriptedService::ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb _hidl_cb) {
  record("ext_cmd " + std::to_string(cmd.size()));
  // {4, 5} becomes {5, 4} with the result 2. An empty cmd gives 0 and an empty vector.
  hidl_vec<int8_t> reversed(cmd.size());
  for (size_t i = 0; i < cmd.size(); ++i) reversed[i] = cmd[cmd.size() - 1 - i];
  _hidl_cb(static_cast<int32_t>(cmd.size()), reversed);
  return Void();
}

int32_t ScriptedService::control(int32_t tag, int32_t value) {
  // cb is copied once. Case 9003 clears mCallback, but this call's cb keeps the old reference
  // until it returns.
  sp<IVorantisHidlSvcClientCallback> cb = callback();
  // Gives 0 on success, otherwise the transport error when it is not OK, otherwise the exception
  // code.
  auto statusOf = [](const ::android::hardware::details::return_status& r) {
    return r.isOk()
               ? 0
               : (r.status().transactionError() != OK ? r.status().transactionError() : r.status().exceptionCode());
  };
  switch (tag) {
    case 9001: {
      if (cb == nullptr) return -1;
      // Stops at the first failed call and returns its status. A value of 0 or less sends nothing
      // and returns 0.
      for (int32_t i = 0; i < value; ++i) {
        int32_t s = statusOf(cb->onFingerDetected(i));
        if (s != 0) return s;
      }
      return 0;
    }
    case 9002: {
      if (cb == nullptr) return -1;
      int32_t s = statusOf(cb->onFingerDetected(7));
      // Each step runs only while every earlier step returned 0, so s ends up as the first failure
      // or 0.
      if (s == 0) s = statusOf(cb->onRawImageCaptured(0, imagePattern(25600), 25600));
      if (s == 0) s = statusOf(cb->onRawImageCaptured(-5, hidl_vec<int8_t>(), 0));
      if (s == 0) s = statusOf(cb->onCommonPassiveRsp(hidl_vec<int8_t>{100, 0, 0, 0, 8, 0, 0, 0}, 8));
      if (s == 0) s = statusOf(cb->interfaceChain([](const hidl_vec<hidl_string>&) {}));
      if (s == 0) s = statusOf(cb->interfaceDescriptor([](const hidl_string&) {}));
      if (s == 0) s = statusOf(cb->getHashChain([](const auto&) {}));
      if (s == 0) s = statusOf(cb->getDebugInfo([](const auto&) {}));
      if (s == 0) s = statusOf(cb->ping());
      if (s == 0) s = statusOf(cb->setHALInstrumentation());
      if (s == 0) s = statusOf(cb->notifySyspropsChanged());
      if (s == 0) {
        // debug gets a handle with one fd, the pipe's read end, and one int, 42. The handle's fd
        // is closed and the handle deleted, then the write end is closed.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -2;
        native_handle_t* h = native_handle_create(1, 1);
        h->data[0] = fds[0];
        h->data[1] = 42;
        s = statusOf(cb->debug(hidl_handle(h), hidl_vec<hidl_string>{hidl_string("--verbose"), hidl_string("")}));
        native_handle_close(h);
        native_handle_delete(h);
        close(fds[1]);
      }
      return s;
    }
    case 9003: {
      std::lock_guard<std::mutex> lock(mLock);
      mCallback = nullptr;
      return 0;
    }
    case 9004:
      return cb == nullptr ? -1 : statusOf(cb->onFingerDetected(-1));
    case 9005:
      return cb == nullptr ? -1 : statusOf(cb->onRawImageCaptured(0, imagePattern(size_t(value)), value));
    case 9007:
      // An atomic counter, so a concurrent 9008 call can read how many 9007 calls are inside
      // usleep.
      ++mSleeping;
      usleep(static_cast<useconds_t>(value) * 1000);
      --mSleeping;
      return 0;
    case 9008:
      return mSleeping.load();
    case 9009: {
      if (cb == nullptr) return -1;
      // The 25,600-byte image is built once and sent value times, stopping at the first failed
      // status.
      const hidl_vec<int8_t> image = imagePattern(25600);
      for (int32_t i = 0; i < value; ++i) {
        int32_t s = statusOf(cb->onRawImageCaptured(i, image, 25600));
        if (s != 0) return s;
      }
      return 0;
    }
    case 9006: {
      std::lock_guard<std::mutex> lock(mLock);
      // The count includes this svc_ctrl call itself, because record runs before the routing.
      return static_cast<int32_t>(mCalls.size());
    }
    default:
      // Unlisted tags, 9000 among them, answer -22.
      return -22;
  }
}

}  // namespace fp::hidltest
