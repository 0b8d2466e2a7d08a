#include "focus/manager.h"

#include <unordered_set>

#include "common/log.h"
#include "focus/domains.h"
#include "focus/overlay.h"
#include "focus/policies.h"
#include "notify/notify.h"

namespace tavrin::focus {

std::vector<std::string> filterDomains(const std::vector<std::string>& blockList,
                                       const std::vector<std::string>& allowed) {
  if (allowed.empty()) return blockList;
  std::unordered_set<std::string> unblocked;
  for (const auto& a : allowed) {
    unblocked.insert(a);
    unblocked.insert("www." + a);
  }
  std::vector<std::string> out;
  for (const auto& d : blockList)
    if (!unblocked.contains(d)) out.push_back(d);
  return out;
}

Manager::Manager(platform::ProcessRunner& runner, HostsEnv hosts, std::chrono::steady_clock::duration monitorPeriod,
                 platform::Registry& registry)
    : runner_(runner), hosts_(std::move(hosts)), monitorPeriod_(monitorPeriod), registry_(registry) {}

Manager::~Manager() {
  std::list<Task> running;
  {
    std::lock_guard lock(mu);
    for (auto& t : tasks) t.cancel();
    running.swap(tasks);
  }
  // Joined without the lock, so a bypass logger that asks for the mode cannot deadlock.
  // Cancelled children end at once, a monitor after its pass.
  running.clear();
}

void Manager::SetBypassLogger(BypassLogger logger) {
  std::lock_guard lock(mu);
  bypassLogger = std::move(logger);
}

common::Mode Manager::ActiveMode() const {
  std::lock_guard lock(mu);
  return activeMode;
}

void Manager::reapFinished() {
  tasks.remove_if([](const Task& t) { return t.finished(); });
}

common::Result<void> Manager::Activate(const common::Mode& mode, const std::vector<std::string>& allowedDomains,
                                       const std::vector<std::string>& allowedProcesses) {
  std::lock_guard lock(mu);
  reapFinished();
  if (activeMode != common::ModeNone) (void)deactivateUnsafe();

  common::Log("Activating " + mode + " mode (whitelist: " + std::to_string(allowedDomains.size()) + " domains, " +
              std::to_string(allowedProcesses.size()) + " apps)");

  // The overlay is on screen before the hosts file is touched.
  common::StopSource overlay;
  cancelOverlay = overlay;
  tasks.push_back(StartOverlay(overlay, mode, runner_));

  if (mode == common::ModeNone) return {};
  if (mode == common::ModeFocus || mode == common::ModeSecure) {
    bool focus = mode == common::ModeFocus;
    auto domains = filterDomains(focus ? FocusDomains() : SecureDomains(), allowedDomains);
    if (auto r = AddBlockedDomains(domains, focus ? FocusMarker : SecureMarker, hosts_); !r) {
      // The mode stays "none", which no deactivation undoes: the overlay and any lines written
      // before the failure (a failed resolver flush comes after the write) go now.
      cancelOverlay->requestStop();
      cancelOverlay.reset();
      if (auto cleaned = RemoveAllBlockedDomains(hosts_); !cleaned)
        common::Log("Warning: failed to clean hosts file: " + cleaned.error().message());
      return r;
    }
    // Browser policies: the same names, with their subdomains; the mode goes on without them.
    if (auto p = WriteBrowserPolicies(registry_, domains); !p)
      common::Log("Warning: failed to write browser policies: " + p.error().message());
    if (focus)
      notify::FocusActivated(runner_);
    else
      notify::SecureActivated(runner_);
    notify::DomainBlocked(static_cast<std::int64_t>(domains.size()), runner_);

    common::StopSource monitor;
    cancelBrowser = monitor;
    tasks.push_back(
        Task(monitor, [allowed = allowedProcesses, logger = bypassLogger, &runner = runner_, period = monitorPeriod_](
                          common::StopToken stop) { StartBrowserMonitor(stop, allowed, logger, runner, period); }));
  }

  activeMode = mode;
  common::Log(mode + " mode activated");
  return {};
}

common::Result<void> Manager::Deactivate() {
  std::lock_guard lock(mu);
  reapFinished();
  return deactivateUnsafe();
}

common::Result<void> Manager::deactivateUnsafe() {
  if (activeMode == common::ModeNone) return {};
  common::Log("Deactivating " + activeMode + " mode");
  if (cancelOverlay) {
    cancelOverlay->requestStop();
    cancelOverlay.reset();
  }
  if (cancelBrowser) {
    // Not waited for: the monitor stops after the pass it may be running.
    cancelBrowser->requestStop();
    cancelBrowser.reset();
  }
  if (auto r = RemoveAllBlockedDomains(hosts_); !r)
    common::Log("Warning: failed to clean hosts file: " + r.error().message());
  if (auto p = RemoveBrowserPolicies(registry_); !p)
    common::Log("Warning: failed to remove browser policies: " + p.error().message());
  notify::ModeDeactivated(runner_);
  notify::DomainUnblocked(runner_);
  activeMode = std::string(common::ModeNone);
  common::Log("Mode deactivated");
  return {};
}

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

}  // namespace tavrin::focus