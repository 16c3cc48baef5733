// The hub: stands in for the binder driver and the hardware service manager.
//
// Every process has one connection to it. The hub routes transactions by
// handle to the process that owns the object, translates the binders inside
// (a process reaches only the handles it was given), counts the references
// that other processes hold on each object, routes each reply back to the
// waiting caller, keeps oneway calls to one object in order, and when a
// process goes fails the calls waiting on it, sends death notices and drops
// its registrations (each connection its own, a process may hold several).
// Handle 0 is the service manager, served by the hub.
//
// The class keeps all state and queues every outgoing frame; the socket loop
// (run) and the fuzz target feed it frames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hidl/binder.h"
#include "hidl/wire.h"

namespace android::hardware::hub {

struct Options {
  std::string socketPath;      // empty: /dev/hwbinder below the device root
  std::string transcriptPath;  // every call and reply as a JSON line
  std::string manifestPath;    // empty: /vendor/etc/vintf/hidl_manifest.txt below the device root
  // Test seam: registrations of a process that went stay in place (their
  // objects dead) until replaced.
  bool keepDeadRegistrations = false;
};

class Hub {
 public:
  explicit Hub(Options options);
  ~Hub();

  // Serves connections until SIGTERM or SIGINT; returns the exit status.
  int run();

  // ---- the state machine (also driven by the fuzz target) ----
  struct Proc;
  // A connection of the process `pid` running as `uid`/`gid` (what its
  // callees are told); fd -1 keeps its outgoing frames in memory.
  Proc* addProc(int fd, int32_t pid, uint32_t uid, uint32_t gid);
  // One frame from `p` (the hub owns `fds` from here on).
  void onMessage(Proc* p, const uint8_t* bytes, size_t size, std::vector<int> fds);
  void procDied(Proc* p);
  // Frames queued for `p` so far (fake connections), and forgets them.
  size_t takeQueued(Proc* p);

  struct Node;

 private:
  struct HandleRef {
    Node* node = nullptr;
    uint32_t count = 0;
    bool death = false;
  };
  struct Out {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
  };
  struct Txn;
  struct Oneway;
  class NodeRef;
  class Codec;

  void send(Proc* p, const wire::Frame& f, const std::vector<uint8_t>& image = {}, std::vector<int> fds = {});
  void flush(Proc* p);
  void result(Proc* p, uint64_t id, status_t status, bool fromHub);
  void complete(Proc* p, uint64_t id, status_t status);

  Node* nodeFor(Proc* owner, uint64_t id);
  uint32_t handleFor(Proc* p, Node* n);
  void maybeRelease(Node* n);
  void dropHandle(Proc* p, uint32_t handle, uint32_t count);

  void onTransact(Proc* p, const wire::Frame& f, std::vector<int>& fds);
  void onReply(Proc* p, const wire::Frame& f, std::vector<int>& fds);
  void onDone(Proc* p, uint64_t id);
  // Rewrites the binder records of an image sent by `from` for `to`. Nodes
  // that become the receiver's own binders are pinned until the frame is
  // queued. Fails (changing no count) when `from` names a handle it lacks.
  status_t translate(Proc* from, Proc* to, std::vector<uint8_t>& image, const wire::PayloadView& view,
                     std::vector<Node*>* pinned);
  // Counts the local objects of an image that goes nowhere.
  void absorb(Proc* from, const std::vector<uint8_t>& image, const wire::PayloadView& view);
  void deliver(Txn* t, std::vector<uint8_t> image, std::vector<int> fds, std::vector<Node*> pinned);
  void deliverNextOneway(Node* n);

  // ---- service manager ----
  void serveManager(Proc* p, const wire::Frame& f, uint64_t hubId, std::vector<uint8_t> image, std::vector<int> fds);
  // Answers the call `id` of `p` (hubId: the hub's number of the call).
  void replyManager(Proc* p, uint64_t id, uint64_t hubId, HwParcel& reply);
  void notify(Node* callback, const std::string& fqName, const std::string& name, bool preexisting);
  int32_t transportOf(const std::string& fqName, const std::string& name) const;

  // One line per call ("call") and per answer ("reply"); a call and its
  // reply carry the same hub id.
  void transcript(const char* kind, int32_t from, int32_t to, const wire::Frame& f, uint64_t hubId,
                  const uint8_t* payload, size_t size);

  Options mOptions;
  FILE* mTranscript = nullptr;
  std::map<Proc*, std::unique_ptr<Proc>> mProcs;
  std::map<uint64_t, std::unique_ptr<Txn>> mTxns;
  uint64_t mNextTxn = 0;
  std::set<Node*> mLive;       // every node record
  std::set<Node*> mDeadNodes;  // nodes whose owner went, kept while referenced
  // A registration belongs to the connection that owns its object: it goes
  // when that connection closes, not when any other connection of the same
  // process does.
  struct Registration {
    sp<IBinder> ref;
    Proc* owner;
    int32_t pid;
  };
  std::map<std::pair<std::string, std::string>, Registration> mRegistry;
  std::multimap<std::pair<std::string, std::string>, sp<IBinder>> mNotifications;
  struct Waiter {
    Proc* proc;
    uint64_t id;
    uint64_t hubId;
  };
  std::multimap<std::pair<std::string, std::string>, Waiter> mWaiters;
};

}  // namespace android::hardware::hub
