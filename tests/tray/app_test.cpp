// The App against the backend test double: the recording tray kit, a real mode manager on a
// temporary hosts file, the real REST client and auth calls, short intervals.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/password.h"
#include "config/config.h"
#include "focus/manager.h"
#include "platform/credstore.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "resources/icon_focus.h"
#include "resources/icon_none.h"
#include "resources/icon_secure.h"
#include "resources/icon_start.h"
#include "support/backend_double.h"
#include "support/event_log_double.h"
#include "support/http_probe.h"
#include "support/memory_registry.h"
#include "support/support.h"
#include "support/tray_double.h"
#include "tray/tray.h"
#include "tray/tray_internal.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/scoped.h"
#endif

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BackendDouble;
using testsupport::CannedResponse;
using testsupport::RecordedRequest;

constexpr char ApiKey[] = "app-test-key";
constexpr char UserID[] = "user-1";

bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 30s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::tm utc(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  gmtime_s(&out, &t);
#else
  gmtime_r(&t, &out);
#endif
  return out;
}

// The backend's rows as the agent reads them, answered for the REST paths the client uses.
class FakeRest {
 public:
  struct Attendance {
    std::string id, status = "active", mode, clockInAt = "2026-12-15T14:07:00Z";
  };

  explicit FakeRest(BackendDouble& backend) : backend_(backend) {
    backend.setHandler([this](const RecordedRequest& r) { return answer(r); });
  }

  void setEmployee(bool exists) {
    with([&] { employee_ = exists; });
  }
  void setAttendance(std::optional<Attendance> a) {
    with([&] { attendance_ = std::move(a); });
  }
  void setStatus(std::string status) {
    with([&] {
      if (attendance_) attendance_->status = std::move(status);
    });
  }
  void setFocusSession(std::optional<std::string> id) {
    with([&] { focusSession_ = std::move(id); });
  }
  void setClockOutStatus(int status, std::chrono::milliseconds delay = 0ms) {
    with([&] {
      clockOutStatus_ = status;
      clockOutDelay_ = delay;
    });
  }
  // The next lookup of the active session is answered late, with the rows as they are now;
  // `held()` counts such lookups that have arrived.
  void holdNextActiveLookup(std::chrono::milliseconds delay) {
    with([&] { hold_ = delay; });
  }
  // The next `n` employee lookups get no answer at all.
  void silenceEmployees(int n) {
    with([&] { silentEmployees_ = n; });
  }
  // Reads of the attendance get no answer at all while `silent`.
  void silenceAttendance(bool silent) {
    with([&] { silentAttendance_ = silent; });
  }
  int held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::vector<json> breaks() const {
    std::lock_guard lock(mu_);
    return breaks_;
  }

 private:
  template <class F>
  void with(F f) {
    std::lock_guard lock(mu_);
    f();
  }

  static CannedResponse rows(json list) { return CannedResponse::json(200, list.dump()); }

  std::optional<CannedResponse> answer(const RecordedRequest& r) {
    if (r.path().rfind("/rest/v1/", 0) != 0) return std::nullopt;
    // An expired access token is refused, as the hosted service does.
    if (!backend_.userForBearer(r)) return CannedResponse::json(401, R"({"message":"JWT expired"})");
    const std::string table = r.path().substr(9);
    std::lock_guard lock(mu_);
    if (table == "employees") {
      if (silentEmployees_ > 0) {
        --silentEmployees_;
        return CannedResponse::hang();
      }
      if (!employee_) return rows(json::array());
      return rows(json::array({{{"id", "emp-1"}, {"business_id", "biz-1"}}}));
    }
    if (table == "attendance_sessions" && r.method == "GET") {
      if (silentAttendance_) return CannedResponse::hang();
      if (r.query().find("select=status") != std::string::npos)
        return rows(attendance_ ? json::array({{{"status", attendance_->status}}}) : json::array());
      if (!attendance_ || attendance_->status != "active") return rows(json::array());
      CannedResponse out = rows(json::array({{{"id", attendance_->id},
                                              {"employee_id", "emp-1"},
                                              {"clock_in_at", attendance_->clockInAt},
                                              {"clock_out_at", nullptr},
                                              {"status", "active"},
                                              {"is_remote", true},
                                              {"security_mode", attendance_->mode}}}));
      if (hold_) {
        out.delay = *hold_;
        hold_.reset();
        ++held_;
      }
      return out;
    }
    if (table == "businesses") {
      return rows(json::array({{{"whitelist_domains", json::array()},
                                {"whitelist_apps", json::array()},
                                {"whitelist_domains_focus_only", json::array()},
                                {"whitelist_apps_focus_only", json::array()}}}));
    }
    if (table == "focus_sessions" && r.method == "GET") {
      if (!focusSession_) return rows(json::array());
      return rows(json::array({{{"id", *focusSession_},
                                {"employee_id", "emp-1"},
                                {"attendance_session_id", attendance_ ? attendance_->id : ""},
                                {"started_at", "2026-12-15T14:07:00Z"},
                                {"ended_at", nullptr},
                                {"ended_early", false},
                                {"platform", "windows"},
                                {"security_mode", "secure"}}}));
    }
    if (table == "focus_sessions" && r.method == "PATCH") {
      focusSession_.reset();
      return CannedResponse::json(204, "");
    }
    if (table == "focus_breaks" && r.method == "POST") {
      breaks_.push_back(json::parse(r.body));
      return CannedResponse::json(201, json::array({{{"id", "brk-" + std::to_string(breaks_.size())}}}).dump());
    }
    if (table == "rpc/agent_heartbeat" && r.method == "POST") return CannedResponse::json(200, "");
    if (table == "agent_events" && r.method == "POST") return CannedResponse::json(201, "");
    if (table == "rpc/clock_out") {
      CannedResponse out = CannedResponse::json(clockOutStatus_, clockOutStatus_ == 200 ? "" : R"({"message":"no"})");
      out.delay = clockOutDelay_;
      if (clockOutStatus_ == 200 && attendance_) attendance_->status = "completed";
      return out;
    }
    return CannedResponse::json(404, "{}");
  }

