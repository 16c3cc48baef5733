// The host HIDL runtime on its own: reference counting, Status and Return,
// the parcel and its checks on received images, descriptors, the write
// failure seam, the task runner, and stubs released while the process exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "hidl/hw_parcel.h"
#include "hidl/seams.h"
#include "hidl/status.h"
#include "hidl/task_runner.h"
#include "hidl/wire.h"
#include "hidl/base.h"
#include "hidl_test_support.h"
#include "test_support.h"

namespace {

using namespace android;
using namespace android::hardware;
using fp::hidltest::Gate;
using fp::hidltest::ImageBuilder;

class NullCodec : public BinderCodec {
 public:
  status_t encode(const sp<IBinder>&, uint32_t*, uint64_t*) override { return BAD_TYPE; }
  status_t decode(uint32_t, uint64_t, sp<IBinder>*) override { return BAD_VALUE; }
};

status_t load(HwParcel* p, const ImageBuilder& b, std::vector<int> fds = {}) {
  NullCodec codec;
  return p->unflatten(b.image(), std::move(fds), codec);
}

struct Counted : public virtual RefBase {
  explicit Counted(std::atomic<int>* gone) : mGone(gone) {}
  ~Counted() override { ++*mGone; }
  std::atomic<int>* mGone;
};

TEST(HidlRefBase, LastStrongReferenceDestroysAndWeakNoLongerPromotes) {
  std::atomic<int> gone{0};
  wp<Counted> weak;
  {
    sp<Counted> a = new Counted(&gone);
    sp<Counted> b = a;
    weak = a;
    a.clear();
    EXPECT_EQ(gone, 0);
    EXPECT_NE(weak.promote(), nullptr);
  }
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(weak.promote(), nullptr);
  // A weak pointer to an object that no strong one ever held does not
  // promote once it is gone either.
  wp<Counted> never;
  {
    Counted plain(&gone);
    never = wp<Counted>(&plain);
  }
  EXPECT_EQ(never.promote(), nullptr);
}

TEST(HidlStatus, TransportErrorsBecomeTransactionFailedAndTravel) {
  Status dead = Status::fromStatusT(DEAD_OBJECT);
  EXPECT_EQ(dead.exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(dead.transactionError(), -32);
  EXPECT_TRUE(Status::fromStatusT(OK).isOk());
  Return<int32_t> failed(dead);
  EXPECT_TRUE(failed.isDeadObject());
  EXPECT_EQ(failed.withDefault(7), 7);

  for (const Status& s : {Status::ok(), Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "no callback"),
                          Status::fromStatusT(UNEXPECTED_NULL)}) {
    HwParcel p;
    ASSERT_EQ(s.writeToParcel(&p), OK);
    HwParcel q;
    ASSERT_EQ(fp::hidltest::roundTrip(p, &q), OK);
    Status back;
    ASSERT_EQ(back.readFromParcel(q), OK);
    EXPECT_EQ(back.exceptionCode(), s.exceptionCode());
    EXPECT_EQ(back.transactionError(), s.transactionError());
    EXPECT_EQ(back.exceptionMessage(), s.exceptionMessage());
  }
}

TEST(HidlParcel, VectorsAndStringsArriveInTheReceiversOwnStorage) {
  hidl_vec<int32_t> v{1, -2, 3};
  hidl_vec<hidl_string> strings{hidl_string("one"), hidl_string(""), hidl_string("three")};
  HwParcel out;
  ASSERT_EQ(out.writeInterfaceToken("t"), OK);
  ASSERT_EQ(writeVec(&out, v), OK);
  ASSERT_EQ(writeVec(&out, hidl_vec<int8_t>()), OK);
  ASSERT_EQ(writeStringVec(&out, strings), OK);

  NullCodec codec;
  std::vector<uint8_t> image;
  std::vector<int> fds;
  ASSERT_EQ(out.flatten(codec, &image, &fds), OK);
  // Pointer slots go out cleared: the sender's addresses mean nothing here.
  wire::PayloadView view;
  ASSERT_EQ(wire::parsePayload(image.data(), image.size(), 0, &view), OK);
  for (const wire::BufferView& b : view.buffers) {
    if (!b.hasParent) continue;
    uint64_t slot;
    memcpy(&slot, view.buffers[b.parent].bytes + b.parentOffset, 8);
    EXPECT_EQ(slot, 0u);
  }

  HwParcel in;
  ASSERT_EQ(in.unflatten(std::move(image), {}, codec), OK);
  ASSERT_TRUE(in.enforceInterface("t"));
  const hidl_vec<int32_t>* rv = nullptr;
  const hidl_vec<int8_t>* empty = nullptr;
  const hidl_vec<hidl_string>* rs = nullptr;
  ASSERT_EQ(readVec(in, &rv), OK);
  ASSERT_EQ(readVec(in, &empty), OK);
  ASSERT_EQ(readStringVec(in, &rs), OK);
  EXPECT_EQ(std::vector<int32_t>(*rv), (std::vector<int32_t>{1, -2, 3}));
  EXPECT_NE(rv->data(), v.data());
  EXPECT_EQ(empty->size(), 0u);
  ASSERT_EQ(rs->size(), 3u);
  EXPECT_STREQ((*rs)[0].c_str(), "one");
  EXPECT_STREQ((*rs)[1].c_str(), "");
  EXPECT_STREQ((*rs)[2].c_str(), "three");
}

// Received images that a careless reader would trust: each read fails with
// a status and touches nothing outside the parcel.
TEST(HidlParcel, ReadsOfHostileVectorsAndStringsFail) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> build;
    bool isString;
    status_t expect;
  };
  const Case cases[] = {
      {"count 2 without data", [](ImageBuilder& b) { b.header(2).buffer(nullptr, 0, 0, 0); }, false, UNEXPECTED_NULL},
      {"count 0 without data", [](ImageBuilder& b) { b.header(0).buffer(nullptr, 0, 0, 0); }, false, OK},
      {"data shorter than count", [&](ImageBuilder& b) { b.header(3).buffer(bytes, 8, 0, 0); }, false, BAD_VALUE},
      {"data longer than count", [&](ImageBuilder& b) { b.header(1).buffer(bytes, 8, 0, 0); }, false, BAD_VALUE},
      // 0xFFFFFFFF elements of 4 bytes: the size is counted in 64 bits and
      // never matches, and nothing is allocated by it.
      {"huge count", [&](ImageBuilder& b) { b.header(0xFFFFFFFFu).buffer(bytes, 4, 0, 0); }, false, BAD_VALUE},
      {"data at another slot", [&](ImageBuilder& b) { b.header(2).buffer(bytes, 8, 0, 8); }, false, BAD_VALUE},
      {"no data record", [&](ImageBuilder& b) { b.header(2).i32(0); }, false, BAD_VALUE},
      {"header not a buffer", [&](ImageBuilder& b) { b.i32(16).i32(0); }, false, BAD_VALUE},
      {"string without NUL", [&](ImageBuilder& b) { b.header(7).buffer(bytes, 8, 0, 0); }, true, BAD_VALUE},
      {"string with NUL", [](ImageBuilder& b) { b.header(2).buffer("ab", 3, 0, 0); }, true, OK},
      {"string without characters", [](ImageBuilder& b) { b.header(0).buffer(nullptr, 0, 0, 0); }, true,
       UNEXPECTED_NULL},
      {"string of wrong size", [](ImageBuilder& b) { b.header(1).buffer("ab", 3, 0, 0); }, true, BAD_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    c.build(b);
    HwParcel p;
    ASSERT_EQ(load(&p, b), OK);
    if (c.isString) {
      const hidl_string* s = nullptr;
      EXPECT_EQ(readString(p, &s), c.expect);
    } else {
      const hidl_vec<int32_t>* v = nullptr;
      EXPECT_EQ(readVec(p, &v), c.expect);
    }
  }
}

