#pragma once
// One copy of the agent per user session. Two copies would run two monitors and rewrite the
// hosts file at the same time, which can lose the user's own lines.
#include <memory>
#include <string>

#include "common/error.h"

namespace tavrin::platform {

// Holds the name until destroyed; the system lets go of it when the process ends in any way.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};

// Takes `name` for this holder: nullptr when another holder, in this process or another one
// of the same session, already has it; an error when the system call fails.
// Windows: the named mutex "Local\<name>". Elsewhere: an flock on "<name>.lock" in
// XDG_RUNTIME_DIR, or in the temporary folder with the user id in the file name.
common::Result<std::unique_ptr<SingleInstance>> acquireSingleInstance(const std::string& name);

}  // namespace tavrin::platform