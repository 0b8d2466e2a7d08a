#pragma once
// The process monitor: while a mode is active it closes, every few seconds, the listed browsers
// and AI applications that are not allowed, under their own names or renamed (known by the
// original file name in their version resource, also under the name of an allowed program),
// telling the user and the bypass logger once per application and run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/stop.h"
#include "platform/process.h"
#include "platform/snapshot.h"

namespace tavrin::focus {

// Records an enforcement event such as "process_killed:chrome.exe"; empty when absent.
using BypassLogger = std::function<void(std::string event)>;

// Work added to every pass after the processes (the mode manager keeps its hosts lines with it).
using PassJob = std::function<void()>;

// The executables a monitor run closes; the mode manager takes them from the block lists.
struct ExeLists {
  std::vector<std::string> browsers;
  std::vector<std::string> aiApps;
  static ExeLists builtIn();
};

inline constexpr std::chrono::seconds MonitorPeriod{5};
inline constexpr int TaskkillNoSuchProcess = 128;

// Runs on the calling task until `stop` is requested: one pass at once, then one per tick.
// A pass in progress always finishes. `runner` starts taskkill and the toasts; `processes` and
// `images` are what the passes look at.
void StartBrowserMonitor(common::StopToken stop, std::vector<std::string> allowed, BypassLogger logger,
                         platform::ProcessRunner& runner, platform::ProcessList& processes, platform::ImageInfo& images,
                         std::chrono::steady_clock::duration period, PassJob eachPass = {},
                         ExeLists exes = ExeLists::builtIn());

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
  std::unordered_set<std::string> folded_;
};

// The original file names of the executables seen running, read once per path and last-write
// time. One monitor run owns one; entries for paths that no longer run are dropped each pass.
class OriginalNames {
 public:
  // The original file name of the executable at `path`, without leading or trailing blanks;
  // empty when it has none or it cannot be read.
  const std::string& lookup(const std::string& path, platform::ImageInfo& images);
  // Forgets the paths not looked up since the last sweep.
  void sweep();

 private:
  struct Entry {
    std::int64_t writeTime = 0;
    bool timeKnown = false;
    bool seen = false;  // looked up in the pass under way
    std::string name;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// One pass: one look at the process list, then taskkill for the listed names that run, or for
// all of them when the look fails; then the copies of listed programs under other names, closed
// by process id. A process under an allowed listed name counts as that program only when its
// original file name is that name or it has none; otherwise it is judged by its original name
// like any renamed copy. `list` gives the look and ends the copies, `images` their original
// names. `notified` is the run's set of names already reported, `originals` its cache (a fresh
// one when absent), `exes` what it closes (the built-in lists when absent).
void killAndNotify(const std::vector<std::string>& allowed, std::set<std::string>& notified, const BypassLogger& logger,
                   platform::ProcessRunner& runner, platform::ProcessList& list, platform::ImageInfo& images,
                   OriginalNames* originals = nullptr, const ExeLists* exes = nullptr);

// `running` absent: nothing is known of what runs, so every target is tried.
std::vector<std::string> KillBrowsers(const std::vector<std::string>& allowed, platform::ProcessRunner& runner,
                                      const RunningImages* running = nullptr);
std::vector<std::string> KillAIApps(const std::vector<std::string>& allowed, platform::ProcessRunner& runner,
                                    const RunningImages* running = nullptr);
// The targets that were closed, in target order; allowed names are skipped (exact match), and
// so are targets that `running` lacks.
std::vector<std::string> killProcesses(std::span<const std::string_view> targets,
                                       const std::vector<std::string>& allowed, platform::ProcessRunner& runner,
                                       const RunningImages* running = nullptr);
// true when taskkill ended every process with that image name.
bool killProcess(const std::string& name, platform::ProcessRunner& runner);
// true when the process was ended, through a handle on which its executable's path was checked
// to be still the one the look saw (ProcessList::terminateProcess); failures are logged.
bool killProcessAt(const platform::ProcessEntry& process, platform::ProcessList& processes);

}  // namespace tavrin::focus
