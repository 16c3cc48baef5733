/*
 * Keeps this process's link to the hub. open connects a sequenced-packet socket and starts a
 * detached reader thread, which runs readerLoop until the socket fails and then calls shutdown.
 * transact flattens a parcel through a Codec, registers a stack Waiter under a fresh id, sends the
 * frame and blocks until onFrame, running on the reader thread, fills that waiter from a result or
 * completion frame. mLock guards the waiters and the dead flag, mTableLock guards the handle and
 * node tables, and mSendLock only keeps socket writes from interleaving. A local object that has
 * been sent stays in mNodes until the hub's release counts cover every transfer of it.
 */
#include "connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "fp/devroot.h"
#include "process_pool.h"

namespace android::hardware::details {

namespace {
constexpr const char* kHubSocket = "/dev/hwbinder";
}

// One pending outgoing call. It lives on the caller's stack in transact and is filled under mLock
// by onFrame or shutdown, with done as the wake-up condition; reply is null for oneway calls, so
// any payload for them is decoded into a scratch parcel.
struct Connection::Waiter {
  std::condition_variable cv;
  bool done = false;
  status_t status = OK;
  HwParcel* reply = nullptr;
};

// Binder records as this connection sends and receives them: local objects
// by id (their address, kept alive by the node table), remote ones by handle.
class Connection::Codec : public BinderCodec {
 public:
  explicit Codec(Connection* c) : mConn(c) {}

  // A local object goes out with its address as its id and is remembered so commit can record it.
  // A proxy goes out by its handle only when it belongs to this connection. Any other binder gives
  // BAD_TYPE.
  status_t encode(const sp<IBinder>& binder, uint32_t* type, uint64_t* value) override {
    if (BHwBinder* local = binder->localBinder(); local != nullptr) {
      *type = wire::kObjBinder;
      *value = reinterpret_cast<uintptr_t>(local);
      // Holding the strong pointer here keeps the object alive between flatten and commit.
      mLocals.push_back(binder);
      return OK;
    }
    if (BpHwBinder* remote = binder->remoteBinder(); remote != nullptr) {
      // A handle means something only on the connection that gave it.
      if (remote->connection().get() != mConn) return DEAD_OBJECT;
      *type = wire::kObjHandle;
      *value = remote->handle();
      return OK;
    }
    return BAD_TYPE;
  }

  // A handle becomes a proxy and counts one more receipt, which proxyGone gives back later. Any
  // other record type is looked up as a local node id, so an id this connection never committed
  // gives BAD_VALUE.
  status_t decode(uint32_t type, uint64_t value, sp<IBinder>* binder) override {
    if (type == wire::kObjHandle) {
      std::lock_guard<std::mutex> lock(mConn->mTableLock);
      *binder = mConn->proxyLocked(static_cast<uint32_t>(value), true);
      return OK;
    }
    std::lock_guard<std::mutex> lock(mConn->mTableLock);
    auto it = mConn->mNodes.find(value);
    if (it == mConn->mNodes.end()) return BAD_VALUE;
    *binder = it->second.strong;
    return OK;
  }

  // The local objects of the frame count as sent: the hub releases each
  // transfer it has seen, and the object stays alive until it has released
  // all of them.
  void commit() {
    std::lock_guard<std::mutex> lock(mConn->mTableLock);
    for (const sp<IBinder>& b : mLocals) {
      // operator[] creates the entry on the first send. Each further record of the same object, in
      // this frame or a later one, only raises pending; two records in one parcel give pending 2.
      NodeEntry& e = mConn->mNodes[reinterpret_cast<uintptr_t>(b->localBinder())];
      e.strong = b;
      ++e.pending;
    }
  }