  BackendDouble& backend_;
  mutable std::mutex mu_;  // guards the rows below
  bool employee_ = true;
  std::optional<Attendance> attendance_;
  std::optional<std::string> focusSession_;
  int clockOutStatus_ = 200;
  std::chrono::milliseconds clockOutDelay_{0};
  std::vector<json> breaks_;
  std::optional<std::chrono::milliseconds> hold_;
  int held_ = 0;
  int silentEmployees_ = 0;
  bool silentAttendance_ = false;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    backend_.enableAuth(ApiKey);
    backend_.addAccount("ann@example.com", "pw", UserID);
    service_->ClearTokens();
    issued_ = backend_.issueTokens("ann@example.com");
    EXPECT_TRUE(service_->StoreTokens(issued_.accessToken, issued_.refreshToken));
    testsupport::writeAll(hostsPath_, "127.0.0.1 localhost\n");
    // None of the listed programs runs.
    runner_.setResponder(
        [](const platform::Command& c) -> common::Result<int> { return c.program == "taskkill" ? 128 : 0; });
  }
  ~AppTest() override {
    quit();
    app_.reset();
    manager_.reset();
    backend_.stop();  // its handler uses `rest`
    service_->ClearTokens();
  }

  // A record pointed at the double with the system's credential store; `limit` per exchange.
  std::shared_ptr<const auth::Service> serviceWith(std::chrono::milliseconds limit) {
    return std::make_shared<const auth::Service>(auth::Options{.backend = {backend_.baseUrl(), std::string(ApiKey)},
                                                               .http = platform::newHttpClient(limit),
                                                               .store = &platform::systemCredentialStore()});
  }

  tray::AppEnv env() {
    tray::AppEnv e = tray::AppEnv::system(kit_, service_);
    e.runner = &runner_;
    e.statusInterval = statusInterval_;
    e.pollInterval = pollInterval_;
    e.resolve = [](const std::vector<std::string>& ids) { return ids; };
    e.toLocal = utc;
    e.lookupRetryFirst = lookupRetryFirst_;
    e.lookupRetryMost = 40ms;
    e.heartbeatInterval = heartbeatInterval_;
    e.eventLog = &eventLog_;
    if (clocks_) {
      e.wall = [c = clocks_] {
        std::lock_guard lock(c->mu);
        return c->wall;
      };
      e.boot = [c = clocks_] {
        std::lock_guard lock(c->mu);
        return c->boot;
      };
    }
    e.clockIn.port = 0;
    e.clockIn.limit = clockInLimit_;
    // The real page flow on a free port; its browser command goes to the recording runner.
    auto page = auth::ChangePasswordEnv::system(service_, runner_);
    page.port = 0;
    page.limit = passwordLimit_;
    page.signalDelay = 50ms;
    e.changePassword = [page](const auth::SessionAccess& session, common::StopToken stop) {
      return auth::ChangePasswordFlow(session, page, std::move(stop));
    };
    e.enableAutoStart = [this]() -> common::Result<void> {
      std::lock_guard lock(mu_);
      autostartCalls_.push_back("enable");
      return common::fail("exit status 1");  // the check mark follows the click all the same
    };
    e.disableAutoStart = [this]() -> common::Result<void> {
      std::lock_guard lock(mu_);
      autostartCalls_.push_back("disable");
      return {};
    };
    return e;
  }

  void start(config::Values values) {
    cfg_ = std::make_unique<config::Config>(values);
    manager_ = std::make_unique<focus::Manager>(runner_, processes_, images_, focus::HostsEnv{hostsPath_, &runner_},
                                                50ms, registry_, focus::BlockLists::builtIn);
    app_ = restLimit_ ? std::make_unique<tray::App>(*cfg_, *manager_,
                                                    tavrin::sync::NewClient(issued_.accessToken, *restLimit_), env())
                      : tray::NewApp(*cfg_, *manager_, issued_.accessToken, env());
    loop_ = std::thread([this] { app_->Run(); });
    ASSERT_TRUE(kit_.waitForRunning(10s));
  }
  void quit() {
    if (!loop_.joinable()) return;
    kit_.quit();
    loop_.join();
  }

  platform::TrayItemId item(std::string_view title) const {
    for (const auto& i : kit_.items())
      if (i.title == title) return i.id;
    ADD_FAILURE() << "no item " << title;
    return 0;
  }
  platform::TrayItemState state(platform::TrayItemId id) const {
    for (const auto& i : kit_.items())
      if (i.id == id) return i;
    return {};
  }
  platform::TrayItemState statusItem() const { return kit_.items().front(); }
  // Clicks once the menu offers the item (it is greyed while an action runs).
  void click(std::string_view title) {
    ASSERT_TRUE(eventually([&] { return state(item(title)).enabled; })) << title;
    ASSERT_TRUE(kit_.click(item(title))) << title;
  }
  bool logged(const std::string& message) const { return timesLogged(message) > 0; }
  size_t timesLogged(const std::string& message) const {
    auto m = log_.messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), message));
  }
  // The port and page token of the change-password page the App opened last.
  std::optional<std::pair<std::uint16_t, std::string>> passwordPage() const {
    const std::string head = "http://127.0.0.1:", page = "/change-password?t=";
    std::optional<std::pair<std::uint16_t, std::string>> out;
    for (const auto& c : runner_.commands()) {
      if (c.program != "rundll32" || c.args.size() != 2) continue;
      const std::string& url = c.args[1];
      auto at = url.find(page);
      if (url.rfind(head, 0) != 0 || at == std::string::npos) continue;
      out.emplace(static_cast<std::uint16_t>(std::stoi(url.substr(head.size(), at - head.size()))),
                  url.substr(at + page.size()));
    }
    return out;
  }
  size_t requestsMatching(const std::string& method, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : backend_.requests()) n += r.method == method && r.target.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> toastTitles() const {
    std::vector<std::string> out;
    for (const auto& c : runner_.commands()) {
      if (c.program != "powershell" || c.args.size() != 6) continue;
      const auto& s = c.args.back();
      auto p = s.find("<text>") + 6;
      out.push_back(s.substr(p, s.find("</text>", p) - p));
    }
    return out;
  }
  std::string hosts() const { return testsupport::readAll(hostsPath_); }
  // The bodies the agent posted to a REST path, in order.
  std::vector<json> posted(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : backend_.requests())
      if (r.method == "POST" && r.path() == path) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }
  std::vector<json> events(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& e : posted("/rest/v1/agent_events"))
      if (e.is_object() && e.value("kind", "") == kind) out.push_back(e);
    return out;
  }

  // The wall clock and the time since boot under the test's hand, when set before start().
  struct Clocks {
    std::mutex mu;  // guards the two below
    std::chrono::system_clock::time_point wall{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 9h};
    std::chrono::milliseconds boot{10min};
  };
  void moveClocks(std::chrono::milliseconds wall, std::chrono::milliseconds boot) {
    std::lock_guard lock(clocks_->mu);
    clocks_->wall += wall;
    clocks_->boot += boot;
  }

  BackendDouble backend_;
  FakeRest rest_{backend_};
  std::shared_ptr<const auth::Service> service_ = serviceWith(20s);
  testsupport::ScopedEnv url_{"TAVRIN_BACKEND_URL", backend_.baseUrl()};
  testsupport::ScopedEnv key_{"TAVRIN_BACKEND_KEY", std::string(ApiKey)};
  testsupport::TempDir dir_;
  testsupport::ScopedEnv appdata_{"APPDATA", platform::fromPath(dir_.path())};
  std::filesystem::path hostsPath_ = dir_ / "hosts";
  BackendDouble::IssuedTokens issued_;
  testsupport::RecordingRunner runner_;
  testsupport::RecordingProcessList processes_;
  testsupport::ImageTable images_;
  testsupport::LogCapture log_;
  testsupport::RecordingTray kit_;
  std::unique_ptr<config::Config> cfg_;
  testsupport::MemoryRegistry registry_;
  std::unique_ptr<focus::Manager> manager_;
  testsupport::RecordingEventLog eventLog_;
  std::shared_ptr<Clocks> clocks_;
  std::unique_ptr<tray::App> app_;
  std::thread loop_;
  std::chrono::steady_clock::duration lookupRetryFirst_ = 20ms;
  std::chrono::steady_clock::duration pollInterval_ = 50ms;
  std::chrono::steady_clock::duration statusInterval_ = 50ms;
  std::chrono::steady_clock::duration heartbeatInterval_ = 60s;
  std::optional<std::chrono::milliseconds> restLimit_;  // a REST client of this limit, without refresher
  std::chrono::milliseconds passwordLimit_ = 30s;       // the change-password page's
  std::chrono::milliseconds clockInLimit_ = 2s;         // the clock-in page's

  std::mutex mu_;  // guards the record below
  std::vector<std::string> autostartCalls_;
};

