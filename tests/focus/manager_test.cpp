#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "focus/domains.h"
#include "focus/manager.h"
#include "focus_support.h"
#include "platform/file.h"
#include "support/memory_registry.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/scoped.h"
#endif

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
  ASSERT_EQ(focusList.size(), 59u);
  ASSERT_EQ(secureList.size(), 67u);
  EXPECT_EQ(focusList.front(), "facebook.com");
  EXPECT_EQ(focusList[21], "chat.openai.com");
  EXPECT_EQ(focusList.back(), "notebooklm.google.com");
  EXPECT_TRUE(std::equal(focusList.begin(), focusList.end(), secureList.begin()));
  EXPECT_EQ(secureList[59], "google.com");
  EXPECT_EQ(secureList.back(), "www.yahoo.com");
  focusList.clear();  // a new list each time: the next call is whole again
  EXPECT_EQ(focus::FocusDomains().size(), 59u);
  // The AI sites of today, and the www. form of each that is a site of its own.
  for (const char* name : {"copilot.com", "www.copilot.com", "meta.ai", "www.meta.ai", "mistral.ai", "www.mistral.ai",
                           "chat.mistral.ai", "duck.ai", "www.duck.ai", "poe.com", "www.poe.com", "kimi.ai",
                           "www.kimi.ai", "aistudio.google.com", "notebooklm.google.com"})
    EXPECT_NE(std::ranges::find(focus::AIToolDomains, name), focus::AIToolDomains.end()) << name;
  EXPECT_EQ(focus::BrowserExes.size() + focus::AIAppExes.size(), 17u);
}

