/*
 * Plays a tray kit's loop with a mutex and a condition variable in place of a window. run() blocks
 * its caller until quit() or endSession() sets a flag, and changes to the loop's state wake the
 * waiters on cv_. Icons and tooltips are recorded under the same lock, so a test can read them
 * while the loop runs.
 */
#include "support/tray_double.h"

namespace tavrin::testsupport {

void RecordingTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  // Called without mu_, so the callback can use the methods here that lock it, quit() included.
  if (onReady) onReady();
  {
    std::unique_lock lock(mu_);
    running_ = true;
    cv_.notify_all();
    // The flags are tested before sleeping, so a quit made before run() or during onReady ends the
    // loop at once.
    cv_.wait(lock, [&] { return quit_ || sessionEnded_; });
  }
  // The icon is gone: nobody can click any more.
  endClicks();
  if (onExit) onExit();
  // Cleared after onExit has returned, so running() is still true inside that callback.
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
  icons_.emplace_back(icoBytes);
}

void RecordingTray::setTooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
}

bool RecordingTray::click(TrayItemId item) { return deliver(item); }

bool RecordingTray::fire(platform::SystemEvent event) { return deliverSystemEvent(event); }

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
  return icons_.empty() ? std::string() : icons_.back();
}

std::vector<std::string> RecordingTray::icons() const {
  std::lock_guard lock(mu_);
  return icons_;
}

int RecordingTray::iconSets() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(icons_.size());
}

std::string RecordingTray::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

}  // namespace tavrin::testsupport
