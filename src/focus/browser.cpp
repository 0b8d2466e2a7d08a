#include "focus/browser.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "common/log.h"
#include "common/text.h"
#include "common/ticker.h"
#include "focus/domains.h"
#include "focus/hideconsole.h"
#include "notify/notify.h"

namespace tavrin::focus {

bool killProcess(const std::string& name, platform::ProcessRunner& runner) {
  platform::Command cmd{.program = "taskkill", .args = {"/F", "/IM", name}};
  hideConsole(cmd);
  auto status = runner.run(cmd);
  if (status && *status == 0) {
    common::Log("killed process: " + name);
    return true;
  }
  // Nothing with that image name was running: the usual outcome, not worth a line.
  if (status && *status == TaskkillNoSuchProcess) return false;
  common::Error err = status ? platform::exitStatusError(*status) : status.error();
  common::Log("taskkill " + common::quote(name) + " failed: " + err.message());
  return false;
}

std::vector<std::string> killProcesses(std::span<const std::string_view> targets,
                                       const std::vector<std::string>& allowed, platform::ProcessRunner& runner) {
  std::unordered_set<std::string> spared(allowed.begin(), allowed.end());
  std::vector<std::string> closed;
  for (auto target : targets) {
    std::string name(target);
    if (spared.contains(name)) continue;
    if (killProcess(name, runner)) closed.push_back(name);
  }
  return closed;
}

std::vector<std::string> KillBrowsers(const std::vector<std::string>& allowed, platform::ProcessRunner& runner) {
  return killProcesses(BrowserExes, allowed, runner);
}

std::vector<std::string> KillAIApps(const std::vector<std::string>& allowed, platform::ProcessRunner& runner) {
  return killProcesses(AIAppExes, allowed, runner);
}

void killAndNotify(const std::vector<std::string>& allowed, std::set<std::string>& notified, const BypassLogger& logger,
                   platform::ProcessRunner& runner) {
  auto report = [&](const std::vector<std::string>& closed, void (*toast)(std::string, platform::ProcessRunner&)) {
    for (const auto& name : closed) {
      if (!notified.insert(name).second) continue;  // once per application and run
      toast(name, runner);
      if (logger) logger("process_killed:" + name);
    }
  };
  report(KillBrowsers(allowed, runner), &notify::BrowserKilled);
  report(KillAIApps(allowed, runner), &notify::AIAppKilled);
}

void StartBrowserMonitor(std::stop_token stop, std::vector<std::string> allowed, BypassLogger logger,
                         platform::ProcessRunner& runner, std::chrono::steady_clock::duration period) {
  common::Log("Browser + AI app monitor started");
  common::Ticker ticker(period);
  std::set<std::string> notified;
  killAndNotify(allowed, notified, logger, runner);
  while (ticker.wait(stop)) killAndNotify(allowed, notified, logger, runner);
  common::Log("Browser + AI app monitor stopped");
}

}  // namespace tavrin::focus