/*
 * Runs the hub, a single thread driven by poll in run, which relays binder calls between processes
 * with one sequenced-packet socket per process. Each Proc numbers its own handles to other
 * processes' Nodes. translate rewrites binder records as a parcel crosses over, turning an object
 * into a handle for the receiver or back into the owner's own id. Forwarded calls are kept as Txn
 * records under a hub id until they are answered, and oneway calls to a node are queued and
 * delivered one at a time. A node is released to its owner, with the count of transfers the hub
 * has seen, only when no handle, hub reference, call or queued oneway call holds it. The hub
 * answers the service manager handle itself.
 */
#include "hub.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fp/devroot.h"
#include "hidl/service_management.h"

namespace android::hardware::hub {

namespace {

constexpr const char* kDefaultSocket = "/dev/hwbinder";
constexpr const char* kDefaultManifest = "/vendor/etc/vintf/hidl_manifest.txt";

// Set by the signal handler and read only by the loop in run.
volatile sig_atomic_t gStop = 0;
void onStopSignal(int) { gStop = 1; }

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// Writes two lowercase digits per byte, high nibble first, so the bytes 0x1f and 0xa0 give "1fa0".
std::string hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace

// One process's object as the hub sees it, keyed by the owner's id in Proc::nodes and listed in
// mLive until maybeRelease deletes it. ownerPid outlives the owner for stats.
struct Hub::Node {
  Proc* owner = nullptr;  // null once the owner went
  int32_t ownerPid = 0;
  uint64_t id = 0;
  uint32_t refs = 0;                          // handles of other processes, and the hub's own references
  uint64_t transfers = 0;                     // records of it that its owner sent and the hub has seen
  uint32_t txns = 0;                          // calls on it not yet answered
  bool asyncBusy = false;                     // a oneway call is with the owner
  std::deque<std::unique_ptr<Oneway>> queue;  // oneway calls waiting their turn
};

// One connected process. A Proc whose fd is below zero has frames counted in queued instead of
// sent. handles and handleOf map both ways between this process's handle numbers and nodes;
// numbering starts at 1 and only goes up.
struct Hub::Proc {
  int fd = -1;
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool dead = false;
  std::deque<Out> out;
  size_t queued = 0;
  std::map<uint32_t, HandleRef> handles;
  uint32_t nextHandle = 1;
  std::map<Node*, uint32_t> handleOf;
  std::map<uint64_t, Node*> nodes;
};

// A forwarded call, kept in mTxns under id until it is answered or done or its callee dies. fromId
// is the caller's own id, used in the result frame; the caller's identity is copied, so it is
// still at hand after the caller goes.
struct Hub::Txn {
  uint64_t id = 0;
  Proc* from = nullptr;  // null: the hub's own call, or the caller went
  int32_t fromPid = 0;
  uint32_t fromUid = 0;
  uint32_t fromGid = 0;
  uint64_t fromId = 0;
  Node* node = nullptr;
  uint32_t code = 0;
  uint32_t flags = 0;
  bool oneway = false;
};

// A oneway call waiting in its node's queue, with its rewritten image, its descriptors and the
// nodes translate pinned for it until delivery.
struct Hub::Oneway {
  Txn* txn = nullptr;
  std::vector<uint8_t> image;
  std::vector<int> fds;
  std::vector<Node*> pinned;
};

// A reference the hub itself holds on an object (a registration, a
// notification callback, a binder inside a parcel the hub reads or writes).
class Hub::NodeRef : public BHwBinder {
 public:
  NodeRef(Hub* hub, Node* node) : mHub(hub), mNode(node) { ++mNode->refs; }
  // Dropping the last hub reference can release and delete the node, so the node must still be
  // live when this runs.
  ~NodeRef() override {
    --mNode->refs;
    mHub->maybeRelease(mNode);
  }
  Node* node() const { return mNode; }

 private:
  Hub* mHub;
  Node* mNode;
};

// Binder records between the hub and one process.
class Hub::Codec : public BinderCodec {
 public:
  Codec(Hub* hub, Proc* peer) : mHub(hub), mPeer(peer) {}
  // Every binder the hub writes is a NodeRef. The peer gets its own id for its own object and a
  // handle for any other object, and each handle counts one more receipt in handleFor.
  status_t encode(const sp<IBinder>& binder, uint32_t* type, uint64_t* value) override {
    auto* ref = static_cast<NodeRef*>(binder->localBinder());
    if (ref == nullptr) return BAD_TYPE;
    Node* n = ref->node();
    if (n->owner == mPeer) {
      *type = wire::kObjBinder;
      *value = n->id;
    } else {
      *type = wire::kObjHandle;
      *value = mHub->handleFor(mPeer, n);
    }
    return OK;
  }
  // An object id from the peer finds or creates its node and counts a transfer, as translate does.
  // A handle must be one the hub gave this peer, otherwise BAD_VALUE.
  status_t decode(uint32_t type, uint64_t value, sp<IBinder>* binder) override {
    if (type == wire::kObjBinder) {
      Node* n = mHub->nodeFor(mPeer, value);
      ++n->transfers;
      *binder = new NodeRef(mHub, n);
      return OK;
    }
    auto it = mPeer->handles.find(static_cast<uint32_t>(value));
    if (it == mPeer->handles.end()) return BAD_VALUE;
    *binder = new NodeRef(mHub, it->second.node);
    return OK;
  }

