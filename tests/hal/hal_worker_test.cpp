// The worker thread's pause/resume handshake, one-shot and default tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fpworker.h"
#include "hal_test_util.h"

using namespace std::chrono_literals;

namespace {

// A stand-in for the proxy: tasks that wait until the owner raises the stop
// flag, as the proxy's wait loops do.
struct Proxy {
  std::atomic<bool> stop{false};
  std::atomic<int> oneshots{0};
  std::atomic<int> defaults_started{0};
  std::atomic<int> defaults_running{0};
  std::mutex mu;
  std::condition_variable cv;

  void wait_for_stop() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stop.load(); });
  }
  void raise() {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    cv.notify_all();
  }
  void clear() { stop = false; }
};

void count_oneshot(void* p) { static_cast<Proxy*>(p)->oneshots++; }

void blocking_oneshot(void* p) {
  auto* proxy = static_cast<Proxy*>(p);
  proxy->oneshots++;
  proxy->wait_for_stop();
}

void default_loop(void* p) {
  auto* proxy = static_cast<Proxy*>(p);
  proxy->defaults_started++;
  proxy->defaults_running++;
  proxy->wait_for_stop();
  proxy->defaults_running--;
}

// The facade's stop handshake.
void goto_idle(thread_task& w, Proxy& proxy) {
  proxy.raise();
  ASSERT_EQ(w.pause_thread(), 0);
  proxy.clear();
}

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

TEST(HalWorker, IdleWorkerPausesAtOnceAndDeletesCleanly) {
  auto* w = new thread_task(nullptr);
  ASSERT_EQ(w->start_result(), 0);
  ASSERT_TRUE(eventually([&] { return w->is_thread_idle(); }));
  EXPECT_EQ(w->pause_thread(), 0);
  EXPECT_EQ(w->jni_env(), nullptr);
  delete w;  // the destructor joins the thread
}

TEST(HalWorker, OneShotRunsOnceThenTheDefaultTask) {
  Proxy proxy;
  thread_task w(nullptr);
  // Resume with neither task: the worker goes idle again.
  EXPECT_EQ(w.resume_thread(), 0);
  EXPECT_TRUE(eventually([&] { return w.is_thread_idle(); }));

  // A second set before the resume replaces the first.
  w.set_thread_task(blocking_oneshot, &proxy);
  w.set_thread_task(count_oneshot, &proxy);
  w.set_thread_default_task(default_loop, &proxy);
  EXPECT_TRUE(w.has_default_task());
  EXPECT_EQ(w.resume_thread(), 0);
  ASSERT_TRUE(eventually([&] { return proxy.defaults_running.load() == 1; }));
  EXPECT_EQ(proxy.oneshots.load(), 1);
  EXPECT_FALSE(w.is_thread_idle());

  goto_idle(w, proxy);
  EXPECT_TRUE(w.is_thread_idle());
  EXPECT_EQ(proxy.defaults_running.load(), 0);

  // A resume without a one-shot task starts the default task at once.
  EXPECT_EQ(w.resume_thread(), 0);
  ASSERT_TRUE(eventually([&] { return proxy.defaults_started.load() == 2; }));
  EXPECT_EQ(proxy.oneshots.load(), 1);  // the one-shot task ran only once

  // Clearing the default task leaves the worker idle after the next resume.
  goto_idle(w, proxy);
  w.set_thread_default_task(nullptr, nullptr);
  EXPECT_FALSE(w.has_default_task());
  EXPECT_EQ(w.resume_thread(), 0);
  EXPECT_TRUE(eventually([&] { return w.is_thread_idle(); }));
  EXPECT_EQ(proxy.defaults_started.load(), 2);
  goto_idle(w, proxy);
}

