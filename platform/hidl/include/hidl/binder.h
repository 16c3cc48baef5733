// Binders: IBinder, the local binder (BHwBinder) that receives transactions
// in its own process, and the remote binder (BpHwBinder) that sends them
// through the hub to the process that owns the object. ProcessState is the
// process's side of the transport: its connection to the hub and its binder
// thread pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "hidl/hw_parcel.h"
#include "hidl/refbase.h"
#include "hidl/status.h"

namespace android::hardware {

class BHwBinder;
class BpHwBinder;

namespace details {
class Connection;
}

class IBinder : public virtual RefBase {
 public:
  // Receives the reply parcel of a two-way call; a stub may call it before
  // onTransact returns, which sends the reply at once.
  using TransactCallback = std::function<void(HwParcel& reply)>;

  virtual status_t transact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags = 0,
                            TransactCallback callback = nullptr) = 0;

  class DeathRecipient : public virtual RefBase {
   public:
    virtual void binderDied(const wp<IBinder>& who) = 0;
  };
  virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) = 0;
  virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                                 wp<DeathRecipient>* outRecipient = nullptr) = 0;

  virtual BHwBinder* localBinder() { return nullptr; }
  virtual BpHwBinder* remoteBinder() { return nullptr; }
};

class BHwBinder : public IBinder {
 public:
  BHwBinder();
  status_t transact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags = 0,
                    TransactCallback callback = nullptr) final;
  // A local object's death is its own process's end: nothing to link.
  status_t linkToDeath(const sp<DeathRecipient>&, void* = nullptr, uint32_t = 0) override { return INVALID_OPERATION; }
  status_t unlinkToDeath(const wp<DeathRecipient>&, void* = nullptr, uint32_t = 0,
                         wp<DeathRecipient>* = nullptr) override {
    return INVALID_OPERATION;
  }
  BHwBinder* localBinder() override { return this; }

  // Scheduling asked for the threads that serve this binder. The host runs
  // its binder threads at the default policy and only keeps the request.
  void setMinSchedulerPolicy(int policy, int priority);
  int getMinSchedulerPolicy() const { return mSchedPolicy; }
  int getMinSchedulerPriority() const { return mSchedPriority; }

 protected:
  ~BHwBinder() override;
  virtual status_t onTransact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags,
                              TransactCallback callback);

 private:
  int mSchedPolicy = 0;
  int mSchedPriority = 0;
};

class BpHwBinder : public IBinder {
 public:
  BpHwBinder(std::shared_ptr<details::Connection> connection, uint32_t handle);
  status_t transact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags = 0,
                    TransactCallback callback = nullptr) override;
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                         wp<DeathRecipient>* outRecipient = nullptr) override;
  BpHwBinder* remoteBinder() override { return this; }

  uint32_t handle() const { return mHandle; }
  bool isAlive() const;
  const std::shared_ptr<details::Connection>& connection() const { return mConnection; }
  // The owner of the object is gone: tells every linked recipient, once.
  void sendObituary();

 protected:
  ~BpHwBinder() override;

 private:
  struct Obituary {
    wp<DeathRecipient> recipient;
    void* cookie;
    uint32_t flags;
  };
  const std::shared_ptr<details::Connection> mConnection;
  const uint32_t mHandle;
  mutable std::mutex mLock;
  bool mAlive = true;
  bool mObitsSent = false;
  bool mDeathRequested = false;
  std::vector<Obituary> mObituaries;
};

class ProcessState {
 public:
  static ProcessState* self();

  // Starts the binder thread pool (once): incoming calls and death notices
  // are served on its threads.
  void startThreadPool();
  void setThreadPoolMaxThreadCount(size_t max);
  // The calling thread serves incoming calls until the process ends.
  void joinThreadPool();

  // The connection to the hub, made on first use; null when no hub answers.
  std::shared_ptr<details::Connection> connection();
  // The hub's service manager (handle 0), or null without a hub.
  sp<IBinder> getContextObject();

 private:
  ProcessState() = default;
};

// Who sent the transaction that the calling thread is serving: the process,
// user and group the hub read from that process's connection (the kernel's
// record, never what the caller claims). On a thread serving no
// transaction they are this process's own; an in-process call made while a
// transaction is being served answers that transaction's caller.
pid_t getCallingPid();
uid_t getCallingUid();
gid_t getCallingGid();

// Thread-pool helpers of services.
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
void joinRpcThreadpool();

}  // namespace android::hardware
