// The session's watch of the attendance against the backend double and a real mode manager
// (recorded programs, a temporary hosts file), checks stepped by hand.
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
#include "platform/websocket.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "support/backend_double.h"
#include "support/memory_registry.h"
#include "support/realtime_double.h"
#include "support/support.h"
#include "sync/client.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using focustest::eventually;
using tavrin::session::Session;
using tavrin::session::SessionInternals;
using tavrin::sync::Client;
using testsupport::BackendDouble;
using testsupport::CannedResponse;
using testsupport::RealtimeDouble;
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

// A session of employee "e-1" with everything it talks to. Members are destroyed in reverse:
// the session first, then the manager (whose monitors may still reach the client), then the backend.
// Always on the heap: TSan forgets the mutexes of freed memory, not those of a reused stack slot,
// and would see a lock-order cycle between two rigs that lived at the same address.
struct Rig {
  struct Options {
    std::string businessID = "b-1";
    bool hostsFile = true;
    std::chrono::steady_clock::duration interval = 1h;
    std::chrono::steady_clock::duration monitorPeriod = 1h;  // only each monitor's first pass
    std::chrono::steady_clock::duration joinedInterval = 1h;
    bool channel = false;  // joins the realtime double's channel
  };

  Rig() : Rig(Options{}) {}
  explicit Rig(Options o)
      : manager(runner, processes, images, focus::HostsEnv{dir / "hosts", &runner}, o.monitorPeriod, registry,
                focus::BlockLists::builtIn),
        businessID(o.businessID),
        session(std::make_unique<Session>(
            session::Options{.client = &client,
                             .manager = &manager,
                             .resolve = [this](const std::vector<std::string>& ids) { return resolve(ids); },
                             .refresh = [this] { return refreshed(); },
                             .pollInterval = o.interval,
                             .joinedPollInterval = o.channel ? o.joinedInterval : o.interval,
                             .connector = o.channel ? connector.get() : nullptr,
                             .backend = {realtime.baseUrl(), "k-anon"},
                             .channelTimings = {.rejoinWaits = {10ms}}})) {
    if (o.hostsFile) testsupport::writeAll(hosts(), "127.0.0.1 localhost\n");
  }

  std::filesystem::path hosts() const { return dir / "hosts"; }
  // One check on the calling thread.
  void check() { SessionInternals::check(*session, "e-1", businessID); }
  void start() { session->Start("e-1", businessID); }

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
  // The session's own log lines, without their prefix.
  std::vector<std::string> sessionLines() const {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      auto at = line.find(" session.cpp:");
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

  // The renewal the session hands the client: "tok-2", "tok-3", ...
  common::Result<std::string> refreshed() { return "tok-" + std::to_string(++refreshes + 1); }

  testsupport::TempDir dir;
  testsupport::LogCapture log;
  std::atomic<int> refreshes{0};
  RealtimeDouble realtime;
  std::unique_ptr<platform::WebSocketConnector> connector = platform::newWebSocketConnector();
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
  testsupport::RecordingProcessList processes;  // no look: every listed name is tried
  testsupport::ImageTable images;
  testsupport::MemoryRegistry registry;
  focus::Manager manager;
  mutable std::mutex resolvedMu;  // guards resolvedCalls
  std::vector<std::vector<std::string>> resolvedCalls;
  const std::string businessID;
  std::unique_ptr<Session> session;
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

TEST(SessionWatch, Transitions) {
  struct Case {
    const char* name;
    const char* trackedMode;  // null: the check starts Idle; else Tracking "att-1" of that mode
    std::function<void(Rig&)> script;
    std::vector<std::string> requests;  // sent by the check
    std::vector<std::string> lines;     // the session's log lines of the check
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
      rig.check();
      ASSERT_EQ(rig.manager.ActiveMode(), c.trackedMode);
      rig.backend.clearRequests();
    }
    auto linesBefore = rig.sessionLines().size();
    c.script(rig);
    rig.check();

    EXPECT_EQ(rig.requests(), c.requests);
    auto lines = rig.sessionLines();
    expectLines(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()), c.lines, c.name);
    EXPECT_EQ(rig.manager.ActiveMode(), c.modeAfter);
    const auto shown = rig.session->attendance();
    EXPECT_EQ(shown ? shown->ID : "", c.shownAfter);

    // The next check shows the state: a tracked session is asked for its status alone.
    rig.backend.clearRequests();
    rig.check();
    auto next = rig.requests();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), c.trackingAfter ? "status att-1" : "active");
  }
}

