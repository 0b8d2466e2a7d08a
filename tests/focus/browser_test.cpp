#include <gtest/gtest.h>

#include <atomic>

#include "focus/browser.h"
#include "focus/domains.h"
#include "focus_support.h"

using namespace tavrin;

namespace {

using focustest::eventually;
using focustest::toastTitles;
using testsupport::LogCapture;
using testsupport::RecordingRunner;

// taskkill's answer per image name: 0 for the running ones, 128 for the rest.
RecordingRunner::Responder running(std::vector<std::string> names) {
  return [names = std::move(names)](const platform::Command& c) -> common::Result<int> {
    if (c.program != "taskkill") return 0;
    return std::find(names.begin(), names.end(), c.args.back()) != names.end() ? 0 : 128;
  };
}

std::vector<std::string> taskkillTargets(const std::vector<platform::Command>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds)
    if (c.program == "taskkill") out.push_back(c.args.back());
  return out;
}

TEST(Monitor, APassTriesEveryListedNameBrowsersFirstAndIsQuietWhenNoneRuns) {
  RecordingRunner runner(running({}));
  LogCapture log;
  std::set<std::string> notified;
  focus::killAndNotify({}, notified, {}, runner);
  auto cmds = runner.commands();
  std::vector<std::string> expected(focus::BrowserExes.begin(), focus::BrowserExes.end());
  expected.insert(expected.end(), focus::AIAppExes.begin(), focus::AIAppExes.end());
  EXPECT_EQ(taskkillTargets(cmds), expected);
  ASSERT_EQ(cmds.size(), 17u);
  for (const auto& c : cmds) {
    EXPECT_EQ(c.args, (std::vector<std::string>{"/F", "/IM", c.args.back()}));
    EXPECT_TRUE(c.hideWindow);
  }
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(notified.empty());
}

TEST(Monitor, AllowedNamesAreSparedOnlyWhenSpelledExactly) {
  struct Case {
    std::vector<std::string> allowed;
    size_t tried;
    bool chromeTried, codeTried;
  } cases[] = {
      {{"chrome.exe"}, 16, false, true},
      {{"Chrome.exe"}, 17, true, true},
      {{"Code.exe", "notlisted.exe"}, 16, true, false},
  };
  for (const auto& c : cases) {
    RecordingRunner runner(running({}));
    std::set<std::string> notified;
    focus::killAndNotify(c.allowed, notified, {}, runner);
    auto targets = taskkillTargets(runner.commands());
    EXPECT_EQ(targets.size(), c.tried) << c.allowed[0];
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "chrome.exe"), c.chromeTried ? 1 : 0) << c.allowed[0];
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "Code.exe"), c.codeTried ? 1 : 0) << c.allowed[0];
  }
}

TEST(Monitor, KillProcessOutcomes) {
  struct Case {
    const char* name;
    common::Result<int> answer;
    bool closed;
    std::vector<std::string> log;
  } cases[] = {
      {"chrome.exe", 0, true, {"killed process: chrome.exe"}},
      {"chrome.exe", 128, false, {}},
      {"chrome.exe", 1, false, {"taskkill \"chrome.exe\" failed: exit status 1"}},
      {"odd\"name\\.exe", 255, false, {"taskkill \"odd\\\"name\\\\.exe\" failed: exit status 255"}},
      {"chrome.exe",
       std::unexpected(common::Error("exec: \"taskkill\": executable file not found in $PATH")),
       false,
       {"taskkill \"chrome.exe\" failed: exec: \"taskkill\": executable file not found in $PATH"}},
  };
  for (const auto& c : cases) {
    RecordingRunner runner([&](const platform::Command&) { return c.answer; });
    LogCapture log;
    EXPECT_EQ(focus::killProcess(c.name, runner), c.closed) << c.name;
    EXPECT_EQ(log.messages(), c.log);
  }
}

TEST(Monitor, EachApplicationIsReportedOncePerRunHoweverOftenItIsClosed) {
  RecordingRunner runner(running({"chrome.exe", "Code.exe"}));
  LogCapture log;
  std::vector<std::string> events;
  focus::BypassLogger logger = [&](std::string e) { events.push_back(std::move(e)); };
  std::set<std::string> notified;
  for (int pass = 0; pass < 3; ++pass) focus::killAndNotify({}, notified, logger, runner);

  auto cmds = runner.commands();
  EXPECT_EQ(toastTitles(cmds), (std::vector<std::string>{"Browser Blocked", "AI App Blocked"}));
  for (const auto& c : cmds) {
    auto title = focustest::toastTitle(c);
    if (title.empty()) continue;
    EXPECT_TRUE(focustest::toastBody(c).starts_with(title == "Browser Blocked" ? "Google Chrome" : "VS Code"));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"process_killed:chrome.exe", "process_killed:Code.exe"}));
  auto msgs = log.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "killed process: chrome.exe"), 3);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "killed process: Code.exe"), 3);

  // A new run starts with an empty set; without a logger the toasts still come.
  std::set<std::string> fresh;
  focus::killAndNotify({}, fresh, {}, runner);
  EXPECT_EQ(toastTitles(runner.commands()).size(), 4u);
  EXPECT_EQ(events.size(), 2u);
}

TEST(Monitor, RunsAPassAtOnceThenOnTicksAndStopsAfterThePassInProgress) {
  std::stop_source stop;
  std::atomic<int> taskkills{0};
  focustest::Gate inSecondPass, release;
  RecordingRunner runner([&](const platform::Command& c) -> common::Result<int> {
    if (c.program != "taskkill") return 0;
    int n = ++taskkills;
    if (n == 17 + 1) {  // first taskkill of the second pass: hold it until cancelled
      inSecondPass.open();
      release.wait();
    }
    return 128;
  });
  LogCapture log;
  std::jthread monitor(
      [&] { focus::StartBrowserMonitor(stop.get_token(), {}, {}, runner, std::chrono::milliseconds(20)); });
  inSecondPass.wait();
  stop.request_stop();
  release.open();
  monitor.join();
  // The pass that was running finished whole, and no pass followed it.
  EXPECT_EQ(taskkills.load(), 34);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Browser + AI app monitor started", "Browser + AI app monitor stopped"}));
}

}  // namespace