TEST(HidlParcel, MalformedImagesAreRefused) {
  const uint8_t bytes[16] = {};
  auto base = [] {
    ImageBuilder b;
    b.token("t").i32(5);
    return b.image();
  };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> image;
  };
  const Case cases[] = {
      {"empty", [] { return std::vector<uint8_t>(); }},
      {"wrong magic",
       [&] {
         auto i = base();
         i[0] ^= 1;
         return i;
       }},
      {"data size not whole words",
       [&] {
         auto i = base();
         wire::store32(i.data() + 4, 5);
         return i;
       }},
      {"reserved field set",
       [&] {
         auto i = base();
         i[20] = 1;
         return i;
       }},
      {"trailing bytes",
       [&] {
         auto i = base();
         i.resize(i.size() + 8);
         return i;
       }},
      {"truncated",
       [&] {
         auto i = base();
         i.resize(i.size() - 4);
         return i;
       }},
      {"descriptor count without descriptors",
       [&] {
         auto i = base();
         wire::store32(i.data() + 16, 1);
         return i;
       }},
      {"parent after child",
       [&] {
         ImageBuilder b;
         b.header(1).buffer(bytes, 4, 1, 0);
         return b.image();
       }},
      {"parent offset outside parent",
       [&] {
         ImageBuilder b;
         b.header(1).buffer(bytes, 4, 0, 16);
         return b.image();
       }},
      {"parent offset not a slot",
       [&] {
         ImageBuilder b;
         b.header(1).buffer(bytes, 4, 0, 4);
         return b.image();
       }},
      {"null parent",
       [&] {
         ImageBuilder b;
         b.buffer(nullptr, 0).buffer(bytes, 4, 0, 0);
         return b.image();
       }},
      {"null buffer with length",
       [&] {
         ImageBuilder b;
         b.buffer(nullptr, 8);
         return b.image();
       }},
      {"buffer beyond image",
       [&] {
         ImageBuilder b;
         b.buffer(bytes, 16);
         auto i = b.image();
         wire::store64(i.data() + wire::kPayloadHeaderSize + 8, 1 << 20);
         return i;
       }},
      {"object offset misaligned",
       [&] {
         ImageBuilder b;
         b.nullBinder();
         auto i = b.image();
         wire::store32(i.data() + wire::align8(wire::kPayloadHeaderSize + 16), 4);
         return i;
       }},
      {"unknown object type",
       [&] {
         ImageBuilder b;
         b.nullBinder();
         auto i = b.image();
         wire::store32(i.data() + wire::kPayloadHeaderSize, 99);
         return i;
       }},
      {"overlapping objects",
       [&] {
         ImageBuilder b;
         b.header(0).nullBinder();
         auto i = b.image();
         // The binder record claims to start inside the buffer record.
         size_t offsets = wire::align8(wire::kPayloadHeaderSize + wire::load32(i.data() + 4));
         wire::store32(i.data() + offsets + 4, 8);
         return i;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HwParcel p;
    NullCodec codec;
    EXPECT_EQ(p.unflatten(c.image(), {}, codec), BAD_VALUE);
    int32_t v;
    EXPECT_NE(p.readInt32(&v), OK);
  }
}

TEST(HidlParcel, PlainReadsStopAtTheEndAndObjectsOnlyAtTheirRecords) {
  ImageBuilder b;
  b.i32(1).i32(2);
  HwParcel p;
  ASSERT_EQ(load(&p, b), OK);
  sp<IBinder> binder;
  EXPECT_EQ(p.readNullableStrongBinder(&binder), BAD_VALUE);  // plain data, no record
  int32_t v;
  ASSERT_EQ(p.readInt32(&v), OK);
  ASSERT_EQ(p.readInt32(&v), OK);
  EXPECT_EQ(p.readInt32(&v), NOT_ENOUGH_DATA);
  EXPECT_FALSE(p.enforceInterface("t"));
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(HidlParcel, ReceivedDescriptorsCloseWithTheParcelEvenWhenRefused) {
  int a[2], c[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(c), 0);
  {
    ImageBuilder b;
    b.nativeHandle(1, {42});
    HwParcel p;
    ASSERT_EQ(load(&p, b, {a[0]}), OK);
    const native_handle_t* h = nullptr;
    ASSERT_EQ(p.readNullableNativeHandleNoDup(&h), OK);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->numFds, 1);
    EXPECT_EQ(h->data[0], a[0]);
    EXPECT_EQ(h->data[1], 42);
  }
  EXPECT_FALSE(isOpen(a[0]));
  {
    // Two descriptors sent with an image that names one: refused, both closed.
    ImageBuilder b;
    b.nativeHandle(1, {});
    HwParcel p;
    EXPECT_EQ(load(&p, b, {c[0], c[1]}), BAD_VALUE);
  }
  EXPECT_FALSE(isOpen(c[0]));
  EXPECT_FALSE(isOpen(c[1]));
  close(a[1]);
}

TEST(HidlParcel, TheArmedWriteFailsAndChangesNothing) {
  HwParcel p;
  details::failNthParcelWrite(2);
  EXPECT_EQ(p.writeInt32(1), OK);
  size_t before = p.dataSize();
  size_t handle = 0;
  int32_t x = 0;
  EXPECT_EQ(p.writeBuffer(&x, sizeof x, &handle), NO_MEMORY);
  EXPECT_EQ(p.dataSize(), before);
  EXPECT_EQ(p.objectCount(), 0u);
  EXPECT_EQ(p.writeInt32(2), OK);
  EXPECT_EQ(details::parcelWritesSeen(), 3u);
  details::failNthParcelWrite(0);
  // An embedded buffer must name an earlier buffer and a slot inside it.
  EXPECT_EQ(p.writeEmbeddedBuffer(&x, 4, &handle, 0, 0), BAD_VALUE);
  ASSERT_EQ(p.writeBuffer(&x, sizeof x, &handle), OK);
  EXPECT_EQ(p.writeEmbeddedBuffer(&x, 4, &handle, 0, 0), BAD_VALUE);  // the parent has no 8-byte slot
}

TEST(HidlWire, FramesAreCheckedBeforeUse) {
  wire::Frame f;
  f.cmd = wire::kCmdDone;
  f.id = 7;
  f.uid = 0x81234567;
  f.gid = 0x89ABCDEF;
  std::vector<uint8_t> bytes;
  wire::encodeFrame(f, nullptr, 0, &bytes);
  ASSERT_EQ(bytes.size(), 56u);
  wire::Frame back;
  ASSERT_EQ(wire::decodeFrame(bytes.data(), bytes.size(), &back), OK);
  EXPECT_EQ(back.id, 7u);
  // The caller's credentials close the header, little-endian.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 48, bytes.end()),
            (std::vector<uint8_t>{0x67, 0x45, 0x23, 0x81, 0xEF, 0xCD, 0xAB, 0x89}));
  EXPECT_EQ(back.uid, f.uid);
  EXPECT_EQ(back.gid, f.gid);
  EXPECT_EQ(wire::decodeFrame(bytes.data(), bytes.size() - 1, &back), BAD_VALUE);
  bytes.push_back(0);  // a payload on a command that carries none
  EXPECT_EQ(wire::decodeFrame(bytes.data(), bytes.size(), &back), BAD_VALUE);
  f.cmd = 77;
  wire::encodeFrame(f, nullptr, 0, &bytes);
  EXPECT_EQ(wire::decodeFrame(bytes.data(), bytes.size(), &back), BAD_VALUE);
  f.cmd = wire::kCmdTransact;  // a transaction without its image
  wire::encodeFrame(f, nullptr, 0, &bytes);
  EXPECT_EQ(wire::decodeFrame(bytes.data(), bytes.size(), &back), BAD_VALUE);
}