const config::Values Cached{.EmployeeID = "emp-1", .BusinessID = "biz-1", .Email = "ann@example.com"};

TEST(ClockedInTitle, ReadsRFC3339InTheLocalZone) {
  struct Case {
    const char* clockInAt;
    const char* title;
  } cases[] = {
      {"2026-12-15T14:07:00Z", "Clocked In since 2:07 PM"},
      {"2026-12-15T09:05:03.123456+00:00", "Clocked In since 9:05 AM"},
      {"2026-12-15T00:30:00Z", "Clocked In since 12:30 AM"},
      {"2026-12-15T12:00:00Z", "Clocked In since 12:00 PM"},
      {"2026-12-15T14:07:00+02:00", "Clocked In since 12:07 PM"},
      {"2026-12-15T23:50:00-01:00", "Clocked In since 12:50 AM"},
      // What cannot be read (more in common's tests of the parser).
      {"", "Clocked In"},
      {"yesterday", "Clocked In"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::clockedInTitle(c.clockInAt, utc), c.title) << c.clockInAt;
}

TEST(ModeIcon, ExactWordsPickTheIcon) {
  EXPECT_EQ(tray::modeIcon("focus"), resources::icon_focus());
  EXPECT_EQ(tray::modeIcon("secure"), resources::icon_secure());
  for (const char* other : {"none", "", "Focus", "SECURE", "strict"})
    EXPECT_EQ(tray::modeIcon(other), resources::icon_none()) << other;
}

TEST_F(AppTest, MenuStartsClockedOutThenShowsTheModeIcon) {
  start(config::Values{.EmployeeID = "emp-1", .BusinessID = "biz-1", .AutoStart = false});
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"Clocked Out", "Current status", false},
      {"", "", true},
      {"Clock In", "Open web panel to clock in via QR", true},
      {"Clock Out", "End current session", false},
      {"", "", true},
      {"Take a Break", "Start a break", false},
      {"", "", true},
      {"Start on Login", "Auto-start when you log in", true},
      {"Change Password", "Update your password", true},
      {"", "", true},
      {"Logout", "Sign out and clear credentials", true},
      {"Quit", "Exit Tavrin", true},
  };
  auto menu = kit_.items();
  ASSERT_EQ(menu.size(), expected.size());
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].title, std::get<0>(expected[i])) << i;
    EXPECT_EQ(menu[i].tooltip, std::get<1>(expected[i])) << i;
    EXPECT_EQ(menu[i].separator, std::get<0>(expected[i]).empty()) << i;
    if (!menu[i].separator) {
      EXPECT_EQ(menu[i].enabled, std::get<2>(expected[i])) << i;
    }
  }
  EXPECT_TRUE(menu[7].checkable);
  EXPECT_FALSE(menu[7].checked);  // follows AutoStart
  EXPECT_EQ(kit_.tooltip(), "Tavrin Desktop Agent");
  // The start icon first, then the mode's once the status loop has looked.
  ASSERT_FALSE(kit_.icons().empty());
  EXPECT_EQ(kit_.icons().front(), resources::icon_start());
  ASSERT_TRUE(eventually([&] { return kit_.icon() == resources::icon_none(); }));
  // Later refreshes leave the icon alone while the mode stays the same.
  const int sets = kit_.iconSets();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kit_.iconSets(), sets);
}

TEST_F(AppTest, CachedEmployeeStartsThePollerWithoutALookup) {
  start(Cached);
  ASSERT_TRUE(eventually([&] { return logged("Starting focus session poller"); }));
  ASSERT_TRUE(
      eventually([&] { return requestsMatching("GET", "/rest/v1/attendance_sessions?employee_id=eq.emp-1") > 0; }));
  EXPECT_EQ(requestsMatching("GET", "/auth/v1/user"), 0u);
  EXPECT_EQ(requestsMatching("GET", "/rest/v1/employees"), 0u);
}

TEST_F(AppTest, LookupSavesTheIdentifiersAndStartsThePoller) {
  backend_.expireAccessTokens();  // the copy from start has expired: one refresh, then the lookup
  start(config::Values{.Email = "", .AutoStart = true});
  ASSERT_TRUE(eventually([&] { return logged("Starting focus session poller"); }));
  EXPECT_TRUE(
      eventually([&] { return requestsMatching("GET", "/rest/v1/attendance_sessions?employee_id=eq.emp-1") > 0; }));
  auto messages = log_.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().rfind("Failed to get user: ", 0), 0u) << messages.front();
  EXPECT_EQ(cfg_->get(), (config::Values{.EmployeeID = "emp-1", .BusinessID = "biz-1", .Email = "ann@example.com"}));
  EXPECT_EQ(testsupport::readAll(dir_ / "Tavrin" / "config.json"),
            "{\n  \"employee_id\": \"emp-1\",\n  \"business_id\": \"biz-1\",\n  \"email\": \"ann@example.com\",\n"
            "  \"auto_start\": true\n}");
  // The refreshed token went to the REST client as well.
  EXPECT_EQ(tray::AppInternals::restClient(*app_).accessToken(), service_->GetStoredToken());
}

