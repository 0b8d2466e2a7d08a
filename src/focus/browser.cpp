#include "focus/browser.h"

#include <algorithm>
#include <optional>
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

namespace {

// The key under which image names that Windows treats as one compare equal (see RunningImages).
std::string foldImageName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      continue;
    }
    auto rest = name.substr(i);
    if (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) {  // U+0130, U+0131
      out += 'i';
      ++i;
    } else if (rest.starts_with("\xC5\xBF")) {  // U+017F long s
      out += 's';
      ++i;
    } else if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A Kelvin sign
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

RunningImages::RunningImages(const std::vector<std::string>& names) {
  for (const auto& name : names) folded.insert(foldImageName(name));
}

bool RunningImages::contains(std::string_view name) const { return folded.contains(foldImageName(name)); }

std::vector<std::string> killProcesses(std::span<const std::string_view> targets,
                                       const std::vector<std::string>& allowed, platform::ProcessRunner& runner,
                                       const RunningImages* running) {
  std::unordered_set<std::string> spared(allowed.begin(), allowed.end());
  std::vector<std::string> closed;
  for (auto target : targets) {
    std::string name(target);
    if (spared.contains(name)) continue;
    if (running && !running->contains(name)) continue;
    if (killProcess(name, runner)) closed.push_back(name);
  }
  return closed;
}

std::vector<std::string> KillBrowsers(const std::vector<std::string>& allowed, platform::ProcessRunner& runner,
                                      const RunningImages* running) {
  return killProcesses(BrowserExes, allowed, runner, running);
}

std::vector<std::string> KillAIApps(const std::vector<std::string>& allowed, platform::ProcessRunner& runner,
                                    const RunningImages* running) {
  return killProcesses(AIAppExes, allowed, runner, running);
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
  // One look for the whole pass. Without it every name is tried, as enforcement must go on; the
  // failure is not logged, since it would repeat every pass and taskkill still decides.
  std::optional<RunningImages> running;
  if (auto names = runner.runningImages()) running.emplace(*names);
  const RunningImages* seen = running ? &*running : nullptr;
  report(KillBrowsers(allowed, runner, seen), &notify::BrowserKilled);
  report(KillAIApps(allowed, runner, seen), &notify::AIAppKilled);
}

void StartBrowserMonitor(common::StopToken stop, std::vector<std::string> allowed, BypassLogger logger,
                         platform::ProcessRunner& runner, std::chrono::steady_clock::duration period) {
  common::Log("Browser + AI app monitor started");
  common::Ticker ticker(period);
  std::set<std::string> notified;
  killAndNotify(allowed, notified, logger, runner);
  while (ticker.wait(stop)) killAndNotify(allowed, notified, logger, runner);
  common::Log("Browser + AI app monitor stopped");
}

}  // namespace tavrin::focus