#include <gtest/gtest.h>

#include "focus/domains.h"
#include "focus/manager.h"
#include "focus_support.h"

using namespace tavrin;

namespace {

using focustest::eventually;
using focustest::isOverlay;
using focustest::isTaskkill;
using focustest::OverlayHoldingRunner;
using focustest::toastTitles;
using testsupport::LogCapture;
using testsupport::RecordingRunner;

TEST(Domains, ListsAndTheirOrder) {
  auto focusList = focus::FocusDomains();
  auto secureList = focus::SecureDomains();
  ASSERT_EQ(focusList.size(), 35u);
  ASSERT_EQ(secureList.size(), 43u);
  EXPECT_EQ(focusList.front(), "facebook.com");
  EXPECT_EQ(focusList[16], "chat.openai.com");
  EXPECT_EQ(focusList.back(), "www.perplexity.ai");
  EXPECT_TRUE(std::equal(focusList.begin(), focusList.end(), secureList.begin()));
  EXPECT_EQ(secureList[35], "google.com");
  EXPECT_EQ(secureList.back(), "www.yahoo.com");
  focusList.clear();  // a new list each time: the next call is whole again
  EXPECT_EQ(focus::FocusDomains().size(), 35u);
  EXPECT_EQ(focus::BrowserExes.size() + focus::AIAppExes.size(), 17u);
}

TEST(Domains, FilterUnblocksTheNameAndItsWwwForm) {
  const std::vector<std::string> list{"a.com", "www.a.com", "b.com", "www.b.com", "sub.a.com"};
  struct Case {
    std::vector<std::string> allowed, left;
  } cases[] = {
      {{}, list},
      {{"a.com"}, {"b.com", "www.b.com", "sub.a.com"}},
      {{"www.a.com"}, {"a.com", "b.com", "www.b.com", "sub.a.com"}},
      {{"A.com", "elsewhere.org"}, list},
      {{"a.com", "b.com", "sub.a.com"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(focus::filterDomains(list, c.allowed), c.left);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::writeAll(hostsPath(), "127.0.0.1 localhost\n"); }
  std::filesystem::path hostsPath() const { return dir / "hosts"; }
  std::string hosts() const { return testsupport::readAll(hostsPath()); }
  static size_t markedLines(const std::string& text, const std::string& marker) {
    size_t n = 0;
    for (size_t p = text.find(" " + marker + "\n"); p != std::string::npos; p = text.find(" " + marker + "\n", p + 1))
      ++n;
    return n;
  }
  std::vector<platform::Command> commands() const { return runner.commands(); }
  size_t count(bool (*pred)(const platform::Command&)) const {
    auto cmds = commands();
    return static_cast<size_t>(std::count_if(cmds.begin(), cmds.end(), pred));
  }

  testsupport::TempDir dir;
  LogCapture log;
  OverlayHoldingRunner runner{
      [](const platform::Command& c) -> common::Result<int> { return isTaskkill(c) ? 128 : 0; }};
  // A long period: only each monitor's first pass runs during a test.
  std::unique_ptr<focus::Manager> manager =
      std::make_unique<focus::Manager>(runner, focus::HostsEnv{dir / "hosts", &runner}, std::chrono::hours(1));
};

TEST_F(ManagerTest, ActivationCountsAndMarkers) {
  struct Case {
    const char* mode;
    std::vector<std::string> allowed;
    size_t count;
    const char* marker;
    const char* kept;
    const char* dropped;
  } cases[] = {
      {"focus", {}, 35, "# tavrin-focus", "www.x.com", nullptr},
      {"secure", {}, 43, "# tavrin-secure", "www.yahoo.com", nullptr},
      {"secure", {"google.com"}, 41, "# tavrin-secure", "gemini.google.com", "www.google.com"},
      {"secure", {"www.x.com"}, 42, "# tavrin-secure", "x.com", "www.x.com"},
  };
  for (const auto& c : cases) {
    testsupport::writeAll(hostsPath(), "127.0.0.1 localhost\n");
    ASSERT_TRUE(manager->Activate(c.mode, c.allowed, {}));
    EXPECT_EQ(manager->ActiveMode(), c.mode);
    auto text = hosts();
    EXPECT_EQ(markedLines(text, c.marker), c.count) << c.mode;
    EXPECT_NE(text.find("127.0.0.1 " + std::string(c.kept) + " " + c.marker + "\n"), std::string::npos);
    if (c.dropped) {
      EXPECT_EQ(text.find("\n127.0.0.1 " + std::string(c.dropped) + " "), std::string::npos);
    }
    std::string blocked;
    for (const auto& cmd : commands())
      if (focustest::toastTitle(cmd) == "Sites Blocked") blocked = focustest::toastBody(cmd);
    EXPECT_EQ(blocked, std::to_string(c.count) + " distracting domains are now redirected to localhost.");
    ASSERT_TRUE(manager->Deactivate());
  }
}

TEST_F(ManagerTest, ActivationOrderAndLogLines) {
  ASSERT_TRUE(manager->Activate("focus", {"reddit.com"}, {"chrome.exe", "Code.exe", "x.exe"}));
  ASSERT_TRUE(eventually([&] { return count(isTaskkill) == 15 && count(isOverlay) == 1; }));
  // Hosts flush, then the two toasts, then the monitor's first pass (the overlay runs on its own).
  std::vector<std::string> seen;
  for (const auto& c : commands())
    if (!isOverlay(c)) seen.push_back(c.program == "powershell" ? focustest::toastTitle(c) : c.program);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"ipconfig", "Focus Mode Activated", "Sites Blocked", "taskkill"}));
  auto msgs = log.messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Activating focus mode (whitelist: 1 domains, 3 apps)");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "focus mode activated"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Browser + AI app monitor started"), msgs.end());
}

