// The session poller against the backend double and a real mode manager (recorded programs,
// a temporary hosts file).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "focus/focus_support.h"
#include "focus/manager.h"
#include "platform/file.h"
#include "support/backend_double.h"
#include "support/memory_registry.h"
#include "support/support.h"
#include "sync/client.h"
#include "sync/poller.h"
#include "sync/poller_internal.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using focustest::eventually;
using tavrin::sync::Client;
using tavrin::sync::Poller;
using testsupport::BackendDouble;
using testsupport::CannedResponse;
using testsupport::RecordedRequest;

const std::string ActiveKey =
    "/rest/v1/attendance_sessions?employee_id=eq.e-1&status=eq.active&order=clock_in_at.desc&limit=1";
const std::string WhitelistKey =
    "/rest/v1/businesses?id=eq.b-1&select=whitelist_domains,whitelist_apps,whitelist_domains_focus_only,"
    "whitelist_apps_focus_only&limit=1";
const std::string StatusPrefix = "/rest/v1/attendance_sessions?id=eq.";

std::string statusKey(const std::string& id) { return StatusPrefix + id + "&select=status"; }

// The request a check sent, by name: "active", "status <id>", "whitelist", "break"; else as sent.
std::string requestName(const RecordedRequest& r) {
  if (r.method == "GET" && r.target == ActiveKey) return "active";
  if (r.method == "GET" && r.target == WhitelistKey) return "whitelist";
  if (r.method == "POST" && r.target == "/rest/v1/focus_breaks") return "break";
  if (r.method == "GET" && r.target.starts_with(StatusPrefix) && r.target.ends_with("&select=status"))
    return "status " + r.target.substr(StatusPrefix.size(), r.target.size() - StatusPrefix.size() - 14);
  return r.method + " " + r.target;
}

// A poller of employee "e-1" with everything it talks to. Members are destroyed in reverse:
// the poller first, then the manager (whose monitors may still reach the client), then the backend.
// Always on the heap: TSan forgets the mutexes of freed memory, not those of a reused stack slot,
// and would see a lock-order cycle between two rigs that lived at the same address.
struct Rig {
  struct Options {
    std::string businessID = "b-1";
    bool hostsFile = true;
    std::chrono::steady_clock::duration interval = 1h;
    std::chrono::steady_clock::duration monitorPeriod = 1h;  // only each monitor's first pass
  };

  Rig() : Rig(Options{}) {}
  explicit Rig(Options o)
      : manager(runner, focus::HostsEnv{dir / "hosts", &runner}, o.monitorPeriod, registry, focus::BlockLists::builtIn),
        poller(std::make_unique<Poller>(client, "e-1", o.businessID, manager, o.interval,
                                        [this](const std::vector<std::string>& ids) { return resolve(ids); })) {
    if (o.hostsFile) testsupport::writeAll(hosts(), "127.0.0.1 localhost\n");
  }

  std::filesystem::path hosts() const { return dir / "hosts"; }

