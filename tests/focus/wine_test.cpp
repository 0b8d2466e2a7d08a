// Under Wine: a running program named like a browser, found in the system's process list and
// closed by the system's own taskkill while a mode is active; nothing starts for the listed
// programs that do not run; copies under other names closed by process id, through the
// system's checked end. Only PowerShell is a stand-in here.
#include <gtest/gtest.h>

#include "counting_runner.h"
#include "focus/domains.h"
#include "focus/manager.h"
#include "focus_support.h"
#include "platform/env.h"
#include "support/memory_registry.h"

using namespace tavrin;

namespace {

using focustest::eventually;

TEST(WineEnforcement, ARunningBrowserIsClosedByTaskkillWithOneToastAndOneEvent) {
  testsupport::TempDir dir;
  // Only the PowerShell stand-in goes on PATH; taskkill stays the system's.
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / "powershell.exe",
                             dir / "bin" / "powershell.exe");
  testsupport::ScopedEnv path("PATH", platform::fromPath(dir / "bin") + ";" + platform::getEnv("PATH").value_or(""));
  auto logFile = dir / "standin.log";
  testsupport::ScopedEnv standinLog("STANDIN_LOG", platform::fromPath(logFile));
  auto records = [&] {
    std::vector<nlohmann::json> out;
    std::istringstream in(testsupport::readAll(logFile));
    for (std::string line; std::getline(in, line);)
      if (auto rec = nlohmann::json::parse(line, nullptr, false); !rec.is_discarded())
        out.push_back(rec);  // a line being written
    return out;
  };
  auto recordsNamed = [&](const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& r : records())
      if (r["name"] == name) out.push_back(r);
    return out;
  };

  // The "browser": a stand-in that would sleep for ten minutes, its name in another case than
  // the list's, as Windows matches image names without regard to case.
  std::filesystem::create_directories(dir / "apps");
  std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / "chrome.exe",
                             dir / "apps" / "Chrome.EXE");
  std::atomic<bool> browserEnded{false};
  common::StopSource browserStop;
  std::jthread browser;
  // Ends the child before the thread is joined, should the test stop early.
  struct StopFirst {
    common::StopSource& source;
    ~StopFirst() { source.requestStop(); }
  } stopFirst{browserStop};
  {
    testsupport::ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
    browser = std::jthread([&, stop = browserStop.token()] {
      (void)platform::systemRunner().runUntil({.program = platform::fromPath(dir / "apps" / "Chrome.EXE")}, stop);
      browserEnded = true;
    });
    ASSERT_TRUE(eventually([&] { return !recordsNamed("chrome").empty(); }, std::chrono::seconds(120)));
  }

  testsupport::LogCapture log;
  testsupport::RecordingRunner hostsRunner;  // Wine's ipconfig /flushdns fails
  testsupport::writeAll(dir / "hosts", "127.0.0.1 localhost\n");
  std::mutex mu;
  std::vector<std::string> events;
  focustest::CountingRunner runner;
  focustest::CountingProcessList processes;
  testsupport::MemoryRegistry registry;
  focus::Manager manager(runner, processes, platform::systemImageInfo(), focus::HostsEnv{dir / "hosts", &hostsRunner},
                         std::chrono::milliseconds(200), registry, focus::BlockLists::builtIn);
  manager.SetBypassLogger([&](std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  });
  ASSERT_TRUE(manager.Activate("secure", {}, {}));
  ASSERT_TRUE(eventually([&] { return browserEnded.load(); }, std::chrono::seconds(180)));
  // Two more passes find nothing to close: they start no taskkill and report nothing more.
  int tries = runner.taskkills("chrome.exe");
  long looks = processes.looks();
  ASSERT_TRUE(eventually([&] { return processes.looks() >= looks + 2; }, std::chrono::seconds(180)));
  ASSERT_TRUE(manager.Deactivate());
  EXPECT_GE(tries, 1);
  EXPECT_EQ(runner.taskkills("chrome.exe"), tries);
  // Nothing was started for the listed names that never ran.
  for (auto name : focus::BrowserExes) {
    if (name != "chrome.exe") {
      EXPECT_EQ(runner.taskkills(std::string(name)), 0) << name;
    }
  }
  for (auto name : focus::AIAppExes) EXPECT_EQ(runner.taskkills(std::string(name)), 0) << name;

  // Overlay, two activation toasts, one browser toast, two deactivation toasts.
  ASSERT_TRUE(eventually([&] { return recordsNamed("powershell").size() >= 6; }, std::chrono::seconds(120)));
  std::vector<std::string> titles;
  for (auto& r : recordsNamed("powershell")) {
    auto args = r["args"].get<std::vector<std::string>>();
    if (args.size() == 6)
      titles.push_back(focustest::toastTitle({.program = "powershell", .args = args}));
    else
      EXPECT_EQ(args.size(), 4u);
  }
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Browser Blocked"), 1);
  EXPECT_EQ(titles.size(), 5u);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(events, std::vector<std::string>{"process_killed:chrome.exe"});
  }
  auto msgs = log.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "killed process: chrome.exe"), 1);
  for (const auto& m : msgs) EXPECT_EQ(m.find("taskkill "), std::string::npos) << m;  // 128 elsewhere: no line
}