TEST_F(AppTest, MissingEmployeeRecordLeavesTheAgentWithoutPoller) {
  rest_.setEmployee(false);
  start(config::Values{});
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : log_.messages())
      if (m.rfind("Failed to find employee record: ", 0) == 0) return true;
    return false;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logged("Starting focus session poller"));
  EXPECT_EQ(requestsMatching("GET", "/rest/v1/attendance_sessions"), 0u);
  EXPECT_EQ(statusItem().title, "Clocked Out");
  EXPECT_EQ(cfg_->get().EmployeeID, "");
}

TEST_F(AppTest, StatusFollowsAttendanceAndMode) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = ""});
  start(Cached);
  auto row = [&] {
    return std::tuple(statusItem().title, state(item("Clock In")).enabled, state(item("Clock Out")).enabled,
                      state(item("Take a Break")).enabled);
  };
  // Clocked in without a mode: Take a Break stays disabled.
  ASSERT_TRUE(
      eventually([&] { return row() == std::tuple(std::string("Clocked In since 2:07 PM"), false, true, false); }));
  EXPECT_EQ(statusItem().tooltip, "Current status");

  // A new session with a mode: the poller switches it on and the next tick shows it.
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .status = "completed"});
  ASSERT_TRUE(eventually([&] { return row() == std::tuple(std::string("Clocked Out"), true, false, false); }));
  // The status answer names no session: the poller must have seen att-1 end before att-2 comes.
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : log_.messages())
      if (m.starts_with("Attendance session att-1 released by admin")) return true;
    return false;
  }));
  rest_.setAttendance(FakeRest::Attendance{.id = "att-2", .mode = "focus", .clockInAt = "not a time"});
  ASSERT_TRUE(eventually([&] { return row() == std::tuple(std::string("Focus Mode Active"), false, true, true); }))
      << testing::PrintToString(row()) << testing::PrintToString(log_.messages());
  EXPECT_EQ(statusItem().tooltip, "Social media and AI tools blocked");
  EXPECT_TRUE(eventually([&] { return kit_.icon() == resources::icon_focus(); }));
  EXPECT_NE(hosts().find("facebook.com"), std::string::npos);

  // Released by an administrator: the mode goes, the tooltip keeps the mode's text.
  rest_.setStatus("released");
  ASSERT_TRUE(eventually([&] { return row() == std::tuple(std::string("Clocked Out"), true, false, false); }));
  EXPECT_EQ(statusItem().tooltip, "Social media and AI tools blocked");
  EXPECT_TRUE(eventually([&] { return kit_.icon() == resources::icon_none(); }));
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");

  // A session whose start cannot be read still shows as clocked in.
  rest_.setAttendance(FakeRest::Attendance{.id = "att-3", .mode = "none", .clockInAt = "soon"});
  EXPECT_TRUE(eventually([&] { return row() == std::tuple(std::string("Clocked In"), false, true, false); }));
}

TEST_F(AppTest, ClockOutEndsFocusSessionAndLiftsTheMode) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "secure"});
  rest_.setFocusSession("fs-1");
  start(Cached);
  ASSERT_TRUE(eventually([&] { return statusItem().title == "Secure Mode Active"; }));
  click("Clock Out");
  ASSERT_TRUE(eventually([&] { return logged("Clocked out successfully"); }));
  EXPECT_EQ(manager_->ActiveMode(), "none");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  auto patches = backend_.requests();
  auto patch = std::find_if(patches.begin(), patches.end(), [](const RecordedRequest& r) {
    return r.method == "PATCH" && r.target == "/rest/v1/focus_sessions?id=eq.fs-1";
  });
  ASSERT_NE(patch, patches.end());
  EXPECT_EQ(json::parse(patch->body).at("ended_early"), true);
  EXPECT_EQ(requestsMatching("POST", "/rest/v1/rpc/clock_out"), 1u);
  auto titles = toastTitles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Clocked Out"), titles.end());
  EXPECT_TRUE(eventually([&] { return statusItem().title == "Clocked Out"; }));
}

TEST_F(AppTest, RefusedClockOutKeepsTheMode) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "focus"});
  rest_.setClockOutStatus(500);
  start(Cached);
  ASSERT_TRUE(eventually([&] { return manager_->ActiveMode() == "focus"; }));
  click("Clock Out");
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : log_.messages())
      if (m.rfind("Clock out failed: clock out failed (500)", 0) == 0) return true;
    return false;
  }));
  EXPECT_EQ(manager_->ActiveMode(), "focus");
}

TEST_F(AppTest, ClockOutWithoutActiveSessionOnlyLogs) {
  // The menu shows the session until the poller's next check, while the backend has already closed it.
  pollInterval_ = 1h;
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = ""});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return state(item("Clock Out")).enabled; }));
  rest_.setAttendance(std::nullopt);
  click("Clock Out");
  ASSERT_TRUE(eventually([&] { return logged("No active attendance to clock out: <nil>"); }));
  EXPECT_EQ(requestsMatching("POST", "/rest/v1/rpc/clock_out"), 0u);
}

// The status loop asks the backend nothing: it shows the manager's mode and the poller's last
// reading, and the agent's own actions at once, without waiting for the poller's next check.
struct LocalStatusCase {
  const char* name;
  const char* mode;
  const char* action;
  std::string before, after;
};
class LocalStatus : public AppTest, public testing::WithParamInterface<LocalStatusCase> {};

TEST_P(LocalStatus, ActionsShowAtOnceWithoutAStatusRequest) {
  const auto& c = GetParam();
  pollInterval_ = 1h;  // one check, at the start
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = c.mode});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return statusItem().title == c.before; }));
  const size_t reads = requestsMatching("GET", "/rest/v1/attendance_sessions");
  EXPECT_EQ(reads, 1u);
  if (std::string(c.mode).empty()) {
    // Status ticks go by (a mode switched on and off by hand shows) without a request.
    ASSERT_TRUE(manager_->Activate("focus", {}, {}));
    ASSERT_TRUE(eventually([&] { return statusItem().title == "Focus Mode Active"; }));
    ASSERT_TRUE(manager_->Deactivate());
    ASSERT_TRUE(eventually([&] { return statusItem().title == c.before; }));
    EXPECT_EQ(requestsMatching("GET", "/rest/v1/attendance_sessions"), reads);
  }
  click(c.action);
  ASSERT_TRUE(eventually([&] { return statusItem().title == c.after; }));
  // The action's own lookup of the session, no check of the poller.
  EXPECT_EQ(requestsMatching("GET", "/rest/v1/attendance_sessions"), reads + 1);
}