  void activeSession(const std::string& id, const std::string& mode) {
    nlohmann::json row = {{"id", id},
                          {"employee_id", "e-1"},
                          {"clock_in_at", "2026-12-15T09:05:03Z"},
                          {"clock_out_at", nullptr},
                          {"status", "active"},
                          {"is_remote", true},
                          {"security_mode", mode}};
    backend.route("GET", ActiveKey, CannedResponse::json(200, nlohmann::json::array({row}).dump()));
  }
  void status(const std::string& id, const std::string& body) {
    backend.route("GET", statusKey(id), CannedResponse::json(200, body));
  }
  void whitelist(CannedResponse r) { backend.route("GET", WhitelistKey, std::move(r)); }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) out.push_back(requestName(r));
    return out;
  }
  // The poller's own log lines, without their prefix.
  std::vector<std::string> pollerLines() const {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      auto at = line.find(" poller.cpp:");
      if (at == std::string::npos) continue;
      auto msg = line.substr(line.find(": ", at) + 2);
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      out.push_back(msg);
    }
    return out;
  }
  std::vector<std::string> messagesStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
      if (m.starts_with(prefix)) out.push_back(m);
    return out;
  }
  std::vector<std::vector<std::string>> resolved() const {
    std::lock_guard lock(resolvedMu);
    return resolvedCalls;
  }
  bool taskkilled(const std::string& exe) const {
    auto cmds = runner.commands();
    return std::any_of(cmds.begin(), cmds.end(), [&](const platform::Command& c) {
      return c.program == "taskkill" && !c.args.empty() && c.args.back() == exe;
    });
  }
  size_t taskkills(const std::string& exe) const {
    auto cmds = runner.commands();
    return static_cast<size_t>(std::count_if(cmds.begin(), cmds.end(), [&](const platform::Command& c) {
      return c.program == "taskkill" && !c.args.empty() && c.args.back() == exe;
    }));
  }

  // The catalogue stand-in: "<id>.exe" for every id but those starting with "unknown".
  std::vector<std::string> resolve(const std::vector<std::string>& ids) {
    std::lock_guard lock(resolvedMu);
    resolvedCalls.push_back(ids);
    std::vector<std::string> out;
    for (const auto& id : ids)
      if (!id.starts_with("unknown")) out.push_back(id + ".exe");
    return out;
  }

  testsupport::TempDir dir;
  testsupport::LogCapture log;
  std::atomic<bool> chromeRunning{false};
  // While set, a switch's resolver flush opens `flushReached` and waits for `holdFlush`.
  std::atomic<focustest::Gate*> flushReached{nullptr};
  std::atomic<focustest::Gate*> holdFlush{nullptr};
  // taskkill finds nothing to end (128), except chrome.exe while chromeRunning is set.
  testsupport::RecordingRunner runner{[this](const platform::Command& c) -> common::Result<int> {
    if (c.program == "ipconfig") {
      if (auto* reached = flushReached.load()) reached->open();
      if (auto* hold = holdFlush.load()) hold->wait();
    }
    if (c.program != "taskkill") return 0;
    return chromeRunning.load() && c.args.back() == "chrome.exe" ? 0 : focus::TaskkillNoSuchProcess;
  }};
  BackendDouble backend;
  Client client{"tok-1", {.backend = {backend.baseUrl(), "k-anon"}, .http = platform::newHttpClient(10s)}};
  testsupport::MemoryRegistry registry;
  focus::Manager manager;
  mutable std::mutex resolvedMu;  // guards resolvedCalls
  std::vector<std::vector<std::string>> resolvedCalls;
  std::unique_ptr<Poller> poller;
};

// A wanted log line ending in '*' matches any line that starts with the text before it.
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name << "\n" << testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with("*"))
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << name << ": " << got[i];
    else
      EXPECT_EQ(got[i], want[i]) << name;
  }
}

const char* const FilledWhitelist =
    R"([{"whitelist_domains":["reddit.com","x.com"],"whitelist_apps":["chrome","slack"],)"
    R"("whitelist_domains_focus_only":["reddit.com","youtube.com"],"whitelist_apps_focus_only":["firefox"]}])";

