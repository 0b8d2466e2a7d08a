#pragma once
// Cancellation handles whose waits block and wake at once on a stop.
//
// A source and its tokens share one state: a flag, a mutex and a condition variable. A stop sets
// the flag and notifies under that mutex, so waitUntil sleeps until its deadline or the stop and
// never wakes in between. Waiters that sleep on something else (a condition variable of their
// own, a child process) register a StopWake; the source calls it under the same mutex, and
// removing it only takes that mutex, so removal never waits on a thread running it.
// std::stop_callback is not used: in the mingw build, one removed while request_stop is running
// it waits on an atomic that is never woken.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tavrin::common {

namespace detail {
struct StopState {
  std::mutex mu;  // guards wakes; the flag changes under it
  std::condition_variable cv;
  std::atomic<bool> stopped{false};  // read without the lock: wakes may run while it is held
  std::list<const std::function<void()>*> wakes;
};
}  // namespace detail

// The side that waits. A default token is never stopped.
class StopToken {
 public:
  using Clock = std::chrono::steady_clock;
  StopToken() = default;

  bool stopRequested() const { return state_ && state_->stopped.load(); }

  // Sleeps until `deadline` unless stopped first; false when stopped.
  bool waitUntil(Clock::time_point deadline) const;
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

 private:
  friend class StopSource;
  friend class StopWake;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// The side that stops. Copies share one state, like the tokens they hand out.
class StopSource {
 public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}

  // Wakes every wait and runs every registered wake once; true for the call that stopped it.
  bool requestStop();
  bool stopRequested() const { return state_->stopped.load(); }
  StopToken token() const { return StopToken(state_); }

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs `wake` when the token's source is stopped (at once when it already is), as long as this
// object lives. The wake runs under the source's mutex: it must be short and must not wait on the
// token. It may take a lock of the waiter's own, provided the waiter never holds that lock while
// creating or destroying this object, nor while requesting the stop.
class StopWake {
 public:
  StopWake(const StopToken& token, std::function<void()> wake);
  ~StopWake();
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

 private:
  std::shared_ptr<detail::StopState> state_;
  const std::function<void()> wake_;
  std::list<const std::function<void()>*>::iterator entry_;
  bool registered_ = false;
};

}  // namespace tavrin::common