INSTANTIATE_TEST_SUITE_P(
    AppTest, LocalStatus,
    testing::Values(LocalStatusCase{"ClockOutNoMode", "", "Clock Out", "Clocked In since 2:07 PM", "Clocked Out"},
                    LocalStatusCase{"ClockOutSecure", "secure", "Clock Out", "Secure Mode Active", "Clocked Out"},
                    LocalStatusCase{"BreakFocus", "focus", "Take a Break", "Focus Mode Active",
                                    "Clocked In since 2:07 PM"}),
    [](const testing::TestParamInfo<LocalStatusCase>& i) { return std::string(i.param.name); });

// While Clock Out waits on a backend that never answers, the items that cannot run now are
// greyed; Quit is not lost: it ends the agent once the stalled call reaches its limit.
TEST_F(AppTest, QuitWhileClockOutWaitsOnAStalledBackendEndsTheAgent) {
  restLimit_ = 1s;
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "secure"});
  rest_.setClockOutStatus(500, std::chrono::hours(1));
  start(Cached);
  ASSERT_TRUE(eventually([&] { return statusItem().title == "Secure Mode Active"; }));
  click("Clock Out");
  ASSERT_TRUE(eventually([&] { return requestsMatching("POST", "/rest/v1/rpc/clock_out") == 1; }));
  for (const char* title : {"Clock In", "Clock Out", "Take a Break", "Start on Login", "Change Password"})
    EXPECT_FALSE(state(item(title)).enabled) << title;
  for (const char* title : {"Logout", "Quit"}) EXPECT_TRUE(state(item(title)).enabled) << title;
  EXPECT_FALSE(kit_.click(item("Clock Out")));

  ASSERT_TRUE(kit_.click(item("Quit")));
  auto ended = std::async(std::launch::async, [&] { loop_.join(); });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "Quit waits on the stalled backend";
  EXPECT_EQ(manager_->ActiveMode(), "none");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(logged("Tavrin agent stopped"));
  EXPECT_EQ(requestsMatching("POST", "/rest/v1/rpc/clock_out"), 1u);
}

// Quit comes while Clock Out waits for its first read, which answers late but within its limit:
// Quit does not wait its turn behind the click, and the clock-out it stopped never reaches the
// backend, not even once the read has answered.
TEST_F(AppTest, QuitStopsAClockOutWaitingOnASlowRead) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "secure"});
  start(Cached);
  // The poller tracks the session now: the next lookup of the active session is Clock Out's.
  ASSERT_TRUE(eventually([&] { return statusItem().title == "Secure Mode Active"; }));
  rest_.holdNextActiveLookup(2s);
  click("Clock Out");
  ASSERT_TRUE(eventually([&] { return rest_.held() == 1; }));

  ASSERT_TRUE(kit_.click(item("Quit")));
  auto ended = std::async(std::launch::async, [&] { loop_.join(); });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(logged("Tavrin agent stopped"));
  EXPECT_EQ(manager_->ActiveMode(), "none");
  app_.reset();  // waits for the stopped Clock Out, which had its answer by then
  EXPECT_EQ(requestsMatching("POST", "/rest/v1/rpc/clock_out"), 0u);
  EXPECT_FALSE(logged("Clocked out successfully"));
}

TEST_F(AppTest, BreakLiftsTheModeForTheRestOfTheSession) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "focus"});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return statusItem().title == "Focus Mode Active"; }));
  click("Take a Break");
  ASSERT_TRUE(eventually([&] { return logged("Break started: brk-1"); })) << testing::PrintToString(log_.messages());
  EXPECT_EQ(manager_->ActiveMode(), "none");
  ASSERT_EQ(rest_.breaks().size(), 1u);
  EXPECT_EQ(rest_.breaks()[0].at("reason"), "voluntary_break");
  EXPECT_EQ(rest_.breaks()[0].at("attendance_session_id"), "att-1");
  auto titles = toastTitles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Break Started"), titles.end());
  // The session stays active: several reads of the attendance later the mode is still off.
  const size_t polls = requestsMatching("GET", "/rest/v1/attendance_sessions?");
  ASSERT_TRUE(eventually([&] { return requestsMatching("GET", "/rest/v1/attendance_sessions?") > polls + 3; }));
  EXPECT_EQ(manager_->ActiveMode(), "none");
  EXPECT_TRUE(eventually([&] { return statusItem().title == "Clocked In since 2:07 PM"; }));
  EXPECT_FALSE(state(item("Take a Break")).enabled);
}

TEST_F(AppTest, LogoutClearsCredentialsAndIdentifiersAndQuits) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "secure"});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return manager_->ActiveMode() == "secure"; }));
  click("Logout");
  loop_.join();  // Run returns: the entry point ends with status 0
  EXPECT_TRUE(kit_.quitRequested());
  EXPECT_EQ(manager_->ActiveMode(), "none");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_EQ(service_->GetStoredToken(), "");
  EXPECT_EQ(service_->GetStoredRefreshToken(), "");
  EXPECT_EQ(cfg_->get(), (config::Values{.AutoStart = true}));
  EXPECT_EQ(config::Load().value(), (config::Values{.AutoStart = true}));
  auto messages = log_.messages();
  auto out = std::find(messages.begin(), messages.end(), "Logged out");
  ASSERT_NE(out, messages.end());
  EXPECT_NE(std::find(out, messages.end(), "Tavrin agent stopped"), messages.end());
  // The poller has stopped: no more status checks.
  const size_t polls = requestsMatching("GET", "/rest/v1/attendance_sessions?id=eq.att-1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requestsMatching("GET", "/rest/v1/attendance_sessions?id=eq.att-1"), polls);
  EXPECT_TRUE(autostartCalls_.empty());
}

