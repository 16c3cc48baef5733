// Helpers of the HIDL tests: child processes (the hub, the scripted service,
// helper clients) that never outlive a test, a loopback binder that sends
// every parcel through its wire image, a recording client callback, and a
// builder of raw parcel images.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvc.h"
#include "hidl/binder.h"
#include "hidl/instrumentor.h"
#include "hidl/trace.h"
#include "hidl/wire.h"

namespace fp::hidltest {

using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::HwParcel;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::vorantishidlsvc::V2_0::IVorantisHidlSvc;
using ::android::hardware::vorantishidlsvc::V2_0::IVorantisHidlSvcClientCallback;

// A program of the build, by its path below the build folder.
std::string buildProgram(const std::string& relative);

// A child process: killed (SIGKILL) and reaped when the object goes, and
// killed by the kernel should the test process die first.
class Child {
 public:
  Child() = default;
  // With `input` its standard input is a pipe that send() writes to.
  explicit Child(const std::vector<std::string>& argv, bool input = false);
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;

  pid_t pid() const { return mPid; }
  // Waits (at most `timeout`) for a line of its standard output that
  // contains `text`.
  bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Takes the next whole line of its standard output (without the newline);
  // false at its end or after `timeout`.
  bool readLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes `line` and a newline to its standard input.
  bool send(const std::string& line);
  void kill(int sig = 9);
  // Reaps it (at most `timeout`); the wait status, or -1.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running() const { return mPid > 0; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t mPid = -1;
  int mOut = -1;
  int mIn = -1;
  std::string mBuffer;
};

// A one-shot gate that holds threads until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// Starts the hub in the current device root and waits until it accepts.
Child startHub(const std::vector<std::string>& extra = {});
// Declares transports: lines "<fqName>/<instance> hwbinder|passthrough".
void writeManifest(const std::vector<std::string>& lines);
// Starts the scripted service and waits for its "ready".
Child startService(const std::vector<std::string>& extra = {});
// tryGetService until it answers (at most `timeout`).
sp<IVorantisHidlSvc> waitForService(const std::string& name = "default",
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Polls the log capture until a line with `needle` (and tag) shows. With
// `before`, the last time the line was seen missing: the line was logged
// after it, however late the polling thread ran.
bool waitForLog(const char* tag, const char* needle, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::steady_clock::time_point* before = nullptr);

// A client callback that records what arrives.
class RecordingCallback : public IVorantisHidlSvcClientCallback {
 public:
  Return<void> onFingerDetected(int32_t result) override;
  Return<void> onRawImageCaptured(int32_t result, const hidl_vec<int8_t>& image, int32_t length) override;
  Return<void> onCommonPassiveRsp(const hidl_vec<int8_t>& data, int32_t length) override;

  struct Event {
    std::string method;
    int32_t a;
    std::vector<int8_t> bytes;
    int32_t b;
  };
  std::vector<Event> events() const;
  // Waits until `n` events arrived.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void add(Event e);
  mutable std::mutex mLock;
  mutable std::condition_variable mCv;
  std::vector<Event> mEvents;
};

// An IBinder that sends every call through the wire format in-process:
// the request is flattened and read back before the target sees it, and so
// is the reply. Local binders inside travel by id.
class LoopbackBinder : public IBinder {
 public:
  explicit LoopbackBinder(const sp<IBinder>& target) : mTarget(target) {}
  status_t transact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags = 0,
                    TransactCallback callback = nullptr) override;
  status_t linkToDeath(const sp<DeathRecipient>&, void* = nullptr, uint32_t = 0) override { return ::android::OK; }
  status_t unlinkToDeath(const wp<DeathRecipient>&, void* = nullptr, uint32_t = 0,
                         wp<DeathRecipient>* = nullptr) override {
    return ::android::OK;
  }
  // What the target's onTransact returned last, and whether it sent a reply.
  status_t lastServerStatus() const { return mLastStatus; }
  bool lastReplySent() const { return mLastSent; }

 private:
  sp<IBinder> mTarget;
  status_t mLastStatus = ::android::OK;
  bool mLastSent = false;
};

// Flattens and reads back a parcel as the far side of a transport would.
status_t roundTrip(const HwParcel& in, HwParcel* out);

// Builds parcel images record by record (the wire format written down
// independently of HwParcel), so that tests can send what HwParcel never
// writes.
class ImageBuilder {
 public:
  ImageBuilder& token(const std::string& s);
  ImageBuilder& i32(int32_t v);
  // A buffer record; parent -1 for a top-level buffer. bytes may be null
  // (a null buffer).
  ImageBuilder& buffer(const void* bytes, uint64_t length, int64_t parent = -1, uint64_t parentOffset = 0);
  // A 16-byte vector or string header whose count field is `count`.
  ImageBuilder& header(uint32_t count);
  ImageBuilder& nullBinder();
  ImageBuilder& nativeHandle(uint32_t fds, const std::vector<int32_t>& ints);
  std::vector<uint8_t> image() const;
  size_t fdCount() const { return mFdCount; }

 private:
  void align8();
  std::vector<uint8_t> mData;
  std::vector<uint32_t> mOffsets;
  std::vector<std::vector<uint8_t>> mBuffers;
  size_t mFdCount = 0;
};

}  // namespace fp::hidltest
