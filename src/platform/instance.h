#pragma once
// One copy of the agent per user session. Two copies would run two monitors and rewrite the
// hosts file at the same time, which can lose the user's own lines. And the count of agents on
// the machine: what one agent leaves behind is swept only when no other runs.
#include <functional>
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

// Joins the agents running on this machine, in any user's session, under `name`: the holder
// returned keeps this agent counted until it is destroyed or the process ends. `whenAlone` runs
// before this returns, and only when no other agent had joined; while it runs the name is held
// exclusively, so an agent that joins meanwhile waits for it to end before counting itself in.
// Of two agents joining at once exactly one can find itself alone. An error when the system
// call fails (`whenAlone` not run).
// Windows: the named mutex "Global\<name>": its creator is alone and owns it while `whenAlone`
// runs; a later opener waits to own it once (so a creator's `whenAlone` has ended) and lets go;
// every holder keeps its handle open. Elsewhere: "<name>.lock" in the temporary folder, shared
// by all users: an exclusive flock taken without waiting means alone, then turned into a shared
// one; otherwise a shared flock, waited for.
common::Result<std::unique_ptr<SingleInstance>> joinAgents(const std::string& name,
                                                           const std::function<void()>& whenAlone);

}  // namespace tavrin::platform