#pragma once
// One look at the system's process list, and the end of one process seen in it.
#include <cstdint>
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

// Ends the process `pid` when it still runs the executable at `path`, as the process list gave
// it. The process is opened once, and its path is read and its end asked through that one
// handle, which keeps the id from passing to another program meanwhile: a program that took the
// id since the look is never ended. Windows: OpenProcess with terminate and limited query
// rights, QueryFullProcessImageNameW, TerminateProcess. Elsewhere: the /proc/<pid> folder
// opened once, its exe link read through it and SIGKILL sent through it (pidfd_send_signal).
// true: ended. false: it had ended, or its id now runs another executable. An error when it
// could not be opened or ended (access refused).
common::Result<bool> terminateProcessRunning(std::uint32_t pid, const std::string& path);

// The version resource's OriginalFilename, else its InternalName, of the first translation the
// resource lists. An error when the file has neither (always on POSIX, where executables carry
// no version resource).
common::Result<std::string> fileOriginalName(const std::string& path);

}  // namespace tavrin::platform