 private:
  Connection* mConn;
  std::vector<sp<IBinder>> mLocals;
};

std::string Connection::hubPath() {
  char path[sizeof(sockaddr_un::sun_path)];
  // An empty string means failure, and open treats it as no hub.
  return fp_device_path(kHubSocket, path, sizeof path) == 0 ? std::string(path) : std::string();
}

std::shared_ptr<Connection> Connection::open() {
  const std::string where = hubPath();
  if (where.empty()) return nullptr;
  const char* path = where.c_str();
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  // Room for the largest frame in one message.
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // The constructor is private, so make_shared cannot be used. The shared_ptr must own the
  // connection before the reader starts, because the reader calls shared_from_this.
  std::shared_ptr<Connection> conn(new Connection(fd, where));
  // The thread holds its own shared_ptr, so the connection lives at least until readerLoop
  // returns.
  std::thread([conn] { conn->readerLoop(); }).detach();
  return conn;
}

Connection::Connection(int fd, std::string path) : mFd(fd), mPath(std::move(path)) {}

Connection::~Connection() { close(mFd); }

bool Connection::dead() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mDead;
}

status_t Connection::sendFrame(const wire::Frame& f, const std::vector<uint8_t>& image, const std::vector<int>& fds) {
  std::vector<uint8_t> bytes;
  wire::encodeFrame(f, image.data(), image.size(), &bytes);
  std::lock_guard<std::mutex> lock(mSendLock);
  // A short or failed write counts as the hub being gone.
  return wire::sendFrameBytes(mFd, bytes, fds, 0) == static_cast<long>(bytes.size()) ? OK : DEAD_OBJECT;
}

status_t Connection::sendWithParcel(wire::Frame f, const HwParcel& parcel) {
  Codec codec(this);
  std::vector<uint8_t> image;
  std::vector<int> fds;
  status_t err = parcel.flatten(codec, &image, &fds);
  if (err != OK) return err;
  // Recording happens before the send, so a release the hub sends in answer always finds the
  // entry. A flatten error records nothing.
  codec.commit();
  return sendFrame(f, image, fds);
}

status_t Connection::transact(uint32_t handle, uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags) {
  Codec codec(this);
  std::vector<uint8_t> image;
  std::vector<int> fds;
  status_t err = data.flatten(codec, &image, &fds);
  if (err != OK) return err;

  Waiter w;
  w.reply = (flags & wire::FLAG_ONEWAY) ? nullptr : reply;
  wire::Frame f;
  f.cmd = wire::kCmdTransact;
  f.handle = handle;
  f.code = code;
  f.flags = flags;
  {
    std::lock_guard<std::mutex> lock(mLock);
    // This is checked under the same lock that shutdown uses to set the flag. Either the waiter is
    // registered before shutdown runs and is woken by it, or the call fails here.
    if (mDead) return DEAD_OBJECT;
    // Ids start at 1 and are unique on this connection; the hub's answer names the waiter by this
    // id.
    f.id = ++mNextId;
    mWaiters[f.id] = &w;
  }
  // Committed only after the dead check, so a call refused at that point, or one that failed to
  // flatten, records no transfers.
  codec.commit();
  if (sendFrame(f, image, fds) != OK) {
    std::lock_guard<std::mutex> lock(mLock);
    // A failed send can race with shutdown, which may already have woken this waiter; in that case
    // its status is returned below instead of the waiter being erased.
    if (!w.done) {
      mWaiters.erase(f.id);
      return DEAD_OBJECT;
    }
  }
  std::unique_lock<std::mutex> lock(mLock);
  // The predicate covers spurious wake-ups and a notification that arrived before the wait began.
  w.cv.wait(lock, [&] { return w.done; });
  return w.status;
}

// The caller holds mTableLock. The entry is created the first time a handle is seen. counted adds
// one receipt for a handle that arrived in a parcel; proxyFor passes false.
sp<BpHwBinder> Connection::proxyLocked(uint32_t handle, bool counted) {
  HandleEntry& e = mHandles[handle];
  if (counted) ++e.count;
  sp<BpHwBinder> p = e.weak.promote();
  if (p == nullptr) {
    // No proxy, or one on its way out: a new one takes the entry over, and
    // the dying one's destructor then leaves the entry alone.
    p = new BpHwBinder(shared_from_this(), handle);
    e.weak = p;
    // raw identifies the proxy that owns the entry, and proxyGone compares against it.
    e.raw = p.get();
  }
  return p;
}

sp<BpHwBinder> Connection::proxyFor(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mTableLock);
  return proxyLocked(handle, false);
}