TEST_F(ManagerTest, DeactivationUndoesEverything) {
  ASSERT_TRUE(manager->Activate("secure", {}, {}));
  ASSERT_TRUE(eventually([&] { return count(isOverlay) == 1 && count(isTaskkill) == 17; }));
  size_t before = commands().size();
  ASSERT_TRUE(manager->Deactivate());
  EXPECT_EQ(manager->ActiveMode(), "none");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  auto cmds = commands();
  std::vector<platform::Command> after(cmds.begin() + static_cast<long>(before), cmds.end());
  EXPECT_EQ(toastTitles(after), (std::vector<std::string>{"Mode Deactivated", "Sites Unblocked"}));
  EXPECT_EQ(after.front().program, "ipconfig");
  // The overlay is ended at once and the monitor stops.
  EXPECT_TRUE(eventually([&] { return runner.overlaysEnded() == 1; }));
  auto stoppedLogged = [&] {
    auto m = log.messages();
    return std::find(m.begin(), m.end(), "Browser + AI app monitor stopped") != m.end();
  };
  EXPECT_TRUE(eventually(stoppedLogged));
  auto msgs = log.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Deactivating secure mode"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Mode deactivated"), msgs.end());
}

TEST_F(ManagerTest, ReactivatingTheActiveModeRunsTheWholeDeactivationFirst) {
  ASSERT_TRUE(manager->Activate("focus", {}, {}));
  ASSERT_TRUE(manager->Activate("focus", {}, {}));
  EXPECT_EQ(toastTitles(commands()),
            (std::vector<std::string>{"Focus Mode Activated", "Sites Blocked", "Mode Deactivated", "Sites Unblocked",
                                      "Focus Mode Activated", "Sites Blocked"}));
  EXPECT_TRUE(eventually([&] { return count(isOverlay) == 2 && runner.overlaysEnded() == 1; }));
  EXPECT_TRUE(eventually([&] { return count(isTaskkill) == 34; }));  // a new monitor, a new first pass
  EXPECT_EQ(markedLines(hosts(), "# tavrin-focus"), 35u);
}

TEST_F(ManagerTest, ActivatingNoneSwitchesTheActiveModeOff) {
  ASSERT_TRUE(manager->Activate("secure", {}, {}));
  ASSERT_TRUE(manager->Activate("none", {}, {}));
  EXPECT_EQ(manager->ActiveMode(), "none");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  auto msgs = log.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Activating none mode (whitelist: 0 domains, 0 apps)"), msgs.end());
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "none mode activated"), msgs.end());
  EXPECT_EQ(toastTitles(commands()).back(), "Sites Unblocked");
}

TEST_F(ManagerTest, AnUnknownModeWordIsKeptWithoutBlockingAndFullyDeactivated) {
  ASSERT_TRUE(manager->Activate("lockdown", {"a.com"}, {}));
  EXPECT_EQ(manager->ActiveMode(), "lockdown");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(commands().empty());  // no flush, no toast, no monitor, no overlay process
  auto msgs = log.messages();
  EXPECT_EQ(msgs, (std::vector<std::string>{"Activating lockdown mode (whitelist: 1 domains, 0 apps)",
                                            "lockdown mode activated"}));
  ASSERT_TRUE(manager->Deactivate());
  EXPECT_EQ(manager->ActiveMode(), "none");
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].program, "ipconfig");
  EXPECT_EQ(toastTitles(cmds), (std::vector<std::string>{"Mode Deactivated", "Sites Unblocked"}));
}