TEST(Poller, Transitions) {
  struct Case {
    const char* name;
    const char* trackedMode;  // null: the check starts Idle; else Tracking "att-1" of that mode
    std::function<void(Rig&)> script;
    std::vector<std::string> requests;  // sent by the check
    std::vector<std::string> lines;     // the poller's log lines of the check
    std::string modeAfter;
    bool trackingAfter;
    std::string shownAfter;  // the published attendance's id; empty: none (clocked out)
  } cases[] = {
      {"idle, read fails",
       nullptr,
       [](Rig& r) { r.backend.route("GET", ActiveKey, CannedResponse::json(500, "boom")); },
       {"active"},
       {"Poll error (active attendance): get attendance failed (500): boom"},
       "none",
       false,
       ""},
      {"idle, no active session",
       nullptr,
       [](Rig& r) {
         r.backend.route("GET", ActiveKey, {200, "[]"});
       },
       {"active"},
       {},
       "none",
       false,
       ""},
      {"idle, mode empty",
       nullptr,
       [](Rig& r) { r.activeSession("att-1", ""); },
       {"active"},
       {},
       "none",
       true,
       "att-1"},
      {"idle, mode none",
       nullptr,
       [](Rig& r) { r.activeSession("att-1", "none"); },
       {"active"},
       {},
       "none",
       true,
       "att-1"},
      {"idle, focus activated",
       nullptr,
       [](Rig& r) {
         r.activeSession("att-1", "focus");
         r.whitelist({200, "[]"});
       },
       {"active", "whitelist"},
       {"Active attendance session detected: att-1 (mode: focus)"},
       "focus",
       true,
       "att-1"},
      {"idle, another word passed on",
       nullptr,
       [](Rig& r) {
         r.activeSession("att-1", "Focus");
         r.whitelist({200, FilledWhitelist});
       },
       {"active", "whitelist"},
       {"Active attendance session detected: att-1 (mode: Focus)"},
       "Focus",
       true,
       "att-1"},
      // The overlay and the monitor enforce the mode while the hosts file cannot be changed.
      {"idle, hosts file missing",
       nullptr,
       [](Rig& r) {
         r.activeSession("att-1", "secure");
         r.whitelist({200, "[]"});
         std::filesystem::remove(r.hosts());
       },
       {"active", "whitelist"},
       {"Active attendance session detected: att-1 (mode: secure)"},
       "secure",
       true,
       "att-1"},
      {"tracking, read fails",
       "focus",
       [](Rig& r) {
         r.backend.route("GET", statusKey("att-1"), {500, "boom"});
       },
       {"status att-1"},
       {"Poll error (status check): get attendance status failed (500): boom"},
       "focus",
       true,
       "att-1"},
      {"tracking, still active",
       "focus",
       [](Rig& r) { r.status("att-1", R"([{"status":"active"}])"); },
       {"status att-1"},
       {},
       "focus",
       true,
       "att-1"},
      {"tracking, completed",
       "focus",
       [](Rig& r) { r.status("att-1", R"([{"status":"completed"}])"); },
       {"status att-1"},
       {R"(Attendance session att-1 released by admin (status="completed"))"},
       "none",
       false,
       ""},
      {"tracking, compared exactly",
       "secure",
       [](Rig& r) { r.status("att-1", R"([{"status":"Active"}])"); },
       {"status att-1"},
       {R"(Attendance session att-1 released by admin (status="Active"))"},
       "none",
       false,
       ""},
      {"tracking, row gone",
       "focus",
       [](Rig& r) { r.status("att-1", "[]"); },
       {"status att-1"},
       {R"(Attendance session att-1 released by admin (status=""))"},
       "none",
       false,
       ""},
      {"tracking, status quoted",
       "focus",
       [](Rig& r) { r.status("att-1", R"([{"status":"on \"hold\"\\\n"}])"); },
       {"status att-1"},
       {R"(Attendance session att-1 released by admin (status="on \"hold\"\\\n"))"},
       "none",
       false,
       ""},
      // A mode switched on meanwhile is lifted all the same.
      {"tracking mode none, released",
       "none",
       [](Rig& r) {
         ASSERT_TRUE(r.manager.Activate("secure", {}, {}));
         r.status("att-1", R"([{"status":"completed"}])");
       },
       {"status att-1"},
       {R"(Attendance session att-1 released by admin (status="completed"))"},
       "none",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<Rig>();
    Rig& rig = *owned;
    if (c.trackedMode) {
      rig.activeSession("att-1", c.trackedMode);
      rig.whitelist({200, "[]"});
      sync::PollerInternals::check(*rig.poller);
      ASSERT_EQ(rig.manager.ActiveMode(), c.trackedMode);
      rig.backend.clearRequests();
    }
    auto linesBefore = rig.pollerLines().size();
    c.script(rig);
    sync::PollerInternals::check(*rig.poller);

    EXPECT_EQ(rig.requests(), c.requests);
    auto lines = rig.pollerLines();
    expectLines(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()), c.lines, c.name);
    EXPECT_EQ(rig.manager.ActiveMode(), c.modeAfter);
    const auto shown = rig.poller->attendance();
    EXPECT_EQ(shown ? shown->ID : "", c.shownAfter);

    // The next check shows the state: a tracked session is asked for its status alone.
    rig.backend.clearRequests();
    sync::PollerInternals::check(*rig.poller);
    auto next = rig.requests();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), c.trackingAfter ? "status att-1" : "active");
  }
}

