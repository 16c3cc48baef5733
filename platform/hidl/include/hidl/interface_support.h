// What the proxies, stubs and passthrough wrappers of every interface share:
// the names of an interface, a call's trace section and instrumentation
// events, a client transaction, the reply writer of a stub, and the
// base-interface methods of all three roles. BpHwBase, the proxy of a plain
// base-interface object, is built from the same pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "hidl/base.h"
#include "hidl/hw_parcel.h"
#include "hidl/task_runner.h"
#include "hidl/trace.h"

namespace android::hardware::details {

using ::android::hidl::base::V1_0::DebugInfo;

// Transaction codes of the base-interface methods.
enum BaseCode : uint32_t {
  kInterfaceChain = 0x0F43484E,
  kDebug = 0x0F444247,
  kInterfaceDescriptor = 0x0F445343,
  kGetHashChain = 0x0F485348,
  kSetHALInstrumentation = 0x0F494E54,
  kLinkToDeath = 0x0F4C5444,
  kPing = 0x0F504E47,
  kGetDebugInfo = 0x0F524546,
  kNotifySyspropsChanged = 0x0F535953,
  kUnlinkToDeath = 0x0F555444,
};

struct InterfaceNames {
  const char* fqPackage;  // "package@version", for instrumentors and registration
  const char* package;    // as passed to instrumentation callbacks
  const char* version;
  const char* interface;   // "IName"
  const char* descriptor;  // "package@version::IName"
  const char* logTag;
  const hidl_array<uint8_t, 32>* hash;  // the interface's own hash
};

extern const InterfaceNames kBaseNames;

// The trace section and instrumentation events of one call, on one side
// ("client", "server" or "passthrough"). The section is begun and ended only
// while the HAL trace tag is set; one left open is ended by the destructor.
class CallScope {
 public:
  CallScope(const HidlInstrumentor& instr, const InterfaceNames& names, const char* method, const char* side)
      : mInstr(instr), mNames(names), mMethod(method), mSide(side) {}
  ~CallScope() { endTrace(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Trace begin, then the entry event.
  void enter(InstrumentationEvent event, std::vector<void*>* args);
  // Trace end, then the exit event.
  void exit(InstrumentationEvent event, std::vector<void*>* args);
  void endTrace();
  void report(InstrumentationEvent event, std::vector<void*>* args) const;

 private:
  const HidlInstrumentor& mInstr;
  const InterfaceNames& mNames;
  const char* mMethod;
  const char* mSide;
  bool mOpen = false;
};

// Sends one call: the interface token, the arguments that `write` adds, then
// the transaction. Returns the local failure (a write or the transact), or
// OK with the remote's status in *remote (two-way calls; a oneway call leaves
// it OK). The reply is positioned after the status.
status_t transactCall(const sp<IBinder>& remote, const char* token, uint32_t code, uint32_t flags,
                      const std::function<status_t(HwParcel&)>& write, HwParcel* reply, Status* remote_status);

// One call of a proxy: its trace section and events, the transaction and the
// reading of its reply. A failure at any step ends the call with its status
// (the section is ended, no exit event is reported).
class ClientCall {
 public:
  ClientCall(const HidlInstrumentor& instr, const InterfaceNames& names, const char* method, std::vector<void*> entry)
      : mScope(instr, names, method, "client") {
    mScope.enter(CLIENT_API_ENTRY, &entry);
  }
  // False when a write or the transaction failed, or the remote answered
  // with a status that is not OK.
  bool send(const sp<IBinder>& remote, const char* token, uint32_t code, uint32_t flags,
            const std::function<status_t(HwParcel&)>& write);
  // Records a read of the results; false when it failed.
  bool read(status_t err);
  const HwParcel& reply() const { return mReply; }
  const Status& failure() const { return mFailure; }
  // Trace end and the exit event.
  void exit(std::vector<void*> results) { mScope.exit(CLIENT_API_EXIT, &results); }

 private:
  CallScope mScope;
  HwParcel mReply;
  Status mFailure;
};

// Writes a stub's reply. The first failing write is kept and nothing after
// it is written; a reply with a failure is never sent.
class ReplyWriter {
 public:
  explicit ReplyWriter(HwParcel* reply) : mReply(reply) {}
  ReplyWriter& ok();  // Status::ok()
  ReplyWriter& add(const std::function<status_t(HwParcel&)>& write);
  status_t status() const { return mErr; }

 private:
  HwParcel* mReply;
  status_t mErr = OK;
};

// One call served by a stub: its trace section and events, the reply and
// its sending.
class ServedCall {
 public:
  ServedCall(const HidlInstrumentor& instr, const InterfaceNames& names, const char* method, HwParcel* reply,
             const IBinder::TransactCallback& cb)
      : mScope(instr, names, method, "server"), mNames(names), mMethod(method), mReply(reply), mCb(cb) {}

  // Trace begin and the entry event.
  void enter(std::vector<void*> entry);
  // The result of a value method: Status::ok() and the results written (the
  // first failure kept, nothing after it), trace end, exit event, and the
  // reply sent unless a write failed. Returns the write status.
  status_t finishValue(const std::function<status_t(HwParcel&)>& writeResults, std::vector<void*> exit);
  // The result callback of a callback method: as finishValue, once only; a
  // second call ends the process with the interface's fatal message.
  void deliver(const std::function<status_t(HwParcel&)>& writeResults, std::vector<void*> exit);
  // After the implementation of a callback method returned: a result callback
  // that was never called ends the process. Returns the write status.
  status_t finishCallback() const;
  // A void method: trace end, exit event, Status::ok() into the reply (which
  // the runtime sends when onTransact returns).
  status_t finishVoid();

 private:
  CallScope mScope;
  const InterfaceNames& mNames;
  const char* mMethod;
  HwParcel* mReply;
  const IBinder::TransactCallback& mCb;
  bool mDelivered = false;
  status_t mErr = OK;
};

// The end of a stub's onTransact: an argument that was unexpectedly null is
// answered with exception -4 (and the status of that write returned).
status_t finishTransact(status_t err, HwParcel* reply);

// ---- defaults every interface class carries ----
Return<void> defaultInterfaceChain(const char* descriptor, const IBase::interfaceChain_cb& cb);
Return<void> defaultInterfaceDescriptor(const char* descriptor, const IBase::interfaceDescriptor_cb& cb);
Return<void> defaultHashChain(const hidl_array<uint8_t, 32>& own, const IBase::getHashChain_cb& cb);
Return<void> defaultDebugInfo(const IBase::getDebugInfo_cb& cb);

// ---- the base-interface methods of a proxy ----
class ProxyBaseCalls {
 public:
  ProxyBaseCalls(const HidlInstrumentor& instr, const InterfaceNames& names) : mInstr(instr), mNames(names) {}
  ~ProxyBaseCalls();
  Return<void> interfaceChain(const sp<IBinder>& remote, const IBase::interfaceChain_cb& cb);
  Return<void> debug(const sp<IBinder>& remote, const hidl_handle& fd, const hidl_vec<hidl_string>& options);
  Return<void> interfaceDescriptor(const sp<IBinder>& remote, const IBase::interfaceDescriptor_cb& cb);
  Return<void> getHashChain(const sp<IBinder>& remote, const IBase::getHashChain_cb& cb);
  Return<void> setHALInstrumentation(const sp<IBinder>& remote);
  Return<void> ping(const sp<IBinder>& remote);
  Return<void> getDebugInfo(const sp<IBinder>& remote, const IBase::getDebugInfo_cb& cb);
  Return<void> notifySyspropsChanged(const sp<IBinder>& remote);
  Return<bool> linkToDeath(IBase* self, const sp<IBinder>& remote, const sp<hidl_death_recipient>& recipient,
                           uint64_t cookie);
  Return<bool> unlinkToDeath(const sp<IBinder>& remote, const sp<hidl_death_recipient>& recipient);

  // A two-way base call without results, and a oneway call: trace, events,
  // transaction.
  Return<void> noResult(const sp<IBinder>& remote, uint32_t code, const char* method, std::vector<void*> entry,
                        const std::function<status_t(HwParcel&)>& write);
  Return<void> oneway(const sp<IBinder>& remote, const char* token, uint32_t code, const char* method,
                      std::vector<void*> entry, const std::function<status_t(HwParcel&)>& write);

 private:
  const HidlInstrumentor& mInstr;
  const InterfaceNames& mNames;
  std::mutex mLock;
  std::vector<sp<hidl_binder_death_recipient>> mDeathRecipients;
};

// ---- the base-interface codes of a stub ----
// Serves `code` when it is a base-interface code: sets *status (what
// onTransact returns) and answers true; false for any other code.
bool serveBaseTransaction(::android::hidl::base::V1_0::BnHwBase& stub, const InterfaceNames& names, uint32_t code,
                          const HwParcel& data, HwParcel* reply, const IBinder::TransactCallback& cb, status_t* status);

// ---- passthrough ----
// Queues a oneway call of a passthrough wrapper: trace section and entry
// event on the calling thread, the call and the exit event on the runner.
// The section ends on the calling thread whether or not the call was queued.
Return<void> passthroughOneway(const HidlInstrumentor& instr, const InterfaceNames& names, const char* method,
                               std::vector<void*> entry, std::function<void()> call, TaskRunner& runner);

class PassthroughBaseCalls {
 public:
  PassthroughBaseCalls(HidlInstrumentor& instr, const InterfaceNames& names) : mInstr(instr), mNames(names) {}
  Return<void> interfaceChain(IBase* impl, const IBase::interfaceChain_cb& cb);
  Return<void> debug(IBase* impl, const hidl_handle& fd, const hidl_vec<hidl_string>& options);
  Return<void> interfaceDescriptor(IBase* impl, const IBase::interfaceDescriptor_cb& cb);
  Return<void> getHashChain(IBase* impl, const IBase::getHashChain_cb& cb);
  Return<void> setHALInstrumentation();
  Return<bool> linkToDeath(IBase* impl, const sp<hidl_death_recipient>& recipient, uint64_t cookie);
  Return<void> ping(IBase* impl);
  Return<void> getDebugInfo(IBase* impl, const IBase::getDebugInfo_cb& cb);
  Return<void> notifySyspropsChanged(const sp<IBase>& impl, TaskRunner& runner);
  Return<bool> unlinkToDeath(IBase* impl, const sp<hidl_death_recipient>& recipient);

 private:
  HidlInstrumentor& mInstr;
  const InterfaceNames& mNames;
};

// The proxy part that every interface shares: binder, instrumentor and the
// base-interface methods (by transaction, death links locally).
template <typename I>
class BpHwInterface : public BpInterface<I>, public HidlInstrumentor {
 public:
  BpHwInterface(const sp<IBinder>& remote, const InterfaceNames& names)
      : BpInterface<I>(remote),
        HidlInstrumentor(names.fqPackage, names.interface),
        mNames(names),
        mBase(*this, names) {}

  bool isRemote() const override { return true; }
  Return<void> interfaceChain(IBase::interfaceChain_cb cb) override { return mBase.interfaceChain(this->remote(), cb); }
  Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
    return mBase.debug(this->remote(), fd, options);
  }
  Return<void> interfaceDescriptor(IBase::interfaceDescriptor_cb cb) override {
    return mBase.interfaceDescriptor(this->remote(), cb);
  }
  Return<void> getHashChain(IBase::getHashChain_cb cb) override { return mBase.getHashChain(this->remote(), cb); }
  Return<void> setHALInstrumentation() override { return mBase.setHALInstrumentation(this->remote()); }
  Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
    return mBase.linkToDeath(this, this->remote(), recipient, cookie);
  }
  Return<void> ping() override { return mBase.ping(this->remote()); }
  Return<void> getDebugInfo(IBase::getDebugInfo_cb cb) override { return mBase.getDebugInfo(this->remote(), cb); }
  Return<void> notifySyspropsChanged() override { return mBase.notifySyspropsChanged(this->remote()); }
  Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
    return mBase.unlinkToDeath(this->remote(), recipient);
  }

