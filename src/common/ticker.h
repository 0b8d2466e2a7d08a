#pragma once
// Periodic wake-ups on a cancellation handle (common/stop.h). A wait sleeps until its tick or
// the stop and wakes at once on either; nothing polls, so an idle waiter costs no wake-ups.
#include <chrono>

#include "common/stop.h"

namespace tavrin::common {

// Ticks every `period`, keeping at most one pending tick: after a slow pass the next
// wait returns at once, and ticks missed meanwhile are dropped.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  // true on a tick, false once the token is stopped.
  bool wait(const StopToken& stop) {
    if (!stop.waitUntil(next_)) return false;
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
