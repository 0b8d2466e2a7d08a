#include "platform/process.h"

namespace tavrin::platform {

// Its own kind, never an OS number: "exit status 2" must not read as ENOENT.
common::Error exitStatusError(int status) {
  return common::Error("exit status " + std::to_string(status), common::errc::exit_status);
}

common::Result<void> runChecked(ProcessRunner& runner, const Command& cmd) {
  auto status = runner.run(cmd);
  if (!status) return common::fail(status.error());
  if (*status != 0) return common::fail(exitStatusError(*status));
  return {};
}

}  // namespace tavrin::platform