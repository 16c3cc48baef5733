/*
 * Test helpers that start programs of the build as child processes, read their standard output
 * line by line against deadlines and reap them, with starters that poll until the hub accepts
 * connections or the service prints "ready". Callback events are recorded under a mutex so a test
 * thread can wait for a count. The loopback binder and roundTrip flatten each parcel to its wire
 * image and read it back through one codec per call, which maps local binders to their pointer
 * values and back. ImageBuilder assembles raw parcel images record by record, and image() lays
 * them out behind a payload header.
 */
#include "hidl_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "android/log_capture.h"
#include "fp/devroot.h"
#include "hidl/hw_parcel.h"
#include "test_support.h"

namespace fp::hidltest {

using ::android::BAD_VALUE;
using ::android::OK;
using ::android::hardware::Void;
namespace wire = ::android::hardware::wire;
using Clock = std::chrono::steady_clock;

// Joins the build folder and the relative path with a single slash.
std::string buildProgram(const std::string& relative) { return fp::test::binary_dir() + "/" + relative; }

// ---- child processes -----------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, bool input) {
  std::vector<char*> args;
  // The children are programs of the build: a cross build's run through its
  // emulator, as CTest runs the test itself.
  if (const char* emulator = fp::test::test_emulator()) args.push_back(const_cast<char*>(emulator));
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs the argument list ended by a null pointer.
  args.push_back(nullptr);
  int out[2];
  // On any setup failure mPid stays -1, so running() is false, wait() returns -1 and send()
  // returns false.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  // A socket rather than a pipe, so that writing to a child that has gone
  // fails instead of raising SIGPIPE.
  int in[2] = {-1, -1};
  // If the socket pair fails, the output pipe opened above is closed before giving up.
  if (input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  // Taken before fork so the child can tell whether the parent already died before PDEATHSIG was
  // armed.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the test process has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, the child has been reparented and the death
    // signal would never come, so it exits.
    if (getppid() != parent) _exit(127);
    // The dup2 copies do not carry CLOEXEC, so only fds 0 and 1 survive exec while the original
    // ends close.
    dup2(out[1], 1);
    if (in[1] >= 0) dup2(in[1], 0);
    execv(args[0], args.data());
    // Reached only when exec fails; 127 is what wait() then reports.
    _exit(127);
  }
  // The parent drops the child's write end so a read sees end of file once the child exits.
  close(out[1]);
  if (in[1] >= 0) close(in[1]);
  if (pid < 0) {
    close(out[0]);
    if (in[0] >= 0) close(in[0]);
    return;
  }
  mPid = pid;
  mOut = out[0];
  mIn = in[0];
}

// kill() defaults to SIGKILL, so the child dies and wait() reaps it before the descriptors close.
Child::~Child() {
  kill();
  wait();
  if (mOut >= 0) close(mOut);
  if (mIn >= 0) close(mIn);
}

Child::Child(Child&& o) noexcept : mPid(o.mPid), mOut(o.mOut), mIn(o.mIn), mBuffer(std::move(o.mBuffer)) {
  // The moved-from object is left with -1s, so its destructor neither kills nor closes anything.
  o.mPid = -1;
  o.mOut = -1;
  o.mIn = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held before the move is killed and reaped first, as in the destructor.
    kill();
    wait();
    if (mOut >= 0) close(mOut);
    if (mIn >= 0) close(mIn);
    mPid = o.mPid;
    mOut = o.mOut;
    mIn = o.mIn;
    mBuffer = std::move(o.mBuffer);
    o.mPid = -1;
    o.mOut = -1;
    o.mIn = -1;
  }
  return *this;
}

// Reads what the child wrote so far into the buffer; false at its end or
// after the deadline.
bool Child::fill(Clock::time_point deadline) {
  // Remaining time is truncated to whole milliseconds; under 1 ms counts as expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0 || mOut < 0) return false;
  pollfd p{mOut, POLLIN, 0};
  // A poll timeout or error returns true; the caller loops, and the next call sees the deadline
  // passed and returns false.
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return true;
  char buf[512];
  ssize_t n = read(mOut, buf, sizeof buf);
  // End of file and read errors both stop the wait.
  if (n <= 0) return false;
  mBuffer.append(buf, static_cast<size_t>(n));
  return true;
}

