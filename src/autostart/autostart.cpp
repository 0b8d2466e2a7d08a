#include "autostart/autostart.h"

#include "platform/env.h"

namespace autostart {

std::vector<std::string> enableArgs(const std::string& exePath) {
  // Quoted so that the system starts exactly this file even when the path holds blanks.
  return {"add", RunKey, "/v", ValueName, "/t", "REG_SZ", "/d", "\"" + exePath + "\"", "/f"};
}

std::vector<std::string> disableArgs() { return {"delete", RunKey, "/v", ValueName, "/f"}; }

common::Result<void> Enable(platform::ProcessRunner& runner) {
  auto exe = platform::executablePath();
  if (!exe) return common::fail(exe.error());
  return platform::runChecked(runner, {.program = "reg", .args = enableArgs(*exe)});
}

common::Result<void> Disable(platform::ProcessRunner& runner) {
  return platform::runChecked(runner, {.program = "reg", .args = disableArgs()});
}

}  // namespace autostart
