/*
 * Shared runtime behind generated interface code: call scopes that trace and report
 * instrumentation events, the client transaction path, stub reply writing, and the IBase base
 * methods for proxies, stubs and passthrough objects. On a proxy, ClientCall sends through
 * transactCall, which writes the interface token and the arguments, transacts, and reads the
 * remote Status; any failure is kept as a Status and returned. On a stub, serveBaseTransaction
 * dispatches the base codes, and ServedCall writes an OK Status, then the results, and hands the
 * reply to the transaction callback. finishTransact turns UNEXPECTED_NULL into a null-pointer
 * exception. Passthrough calls wrap a direct call in a CallScope, and oneway passthrough calls run
 * on a TaskRunner.
 */
#include "hidl/interface_support.h"

#include <unistd.h>

#include <string>

#include "hidl/seams.h"
#include "hidl/wire.h"

namespace android::hardware::details {

using ::android::hidl::base::V1_0::BnHwBase;

// IBase's names in the field order of InterfaceNames, plus IBase's hash; BpHwBase hands this to
// its base class.
const InterfaceNames kBaseNames = {
    "android.hidl.base@1.0",        "android.hidl.base",           "1.0",         "IBase",
    "android.hidl.base@1.0::IBase", "android.hidl.base@1.0::Base", &IBase::kHash,
};

// ---- call scope --------------------------------------------------------------

namespace {

// Sets up the trace facility lazily on first use; the HAL tag is read afresh on every call, so
// each begin and end checks the live tags.
bool halTraced() {
  if (!atrace_is_ready.load(std::memory_order_acquire)) atrace_setup();
  return (atrace_enabled_tags.load(std::memory_order_relaxed) & ATRACE_TAG_HAL) != 0;
}

}  // namespace

// The section is named from the interface, the method and the side, e.g. interface IFoo, method
// ping and side "passthrough" give "HIDL::IFoo::ping::passthrough". mOpen is set whether or not
// tracing is on.
void CallScope::enter(InstrumentationEvent event, std::vector<void*>* args) {
  if (halTraced()) {
    std::string name = std::string("HIDL::") + mNames.interface + "::" + mMethod + "::" + mSide;
    atrace_begin_body(name.c_str());
  }
  mOpen = true;
  report(event, args);
}

// Ends the section before reporting, so the exit callbacks run outside it.
void CallScope::exit(InstrumentationEvent event, std::vector<void*>* args) {
  endTrace();
  report(event, args);
}

// Safe to call more than once: only the first call after enter ends a section, so
// passthroughOneway can end it early without a second end later.
void CallScope::endTrace() {
  if (!mOpen) return;
  mOpen = false;
  if (halTraced()) atrace_end_body();
}

// A null argument list becomes an empty vector, so callbacks receive a non-null pointer.
void CallScope::report(InstrumentationEvent event, std::vector<void*>* args) const {
  std::vector<void*> none;
  mInstr.report(event, mNames.package, mNames.version, mNames.interface, mMethod, args != nullptr ? args : &none);
}

// ---- client ------------------------------------------------------------------

status_t transactCall(const sp<IBinder>& remote, const char* token, uint32_t code, uint32_t flags,
                      const std::function<status_t(HwParcel&)>& write, HwParcel* reply, Status* remote_status) {
  *remote_status = Status::ok();
  // A null remote counts as a dead object; nothing is written.
  if (remote == nullptr) return DEAD_OBJECT;
  HwParcel data;
  // Token first, then the arguments; a failed token write skips `write`. Any error here is
  // returned as a transport error while remote_status stays OK.
  status_t err = data.writeInterfaceToken(token);
  if (err == OK && write != nullptr) err = write(data);
  if (err != OK) return err;
  err = remote->transact(code, data, reply, flags, nullptr);
  // A oneway call has no reply to read. A two-way reply begins with the remote Status; its
  // exception goes to remote_status, and only a failure to parse it is returned.
  if (err != OK || (flags & wire::FLAG_ONEWAY) != 0) return err;
  return remote_status->readFromParcel(*reply);
}

// ---- stub --------------------------------------------------------------------

ReplyWriter& ReplyWriter::ok() {
  // Every reply begins with an OK Status; the results follow it.
  return add([](HwParcel& p) { return Status::ok().writeToParcel(&p); });
}

ReplyWriter& ReplyWriter::add(const std::function<status_t(HwParcel&)>& write) {
  // Keeps the first error: once a write fails, later writes are skipped. For example, if ok()
  // fails, the results are never written.
  if (mErr == OK) mErr = write(*mReply);
  return *this;
}

// The entry list is taken by value so the pointers stay valid while the callbacks run.
void ServedCall::enter(std::vector<void*> entry) { mScope.enter(SERVER_API_ENTRY, &entry); }

// The exit event is reported before the reply goes to mCb, with the same result values the reply
// carries.
status_t ServedCall::finishValue(const std::function<status_t(HwParcel&)>& writeResults, std::vector<void*> exit) {
  ReplyWriter w(mReply);
  w.ok();
  if (writeResults != nullptr) w.add(writeResults);
  mErr = w.status();
  mScope.exit(SERVER_API_EXIT, &exit);
  // A reply that could not be written whole is not sent: the runtime answers
  // the caller with the failure instead.
  if (mErr == OK) mCb(*mReply);
  return mErr;
}

void ServedCall::deliver(const std::function<status_t(HwParcel&)>& writeResults, std::vector<void*> exit) {
  // The implementation may call its result callback only once; a second call ends the process.
  if (mDelivered) {
    logAlwaysFatal(mNames.logTag, "%s: _hidl_cb called a second time, but must be called once.", mMethod);
  }
  mDelivered = true;
  finishValue(writeResults, std::move(exit));
}

// Called after the implementation returns. If it never called its callback the process ends;
// otherwise the result is the error recorded by finishValue.
status_t ServedCall::finishCallback() const {
  if (!mDelivered) logAlwaysFatal(mNames.logTag, "%s: _hidl_cb not called, but must be called once.", mMethod);
  return mErr;
}

// Reports the exit, then writes the OK Status; unlike finishValue, it does not call mCb.
status_t ServedCall::finishVoid() {
  std::vector<void*> none;
  mScope.exit(SERVER_API_EXIT, &none);
  mErr = Status::ok().writeToParcel(mReply);
  return mErr;
}

// A null found where a value is required is answered with an EX_NULL_POINTER Status in the reply.
// The result of writing it replaces `err`, so the transaction succeeds when the write does. Other
// errors pass through unchanged.
status_t finishTransact(status_t err, HwParcel* reply) {
  if (err == UNEXPECTED_NULL) err = Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
  return err;
}

// ---- defaults ----------------------------------------------------------------

Return<void> defaultInterfaceChain(const char* descriptor, const IBase::interfaceChain_cb& cb) {
  // The chain is the interface's own descriptor followed by IBase's, i.e. two entries.
  hidl_vec<hidl_string> chain{hidl_string(descriptor), hidl_string(IBase::descriptor)};
  cb(chain);
  return Void();
}

Return<void> defaultInterfaceDescriptor(const char* descriptor, const IBase::interfaceDescriptor_cb& cb) {
  cb(hidl_string(descriptor));
  return Void();
}

Return<void> defaultHashChain(const hidl_array<uint8_t, 32>& own, const IBase::getHashChain_cb& cb) {
  // Same shape as the interface chain: the interface's own hash, then IBase's.
  hidl_vec<hidl_array<uint8_t, 32>> chain{own, IBase::kHash};
  cb(chain);
  return Void();
}

Return<void> defaultDebugInfo(const IBase::getDebugInfo_cb& cb) {
  DebugInfo info;
  // Without a process to describe, pid -1 and a zero address are reported.
  info.pid = -1;
  info.ptr = 0;
  info.arch = DebugInfo::Architecture::IS_64BIT;
  cb(info);
  return Void();
}

// ---- proxy base methods ------------------------------------------------------

namespace {

// Returned when a callback is null, before any transaction, trace or report.
Return<void> illegalArgument() { return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT); }

}  // namespace

