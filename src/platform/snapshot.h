#pragma once
// One look at the system's process list.
#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

// The image name of every running process, one entry per process, in no particular order.
// Windows: the name the process list shows, the executable's file name ("chrome.exe"), which is
// what taskkill /IM matches. Elsewhere: the base name of the executable the process runs, or its
// command name (possibly cut short) where the executable cannot be read, as for other users'.
common::Result<std::vector<std::string>> runningImageNames();

}  // namespace tavrin::platform