// Logout's save of the cleared identifiers while another program has config.json open: a reader
// that shares no deletion (an editor, a scanner) only makes it write in place, and a save that
// still fails is logged, so that a sign-in finding the old employee is explained. `hold` puts
// the other program's hold on the file and gives what ends it.
class LogoutSaveTest : public AppTest {
 protected:
  void logoutWhile(const std::function<std::function<void()>(const std::filesystem::path&)>& hold, bool saved) {
    const auto file = dir_ / "Tavrin" / "config.json";
    std::filesystem::create_directories(dir_ / "Tavrin");
    testsupport::writeAll(file, config::encode(Cached));
    auto release = hold(file);
    start(Cached);
    click("Logout");
    loop_.join();
    release();
    auto m = log_.messages();
    const auto warnings = std::ranges::count_if(
        m, [](const std::string& l) { return l.starts_with("Warning: failed to save config: "); });
    EXPECT_EQ(warnings, saved ? 0 : 1) << testing::PrintToString(m);
    auto next = config::Load();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->EmployeeID, saved ? "" : "emp-1");
  }
};

#ifdef _WIN32
std::function<void()> heldBy(const std::filesystem::path& file, DWORD share) {
  auto h = std::make_shared<platform::win::ScopedHandle>(
      CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_NE(h->get(), INVALID_HANDLE_VALUE);
  return [h] { h->reset(); };
}

TEST_F(LogoutSaveTest, AReaderWithoutDeleteSharingOnlyMakesItWriteInPlace) {
  logoutWhile([](const auto& file) { return heldBy(file, FILE_SHARE_READ | FILE_SHARE_WRITE); }, true);
}

TEST_F(LogoutSaveTest, AReaderSharingNoWritingMakesItFailAndItIsLogged) {
  logoutWhile([](const auto& file) { return heldBy(file, FILE_SHARE_READ); }, false);
}
#else
TEST_F(LogoutSaveTest, ASaveThatFailsIsLogged) {
  // A folder at the file's name: the replace fails, and the folder reads as no settings at all.
  logoutWhile(
      [](const std::filesystem::path& file) {
        std::filesystem::remove(file);
        std::filesystem::create_directory(file);
        testsupport::writeAll(file / "x", "");
        return [file] {
          std::filesystem::remove_all(file);
          testsupport::writeAll(file, config::encode(Cached));
        };
      },
      false);
}
#endif

TEST_F(AppTest, QuitLiftsTheModeAndRunsTheExitCallback) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "focus"});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return manager_->ActiveMode() == "focus"; }));
  click("Quit");
  loop_.join();
  EXPECT_EQ(manager_->ActiveMode(), "none");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(logged("Tavrin agent stopped"));
  EXPECT_NE(service_->GetStoredToken(), "");  // Quit keeps the sign-in
}

TEST_F(AppTest, EndOfSessionRunsTheExitCallback) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "secure"});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return manager_->ActiveMode() == "secure"; }));
  kit_.endSession();
  loop_.join();
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(logged("Tavrin agent stopped"));
}

// The heartbeat goes while clocked in, mode or none, and never while clocked out.
struct HeartbeatCase {
  const char* name;
  const char* attendanceMode;  // none: clocked out
  const char* mode;
};
class Heartbeat : public AppTest, public testing::WithParamInterface<HeartbeatCase> {};

TEST_P(Heartbeat, OnlyWhileClockedIn) {
  const auto& c = GetParam();
  heartbeatInterval_ = 20ms;
  if (c.attendanceMode) rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = c.attendanceMode});
  start(Cached);
  if (!c.attendanceMode) {
    // Several checks of the poller, and many more heartbeat ticks, find nothing to prove.
    ASSERT_TRUE(eventually([&] { return requestsMatching("GET", "/rest/v1/attendance_sessions") >= 4; }));
    EXPECT_TRUE(posted("/rest/v1/rpc/agent_heartbeat").empty());
    return;
  }
  ASSERT_TRUE(eventually([&] {
    auto beats = posted("/rest/v1/rpc/agent_heartbeat");
    return !beats.empty() && beats.back()["p_mode"] == c.mode;
  }));
  const json beat = posted("/rest/v1/rpc/agent_heartbeat").back();
  EXPECT_EQ(beat["p_session_id"], "att-1");
  EXPECT_EQ(beat["p_agent_version"], TAVRIN_AGENT_VERSION);
  EXPECT_EQ(beat["p_hosts_ok"], true);
  EXPECT_EQ(beat["p_policies_ok"], true);
}
INSTANTIATE_TEST_SUITE_P(AppTest, Heartbeat,
                         testing::Values(HeartbeatCase{"ClockedInNoMode", "", "none"},
                                         HeartbeatCase{"ClockedInSecure", "secure", "secure"},
                                         HeartbeatCase{"ClockedOut", nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mode that the first poll switches on before the status loop's first look is a switch all the
// same: its Event Log entry, and a heartbeat at once rather than at the next minute.
TEST_F(AppTest, AModeOnBeforeTheFirstStatusLookSendsAHeartbeatAtOnce) {
  statusInterval_ = 1s;
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "secure"});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return !posted("/rest/v1/rpc/agent_heartbeat").empty(); }));
  EXPECT_EQ(posted("/rest/v1/rpc/agent_heartbeat").at(0)["p_mode"], "secure");
  EXPECT_EQ(eventLog_.texts(platform::EventMessage::modeOn), std::vector<std::string>{"secure"});
}

TEST_F(AppTest, MarkedLinesRemovedDuringAModeAreReportedAsRestored) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "secure"});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return manager_->ActiveMode() == "secure"; }));
  ASSERT_TRUE(eventually([&] { return hosts().find("# tavrin-secure") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return !events("agent_started").empty(); }));
  testsupport::writeAll(hostsPath_, "127.0.0.1 localhost\n");  // the employee removes them
  ASSERT_TRUE(eventually([&] { return !events("hosts_restored").empty(); }));
  const json e = events("hosts_restored").front();
  EXPECT_EQ(e["attendance_session_id"], "att-1");
  // The count the keeper logged.
  ASSERT_TRUE(e["detail"].is_string());
  EXPECT_TRUE(logged("Hosts file: " + e["detail"].get<std::string>() + " blocked lines written back"));
  EXPECT_GT(std::stoi(e["detail"].get<std::string>()), 0);
}

TEST_F(AppTest, ABrowserPolicyRemovedDuringAModeIsReportedAsRestored) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = "focus"});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return manager_->ActiveMode() == "focus"; }));
  const std::string chrome = std::string(focus::PoliciesRoot) + "\\Google\\Chrome";
  ASSERT_TRUE(eventually([&] {
    auto v = registry_.value(chrome, "DnsOverHttpsMode");
    return v && *v;
  }));
  ASSERT_TRUE(registry_.deleteValue(chrome, "DnsOverHttpsMode"));  // the employee removes it
  ASSERT_TRUE(eventually([&] { return !events("policies_restored").empty(); }));
  const json e = events("policies_restored").front();
  EXPECT_EQ(e["detail"], "1");
  EXPECT_EQ(e["attendance_session_id"], "att-1");
  EXPECT_TRUE(logged("Browser policies: 1 values written back"));
}