TEST_F(ManagerTest, DeactivatingWhenNothingIsActiveDoesNothing) {
  testsupport::writeAll(hostsPath(), "x\n\n\n127.0.0.1 stale.com # tavrin-focus");
  ASSERT_TRUE(manager->Deactivate());
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(hosts(), "x\n\n\n127.0.0.1 stale.com # tavrin-focus");
}

// A failed switch leaves nothing behind that a later deactivation (a no-op while the mode is
// "none") would have to undo: no monitor, no overlay, no marked lines.
TEST_F(ManagerTest, AFailedHostsChangeLeavesNoneAndNothingBehind) {
  struct Case {
    const char* name;
    bool removeFile;
    int flushStatus;
    const char* error;
    size_t commands;  // the overlay, then the failed flush and the clean-up's flush
  } cases[] = {
      {"hosts file unreadable", true, 0, "failed to read hosts file: ", 1},
      {"resolver flush fails after the write", false, 1, "exit status 1", 3},
  };
  for (const auto& c : cases) {
    testsupport::TempDir d;
    OverlayHoldingRunner r([&](const platform::Command& cmd) -> common::Result<int> {
      return cmd.program == "ipconfig" ? c.flushStatus : 0;
    });
    const std::string own = "127.0.0.1 localhost\n";
    testsupport::writeAll(d / "hosts", own);
    if (c.removeFile) std::filesystem::remove(d / "hosts");
    // On the heap: a std::mutex is never destroyed in TSan's eyes, and a stack address
    // reused by another test's lock would look like a lock-order cycle.
    auto m = std::make_unique<focus::Manager>(r, focus::HostsEnv{d / "hosts", &r}, std::chrono::hours(1));
    auto res = m->Activate("focus", {}, {});
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(res.error().message().starts_with(c.error)) << res.error().message();
    EXPECT_EQ(m->ActiveMode(), "none");
    // The overlay started before the hosts file was touched is ended; nothing else starts.
    EXPECT_TRUE(eventually([&] { return r.overlaysEnded() == 1; })) << c.name;
    EXPECT_TRUE(eventually([&] { return r.commands().size() == c.commands; })) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto cmds = r.commands();
    EXPECT_EQ(cmds.size(), c.commands) << c.name;
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), isOverlay), 1) << c.name;
    EXPECT_TRUE(toastTitles(cmds).empty()) << c.name;
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), isTaskkill), 0) << c.name;
    if (!c.removeFile) {
      EXPECT_EQ(testsupport::readAll(d / "hosts"), own) << c.name;
    }
    ASSERT_TRUE(m->Deactivate());
    EXPECT_EQ(r.commands().size(), cmds.size());
  }
}

TEST_F(ManagerTest, TheMonitorKeepsTheLoggerItWasStartedWith) {
  std::atomic<int> chromeTries{0};
  // chrome.exe is running from the second pass on.
  OverlayHoldingRunner r([&](const platform::Command& c) -> common::Result<int> {
    if (!isTaskkill(c)) return 0;
    if (c.args.back() == "chrome.exe") return ++chromeTries >= 2 ? 0 : 128;
    return 128;
  });
  std::mutex mu;  // declared before the manager: its monitor may call the loggers until it is destroyed
  std::vector<std::string> first, second;
  auto m = std::make_unique<focus::Manager>(r, focus::HostsEnv{hostsPath(), &r}, std::chrono::milliseconds(20));
  m->SetBypassLogger([&](std::string e) {
    std::lock_guard l(mu);
    first.push_back(e);
  });
  ASSERT_TRUE(m->Activate("secure", {}, {}));
  m->SetBypassLogger([&](std::string e) {
    std::lock_guard l(mu);
    second.push_back(e);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !first.empty() || !second.empty();
  }));
  ASSERT_TRUE(m->Deactivate());
  std::lock_guard l(mu);
  EXPECT_EQ(first, std::vector<std::string>{"process_killed:chrome.exe"});
  EXPECT_TRUE(second.empty());
}

TEST_F(ManagerTest, DestroyingAnActiveManagerEndsItsTasks) {
  ASSERT_TRUE(manager->Activate("focus", {}, {}));
  ASSERT_TRUE(eventually([&] { return count(isOverlay) == 1; }));
  manager.reset();  // must neither hang on the overlay nor leave threads behind
  EXPECT_EQ(runner.overlaysEnded(), 1);
}

}  // namespace
