#pragma once
// Helpers shared by the enforcement tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace tavrin::focustest {

// Waits for a condition with a generous bound; false if it never held.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The title of a toast command (its first text element), or "" for other commands.
inline std::string toastTitle(const platform::Command& cmd) {
  if (cmd.program != "powershell" || cmd.args.size() != 6) return "";
  const auto& s = cmd.args.back();
  auto p = s.find("<text>");
  if (p == std::string::npos) return "";
  p += 6;
  return s.substr(p, s.find("</text>", p) - p);
}

inline std::string toastBody(const platform::Command& cmd) {
  const auto& s = cmd.args.back();
  auto p = s.find("</text>");
  p = s.find("<text>", p) + 6;
  return s.substr(p, s.find("</text>", p) - p);
}

inline std::vector<std::string> toastTitles(const std::vector<platform::Command>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds)
    if (auto t = toastTitle(c); !t.empty()) out.push_back(t);
  return out;
}

inline bool isOverlay(const platform::Command& c) { return c.program == "powershell" && c.args.size() == 4; }
inline bool isTaskkill(const platform::Command& c) { return c.program == "taskkill"; }

// A one-shot signal between threads (std::latch's atomic wait hangs in the mingw build).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// A recording runner whose overlay runs until it is cancelled, like the real one would for
// ten seconds.
class OverlayHoldingRunner : public testsupport::RecordingRunner {
 public:
  using RecordingRunner::RecordingRunner;
  common::Result<int> runUntil(const platform::Command& cmd, common::StopToken stop) override {
    auto r = RecordingRunner::runUntil(cmd, stop);
    // Polled: a condition-variable wait on the token missed its wake-up in the mingw build.
    while (!stop.stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard g(endedMu_);
    ++ended_;
    return 1;  // ended by force
  }
  int overlaysEnded() const {
    std::lock_guard g(endedMu_);
    return ended_;
  }

 private:
  mutable std::mutex endedMu_;
  int ended_ = 0;
};

}  // namespace tavrin::focustest