sp<BpHwBinder> Connection::existingProxy(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mTableLock);
  auto it = mHandles.find(handle);
  return it != mHandles.end() ? it->second.weak.promote() : nullptr;
}

// Only the proxy that owns the entry may erase it. Its receipts then go back in one release frame;
// a handle received in three parcels has count 3 and is released with count 3.
void Connection::proxyGone(BpHwBinder* proxy, uint32_t handle) {
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mTableLock);
    auto it = mHandles.find(handle);
    if (it == mHandles.end() || it->second.raw != proxy) return;
    count = it->second.count;
    mHandles.erase(it);
  }
  // Nothing is sent for the service manager handle, for an entry with no receipts, or on a dead
  // connection.
  if (handle == wire::kServiceManagerHandle || count == 0 || dead()) return;
  wire::Frame f;
  f.cmd = wire::kCmdReleaseHandle;
  f.handle = handle;
  f.count = count;
  sendFrame(f, {}, {});
}

status_t Connection::requestDeath(uint32_t handle) {
  wire::Frame f;
  f.cmd = wire::kCmdRequestDeath;
  f.handle = handle;
  {
    std::lock_guard<std::mutex> lock(mTableLock);
    auto it = mHandles.find(handle);
    // shutdown reads this flag to queue death notices when the hub goes.
    if (it != mHandles.end()) it->second.deathRequested = true;
  }
  if (dead()) return DEAD_OBJECT;
  return sendFrame(f, {}, {});
}

void Connection::clearDeath(uint32_t handle) {
  {
    std::lock_guard<std::mutex> lock(mTableLock);
    auto it = mHandles.find(handle);
    if (it != mHandles.end()) it->second.deathRequested = false;
  }
  if (dead()) return;
  wire::Frame f;
  f.cmd = wire::kCmdClearDeath;
  f.handle = handle;
  sendFrame(f, {}, {});
}

void Connection::sendReply(uint64_t hubId, const HwParcel* reply, status_t status) {
  wire::Frame f;
  f.cmd = wire::kCmdReply;
  f.id = hubId;
  if (status == OK && reply != nullptr) {
    status_t err = sendWithParcel(f, *reply);
    // A dead connection has no way to send a status either.
    if (err == OK || err == DEAD_OBJECT) return;
    // The reply cannot travel (too large, a binder of another connection):
    // the caller gets the failure, never a partial reply.
    status = err;
  }
  // status is OK here only when reply is null. A status-only frame always carries an error, so OK
  // becomes UNKNOWN_ERROR.
  f.status = status == OK ? UNKNOWN_ERROR : status;
  sendFrame(f, {}, {});
}

void Connection::sendDone(uint64_t hubId) {
  wire::Frame f;
  f.cmd = wire::kCmdDone;
  f.id = hubId;
  sendFrame(f, {}, {});
}

size_t Connection::nodeCount() const {
  std::lock_guard<std::mutex> lock(mTableLock);
  return mNodes.size();
}

size_t Connection::handleCount() const {
  std::lock_guard<std::mutex> lock(mTableLock);
  return mHandles.size();
}

void Connection::readerLoop() {
  std::vector<uint8_t> buf(wire::kMaxFrame + 1);
  for (;;) {
    std::vector<int> fds;
    bool cut = false;
    long n = wire::receiveFrameBytes(mFd, buf, &fds, 0, &cut);
    wire::Frame f;
    if (n <= 0 || cut || wire::decodeFrame(buf.data(), static_cast<size_t>(n), &f) != OK) {
      // The hub is gone, or speaks nonsense: treat both as its end.
      for (int fd : fds) close(fd);
      break;
    }
    onFrame(f, std::move(fds));
  }
  // Runs once, on the reader thread, after the last frame.
  shutdown();
}

