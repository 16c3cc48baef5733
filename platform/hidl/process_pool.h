// The binder thread pool of the process (internal to the runtime).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "hidl/binder.h"

namespace android::hardware::details {

class Connection;

// One piece of work for a binder thread: an incoming call, or a death notice
// for a handle.
struct PoolWork {
  std::shared_ptr<Connection> conn;
  uint64_t hubId = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  // The caller as the hub saw it: what getCalling*() answer while it runs.
  pid_t callerPid = 0;
  uid_t callerUid = 0;
  gid_t callerGid = 0;
  std::unique_ptr<HwParcel> data;
  status_t status = OK;  // a call whose parcel could not be taken is refused
  sp<IBinder> target;
  bool isDeath = false;
  uint32_t deathHandle = 0;
};

// Queues work; it runs once the pool is started (or a thread joins it).
void poolEnqueue(std::unique_ptr<PoolWork> work);

}  // namespace android::hardware::details
