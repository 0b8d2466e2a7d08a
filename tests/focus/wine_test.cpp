// Under Wine: a running program named like a browser, found in the system's process list and
// closed by the system's own taskkill while a mode is active; nothing starts for the listed
// programs that do not run. Only PowerShell is a stand-in here.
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
  testsupport::MemoryRegistry registry;
  focus::Manager manager(runner, focus::HostsEnv{dir / "hosts", &hostsRunner}, std::chrono::milliseconds(200), registry,
                         focus::BlockLists::builtIn);
  manager.SetBypassLogger([&](std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  });
  ASSERT_TRUE(manager.Activate("secure", {}, {}));
  ASSERT_TRUE(eventually([&] { return browserEnded.load(); }, std::chrono::seconds(180)));
  // Two more passes find nothing to close: they start no taskkill and report nothing more.
  int tries = runner.taskkills("chrome.exe");
  long looks = runner.looks();
  ASSERT_TRUE(eventually([&] { return runner.looks() >= looks + 2; }, std::chrono::seconds(180)));
  ASSERT_TRUE(manager.Deactivate());
  EXPECT_GE(tries, 1);
  EXPECT_EQ(runner.taskkills("chrome.exe"), tries);
  // Nothing was started for the listed names that never ran.
  for (auto name : focus::BrowserExes) {
    if (name != "chrome.exe") EXPECT_EQ(runner.taskkills(std::string(name)), 0) << name;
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

// A copy of a browser under another name, known by the original file name in its version
// resource and closed by process id with the system's taskkill; allowed, it is left running.
TEST(WineEnforcement, ARenamedBrowserIsClosedByItsProcessId) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / "powershell.exe",
                             dir / "bin" / "powershell.exe");
  testsupport::ScopedEnv path("PATH", platform::fromPath(dir / "bin") + ";" + platform::getEnv("PATH").value_or(""));
  testsupport::ScopedEnv standinLog("STANDIN_LOG", platform::fromPath(dir / "standin.log"));
  std::filesystem::create_directories(dir / "apps");
  const auto work = dir / "apps" / "work.exe";
  std::filesystem::copy_file(std::filesystem::path(testsupport::standinDir()) / "versioned" / "renamed.exe", work);

  std::atomic<bool> ended{false};
  common::StopSource stop;
  std::jthread program;
  struct StopFirst {
    common::StopSource& source;
    ~StopFirst() { source.requestStop(); }
  } stopFirst{stop};
  auto running = [&] {
    auto list = platform::systemRunner().runningProcesses();
    return list && std::any_of(list->begin(), list->end(), [](const auto& e) { return e.image == "work.exe"; });
  };
  {
    testsupport::ScopedEnv sleep("STANDIN_SLEEP_MS", "600000");
    program = std::jthread([&, token = stop.token()] {
      (void)platform::systemRunner().runUntil({.program = platform::fromPath(work)}, token);
      ended = true;
    });
    ASSERT_TRUE(eventually(running, std::chrono::seconds(120)));
  }

  testsupport::LogCapture log;
  std::vector<std::string> events;
  auto logger = [&](std::string e) { events.push_back(std::move(e)); };
  std::set<std::string> notified;
  focus::killAndNotify({"chrome.exe"}, notified, logger, platform::systemRunner());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(events.empty());

  focus::killAndNotify({}, notified, logger, platform::systemRunner());
  ASSERT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(120)));
  EXPECT_EQ(events, std::vector<std::string>{"process_killed:chrome.exe"});
  auto msgs = log.messages();
  auto line = std::find_if(msgs.begin(), msgs.end(), [](const std::string& m) {
    return m.starts_with("killed process: chrome.exe running as ") && m.find("work.exe (pid ") != std::string::npos;
  });
  EXPECT_NE(line, msgs.end()) << testing::PrintToString(msgs);
}

}  // namespace