// Runs on the reader thread for each frame, in order. Binder records in payloads are decoded here,
// so receipts and node lookups follow frame order.
void Connection::onFrame(const wire::Frame& f, std::vector<int>&& fds) {
  Codec codec(this);
  switch (f.cmd) {
    case wire::kCmdResult:
    case wire::kCmdComplete: {
      Waiter* w = nullptr;
      {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mWaiters.find(f.id);
        if (it != mWaiters.end()) {
          w = it->second;
          // Erasing the waiter here means a second answer with the same id finds nothing.
          mWaiters.erase(it);
        }
      }
      status_t status = f.status;
      if (f.payload != nullptr) {
        // Decoded even without a waiter, so that its handles are given back.
        HwParcel scratch;
        HwParcel* into = (w != nullptr && w->reply != nullptr) ? w->reply : &scratch;
        status_t err =
            into->unflatten(std::vector<uint8_t>(f.payload, f.payload + f.payloadSize), std::move(fds), codec);
        // A payload that fails to decode turns the status into the decode error.
        if (err != OK) status = err;
      } else {
        // Descriptors with no payload to own them are closed.
        for (int fd : fds) close(fd);
      }
      if (w != nullptr) {
        std::lock_guard<std::mutex> lock(mLock);
        w->status = status;
        w->done = true;
        w->cv.notify_one();
      }
      break;
    }
    case wire::kCmdIncoming: {
      auto work = std::make_unique<PoolWork>();
      // The work keeps the connection alive until the pool has run it.
      work->conn = shared_from_this();
      work->hubId = f.id;
      work->code = f.code;
      work->flags = f.flags;
      work->callerPid = static_cast<pid_t>(f.pid);
      work->callerUid = static_cast<uid_t>(f.uid);
      work->callerGid = static_cast<gid_t>(f.gid);
      work->data = std::make_unique<HwParcel>();
      // A decode failure is kept in the work's status instead of dropping the call.
      work->status =
          work->data->unflatten(std::vector<uint8_t>(f.payload, f.payload + f.payloadSize), std::move(fds), codec);
      {
        std::lock_guard<std::mutex> lock(mTableLock);
        auto it = mNodes.find(f.object);
        if (it != mNodes.end()) work->target = it->second.strong;
      }
      // An unknown object id fails the call with BAD_VALUE, unless decoding has already failed.
      if (work->target == nullptr && work->status == OK) work->status = BAD_VALUE;
      poolEnqueue(std::move(work));
      break;
    }
    case wire::kCmdReleaseNode: {
      sp<IBinder> drop;
      {
        std::lock_guard<std::mutex> lock(mTableLock);
        auto it = mNodes.find(f.object);
        if (it != mNodes.end()) {
          NodeEntry& e = it->second;
          // The count saturates at zero, so a release of 5 against a pending 3 still drops the
          // entry.
          e.pending = e.pending > f.count ? e.pending - f.count : 0;
          if (e.pending == 0) {
            drop = std::move(e.strong);
            mNodes.erase(it);
          }
        }
      }
      break;  // `drop` goes here, outside the lock
    }
    case wire::kCmdDeadBinder: {
      auto work = std::make_unique<PoolWork>();
      work->conn = shared_from_this();
      work->deathHandle = f.handle;
      work->isDeath = true;
      poolEnqueue(std::move(work));
      break;
    }
    default:
      // Unknown commands still close their descriptors.
      for (int fd : fds) close(fd);
      break;
  }
}

// Marks the connection dead and wakes every waiter with DEAD_OBJECT. It then empties the node
// table and queues a death notice for each handle that has a death request.
void Connection::shutdown() {
  std::vector<uint32_t> linked;
  {
    std::lock_guard<std::mutex> lock(mLock);
    mDead = true;
    for (auto& [id, w] : mWaiters) {
      w->status = DEAD_OBJECT;
      w->done = true;
      w->cv.notify_one();
    }
    mWaiters.clear();
  }
  std::map<uint64_t, NodeEntry> nodes;
  {
    std::lock_guard<std::mutex> lock(mTableLock);
    nodes.swap(mNodes);
    for (const auto& [h, e] : mHandles) {
      if (e.deathRequested) linked.push_back(h);
    }
  }
  // The local objects are released here, outside mTableLock.
  nodes.clear();
  // Without the hub every remote object is out of reach.
  for (uint32_t h : linked) {
    auto work = std::make_unique<PoolWork>();
    work->conn = shared_from_this();
    work->deathHandle = h;
    work->isDeath = true;
    poolEnqueue(std::move(work));
  }
}

}  // namespace android::hardware::details