TEST(HalWorker, PauseDuringOneShotKeepsTheDefaultTaskFromStarting) {
  Proxy proxy;
  thread_task w(nullptr);
  w.set_thread_task(blocking_oneshot, &proxy);
  w.set_thread_default_task(default_loop, &proxy);
  ASSERT_EQ(w.resume_thread(), 0);
  ASSERT_TRUE(eventually([&] { return proxy.oneshots.load() == 1; }));
  // A long pause: the one-shot task is still waiting when pause starts.
  auto paused = std::async(std::launch::async, [&] { return w.pause_thread(); });
  ASSERT_TRUE(eventually([&] { return w.state() == thread_task::kIdle; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(paused.wait_for(0ms), std::future_status::timeout);
  proxy.raise();
  EXPECT_EQ(paused.get(), 0);
  proxy.clear();
  EXPECT_TRUE(w.is_thread_idle());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(proxy.defaults_started.load(), 0);
}

TEST(HalWorker, TwoWaitersAreBothWoken) {
  // The sidecar's threads may pause the worker while the facade does: one
  // condition serves both, so every waiter must be woken.
  Proxy proxy;
  thread_task w(nullptr);
  w.set_thread_task(blocking_oneshot, &proxy);
  ASSERT_EQ(w.resume_thread(), 0);
  ASSERT_TRUE(eventually([&] { return proxy.oneshots.load() == 1; }));
  auto a = std::async(std::launch::async, [&] { return w.pause_thread(); });
  auto b = std::async(std::launch::async, [&] { return w.pause_thread(); });
  std::this_thread::sleep_for(20ms);
  proxy.raise();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
}

TEST(HalWorker, DeletingWhileATaskRunsEndsTheThread) {
  // The end of a task must not turn the exit request back into idle.
  Proxy proxy;
  auto* w = new thread_task(nullptr);
  w->set_thread_task(blocking_oneshot, &proxy);
  w->set_thread_default_task(default_loop, &proxy);
  ASSERT_EQ(w->resume_thread(), 0);
  ASSERT_TRUE(eventually([&] { return proxy.oneshots.load() == 1; }));
  // The worker object stays valid until the join inside the destructor.
  auto deleted = std::async(std::launch::async, [&] { delete w; });
  ASSERT_TRUE(eventually([&] { return w->state() == thread_task::kExit; }));
  proxy.raise();
  ASSERT_EQ(deleted.wait_for(10s), std::future_status::ready);
  deleted.get();
  EXPECT_EQ(proxy.defaults_started.load(), 0);
}

TEST(HalWorker, AFailedStartIsReportedAndNothingWaits) {
  android_log_capture_clear();
  thread_task::fail_next_start(EAGAIN);
  thread_task w(nullptr);
  EXPECT_EQ(w.start_result(), EAGAIN);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError,
                                 "fpworker  thread_task::thread_task(void *) pthread_create failed 11"),
            1u);
  EXPECT_EQ(w.resume_thread(), -ESRCH);
  EXPECT_EQ(w.pause_thread(), -ESRCH);
}

TEST(HalWorker, JavaVmAttachAndDetach) {
  static std::atomic<int> attached{0}, detached{0};
  static int env_token;
  static const thread_task_jvm_ops ops = {
      [](void*, void** env) {
        attached++;
        *env = &env_token;
        return 0;
      },
      [](void*) { detached++; },
  };
  thread_task_set_jvm_ops(&ops);
  int vm;
  {
    thread_task w(&vm);
    ASSERT_TRUE(eventually([&] { return w.jni_env() == &env_token; }));
  }
  EXPECT_EQ(attached.load(), 1);
  EXPECT_EQ(detached.load(), 1);
  thread_task_set_jvm_ops(nullptr);
  android_log_capture_clear();
  {
    thread_task w(&vm);
    ASSERT_TRUE(eventually([&] { return w.is_thread_idle(); }));
    EXPECT_EQ(w.jni_env(), nullptr);
  }
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "fpworker  worker thread attach jvm failed"), 1u);
}

TEST(HalWorker, HandOverStress) {
  // The facade's pattern many times over, with the navigation-like default
  // task always restarting: every one-shot task runs exactly once and the
  // worker ends idle.
  Proxy proxy;
  thread_task w(nullptr);
  w.set_thread_default_task(default_loop, &proxy);
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    goto_idle(w, proxy);
    if (i % 3 != 0) w.set_thread_task(count_oneshot, &proxy);
    ASSERT_EQ(w.resume_thread(), 0);
  }
  goto_idle(w, proxy);
  EXPECT_EQ(proxy.oneshots.load(), kRounds - (kRounds + 2) / 3);
  EXPECT_TRUE(w.is_thread_idle());
  EXPECT_EQ(proxy.defaults_running.load(), 0);
}

TEST(HalWorker, CompetingRequestersStress) {
  // Two owners (the facade and the sidecar bridge) driving one worker, each
  // under its own lock as the system does; the worker must never lose a
  // hand-over or hang.
  Proxy proxy;
  thread_task w(nullptr);
  w.set_thread_default_task(default_loop, &proxy);
  std::mutex owner_mu;
  auto owner = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      std::lock_guard<std::mutex> lock(owner_mu);
      proxy.raise();
      w.pause_thread();
      proxy.clear();
      w.set_thread_task(count_oneshot, &proxy);
      w.resume_thread();
    }
  };
  std::thread a(owner, 500), b(owner, 500);
  // A third thread only pauses (the bridge's goto_idle without a resume).
  std::thread c([&] {
    for (int i = 0; i < 200; ++i) {
      std::lock_guard<std::mutex> lock(owner_mu);
      proxy.raise();
      w.pause_thread();
      proxy.clear();
      w.resume_thread();
    }
  });
  a.join();
  b.join();
  c.join();
  goto_idle(w, proxy);
  EXPECT_EQ(proxy.oneshots.load(), 1000);
}
