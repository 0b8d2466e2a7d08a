#include "focus/browser.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

bool killProcessAt(const platform::ProcessEntry& process, platform::ProcessList& processes) {
  auto ended = processes.terminateProcess(process.pid, process.path);
  // Not ended without an error: it ended meanwhile, or its id now runs another program.
  if (ended) return *ended;
  common::Log("ending process " + std::to_string(process.pid) + " (" + process.path +
              ") failed: " + ended.error().message());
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

// A resource's text may carry blanks that no file name has ("chrome.exe ").
std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

RunningImages::RunningImages(const std::vector<std::string>& names) {
  for (const auto& name : names) folded_.insert(foldImageName(name));
}

bool RunningImages::contains(std::string_view name) const { return folded_.contains(foldImageName(name)); }

ExeLists ExeLists::builtIn() {
  return {{BrowserExes.begin(), BrowserExes.end()}, {AIAppExes.begin(), AIAppExes.end()}};
}

const std::string& OriginalNames::lookup(const std::string& path, platform::ImageInfo& images) {
  auto [it, fresh] = entries_.try_emplace(path);
  Entry& e = it->second;
  // Many processes run from one file: its time is looked at once per pass.
  if (!fresh && e.seen) return e.name;
  e.seen = true;
  auto time = images.imageWriteTime(path);
  // A file whose time cannot be read is read once and kept until its time can be.
  bool same = !fresh && e.timeKnown == time.has_value() && (!time || e.writeTime == *time);
  if (same) return e.name;
  e.timeKnown = time.has_value();
  e.writeTime = time.value_or(0);
  auto name = images.imageOriginalName(path);
  e.name = name ? std::string(trimBlanks(*name)) : std::string();
  return e.name;
}

void OriginalNames::sweep() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.seen) {
      it = entries_.erase(it);
    } else {
      it->second.seen = false;
      ++it;
    }
  }
}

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

namespace {

// One run's listed executables by their matching key, spelled as listed; true for a browser.
class Listed {
 public:
  explicit Listed(const ExeLists& exes) {
    for (const auto& n : exes.browsers) byKey_.emplace(foldImageName(n), std::pair{n, true});
    for (const auto& n : exes.aiApps) byKey_.emplace(foldImageName(n), std::pair{n, false});
  }
  const std::pair<std::string, bool>* find(std::string_view name) const {
    auto it = byKey_.find(foldImageName(name));
    return it == byKey_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::pair<std::string, bool>> byKey_;
};

std::vector<std::string> killListed(const std::vector<std::string>& targets, const std::vector<std::string>& allowed,
                                    platform::ProcessRunner& runner, const RunningImages* running) {
  const std::vector<std::string_view> views(targets.begin(), targets.end());
  return killProcesses(views, allowed, runner, running);
}

// Closes, by process id, the programs that run under a name that is not theirs: those whose
// executable's original file name is a listed one that is not allowed, when their image name is
// not listed (a renamed copy) or is that of another program that is allowed (a copy saved as
// it). A process under an allowed name whose original name is that name, or that has none, is
// that program. The allowed check takes the original name, so an allowed program stays allowed
// under any name. Processes under listed names that are not allowed were closed by name; their
// resources are not read.
void killCopies(const std::vector<platform::ProcessEntry>& processes, const std::vector<std::string>& allowed,
                OriginalNames& originals, platform::ProcessList& list, platform::ImageInfo& images,
                const Listed& listedExes, const std::function<void(const std::string&, bool)>& report) {
  std::unordered_set<std::string> spared(allowed.begin(), allowed.end());
  for (const auto& p : processes) {
    if (p.path.empty() || p.pid == 0) continue;
    const auto* image = listedExes.find(p.image);
    if (image && !spared.contains(image->first)) continue;
    const auto* listed = listedExes.find(originals.lookup(p.path, images));
    if (!listed || (image && listed->first == image->first)) continue;
    const std::string& name = listed->first;
    if (spared.contains(name)) continue;
    if (!killProcessAt(p, list)) continue;
    common::Log("killed process: " + name + " running as " + p.path + " (pid " + std::to_string(p.pid) + ")");
    report(name, listed->second);
  }
  originals.sweep();
}

}  // namespace

void killAndNotify(const std::vector<std::string>& allowed, std::set<std::string>& notified, const BypassLogger& logger,
                   platform::ProcessRunner& runner, platform::ProcessList& list, platform::ImageInfo& images,
                   OriginalNames* originals, const ExeLists* exes) {
  const ExeLists builtIn = exes ? ExeLists{} : ExeLists::builtIn();
  const ExeLists& lists = exes ? *exes : builtIn;
  auto reportOne = [&](const std::string& name, bool browser) {
    if (!notified.insert(name).second) return;  // once per application and run
    (browser ? &notify::BrowserKilled : &notify::AIAppKilled)(name, runner);
    if (logger) logger("process_killed:" + name);
  };
  auto report = [&](const std::vector<std::string>& closed, bool browser) {
    for (const auto& name : closed) reportOne(name, browser);
  };
  // One look for the whole pass. Without it every name is tried, as enforcement must go on; the
  // failure is not logged, since it would repeat every pass and taskkill still decides.
  std::optional<RunningImages> running;
  auto processes = list.runningProcesses();
  if (processes) {
    std::vector<std::string> names;
    names.reserve(processes->size());
    for (const auto& p : *processes) names.push_back(p.image);
    running.emplace(names);
  }
  const RunningImages* seen = running ? &*running : nullptr;
  report(killListed(lists.browsers, allowed, runner, seen), true);
  report(killListed(lists.aiApps, allowed, runner, seen), false);
  if (processes) {
    OriginalNames fresh;
    killCopies(*processes, allowed, originals ? *originals : fresh, list, images, Listed(lists), reportOne);
  }
}

void StartBrowserMonitor(common::StopToken stop, std::vector<std::string> allowed, BypassLogger logger,
                         platform::ProcessRunner& runner, platform::ProcessList& processes, platform::ImageInfo& images,
                         std::chrono::steady_clock::duration period, PassJob eachPass, ExeLists exes) {
  common::Log("Browser + AI app monitor started");
  common::Ticker ticker(period);
  std::set<std::string> notified;
  OriginalNames originals;
  auto pass = [&] {
    killAndNotify(allowed, notified, logger, runner, processes, images, &originals, &exes);
    if (eachPass) eachPass();
  };
  pass();
  while (ticker.wait(stop)) pass();
  common::Log("Browser + AI app monitor stopped");
}

}  // namespace tavrin::focus
