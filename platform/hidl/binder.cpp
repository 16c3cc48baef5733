/*
 * Implements the host binder objects and the thread pool that serves incoming calls. BHwBinder
 * runs a transaction in the calling thread through onTransact. BpHwBinder forwards it over the
 * shared Connection by handle and keeps the death links, asking the connection for notice on the
 * first link and clearing it when the last one goes. Incoming work enters through poolEnqueue.
 * Pool threads take it in order, run it with the caller's ids visible to getCallingPid/Uid/Gid,
 * and send the reply or completion. The pool only grows, one thread at a time, while work waits
 * and no thread is idle, up to maxThreads.
 */
#include "hidl/binder.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "connection.h"
#include "process_pool.h"

namespace android::hardware {

// ---- local binder ------------------------------------------------------------

BHwBinder::BHwBinder() = default;
BHwBinder::~BHwBinder() = default;

status_t BHwBinder::transact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags,
                             TransactCallback callback) {
  // The parcel is rewound so the stub reads from the start, even though the caller left the
  // position at the end after writing.
  data.setDataPosition(0);
  return onTransact(code, data, reply, flags, [&](HwParcel& r) {
    // The reply is rewound too, so the callback reads it from its first byte.
    r.setDataPosition(0);
    if (callback != nullptr) callback(r);
  });
}

status_t BHwBinder::onTransact(uint32_t, const HwParcel&, HwParcel*, uint32_t, TransactCallback) {
  return UNKNOWN_TRANSACTION;
}

void BHwBinder::setMinSchedulerPolicy(int policy, int priority) {
  mSchedPolicy = policy;
  mSchedPriority = priority;
}

// ---- remote binder -----------------------------------------------------------

BpHwBinder::BpHwBinder(std::shared_ptr<details::Connection> connection, uint32_t handle)
    : mConnection(std::move(connection)), mHandle(handle) {}

// Tells the connection that the proxy for this handle is gone.
BpHwBinder::~BpHwBinder() { mConnection->proxyGone(this, mHandle); }

bool BpHwBinder::isAlive() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mAlive;
}

status_t BpHwBinder::transact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags,
                              TransactCallback callback) {
  // Once sendObituary has marked the proxy dead, calls fail here without reaching the connection.
  if (!isAlive()) return DEAD_OBJECT;
  HwParcel scratch;
  // scratch takes the reply when the caller passed none, so the callback still has a parcel to
  // read.
  HwParcel* into = reply != nullptr ? reply : &scratch;
  status_t err = mConnection->transact(mHandle, code, data, into, flags);
  // A oneway call gets no reply, so its callback never runs.
  if (err == OK && callback != nullptr && (flags & wire::FLAG_ONEWAY) == 0) callback(*into);
  return err;
}

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
  if (recipient == nullptr) return BAD_VALUE;
  bool request = false;
  {
    std::lock_guard<std::mutex> lock(mLock);
    // Links made after the obituary went out are refused, since they would never be called.
    if (!mAlive || mObitsSent) return DEAD_OBJECT;
    mObituaries.push_back(Obituary{recipient, cookie, flags});
    // Only the first link asks the connection for death notice; later links only append.
    request = !mDeathRequested;
    mDeathRequested = true;
  }
  // The connection is asked outside the proxy's lock.
  return request ? mConnection->requestDeath(mHandle) : OK;
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                   wp<DeathRecipient>* outRecipient) {
  bool clear = false;
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mObitsSent) return DEAD_OBJECT;
    auto it = mObituaries.begin();
    for (; it != mObituaries.end(); ++it) {
      // A link matches on recipient, cookie and flags together. Only the first match is removed,
      // so a link added twice needs two unlinks.
      if (it->recipient == recipient && it->cookie == cookie && it->flags == flags) break;
    }
    if (it == mObituaries.end()) return NAME_NOT_FOUND;
    if (outRecipient != nullptr) *outRecipient = it->recipient;
    mObituaries.erase(it);
    // Removing the last link withdraws the request, so a later linkToDeath asks again.
    clear = mObituaries.empty() && mDeathRequested;
    if (clear) mDeathRequested = false;
  }
  if (clear) mConnection->clearDeath(mHandle);
  return OK;
}

void BpHwBinder::sendObituary() {
  std::vector<Obituary> obits;
  {
    std::lock_guard<std::mutex> lock(mLock);
    mAlive = false;
    // A second call only marks the proxy dead again; each recipient is called at most once.
    if (mObitsSent) return;
    mObitsSent = true;
    // The links are taken under the lock and called outside it, so a recipient may call back into
    // this proxy.
    obits.swap(mObituaries);
  }
  wp<IBinder> who(this);
  for (const Obituary& o : obits) {
    sp<DeathRecipient> r = o.recipient.promote();
    if (r != nullptr) r->binderDied(who);
  }
}

// ---- thread pool -------------------------------------------------------------

namespace {

// threads counts every loop thread, a joined caller included, and idle counts those waiting for
// work. The connection has its own mutex, so opening it does not hold up the work queue.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<details::PoolWork>> queue;
  bool started = false;
  size_t threads = 0;
  size_t idle = 0;
  size_t maxThreads = 4;
  std::mutex connMu;
  std::shared_ptr<details::Connection> conn;
};

Pool& pool() {
  // Never destroyed: binder threads run until the process ends.
  static Pool* p = new Pool;
  return *p;
}

// The transaction the thread is serving (null: none, the process's own).
thread_local const details::PoolWork* tServing = nullptr;

