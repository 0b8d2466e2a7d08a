#pragma once
// Start at login: the value "Tavrin" under the current user's Run key, set and removed with "reg".
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/process.h"

namespace autostart {

inline constexpr const char* RunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* ValueName = "Tavrin";

// The reg arguments, for tests.
std::vector<std::string> enableArgs(const std::string& exePath);
std::vector<std::string> disableArgs();

common::Result<void> Enable(platform::ProcessRunner& runner = platform::systemRunner());
common::Result<void> Disable(platform::ProcessRunner& runner = platform::systemRunner());

}  // namespace autostart
