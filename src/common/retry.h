#pragma once
// A call tried again while nothing answers at all (the network is often not up yet at login):
// after a wait that doubles from the first up to the most, until something answers, the stop
// comes or the bound, when there is one, has passed. Any answer, a refusal included, is the
// caller's to deal with.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/stop.h"

namespace tavrin::common {

class Retry {
 public:
  using Clock = std::chrono::steady_clock;

  struct Delays {
    Clock::duration first;
    Clock::duration most;
    std::optional<Clock::duration> bound;  // counted from the Retry's making; none: no end
  };

  // `announce` hears each wait before it begins (the caller's log line). The waits of one Retry
  // go on doubling from one call to the next.
  Retry(StopToken stop, Delays delays, std::function<void(Clock::duration wait)> announce)
      : stop_(std::move(stop)), delay_(delays.first), most_(delays.most), announce_(std::move(announce)) {
    if (delays.bound) deadline_ = Clock::now() + *delays.bound;
  }

  // What `call` (a Result) answered; none when the stop came or the bound passed first.
  template <class Call>
  auto untilAnswered(Call&& call) -> std::optional<decltype(call())> {
    for (;;) {
      auto r = call();
      if (r || !isUnreachable(r.error())) return r;
      const auto wait = nextWait();
      if (!wait || !stop_.waitFor(*wait)) return std::nullopt;
    }
  }

 private:
  // The next wait, announced; none when stopped or past the bound. A bound shortens the last one,
  // which stays the last even when the wait wakes a little early (as sleeps under Wine do):
  // otherwise the sliver left would be tried again and again.
  std::optional<Clock::duration> nextWait() {
    if (stop_.stopRequested() || lastWaited_) return std::nullopt;
    auto wait = delay_;
    if (deadline_) {
      const auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      if (left <= wait) {
        wait = left;
        lastWaited_ = true;
      }
    }
    if (announce_) announce_(wait);
    delay_ = std::min(delay_ * 2, most_);
    return wait;
  }

  const StopToken stop_;
  Clock::duration delay_;
  const Clock::duration most_;
  const std::function<void(Clock::duration)> announce_;
  std::optional<Clock::time_point> deadline_;
  bool lastWaited_ = false;
};

}  // namespace tavrin::common