// Marks `w` as the transaction being served for the scope's duration.
class Serving {
 public:
  // The previous value is saved and restored on exit, so a call served inside another call
  // restores the outer caller's ids.
  explicit Serving(const details::PoolWork* w) : mPrevious(tServing) { tServing = w; }
  ~Serving() { tServing = mPrevious; }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  const details::PoolWork* mPrevious;
};

// Death work carries no call: it only delivers the obituary to the handle's proxy, if one still
// exists.
void run(details::PoolWork& w) {
  if (w.isDeath) {
    sp<BpHwBinder> proxy = w.conn->existingProxy(w.deathHandle);
    if (proxy != nullptr) proxy->sendObituary();
    return;
  }
  const bool oneway = (w.flags & wire::FLAG_ONEWAY) != 0;
  if (w.status != OK) {
    // The call's parcel could not be taken: refuse it, run nothing.
    if (oneway)
      w.conn->sendDone(w.hubId);
    else
      w.conn->sendReply(w.hubId, nullptr, w.status);
    return;
  }
  HwParcel reply;
  bool sent = false;
  Serving serving(&w);
  // The callback is the stub's reply path. It sends the reply at once, while the stub may still be
  // running.
  status_t err = w.target->transact(w.code, *w.data, &reply, w.flags, [&](HwParcel& r) {
    if (sent) details::logAlwaysFatal("hwbinder", "a reply was sent twice for code %u", w.code);
    sent = true;
    if (!oneway) w.conn->sendReply(w.hubId, &r, OK);
  });
  // Oneway work always reports completion, whatever the stub returned.
  if (oneway) {
    w.conn->sendDone(w.hubId);
  } else if (!sent) {
    // A stub that refused the call, or failed to write its reply, sends no
    // reply of its own: the caller gets the status, never a partial parcel.
    w.conn->sendReply(w.hubId, err == OK ? &reply : nullptr, err);
  }
}

void spawnLocked(Pool& p);

// A joined caller counts itself here, while spawned threads were already counted by spawnLocked.
// The loop never returns.
void threadLoop(bool joined) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mu);
  if (joined) ++p.threads;
  for (;;) {
    ++p.idle;
    p.cv.wait(lock, [&] { return !p.queue.empty(); });
    --p.idle;
    std::unique_ptr<details::PoolWork> w = std::move(p.queue.front());
    p.queue.pop_front();
    // When work is left over and no thread is idle, one more thread is started, so a backlog adds
    // threads one at a time.
    if (!p.queue.empty() && p.idle == 0) spawnLocked(p);
    // The work runs without the lock, so other threads can queue and take work meanwhile.
    lock.unlock();
    run(*w);
    w.reset();  // the request's binders and descriptors go here
    lock.lock();
  }
}

void spawnLocked(Pool& p) {
  // At the cap no thread starts; queued work waits for a thread to come free.
  if (p.threads >= p.maxThreads) return;
  ++p.threads;
  std::thread([] { threadLoop(false); }).detach();
}

}  // namespace

// Outside a served call, the process's own ids are reported.
pid_t getCallingPid() { return tServing != nullptr ? tServing->callerPid : getpid(); }
uid_t getCallingUid() { return tServing != nullptr ? tServing->callerUid : geteuid(); }
gid_t getCallingGid() { return tServing != nullptr ? tServing->callerGid : getegid(); }

namespace details {

void poolEnqueue(std::unique_ptr<PoolWork> work) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  p.queue.push_back(std::move(work));
  // Before the pool is started, work only queues, where a joined thread can take it. After that,
  // work arriving with no idle thread starts one.
  if (p.started && p.idle == 0) spawnLocked(p);
  p.cv.notify_one();
}

}  // namespace details

ProcessState* ProcessState::self() {
  static ProcessState* s = new ProcessState;
  return s;
}

void ProcessState::startThreadPool() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.started) return;
  p.started = true;
  // A thread is started when none exists yet or when work already waits. A joined thread with an
  // empty queue means none is added.
  if (p.threads == 0 || !p.queue.empty()) spawnLocked(p);
}

void ProcessState::setThreadPoolMaxThreadCount(size_t max) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  // A maximum of 0 is raised to 1.
  p.maxThreads = max > 0 ? max : 1;
}

void ProcessState::joinThreadPool() {
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mu);
    // Marking the pool started lets poolEnqueue add helpers while the caller serves work for good.
    p.started = true;
  }
  threadLoop(true);
}

std::shared_ptr<details::Connection> ProcessState::connection() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.connMu);
  // A new device root (tests) has a hub of its own.
  if (p.conn == nullptr || p.conn->dead() || p.conn->path() != details::Connection::hubPath()) {
    p.conn = details::Connection::open();
  }
  return p.conn;
}

sp<IBinder> ProcessState::getContextObject() {
  std::shared_ptr<details::Connection> c = connection();
  if (c == nullptr) return nullptr;
  // The service manager is reached by its fixed handle on the current connection; with no
  // connection the result is null.
  return c->proxyFor(wire::kServiceManagerHandle);
}

void configureRpcThreadpool(size_t maxThreads, bool /*callerWillJoin*/) {
  // A caller that joins later counts as one of the pool's threads.
  ProcessState::self()->setThreadPoolMaxThreadCount(maxThreads);
}

void joinRpcThreadpool() { ProcessState::self()->joinThreadPool(); }

}  // namespace android::hardware
