#include "platform/process.h"

namespace tavrin::platform {

// Its own kind, never an OS number: "exit status 2" must not read as ENOENT.
common::Error exitStatusError(int status) {
  return common::Error("exit status " + std::to_string(status), common::errc::exit_status);
}

common::Result<std::vector<std::string>> ProcessRunner::runningImages() {
  return common::fail(common::Error("no process list", std::make_error_code(std::errc::operation_not_supported)));
}

common::Result<std::vector<ProcessEntry>> ProcessRunner::runningProcesses() {
  auto names = runningImages();
  if (!names) return common::fail(names.error());
  std::vector<ProcessEntry> out;
  out.reserve(names->size());
  for (auto& n : *names) out.push_back({.image = std::move(n)});
  return out;
}

common::Result<std::int64_t> ProcessRunner::imageWriteTime(const std::string&) {
  return common::fail(common::Error("no file times", std::make_error_code(std::errc::operation_not_supported)));
}

common::Result<std::string> ProcessRunner::imageOriginalName(const std::string&) {
  return common::fail(common::Error("no version resources", std::make_error_code(std::errc::operation_not_supported)));
}

common::Result<bool> ProcessRunner::terminateProcess(std::uint32_t, const std::string&) {
  return common::fail(common::Error("no process ends", std::make_error_code(std::errc::operation_not_supported)));
}

common::Result<void> runChecked(ProcessRunner& runner, const Command& cmd) {
  auto status = runner.run(cmd);
  if (!status) return common::fail(status.error());
  if (*status != 0) return common::fail(exitStatusError(*status));
  return {};
}

}  // namespace tavrin::platform