// The agent's own action is shown at once; a check that read the backend before it does not put
// the older reading back, and the check after it publishes again.
TEST(SessionWatch, NotedAttendanceWinsOverACheckUnderWay) {
  auto owned = std::make_unique<Rig>();
  Rig& rig = *owned;
  rig.activeSession("att-1", "");
  rig.check();
  ASSERT_TRUE(rig.session->attendance());
  EXPECT_EQ(rig.session->attendance()->ClockInAt, "2026-12-15T09:05:03Z");

  SessionInternals::note(*rig.session, std::nullopt);
  EXPECT_FALSE(rig.session->attendance());
  auto slowAnswer = CannedResponse::json(200, R"([{"status":"active"}])");
  slowAnswer.delay = 300ms;
  rig.backend.route("GET", statusKey("att-1"), slowAnswer);
  rig.backend.clearRequests();
  std::thread slow([&] { rig.check(); });
  ASSERT_TRUE(eventually([&] { return !rig.requests().empty(); }));
  const tavrin::sync::AttendanceSession mine{.ID = "att-2", .Status = "active"};
  SessionInternals::note(*rig.session, mine);
  slow.join();
  EXPECT_EQ(rig.session->attendance(), mine);

  rig.status("att-1", R"([{"status":"completed"}])");
  rig.check();
  EXPECT_FALSE(rig.session->attendance());
}

TEST(SessionWatch, AllowListsByMode) {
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
    rig.check();

    EXPECT_EQ(rig.manager.ActiveMode(), c.mode);
    EXPECT_EQ(rig.requests(), c.requests);
    EXPECT_EQ(rig.resolved(), c.resolved);
    expectLines(rig.sessionLines(), c.lines, c.name);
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
TEST(SessionWatch, AHostsFileMissingAtActivationDoesNotKeepTheModeOff) {
  auto owned = std::make_unique<Rig>(Rig::Options{.hostsFile = false, .monitorPeriod = 10ms});
  Rig& rig = *owned;
  rig.activeSession("att-1", "focus");
  rig.whitelist({200, R"([{"whitelist_domains":["reddit.com"]}])"});
  rig.check();
  expectLines(rig.sessionLines(),
              {"Active attendance session detected: att-1 (mode: focus)",
               "Whitelist for focus mode: 1 domains, 0 apps (0 processes)"},
              "one check");
  EXPECT_EQ(rig.manager.ActiveMode(), "focus");
  rig.status("att-1", R"([{"status":"active"}])");
  rig.check();
  EXPECT_EQ(rig.requests(), (std::vector<std::string>{"active", "whitelist", "status att-1"}));

  ASSERT_TRUE(platform::replaceFile(rig.hosts(), "127.0.0.1 localhost\n"));
  EXPECT_TRUE(eventually([&] {
    auto text = testsupport::readAll(rig.hosts());
    return text.find("127.0.0.1 www.chatgpt.com # tavrin-focus\n") != std::string::npos;
  }));
  EXPECT_EQ(testsupport::readAll(rig.hosts()).find("reddit.com"), std::string::npos);
}

TEST(SessionWatch, BypassLoggerRecordsBreaksForItsSession) {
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
    // Short monitor passes, so the logger runs again and again after the session is gone.
    auto owned = std::make_unique<Rig>(Rig::Options{.monitorPeriod = 10ms});
    Rig& rig = *owned;
    rig.activeSession("att-7", "secure");
    rig.whitelist({200, "[]"});
    rig.backend.route("POST", "/rest/v1/focus_breaks", c.breakAnswer);
    rig.check();
    ASSERT_EQ(rig.manager.ActiveMode(), "secure");
    auto linesBefore = rig.sessionLines().size();
    rig.session.reset();  // the logger holds the client and the session id, nothing of the Session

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
    auto lines = rig.sessionLines();
    expectLines(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()), c.lines, c.name);
    ASSERT_TRUE(rig.manager.Deactivate());
  }
}

TEST(SessionWatch, StartChecksAtOnceAndStopIsIdempotent) {
  auto owned = std::make_unique<Rig>();  // a tick an hour away: the one check is the first one
  Rig& rig = *owned;
  rig.backend.route("GET", ActiveKey, {200, "[]"});
  rig.start();
  ASSERT_TRUE(rig.backend.waitForRequests(1, 60s));
  rig.session->Stop();
  rig.session->Stop();
  rig.session.reset();
  EXPECT_EQ(rig.requests(), std::vector<std::string>{"active"});
  EXPECT_EQ(rig.messagesStarting("Starting focus session poller").size(), 1u);
}