ProxyBaseCalls::~ProxyBaseCalls() = default;

// A transport error becomes an EX_TRANSACTION_FAILED Status carrying the code. Otherwise the
// remote Status is kept, and true means both the transport and the remote succeeded.
bool ClientCall::send(const sp<IBinder>& remote, const char* token, uint32_t code, uint32_t flags,
                      const std::function<status_t(HwParcel&)>& write) {
  Status remoteStatus;
  status_t err = transactCall(remote, token, code, flags, write, &mReply, &remoteStatus);
  if (err != OK) {
    mFailure = Status::fromStatusT(err);
    return false;
  }
  mFailure = remoteStatus;
  return remoteStatus.isOk();
}

// Turns a failed read of the reply into the call's failure Status.
bool ClientCall::read(status_t err) {
  if (err != OK) mFailure = Status::fromStatusT(err);
  return err == OK;
}

// Sent with FLAG_ONEWAY, so no reply is read; the exit event carries no values.
Return<void> ProxyBaseCalls::oneway(const sp<IBinder>& remote, const char* token, uint32_t code, const char* method,
                                    std::vector<void*> entry, const std::function<status_t(HwParcel&)>& write) {
  ClientCall call(mInstr, mNames, method, std::move(entry));
  if (!call.send(remote, token, code, wire::FLAG_ONEWAY, write)) return call.failure();
  call.exit({});
  return Void();
}

