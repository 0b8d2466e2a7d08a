#pragma once
// The process monitor: while a mode is active it closes, every few seconds, the listed browsers
// and AI applications that are not allowed, telling the user and the bypass logger once per
// application and run.
#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tavrin::focus {

// Records an enforcement event such as "process_killed:chrome.exe"; empty when absent.
using BypassLogger = std::function<void(std::string event)>;

inline constexpr std::chrono::seconds MonitorPeriod{5};
inline constexpr int TaskkillNoSuchProcess = 128;

// Runs on the calling task until `stop` is requested: one pass at once, then one per tick.
// A pass in progress always finishes.
void StartBrowserMonitor(std::stop_token stop, std::vector<std::string> allowed, BypassLogger logger,
                         platform::ProcessRunner& runner = platform::systemRunner(),
                         std::chrono::steady_clock::duration period = MonitorPeriod);

// One pass; `notified` is the run's set of names already reported.
void killAndNotify(const std::vector<std::string>& allowed, std::set<std::string>& notified, const BypassLogger& logger,
                   platform::ProcessRunner& runner = platform::systemRunner());

std::vector<std::string> KillBrowsers(const std::vector<std::string>& allowed,
                                      platform::ProcessRunner& runner = platform::systemRunner());
std::vector<std::string> KillAIApps(const std::vector<std::string>& allowed,
                                    platform::ProcessRunner& runner = platform::systemRunner());
// The targets that were closed, in target order; allowed names are skipped (exact match).
std::vector<std::string> killProcesses(std::span<const std::string_view> targets,
                                       const std::vector<std::string>& allowed,
                                       platform::ProcessRunner& runner = platform::systemRunner());
// true when taskkill ended every process with that image name.
bool killProcess(const std::string& name, platform::ProcessRunner& runner = platform::systemRunner());

}  // namespace tavrin::focus