 protected:
  const InterfaceNames& mNames;
  // The base-interface calls, with the death-recipient list and its lock.
  ProxyBaseCalls mBase;
};

// The passthrough part that every interface shares: the wrapped
// implementation, the oneway task runner (started with room for 3000 waiting
// calls) and the base-interface methods.
template <typename I>
class BsInterface : public I, public HidlInstrumentor {
 public:
  static constexpr size_t kOnewayQueueLimit = 3000;

  BsInterface(const sp<I>& impl, const InterfaceNames& names)
      : HidlInstrumentor(names.fqPackage, names.interface), mNames(names), mImpl(impl), mBase(*this, names) {
    mOnewayQueue.start(kOnewayQueueLimit);
  }

  // Queues a oneway call; exception -129 without a queue, for an empty task
  // or when 3000 calls wait already (the call is dropped).
  Return<void> addOnewayTask(std::function<void(void)> task) {
    if (!mOnewayQueue.push(task)) return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED);
    return Void();
  }

  Return<void> interfaceChain(IBase::interfaceChain_cb cb) override { return mBase.interfaceChain(mImpl.get(), cb); }
  Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
    return mBase.debug(mImpl.get(), fd, options);
  }
  Return<void> interfaceDescriptor(IBase::interfaceDescriptor_cb cb) override {
    return mBase.interfaceDescriptor(mImpl.get(), cb);
  }
  Return<void> getHashChain(IBase::getHashChain_cb cb) override { return mBase.getHashChain(mImpl.get(), cb); }
  Return<void> setHALInstrumentation() override { return mBase.setHALInstrumentation(); }
  Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
    return mBase.linkToDeath(mImpl.get(), recipient, cookie);
  }
  Return<void> ping() override { return mBase.ping(mImpl.get()); }
  Return<void> getDebugInfo(IBase::getDebugInfo_cb cb) override { return mBase.getDebugInfo(mImpl.get(), cb); }
  Return<void> notifySyspropsChanged() override { return mBase.notifySyspropsChanged(mImpl, mOnewayQueue); }
  Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
    return mBase.unlinkToDeath(mImpl.get(), recipient);
  }

 protected:
  const InterfaceNames& mNames;
  const sp<I> mImpl;
  TaskRunner mOnewayQueue;
  PassthroughBaseCalls mBase;
};

}  // namespace android::hardware::details

namespace android::hidl::base::V1_0 {

// The proxy of a remote object known only as a base-interface object (what
// the service manager hands out before a cast).
struct BpHwBase : public ::android::hardware::details::BpHwInterface<IBase> {
  explicit BpHwBase(const sp<::android::hardware::IBinder>& remote);
};

}  // namespace android::hidl::base::V1_0
