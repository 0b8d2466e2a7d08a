#pragma once
// Toast notifications: fire and forget, one hidden PowerShell process per toast; nothing is
// reported back and nothing is logged. Every operation takes the process runner last so tests
// can record the command instead of starting it.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace tavrin::notify {

// The notifier identity the toasts are shown under, and how it is registered for the user.
inline constexpr const char* AppId = "Tavrin";
inline constexpr const char* AppIdKey = "Software\\Classes\\AppUserModelId\\Tavrin";
inline constexpr const char* AppDisplayName = "Tavrin Desktop Agent";

void Send(std::string title, std::string body, platform::ProcessRunner& runner);

void FocusActivated(platform::ProcessRunner& runner);
void SecureActivated(platform::ProcessRunner& runner);
void ModeDeactivated(platform::ProcessRunner& runner);
void BrowserKilled(std::string processName, platform::ProcessRunner& runner);
void AIAppKilled(std::string processName, platform::ProcessRunner& runner);
void BreakStarted(platform::ProcessRunner& runner);
void ClockedIn(platform::ProcessRunner& runner);
void ClockedOut(platform::ProcessRunner& runner);
void LoggedIn(std::string email, platform::ProcessRunner& runner);
void DomainBlocked(std::int64_t count, platform::ProcessRunner& runner);
void DomainUnblocked(platform::ProcessRunner& runner);

// The name shown for a process or application name; unknown names are shown as they are.
std::string friendlyName(std::string_view name);

// The command that shows a toast; pure.
platform::Command toastCommand(std::string_view title, std::string_view body);

// Registers the identity once per process (the system drops toasts of an unregistered
// identity), then starts PowerShell hidden and returns without waiting.
void sendWindows(const std::string& title, const std::string& body, platform::ProcessRunner& runner);

}  // namespace tavrin::notify