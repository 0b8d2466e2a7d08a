// Monitor passes, the designs before beside today's: process starts, wall time and CPU per pass.
//   old: taskkill for each of the 17 listed names in a row, without looking at what runs;
//   names: one look at the image names, then taskkill only for the listed names that run;
//   new: as names, with each process's id and path, and the original file names of the
//        executables that are not listed, from a cache kept across passes as the monitor does.
//   idle: none of the listed programs runs; one: a program named chrome.exe runs at every pass.
// POSIX: taskkill is the stand-in answering 128, which ends nothing, so "chrome.exe" keeps running.
// Windows (under Wine): the system's taskkill, and "chrome.exe" is started again before each pass,
// outside the measured time.
// Usage: monitor_bench [passes] [case...]
//   cases: old-idle names-idle new-idle old-one names-one new-one (default: all)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "counting_runner.h"
#include "focus/browser.h"
#include "notify/notify.h"
#include "platform/env.h"
#include "platform/snapshot.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/scoped.h"
#else
#include <sys/resource.h>
#endif

using namespace tavrin;

namespace {

struct Cpu {
  double selfMs = 0, childrenMs = 0;
  bool childrenAccounted = false;  // Wine keeps no job accounting
};

#ifdef _WIN32
platform::win::ScopedHandle job;
const char* const StandinExt = ".exe";

double ms(const FILETIME& f) { return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e4; }
double ms(LARGE_INTEGER v) { return static_cast<double>(v.QuadPart) / 1e4; }

void setUp() {
  // Children inherit the job, whose accounting keeps the CPU time of ended processes.
  job.reset(CreateJobObjectW(nullptr, nullptr));
  if (job && !AssignProcessToJobObject(job.get(), GetCurrentProcess())) job.reset();
}

Cpu cpuNow() {
  Cpu c;
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  c.selfMs = ms(kernel) + ms(user);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (job && QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    double jobMs = ms(info.TotalKernelTime) + ms(info.TotalUserTime);
    c.childrenMs = jobMs - c.selfMs;
    c.childrenAccounted = jobMs > 0;  // the job holds this process, so zero means no accounting
  }
  return c;
}
#else
const char* const StandinExt = "";

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

void setUp() {
  platform::setEnv("PATH", testsupport::standinDir() + ":" + platform::getEnv("PATH").value_or(""));
  platform::setEnv("STANDIN_EXIT_TASKKILL", "128");
}

Cpu cpuNow() {
  Cpu c;
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  c.selfMs = ms(self.ru_utime) + ms(self.ru_stime);
  c.childrenMs = ms(children.ru_utime) + ms(children.ru_stime);
  c.childrenAccounted = true;
  return c;
}
#endif

// The pass as it was: a taskkill for every listed name that is not allowed.
void oldPass(std::set<std::string>& notified, platform::ProcessRunner& runner) {
  for (const auto& name : focus::KillBrowsers({}, runner))
    if (notified.insert(name).second) notify::BrowserKilled(name, runner);
  for (const auto& name : focus::KillAIApps({}, runner))
    if (notified.insert(name).second) notify::AIAppKilled(name, runner);
}

// The pass that looked at image names only.
void namesPass(std::set<std::string>& notified, platform::ProcessRunner& runner) {
  std::optional<focus::RunningImages> running;
  if (auto names = platform::runningImageNames()) running.emplace(*names);
  const focus::RunningImages* seen = running ? &*running : nullptr;
  for (const auto& name : focus::KillBrowsers({}, runner, seen))
    if (notified.insert(name).second) notify::BrowserKilled(name, runner);
  for (const auto& name : focus::KillAIApps({}, runner, seen))
    if (notified.insert(name).second) notify::AIAppKilled(name, runner);
}

bool listed(const std::string& image) {
  auto names = platform::runningImageNames();
  return names && focus::RunningImages(*names).contains(image);
}

// A program named chrome.exe (the stand-in, sleeping), started again whenever it is not running.
class Browser {
 public:
  explicit Browser(const std::filesystem::path& dir) : exe_(dir / "chrome.exe") {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / ("chrome" + std::string(StandinExt)),
                               exe_);
  }
  ~Browser() {
    stop_.requestStop();
    for (auto& t : threads_) t.join();
  }
  void ensureRunning() {
    if (listed("chrome.exe")) return;
    testsupport::ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
    threads_.emplace_back([program = platform::fromPath(exe_), token = stop_.token()] {
      (void)platform::systemRunner().runUntil({.program = program}, token);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listed("chrome.exe") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::filesystem::path exe_;
  common::StopSource stop_;
  std::vector<std::thread> threads_;
};

struct Figures {
  double startsPerPass, wallMs, agentMs, childrenMs;  // per pass; childrenMs < 0: not accounted
};

Figures measure(const std::string& name, int passes, Browser* browser) {
  focustest::CountingRunner runner(platform::systemRunner());
  std::set<std::string> notified;
  focus::OriginalNames originals;
  auto pass = [&] {
    if (name.starts_with("old"))
      oldPass(notified, runner);
    else if (name.starts_with("names"))
      namesPass(notified, runner);
    else
      focus::killAndNotify({}, notified, {}, runner, platform::systemProcessList(), platform::systemImageInfo(),
                           &originals);
  };
  if (browser) browser->ensureRunning();
  pass();  // warm-up: file caches, first starts, the one toast

  long starts = 0;
  double wallMs = 0, selfMs = 0, childrenMs = 0;
  bool accounted = true;
  for (int i = 0; i < passes; ++i) {
    if (browser) browser->ensureRunning();
    long startsBefore = runner.starts();
    Cpu before = cpuNow();
    auto t0 = std::chrono::steady_clock::now();
    pass();
    wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Cpu after = cpuNow();
    starts += runner.starts() - startsBefore;
    selfMs += after.selfMs - before.selfMs;
    childrenMs += after.childrenMs - before.childrenMs;
    accounted = accounted && after.childrenAccounted;
  }
  std::printf("%-9s passes %5d  starts/pass %5.1f  wall/pass %9.3f ms  agent CPU/pass %8.4f ms  ", name.c_str(), passes,
              static_cast<double>(starts) / passes, wallMs / passes, selfMs / passes);
  // Wine answers the job query with zeros: scripts/bench.sh measures the children from outside.
  if (accounted)
    std::printf("children CPU/pass %8.3f ms\n", childrenMs / passes);
  else
    std::printf("children CPU/pass n/a\n");
  std::fflush(stdout);
  return {static_cast<double>(starts) / passes, wallMs / passes, selfMs / passes, accounted ? childrenMs / passes : -1};
}

}  // namespace

int main(int argc, char** argv) {
  int passes = argc > 1 ? std::atoi(argv[1]) : 0;
  std::vector<std::string> cases(argv + (argc > 1 ? 2 : 1), argv + argc);
  const std::vector<std::string> all{"old-idle", "names-idle", "new-idle", "old-one", "names-one", "new-one"};
  if (cases.empty()) cases = all;
  setUp();
  testsupport::TempDir dir;
  std::map<std::string, Figures> figures;
  for (const auto& c : cases) {
    if (std::find(all.begin(), all.end(), c) == all.end()) {
      std::fprintf(stderr, "unknown case: %s\n", c.c_str());
      return 2;
    }
    // The cheap pass needs many more rounds to rise above the clock's resolution.
    int n = passes > 0 ? passes : (c.ends_with("-idle") && !c.starts_with("old") ? 2000 : 20);
    if (c.ends_with("one")) {
      Browser browser(dir / c);
      figures[c] = measure(c, n, &browser);
    } else {
      figures[c] = measure(c, n, nullptr);
    }
  }
  // Wine's process times tick in 10 ms steps, too coarse for a few cheap passes.
  if (figures.contains("old-idle") && figures.contains("new-idle") && figures["new-idle"].agentMs > 0) {
    const auto &o = figures["old-idle"], &n = figures["new-idle"];
    std::printf("idle pass, old/new: wall %.0fx, agent CPU %.0fx", o.wallMs / n.wallMs, o.agentMs / n.agentMs);
    if (o.childrenMs >= 0) std::printf(", agent+children CPU %.0fx", (o.agentMs + o.childrenMs) / n.agentMs);
    std::printf("\n");
  }
  if (figures.contains("names-idle") && figures.contains("new-idle") && figures["names-idle"].wallMs > 0) {
    const auto &o = figures["names-idle"], &n = figures["new-idle"];
    std::printf("idle pass, new/names (with original names against image names only): wall %.2fx", n.wallMs / o.wallMs);
    if (o.agentMs > 0) std::printf(", agent CPU %.2fx", n.agentMs / o.agentMs);
    std::printf("\n");
  }
  return 0;
}
