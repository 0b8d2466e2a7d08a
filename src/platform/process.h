#pragma once
// Child processes. Programs are named bare and found on the executable search path only:
// never in the current directory, which an elevated process must not search.
// Standard input, output and error of every child are the null device.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/stop.h"

namespace tavrin::platform {

struct Command {
  std::string program;            // bare name, e.g. "taskkill"
  std::vector<std::string> args;  // without the program name
  // Windows: STARTF_USESHOWWINDOW + SW_HIDE and CREATE_NO_WINDOW, so no console flashes up.
  bool hideWindow = false;
};

// One running process as the process list shows it (snapshot.h).
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image;  // image name, "chrome.exe"
  std::string path;   // full path of its executable; empty where it cannot be read
};

// The seam through which packages start programs and look at what runs; tests pass a double.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the command and waits for it; the exit status, or why it could not start.
  virtual common::Result<int> run(const Command& cmd) = 0;
  // Starts the command and returns at once; nothing waits for it.
  virtual common::Result<void> start(const Command& cmd) = 0;
  // Like run, but a stop request ends the process at once (forced termination).
  virtual common::Result<int> runUntil(const Command& cmd, common::StopToken stop) = 0;
  // The image names of the running processes (snapshot.h), as seen by the processes this runner
  // starts. A runner that cannot say (a double that only answers commands) fails, and callers
  // then act as if every name might run.
  virtual common::Result<std::vector<std::string>> runningImages();
  // The same look with process ids and executable paths. By default from runningImages, with
  // neither ids nor paths.
  virtual common::Result<std::vector<ProcessEntry>> runningProcesses();
  // An executable's last-write time (a number that changes when the file is written or replaced)
  // and the original file name in its version resource. A runner that cannot say fails; POSIX
  // executables carry no version resource, so there only doubles answer.
  virtual common::Result<std::int64_t> imageWriteTime(const std::string& path);
  virtual common::Result<std::string> imageOriginalName(const std::string& path);
  // Ends the process with that id only while it runs the executable at `path` (its path in
  // runningProcesses), checked and ended through one handle (snapshot.h). true when it was
  // ended, false when it had ended or the id runs another executable. A runner that cannot
  // say fails.
  virtual common::Result<bool> terminateProcess(std::uint32_t pid, const std::string& path);
};

// The operating system's runner.
ProcessRunner& systemRunner();

// Full path of `program` found on PATH (absolute entries only; on Windows also with the
// extensions of PATHEXT), or an error naming the program.
common::Result<std::string> lookPath(const std::string& program);

// "exit status N": the error text for a non-zero exit (code common::errc::exit_status).
common::Error exitStatusError(int status);

// Runs and turns a non-zero exit status into exitStatusError.
common::Result<void> runChecked(ProcessRunner& runner, const Command& cmd);

}  // namespace tavrin::platform