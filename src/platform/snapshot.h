#pragma once
// One look at the system's process list.
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/process.h"

namespace tavrin::platform {

// The image name of every running process, one entry per process, in no particular order.
// Windows: the name the process list shows, the executable's file name ("chrome.exe"), which is
// what taskkill /IM matches. Elsewhere: the base name of the executable the process runs, or its
// command name (possibly cut short) where the executable cannot be read, as for other users'.
common::Result<std::vector<std::string>> runningImageNames();

// The same with each process's id and executable path. Windows: QueryFullProcessImageNameW with
// limited query rights; the path is empty for the few processes even those are refused for.
// Elsewhere: the target of /proc/<pid>/exe.
common::Result<std::vector<ProcessEntry>> runningProcessList();

// The version resource's OriginalFilename, else its InternalName, of the first translation the
// resource lists. An error when the file has neither (always on POSIX, where executables carry
// no version resource).
common::Result<std::string> fileOriginalName(const std::string& path);

}  // namespace tavrin::platform