// The agent's own action is shown at once; a check that read the backend before it does not put
// the older reading back, and the check after it publishes again.
TEST(Poller, NotedAttendanceWinsOverACheckUnderWay) {
  auto owned = std::make_unique<Rig>();
  Rig& rig = *owned;
  rig.activeSession("att-1", "");
  sync::PollerInternals::check(*rig.poller);
  ASSERT_TRUE(rig.poller->attendance());
  EXPECT_EQ(rig.poller->attendance()->ClockInAt, "2026-12-15T09:05:03Z");

  rig.poller->noteAttendance(std::nullopt);
  EXPECT_FALSE(rig.poller->attendance());
  auto slowAnswer = CannedResponse::json(200, R"([{"status":"active"}])");
  slowAnswer.delay = 300ms;
  rig.backend.route("GET", statusKey("att-1"), slowAnswer);
  rig.backend.clearRequests();
  std::thread slow([&] { sync::PollerInternals::check(*rig.poller); });
  ASSERT_TRUE(eventually([&] { return !rig.requests().empty(); }));
  const tavrin::sync::AttendanceSession mine{.ID = "att-2", .Status = "active"};
  rig.poller->noteAttendance(mine);
  slow.join();
  EXPECT_EQ(rig.poller->attendance(), mine);

  rig.status("att-1", R"([{"status":"completed"}])");
  sync::PollerInternals::check(*rig.poller);
  EXPECT_FALSE(rig.poller->attendance());
}

