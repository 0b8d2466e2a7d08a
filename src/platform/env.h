#pragma once
// Environment, the running executable and UTF-8 paths (platform/path.h).
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/path.h"

namespace tavrin::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const std::string& name);
// Sets (or, with nullopt, removes) a variable of this process; children inherit it.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Full path of the running executable as the system reports it.
common::Result<std::string> executablePath();

}  // namespace tavrin::platform