// However the agent ends during a mode, the backend hears why before the exit callback returns;
// without a mode it hears nothing.
struct EndCase {
  const char* name;
  const char* mode;
  const char* how;     // a menu item, or none: the end of the session
  const char* reason;  // none: nothing sent
};
class AgentStopped : public AppTest, public testing::WithParamInterface<EndCase> {};

TEST_P(AgentStopped, SentWithItsReasonWhenAModeWasActive) {
  const auto& c = GetParam();
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = c.mode});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return manager_->ActiveMode() == (*c.mode ? c.mode : "none"); }));
  ASSERT_TRUE(eventually([&] { return !events("agent_started").empty(); }));
  if (c.how)
    click(c.how);
  else
    kit_.endSession();
  loop_.join();
  const auto stopped = events("agent_stopped");
  if (!c.reason) {
    EXPECT_TRUE(stopped.empty());
    return;
  }
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["detail"], c.reason);
  EXPECT_EQ(stopped[0]["attendance_session_id"], "att-1");
}
INSTANTIATE_TEST_SUITE_P(
    AppTest, AgentStopped,
    testing::Values(EndCase{"Quit", "secure", "Quit", "Quit"}, EndCase{"Logout", "focus", "Logout", "Logout"},
                    EndCase{"EndOfSession", "secure", nullptr, "window closed or end of the Windows session"},
                    EndCase{"QuitWithoutMode", "", "Quit", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A sleep and the return from it reach the employer; the return checks the attendance at once,
// an hour before the poller's next tick.
TEST_F(AppTest, SuspendAndResumeAreRecordedAndAResumeChecksTheAttendanceAtOnce) {
  pollInterval_ = 1h;
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = ""});
  start(Cached);
  auto checks = [&] { return requestsMatching("GET", "/rest/v1/attendance_sessions"); };
  ASSERT_TRUE(eventually([&] { return checks() == 1 && !events("agent_started").empty(); }));
  ASSERT_TRUE(kit_.fire(platform::SystemEvent::suspended));
  ASSERT_TRUE(eventually([&] { return events("suspended").size() == 1; }));
  EXPECT_EQ(checks(), 1u) << "a suspend checks nothing";
  ASSERT_TRUE(kit_.fire(platform::SystemEvent::resumed));
  ASSERT_TRUE(eventually([&] { return events("resumed").size() == 1 && checks() == 2; }));
  for (const char* kind : {"suspended", "resumed"}) EXPECT_EQ(events(kind).at(0)["attendance_session_id"], "att-1");
  const auto texts = eventLog_.texts(platform::EventMessage::agentEvent);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "suspended"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "resumed"), 1);
}

TEST_F(AppTest, ASetClockIsRecordedWithItsJump) {
  clocks_ = std::make_shared<Clocks>();
  start(Cached);
  ASSERT_TRUE(eventually([&] { return !events("agent_started").empty(); }));
  moveClocks(90s, 0s);
  ASSERT_TRUE(kit_.fire(platform::SystemEvent::timeChanged));
  ASSERT_TRUE(eventually([&] { return !events("clock_changed").empty(); }));
  const json e = events("clock_changed").at(0);
  EXPECT_EQ(e["detail"], "90");
  EXPECT_EQ(e["occurred_at"], "2026-12-17T09:01:30Z");
}

// The REST client tells the Reporter whether anything answered: five minutes of polls without an
// answer give the Event Log entry, and the next answer ends the outage.
TEST_F(AppTest, PollsUnansweredForFiveMinutesAreAnEventLogEntry) {
  clocks_ = std::make_shared<Clocks>();
  restLimit_ = 200ms;
  rest_.silenceAttendance(true);
  start(Cached);
  auto pollErrors = [&] {
    auto m = log_.messages();
    return std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.starts_with("Poll error"); });
  };
  // agent_started is answered: the outage counts from the polls after it.
  ASSERT_TRUE(eventually([&] { return !events("agent_started").empty(); }));
  const auto errors = pollErrors();
  ASSERT_TRUE(eventually([&] { return pollErrors() >= errors + 2; }));
  EXPECT_TRUE(eventLog_.texts(platform::EventMessage::backendUnreachable).empty());
  moveClocks(5min, 5min);
  ASSERT_TRUE(eventually([&] { return !eventLog_.texts(platform::EventMessage::backendUnreachable).empty(); }));
  rest_.silenceAttendance(false);
  ASSERT_TRUE(eventually([&] { return logged("The backend answers again"); }));
  EXPECT_EQ(eventLog_.texts(platform::EventMessage::backendUnreachable).size(), 1u);
}

TEST_F(AppTest, StartOnLoginToggleFollowsTheClickTwice) {
  start(Cached);  // AutoStart true
  // The setting is read once the action has ended (its item is no longer greyed): a read while
  // the action saves could hold the file that the save replaces.
  auto settled = [&](bool checked) {
    return eventually([&] {
      auto s = state(item("Start on Login"));
      return s.checked == checked && s.enabled;
    });
  };
  click("Start on Login");
  ASSERT_TRUE(settled(false));
  EXPECT_FALSE(config::Load().value().AutoStart);
  click("Start on Login");
  // The enable fails; the mark and the setting follow the click all the same.
  ASSERT_TRUE(settled(true));
  EXPECT_TRUE(config::Load().value().AutoStart);
  std::lock_guard lock(mu_);
  EXPECT_EQ(autostartCalls_, (std::vector<std::string>{"disable", "enable"}));
}