// A stand-in copied to `file` and run from there, sleeping until it is ended or the test ends.
class Program {
 public:
  Program(const std::filesystem::path& from, std::filesystem::path file) : file_(std::move(file)) {
    std::filesystem::create_directories(file_.parent_path());
    std::filesystem::copy_file(from, file_);
    testsupport::ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
    thread_ = std::jthread([this, token = stop_.token()] {
      (void)platform::systemRunner().runUntil({.program = platform::fromPath(file_)}, token);
      ended_ = true;
    });
    // The environment must hold until the program has started.
    started_ = eventually([&] { return entry().has_value(); }, std::chrono::seconds(120));
  }
  // Ends the program before its thread is joined.
  ~Program() { stop_.requestStop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return started_; }
  bool ended() const { return ended_; }
  // Its entry in the system's process list, while it runs.
  std::optional<platform::ProcessEntry> entry() const {
    auto list = platform::systemProcessList().runningProcesses();
    if (!list) return std::nullopt;
    for (const auto& e : *list) {
      std::error_code ec;
      if (!e.path.empty() && std::filesystem::equivalent(platform::toPath(e.path), file_, ec)) return e;
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path file_;
  common::StopSource stop_;
  std::atomic<bool> ended_{false};
  bool started_ = false;
  std::jthread thread_;
};

// The toasts' PowerShell as a stand-in first on PATH, recording into the test's folder.
struct ToastStandin {
  explicit ToastStandin(const testsupport::TempDir& dir)
      : copied(copy(dir)),
        path("PATH", platform::fromPath(dir / "bin") + ";" + platform::getEnv("PATH").value_or("")),
        log("STANDIN_LOG", platform::fromPath(dir / "standin.log")) {}
  static bool copy(const testsupport::TempDir& dir) {
    std::filesystem::create_directories(dir / "bin");
    return std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / "powershell.exe",
                                      dir / "bin" / "powershell.exe");
  }
  bool copied;
  testsupport::ScopedEnv path, log;
};

const std::filesystem::path Versioned = std::filesystem::path(testsupport::standinDir()) / "versioned";

bool loggedKill(const std::vector<std::string>& msgs, const std::string& name, const std::string& pathEnd) {
  return std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) {
    return m.starts_with("killed process: " + name + " running as ") && m.find(pathEnd + " (pid ") != std::string::npos;
  });
}

// A copy of a browser under another name, known by the original file name in its version
// resource (blanks around it included) and closed by process id; allowed, it is left running.
TEST(WineEnforcement, ARenamedBrowserIsClosedByItsProcessId) {
  testsupport::TempDir dir;
  ToastStandin toasts(dir);
  Program work(Versioned / "renamed.exe", dir / "apps" / "work.exe");
  Program padded(Versioned / "padded.exe", dir / "other" / "play.exe");
  ASSERT_TRUE(work.started() && padded.started());

  testsupport::LogCapture log;
  std::vector<std::string> events;
  auto logger = [&](std::string e) { events.push_back(std::move(e)); };
  std::set<std::string> notified;
  focus::killAndNotify({"chrome.exe"}, notified, logger, platform::systemRunner(), platform::systemProcessList(),
                       platform::systemImageInfo());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(work.ended());
  EXPECT_FALSE(padded.ended());
  EXPECT_TRUE(events.empty());

  focus::killAndNotify({}, notified, logger, platform::systemRunner(), platform::systemProcessList(),
                       platform::systemImageInfo());
  ASSERT_TRUE(eventually([&] { return work.ended() && padded.ended(); }, std::chrono::seconds(120)));
  EXPECT_EQ(events, std::vector<std::string>{"process_killed:chrome.exe"});
  auto msgs = log.messages();
  EXPECT_TRUE(loggedKill(msgs, "chrome.exe", "work.exe")) << testing::PrintToString(msgs);
  EXPECT_TRUE(loggedKill(msgs, "chrome.exe", "play.exe")) << testing::PrintToString(msgs);
}

