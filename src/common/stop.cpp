#include "common/stop.h"

#include <thread>

namespace tavrin::common {

bool StopToken::waitUntil(Clock::time_point deadline) const {
  if (!state_) {
    // Nothing can stop it: a plain sleep.
    std::this_thread::sleep_until(deadline);
    return true;
  }
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_until(lock, deadline, [&] { return state_->stopped.load(); });
}

bool StopSource::requestStop() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped.load()) return false;
  state_->stopped.store(true);
  state_->cv.notify_all();
  for (const auto* wake : state_->wakes) (*wake)();
  return true;
}

StopWake::StopWake(const StopToken& token, std::function<void()> wake) : state_(token.state_), wake_(std::move(wake)) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->stopped.load()) {
    wake_();
    return;
  }
  entry_ = state_->wakes.insert(state_->wakes.end(), &wake_);
  registered_ = true;
}

StopWake::~StopWake() {
  if (!registered_) return;
  // Waits at most for a stop that is running the wakes; they never wait on us.
  std::lock_guard lock(state_->mu);
  state_->wakes.erase(entry_);
}

}  // namespace tavrin::common
