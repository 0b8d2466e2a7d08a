#include "focus/manager.h"

#include <algorithm>
#include <string_view>

#include "common/log.h"
#include "focus/domains.h"
#include "focus/overlay.h"
#include "focus/policies.h"
#include "notify/notify.h"

namespace tavrin::focus {

std::vector<std::string> filterDomains(const std::vector<std::string>& blockList,
                                       const std::vector<std::string>& allowed) {
  if (allowed.empty()) return blockList;
  // Allowing a site allows all of it within its category: the name itself and every name of the
  // list under it, when the allowed name is on the list too.
  auto listed = [&](std::string_view a) { return std::ranges::find(blockList, a) != blockList.end(); };
  auto unblocked = [&](std::string_view d) {
    for (const auto& a : allowed) {
      if (a.empty()) continue;
      if (d == a) return true;
      if (d.size() > a.size() && d.ends_with(a) && d[d.size() - a.size() - 1] == '.' && listed(a)) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const auto& d : blockList)
    if (!unblocked(d)) out.push_back(d);
  return out;
}

Manager::Manager(platform::ProcessRunner& runner, platform::ProcessList& processes, platform::ImageInfo& images,
                 HostsEnv hosts, std::chrono::steady_clock::duration monitorPeriod, platform::Registry& registry,
                 BlockListSource lists)
    : runner_(runner),
      processes_(processes),
      images_(images),
      hosts_(std::move(hosts)),
      monitorPeriod_(monitorPeriod),
      registry_(registry),
      lists_(std::move(lists)) {}

Manager::~Manager() {
  std::list<Task> running;
  {
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t.cancel();
    running.swap(tasks_);
  }
  // Joined without the lock, so a bypass logger that asks for the mode cannot deadlock.
  // Cancelled children end at once, a monitor after its pass.
  running.clear();
}

void Manager::SetBypassLogger(BypassLogger logger) {
  std::lock_guard lock(mu_);
  bypassLogger_ = std::move(logger);
}

void Manager::SetEventLogger(EventLogger logger) {
  std::lock_guard lock(eventMu_);
  eventLogger_ = std::move(logger);
}

Manager::InPlace Manager::EnforcementInPlace() const {
  std::lock_guard lock(hostsMu_);
  return {.hosts = !keeper_ || !hostsFailing_, .policies = !policies_ || !policiesFailing_};
}

common::Mode Manager::ActiveMode() const {
  std::lock_guard lock(mu_);
  return activeMode_;
}

void Manager::reapFinished() {
  tasks_.remove_if([](const Task& t) { return t.finished(); });
}

common::Result<void> Manager::Activate(const common::Mode& mode, const std::vector<std::string>& allowedDomains,
                                       const std::vector<std::string>& allowedProcesses) {
  std::lock_guard lock(mu_);
  reapFinished();
  if (activeMode_ != common::ModeNone) (void)deactivateUnsafe(false);
  // What is left of the last mode goes with this one's deactivation: a late retry must never
  // remove what this activation writes.
  stopRetry();

  common::Log("Activating " + mode + " mode (whitelist: " + std::to_string(allowedDomains.size()) + " domains, " +
              std::to_string(allowedProcesses.size()) + " apps)");

  // The overlay is on screen before the hosts file is touched.
  common::StopSource overlay;
  cancelOverlay_ = overlay;
  tasks_.push_back(StartOverlay(overlay, mode, runner_));

  if (mode == common::ModeNone) return {};
  if (common::restricts(mode)) {
    const bool focus = mode == common::ModeFocus;
    // Taken now, so that a catalogue refreshed since the last activation applies to this one.
    activeLists_ = (lists_ ? lists_() : BlockLists{}).orBuiltIn();
    const auto count = applyBlockedNames(focus, allowedDomains, true);
    if (focus)
      notify::FocusActivated(runner_);
    else
      notify::SecureActivated(runner_);
    if (count) notify::DomainBlocked(static_cast<std::int64_t>(*count), runner_);
    startMonitor(allowedProcesses);
  }

  activeMode_ = mode;
  common::Log(mode + " mode activated");
  return {};
}

std::optional<std::size_t> Manager::applyBlockedNames(bool focus, const std::vector<std::string>& allowedDomains,
                                                      bool announce) {
  const BlockLists& lists = *activeLists_;
  // Each category filtered on its own: an allowed name lifts the names under it in its own list.
  auto domains = filterDomains(lists.social, allowedDomains);
  for (const auto& d : filterDomains(lists.aiTools, allowedDomains)) domains.push_back(d);
  const auto withSubdomains = domains;
  std::vector<std::string> search;
  if (!focus) search = filterDomains(lists.searchEngines, allowedDomains);
  domains.insert(domains.end(), search.begin(), search.end());
  const std::size_t count = domains.size();
  // A hosts file that cannot be changed now does not keep the mode off: the overlay and the
  // monitor still enforce it, and every monitor pass tries the lines again.
  bool linesIn = false;
  {
    std::lock_guard hostsLock(hostsMu_);
    keeper_.emplace(hosts_, domains, std::string(focus ? FocusMarker : SecureMarker));
    auto r = keeper_->keep();
    linesIn = r.has_value();
    hostsFailing_ = !linesIn;
    // A mode already announced is not announced again when its lists change.
    sitesAnnounced_ = linesIn || !announce;
    if (!r) common::Log("Failed to block sites in the hosts file, trying again on every pass: " + r.error().message());
  }
  // Browser policies: the same names, the search engines as exact hosts and the others with
  // their subdomains; the mode goes on without them. What was written is kept by every pass.
  WrittenPolicies written;
  if (auto p = WriteBrowserPolicies(registry_, withSubdomains, search, &written); !p)
    common::Log("Warning: failed to write browser policies: " + p.error().message());
  std::lock_guard hostsLock(hostsMu_);
  policies_ = std::move(written);
  policiesFailing_ = false;
  if (!linesIn) return std::nullopt;
  return count;
}

void Manager::startMonitor(const std::vector<std::string>& allowedProcesses) {
  common::StopSource monitor;
  cancelBrowser_ = monitor;
  tasks_.push_back(
      Task(monitor, [this, allowed = allowedProcesses, logger = bypassLogger_,
                     exes = ExeLists{activeLists_->browserExes, activeLists_->aiAppExes}](common::StopToken stop) {
        StartBrowserMonitor(
            stop, allowed, logger, runner_, processes_, images_, monitorPeriod_, [this, stop] { keepHostsLines(stop); },
            exes);
      }));
}

common::Result<void> Manager::UpdateAllowLists(const std::vector<std::string>& allowedDomains,
                                               const std::vector<std::string>& allowedProcesses) {
  std::lock_guard lock(mu_);
  if (!common::restricts(activeMode_) || !activeLists_) return {};
  reapFinished();
  common::Log("Applying new allow-lists to " + activeMode_ +
              " mode (whitelist: " + std::to_string(allowedDomains.size()) + " domains, " +
              std::to_string(allowedProcesses.size()) + " apps)");
  // The old monitor stops first: a pass of its under way writes nothing once cancelled.
  if (cancelBrowser_) {
    cancelBrowser_->requestStop();
    cancelBrowser_.reset();
  }
  {
    std::lock_guard hostsLock(hostsMu_);
    keeper_.reset();
    policies_.reset();
    // Lines the new lists lift go; the new set is written below.
    if (auto r = RemoveAllBlockedDomains(hosts_); !r)
      common::Log("Warning: failed to clean hosts file: " + r.error().message());
  }
  if (auto p = RemoveBrowserPolicies(registry_); !p)
    common::Log("Warning: failed to remove browser policies: " + p.error().message());
  (void)applyBlockedNames(activeMode_ == common::ModeFocus, allowedDomains, false);
  startMonitor(allowedProcesses);
  return {};
}

void Manager::keepHostsLines(const common::StopToken& stop) {
  // Told after hostsMu_ is released: the logger may ask the agent's state, whose locks a mode
  // switch waiting for hostsMu_ may hold.
  std::size_t policiesBack = 0, linesBack = 0;
  keepHostsLinesLocked(stop, policiesBack, linesBack);
  if (policiesBack == 0 && linesBack == 0) return;
  // Called under its own lock, so that a logger being replaced is never still running.
  std::lock_guard lock(eventMu_);
  if (!eventLogger_) return;
  if (policiesBack > 0) eventLogger_("policies_restored", std::to_string(policiesBack));
  if (linesBack > 0) eventLogger_("hosts_restored", std::to_string(linesBack));
}

void Manager::keepHostsLinesLocked(const common::StopToken& stop, std::size_t& policiesBack, std::size_t& linesBack) {
  std::lock_guard lock(hostsMu_);
  if (stop.stopRequested()) return;
  // The policies first: the hosts work below may end the pass early.
  if (policies_) {
    auto p = KeepBrowserPolicies(registry_, *policies_);
    if (!p) {
      if (!policiesFailing_) common::Log("Warning: failed to keep the browser policies: " + p.error().message());
      policiesFailing_ = true;
    } else {
      policiesFailing_ = false;
      if (*p > 0) common::Log("Browser policies: " + std::to_string(*p) + " values written back");
      policiesBack = static_cast<std::size_t>(*p);
    }
  }
  if (!keeper_) return;
  auto r = keeper_->keep();
  if (!r) {
    // Logged once until it works again: the pass repeats every few seconds.
    if (!hostsFailing_)
      common::Log("Warning: failed to keep the blocked sites in the hosts file: " + r.error().message());
    hostsFailing_ = true;
    return;
  }
  hostsFailing_ = false;
  if (*r > 0) common::Log("Hosts file: " + std::to_string(*r) + " blocked lines written back");
  linesBack = static_cast<std::size_t>(*r);
  if (!sitesAnnounced_) {
    notify::DomainBlocked(static_cast<std::int64_t>(keeper_->lineCount()), runner_);
    sitesAnnounced_ = true;
  }
}

common::Result<void> Manager::Deactivate() {
  std::lock_guard lock(mu_);
  reapFinished();
  return deactivateUnsafe(true);
}

void Manager::stopRetry() {
  if (cancelRetry_) {
    // Not waited for: a pass under way holds mu, which the caller holds, so it has not begun.
    cancelRetry_->requestStop();
    cancelRetry_.reset();
  }
}

void Manager::retryLeftovers(bool hostsLeft, bool policiesLeft) {
  stopRetry();
  common::StopSource retry;
  cancelRetry_ = retry;
  tasks_.push_back(Task(retry, [this, hostsLeft, policiesLeft](common::StopToken stop) mutable {
    while (hostsLeft || policiesLeft) {
      if (!stop.waitFor(monitorPeriod_)) return;
      // Under mu, and only if no activation has begun since: Activate stops this under mu first.
      std::lock_guard lock(mu_);
      if (stop.stopRequested()) return;
      if (hostsLeft) {
        std::lock_guard hostsLock(hostsMu_);
        hostsLeft = !RemoveAllBlockedDomains(hosts_);
        if (!hostsLeft) common::Log("Hosts file cleaned on a later try");
      }
      if (policiesLeft) {
        policiesLeft = !RemoveBrowserPolicies(registry_);
        if (!policiesLeft) common::Log("Browser policies removed on a later try");
      }
    }
  }));
}

common::Result<void> Manager::deactivateUnsafe(bool retry) {
  if (activeMode_ == common::ModeNone) return {};
  common::Log("Deactivating " + activeMode_ + " mode");
  if (cancelOverlay_) {
    cancelOverlay_->requestStop();
    cancelOverlay_.reset();
  }
  if (cancelBrowser_) {
    // Not waited for: the monitor stops after the pass it may be running.
    cancelBrowser_->requestStop();
    cancelBrowser_.reset();
  }
  bool hostsLeft = false;
  {
    std::lock_guard hostsLock(hostsMu_);
    keeper_.reset();
    policies_.reset();
    if (auto r = RemoveAllBlockedDomains(hosts_); !r) {
      common::Log("Warning: failed to clean hosts file: " + r.error().message());
      hostsLeft = true;
    }
  }
  bool policiesLeft = false;
  if (auto p = RemoveBrowserPolicies(registry_); !p) {
    common::Log("Warning: failed to remove browser policies: " + p.error().message());
    policiesLeft = true;
  }
  if (retry && (hostsLeft || policiesLeft)) retryLeftovers(hostsLeft, policiesLeft);
  notify::ModeDeactivated(runner_);
  notify::DomainUnblocked(runner_);
  activeMode_ = std::string(common::ModeNone);
  activeLists_.reset();
  common::Log("Mode deactivated");
  return {};
}

std::unique_ptr<Manager> NewManager(platform::ProcessRunner& runner, platform::ProcessList& processes,
                                    platform::ImageInfo& images, platform::Path hostsPath, platform::Registry& registry,
                                    BlockListSource lists) {
  return std::make_unique<Manager>(runner, processes, images, HostsEnv{std::move(hostsPath), &runner}, MonitorPeriod,
                                   registry, std::move(lists));
}

}  // namespace tavrin::focus