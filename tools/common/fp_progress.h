// Progress of a long tool run on the terminal: one line, rewritten, with the
// share done, the rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace fp::tools {

class Progress {
 public:
  Progress(std::string what, uint64_t total) : what_(std::move(what)), total_(total), start_(clock::now()), last_(start_) {}

  // Reports `done` of the total; prints at most a few times a second and
  // always at the end.
  void update(uint64_t done) {
    const auto now = clock::now();
    if (done < total_ && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0;
    const double share = total_ != 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
    fprintf(stderr, "\r%s: %5.1f %% (%llu/%llu)  %.1f/s  %.0f s left   ", what_.c_str(), share,
            static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), rate, left);
    if (done >= total_) fprintf(stderr, "\n");
    fflush(stderr);
  }

 private:
  using clock = std::chrono::steady_clock;
  std::string what_;
  uint64_t total_;
  clock::time_point start_;
  clock::time_point last_;
};

}  // namespace fp::tools
