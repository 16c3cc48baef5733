// The process's connection to the hub (internal to the runtime).
//
// One SOCK_SEQPACKET socket per process; descriptors travel by SCM_RIGHTS.
// A reader thread takes every frame off the socket in order: results go to
// the thread that waits for them, incoming calls and death notices to the
// binder thread pool. Binder records of received parcels are decoded on the
// reader thread, so that a release of a local object that the hub sends
// after a call is always seen after that call's objects were taken.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hidl/binder.h"
#include "hidl/wire.h"

namespace android::hardware::details {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects to the hub below the device root; null when none answers.
  static std::shared_ptr<Connection> open();
  ~Connection();

  // Where the hub of this connection listens.
  const std::string& path() const { return mPath; }
  // Where the hub of the current device root listens ("" without one).
  static std::string hubPath();

  bool dead() const;

  // Sends a transaction to `handle` and waits for its result (two-way) or
  // for the hub to accept it (oneway).
  status_t transact(uint32_t handle, uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags);

  // The proxy of a handle (shared while one exists).
  sp<BpHwBinder> proxyFor(uint32_t handle);
  // Called by a proxy's destructor: gives its handle's receipts back.
  void proxyGone(BpHwBinder* proxy, uint32_t handle);
  status_t requestDeath(uint32_t handle);
  void clearDeath(uint32_t handle);
  // The live proxy of a handle, if any (death notices).
  sp<BpHwBinder> existingProxy(uint32_t handle);

  // Answers an incoming two-way call: the reply parcel, or only `status`
  // when it is not OK (or the reply cannot be sent).
  void sendReply(uint64_t hubId, const HwParcel* reply, status_t status);
  // Tells the hub that a oneway call has been run.
  void sendDone(uint64_t hubId);

  // Counts for tests: local objects the hub holds, handles this process holds.
  size_t nodeCount() const;
  size_t handleCount() const;

 private:
  class Codec;
  struct Waiter;
  struct HandleEntry {
    wp<BpHwBinder> weak;
    BpHwBinder* raw = nullptr;
    uint32_t count = 0;  // receipts of the handle not yet given back
    bool deathRequested = false;
  };
  struct NodeEntry {
    sp<IBinder> strong;    // keeps the object while the hub may route to it
    uint64_t pending = 0;  // transfers sent and not yet released by the hub
  };

  Connection(int fd, std::string path);
  void readerLoop();
  void onFrame(const wire::Frame& f, std::vector<int>&& fds);
  void shutdown();
  status_t sendFrame(const wire::Frame& f, const std::vector<uint8_t>& image, const std::vector<int>& fds);
  // Flattens `parcel` and counts the local objects it carries as sent;
  // `commit` is called with the frame's lock held right before sending.
  status_t sendWithParcel(wire::Frame f, const HwParcel& parcel);
  sp<BpHwBinder> proxyLocked(uint32_t handle, bool counted);

  const int mFd;
  const std::string mPath;
  mutable std::mutex mLock;  // waiters, the dead flag
  bool mDead = false;
  uint64_t mNextId = 0;
  std::map<uint64_t, Waiter*> mWaiters;

  mutable std::mutex mTableLock;  // handles and nodes
  std::map<uint32_t, HandleEntry> mHandles;
  std::map<uint64_t, NodeEntry> mNodes;

  std::mutex mSendLock;
};

}  // namespace android::hardware::details