TEST(Poller, AllowListsByMode) {
  struct Case {
    const char* name;
    std::string businessID;
    std::string mode;
    std::optional<CannedResponse> whitelist;
    std::vector<std::string> requests;
    std::vector<std::vector<std::string>> resolved;  // the catalogue's calls
    std::vector<std::string> lines;
    std::string activating;
    std::vector<std::string> unblocked, blocked;  // host names, in the hosts file or not
    std::vector<std::string> spared;              // executables the monitor leaves alone
  } cases[] = {
      {"focus joins both lists",
       "b-1",
       "focus",
       CannedResponse{200, FilledWhitelist},
       {"active", "whitelist"},
       {{"chrome", "slack", "firefox"}},
       {"Active attendance session detected: att-1 (mode: focus)",
        "Whitelist for focus mode: 4 domains, 3 apps (3 processes)"},
       "Activating focus mode (whitelist: 4 domains, 3 apps)",
       {"reddit.com", "www.reddit.com", "x.com", "youtube.com"},
       {"facebook.com"},
       {"chrome.exe", "firefox.exe"}},
      {"secure ignores the focus-only lists",
       "b-1",
       "secure",
       CannedResponse{200, FilledWhitelist},
       {"active", "whitelist"},
       {{"chrome", "slack"}},
       {"Active attendance session detected: att-1 (mode: secure)",
        "Whitelist for secure mode: 2 domains, 2 apps (2 processes)"},
       "Activating secure mode (whitelist: 2 domains, 2 apps)",
       {"reddit.com", "x.com"},
       {"youtube.com", "google.com"},
       {"chrome.exe"}},
      {"another word allows nothing",
       "b-1",
       "strict",
       CannedResponse{200, FilledWhitelist},
       {"active", "whitelist"},
       {{}},
       {"Active attendance session detected: att-1 (mode: strict)"},
       "Activating strict mode (whitelist: 0 domains, 0 apps)",
       {},
       {},
       {}},
      {"apps the catalogue does not know",
       "b-1",
       "focus",
       CannedResponse{200, R"([{"whitelist_apps":["unknown-app"],"whitelist_domains":null}])"},
       {"active", "whitelist"},
       {{"unknown-app"}},
       {"Active attendance session detected: att-1 (mode: focus)",
        "Whitelist for focus mode: 0 domains, 1 apps (0 processes)"},
       "Activating focus mode (whitelist: 0 domains, 0 apps)",
       {},
       {"reddit.com"},
       {}},
      {"all lists empty",
       "b-1",
       "focus",
       CannedResponse{200, R"([{"whitelist_domains":[],"whitelist_apps":[],"whitelist_domains_focus_only":[],)"
                           R"("whitelist_apps_focus_only":[]}])"},
       {"active", "whitelist"},
       {{}},
       {"Active attendance session detected: att-1 (mode: focus)"},
       "Activating focus mode (whitelist: 0 domains, 0 apps)",
       {},
       {"reddit.com"},
       {}},
      {"no business",
       "",
       "focus",
       std::nullopt,
       {"active"},
       {},
       {"Active attendance session detected: att-1 (mode: focus)"},
       "Activating focus mode (whitelist: 0 domains, 0 apps)",
       {},
       {"reddit.com"},
       {}},
      {"allow-list read fails",
       "b-1",
       "secure",
       CannedResponse{500, "boom"},
       {"active", "whitelist"},
       {},
       {"Active attendance session detected: att-1 (mode: secure)",
        "Warning: failed to fetch whitelist: get business whitelist failed (500): boom"},
       "Activating secure mode (whitelist: 0 domains, 0 apps)",
       {},
       {"reddit.com"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<Rig>(Rig::Options{.businessID = c.businessID});
    Rig& rig = *owned;
    rig.activeSession("att-1", c.mode);
    if (c.whitelist) rig.whitelist(*c.whitelist);
    sync::PollerInternals::check(*rig.poller);

    EXPECT_EQ(rig.manager.ActiveMode(), c.mode);
    EXPECT_EQ(rig.requests(), c.requests);
    EXPECT_EQ(rig.resolved(), c.resolved);
    expectLines(rig.pollerLines(), c.lines, c.name);
    EXPECT_EQ(rig.messagesStarting("Activating "), std::vector<std::string>{c.activating});

    auto hosts = testsupport::readAll(rig.hosts());
    auto blockedHere = [&](const std::string& name) {
      return hosts.find("127.0.0.1 " + name + " #") != std::string::npos;
    };
    for (const auto& name : c.unblocked) EXPECT_FALSE(blockedHere(name)) << name;
    for (const auto& name : c.blocked) EXPECT_TRUE(blockedHere(name)) << name;
    if (c.mode == "focus" || c.mode == "secure") {
      // The monitor's first pass has gone through every listed executable once it reached the last.
      ASSERT_TRUE(eventually([&] { return rig.taskkilled("JetBrains.exe"); }));
      for (const auto& exe : c.spared) EXPECT_FALSE(rig.taskkilled(exe)) << exe;
      EXPECT_TRUE(rig.taskkilled("msedge.exe"));
    }
  }
}

// A hosts file that cannot be changed now no longer keeps the mode off: the session is tracked
// at once (no second activation), and the monitor's passes put the lines in once the file is back.
TEST(Poller, AHostsFileMissingAtActivationDoesNotKeepTheModeOff) {
  auto owned = std::make_unique<Rig>(Rig::Options{.hostsFile = false, .monitorPeriod = 10ms});
  Rig& rig = *owned;
  rig.activeSession("att-1", "focus");
  rig.whitelist({200, R"([{"whitelist_domains":["reddit.com"]}])"});
  sync::PollerInternals::check(*rig.poller);
  expectLines(rig.pollerLines(),
              {"Active attendance session detected: att-1 (mode: focus)",
               "Whitelist for focus mode: 1 domains, 0 apps (0 processes)"},
              "one check");
  EXPECT_EQ(rig.manager.ActiveMode(), "focus");
  rig.status("att-1", R"([{"status":"active"}])");
  sync::PollerInternals::check(*rig.poller);
  EXPECT_EQ(rig.requests(), (std::vector<std::string>{"active", "whitelist", "status att-1"}));

  ASSERT_TRUE(platform::replaceFile(rig.hosts(), "127.0.0.1 localhost\n"));
  EXPECT_TRUE(eventually([&] {
    auto text = testsupport::readAll(rig.hosts());
    return text.find("127.0.0.1 www.chatgpt.com # tavrin-focus\n") != std::string::npos;
  }));
  EXPECT_EQ(testsupport::readAll(rig.hosts()).find("reddit.com"), std::string::npos);
}

TEST(Poller, BypassLoggerRecordsBreaksForItsSession) {
  struct Case {
    const char* name;
    CannedResponse breakAnswer;
    std::vector<std::string> lines;  // logged by the bypass logger
  } cases[] = {
      {"recorded", {201, R"([{"id":"br-1"}])"}, {}},
      {"refused", {500, "boom"}, {"Failed to log bypass: create break failed (500): boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short monitor passes, so the logger runs again and again after the poller is gone.
    auto owned = std::make_unique<Rig>(Rig::Options{.monitorPeriod = 10ms});
    Rig& rig = *owned;
    rig.activeSession("att-7", "secure");
    rig.whitelist({200, "[]"});
    rig.backend.route("POST", "/rest/v1/focus_breaks", c.breakAnswer);
    sync::PollerInternals::check(*rig.poller);
    ASSERT_EQ(rig.manager.ActiveMode(), "secure");
    auto linesBefore = rig.pollerLines().size();
    rig.poller.reset();  // the logger holds the client and the session id, nothing of the poller

    auto passesBefore = rig.taskkills("chrome.exe");
    rig.chromeRunning = true;
    ASSERT_TRUE(eventually([&] { return rig.taskkills("chrome.exe") >= passesBefore + 3; }));
    std::vector<RecordedRequest> breaks;
    for (const auto& r : rig.backend.requests())
      if (requestName(r) == "break") breaks.push_back(r);
    ASSERT_EQ(breaks.size(), 1u) << "once per executable and activation";
    auto body = nlohmann::json::parse(breaks[0].body);
    EXPECT_EQ(body["attendance_session_id"], "att-7");
    EXPECT_EQ(body["reason"], "process_killed:chrome.exe");
    auto lines = rig.pollerLines();
    expectLines(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()), c.lines, c.name);
    ASSERT_TRUE(rig.manager.Deactivate());
  }
}

TEST(Poller, StartChecksAtOnceAndStopIsIdempotent) {
  auto owned = std::make_unique<Rig>();  // a tick an hour away: the one check is the first one
  Rig& rig = *owned;
  rig.backend.route("GET", ActiveKey, {200, "[]"});
  rig.poller->Start();
  ASSERT_TRUE(rig.backend.waitForRequests(1, 60s));
  rig.poller->Stop();
  rig.poller->Stop();
  rig.poller.reset();
  EXPECT_EQ(rig.requests(), std::vector<std::string>{"active"});
  EXPECT_EQ(rig.messagesStarting("Starting focus session poller").size(), 1u);
}

TEST(Poller, StartedPollerKeepsTickingAndStops) {
  auto owned = std::make_unique<Rig>(Rig::Options{.interval = 5ms});
  Rig& rig = *owned;
  rig.backend.route("GET", ActiveKey, {200, "[]"});
  rig.poller->Start();
  ASSERT_TRUE(rig.backend.waitForRequests(3, 60s));
  rig.poller->Stop();
  // The join is waited for with a bound, on a thread of its own: a Stop that never reaches the
  // task fails here instead of hanging the run.
  std::promise<void> joined;
  auto done = joined.get_future();
  std::thread joiner([&rig, &joined] {
    rig.poller.reset();  // waits for the task
    joined.set_value();
  });
  if (done.wait_for(30s) != std::future_status::ready) {
    joiner.detach();
    (void)owned.release();  // still in use by the stuck join
    FAIL() << "the poll task did not end after Stop";
  }
  joiner.join();
}

// A check asked for runs on the poll task at once, an hour before its tick; asks during a check
// under way give one more check after it.
TEST(Poller, CheckNowChecksAtOnceOnThePollTask) {
  auto owned = std::make_unique<Rig>();
  Rig& rig = *owned;
  rig.backend.route("GET", ActiveKey, {200, "[]"});
  focustest::Gate reached, release;
  std::atomic<int> seen{0};
  rig.backend.setHandler([&](const RecordedRequest&) -> std::optional<CannedResponse> {
    if (++seen == 2) {
      reached.open();
      release.wait();
    }
    return std::nullopt;
  });
  rig.poller->Start();
  ASSERT_TRUE(rig.backend.waitForRequests(1, 60s));
  rig.poller->CheckNow();
  reached.wait();
  rig.poller->CheckNow();
  rig.poller->CheckNow();
  release.open();
  ASSERT_TRUE(rig.backend.waitForRequests(3, 60s));
  rig.poller.reset();
  EXPECT_EQ(rig.requests(), (std::vector<std::string>{"active", "active", "active"}));
}

TEST(Poller, CheckRunningAtStopSwitchesNothingOn) {
  auto owned = std::make_unique<Rig>();
  Rig& rig = *owned;
  rig.activeSession("att-1", "focus");
  rig.whitelist({200, "[]"});
  focustest::Gate reached, release;
  rig.backend.setHandler([&](const RecordedRequest& r) -> std::optional<CannedResponse> {
    if (r.target == WhitelistKey) {
      reached.open();
      release.wait();
    }
    return std::nullopt;
  });
  rig.poller->Start();
  reached.wait();
  rig.poller->Stop();
  release.open();
  rig.poller.reset();

  EXPECT_EQ(rig.manager.ActiveMode(), "none");
  EXPECT_TRUE(rig.messagesStarting("Activating ").empty());
  EXPECT_EQ(rig.requests(), (std::vector<std::string>{"active", "whitelist"}));
}

// Clock Out and Take a Break tell the poller that the session is over for it, whether or not a
// check has read it yet: a check held between its read and its switch must not switch the mode on
// when it goes on; a later check that still finds the session active (a break keeps it so) must
// neither log it nor read the allow-lists again; and once the backend ends it, the employee's next
// session is switched on as usual.
TEST(Poller, ReleasedSessionIsNeverSwitchedOnNorReadAgain) {
  const struct Case {
    const char* name;
    bool duringCheck;  // released while a check is held at its allow-list read; else before any check
  } cases[] = {{"released during a check", true}, {"released before any check", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<Rig>();
    Rig& rig = *owned;
    rig.activeSession("att-1", "secure");
    rig.whitelist({200, "[]"});
    if (c.duringCheck) {
      focustest::Gate reached, release;
      std::atomic<bool> holding{true};
      rig.backend.setHandler([&](const RecordedRequest& r) -> std::optional<CannedResponse> {
        if (r.target == WhitelistKey && holding.load()) {
          reached.open();
          release.wait();
        }
        return std::nullopt;
      });
      std::thread checker([&] { sync::PollerInternals::check(*rig.poller); });
      reached.wait();
      rig.poller->Release("att-1");
      holding = false;
      release.open();
      checker.join();
      rig.backend.setHandler({});
    } else {
      rig.poller->Release("att-1");
    }
    EXPECT_EQ(rig.manager.ActiveMode(), "none");
    const auto linesBefore = rig.pollerLines().size();
    rig.backend.clearRequests();

    // Later polls while the backend still has the session active: one read each, nothing else.
    for (int poll = 0; poll < 3; ++poll) sync::PollerInternals::check(*rig.poller);
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"active", "active", "active"}));
    EXPECT_EQ(rig.pollerLines().size(), linesBefore) << testing::PrintToString(rig.pollerLines());
    EXPECT_EQ(rig.manager.ActiveMode(), "none");
    EXPECT_TRUE(rig.messagesStarting("Activating ").empty());
    EXPECT_EQ(testsupport::readAll(rig.hosts()), "127.0.0.1 localhost\n");

    // The backend ends it (status no longer active): nothing to read; the next session is switched on.
    rig.backend.route("GET", ActiveKey, CannedResponse::json(200, "[]"));
    sync::PollerInternals::check(*rig.poller);
    EXPECT_EQ(rig.manager.ActiveMode(), "none");
    rig.activeSession("att-2", "secure");
    sync::PollerInternals::check(*rig.poller);
    EXPECT_EQ(rig.manager.ActiveMode(), "secure");
    EXPECT_EQ(rig.messagesStarting("Active attendance session detected: att-2").size(), 1u);
    ASSERT_TRUE(rig.manager.Deactivate());
  }
}

// On exit the tray stops the poller and then lifts the mode: Stop must wait out a switch that is
// already under way, or the switch lands after the deactivation and its lines stay behind.
TEST(Poller, StopWaitsOutASwitchUnderWay) {
  auto owned = std::make_unique<Rig>();
  Rig& rig = *owned;
  rig.activeSession("att-1", "focus");
  rig.whitelist({200, "[]"});
  focustest::Gate reached, release;
  rig.flushReached = &reached;
  rig.holdFlush = &release;
  rig.poller->Start();
  reached.wait();

  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    rig.poller->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());
  release.open();
  stopper.join();
  ASSERT_TRUE(rig.manager.Deactivate());
  rig.poller.reset();

  EXPECT_EQ(rig.manager.ActiveMode(), "none");
  EXPECT_EQ(testsupport::readAll(rig.hosts()), "127.0.0.1 localhost\n");
}

}  // namespace