bool Child::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches the whole buffer without consuming it, so a later readLine still returns the matching
  // line.
  while (mBuffer.find(text) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  return true;
}

bool Child::readLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = mBuffer.find('\n')) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  *line = mBuffer.substr(0, end);
  // Removes the line and its newline, leaving any partial next line buffered.
  mBuffer.erase(0, end + 1);
  return true;
}

bool Child::send(const std::string& line) {
  if (mIn < 0) return false;
  std::string all = line + "\n";
  // MSG_NOSIGNAL avoids SIGPIPE; a short write counts as failure.
  return ::send(mIn, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size());
}

void Child::kill(int sig) {
  if (mPid > 0) ::kill(mPid, sig);
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (mPid <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polls without blocking every 2 ms; r == 0 means still running, r < 0 (for example no such
    // child) ends with -1.
    pid_t r = waitpid(mPid, &status, WNOHANG);
    if (r == mPid || r < 0) {
      mPid = -1;
      return r < 0 ? -1 : status;
    }
    if (Clock::now() > deadline) {
      ::kill(mPid, SIGKILL);
      waitpid(mPid, &status, 0);
      mPid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {

bool hubAccepts() {
  char path[sizeof(sockaddr_un::sun_path)];
  // The hub's socket path inside the current device root; the buffer is sized to fit sun_path with
  // its terminator.
  if (fp_device_path("/dev/hwbinder", path, sizeof path) != 0) return false;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating zero too.
  memcpy(addr.sun_path, path, strlen(path) + 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

Child startHub(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{buildProgram("platform/hidl/fp_hidl_hub")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Returned even if the hub never accepts within 20 s; the caller sees only a running child.
  Child hub(argv);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!hubAccepts() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return hub;
}

void writeManifest(const std::vector<std::string>& lines) {
  fp_device_mkdirs("/vendor/etc/vintf");
  char path[4096];
  fp_device_path("/vendor/etc/vintf/hidl_manifest.txt", path, sizeof path);
  // Truncates any earlier manifest, so each call replaces all declared transports.
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& l : lines) out << l << "\n";
}

Child startService(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{buildProgram("tests/hidl/hidl_scripted_service")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child service(argv);
  // Returns after "ready" appears, output ends, or the default 20 s pass.
  service.waitForLine("ready");
  return service;
}

sp<IVorantisHidlSvc> waitForService(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    sp<IVorantisHidlSvc> s = IVorantisHidlSvc::tryGetService(name);
    // Null once the timeout passes without an answer; retries every 5 ms.
    if (s != nullptr || Clock::now() > deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool waitForLog(const char* tag, const char* needle, std::chrono::milliseconds timeout, Clock::time_point* before) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Read before the search, so on a miss the line was surely absent at `now`, which is what
    // `before` records.
    const auto now = Clock::now();
    if (android_log_capture_find(tag, needle) != 0) return true;
    if (now > deadline) return false;
    if (before != nullptr) *before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- recording callback --------------------------------------------------------

void RecordingCallback::add(Event e) {
  std::lock_guard<std::mutex> lock(mLock);
  mEvents.push_back(std::move(e));
  // Notified while holding the lock, waking every waitFor caller to recheck the count.
  mCv.notify_all();
}

Return<void> RecordingCallback::onFingerDetected(int32_t result) {
  // Fields without a meaning for this method are left empty or zero; here bytes is empty and b is
  // 0.
  add({"onFingerDetected", result, {}, 0});
  return Void();
}

Return<void> RecordingCallback::onRawImageCaptured(int32_t result, const hidl_vec<int8_t>& image, int32_t length) {
  add({"onRawImageCaptured", result, std::vector<int8_t>(image.begin(), image.end()), length});
  return Void();
}

Return<void> RecordingCallback::onCommonPassiveRsp(const hidl_vec<int8_t>& data, int32_t length) {
  // This method has no result, so a is 0.
  add({"onCommonPassiveRsp", 0, std::vector<int8_t>(data.begin(), data.end()), length});
  return Void();
}

std::vector<RecordingCallback::Event> RecordingCallback::events() const {
  std::lock_guard<std::mutex> lock(mLock);
  // A copy taken under the lock, safe against later arrivals.
  return mEvents;
}

bool RecordingCallback::waitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mLock);
  // False if fewer than n events arrived before the timeout.
  return mCv.wait_for(lock, timeout, [&] { return mEvents.size() >= n; });
}

// ---- loopback ------------------------------------------------------------------

namespace {

// Encodes a local binder as its pointer value and keeps a strong reference, so decode hands back
// the same object; ids are only valid within the codec that encoded them.
class LoopbackCodec : public ::android::hardware::BinderCodec {
 public:
  status_t encode(const sp<IBinder>& binder, uint32_t* type, uint64_t* value) override {
    *type = wire::kObjBinder;
    *value = reinterpret_cast<uintptr_t>(binder.get());
    mKnown[*value] = binder;
    return OK;
  }
  status_t decode(uint32_t type, uint64_t value, sp<IBinder>* binder) override {
    auto it = mKnown.find(value);
    // Any other object type or an id this codec never encoded is rejected.
    if (type != wire::kObjBinder || it == mKnown.end()) return BAD_VALUE;
    *binder = it->second;
    return OK;
  }

 private:
  std::map<uint64_t, sp<IBinder>> mKnown;
};

status_t copyThrough(LoopbackCodec& codec, const HwParcel& in, HwParcel* out) {
  std::vector<uint8_t> image;
  std::vector<int> fds;
  status_t err = in.flatten(codec, &image, &fds);
  if (err != OK) return err;
  // The far side owns its copies of the descriptors.
  std::vector<int> dups;
  // Duplicates each descriptor so the read-back parcel owns copies independent of the source
  // parcel.
  for (int fd : fds) dups.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return out->unflatten(std::move(image), std::move(dups), codec);
}

}  // namespace

status_t roundTrip(const HwParcel& in, HwParcel* out) {
  LoopbackCodec codec;
  return copyThrough(codec, in, out);
}

status_t LoopbackBinder::transact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags,
                                  TransactCallback callback) {
  // One codec serves request and reply, so a binder sent in the request decodes when it comes back
  // in the reply.
  LoopbackCodec codec;
  HwParcel request;
  status_t err = copyThrough(codec, data, &request);
  if (err != OK) return err;
  HwParcel served;
  std::vector<uint8_t> sentImage;
  std::vector<int> sentFds;
  // Reset per call so lastReplySent() reflects only this transaction.
  mLastSent = false;
  status_t sentErr = OK;
  mLastStatus = mTarget->transact(code, request, &served, flags, [&](HwParcel& r) {
    mLastSent = true;
    // The reply is flattened inside the callback, where r is handed over by reference.
    sentErr = r.flatten(codec, &sentImage, &sentFds);
  });
  // One-way calls report OK whatever the target returned.
  if (flags & wire::FLAG_ONEWAY) return OK;
  HwParcel scratch;
  // With no reply parcel, a scratch one still lets the callback see the decoded reply.
  HwParcel* into = reply != nullptr ? reply : &scratch;
  // A reply sent through the callback wins over the returned status; an error status matters only
  // when nothing was sent, otherwise the served parcel is copied through.
  if (mLastSent) {
    if (sentErr != OK) return sentErr;
    std::vector<int> dups;
    for (int fd : sentFds) dups.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    err = into->unflatten(std::move(sentImage), std::move(dups), codec);
  } else if (mLastStatus != OK) {
    return mLastStatus;
  } else {
    err = copyThrough(codec, served, into);
  }
  if (err == OK && callback != nullptr) callback(*into);
  return err;
}

// ---- image builder ---------------------------------------------------------------

void ImageBuilder::align8() { mData.resize((mData.size() + 7) & ~size_t(7), 0); }

ImageBuilder& ImageBuilder::token(const std::string& s) {
  i32(static_cast<int32_t>(s.size()));
  // Pads to a multiple of 4 with at least one zero after the text: "abc" takes 4 bytes, "abcd"
  // takes 8.
  size_t padded = (s.size() + 1 + 3) & ~size_t(3);
  size_t at = mData.size();
  mData.resize(at + padded, 0);
  memcpy(mData.data() + at, s.data(), s.size());
  return *this;
}

ImageBuilder& ImageBuilder::i32(int32_t v) {
  uint8_t b[4];
  // Byte order is whatever wire::store32 writes, matching the parser.
  wire::store32(b, static_cast<uint32_t>(v));
  mData.insert(mData.end(), b, b + 4);
  return *this;
}

ImageBuilder& ImageBuilder::buffer(const void* bytes, uint64_t length, int64_t parent, uint64_t parentOffset) {
  align8();
  // Each object record starts on an 8-byte boundary and its offset is listed for the offsets
  // table.
  mOffsets.push_back(static_cast<uint32_t>(mData.size()));
  uint8_t rec[32] = {};
  wire::store32(rec, wire::kObjBuffer);
  // Flags mark a parent link and a null buffer; parent index and offset are zero without a parent.
  wire::store32(rec + 4, (parent >= 0 ? wire::kBufHasParent : 0u) | (bytes == nullptr ? wire::kBufNull : 0u));
  wire::store64(rec + 8, length);
  wire::store64(rec + 16, parent >= 0 ? uint64_t(parent) : 0);
  wire::store64(rec + 24, parent >= 0 ? parentOffset : 0);
  mData.insert(mData.end(), rec, rec + 32);
  if (bytes != nullptr) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    mBuffers.emplace_back(p, p + length);
  } else {
    // A null buffer still gets an empty entry, so buffer indices stay in step with records.
    mBuffers.emplace_back();
  }
  return *this;
}

ImageBuilder& ImageBuilder::header(uint32_t count) {
  uint8_t h[16] = {};
  // Only the count field at offset 8 is set; the rest stays zero.
  wire::store32(h + 8, count);
  return buffer(h, 16);
}

ImageBuilder& ImageBuilder::nullBinder() {
  align8();
  mOffsets.push_back(static_cast<uint32_t>(mData.size()));
  uint8_t rec[16] = {};
  wire::store32(rec, wire::kObjNullBinder);
  mData.insert(mData.end(), rec, rec + 16);
  return *this;
}

ImageBuilder& ImageBuilder::nativeHandle(uint32_t fds, const std::vector<int32_t>& ints) {
  align8();
  mOffsets.push_back(static_cast<uint32_t>(mData.size()));
  uint8_t rec[16] = {};
  wire::store32(rec, wire::kObjFds);
  wire::store32(rec + 8, fds);
  // Fd and int counts are stored, then the ints follow inline as 32-bit values.
  wire::store32(rec + 12, static_cast<uint32_t>(ints.size()));
  mData.insert(mData.end(), rec, rec + 16);
  for (int32_t v : ints) i32(v);
  // Descriptors are counted here only; image() reports the total.
  mFdCount += fds;
  return *this;
}

std::vector<uint8_t> ImageBuilder::image() const {
  // Header fields: magic, data size, offset count, buffer count, fd count.
  std::vector<uint8_t> out(wire::kPayloadHeaderSize, 0);
  size_t buffers = 0;
  for (size_t i = 0; i < mBuffers.size(); ++i) ++buffers;
  wire::store32(out.data(), wire::kPayloadMagic);
  wire::store32(out.data() + 4, static_cast<uint32_t>(mData.size()));
  wire::store32(out.data() + 8, static_cast<uint32_t>(mOffsets.size()));
  wire::store32(out.data() + 12, static_cast<uint32_t>(buffers));
  wire::store32(out.data() + 16, static_cast<uint32_t>(mFdCount));
  out.insert(out.end(), mData.begin(), mData.end());
  // Data, offsets table and each buffer are padded to 8 bytes: a 5-byte buffer takes 8.
  out.resize((out.size() + 7) & ~size_t(7), 0);
  for (uint32_t o : mOffsets) {
    uint8_t b[4];
    wire::store32(b, o);
    out.insert(out.end(), b, b + 4);
  }
  out.resize((out.size() + 7) & ~size_t(7), 0);
  for (const auto& b : mBuffers) {
    out.insert(out.end(), b.begin(), b.end());
    out.resize((out.size() + 7) & ~size_t(7), 0);
  }
  return out;
}

}  // namespace fp::hidltest
