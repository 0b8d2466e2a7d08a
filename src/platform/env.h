#pragma once
// Environment, the running executable and UTF-8 paths.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const std::string& name);
// Sets (or, with nullopt, removes) a variable of this process; children inherit it.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Full path of the running executable as the system reports it.
common::Result<std::string> executablePath();

// UTF-8 text to a path and back; on Windows the narrow code page is never involved.
std::filesystem::path toPath(const std::string& utf8);
std::string fromPath(const std::filesystem::path& p);

}  // namespace tavrin::platform