// A resume from sleep or a clock-in asks for a read now, on the watch's task, not at the next poll.
TEST(SessionWatch, CheckNowReadsAtOnceAndClockedInShowsFirst) {
  auto owned = std::make_unique<Rig>();  // the next poll an hour away
  Rig& rig = *owned;
  rig.backend.route("GET", ActiveKey, {200, "[]"});
  rig.start();
  ASSERT_TRUE(rig.backend.waitForRequests(1, 60s));
  rig.session->CheckNow();
  ASSERT_TRUE(rig.backend.waitForRequests(2, 60s));

  rig.activeSession("att-1", "focus");
  rig.whitelist({200, "[]"});
  rig.session->ClockedIn({.ID = "att-1", .Status = "active", .SecurityMode = "focus"});
  EXPECT_EQ(rig.session->attendance()->ID, "att-1");  // shown before any read
  ASSERT_TRUE(eventually([&] { return rig.manager.ActiveMode() == "focus"; }));
  rig.session.reset();
  ASSERT_TRUE(rig.manager.Deactivate());
}

TEST(SessionWatch, StartedWatchKeepsPollingAndStops) {
  auto owned = std::make_unique<Rig>(Rig::Options{.interval = 5ms});
  Rig& rig = *owned;
  rig.backend.route("GET", ActiveKey, {200, "[]"});
  rig.start();
  ASSERT_TRUE(rig.backend.waitForRequests(3, 60s));
  rig.session->Stop();
  // The join is waited for with a bound, on a thread of its own: a Stop that never reaches the
  // task fails here instead of hanging the run.
  std::promise<void> joined;
  auto done = joined.get_future();
  std::thread joiner([&rig, &joined] {
    rig.session.reset();  // waits for the task
    joined.set_value();
  });
  if (done.wait_for(30s) != std::future_status::ready) {
    joiner.detach();
    (void)owned.release();  // still in use by the stuck join
    FAIL() << "the watch did not end after Stop";
  }
  joiner.join();
}

TEST(SessionWatch, CheckRunningAtStopSwitchesNothingOn) {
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
  rig.start();
  reached.wait();
  rig.session->Stop();
  release.open();
  rig.session.reset();

  EXPECT_EQ(rig.manager.ActiveMode(), "none");
  EXPECT_TRUE(rig.messagesStarting("Activating ").empty());
  EXPECT_EQ(rig.requests(), (std::vector<std::string>{"active", "whitelist"}));
}

// A break lifts the mode for the rest of the session, whether or not a check has read the session
// yet: a check held between its read and its switch must not switch the mode on when it goes on;
// later checks only ask the session's status (a break keeps it active), neither logging it nor
// reading the allow-lists again; and once the backend ends it, the employee's next session is
// switched on as usual.
TEST(SessionWatch, ReleasedSessionIsNeverSwitchedOnNorReadAgain) {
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
      std::thread checker([&] { rig.check(); });
      reached.wait();
      SessionInternals::takeBreak(*rig.session, {.ID = "att-1", .Status = "active", .SecurityMode = "secure"});
      holding = false;
      release.open();
      checker.join();
      rig.backend.setHandler({});
    } else {
      SessionInternals::takeBreak(*rig.session, {.ID = "att-1", .Status = "active", .SecurityMode = "secure"});
    }
    EXPECT_EQ(rig.manager.ActiveMode(), "none");
    const auto linesBefore = rig.sessionLines().size();
    rig.backend.clearRequests();

    // Later polls while the backend still has the session active: its status, nothing else.
    rig.status("att-1", R"([{"status":"active"}])");
    for (int poll = 0; poll < 3; ++poll) rig.check();
    EXPECT_EQ(rig.requests(), (std::vector<std::string>{"status att-1", "status att-1", "status att-1"}));
    EXPECT_EQ(rig.sessionLines().size(), linesBefore) << testing::PrintToString(rig.sessionLines());
    EXPECT_EQ(rig.manager.ActiveMode(), "none");
    EXPECT_TRUE(rig.messagesStarting("Activating ").empty());
    EXPECT_EQ(testsupport::readAll(rig.hosts()), "127.0.0.1 localhost\n");

    // The backend ends it (status no longer active): logged as before; the next session is switched on.
    rig.status("att-1", R"([{"status":"released"}])");
    rig.check();
    EXPECT_EQ(rig.manager.ActiveMode(), "none");
    EXPECT_EQ(rig.messagesStarting("Attendance session att-1 released by admin").size(), 1u);
    rig.activeSession("att-2", "secure");
    rig.check();
    EXPECT_EQ(rig.manager.ActiveMode(), "secure");
    EXPECT_EQ(rig.messagesStarting("Active attendance session detected: att-2").size(), 1u);
    ASSERT_TRUE(rig.manager.Deactivate());
  }
}

