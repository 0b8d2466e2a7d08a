/*
 * Imitates a tray without a window: run() starts the ready callback on a second thread, sleeps on
 * cv_ until quit() or endSession() sets its flag, then closes click delivery and calls the exit
 * callback. Icon and tooltip are only stored for reading back. The flags are guarded by mu_, and
 * each change to one wakes the threads waiting on cv_.
 */
#include "platform/tray_double.h"

#include <thread>

namespace tavrin::platform {

namespace {
// Bounds each sleep in waitForWaiter: the waiter count is checked before mu_ is taken, so a
// notification in between can be missed.
constexpr std::chrono::milliseconds WaitSlice{20};
}  // namespace

void RecordingTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard lock(mu_);
    // started_ is never cleared, so a second call returns without calling either callback.
    if (started_) return;
    started_ = true;
    running_ = true;
    cv_.notify_all();
  }
  std::thread ready;
  if (onReady) ready = std::thread(std::move(onReady));
  {
    std::unique_lock lock(mu_);
    // A quit() made before run() still counts, and this wait then ends at once.
    cv_.wait(lock, [&] { return quit_ || sessionEnded_; });
  }
  // The icon is gone: nobody can click any more.
  endClicks();
  // Runs before the join, so onReady may still be busy.
  if (onExit) onExit();
  if (ready.joinable()) ready.join();
  std::lock_guard lock(mu_);
  running_ = false;
  cv_.notify_all();
}

void RecordingTray::quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void RecordingTray::endSession() {
  std::lock_guard lock(mu_);
  sessionEnded_ = true;
  cv_.notify_all();
}

void RecordingTray::setIcon(std::string_view icoBytes) {
  std::lock_guard lock(mu_);
  icon_ = icoBytes;
  ++iconSets_;
}

void RecordingTray::setTooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
}

bool RecordingTray::click(TrayItemId item) { return deliver(item); }

bool RecordingTray::waitForWaiter(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (waiters() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, WaitSlice);
  }
  return true;
}

bool RecordingTray::waitForRunning(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return running_; });
}

bool RecordingTray::quitRequested() const {
  std::lock_guard lock(mu_);
  return quit_;
}

bool RecordingTray::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string RecordingTray::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

int RecordingTray::iconSets() const {
  std::lock_guard lock(mu_);
  return iconSets_;
}

std::string RecordingTray::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

}  // namespace tavrin::platform