 private:
  Hub* mHub;
  Proc* mPeer;
};

Hub::Hub(Options options) : mOptions(std::move(options)) {
  // With no path, or when fopen fails, transcript writes nothing.
  if (!mOptions.transcriptPath.empty()) mTranscript = fopen(mOptions.transcriptPath.c_str(), "w");
}

Hub::~Hub() {
  // Registrations and notification callbacks hold NodeRefs whose destructors touch their nodes, so
  // they are cleared before any node is deleted.
  mRegistry.clear();
  mNotifications.clear();
  mWaiters.clear();
  mTxns.clear();
  for (Node* n : mLive) {
    for (auto& w : n->queue) closeAll(w->fds);
    delete n;
  }
  mLive.clear();
  mDeadNodes.clear();
  for (auto& [key, p] : mProcs) {
    for (Out& o : p->out) closeAll(o.fds);
    if (p->fd >= 0) close(p->fd);
  }
  if (mTranscript != nullptr) fclose(mTranscript);
}

// ---- connections -------------------------------------------------------------

Hub::Proc* Hub::addProc(int fd, int32_t pid, uint32_t uid, uint32_t gid) {
  auto p = std::make_unique<Proc>();
  p->fd = fd;
  p->pid = pid;
  p->uid = uid;
  p->gid = gid;
  Proc* raw = p.get();
  mProcs[raw] = std::move(p);
  return raw;
}

// Returns how many frames went unsent to a process without a socket, and resets the count to zero.
size_t Hub::takeQueued(Proc* p) {
  size_t n = p->queued;
  p->queued = 0;
  return n;
}

// Frames for a missing or dead process are dropped together with their descriptors. Any other
// frame joins out and flush tries it at once, so frames leave in order.
void Hub::send(Proc* p, const wire::Frame& f, const std::vector<uint8_t>& image, std::vector<int> fds) {
  if (p == nullptr || p->dead) {
    closeAll(fds);
    return;
  }
  if (p->fd < 0) {
    ++p->queued;
    closeAll(fds);
    return;
  }
  Out o;
  wire::encodeFrame(f, image.data(), image.size(), &o.bytes);
  o.fds = std::move(fds);
  p->out.push_back(std::move(o));
  flush(p);
}

// Sends queued frames without blocking until the socket is full. run polls for POLLOUT while out
// is not empty and calls flush again.
void Hub::flush(Proc* p) {
  while (!p->out.empty()) {
    Out& o = p->out.front();
    long n = wire::sendFrameBytes(p->fd, o.bytes, o.fds, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Sent, or the process is going (its end of the socket reports that).
    closeAll(o.fds);
    p->out.pop_front();
    // A hard error drops everything still queued; the read side will see the process go.
    if (n < 0) {
      for (Out& rest : p->out) closeAll(rest.fds);
      p->out.clear();
    }
  }
}

void Hub::result(Proc* p, uint64_t id, status_t status, bool fromHub) {
  wire::Frame f;
  f.cmd = wire::kCmdResult;
  f.id = id;
  // A status-only result never carries OK; it becomes UNKNOWN_ERROR.
  f.status = status == OK ? UNKNOWN_ERROR : status;
  // Callers set fromHub for failures the hub decides itself, and clear it when passing on a
  // callee's status.
  f.flags = fromHub ? wire::kResultFromHub : 0;
  send(p, f);
}

void Hub::complete(Proc* p, uint64_t id, status_t status) {
  wire::Frame f;
  f.cmd = wire::kCmdComplete;
  f.id = id;
  // Unlike result, the status is sent as given, OK included.
  f.status = status;
  send(p, f);
}

// ---- objects -------------------------------------------------------------------

Hub::Node* Hub::nodeFor(Proc* owner, uint64_t id) {
  auto it = owner->nodes.find(id);
  if (it != owner->nodes.end()) return it->second;
  auto* n = new Node;
  n->owner = owner;
  n->ownerPid = owner->pid;
  n->id = id;
  owner->nodes[id] = n;
  mLive.insert(n);
  return n;
}

// Each call counts one receipt that the process must give back. A known node keeps its handle and
// its count goes up by one; a new one takes the next number with count 1 and adds one ref to the
// node. Sending one object twice to a process gives one handle with count 2 and a single ref.
uint32_t Hub::handleFor(Proc* p, Node* n) {
  auto it = p->handleOf.find(n);
  if (it != p->handleOf.end()) {
    ++p->handles[it->second].count;
    return it->second;
  }
  uint32_t h = p->nextHandle++;
  p->handles[h] = HandleRef{n, 1, false};
  p->handleOf[n] = h;
  ++n->refs;
  return h;
}

// Deletes a node once nothing holds it. A live owner is told the transfer count so it can match it
// against its own pending count; a dead owner's node is simply deleted.
void Hub::maybeRelease(Node* n) {
  if (n->refs != 0 || n->txns != 0 || n->asyncBusy || !n->queue.empty()) return;
  if (n->owner != nullptr) {
    // The owner keeps the object until it has heard of every transfer.
    wire::Frame f;
    f.cmd = wire::kCmdReleaseNode;
    f.object = n->id;
    f.count = static_cast<uint32_t>(n->transfers);
    Proc* owner = n->owner;
    owner->nodes.erase(n->id);
    send(owner, f);
  }
  mDeadNodes.erase(n);
  mLive.erase(n);
  delete n;
}

// Subtracts the receipts given back, saturating at zero. With count 3, releasing 2 leaves 1 and
// keeps the handle. Unknown handles are ignored.
void Hub::dropHandle(Proc* p, uint32_t handle, uint32_t count) {
  auto it = p->handles.find(handle);
  if (it == p->handles.end()) return;
  HandleRef& r = it->second;
  r.count = count >= r.count ? 0 : r.count - count;
  if (r.count != 0) return;
  Node* n = r.node;
  p->handleOf.erase(n);
  p->handles.erase(it);
  --n->refs;
  maybeRelease(n);
}

// Rewrites each binder record in place for the receiver. Every handle is checked first, so one bad
// handle fails the whole parcel before any count changes.
status_t Hub::translate(Proc* from, Proc* to, std::vector<uint8_t>& image, const wire::PayloadView& view,
                        std::vector<Node*>* pinned) {
  for (const wire::ObjectView& o : view.objects) {
    if (o.type == wire::kObjHandle && from->handles.count(static_cast<uint32_t>(o.value)) == 0) {
      return FAILED_TRANSACTION;
    }
  }
  for (const wire::ObjectView& o : view.objects) {
    if (o.type != wire::kObjBinder && o.type != wire::kObjHandle) continue;
    // A record sits after the payload header at its offset: the type word at its start and the
    // value eight bytes in.
    uint8_t* rec = image.data() + wire::kPayloadHeaderSize + o.offset;
    Node* n;
    if (o.type == wire::kObjBinder) {
      n = nodeFor(from, o.value);
      ++n->transfers;
    } else {
      n = from->handles[static_cast<uint32_t>(o.value)].node;
    }
    if (n->owner == to) {
      // Back to its owner: its own object again. Held until the frame is
      // queued, so no release can overtake it.
      wire::store32(rec, wire::kObjBinder);
      wire::store64(rec + 8, n->id);
      ++n->refs;
      pinned->push_back(n);
    } else {
      wire::store32(rec, wire::kObjHandle);
      wire::store64(rec + 8, handleFor(to, n));
    }
  }
  return OK;
}

// Used when a parcel from a process will not be forwarded. Each object record still counts as a
// transfer, so the release its owner later gets matches what it sent, and nodes left with nothing
// holding them are released at once.
void Hub::absorb(Proc* from, const std::vector<uint8_t>& image, const wire::PayloadView& view) {
  std::vector<Node*> touched;
  for (const wire::ObjectView& o : view.objects) {
    if (o.type != wire::kObjBinder) continue;
    Node* n = nodeFor(from, o.value);
    ++n->transfers;
    touched.push_back(n);
  }
  (void)image;
  for (Node* n : touched) {
    // An object that appears twice may already have been deleted by the first release; the mLive
    // check skips it.
    if (mLive.count(n) != 0) maybeRelease(n);
  }
}

// Sends the call to the node's owner with the caller's identity and the hub id that the reply or
// done must name. Pinned nodes are let go only after the frame is queued.
void Hub::deliver(Txn* t, std::vector<uint8_t> image, std::vector<int> fds, std::vector<Node*> pinned) {
  wire::Frame f;
  f.cmd = wire::kCmdIncoming;
  f.code = t->code;
  f.flags = t->flags;
  f.pid = static_cast<uint32_t>(t->fromPid);
  f.uid = t->fromUid;
  f.gid = t->fromGid;
  f.id = t->id;
  f.object = t->node->id;
  send(t->node->owner, f, image, std::move(fds));
  for (Node* n : pinned) {
    --n->refs;
    maybeRelease(n);
  }
}

void Hub::deliverNextOneway(Node* n) {
  // At most one oneway call per node is with its owner; the next one waits for onDone. Nothing is
  // delivered while the owner is gone.
  if (n->owner == nullptr || n->asyncBusy || n->queue.empty()) return;
  std::unique_ptr<Oneway> w = std::move(n->queue.front());
  n->queue.pop_front();
  n->asyncBusy = true;
  deliver(w->txn, std::move(w->image), std::move(w->fds), std::move(w->pinned));
}

// ---- frames --------------------------------------------------------------------

void Hub::onMessage(Proc* p, const uint8_t* bytes, size_t size, std::vector<int> fds) {
  wire::Frame f;
  if (p->dead || wire::decodeFrame(bytes, size, &f) != OK) {
    closeAll(fds);
    return;
  }
  switch (f.cmd) {
    case wire::kCmdTransact:
      onTransact(p, f, fds);
      break;
    case wire::kCmdReply:
      onReply(p, f, fds);
      break;
    case wire::kCmdDone:
      onDone(p, f.id);
      break;
    case wire::kCmdReleaseHandle:
      dropHandle(p, f.handle, f.count);
      break;
    case wire::kCmdRequestDeath: {
      auto it = p->handles.find(f.handle);
      if (it == p->handles.end()) break;
      // A death request on an object that is already dead is answered at once. For a live one,
      // procDied sends the notice later.
      if (it->second.node->owner == nullptr) {
        wire::Frame d;
        d.cmd = wire::kCmdDeadBinder;
        d.handle = f.handle;
        send(p, d);
      } else {
        it->second.death = true;
      }
      break;
    }
    case wire::kCmdClearDeath: {
      auto it = p->handles.find(f.handle);
      if (it != p->handles.end()) it->second.death = false;
      break;
    }
    default:
      break;  // commands that only the hub sends
  }
  closeAll(fds);
}

// Forwards a call from p. Once the payload parses, each refusal absorbs its objects first and then
// answers with complete for a oneway call or result for a two-way call.
void Hub::onTransact(Proc* p, const wire::Frame& f, std::vector<int>& fds) {
  const bool oneway = (f.flags & wire::FLAG_ONEWAY) != 0;
  auto refuse = [&](status_t err) {
    closeAll(fds);
    if (oneway)
      complete(p, f.id, err);
    else
      result(p, f.id, err, true);
  };
  std::vector<uint8_t> image(f.payload, f.payload + f.payloadSize);
  wire::PayloadView view;
  if (wire::parsePayload(image.data(), image.size(), fds.size(), &view) != OK) return refuse(BAD_VALUE);

  // The hub id is taken before routing, so the transcript and the callee see the same number.
  const uint64_t hubId = ++mNextTxn;
  if (f.handle == wire::kServiceManagerHandle) {
    transcript("call", p->pid, 0, f, hubId, image.data(), image.size());
    if (oneway) {
      absorb(p, image, view);
      // Oneway calls to the service manager are refused.
      return refuse(INVALID_OPERATION);
    }
    serveManager(p, f, hubId, std::move(image), std::move(fds));
    return;
  }
  auto it = p->handles.find(f.handle);
  if (it == p->handles.end()) {
    // Only handles the hub gave this process reach anything.
    absorb(p, image, view);
    return refuse(FAILED_TRANSACTION);
  }
  Node* n = it->second.node;
  transcript("call", p->pid, n->ownerPid, f, hubId, image.data(), image.size());
  if (n->owner == nullptr) {
    absorb(p, image, view);
    return refuse(DEAD_OBJECT);
  }
  std::vector<Node*> pinned;
  status_t err = translate(p, n->owner, image, view, &pinned);
  if (err != OK) {
    absorb(p, image, view);
    return refuse(err);
  }
  auto t = std::make_unique<Txn>();
  t->id = hubId;
  t->from = p;
  t->fromPid = p->pid;
  t->fromUid = p->uid;
  t->fromGid = p->gid;
  t->fromId = f.id;
  t->node = n;
  t->code = f.code;
  t->flags = f.flags;
  t->oneway = oneway;
  Txn* txn = t.get();
  mTxns[txn->id] = std::move(t);
  ++n->txns;
  if (!oneway) {
    deliver(txn, std::move(image), std::move(fds), std::move(pinned));
    return;
  }
  // The oneway caller is released as soon as the hub queues the call, before the owner sees it.
  complete(p, f.id, OK);
  auto w = std::make_unique<Oneway>();
  w->txn = txn;
  w->image = std::move(image);
  w->fds = std::move(fds);
  w->pinned = std::move(pinned);
  n->queue.push_back(std::move(w));
  deliverNextOneway(n);
}

// Only the owner of a two-way call's node can answer it; any other reply has its objects absorbed
// and is dropped. A payload that does not parse is treated as none.
void Hub::onReply(Proc* p, const wire::Frame& f, std::vector<int>& fds) {
  std::vector<uint8_t> image;
  wire::PayloadView view;
  bool hasImage = f.payload != nullptr;
  if (hasImage) {
    image.assign(f.payload, f.payload + f.payloadSize);
    if (wire::parsePayload(image.data(), image.size(), fds.size(), &view) != OK) hasImage = false, image.clear();
  }
  auto it = mTxns.find(f.id);
  if (it == mTxns.end() || it->second->oneway || it->second->node->owner != p) {
    if (hasImage) absorb(p, image, view);
    closeAll(fds);
    return;
  }
  std::unique_ptr<Txn> t = std::move(it->second);
  mTxns.erase(it);
  Node* n = t->node;
  --n->txns;
  transcript("reply", p->pid, t->fromPid, f, t->id, hasImage ? image.data() : nullptr, hasImage ? image.size() : 0);
  // There is no caller to receive the reply: it was the hub's own call, or the caller went.
  if (t->from == nullptr) {
    if (hasImage) absorb(p, image, view);
    closeAll(fds);
  } else if (f.status != OK) {
    closeAll(fds);
    result(t->from, t->fromId, f.status, false);
  } else if (!hasImage) {
    closeAll(fds);
    result(t->from, t->fromId, BAD_VALUE, true);
  } else {
    std::vector<Node*> pinned;
    status_t err = translate(p, t->from, image, view, &pinned);
    if (err != OK) {
      absorb(p, image, view);
      closeAll(fds);
      result(t->from, t->fromId, err, true);
    } else {
      wire::Frame r;
      r.cmd = wire::kCmdResult;
      r.id = t->fromId;
      send(t->from, r, image, std::move(fds));
      for (Node* pn : pinned) {
        --pn->refs;
        maybeRelease(pn);
      }
    }
  }
  // The finished call may have been the last thing holding the node.
  maybeRelease(n);
}

void Hub::onDone(Proc* p, uint64_t id) {
  auto it = mTxns.find(id);
  // Accepted only from the node's owner, for a oneway call while the node has one out; finishing
  // it frees the node for the next queued call.
  if (it == mTxns.end() || !it->second->oneway || it->second->node->owner != p || !it->second->node->asyncBusy) return;
  Node* n = it->second->node;
  mTxns.erase(it);
  --n->txns;
  n->asyncBusy = false;
  deliverNextOneway(n);
  maybeRelease(n);
}

// Tears down a process while keeping node releases until its state is settled. Queued oneway calls
// and calls on its objects end, then its waiters and queued frames go, holders that asked are told
// of death, its handles are given back, and registrations and callbacks on its objects are
// dropped. Only then are the touched and dead nodes offered to maybeRelease.
void Hub::procDied(Proc* p) {
  if (p->dead) return;
  std::vector<Node*> owned;
  std::vector<Node*> released;
  for (auto& [id, n] : p->nodes) owned.push_back(n);
  p->nodes.clear();

  // Oneway calls still queued for its objects go nowhere.
  for (Node* n : owned) {
    while (!n->queue.empty()) {
      std::unique_ptr<Oneway> w = std::move(n->queue.front());
      n->queue.pop_front();
      closeAll(w->fds);
      for (Node* pn : w->pinned) {
        --pn->refs;  // released below, once the state is settled
        released.push_back(pn);
      }
      mTxns.erase(w->txn->id);
      --n->txns;
    }
  }
  // Calls waiting on it fail with DEAD_OBJECT; its own calls lose their caller.
  for (auto it = mTxns.begin(); it != mTxns.end();) {
    Txn* t = it->second.get();
    // Its calls to other processes continue, but onReply drops their replies.
    if (t->from == p) t->from = nullptr;
    if (t->node->owner == p) {
      // Oneway callers already have their completion, so only two-way callers are told.
      if (!t->oneway && t->from != nullptr) result(t->from, t->fromId, DEAD_OBJECT, true);
      --t->node->txns;
      it = mTxns.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = mWaiters.begin(); it != mWaiters.end();) {
    it = it->second.proc == p ? mWaiters.erase(it) : std::next(it);
  }
  p->dead = true;
  for (Out& o : p->out) closeAll(o.fds);
  p->out.clear();

  // Its objects are dead: holders that asked are told.
  for (Node* n : owned) {
    n->owner = nullptr;
    n->asyncBusy = false;
    // A dead node stays listed until it is released, for stats and for the sweep below.
    mDeadNodes.insert(n);
    for (auto& [key, q] : mProcs) {
      if (q->dead) continue;
      auto h = q->handleOf.find(n);
      if (h == q->handleOf.end()) continue;
      HandleRef& r = q->handles[h->second];
      if (!r.death) continue;
      // The flag is cleared so each holder is told once.
      r.death = false;
      wire::Frame d;
      d.cmd = wire::kCmdDeadBinder;
      d.handle = h->second;
      send(q.get(), d);
    }
  }
  // Its handles are given back.
  for (auto& [h, r] : p->handles) {
    --r.node->refs;
    released.push_back(r.node);
  }
  p->handles.clear();
  p->handleOf.clear();
  // Its registrations and notification callbacks go (unless kept by the seam).
  const std::set<Node*> ownedSet(owned.begin(), owned.end());
  for (auto it = mRegistry.begin(); it != mRegistry.end();) {
    if (it->second.owner != p) {
      ++it;
    } else if (mOptions.keepDeadRegistrations) {
      it->second.owner = nullptr;  // its connection record goes below
      ++it;
    } else {
      it = mRegistry.erase(it);
    }
  }
  for (auto it = mNotifications.begin(); it != mNotifications.end();) {
    auto* ref = static_cast<NodeRef*>(it->second->localBinder());
    it = ownedSet.count(ref->node()) != 0 ? mNotifications.erase(it) : std::next(it);
  }
  // Every dead node is tried again, since the handles dropped above may have freed one that stayed
  // earlier.
  released.insert(released.end(), mDeadNodes.begin(), mDeadNodes.end());
  for (Node* n : released) {
    // A node can appear more than once; the liveness check skips one that was already freed in
    // this loop.
    if (mLive.count(n) != 0) maybeRelease(n);
  }
  if (p->fd >= 0) close(p->fd);
  p->fd = -1;
  mProcs.erase(p);
}

// ---- service manager -------------------------------------------------------------

int32_t Hub::transportOf(const std::string& fqName, const std::string& name) const {
  // Looks up fqName/name in a manifest whose lines hold an entry and a transport, skipping lines
  // that start with '#'. It returns 1 for hwbinder and 2 for passthrough; with no file, no entry
  // or no known transport it returns 0. The first matching line with a known transport wins.
  std::string path = mOptions.manifestPath;
  if (path.empty()) {
    char buf[4096];
    if (fp_device_path(kDefaultManifest, buf, sizeof buf) != 0) return 0;
    path = buf;
  }
  std::ifstream in(path);
  std::string line;
  const std::string key = fqName + "/" + name;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string entry, transport;
    if (!(words >> entry >> transport) || entry[0] == '#' || entry != key) continue;
    if (transport == "hwbinder") return 1;
    if (transport == "passthrough") return 2;
  }
  return 0;
}

// Flattens the service manager's reply for p, turning its NodeRefs into handles or ids; a flatten
// failure goes out as a hub error.
void Hub::replyManager(Proc* p, uint64_t id, uint64_t hubId, HwParcel& reply) {
  Codec codec(this, p);
  std::vector<uint8_t> image;
  std::vector<int> fds;
  status_t err = reply.flatten(codec, &image, &fds);
  if (err != OK) return result(p, id, err, true);
  wire::Frame r;
  r.cmd = wire::kCmdResult;
  r.id = id;
  transcript("reply", 0, p->pid, r, hubId, image.data(), image.size());
  send(p, r, image, {});
}

// Calls a registration callback as a oneway hub call, queued on the callback's node like any
// other. A callback whose owner is gone gets nothing.
void Hub::notify(Node* callback, const std::string& fqName, const std::string& name, bool preexisting) {
  if (callback->owner == nullptr) return;
  HwParcel data;
  data.writeInterfaceToken(IServiceNotification::descriptor);
  writeString(&data, hidl_string(fqName));
  writeString(&data, hidl_string(name));
  data.writeBool(preexisting);
  Codec codec(this, callback->owner);
  auto w = std::make_unique<Oneway>();
  std::vector<int> fds;
  if (data.flatten(codec, &w->image, &fds) != OK) return;
  auto t = std::make_unique<Txn>();
  t->id = ++mNextTxn;
  // The hub's own call: pid 0 and the hub's own user and group, never a
  // made-up root.
  t->fromUid = static_cast<uint32_t>(geteuid());
  t->fromGid = static_cast<uint32_t>(getegid());
  t->node = callback;
  t->code = details::kNotificationOnRegistration;
  t->flags = wire::FLAG_ONEWAY;
  t->oneway = true;
  wire::Frame f;
  f.code = t->code;
  f.flags = t->flags;
  f.id = t->id;
  transcript("call", 0, callback->ownerPid, f, t->id, w->image.data(), w->image.size());
  w->txn = t.get();
  mTxns[t->id] = std::move(t);
  ++callback->txns;
  callback->queue.push_back(std::move(w));
  deliverNextOneway(callback);
}

// Serves the service manager handle inside the hub. Binders in the request become NodeRefs held by
// the hub. Each successful case writes an OK status and its answer; a read failure breaks out to
// the status-only result at the end.
void Hub::serveManager(Proc* p, const wire::Frame& f, uint64_t hubId, std::vector<uint8_t> image,
                       std::vector<int> fds) {
  HwParcel data;
  Codec codec(this, p);
  status_t err = data.unflatten(std::move(image), std::move(fds), codec);
  if (err != OK) return result(p, f.id, err, true);
  if (!data.enforceInterface(IServiceManager::descriptor)) return result(p, f.id, BAD_TYPE, false);

  HwParcel reply;
  const hidl_string* fq = nullptr;
  const hidl_string* name = nullptr;
  auto readNames = [&] {
    status_t e = readString(data, &fq);
    return e == OK ? readString(data, &name) : e;
  };
  switch (f.code) {
    case details::kManagerGet: {
      if ((err = readNames()) != OK) break;
      auto it = mRegistry.find({*fq, *name});
      Status::ok().writeToParcel(&reply);
      // A name that is not registered is answered with a null binder.
      reply.writeStrongBinder(it != mRegistry.end() ? it->second.ref : nullptr);
      return replyManager(p, f.id, hubId, reply);
    }
    case details::kManagerAdd: {
      const hidl_string* instance = nullptr;
      const hidl_vec<hidl_string>* chain = nullptr;
      sp<IBinder> binder;
      if ((err = readString(data, &instance)) != OK || (err = readStringVec(data, &chain)) != OK ||
          (err = data.readNullableStrongBinder(&binder)) != OK) {
        break;
      }
      // A registration needs a binder and at least one descriptor in the chain. It is stored under
      // every descriptor with the same instance name, replacing any earlier one.
      bool added = binder != nullptr && chain->size() > 0;
      if (added) {
        auto* ref = static_cast<NodeRef*>(binder->localBinder());
        for (const hidl_string& d : *chain) {
          const std::pair<std::string, std::string> key{d, *instance};
          mRegistry[key] = Registration{binder, ref->node()->owner, ref->node()->ownerPid};
          for (auto w = mWaiters.lower_bound(key); w != mWaiters.end() && w->first == key;) {
            HwParcel ready;
            Status::ok().writeToParcel(&ready);
            // The waiter is copied and erased before the reply, so the loop's iterator stays
            // valid.
            Waiter waiter = w->second;
            w = mWaiters.erase(w);
            replyManager(waiter.proc, waiter.id, waiter.hubId, ready);
          }
          auto range = mNotifications.equal_range(key);
          std::vector<Node*> callbacks;
          for (auto n = range.first; n != range.second; ++n) {
            callbacks.push_back(static_cast<NodeRef*>(n->second->localBinder())->node());
          }
          // Each callback registered for this name is notified, with preexisting false.
          for (Node* cb : callbacks) notify(cb, d, *instance, false);
        }
      }
      Status::ok().writeToParcel(&reply);
      reply.writeBool(added);
      return replyManager(p, f.id, hubId, reply);
    }
    case details::kManagerGetTransport: {
      if ((err = readNames()) != OK) break;
      Status::ok().writeToParcel(&reply);
      reply.writeInt32(transportOf(*fq, *name));
      return replyManager(p, f.id, hubId, reply);
    }
    case details::kManagerRegisterForNotifications: {
      sp<IBinder> binder;
      if ((err = readNames()) != OK || (err = data.readNullableStrongBinder(&binder)) != OK) break;
      bool ok = binder != nullptr;
      if (ok) {
        const std::pair<std::string, std::string> key{*fq, *name};
        mNotifications.insert({key, binder});
        // Registering for a name that is already present triggers a notification at once, with
        // preexisting true.
        if (mRegistry.count(key) != 0) notify(static_cast<NodeRef*>(binder->localBinder())->node(), *fq, *name, true);
      }
      Status::ok().writeToParcel(&reply);
      reply.writeBool(ok);
      return replyManager(p, f.id, hubId, reply);
    }
    case details::kManagerWaitForService: {
      if ((err = readNames()) != OK) break;
      const std::pair<std::string, std::string> key{*fq, *name};
      if (mRegistry.count(key) == 0) {
        // Not answered yet. A later kManagerAdd of the name answers it; procDied drops it if the
        // caller goes first.
        mWaiters.insert({key, Waiter{p, f.id, hubId}});
        return;
      }
      Status::ok().writeToParcel(&reply);
      return replyManager(p, f.id, hubId, reply);
    }
    case details::kManagerHubStats: {
      int32_t pid = 0;
      if ((err = data.readInt32(&pid)) != OK) break;
      details::HubStats s;
      // Sums the live Procs with that pid, adds the dead nodes still held whose owner had it, and
      // counts the registrations made by it.
      for (const auto& [key, q] : mProcs) {
        if (q->pid != pid || q->dead) continue;
        s.nodes += static_cast<int32_t>(q->nodes.size());
        s.handles += static_cast<int32_t>(q->handles.size());
      }
      for (Node* n : mDeadNodes) {
        if (n->ownerPid == pid) ++s.nodes;
      }
      for (const auto& [key, r] : mRegistry) {
        if (r.pid == pid) ++s.registrations;
      }
      Status::ok().writeToParcel(&reply);
      reply.writeInt32(s.nodes);
      reply.writeInt32(s.handles);
      reply.writeInt32(s.registrations);
      return replyManager(p, f.id, hubId, reply);
    }
    default:
      err = UNKNOWN_TRANSACTION;
      break;
  }
  // Unknown codes are not marked as the hub's own errors; read failures are.
  result(p, f.id, err, err == UNKNOWN_TRANSACTION ? false : true);
}

// ---- transcript --------------------------------------------------------------------

void Hub::transcript(const char* kind, int32_t from, int32_t to, const wire::Frame& f, uint64_t hubId,
                     const uint8_t* payload, size_t size) {
  // Writes one JSON line per call or reply, with the payload in hex, and flushes at once so every
  // line written reaches the file.
  if (mTranscript == nullptr) return;
  fprintf(mTranscript,
          "{\"kind\": \"%s\", \"from\": %d, \"to\": %d, \"handle\": %u, \"code\": %u, \"flags\": %u, "
          "\"id\": %llu, \"status\": %d, \"payload\": \"%s\"}\n",
          kind, from, to, f.handle, f.code, f.flags, static_cast<unsigned long long>(hubId), f.status,
          payload != nullptr ? hex(payload, size).c_str() : "");
  fflush(mTranscript);
}

// ---- the socket loop ----------------------------------------------------------------

int Hub::run() {
  std::string path = mOptions.socketPath;
  if (path.empty()) {
    char buf[sizeof(sockaddr_un::sun_path)];
    if (fp_device_path(kDefaultSocket, buf, sizeof buf) != 0) {
      fprintf(stderr, "fp_hidl_hub: no device root (FP_DEVICE_ROOT) for %s\n", kDefaultSocket);
      return 2;
    }
    fp_device_mkdirs("/dev");
    path = buf;
  }
  // A longer path would not fit in sun_path together with its terminator.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    fprintf(stderr, "fp_hidl_hub: socket path too long: %s\n", path.c_str());
    return 2;
  }
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A leftover socket file at the path would make bind fail.
  unlink(path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    fprintf(stderr, "fp_hidl_hub: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A write to a process that has gone then fails with an error instead of stopping the hub.
  signal(SIGPIPE, SIG_IGN);

  std::vector<uint8_t> buf(wire::kMaxFrame + 1);
  while (gStop == 0) {
    std::vector<pollfd> fds;
    std::vector<Proc*> procs;
    // Index 0 is the listener; procs holds the Proc for each later index.
    fds.push_back(pollfd{listener, POLLIN, 0});
    procs.push_back(nullptr);
    for (auto& [key, p] : mProcs) {
      // Asks for POLLOUT only while frames wait to be flushed.
      fds.push_back(pollfd{p->fd, static_cast<short>(POLLIN | (p->out.empty() ? 0 : POLLOUT)), 0});
      procs.push_back(p.get());
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: a stop signal, checked above
    if (fds[0].revents & POLLIN) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        // The kernel's record of the peer is what callees are told about
        // their callers; a process whose record cannot be read is not let in.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
          close(c);
        } else {
          int size = 1 << 20;
          setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
          setsockopt(c, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
          addProc(c, cred.pid, cred.uid, cred.gid);
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      Proc* p = procs[i];
      if (mProcs.count(p) == 0) continue;  // went while others were served
      if (fds[i].revents & POLLOUT) flush(p);
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // Drains every waiting frame; the socket is non-blocking, so EAGAIN ends the loop.
      for (;;) {
        std::vector<int> received;
        bool cut = false;
        long n = wire::receiveFrameBytes(p->fd, buf, &received, MSG_DONTWAIT, &cut);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of stream or a hard error means the process is gone.
        if (n <= 0) {
          closeAll(received);
          procDied(p);
          break;
        }
        if (cut) {
          closeAll(received);
          continue;  // an oversized frame is dropped
        }
        onMessage(p, buf.data(), static_cast<size_t>(n), std::move(received));
      }
    }
  }
  close(listener);
  // Removes the socket file so no stale path is left behind.
  unlink(path.c_str());
  return 0;
}

}  // namespace android::hardware::hub