// A two-way base call without results.
Return<void> ProxyBaseCalls::noResult(const sp<IBinder>& remote, uint32_t code, const char* method,
                                      std::vector<void*> entry, const std::function<status_t(HwParcel&)>& write) {
  // Base methods use IBase's descriptor as the token, whatever interface the proxy serves.
  ClientCall call(mInstr, mNames, method, std::move(entry));
  if (!call.send(remote, IBase::descriptor, code, 0, write)) return call.failure();
  call.exit({});
  return Void();
}

Return<void> ProxyBaseCalls::interfaceChain(const sp<IBinder>& remote, const IBase::interfaceChain_cb& cb) {
  if (cb == nullptr) return illegalArgument();
  ClientCall call(mInstr, mNames, "interfaceChain", {});
  // `chain` is read from call.reply(); cb and the exit report both use it while `call` is still in
  // scope.
  const hidl_vec<hidl_string>* chain = nullptr;
  if (!call.send(remote, IBase::descriptor, kInterfaceChain, 0, nullptr) ||
      !call.read(readStringVec(call.reply(), &chain))) {
    return call.failure();
  }
  cb(*chain);
  call.exit({const_cast<hidl_vec<hidl_string>*>(chain)});
  return Void();
}

Return<void> ProxyBaseCalls::debug(const sp<IBinder>& remote, const hidl_handle& fd,
                                   const hidl_vec<hidl_string>& options) {
  return noResult(remote, kDebug, "debug",
                  {const_cast<hidl_handle*>(&fd), const_cast<hidl_vec<hidl_string>*>(&options)}, [&](HwParcel& p) {
                    status_t e = p.writeNativeHandleNoDup(fd.getNativeHandle());
                    return e == OK ? writeStringVec(&p, options) : e;
                  });
}

Return<void> ProxyBaseCalls::interfaceDescriptor(const sp<IBinder>& remote, const IBase::interfaceDescriptor_cb& cb) {
  if (cb == nullptr) return illegalArgument();
  ClientCall call(mInstr, mNames, "interfaceDescriptor", {});
  const hidl_string* d = nullptr;
  if (!call.send(remote, IBase::descriptor, kInterfaceDescriptor, 0, nullptr) ||
      !call.read(readString(call.reply(), &d))) {
    return call.failure();
  }
  cb(*d);
  call.exit({const_cast<hidl_string*>(d)});
  return Void();
}

Return<void> ProxyBaseCalls::getHashChain(const sp<IBinder>& remote, const IBase::getHashChain_cb& cb) {
  if (cb == nullptr) return illegalArgument();
  ClientCall call(mInstr, mNames, "getHashChain", {});
  const hidl_vec<hidl_array<uint8_t, 32>>* chain = nullptr;
  if (!call.send(remote, IBase::descriptor, kGetHashChain, 0, nullptr) || !call.read(readVec(call.reply(), &chain))) {
    return call.failure();
  }
  cb(*chain);
  call.exit({const_cast<hidl_vec<hidl_array<uint8_t, 32>>*>(chain)});
  return Void();
}

Return<void> ProxyBaseCalls::setHALInstrumentation(const sp<IBinder>& remote) {
  return oneway(remote, IBase::descriptor, kSetHALInstrumentation, "setHALInstrumentation", {}, nullptr);
}

Return<void> ProxyBaseCalls::ping(const sp<IBinder>& remote) { return noResult(remote, kPing, "ping", {}, nullptr); }

Return<void> ProxyBaseCalls::getDebugInfo(const sp<IBinder>& remote, const IBase::getDebugInfo_cb& cb) {
  if (cb == nullptr) return illegalArgument();
  ClientCall call(mInstr, mNames, "getDebugInfo", {});
  size_t handle = 0;
  const void* info = nullptr;
  if (!call.send(remote, IBase::descriptor, kGetDebugInfo, 0, nullptr) ||
      !call.read(call.reply().readBuffer(sizeof(DebugInfo), &handle, &info))) {
    return call.failure();
  }
  cb(*static_cast<const DebugInfo*>(info));
  call.exit({const_cast<void*>(info)});
  return Void();
}

