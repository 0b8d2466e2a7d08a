#pragma once
// Cancellation and periodic wake-ups. A cancellation handle is a std::stop_source.
//
// Waits watch the token by polling in short slices rather than through std::stop_callback
// (or condition_variable_any's stop-token waits, which use one): in the mingw build, a stop
// callback removed while request_stop is running it waits on an atomic that is never woken,
// which hangs the waiting task for good. std::latch and std::semaphore hang there the same way.
#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>

namespace tavrin::common {

// How soon a wait notices a stop request.
inline constexpr std::chrono::milliseconds StopPollSlice{20};

// Sleeps until `deadline` unless stopped first; false when stopped.
inline bool sleepUntil(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(StopPollSlice, deadline - now));
  }
  return !stop.stop_requested();
}

inline bool sleepFor(std::chrono::steady_clock::duration d, const std::stop_token& stop) {
  return sleepUntil(std::chrono::steady_clock::now() + d, stop);
}

// Ticks every `period`, keeping at most one pending tick: after a slow pass the next
// wait returns at once, and ticks missed meanwhile are dropped.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  // true on a tick, false once the token is stopped.
  bool wait(const std::stop_token& stop) {
    if (!sleepUntil(next_, stop)) return false;
    auto now = Clock::now();
    // Next tick on the original grid, strictly after now.
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tavrin::common