#pragma once
// What runs and the executables it runs from: the seams through which the process monitor looks
// at the system's process list, ends a process seen in it and reads an executable's version
// resource (tests pass doubles), and the system's own looks behind them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

// One running process as the process list shows it.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image;  // image name, "chrome.exe"
  std::string path;   // full path of its executable; empty where it cannot be read
};

// The process snapshot, and the end of one process seen in it.
class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // The running processes with their ids and executable paths, as seen by the processes this
  // agent starts. A list that cannot say fails, and callers then act as if every name might run.
  virtual common::Result<std::vector<ProcessEntry>> runningProcesses() = 0;
  // Ends the process with that id only while it runs the executable at `path` (its path in
  // runningProcesses), checked and ended through one handle. true when it was ended, false when
  // it had ended or the id runs another executable.
  virtual common::Result<bool> terminateProcess(std::uint32_t pid, const std::string& path) = 0;
};

// What the executables say of themselves.
class ImageInfo {
 public:
  virtual ~ImageInfo() = default;
  // An executable's last-write time (a number that changes when the file is written or replaced)
  // and the original file name in its version resource. What cannot be read fails; POSIX
  // executables carry no version resource, so there only doubles answer.
  virtual common::Result<std::int64_t> imageWriteTime(const std::string& path) = 0;
  virtual common::Result<std::string> imageOriginalName(const std::string& path) = 0;
};

// The operating system's: runningProcessList and terminateProcessRunning; fileWriteTime
// (file.h) and fileOriginalName.
ProcessList& systemProcessList();
ImageInfo& systemImageInfo();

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
