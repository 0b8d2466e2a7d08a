#pragma once
// The single owner of the restriction state: switches focus or secure mode on (overlay, hosts
// lines, toasts, process monitor) and off again, and reports the active mode.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mode.h"
#include "focus/browser.h"
#include "focus/domains.h"
#include "focus/hosts.h"
#include "focus/policies.h"
#include "focus/task.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/snapshot.h"

namespace tavrin::focus {

// One category's block list without the allowed names, and without the names under an allowed
// name that is itself on this list: "x.com" allowed also unblocks "www.x.com" and "mobile.x.com",
// while the search engine "google.com" allowed leaves the AI tool "gemini.google.com" blocked,
// as that is filtered with the AI list, where "google.com" is not.
std::vector<std::string> filterDomains(const std::vector<std::string>& blockList,
                                       const std::vector<std::string>& allowed);

// Hears an event of the enforcement: its kind and its detail.
using EventLogger = std::function<void(std::string_view kind, std::string_view detail)>;

class Manager {
 public:
  // The OS pieces: how programs start (toasts, taskkill, overlay), the process list and the
  // executables' version resources that the monitor looks at, where the hosts file is and how it
  // is flushed, the monitor's period, the registry that takes the browser policies, and where
  // each activation takes its block lists from (the catalogue's; any list that is empty there, or
  // all of them when `lists` is empty, the built-in ones).
  Manager(platform::ProcessRunner& runner, platform::ProcessList& processes, platform::ImageInfo& images,
          HostsEnv hosts, std::chrono::steady_clock::duration monitorPeriod, platform::Registry& registry,
          BlockListSource lists);
  // Cancels the overlays and monitors still running and waits for them.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetBypassLogger(BypassLogger logger);
  // Hears what the monitor's passes put back ("hosts_restored" or "policies_restored" with the
  // count); called on the monitor's task under a lock of its own, none of the manager's others
  // held, so a replaced logger is no longer running once this returns.
  void SetEventLogger(EventLogger logger);
  // Whether the active mode's hosts lines and browser policies were all in place at the last
  // look; both true while no mode is active.
  struct InPlace {
    bool hosts = true;
    bool policies = true;
  };
  InPlace EnforcementInPlace() const;
  common::Mode ActiveMode() const;
  common::Result<void> Activate(const common::Mode& mode, const std::vector<std::string>& allowedDomains,
                                const std::vector<std::string>& allowedProcesses);
  common::Result<void> Deactivate();
  // The active mode takes new allow-lists in place: hosts lines, browser policies and the
  // monitor's allowed programs, with the block lists of its activation; no overlay, no toasts.
  // Nothing while no mode is active.
  common::Result<void> UpdateAllowLists(const std::vector<std::string>& allowedDomains,
                                        const std::vector<std::string>& allowedProcesses);

 private:
  // With `retryLeftovers`, hosts lines and browser policies that could not be removed are tried
  // again by a task of their own until they are gone or the next activation begins.
  common::Result<void> deactivateUnsafe(bool retryLeftovers);  // requires mu
  void reapFinished();                                         // requires mu
  // Writes the active lists' names less the allowed ones (hosts lines and browser policies);
  // the number of lines written, none when the hosts file could not be changed. Requires mu.
  std::optional<std::size_t> applyBlockedNames(bool focus, const std::vector<std::string>& allowedDomains,
                                               bool announce);
  void startMonitor(const std::vector<std::string>& allowedProcesses);  // requires mu
  void retryLeftovers(bool hostsLeft, bool policiesLeft);               // requires mu
  void stopRetry();                                                     // requires mu
  // A monitor pass's hosts work: the active mode's lines and its recorded browser policies back
  // in, unless `stop` was requested.
  void keepHostsLines(const common::StopToken& stop);
  // The work of a pass under hostsMu_; the counts written back.
  void keepHostsLinesLocked(const common::StopToken& stop, std::size_t& policiesBack, std::size_t& linesBack);

  platform::ProcessRunner& runner_;
  platform::ProcessList& processes_;
  platform::ImageInfo& images_;
  const HostsEnv hosts_;
  const std::chrono::steady_clock::duration monitorPeriod_;
  platform::Registry& registry_;
  const BlockListSource lists_;

  mutable std::mutex mu_;  // not re-entrant; held for a whole switch; guards the fields below
  common::Mode activeMode_{common::ModeNone};
  std::optional<BlockLists> activeLists_;  // the active mode's, taken at its activation
  std::optional<common::StopSource> cancelBrowser_;
  std::optional<common::StopSource> cancelOverlay_;
  // The retry of the last deactivation's leftovers. Its passes run under mu and look at the stop
  // first, so none removes a line or policy of an activation that cancelled it.
  std::optional<common::StopSource> cancelRetry_;
  BypassLogger bypassLogger_;
  std::mutex eventMu_;  // guards eventLogger_, held while it runs; no other lock of the manager's held
  EventLogger eventLogger_;
  // Overlays, monitors and retries started so far that may still run. A cancelled monitor finishes its
  // pass and an overlay of a failed activation runs to its end, so neither is waited for
  // under the lock; finished ones are joined at the next switch.
  std::list<Task> tasks_;

  // Taken after mu where both are held. A monitor pass and a switch's removal of the lines take
  // turns, and a pass whose monitor was cancelled writes nothing, so no line comes back after
  // the mode ended.
  mutable std::mutex hostsMu_;
  std::optional<HostsKeeper> keeper_;        // the active mode's lines; guarded by hostsMu_
  bool hostsFailing_ = false;                // the last try failed and was logged; guarded by hostsMu_
  bool sitesAnnounced_ = false;              // "Sites Blocked" shown for this mode; guarded by hostsMu_
  std::optional<WrittenPolicies> policies_;  // the active mode's browser policies; guarded by hostsMu_
  bool policiesFailing_ = false;             // the last keep failed and was logged; guarded by hostsMu_
};

// The product's manager: the monitor's period, and the hosts file at `hostsPath` flushed through
// `runner`, which also starts the programs.
std::unique_ptr<Manager> NewManager(platform::ProcessRunner& runner, platform::ProcessList& processes,
                                    platform::ImageInfo& images, platform::Path hostsPath, platform::Registry& registry,
                                    BlockListSource lists);

}  // namespace tavrin::focus