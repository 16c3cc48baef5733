// Helpers of the daemon tests: a scripted `fpTaProxy` that plays the
// trusted application and the sensor from queues of answers and records
// every operation the flows call, a facade over it whose messages are
// collected as short texts, and a clock the tests move.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config_scope.h"
#include "fpTa_entryproxy.h"
#include "fpTac_impl.h"
#include "fp_config.h"
#include "fpdaemon_impl.h"
#include "hardware/fingerprint.h"
#include "msg_text.h"

namespace fp::test {

// One answer of ENROLL_IMG.
struct EnrolStep {
  int32_t rc = 0;
  int32_t result = 0;
  int32_t current = 0;
  int32_t total = 0;
  int32_t quality = 80;
};

// One answer of AUTHENTICATE; `stop` raises the stop flag while it runs; a
// match comes with a (non-zero) token unless `token` is false.
struct IdentifyStep {
  int32_t rc = 0;
  int32_t result = 0;  // 1 or 2 a match
  int32_t index = -1;  // minus the non-match flags
  int32_t fid = 0;
  bool stop = false;
  bool token = true;
};

// A proxy answering from scripts. Operations are recorded as texts:
// "authorize", "start", "capture <style>", "enroll_img", "store",
// "finish", "remove <fid>", "list", "count", "begin <op>", "identify",
// "update", "end", "sleep", "authid", "pre_enroll", "post_enroll",
// "group <gid>".
class ScriptedProxy : public fpTaProxy {
 public:
  explicit ScriptedProxy(fpTacImpl* owner) : fpTaProxy(owner) { initialized_ = true; }

  // Scripts (set before the flow runs, or under lock()).
  int32_t authorize_rc = 0;
  int32_t start_rc = 0;
  int32_t begin_rc = 0;
  int32_t count_rc = 0;
  int32_t list_rc = 0;
  int32_t group_rc = 0;
  int32_t store_rc = 0;
  int32_t store_fid = 0x51;
  int32_t width = 160;
  int32_t height = 160;
  uint64_t authenticator_id = 0xA1;
  uint64_t challenge = 0xC0FFEE;
  std::vector<int32_t> fids;
  std::map<int32_t, int32_t> remove_rc;  // by fid
  std::deque<int32_t> captures;
  std::deque<EnrolStep> enrols;
  std::deque<IdentifyStep> identifies;
  // An empty capture queue: false answers -2016 at once (flows called on
  // the test's thread end), true waits like a finger wait until a stop.
  bool wait_when_empty = false;
  // Called at the start of every operation with its name (outside the lock).
  std::function<void(const std::string& op)> on_call;
  // Called when a scripted capture result is taken, with that result.
  std::function<void(int32_t rc)> on_captured;
  // The operation whose name equals this waits, once recorded, until a stop
  // is raised, then goes on as scripted (a long command cut short).
  std::string block_on;
  hw_auth_token_t last_token{};

  std::vector<std::string> calls();
  std::vector<std::string> take_calls();
  size_t count_calls(const std::string& prefix);
  // Blocks until an operation waits for a stop (a capture on an empty
  // queue, `block_on`, the navigation loop) (true), or the deadline passes.
  bool wait_for_waiting(int timeout_ms = 10000);
  bool stop_raised() { return stop_.load(); }

  // The proxy's operations, declared as the proxy declares them.
  FP_TA_PROXY_OVERRIDES

  std::mutex& lock() { return mu_; }

 private:
  void record(const std::string& op);
  // Waits until the stop flag is raised; -2016.
  int32_t wait_for_stop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool waiting_ = false;
};

// Moves the flows' clock by hand; pauses advance it.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  static void advance(int64_t ms) { now_ms += ms; }
  static int64_t now() { return now_ms.load(); }
  static inline std::atomic<int64_t> now_ms{1000000};
};

// A facade over a scripted proxy, with its messages collected.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the facade (and its scripted proxy) with the items set so far.
  // A facade over a scripted proxy. With `active_gid`, that group is made
  // the active one (the framework's set_active_group) and the calls it made
  // are forgotten: the flows act for the active group only.
  void make_daemon(int32_t active_gid = -1);
  std::vector<std::string> messages();
  std::vector<std::string> take_messages();
  // Waits until `n` messages arrived (hang guard), then returns them all.
  std::vector<std::string> wait_messages(size_t n, int timeout_ms = 10000);

  fpDameonImpl* daemon_ = nullptr;
  ScriptedProxy* proxy_ = nullptr;
  ConfigScope config_;

  static void collect(const fingerprint_msg_t* msg, void* env);
  static inline std::mutex msg_mu_;
  static inline std::condition_variable msg_cv_;
  static inline std::vector<std::string> msgs_;
  static inline std::vector<fingerprint_msg_t> raw_;
  // Called for every message on the delivering thread (outside the lock).
  static inline std::function<void(const fingerprint_msg_t&)> on_message_;
};

}  // namespace fp::test