TEST(Domains, FilterUnblocksTheNameAndTheListedNamesUnderIt) {
  const std::vector<std::string> list{"a.com",   "www.a.com", "b.com",          "www.b.com",   "sub.a.com",
                                      "m.a.com", "xa.com",    "a.com.evil.org", "deep.m.a.com"};
  struct Case {
    std::vector<std::string> allowed, left;
  } cases[] = {
      {{}, list},
      // The name, its www form and every other name that ends in "." and it; not "xa.com".
      {{"a.com"}, {"b.com", "www.b.com", "xa.com", "a.com.evil.org"}},
      {{"www.a.com"},
       {"a.com", "b.com", "www.b.com", "sub.a.com", "m.a.com", "xa.com", "a.com.evil.org", "deep.m.a.com"}},
      // A name under a site unblocks itself and the names under it, never its parent.
      {{"m.a.com"}, {"a.com", "www.a.com", "b.com", "www.b.com", "sub.a.com", "xa.com", "a.com.evil.org"}},
      {{"A.com", "elsewhere.org", ""}, list},
      // A name that is not on this list lifts only itself: it belongs to another category.
      {{"com"}, list},
      {{"b.a.com"}, list},
      {{"a.com", "b.com"}, {"xa.com", "a.com.evil.org"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(focus::filterDomains(list, c.allowed), c.left) << testing::PrintToString(c.allowed);
}

TEST(Domains, AllowingASiteOpensItsListedSubdomains) {
  struct Case {
    std::string allowed;
    std::vector<std::string> opened;
  } cases[] = {
      {"facebook.com", {"facebook.com", "www.facebook.com", "m.facebook.com"}},
      {"youtube.com", {"youtube.com", "www.youtube.com", "m.youtube.com"}},
      {"x.com", {"x.com", "www.x.com", "mobile.x.com"}},
      {"reddit.com", {"reddit.com", "www.reddit.com", "old.reddit.com"}},
      {"chatgpt.com", {"chatgpt.com", "www.chatgpt.com"}},
      {"openai.com", {"openai.com", "www.openai.com", "chat.openai.com", "www.chat.openai.com"}},
      // Each category on its own: the search engine allowed leaves Google's AI sites blocked.
      {"google.com", {"google.com", "www.google.com"}},
      {"gemini.google.com", {"gemini.google.com"}},
  };
  const auto all = focus::SecureDomains();
  const auto lists = focus::BlockLists::builtIn();
  for (const auto& c : cases) {
    std::vector<std::string> left;
    for (const auto* list : {&lists.social, &lists.aiTools, &lists.searchEngines})
      for (const auto& d : focus::filterDomains(*list, {c.allowed})) left.push_back(d);
    std::vector<std::string> opened;
    for (const auto& d : all)
      if (std::find(left.begin(), left.end(), d) == left.end()) opened.push_back(d);
    std::sort(opened.begin(), opened.end());
    auto want = c.opened;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(opened, want) << c.allowed;
  }
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::writeAll(hostsPath(), "127.0.0.1 localhost\n"); }
  std::filesystem::path hostsPath() const { return dir_ / "hosts"; }
  std::string hosts() const { return testsupport::readAll(hostsPath()); }
  static size_t markedLines(const std::string& text, const std::string& marker) {
    size_t n = 0;
    for (size_t p = text.find(" " + marker + "\n"); p != std::string::npos; p = text.find(" " + marker + "\n", p + 1))
      ++n;
    return n;
  }
  std::vector<platform::Command> commands() const { return runner_.commands(); }
  size_t count(bool (*pred)(const platform::Command&)) const {
    auto cmds = commands();
    return static_cast<size_t>(std::count_if(cmds.begin(), cmds.end(), pred));
  }

  testsupport::TempDir dir_;
  LogCapture log_;
  OverlayHoldingRunner runner_{
      [](const platform::Command& c) -> common::Result<int> { return isTaskkill(c) ? 128 : 0; }};
  // No look at the process list: every listed name is tried.
  testsupport::RecordingProcessList processes_;
  testsupport::ImageTable images_;
  // A long period: only each monitor's first pass runs during a test.
  testsupport::MemoryRegistry registry_;
  // What the catalogue brings at each activation; nothing: the built-in lists.
  focus::BlockLists lists_;
  std::unique_ptr<focus::Manager> manager_ =
      std::make_unique<focus::Manager>(runner_, processes_, images_, focus::HostsEnv{dir_ / "hosts", &runner_},
                                       std::chrono::hours(1), registry_, [this] { return lists_; });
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
      {"focus", {}, 59, "# tavrin-focus", "chatgpt.com", nullptr},
      {"secure", {}, 67, "# tavrin-secure", "old.reddit.com", nullptr},
      // Allowing the search engine google.com leaves Google's AI sites blocked.
      {"secure", {"google.com"}, 65, "# tavrin-secure", "aistudio.google.com", "www.google.com"},
      {"secure", {"www.x.com"}, 66, "# tavrin-secure", "mobile.x.com", "www.x.com"},
  };
  for (const auto& c : cases) {
    testsupport::writeAll(hostsPath(), "127.0.0.1 localhost\n");
    ASSERT_TRUE(manager_->Activate(c.mode, c.allowed, {}));
    EXPECT_EQ(manager_->ActiveMode(), c.mode);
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
    ASSERT_TRUE(manager_->Deactivate());
  }
}

// Each activation takes the lists the catalogue holds then; a list it lacks is the built-in one.
TEST_F(ManagerTest, ActivationTakesTheCataloguesListsOfThatMoment) {
  lists_.social = {"social.example", "www.social.example"};
  lists_.searchEngines = {"find.example"};
  lists_.browserExes = {"web.exe"};
  ASSERT_TRUE(manager_->Activate("secure", {"social.example"}, {}));
  // The monitor closes the catalogue's browsers and the built-in AI applications.
  const size_t closes = 1 + focus::AIAppExes.size();
  ASSERT_TRUE(eventually([&] { return count(isTaskkill) == closes; }));
  std::set<std::string> closed;
  for (const auto& c : commands())
    if (isTaskkill(c)) closed.insert(c.args.back());
  EXPECT_TRUE(closed.contains("web.exe") && closed.contains("ChatGPT.exe") && !closed.contains("chrome.exe"));
  auto text = hosts();
  EXPECT_EQ(markedLines(text, "# tavrin-secure"), focus::AIToolDomains.size() + 1);
  EXPECT_NE(text.find("127.0.0.1 find.example # tavrin-secure\n"), std::string::npos);
  EXPECT_NE(text.find("127.0.0.1 claude.ai # tavrin-secure\n"), std::string::npos);
  EXPECT_EQ(text.find("facebook.com"), std::string::npos);
  EXPECT_EQ(text.find("social.example"), std::string::npos);
  // The search engine as an exact host, the others with their subdomains.
  EXPECT_TRUE(registry_.dump().contains("software\\policies\\mozilla\\firefox\\websitefilter\\block\\" +
                                        std::to_string(2 * focus::AIToolDomains.size() + 1) + "=*://find.example/*"));
  ASSERT_TRUE(manager_->Deactivate());

  lists_ = {};  // a refresh that brought none: the built-in lists at the next activation
  ASSERT_TRUE(manager_->Activate("focus", {}, {}));
  EXPECT_EQ(markedLines(hosts(), "# tavrin-focus"), focus::FocusDomains().size());
}

TEST_F(ManagerTest, ActivationOrderAndLogLines) {
  ASSERT_TRUE(manager_->Activate("focus", {"reddit.com"}, {"chrome.exe", "Code.exe", "x.exe"}));
  ASSERT_TRUE(eventually([&] { return count(isTaskkill) == 15 && count(isOverlay) == 1; }));
  // Hosts flush, then the two toasts, then the monitor's first pass (the overlay runs on its own).
  std::vector<std::string> seen;
  for (const auto& c : commands())
    if (!isOverlay(c)) seen.push_back(c.program == "powershell" ? focustest::toastTitle(c) : c.program);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"ipconfig", "Focus Mode Activated", "Sites Blocked", "taskkill"}));
  auto msgs = log_.messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Activating focus mode (whitelist: 1 domains, 3 apps)");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "focus mode activated"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Browser + AI app monitor started"), msgs.end());
}