Return<void> ProxyBaseCalls::notifySyspropsChanged(const sp<IBinder>& remote) {
  return oneway(remote, IBase::descriptor, kNotifySyspropsChanged, "notifySyspropsChanged", {}, nullptr);
}

Return<bool> ProxyBaseCalls::linkToDeath(IBase* self, const sp<IBinder>& remote,
                                         const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
  // Death notices arrive on binder threads.
  ProcessState::self()->startThreadPool();
  // The adapter holds the recipient, the cookie and a strong reference to self. It stays in
  // mDeathRecipients even when linking fails, so unlinkToDeath can still find it.
  sp<hidl_binder_death_recipient> adapter = new hidl_binder_death_recipient(recipient, cookie, sp<IBase>(self));
  std::lock_guard<std::mutex> lock(mLock);
  mDeathRecipients.push_back(adapter);
  return remote->linkToDeath(adapter, nullptr, 0) == OK;
}

Return<bool> ProxyBaseCalls::unlinkToDeath(const sp<IBinder>& remote, const sp<hidl_death_recipient>& recipient) {
  std::lock_guard<std::mutex> lock(mLock);
  for (auto it = mDeathRecipients.begin(); it != mDeathRecipients.end(); ++it) {
    // Recipients are matched by address. Only the first match is unlinked, and it is erased even
    // when unlinking fails; no match gives false.
    if ((*it)->getRecipient().unsafe_get() == recipient.get()) {
      status_t st = remote->unlinkToDeath(*it, nullptr, 0, nullptr);
      mDeathRecipients.erase(it);
      return st == OK;
    }
  }
  return false;
}

// ---- stub base codes ---------------------------------------------------------

bool serveBaseTransaction(BnHwBase& stub, const InterfaceNames& names, uint32_t code, const HwParcel& data,
                          HwParcel* reply, const IBinder::TransactCallback& cb, status_t* status) {
  // False means the code is not a base code and the caller must handle it. setHALInstrumentation
  // and the two death codes are answered without checking the token or writing a reply, and the
  // death codes do nothing.
  switch (code) {
    case kSetHALInstrumentation:
      stub.configureInstrumentation(true);
      *status = OK;
      return true;
    case kLinkToDeath:
    case kUnlinkToDeath:
      *status = OK;
      return true;
    case kInterfaceChain:
    case kDebug:
    case kInterfaceDescriptor:
    case kGetHashChain:
    case kPing:
    case kGetDebugInfo:
    case kNotifySyspropsChanged:
      break;
    default:
      return false;
  }
  // The remaining codes need IBase's token; a mismatch gives BAD_TYPE with nothing written.
  if (!data.enforceInterface(IBase::descriptor)) {
    *status = BAD_TYPE;
    return true;
  }
  sp<IBase> impl = stub.getImpl();
  status_t err = OK;
  switch (code) {
    case kInterfaceChain: {
      ServedCall call(stub, names, "interfaceChain", reply, cb);
      call.enter({});
      // The implementation calls back synchronously; deliver writes and sends the reply from
      // inside the callback, and finishCallback then checks that this happened.
      impl->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
        call.deliver([&](HwParcel& p) { return writeStringVec(&p, chain); },
                     {const_cast<hidl_vec<hidl_string>*>(&chain)});
      });
      err = call.finishCallback();
      break;
    }
    case kDebug: {
      const native_handle_t* fd = nullptr;
      const hidl_vec<hidl_string>* options = nullptr;
      // A read error breaks out before the ServedCall exists, so nothing is traced or reported,
      // and finishTransact receives the read error.
      err = data.readNullableNativeHandleNoDup(&fd);
      if (err == OK) err = readStringVec(data, &options);
      if (err != OK) break;
      hidl_handle handle(fd);
      ServedCall call(stub, names, "debug", reply, cb);
      call.enter({&handle, const_cast<hidl_vec<hidl_string>*>(options)});
      impl->debug(handle, *options);
      err = call.finishVoid();
      break;
    }
    case kInterfaceDescriptor: {
      ServedCall call(stub, names, "interfaceDescriptor", reply, cb);
      call.enter({});
      impl->interfaceDescriptor([&](const hidl_string& d) {
        call.deliver([&](HwParcel& p) { return writeString(&p, d); }, {const_cast<hidl_string*>(&d)});
      });
      err = call.finishCallback();
      break;
    }
    case kGetHashChain: {
      ServedCall call(stub, names, "getHashChain", reply, cb);
      call.enter({});
      impl->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
        call.deliver([&](HwParcel& p) { return writeVec(&p, chain); },
                     {const_cast<hidl_vec<hidl_array<uint8_t, 32>>*>(&chain)});
      });
      err = call.finishCallback();
      break;
    }
    case kPing: {
      ServedCall call(stub, names, "ping", reply, cb);
      call.enter({});
      // Answered by the stub itself; the implementation is not called.
      err = call.finishVoid();
      break;
    }
    case kGetDebugInfo: {
      // Answered by the stub: the process and the stub's own address, on a
      // debuggable build only.
      ServedCall call(stub, names, "getDebugInfo", reply, cb);
      call.enter({});
      DebugInfo info;
      info.pid = debuggable() ? static_cast<int32_t>(getpid()) : -1;
      info.ptr = debuggable() ? reinterpret_cast<uintptr_t>(&stub) : 0;
      info.arch = DebugInfo::Architecture::IS_64BIT;
      call.deliver(
          [&](HwParcel& p) {
            size_t h = 0;
            return p.writeBuffer(&info, sizeof info, &h);
          },
          {&info});
      err = call.finishCallback();
      break;
    }
    case kNotifySyspropsChanged: {
      ServedCall call(stub, names, "notifySyspropsChanged", reply, cb);
      call.enter({});
      impl->notifySyspropsChanged();
      err = call.finishVoid();
      break;
    }
    default:
      break;
  }
  *status = finishTransact(err, reply);
  return true;
}

