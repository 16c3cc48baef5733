// The authentication flow on random scripts of captures, identifications,
// screen changes and passing time, with random retry configurations; a
// plain Python transcription of the flow (auth_flow_reference.py) replays
// every script and must reach the same operations, messages and failed
// counter.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "daemon_test_util.h"
#include "fp_hal_module.h"
#include "hal_test_util.h"
#include "test_support.h"

namespace fp::test {
namespace {

// One scripted capture: `rc` is what the proxy's capture returns, and after that capture the fake
// clock moves on by `advance_ms` and the screen state becomes `screen`.
struct CaptureEvent {
  int32_t rc;
  int32_t advance_ms;
  int32_t screen;
};

// The six ints are the values given to the six retry configuration items in the test; `identifies`
// holds one step for each capture whose rc is 0, in capture order.
struct Script {
  int retry, times, window, continuous, update, nowait;
  std::vector<CaptureEvent> captures;
  std::vector<IdentifyStep> identifies;
};

// Weighted choice: with {{0,85},{-151,10},{8,5}} the total is 100; a draw of 90 passes 0
// (90-85=5), then 5<10 picks -151.
template <class T>
T pick(std::mt19937& rng, std::initializer_list<std::pair<T, int>> weighted) {
  int total = 0;
  for (const auto& w : weighted) total += w.second;
  int r = std::uniform_int_distribution<int>(0, total - 1)(rng);
  for (const auto& w : weighted) {
    if (r < w.second) return w.first;
    r -= w.second;
  }
  return weighted.begin()->first;
}

Script random_script(std::mt19937& rng) {
  Script s{};
  // Returns 1 with a chance of `percent` in 100.
  auto bit = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent ? 1 : 0; };
  s.retry = bit(70);
  s.times = std::uniform_int_distribution<int>(1, 3)(rng);
  s.window = bit(60);
  s.continuous = bit(40);
  s.update = bit(50);
  s.nowait = bit(30);
  // Some scripts hammer the sensor with quick touches that never match, so
  // that fifty reported misses fit into the 30 s of the lock-out.
  const bool hammer = bit(15) != 0;
  const bool never_match = hammer || bit(15) != 0;
  const bool quick = hammer || bit(30) != 0;
  // A hammering script has 120 to 220 captures, against 1 to 160 otherwise.
  int n = hammer ? std::uniform_int_distribution<int>(120, 220)(rng) : std::uniform_int_distribution<int>(1, 160)(rng);
  for (int i = 0; i < n; ++i) {
    CaptureEvent e;
    e.rc = hammer ? pick<int32_t>(rng, {{0, 85}, {-151, 10}, {8, 5}})
                  : pick<int32_t>(rng, {{0, 70}, {-151, 11}, {8, 9}, {5, 4}, {-2, 1}});
    // Quick scripts step 0 to 150 ms. Others pick 0 ms, up to 900 ms, or 1900 to 2100 ms, so some
    // steps fall either side of 2 s.
    e.advance_ms = quick ? std::uniform_int_distribution<int>(0, 150)(rng) : pick<int32_t>(rng, {{0, 30}, {std::uniform_int_distribution<int>(1, 900)(rng), 55},
                                       {std::uniform_int_distribution<int>(1900, 2100)(rng), 15}});
    e.screen = bit(85);
    s.captures.push_back(e);
    // Failed captures get no identify step, which keeps `identifies` aligned with the successful
    // captures.
    if (e.rc != 0) continue;
    IdentifyStep id;
    id.rc = hammer ? 0 : pick<int32_t>(rng, {{0, 98}, {-22, 1}, {-2, 1}});
    // Result 0 throughout a never-match script, so every identification is a miss.
    id.result = never_match ? 0 : pick<int32_t>(rng, {{0, 78}, {1, 14}, {2, 8}});
    id.index = pick<int32_t>(rng, {{-1, 30}, {-2, 15}, {-3, 10}, {-4, 10}, {-8, 8}, {-12, 5}, {0, 7}, {-6, 5},
                                   {-std::uniform_int_distribution<int>(0, 15)(rng), 10}});
    id.fid = std::uniform_int_distribution<int>(1, 60)(rng);
    // Hammering scripts never stop early, so their misses keep adding up.
    id.stop = !hammer && bit(2) != 0;
    s.identifies.push_back(id);
  }
  return s;
}

class AuthReference : public DaemonTest {};

TEST_F(AuthReference, RandomScriptsAgreeWithThePythonTranscription) {
  constexpr int kScripts = 500;
  // A fixed seed makes every run write the same 500 scripts, so a disagreement can be replayed.
  std::mt19937 rng(20261210);
  FakeClock clock;
  const std::string path = binary_dir() + "/test-output/auth_flow_scripts.txt";
  std::filesystem::create_directories(binary_dir() + "/test-output");
  std::ofstream out(path);
  ASSERT_TRUE(out.good());
  int locked_scripts = 0;
  for (int n = 0; n < kScripts; ++n) {
    Script s = random_script(rng);
    // Scoped to one script: the six items go back to their earlier values when the iteration ends.
    ConfigScope items;
    items.set("fp_config_feature_auth_unmatch_retry", s.retry);
    items.set("fp_config_feature_auth_unmatch_retry_times", s.times);
    items.set("fp_config_feature_auth_retry_additional_2s", s.window);
    items.set("fp_config_feature_auth_success_continuous", s.continuous);
    items.set("fp_config_feature_auth_hal_control_update_tplt", s.update);
    items.set("fp_config_feature_auth_first_enter_nowait_up", s.nowait);
    // A fresh daemon at the same clock reading keeps one script's failures and timers from leaking
    // into the next.
    delete daemon_;
    daemon_ = nullptr;
    g_screen_on_off_status.store(1);
    FakeClock::now_ms = 1000000;
    make_daemon(3);
    proxy_->fids = {1};
    // Consumed front-first by `on_captured`, one event per capture, so the clock and screen change
    // exactly as the script says.
    std::deque<CaptureEvent> events(s.captures.begin(), s.captures.end());
    for (const CaptureEvent& e : s.captures) proxy_->captures.push_back(e.rc);
    proxy_->identifies.assign(s.identifies.begin(), s.identifies.end());

    // One trace of operations and messages in the order they happen.
    std::vector<std::string> trace;
    proxy_->on_call = [&](const std::string& op) {
      // Only these operations enter the trace; `rfind(x, 0) == 0` matches names that start with
      // "capture" or "begin".
      if (op.rfind("capture", 0) == 0 || op == "identify" || op == "update" || op == "end" || op == "sleep" ||
          op == "count" || op.rfind("begin", 0) == 0) {
        trace.push_back(op);
      }
    };
    proxy_->on_captured = [&](int32_t) {
      CaptureEvent e = events.front();
      events.pop_front();
      FakeClock::advance(e.advance_ms);
      g_screen_on_off_status.store(e.screen);
    };
    on_message_ = [&](const fingerprint_msg_t& m) { trace.push_back("msg " + describe(m)); };

    // The failed counter is appended once the authentication returns, as the last trace line.
    daemon_->tac()->authenticate(99, 3);
    trace.push_back("failed " + std::to_string(daemon_->tac()->failed_auth_count()));
    on_message_ = nullptr;
    for (const std::string& t : trace) {
      // "err 7" marks a lock-out; scripts reaching it are counted to show the lock-out rule was
      // exercised.
      if (t == "msg err 7") ++locked_scripts;
    }

    // One block per script: the config line, the captures, the identify steps, then the trace,
    // closed by end_script; the Python script reads this layout.
    out << "script " << n << "\n";
    out << "config " << s.retry << " " << s.times << " " << s.window << " " << s.continuous << " " << s.update << " "
        << s.nowait << "\n";
    for (const CaptureEvent& e : s.captures) out << "capture " << e.rc << " " << e.advance_ms << " " << e.screen << "\n";
    for (const IdentifyStep& i : s.identifies) {
      out << "identify " << i.rc << " " << i.result << " " << i.index << " " << i.fid << " " << (i.stop ? 1 : 0)
          << "\n";
    }
    out << "trace\n";
    for (const std::string& t : trace) out << t << "\n";
    out << "end_script\n";
  }
  out.close();
  // The scripts must reach the rarer rules too.
  EXPECT_GT(locked_scripts, 5);

  std::string output;
  // A non-zero exit from the Python replay fails the test, and its output is shown in the failure
  // message.
  int status = run_command(python3() + " " + hal_test_dir() + "/auth_flow_reference.py " + path, {}, &output);
  EXPECT_EQ(status, 0) << output;
  printf("%s", output.c_str());
}

}  // namespace
}  // namespace fp::test