TEST(HidlTaskRunner, RunsInOrderWithinItsLimitAndOutlivesItsOwner) {
  Gate gate;
  Gate done;
  std::mutex mu;
  std::vector<int> ran;
  auto runner = std::make_unique<details::TaskRunner>();
  EXPECT_FALSE(runner->push([] {}));  // not started: no queue
  runner->start(3);
  EXPECT_FALSE(runner->push(nullptr));
  ASSERT_TRUE(runner->push([&] { gate.wait(); }));
  // The runner may not have taken the first one yet: fill until refused.
  int queued = 0;
  while (runner->push([&, i = queued] {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(i);
  })) {
    ++queued;
    ASSERT_LE(queued, 4);
  }
  EXPECT_GE(queued, 2);
  ASSERT_TRUE(queued == 3 || queued == 2);
  // The owner goes with tasks waiting: they still run, in order.
  runner.reset();
  gate.release();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (static_cast<int>(ran.size()) == queued) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(static_cast<int>(ran.size()), queued);
  for (int i = 0; i < queued; ++i) EXPECT_EQ(ran[i], i);
}

TEST(HidlTaskRunner, ATaskMayDestroyItsOwnRunner) {
  auto* runner = new details::TaskRunner;
  runner->start(10);
  Gate done;
  ASSERT_TRUE(runner->push([&] {
    delete runner;  // on the runner's own thread: must not wait for itself
    done.release();
  }));
  done.wait();
}

// A connection's reader thread or a binder thread may drop the last reference
// to a stub while exit() is running the static destructors (a hub that died
// as the process ended), and the stub's destructor reaches the runtime's map
// of stubs. Here a thread releases many stubs, one after the other, while the
// process exits: it must end with its exit code, not a crash.
TEST(HidlExit, StubsReleasedWhileTheProcessExits) {
  fp::test::use_threadsafe_death_tests();
  EXPECT_EXIT(
      {
        static std::atomic<bool> releasing{false};
        auto* stubs = new std::vector<sp<IBinder>>;
        for (int i = 0; i < 50000; ++i) stubs->push_back(toBinder(new fp::hidltest::RecordingCallback));
        std::thread([stubs] {
          releasing = true;
          while (!stubs->empty()) stubs->pop_back();
        }).detach();
        while (!releasing) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
