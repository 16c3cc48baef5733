// Work spread over processes: item i of n goes to worker i % jobs, a forked
// child of the caller; each child reports every finished item through a
// pipe, and the caller shows the progress. Children share nothing but what
// they write to files, so the board and the library's state stay private to
// each, and the results do not depend on the number of jobs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "fp_progress.h"
#include "fp_tool_args.h"

namespace fp::tools {

// Runs work(worker, item) for every item in the children (in this process
// for a single job); work returns false
// to fail the run. True when every child finished every item.
inline bool run_workers(const char* what, uint32_t items, uint32_t jobs,
                        const std::function<bool(uint32_t worker, uint32_t item)>& work) {
  if (jobs == 0) jobs = 1;
  if (jobs > items) jobs = items == 0 ? 1 : items;
  if (jobs == 1) {
    // One job runs in this process (what it changes stays changed).
    Progress progress(what, items);
    for (uint32_t i = 0; i < items; ++i) {
      if (!work(0, i)) return false;
      progress.update(i + 1);
    }
    return true;
  }
  int fds[2];
  if (pipe(fds) != 0) return false;
  fflush(stdout);
  fflush(stderr);
  std::vector<pid_t> children;
  for (uint32_t w = 0; w < jobs; ++w) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      close(fds[0]);
      bool ok = true;
      for (uint32_t i = w; i < items && ok; i += jobs) {
        ok = work(w, i);
        const char tick = ok ? '.' : '!';
        ssize_t wrote;
        do {
          wrote = write(fds[1], &tick, 1);
        } while (wrote < 0 && errno == EINTR);
        if (wrote != 1) ok = false;
      }
      close(fds[1]);
      fflush(stdout);
      fflush(stderr);
      _exit(ok ? 0 : failure_exit());
    }
    children.push_back(pid);
  }
  close(fds[1]);
  Progress progress(what, items);
  uint64_t done = 0;
  bool ok = children.size() == jobs;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t k = 0; k < n; ++k) {
      if (buffer[k] == '!') ok = false;
    }
    done += static_cast<uint64_t>(n);
    progress.update(done);
  }
  close(fds[0]);
  for (const pid_t pid : children) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    // A worker whose write failed: the run's exit says so.
    if (reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == kWriteExit) failure_exit() = kWriteExit;
  }
  return ok && done == items;
}

// The number of processors, at least 1.
inline uint32_t default_jobs() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

}  // namespace fp::tools