TEST_F(ManagerTest, DeactivationUndoesEverything) {
  ASSERT_TRUE(manager_->Activate("secure", {}, {}));
  ASSERT_TRUE(eventually([&] { return count(isOverlay) == 1 && count(isTaskkill) == 17; }));
  size_t before = commands().size();
  ASSERT_TRUE(manager_->Deactivate());
  EXPECT_EQ(manager_->ActiveMode(), "none");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  auto cmds = commands();
  std::vector<platform::Command> after(cmds.begin() + static_cast<long>(before), cmds.end());
  EXPECT_EQ(toastTitles(after), (std::vector<std::string>{"Mode Deactivated", "Sites Unblocked"}));
  EXPECT_EQ(after.front().program, "ipconfig");
  // The overlay is ended at once and the monitor stops.
  EXPECT_TRUE(eventually([&] { return runner_.overlaysEnded() == 1; }));
  auto stoppedLogged = [&] {
    auto m = log_.messages();
    return std::find(m.begin(), m.end(), "Browser + AI app monitor stopped") != m.end();
  };
  EXPECT_TRUE(eventually(stoppedLogged));
  auto msgs = log_.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Deactivating secure mode"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Mode deactivated"), msgs.end());
}

TEST_F(ManagerTest, ReactivatingTheActiveModeRunsTheWholeDeactivationFirst) {
  ASSERT_TRUE(manager_->Activate("focus", {}, {}));
  ASSERT_TRUE(manager_->Activate("focus", {}, {}));
  EXPECT_EQ(toastTitles(commands()),
            (std::vector<std::string>{"Focus Mode Activated", "Sites Blocked", "Mode Deactivated", "Sites Unblocked",
                                      "Focus Mode Activated", "Sites Blocked"}));
  EXPECT_TRUE(eventually([&] { return count(isOverlay) == 2 && runner_.overlaysEnded() == 1; }));
  EXPECT_TRUE(eventually([&] { return count(isTaskkill) == 34; }));  // a new monitor, a new first pass
  EXPECT_EQ(markedLines(hosts(), "# tavrin-focus"), focus::FocusDomains().size());
}

