#pragma once
// Start at login: a logon task "Tavrin" of the current user with the highest run level, created
// and deleted with "schtasks". The agent asks for administrator rights, and the system skips such
// programs in the Run key, so only a task with the highest run level starts it at login.
#include <string>

#include "common/error.h"
#include "platform/process.h"

namespace tavrin::autostart {

inline constexpr const char* TaskName = "Tavrin";
// Where earlier versions registered the agent; Disable removes what they left.
inline constexpr const char* RunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* ValueName = "Tavrin";

// The task definition (UTF-8 text; written to disk as UTF-16 LE with a byte-order mark, which is
// what schtasks reads). `userId` is DOMAIN\user.
std::string taskXml(const std::string& exePath, const std::string& userId);

// The current user as DOMAIN\user, from USERDOMAIN and USERNAME.
common::Result<std::string> currentUserId();

common::Result<void> Enable(platform::ProcessRunner& runner);
common::Result<void> Disable(platform::ProcessRunner& runner);

}  // namespace tavrin::autostart