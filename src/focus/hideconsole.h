#pragma once
#include "platform/process.h"

namespace tavrin::focus {

// Starts the child without any visible window: the hidden show-window request and
// CREATE_NO_WINDOW (applied by the platform layer on Windows).
inline void hideConsole(platform::Command& cmd) { cmd.hideWindow = true; }

}  // namespace tavrin::focus