TEST_F(ManagerTest, ActivatingNoneSwitchesTheActiveModeOff) {
  ASSERT_TRUE(manager_->Activate("secure", {}, {}));
  ASSERT_TRUE(manager_->Activate("none", {}, {}));
  EXPECT_EQ(manager_->ActiveMode(), "none");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  auto msgs = log_.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Activating none mode (whitelist: 0 domains, 0 apps)"), msgs.end());
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "none mode activated"), msgs.end());
  EXPECT_EQ(toastTitles(commands()).back(), "Sites Unblocked");
}

TEST_F(ManagerTest, AnUnknownModeWordIsKeptWithoutBlockingAndFullyDeactivated) {
  ASSERT_TRUE(manager_->Activate("lockdown", {"a.com"}, {}));
  EXPECT_EQ(manager_->ActiveMode(), "lockdown");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(commands().empty());  // no flush, no toast, no monitor, no overlay process
  auto msgs = log_.messages();
  EXPECT_EQ(msgs, (std::vector<std::string>{"Activating lockdown mode (whitelist: 1 domains, 0 apps)",
                                            "lockdown mode activated"}));
  ASSERT_TRUE(manager_->Deactivate());
  EXPECT_EQ(manager_->ActiveMode(), "none");
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].program, "ipconfig");
  EXPECT_EQ(toastTitles(cmds), (std::vector<std::string>{"Mode Deactivated", "Sites Unblocked"}));
}

TEST_F(ManagerTest, DeactivatingWhenNothingIsActiveDoesNothing) {
  testsupport::writeAll(hostsPath(), "x\n\n\n127.0.0.1 stale.com # tavrin-focus");
  ASSERT_TRUE(manager_->Deactivate());
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_EQ(hosts(), "x\n\n\n127.0.0.1 stale.com # tavrin-focus");
}

