#pragma once
// The full-screen overlay that announces a mode: a WPF window shown by a PowerShell script for
// about ten seconds, ended at once when its cancellation handle is cancelled.
#include <optional>
#include <string>

#include "common/mode.h"
#include "focus/task.h"
#include "platform/process.h"

namespace tavrin::focus {

struct OverlayLook {
  std::string background;  // colours as "#rrggbb"
  std::string accent;
  std::string title;
  std::string message;  // two lines joined by a line feed
};

// The look of a mode; nothing for modes without an overlay.
std::optional<OverlayLook> overlayLook(const common::Mode& mode);

// Starts runWindowsOverlay as a task of its own, bound to `handle`, and returns at once with
// the task for its owner.
[[nodiscard]] Task StartOverlay(common::StopSource handle, common::Mode mode, platform::ProcessRunner& runner);

// Shows the overlay and returns when its process has ended. Failures are logged unless the
// handle was cancelled.
void runWindowsOverlay(common::StopToken stop, const common::Mode& mode, platform::ProcessRunner& runner);

}  // namespace tavrin::focus