// Under an allowed name, Code.exe: a copy of a browser is closed by its process id, while the
// program whose version resource names it Code.exe, and one without a resource, run on; the
// allowed name itself is never closed by name.
TEST(WineEnforcement, UnderAnAllowedNameOnlyThatProgramRuns) {
  testsupport::TempDir dir;
  ToastStandin toasts(dir);
  Program browserCopy(Versioned / "renamed.exe", dir / "a" / "Code.exe");
  Program own(Versioned / "ownname.exe", dir / "b" / "Code.exe");
  Program plain(std::filesystem::path(testsupport::standinDir()) / "chrome.exe", dir / "c" / "Code.exe");
  ASSERT_TRUE(browserCopy.started() && own.started() && plain.started());

  testsupport::LogCapture log;
  std::vector<std::string> events;
  std::set<std::string> notified;
  focustest::CountingRunner runner;
  focustest::CountingProcessList processes;
  focus::killAndNotify(
      {"Code.exe"}, notified, [&](std::string e) { events.push_back(std::move(e)); }, runner, processes,
      platform::systemImageInfo());
  ASSERT_TRUE(eventually([&] { return browserCopy.ended(); }, std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(own.ended());
  EXPECT_FALSE(plain.ended());
  EXPECT_EQ(runner.taskkills("Code.exe"), 0);
  EXPECT_EQ(processes.terminations(), 1);
  EXPECT_EQ(events, std::vector<std::string>{"process_killed:chrome.exe"});
  auto msgs = log.messages();
  EXPECT_TRUE(loggedKill(msgs, "chrome.exe", "\\a\\Code.exe")) << testing::PrintToString(msgs);
}

// The look saw a copy of a browser under an id that another program holds by the time of the
// end (the copy ended and the id was given again): that program is not ended, since the end
// checks the path through the handle it goes through.
TEST(WineEnforcement, AnIdThatAnotherProgramTookSinceTheLookIsNotEnded) {
  testsupport::TempDir dir;
  ToastStandin toasts(dir);
  Program innocent(std::filesystem::path(testsupport::standinDir()) / "chrome.exe", dir / "notes" / "notes.exe");
  ASSERT_TRUE(innocent.started());
  auto seen = innocent.entry();
  ASSERT_TRUE(seen);
  // The copy the look saw under that id; its file is still there.
  const auto gone = dir / "gone" / "work.exe";
  std::filesystem::create_directories(gone.parent_path());
  std::filesystem::copy_file(Versioned / "renamed.exe", gone);

  class StaleLook : public focustest::CountingProcessList {
   public:
    StaleLook(std::uint32_t pid, std::string path) : pid_(pid), path_(std::move(path)) {}
    common::Result<std::vector<platform::ProcessEntry>> runningProcesses() override {
      auto list = CountingProcessList::runningProcesses();
      if (list)
        for (auto& e : *list)
          if (e.pid == pid_) e = {.pid = pid_, .image = "work.exe", .path = path_};
      return list;
    }

   private:
    std::uint32_t pid_;
    std::string path_;
  } processes(seen->pid, platform::fromPath(gone));
  focustest::CountingRunner runner;

  testsupport::LogCapture log;
  std::vector<std::string> events;
  std::set<std::string> notified;
  focus::killAndNotify(
      {}, notified, [&](std::string e) { events.push_back(std::move(e)); }, runner, processes,
      platform::systemImageInfo());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(processes.terminations(), 1);
  EXPECT_FALSE(innocent.ended());
  EXPECT_TRUE(innocent.entry().has_value());
  EXPECT_TRUE(events.empty());
  for (const auto& m : log.messages()) EXPECT_FALSE(m.starts_with("killed process")) << m;
}

}  // namespace