// A hosts file that cannot be changed now (missing, unwritable, or the flush after it fails) does
// not keep the mode off: the overlay and the monitor run, the failure is logged once, and the
// monitor's passes keep trying until the lines are in.
TEST_F(ManagerTest, AHostsFileThatCannotBeChangedNowStillBringsTheModeOn) {
  struct Case {
    const char* name;
    bool removeFile;
    bool longName;  // the temporary's name is too long for the folder: every replacement fails
    int flushStatus;
    const char* logged;
    bool linesInAtOnce;
  } cases[] = {
      {"hosts file missing", true, false, 0, "failed to read hosts file: ", false},
      {"replacement fails", false, true, 0, "", false},
      {"resolver flush fails after the write", false, false, 1, "exit status 1", true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir d;
    LogCapture caseLog;
    std::atomic<int> flushStatus{c.flushStatus};
    OverlayHoldingRunner r([&](const platform::Command& cmd) -> common::Result<int> {
      if (cmd.program == "ipconfig") return flushStatus.load();
      return isTaskkill(cmd) ? 128 : 0;
    });
    auto path = d / (c.longName ? std::string(240, 'h') : std::string("hosts"));
    const std::string own = "127.0.0.1 localhost\n";
    testsupport::writeAll(path, own);
    if (c.removeFile) std::filesystem::remove(path);
    auto m = std::make_unique<focus::Manager>(r, processes_, images_, focus::HostsEnv{path, &r},
                                              std::chrono::milliseconds(20), registry_, focus::BlockLists::builtIn);
    ASSERT_TRUE(m->Activate("focus", {}, {})) << c.name;
    EXPECT_EQ(m->ActiveMode(), "focus") << c.name;
    // The monitor runs its passes, the overlay stays up.
    EXPECT_TRUE(eventually([&] {
      auto cmds = r.commands();
      return std::count_if(cmds.begin(), cmds.end(), isTaskkill) > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(r.overlaysEnded(), 0) << c.name;
    auto titles = toastTitles(r.commands());
    EXPECT_EQ(titles, std::vector<std::string>{"Focus Mode Activated"}) << c.name;
    auto lines = caseLog.messages();
    auto failures = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("Failed to block sites in the hosts file, trying again on every pass: ") &&
             l.find(c.logged) != std::string::npos;
    });
    EXPECT_EQ(failures, 1) << c.name << testing::PrintToString(caseLog.messages());
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("Warning: failed to keep")) << c.name << l;
    if (!c.longName) {
      if (c.linesInAtOnce) {
        EXPECT_EQ(markedLines(testsupport::readAll(path), "# tavrin-focus"), focus::FocusDomains().size()) << c.name;
      }
      // The cause goes away: the next pass puts the lines in and says so.
      if (c.removeFile) {
        ASSERT_TRUE(platform::replaceFile(path, own));
      }
      flushStatus = 0;
      EXPECT_TRUE(eventually([&] {
        return toastTitles(r.commands()) == std::vector<std::string>{"Focus Mode Activated", "Sites Blocked"};
      })) << c.name;
      EXPECT_EQ(markedLines(testsupport::readAll(path), "# tavrin-focus"), focus::FocusDomains().size()) << c.name;
      EXPECT_TRUE(testsupport::readAll(path).starts_with(own)) << c.name;
    } else {
      EXPECT_EQ(testsupport::readAll(path), own) << c.name;
    }
    ASSERT_TRUE(m->Deactivate());
    EXPECT_TRUE(eventually([&] { return r.overlaysEnded() == 1; })) << c.name;
    if (!c.longName) {
      EXPECT_EQ(testsupport::readAll(path), own) << c.name;
    }
  }
}

// Lines taken out of the file while the mode is active come back at the next pass; the user's
// lines stay as they are, and a pass that finds them all writes nothing.
TEST_F(ManagerTest, MarkedLinesThatGoAwayComeBackAtTheNextPass) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> change;  // of the file with every line in
    size_t restored;
    size_t markedAfter;  // an altered line keeps its marker, and goes with the mode
  } cases[] = {
      {"all removed, user's line added",
       [](const std::string&) { return std::string("127.0.0.1 localhost\n10.0.0.1 intranet\n"); }, 67, 67},
      {"one removed",
       [](std::string t) {
         auto line = std::string("127.0.0.1 chatgpt.com # tavrin-secure\n");
         return t.erase(t.find(line), line.size());
       },
       1, 67},
      {"one altered",
       [](std::string t) {
         auto at = t.find("127.0.0.1 old.reddit.com");
         return t.replace(at, 9, "0.0.0.0");
       },
       1, 68},
      {"one commented out", [](std::string t) { return t.insert(t.find("127.0.0.1 grok.com"), "#"); }, 1, 68},
  };
  for (const auto& c : cases) {
    testsupport::TempDir d;
    LogCapture caseLog;
    std::atomic<int> flushes{0};
    OverlayHoldingRunner r([&](const platform::Command& cmd) -> common::Result<int> {
      if (cmd.program == "ipconfig") ++flushes;
      return isTaskkill(cmd) ? 128 : 0;
    });
    testsupport::writeAll(d / "hosts", "127.0.0.1 localhost\n");
    auto m = std::make_unique<focus::Manager>(r, processes_, images_, focus::HostsEnv{d / "hosts", &r},
                                              std::chrono::milliseconds(20), registry_, focus::BlockLists::builtIn);
    ASSERT_TRUE(m->Activate("secure", {}, {}));
    ASSERT_EQ(markedLines(testsupport::readAll(d / "hosts"), "# tavrin-secure"), focus::SecureDomains().size());
    // Passes that find every line write nothing and flush nothing.
    auto written = std::filesystem::last_write_time(d / "hosts");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(std::filesystem::last_write_time(d / "hosts"), written) << c.name;
    EXPECT_EQ(flushes.load(), 1) << c.name;

    auto changed = c.change(testsupport::readAll(d / "hosts"));
    // Replaced in one step, as another program would: a pass never reads half a file.
    ASSERT_TRUE(platform::replaceFile(d / "hosts", changed));
    std::string want = "Hosts file: " + std::to_string(c.restored) + " blocked lines written back";
    EXPECT_TRUE(eventually([&] {
      auto m = caseLog.messages();
      return std::find(m.begin(), m.end(), want) != m.end();
    })) << c.name;
    auto text = testsupport::readAll(d / "hosts");
    EXPECT_EQ(markedLines(text, "# tavrin-secure"), c.markedAfter) << c.name;
    EXPECT_TRUE(text.starts_with(changed)) << c.name;  // the rest as it was, the lines after it
    EXPECT_EQ(flushes.load(), 2) << c.name;
    ASSERT_TRUE(m->Deactivate());
    auto after = testsupport::readAll(d / "hosts");
    EXPECT_EQ(after.find("tavrin-"), std::string::npos) << c.name;
    EXPECT_TRUE(after.starts_with("127.0.0.1 localhost\n")) << c.name << after;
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
  auto m = std::make_unique<focus::Manager>(r, processes_, images_, focus::HostsEnv{hostsPath(), &r},
                                            std::chrono::milliseconds(20), registry_, focus::BlockLists::builtIn);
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

// Another program that changes the hosts file between every read and replace makes each removal
// fail, as a file that cannot be replaced now would; the test lifts it when it likes. With
// `sparing` set, what the test's own thread does goes through. On Windows the read holds other
// writers off, so there the other program holds the file open instead, sharing reading alone,
// which keeps that replace (and a rewrite in place) from working.
struct ChangingHostsFile {
  std::filesystem::path path;
  std::atomic<bool> changing{false};
  std::atomic<bool> sparing{false};
  const std::thread::id tester = std::this_thread::get_id();
#ifdef _WIN32
  std::mutex mu;  // guards blocker
  platform::win::ScopedHandle blocker;
#endif
  focus::HostsEnv env(platform::ProcessRunner* runner) {
    return {path, runner, [this] {
#ifdef _WIN32
              std::lock_guard lock(mu);
              blocker.reset();
#endif
              if (!changing || (sparing && std::this_thread::get_id() == tester)) return;
#ifdef _WIN32
              blocker.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
#else
              // The same bytes, written again: only the file's stamp changes.
              auto text = testsupport::readAll(path);
              testsupport::writeAll(path, text + " ");
              testsupport::writeAll(path, text);
#endif
            }};
  }
};

// Once armed, the next value written first clears `flag`.
class WatchedRegistry : public testsupport::MemoryRegistry {
 public:
  explicit WatchedRegistry(std::atomic<bool>& flag) : flag_(flag) {}
  std::atomic<bool> armed{false};
  common::Result<void> setValue(const std::string& key, const std::string& name,
                                const platform::RegistryData& data) override {
    if (armed.exchange(false)) flag_ = false;
    return MemoryRegistry::setValue(key, name, data);
  }

 private:
  std::atomic<bool>& flag_;
};

bool logged(const LogCapture& log, const std::string& line) {
  auto m = log.messages();
  return std::find(m.begin(), m.end(), line) != m.end();
}

// Hosts lines and browser policies that a deactivation could not remove go on a later pass of
// the manager's retry, once the cause has gone; the deactivation itself goes on as before.
TEST_F(ManagerTest, LeftoversOfAFailedDeactivationGoOnALaterPass) {
  struct Case {
    const char* name;
    bool hostsFail, policiesFail;
  } cases[] = {
      {"hosts file", true, false},
      {"browser policies", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir d;
    LogCapture caseLog;
    testsupport::MemoryRegistry reg;
    ChangingHostsFile file{d / "hosts"};
    testsupport::writeAll(file.path, "127.0.0.1 localhost\n");
    OverlayHoldingRunner r(
        [](const platform::Command& cmd) -> common::Result<int> { return isTaskkill(cmd) ? 128 : 0; });
    auto m = std::make_unique<focus::Manager>(r, processes_, images_, file.env(&r), std::chrono::milliseconds(20), reg,
                                              focus::BlockLists::builtIn);
    ASSERT_TRUE(m->Activate("secure", {}, {}));
    const auto policies = reg.dump();
    ASSERT_FALSE(policies.empty());
    file.changing = c.hostsFail;
    if (c.policiesFail) reg.refuseBelow("SOFTWARE\\Policies");
    ASSERT_TRUE(m->Deactivate());
    EXPECT_EQ(m->ActiveMode(), "none") << c.name;
    EXPECT_EQ(toastTitles(r.commands()).back(), "Sites Unblocked") << c.name;
    EXPECT_EQ(markedLines(testsupport::readAll(file.path), "# tavrin-secure"),
              c.hostsFail ? focus::SecureDomains().size() : size_t{0})
        << c.name;
    EXPECT_EQ(reg.dump() == policies, c.policiesFail) << c.name;
    auto msgs = caseLog.messages();
    auto warned = [&](const std::string& start) {
      return std::ranges::any_of(msgs, [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_EQ(warned("Warning: failed to clean hosts file: "), c.hostsFail) << c.name;
    EXPECT_EQ(warned("Warning: failed to remove browser policies: "), c.policiesFail) << c.name;

    // The cause goes away: a later pass removes what was left, and says so.
    file.changing = false;
    reg.refuseBelow("");
    if (c.hostsFail) {
      EXPECT_TRUE(eventually([&] { return logged(caseLog, "Hosts file cleaned on a later try"); })) << c.name;
    }
    if (c.policiesFail) {
      EXPECT_TRUE(eventually([&] { return logged(caseLog, "Browser policies removed on a later try"); })) << c.name;
    }
    EXPECT_EQ(testsupport::readAll(file.path), "127.0.0.1 localhost\n") << c.name;
    EXPECT_TRUE(reg.dump().empty()) << c.name << testing::PrintToString(reg.dump());
  }
}

// A new activation stops the retry of the last deactivation's leftovers before it writes
// anything, so no late pass takes its lines out; destroying the manager ends a retry still running.
TEST_F(ManagerTest, ANewActivationStopsTheRetryOfTheLastOnesLeftovers) {
  ChangingHostsFile file{hostsPath()};
  std::atomic<int> kills{0};
  OverlayHoldingRunner r([&](const platform::Command& cmd) -> common::Result<int> {
    if (!isTaskkill(cmd)) return 0;
    ++kills;
    return 128;
  });
  WatchedRegistry reg(file.changing);
  auto m = std::make_unique<focus::Manager>(r, processes_, images_, file.env(&r), std::chrono::milliseconds(20), reg,
                                            focus::BlockLists::builtIn);
  ASSERT_TRUE(m->Activate("focus", {}, {}));
  file.changing = true;
  ASSERT_TRUE(m->Deactivate());
  ASSERT_EQ(markedLines(hosts(), "# tavrin-focus"), focus::FocusDomains().size());
  // The retry keeps failing until the new activation is under way (its policies are written
  // after its lines); from then on a retry that still ran would take the lines out.
  file.sparing = true;
  reg.armed = true;
  ASSERT_TRUE(m->Activate("secure", {}, {}));
  ASSERT_FALSE(reg.armed);
  ASSERT_EQ(markedLines(hosts(), "# tavrin-secure"), focus::SecureDomains().size());
  // Many retry periods later, every monitor pass has found the new lines where they were.
  const int passes = 20;
  const int from = kills.load();
  ASSERT_TRUE(eventually([&] { return kills.load() >= from + passes * 17; }));
  EXPECT_EQ(markedLines(hosts(), "# tavrin-secure"), focus::SecureDomains().size());
  EXPECT_EQ(markedLines(hosts(), "# tavrin-focus"), focus::FocusDomains().size());
  EXPECT_FALSE(logged(log_, "Hosts file cleaned on a later try"));
  for (const auto& l : log_.messages()) EXPECT_FALSE(l.ends_with("blocked lines written back")) << l;

  // A retry that still runs ends with the manager.
  file.sparing = false;
  file.changing = true;
  ASSERT_TRUE(m->Deactivate());
  m.reset();
  EXPECT_EQ(markedLines(hosts(), "# tavrin-focus") + markedLines(hosts(), "# tavrin-secure"),
            focus::FocusDomains().size() + focus::SecureDomains().size());
}

TEST_F(ManagerTest, DestroyingAnActiveManagerEndsItsTasks) {
  ASSERT_TRUE(manager_->Activate("focus", {}, {}));
  ASSERT_TRUE(eventually([&] { return count(isOverlay) == 1; }));
  manager_.reset();  // must neither hang on the overlay nor leave threads behind
  EXPECT_EQ(runner_.overlaysEnded(), 1);
}

}  // namespace
