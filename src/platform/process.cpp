#include "platform/process.h"

namespace platform {

common::Error exitStatusError(int status) { return common::Error("exit status " + std::to_string(status), status); }

common::Result<void> runChecked(ProcessRunner& runner, const Command& cmd) {
  auto status = runner.run(cmd);
  if (!status) return common::fail(status.error());
  if (*status != 0) return common::fail(exitStatusError(*status));
  return {};
}

}  // namespace platform
