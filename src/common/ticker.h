#pragma once
// Cancellation and periodic wake-ups. A cancellation handle is a std::stop_source;
// waits take its token so that cancelling wakes them at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace common {

// Ticks every `period`, keeping at most one pending tick: after a slow pass the next
// wait returns at once, and ticks missed meanwhile are dropped.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  // true on a tick, false once the token is stopped.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, next_, [] { return false; });
    if (stop.stop_requested()) return false;
    auto now = Clock::now();
    // Next tick on the original grid, strictly after now.
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
  std::mutex mu_;  // only for the condition variable; the ticker belongs to one task
  std::condition_variable_any cv_;
};

// Sleeps for `d` unless stopped first; false when stopped.
inline bool sleepFor(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace common