// ---- passthrough -------------------------------------------------------------

Return<void> passthroughOneway(const HidlInstrumentor& instr, const InterfaceNames& names, const char* method,
                               std::vector<void*> entry, std::function<void()> call, TaskRunner& runner) {
  // The entry event is reported on the calling thread. The callbacks are copied now because the
  // exit event runs later on the runner's thread, after the scope is gone, so the task captures
  // names and method as plain pointers.
  CallScope scope(instr, names, method, "passthrough");
  scope.enter(PASSTHROUGH_ENTRY, &entry);
  const bool enabled = instr.instrumentationEnabled();
  std::vector<InstrumentationCallback> callbacks =
      enabled ? instr.instrumentationCallbacks() : std::vector<InstrumentationCallback>();
  const char* package = names.package;
  const char* version = names.version;
  const char* interface = names.interface;
  bool queued = runner.push(
      [call = std::move(call), enabled, callbacks = std::move(callbacks), package, version, interface, method] {
        // The call runs first, then the exit callbacks, on the runner's thread, and only if
        // instrumentation was on when the call was queued.
        call();
        if (enabled) {
          for (const InstrumentationCallback& cb : callbacks) {
            std::vector<void*> none;
            cb(PASSTHROUGH_EXIT, package, version, interface, method, &none);
          }
        }
      });
  // The section ends where it began, queued or refused alike.
  scope.endTrace();
  // A refused task (no queue, or queue full) never runs, so no exit event is reported for it.
  if (!queued) return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED);
  return Void();
}

Return<void> PassthroughBaseCalls::interfaceChain(IBase* impl, const IBase::interfaceChain_cb& cb) {
  if (cb == nullptr) return illegalArgument();
  CallScope scope(mInstr, mNames, "interfaceChain", "passthrough");
  scope.enter(PASSTHROUGH_ENTRY, nullptr);
  // The exit event is reported inside the implementation's callback, before the caller's cb sees
  // the results. If the implementation never calls it, no exit event is reported here.
  return impl->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
    std::vector<void*> exit{const_cast<hidl_vec<hidl_string>*>(&chain)};
    scope.exit(PASSTHROUGH_EXIT, &exit);
    cb(chain);
  });
}

Return<void> PassthroughBaseCalls::debug(IBase* impl, const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
  CallScope scope(mInstr, mNames, "debug", "passthrough");
  std::vector<void*> entry{const_cast<hidl_handle*>(&fd), const_cast<hidl_vec<hidl_string>*>(&options)};
  scope.enter(PASSTHROUGH_ENTRY, &entry);
  // The implementation's Return is passed back as is; the exit event is reported whatever its
  // status.
  Return<void> r = impl->debug(fd, options);
  std::vector<void*> none;
  scope.exit(PASSTHROUGH_EXIT, &none);
  return r;
}

