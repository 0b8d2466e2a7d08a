#pragma once
// Child processes. Programs are named bare and found on the executable search path only:
// never in the current directory, which an elevated process must not search.
// Standard input, output and error of every child are the null device.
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

// The seam through which packages start programs; tests pass a double. What runs and the
// executables it runs from are seams of their own (snapshot.h).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the command and waits for it; the exit status, or why it could not start.
  virtual common::Result<int> run(const Command& cmd) = 0;
  // Starts the command and returns at once; nothing waits for it.
  virtual common::Result<void> start(const Command& cmd) = 0;
  // Like run, but a stop request ends the process at once (forced termination).
  virtual common::Result<int> runUntil(const Command& cmd, common::StopToken stop) = 0;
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