// On exit the session stops its watch and then lifts the mode: Stop must wait out a switch that is
// already under way, or the switch lands after the deactivation and its lines stay behind.
TEST(SessionWatch, StopWaitsOutASwitchUnderWay) {
  auto owned = std::make_unique<Rig>();
  Rig& rig = *owned;
  rig.activeSession("att-1", "focus");
  rig.whitelist({200, "[]"});
  focustest::Gate reached, release;
  rig.flushReached = &reached;
  rig.holdFlush = &release;
  rig.start();
  reached.wait();

  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    rig.session->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());
  release.open();
  stopper.join();
  ASSERT_TRUE(rig.manager.Deactivate());
  rig.session.reset();

  EXPECT_EQ(rig.manager.ActiveMode(), "none");
  EXPECT_EQ(testsupport::readAll(rig.hosts()), "127.0.0.1 localhost\n");
}

// The realtime channel: a change only makes the session read over REST, and what it reads
// decides; no poll comes in between (the poll is an hour away).
class SessionChannel : public ::testing::Test {
 protected:
  SessionChannel() : owned_(std::make_unique<Rig>(Rig::Options{.channel = true})), rig_(*owned_) {}

  // The ids the join was given: attendance UPDATE, attendance INSERT, business UPDATE.
  std::vector<long long> ids() const { return rig_.realtime.joinedIds(); }
  size_t reads() const {
    size_t n = 0;
    for (const auto& r : rig_.requests()) n += r == "active" || r.starts_with("status ");
    return n;
  }
  void startJoined() {
    rig_.backend.route("GET", ActiveKey, {200, "[]"});
    rig_.whitelist({200, "[]"});
    rig_.start();
    ASSERT_TRUE(rig_.realtime.waitForEvents("phx_join", 1));
    // Subscribe first, then read: a read once joined (besides the one at the start, which the
    // join may come before). Then quiet: the poll is an hour away.
    ASSERT_TRUE(eventually([&] { return reads() >= 1 && rig_.session->Live(); }));
    std::this_thread::sleep_for(100ms);
    rig_.backend.clearRequests();
  }

  std::unique_ptr<Rig> owned_;
  Rig& rig_;
};

TEST_F(SessionChannel, AClockInAndAReleaseArriveAsChangesAndAreReadBeforeTheyAct) {
  startJoined();
  rig_.activeSession("att-1", "secure");
  rig_.realtime.pushChange("attendance_sessions", "INSERT", {ids()[1]});
  ASSERT_TRUE(eventually([&] { return rig_.manager.ActiveMode() == "secure"; }));
  EXPECT_EQ(rig_.session->attendance()->ID, "att-1");

  rig_.status("att-1", R"([{"status":"released"}])");
  rig_.realtime.pushChange("attendance_sessions", "UPDATE", {ids()[0]});
  ASSERT_TRUE(eventually([&] { return rig_.manager.ActiveMode() == "none"; }));
  EXPECT_FALSE(rig_.session->attendance());
  EXPECT_EQ(rig_.requests(), (std::vector<std::string>{"active", "whitelist", "status att-1"}));
  EXPECT_EQ(testsupport::readAll(rig_.hosts()), "127.0.0.1 localhost\n");
}

// A change that names no id of this channel's join is not acted on; neither is a frame that is
// not JSON. Only the REST read that follows a real change can switch anything.
TEST_F(SessionChannel, ChangesTheChannelDidNotJoinForAreIgnored) {
  startJoined();
  rig_.activeSession("att-1", "secure");
  rig_.realtime.pushChange("attendance_sessions", "INSERT", {ids()[2] + 100});
  rig_.realtime.pushText("not json");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(rig_.manager.ActiveMode(), "none");
}