Return<void> PassthroughBaseCalls::interfaceDescriptor(IBase* impl, const IBase::interfaceDescriptor_cb& cb) {
  if (cb == nullptr) return illegalArgument();
  CallScope scope(mInstr, mNames, "interfaceDescriptor", "passthrough");
  scope.enter(PASSTHROUGH_ENTRY, nullptr);
  return impl->interfaceDescriptor([&](const hidl_string& d) {
    std::vector<void*> exit{const_cast<hidl_string*>(&d)};
    scope.exit(PASSTHROUGH_EXIT, &exit);
    cb(d);
  });
}

Return<void> PassthroughBaseCalls::getHashChain(IBase* impl, const IBase::getHashChain_cb& cb) {
  if (cb == nullptr) return illegalArgument();
  CallScope scope(mInstr, mNames, "getHashChain", "passthrough");
  scope.enter(PASSTHROUGH_ENTRY, nullptr);
  return impl->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
    std::vector<void*> exit{const_cast<hidl_vec<hidl_array<uint8_t, 32>>*>(&chain)};
    scope.exit(PASSTHROUGH_EXIT, &exit);
    cb(chain);
  });
}

Return<void> PassthroughBaseCalls::setHALInstrumentation() {
  // Rereads the shared configuration and logs the outcome; no scope or report.
  mInstr.configureInstrumentation(true);
  return Void();
}

Return<bool> PassthroughBaseCalls::linkToDeath(IBase* impl, const sp<hidl_death_recipient>& recipient,
                                               uint64_t cookie) {
  CallScope scope(mInstr, mNames, "linkToDeath", "passthrough");
  std::vector<void*> entry{const_cast<sp<hidl_death_recipient>*>(&recipient), &cookie};
  scope.enter(PASSTHROUGH_ENTRY, &entry);
  // Converting the Return to bool ends the process if the implementation's call failed.
  bool result = impl->linkToDeath(recipient, cookie);
  std::vector<void*> exit{&result};
  scope.exit(PASSTHROUGH_EXIT, &exit);
  return result;
}

Return<void> PassthroughBaseCalls::ping(IBase* impl) {
  CallScope scope(mInstr, mNames, "ping", "passthrough");
  scope.enter(PASSTHROUGH_ENTRY, nullptr);
  Return<void> r = impl->ping();
  std::vector<void*> none;
  scope.exit(PASSTHROUGH_EXIT, &none);
  return r;
}

Return<void> PassthroughBaseCalls::getDebugInfo(IBase* impl, const IBase::getDebugInfo_cb& cb) {
  if (cb == nullptr) return illegalArgument();
  CallScope scope(mInstr, mNames, "getDebugInfo", "passthrough");
  scope.enter(PASSTHROUGH_ENTRY, nullptr);
  return impl->getDebugInfo([&](const DebugInfo& info) {
    std::vector<void*> exit{const_cast<DebugInfo*>(&info)};
    scope.exit(PASSTHROUGH_EXIT, &exit);
    cb(info);
  });
}

Return<void> PassthroughBaseCalls::notifySyspropsChanged(const sp<IBase>& impl, TaskRunner& runner) {
  // The implementation is held by a strong reference, so it stays alive until the queued task has
  // run.
  return passthroughOneway(
      mInstr, mNames, "notifySyspropsChanged", {}, [impl] { impl->notifySyspropsChanged(); }, runner);
}

Return<bool> PassthroughBaseCalls::unlinkToDeath(IBase* impl, const sp<hidl_death_recipient>& recipient) {
  CallScope scope(mInstr, mNames, "unlinkToDeath", "passthrough");
  std::vector<void*> entry{const_cast<sp<hidl_death_recipient>*>(&recipient)};
  scope.enter(PASSTHROUGH_ENTRY, &entry);
  bool result = impl->unlinkToDeath(recipient);
  std::vector<void*> exit{&result};
  scope.exit(PASSTHROUGH_EXIT, &exit);
  return result;
}

}  // namespace android::hardware::details

namespace android::hidl::base::V1_0 {

// Proxies of plain IBase report and trace under IBase's own names.
BpHwBase::BpHwBase(const sp<::android::hardware::IBinder>& remote)
    : BpHwInterface<IBase>(remote, ::android::hardware::details::kBaseNames) {}

}  // namespace android::hidl::base::V1_0