// The App's copy of the start-up token has expired by the time the page posts: the change
// goes through only with the token the REST client got from its refresh.
TEST_F(AppTest, ChangePasswordWorksWithTheTokenTheClientRefreshed) {
  rest_.setAttendance(FakeRest::Attendance{.id = "att-1", .mode = ""});
  start(Cached);
  ASSERT_TRUE(eventually([&] { return statusItem().title == "Clocked In since 2:07 PM"; }));
  backend_.expireAccessTokens();
  // The next status request is refused; the client refreshes and stores a new pair.
  ASSERT_TRUE(eventually([&] { return tray::AppInternals::restClient(*app_).accessToken() != issued_.accessToken; }));
  click("Change Password");
  ASSERT_TRUE(eventually([&] { return passwordPage().has_value(); }));
  const auto [port, token] = *passwordPage();
  auto r =
      testsupport::probe(port, "POST", "/api/change-password?t=" + token,
                         {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                         json{{"current_password", "pw"}, {"new_password", "new-password"}}.dump());
  EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(eventually([&] {
    auto t = toastTitles();
    return std::find(t.begin(), t.end(), "Password Changed") != t.end();
  }));
  EXPECT_EQ(backend_.passwordOf("ann@example.com"), "new-password");
  EXPECT_FALSE(logged("Change password failed: timed out"));
}

// The token expires while the page is open: the post goes through with the token that the
// REST client's refresher obtains, and the client keeps it.
TEST_F(AppTest, ChangePasswordAfterTheTokenExpiredWhileThePageWasOpen) {
  pollInterval_ = std::chrono::hours(1);  // nothing else meets the expiry and refreshes first
  start(Cached);
  click("Change Password");
  ASSERT_TRUE(eventually([&] { return passwordPage().has_value(); }));
  const auto [port, token] = *passwordPage();
  backend_.expireAccessTokens();
  auto r = testsupport::probe(port, "POST", "/api/change-password?t=" + token, {{"Content-Type", "application/json"}},
                              json{{"current_password", "pw"}, {"new_password", "new-password"}}.dump());
  EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
  ASSERT_TRUE(eventually([&] {
    auto t = toastTitles();
    return std::find(t.begin(), t.end(), "Password Changed") != t.end();
  }));
  EXPECT_EQ(backend_.passwordOf("ann@example.com"), "new-password");
  EXPECT_NE(tray::AppInternals::restClient(*app_).accessToken(), issued_.accessToken);
  EXPECT_EQ(requestsMatching("POST", "/auth/v1/token?grant_type=refresh_token"), 1u);
  auto puts = backend_.requests();
  std::erase_if(puts, [](const auto& q) { return q.method != "PUT"; });
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Authorization"), "Bearer " + tray::AppInternals::restClient(*app_).accessToken());
}

// The agent quits while both pages wait for their user: the App ends without waiting them out.
TEST_F(AppTest, EndingTheAppClosesOpenPagesAtOnce) {
  passwordLimit_ = std::chrono::minutes(10);
  clockInLimit_ = std::chrono::minutes(10);
  start(Cached);
  auto pages = [&] {
    size_t n = 0;
    for (const auto& c : runner_.commands()) n += c.program == "rundll32";
    return n;
  };
  click("Clock In");
  ASSERT_TRUE(eventually([&] { return pages() == 1; }));
  click("Change Password");
  ASSERT_TRUE(eventually([&] { return pages() == 2 && passwordPage().has_value(); }));
  const auto port = passwordPage()->first;
  quit();
  auto ended = std::async(std::launch::async, [&] { app_.reset(); });
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the App waited for its pages";
  EXPECT_FALSE(testsupport::canConnect(port));
  EXPECT_FALSE(logged("Change password failed: stopped"));
}

// Each click's task is joined once it has ended, by the next one started.
TEST_F(AppTest, FinishedChangePasswordTasksAreNotHeld) {
  passwordLimit_ = 20ms;
  start(Cached);
  const size_t before = tray::AppInternals::heldTasks(*app_);  // the status task and the dispatcher
  for (size_t i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(click("Change Password"));
    ASSERT_TRUE(eventually([&] { return timesLogged("Change password failed: timed out") == i; }))
        << testing::PrintToString(log_.messages());
  }
  // The last task, and the one before it if it had not quite returned when the last started.
  EXPECT_LE(tray::AppInternals::heldTasks(*app_), before + 2);
}

TEST_F(AppTest, ClockInWithoutIdentifiersNotifiesAndOpensNothing) {
  rest_.setEmployee(false);
  start(config::Values{});
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : log_.messages())
      if (m.rfind("Failed to find employee record", 0) == 0) return true;
    return false;
  }));
  click("Clock In");
  ASSERT_TRUE(eventually([&] {
    auto t = toastTitles();
    return std::find(t.begin(), t.end(), "Clock In Failed") != t.end();
  }));
  for (const auto& c : runner_.commands()) EXPECT_NE(c.program, "rundll32");
}

TEST_F(AppTest, ClockInOpensThePageInTheBrowser) {
  start(Cached);
  click("Clock In");
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : runner_.commands())
      if (c.program == "rundll32") return true;
    return false;
  }));
  for (const auto& c : runner_.commands()) {
    if (c.program != "rundll32") continue;
    ASSERT_EQ(c.args.size(), 2u);
    EXPECT_EQ(c.args[0], "url.dll,FileProtocolHandler");
    EXPECT_EQ(c.args[1].rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_NE(c.args[1].find("/clock-in?t="), std::string::npos);
  }
}

// At login the network is often not up yet: while nothing answers (here time-outs, in the auth
// calls and in the REST client) the lookup tries again with a doubling delay, up to the most.
TEST_F(AppTest, LookupWaitsForTheBackendThenSavesTheIdentifiers) {
  service_ = serviceWith(300ms);
  restLimit_ = 300ms;
  for (int i = 0; i < 2; ++i) backend_.enqueue("GET", "/auth/v1/user", CannedResponse::hang());
  rest_.silenceEmployees(1);
  start(config::Values{});
  ASSERT_TRUE(eventually([&] { return logged("Starting focus session poller"); }));
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"Warning: backend unreachable, retrying employee lookup in 20ms",
                                                       "Warning: backend unreachable, retrying employee lookup in 40ms",
                                                       "Warning: backend unreachable, retrying employee lookup in 40ms",
                                                       "Starting focus session poller"}));
  EXPECT_EQ(requestsMatching("GET", "/auth/v1/user"), 3u);
  EXPECT_EQ(requestsMatching("GET", "/rest/v1/employees"), 2u);
  EXPECT_EQ(cfg_->get(), (config::Values{.EmployeeID = "emp-1", .BusinessID = "biz-1", .Email = "ann@example.com"}));
}

TEST_F(AppTest, LookupWaitingForTheBackendEndsWithTheAgent) {
  service_ = serviceWith(300ms);
  lookupRetryFirst_ = 1h;
  backend_.enqueue("GET", "/auth/v1/user", CannedResponse::hang());
  start(config::Values{});
  ASSERT_TRUE(eventually([&] { return logged("Warning: backend unreachable, retrying employee lookup in 3600s"); }));
  quit();
  app_.reset();  // joins the lookup, which must not sit out its hour
  EXPECT_FALSE(logged("Starting focus session poller"));
}

}  // namespace