TEST_F(SessionChannel, ChangedAllowListsApplyInPlaceWithoutToastsOrOverlay) {
  startJoined();
  rig_.activeSession("att-1", "secure");
  rig_.realtime.pushChange("attendance_sessions", "INSERT", {ids()[1]});
  ASSERT_TRUE(eventually([&] { return rig_.manager.ActiveMode() == "secure"; }));
  ASSERT_NE(testsupport::readAll(rig_.hosts()).find(" reddit.com "), std::string::npos);
  ASSERT_TRUE(eventually([&] { return rig_.taskkilled("msedge.exe"); }));  // the first pass has ended
  const auto programsBefore = rig_.runner.commands().size();

  rig_.whitelist(CannedResponse::json(200, R"([{"whitelist_domains":["reddit.com"],"whitelist_apps":["chrome"],)"
                                           R"("whitelist_domains_focus_only":[],"whitelist_apps_focus_only":[]}])"));
  const size_t killsBefore = rig_.taskkills("chrome.exe");
  const size_t edgeBefore = rig_.taskkills("msedge.exe");
  rig_.realtime.pushChange("businesses", "UPDATE", {ids()[2]});
  ASSERT_TRUE(eventually([&] {
    const std::string hosts = testsupport::readAll(rig_.hosts());
    return hosts.find(" reddit.com ") == std::string::npos && hosts.find(" facebook.com ") != std::string::npos;
  })) << testsupport::readAll(rig_.hosts());
  EXPECT_EQ(rig_.messagesStarting("Applying new allow-lists to secure mode").size(), 1u);
  EXPECT_EQ(rig_.manager.ActiveMode(), "secure");
  // The new monitor's first pass spares the newly allowed chrome.exe; no toast, no overlay.
  ASSERT_TRUE(eventually([&] { return rig_.taskkills("msedge.exe") > edgeBefore; }));
  EXPECT_EQ(rig_.taskkills("chrome.exe"), killsBefore);
  auto cmds = rig_.runner.commands();
  for (size_t i = programsBefore; i < cmds.size(); ++i) EXPECT_NE(cmds[i].program, "powershell") << i;

  // Another change of the business's row with the same lists rewrites nothing. Its read is
  // counted from before the change: it may be done before the first look.
  const auto whitelistReads = [&] {
    size_t n = 0;
    for (const auto& r : rig_.requests()) n += r == "whitelist";
    return n;
  };
  const size_t readsBefore = whitelistReads();
  rig_.realtime.pushChange("businesses", "UPDATE", {ids()[2]});
  ASSERT_TRUE(eventually([&] { return whitelistReads() > readsBefore; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig_.messagesStarting("Applying new allow-lists").size(), 1u);
  ASSERT_TRUE(rig_.manager.Deactivate());
}

// While the channel is joined the poll waits its longer interval; once the channel is gone (a
// backend without the realtime service) the short one is back, and a change made while the
// channel was down is read after the rejoin.
TEST(SessionChannelPoll, ThePollIsTheSafetyNet) {
  auto owned = std::make_unique<Rig>(Rig::Options{.interval = 50ms, .channel = true});
  Rig& rig = *owned;
  rig.backend.route("GET", ActiveKey, {200, "[]"});
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.session->Live(); }));
  rig.backend.clearRequests();
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(rig.requests().size(), 1u) << "a read at the join at most";

  rig.realtime.setRefuseUpgrade(true);
  rig.realtime.dropAll();
  ASSERT_TRUE(eventually([&] { return !rig.session->Live(); }));
  rig.backend.clearRequests();
  ASSERT_TRUE(eventually([&] { return rig.requests().size() >= 4; }));

  // Back: the session that began meanwhile is read at the join and switched on.
  rig.activeSession("att-1", "focus");
  rig.whitelist({200, "[]"});
  rig.realtime.setRefuseUpgrade(false);
  ASSERT_TRUE(eventually([&] { return rig.manager.ActiveMode() == "focus" && rig.session->Live(); }));
  rig.session.reset();
  ASSERT_TRUE(rig.manager.Deactivate());
}

// Every renewal of the token, whoever asked for it, reaches the joined channel; a channel the
// service ended as expired rejoins with the renewed token, not the first one.
TEST_F(SessionChannel, ARenewedTokenReachesTheChannelAndItsRejoin) {
  startJoined();
  ASSERT_TRUE(rig_.session->refreshAccessToken());
  EXPECT_EQ(rig_.session->accessToken(), "tok-2");
  ASSERT_TRUE(rig_.realtime.waitForEvents("access_token", 1));
  EXPECT_EQ(rig_.realtime.messages("access_token")[0].parsed()["payload"]["access_token"], "tok-2");

  rig_.realtime.expireChannels();
  ASSERT_TRUE(rig_.realtime.waitForEvents("phx_join", 2));
  auto joins = rig_.realtime.messages("phx_join");
  EXPECT_EQ(joins[0].parsed()["payload"]["access_token"], "tok-1");
  EXPECT_EQ(joins[1].parsed()["payload"]["access_token"], "tok-2");
  // The rejoin reads the attendance again.
  EXPECT_TRUE(eventually([&] { return reads() == 1; }));
}

}  // namespace
