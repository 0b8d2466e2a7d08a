#pragma once
// The process monitor: while a mode is active it closes, every few seconds, the listed browsers
// and AI applications that are not allowed, telling the user and the bypass logger once per
// application and run.
#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/stop.h"
#include "platform/process.h"

namespace tavrin::focus {

// Records an enforcement event such as "process_killed:chrome.exe"; empty when absent.
using BypassLogger = std::function<void(std::string event)>;

inline constexpr std::chrono::seconds MonitorPeriod{5};
inline constexpr int TaskkillNoSuchProcess = 128;

// Runs on the calling task until `stop` is requested: one pass at once, then one per tick.
// A pass in progress always finishes.
void StartBrowserMonitor(common::StopToken stop, std::vector<std::string> allowed, BypassLogger logger,
                         platform::ProcessRunner& runner = platform::systemRunner(),
                         std::chrono::steady_clock::duration period = MonitorPeriod);

// The image names that one look at the process list found. Names match as Windows matches
// image names, without regard to case: ASCII letters fold, and so do the few other letters whose
// simple case mapping is an ASCII one (U+0130, U+0131, U+017F, U+212A), since every listed name
// is ASCII. Matching too much only costs a taskkill that finds nothing; too little, a browser
// left running.
class RunningImages {
 public:
  explicit RunningImages(const std::vector<std::string>& names);
  bool contains(std::string_view name) const;

 private:
  std::unordered_set<std::string> folded;
};

// One pass: one look at the process list, then taskkill for the listed names that run, or for
// all of them when the look fails. `notified` is the run's set of names already reported.
void killAndNotify(const std::vector<std::string>& allowed, std::set<std::string>& notified, const BypassLogger& logger,
                   platform::ProcessRunner& runner = platform::systemRunner());

// `running` absent: nothing is known of what runs, so every target is tried.
std::vector<std::string> KillBrowsers(const std::vector<std::string>& allowed,
                                      platform::ProcessRunner& runner = platform::systemRunner(),
                                      const RunningImages* running = nullptr);
std::vector<std::string> KillAIApps(const std::vector<std::string>& allowed,
                                    platform::ProcessRunner& runner = platform::systemRunner(),
                                    const RunningImages* running = nullptr);
// The targets that were closed, in target order; allowed names are skipped (exact match), and
// so are targets that `running` lacks.
std::vector<std::string> killProcesses(std::span<const std::string_view> targets,
                                       const std::vector<std::string>& allowed,
                                       platform::ProcessRunner& runner = platform::systemRunner(),
                                       const RunningImages* running = nullptr);
// true when taskkill ended every process with that image name.
bool killProcess(const std::string& name, platform::ProcessRunner& runner = platform::systemRunner());

}  // namespace tavrin::focus