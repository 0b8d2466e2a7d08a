#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "auth/auth.h"
#include "autostart/autostart.h"
#include "config/config.h"
#include "focus/policies.h"
#include "platform/credstore.h"
#include "platform/env.h"
#include "platform/eventlog.h"
#include "platform/http_client.h"
#include "platform/instance.h"
#include "platform/logfile.h"
#include "platform/random.h"
#include "startup.h"
#include "support/backend_double.h"
#include "support/http_probe.h"
#include "support/memory_registry.h"
#include "support/support.h"
#include "support/tray_double.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using testsupport::BackendDouble;
using testsupport::CannedResponse;
using testsupport::LogCapture;
using testsupport::RecordingRunner;
using testsupport::ScopedEnv;

// Titles of the toasts started through the runner, found in their scripts.
std::vector<std::string> toastTitles(const RecordingRunner& runner) {
  std::vector<std::string> out;
  for (const auto& cmd : runner.commands()) {
    if (cmd.program != "powershell") continue;
    for (const char* title : {"Tavrin Running", "Signed In"})
      if (!cmd.args.empty() && cmd.args.back().find(title) != std::string::npos) out.push_back(title);
  }
  return out;
}

class StartupToken : public ::testing::Test {
 protected:
  StartupToken() {
    backend_.enableAuth("anon-key");
    backend_.addAccount("ann@example.com", "pw-1", "user-1");
    service_->ClearTokens();
  }
  ~StartupToken() override { service_->ClearTokens(); }

  // A record pointed at the double with the system's credential store; `limit` per exchange.
  std::shared_ptr<const auth::Service> serviceWith(std::chrono::milliseconds limit) {
    return std::make_shared<const auth::Service>(auth::Options{.backend = {backend_.baseUrl(), "anon-key"},
                                                               .http = platform::newHttpClient(limit),
                                                               .store = &platform::systemCredentialStore()});
  }
  auth::LoginEnv loginEnv(std::chrono::milliseconds limit) {
    auto env = auth::LoginEnv::system(service_, browser_);
    env.port = 0;
    env.limit = limit;
    return env;
  }
  size_t requestsTo(const std::string& path) {
    size_t n = 0;
    for (auto& r : backend_.requests()) n += r.path() == path;
    return n;
  }

  BackendDouble backend_;
  std::shared_ptr<const auth::Service> service_ = serviceWith(20s);
  RecordingRunner browser_, toasts_;
  config::Config cfg_{config::Values{.Email = "ann@example.com"}};
  LogCapture log_;
};

TEST_F(StartupToken, AcceptedStoredTokenIsUsedAsItIs) {
  auto issued = backend_.issueTokens("ann@example.com");
  ASSERT_TRUE(service_->StoreTokens(issued.accessToken, issued.refreshToken));
  auto token = startup::obtainAccessToken(cfg_, *service_, loginEnv(std::chrono::seconds(30)), toasts_);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, issued.accessToken);
  EXPECT_EQ(requestsTo("/auth/v1/token"), 0u);
  EXPECT_TRUE(browser_.commands().empty());
  EXPECT_EQ(toastTitles(toasts_), std::vector<std::string>{"Tavrin Running"});
  EXPECT_TRUE(log_.messages().empty());
}

// A check that fails with an answer, a refusal or a redirect loop alike, is not waited out as
// silence: the token is refreshed at once.
TEST_F(StartupToken, RejectedTokenIsRefreshedQuietly) {
  struct Case {
    const char* name;
    bool expire;
    bool redirectLoop;
  } cases[] = {
      {"expired token", true, false},
      {"redirect loop", false, true},
  };
  for (const auto& c : cases) {
    LogCapture caseLog;
    RecordingRunner caseToasts;
    auto issued = backend_.issueTokens("ann@example.com");
    ASSERT_TRUE(service_->StoreTokens(issued.accessToken, issued.refreshToken));
    if (c.expire) backend_.expireAccessTokens();
    if (c.redirectLoop) {
      backend_.setHandler([](const testsupport::RecordedRequest& r) -> std::optional<CannedResponse> {
        if (r.method != "GET" || r.path() != "/auth/v1/user") return std::nullopt;
        CannedResponse again{302, "", "text/plain"};
        again.headers.emplace_back("Location", "/auth/v1/user");
        return again;
      });
    }
    auto token =
        startup::obtainAccessToken(cfg_, *service_, loginEnv(30s), caseToasts, {.firstDelay = 5ms, .bound = 5s});
    backend_.setHandler(nullptr);
    ASSERT_TRUE(token) << c.name;
    EXPECT_NE(*token, issued.accessToken) << c.name;
    EXPECT_EQ(*token, service_->GetStoredToken()) << c.name;
    EXPECT_EQ(caseLog.messages(), std::vector<std::string>{"Stored token expired, refreshing..."}) << c.name;
    EXPECT_TRUE(browser_.commands().empty()) << c.name;
    EXPECT_EQ(toastTitles(caseToasts), std::vector<std::string>{"Tavrin Running"}) << c.name;
    service_->ClearTokens();
  }
}

TEST_F(StartupToken, FailedSignInGivesNothing) {
  struct Case {
    const char* name;
    bool storeStaleTokens;
    std::vector<std::string> logged;
  } cases[] = {
      {"no stored token",
       false,
       {"No stored token, starting login flow...", "Login page opened in browser. Waiting for authentication...",
        "Login failed: login timed out after 5 minutes"}},
      {"rejected and not refreshable",
       true,
       {"Stored token expired, refreshing...", "Refresh failed, starting login flow...",
        "Login page opened in browser. Waiting for authentication...",
        "Login failed: login timed out after 5 minutes"}},
  };
  for (const auto& c : cases) {
    LogCapture caseLog;
    if (c.storeStaleTokens) {
      ASSERT_TRUE(service_->StoreTokens("stale-access", "stale-refresh"));
    }
    auto token = startup::obtainAccessToken(cfg_, *service_, loginEnv(std::chrono::milliseconds(200)), toasts_);
    EXPECT_FALSE(token) << c.name;
    EXPECT_EQ(caseLog.messages(), c.logged) << c.name;
    EXPECT_TRUE(toastTitles(toasts_).empty()) << c.name;
    service_->ClearTokens();
  }
}

TEST_F(StartupToken, SignInThroughThePageGreetsWithTheSettingsAddress) {
  std::jthread user([this] {
    // Play the browser: take the address the flow opened and post the right password.
    for (int i = 0; i < 400 && browser_.commands().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (browser_.commands().empty()) return;
    std::string address = browser_.commands()[0].args.at(1);  // http://127.0.0.1:PORT/login?t=TOKEN
    auto portStart = address.find(':', 5) + 1;
    auto port = static_cast<std::uint16_t>(std::stoi(address.substr(portStart)));
    std::string query = address.substr(address.find('?'));
    testsupport::probe(port, "POST", "/api/login" + query, {{"Content-Type", "application/json"}},
                       R"({"email":"ann@example.com","password":"pw-1"})");
  });
  auto token = startup::obtainAccessToken(cfg_, *service_, loginEnv(std::chrono::seconds(60)), toasts_);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, service_->GetStoredToken());
  auto msgs = log_.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "No stored token, starting login flow...");
  EXPECT_EQ(msgs.back(), "Login successful");
  EXPECT_EQ(toastTitles(toasts_), std::vector<std::string>{"Signed In"});
}

// The check of the stored token when nothing answers: silences (time-outs) are waited out with a
// growing delay, and whatever answers then decides as it always has.
TEST_F(StartupToken, SilentBackendIsWaitedForThenItsAnswerDecides) {
  struct Case {
    const char* name;
    int silences;
    bool expire;
    std::vector<std::string> logged;
  } cases[] = {
      {"accepts after two silences",
       2,
       false,
       {"Warning: backend unreachable, retrying token check in 5ms",
        "Warning: backend unreachable, retrying token check in 10ms"}},
      {"refuses after a silence",
       1,
       true,
       {"Warning: backend unreachable, retrying token check in 5ms", "Stored token expired, refreshing..."}},
  };
  service_ = serviceWith(300ms);  // a silence ends as a time-out
  for (const auto& c : cases) {
    LogCapture caseLog;
    auto issued = backend_.issueTokens("ann@example.com");
    ASSERT_TRUE(service_->StoreTokens(issued.accessToken, issued.refreshToken));
    if (c.expire) backend_.expireAccessTokens();
    for (int i = 0; i < c.silences; ++i) backend_.enqueue("GET", "/auth/v1/user", CannedResponse::hang());
    backend_.clearRequests();
    auto token = startup::obtainAccessToken(cfg_, *service_, loginEnv(30s), toasts_, {.firstDelay = 5ms, .bound = 60s});
    ASSERT_TRUE(token) << c.name;
    EXPECT_EQ(*token, service_->GetStoredToken()) << c.name;
    EXPECT_EQ(*token != issued.accessToken, c.expire) << c.name;
    EXPECT_EQ(requestsTo("/auth/v1/user"), static_cast<size_t>(c.silences + 1)) << c.name;
    EXPECT_EQ(caseLog.messages(), c.logged) << c.name;
    EXPECT_TRUE(browser_.commands().empty()) << c.name;
    service_->ClearTokens();
  }
}

// The whole sequence on the recording tray kit, with the settings, the hosts file and the
// catalogue's cache in a temporary folder. The sequence runs on the test's thread; a helper
// thread plays the user and quits once the menu is up.
class StartupRun : public StartupToken {
 protected:
  static constexpr char StaleHosts[] = "127.0.0.1 localhost\n0.0.0.0 chat.example # tavrin-focus\n";
  static constexpr char CatalogueLine[] = "knownapps: loaded 0 apps (version=t1, source=bundled)";

  StartupRun() {
    testsupport::writeAll(hostsPath_, StaleHosts);
    catalogue_ = std::make_unique<knownapps::Catalogue>(catalogueOptions(1h));
    // The agent's events (agent_started) are taken.
    backend_.route("POST", "/rest/v1/agent_events", CannedResponse::json(201, ""));
  }

  // What one run of the sequence left behind.
  struct Outcome {
    int status = -1;
    std::vector<int> exits;                  // statuses handed to the exit seam
    std::optional<std::string> hostsAtTray;  // the hosts file when the kit was asked for
    std::set<std::string> registryAtTray;    // the registry's values then
    bool refreshEndedBeforeExit = false;
    std::vector<std::string> commands;  // "program first-argument"
    std::vector<std::string> messages;
    std::vector<platform::EventMessage> events;  // what went to the Event Log
  };

  struct RecordingEventLog : platform::EventLog {
    std::mutex mu;
    std::vector<platform::EventMessage> messages;
    void report(platform::EventMessage message, platform::EventType, std::string_view) override {
      std::lock_guard lock(mu);
      messages.push_back(message);
    }
  };

  // `beforeQuit`: what the user waits for once the menu is up.
  Outcome run(std::chrono::milliseconds loginLimit = 30s, std::function<bool()> beforeQuit = {}) {
    Outcome out;
    LogCapture runLog;
    RecordingRunner runner;
    testsupport::RecordingProcessList processes;
    testsupport::ImageTable images;
    testsupport::RecordingTray kit;
    RecordingEventLog events;
    std::thread user;
    startup::StartupEnv e;
    e.eventLog = &events;
    e.instanceName = instanceName_;
    e.agentsName = agentsName_;
    e.catalogue = catalogue_.get();
    e.runner = &runner;
    e.processes = &processes;
    e.images = &images;
    e.hostsPath = hostsPath_;
    e.registry = &registry_;
    e.auth = service_;
    e.login = loginEnv(loginLimit);
    e.tokenCheck = {.firstDelay = 5ms, .maxDelay = 20ms, .bound = 100ms};
    e.logFile = [this]() -> common::Result<std::filesystem::path> { return dir_ / "logs" / "tavrin.log"; };
    e.tray = [&]() -> platform::TrayKit& {
      out.hostsAtTray = testsupport::readAll(hostsPath_);
      out.registryAtTray = registry_.dump();
      user = std::thread([&] {
        if (kit.waitForRunning(30s) && beforeQuit) {
          for (int i = 0; i < 3000 && !beforeQuit(); ++i) std::this_thread::sleep_for(10ms);
        }
        kit.quit();
      });
      return kit;
    };
    e.appEnv = [&](platform::TrayKit& k, std::optional<auth::UserInfo> user) {
      auto a = tray::AppEnv::system(k, service_);
      a.user = std::move(user);
      a.runner = &runner;
      a.statusInterval = 50ms;
      a.pollInterval = 50ms;
      a.lookupRetryFirst = 5ms;
      a.lookupRetryMost = 20ms;
      a.resolve = [](const std::vector<std::string>& ids) { return ids; };
      a.getUser = [this](const std::string& token) {
        {
          std::lock_guard lock(lookupMu_);
          lookupTokens_.push_back(token);
        }
        return service_->GetUser(token);
      };
      a.enableAutoStart = [] { return common::Result<void>(); };
      a.disableAutoStart = [] { return common::Result<void>(); };
      return a;
    };
    e.exit = [&](int status) {
      out.exits.push_back(status);
      for (const auto& m : runLog.messages()) out.refreshEndedBeforeExit |= m.starts_with("knownapps: refresh");
    };
    out.status = startup::Run(e);
    platform::closeLogFile();
    if (user.joinable()) user.join();
    for (const auto& c : runner.commands()) out.commands.push_back(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    out.messages = runLog.messages();
    out.events = events.messages;
    return out;
  }

  knownapps::Options catalogueOptions(std::chrono::milliseconds refreshDelay) {
    knownapps::Options o;
    o.url = backend_.baseUrl() + "/known-apps.json";
    o.newClient = [](std::chrono::milliseconds limit) { return platform::newHttpClient(limit); };
    o.cachePath = [this]() -> common::Result<std::filesystem::path> { return dir_ / "known-apps.json"; };
    o.builtIn = R"({"version":"t1","apps":[]})";
    o.refreshDelay = refreshDelay;
    o.refreshTimeout = 60s;
    return o;
  }
  void writeSettings(const config::Values& v) {
    std::filesystem::create_directories(dir_ / "Tavrin");
    testsupport::writeAll(dir_ / "Tavrin" / "config.json", config::encode(v));
  }
  void storeLiveTokens() {
    auto issued = backend_.issueTokens("ann@example.com");
    ASSERT_TRUE(service_->StoreTokens(issued.accessToken, issued.refreshToken));
  }
  std::vector<std::string> lookups() {
    std::lock_guard lock(lookupMu_);
    return lookupTokens_;
  }
  // The programs that turning start at login on or off runs, as "program first-argument".
  static std::vector<std::string> autostartPrograms(bool enable) {
    RecordingRunner probe;
    (void)(enable ? autostart::Enable(probe) : autostart::Disable(probe));
    std::vector<std::string> out;
    for (const auto& c : probe.commands()) out.push_back(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    return out;
  }
  static bool has(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
  }
  static std::string freshName() {
    std::array<unsigned char, 8> bytes{};
    EXPECT_TRUE(platform::secureRandom(bytes));
    std::string name = "tavrin-startup-test-";
    for (unsigned char b : bytes) name += "0123456789abcdef"[b & 15];
    return name;
  }

  // What a crash in the middle of replacing the hosts file and the settings leaves, and a file
  // of someone else's beside each; whether each is still there.
  std::vector<std::filesystem::path> leftovers() const {
    return {dir_ / "hosts.0123456789abcdef.tmp", dir_ / "Tavrin" / "config.json.fedcba9876543210.tmp"};
  }
  std::vector<std::filesystem::path> othersFiles() const {
    return {dir_ / "hosts.bak", dir_ / "Tavrin" / "config.json.tmp"};
  }
  void plantLeftovers() const {
    std::filesystem::create_directories(dir_ / "Tavrin");
    for (const auto& p : leftovers()) testsupport::writeAll(p, "half written");
    for (const auto& p : othersFiles()) testsupport::writeAll(p, "someone's");
  }
  static bool allThere(const std::vector<std::filesystem::path>& paths) {
    return std::all_of(paths.begin(), paths.end(), [](const auto& p) { return std::filesystem::exists(p); });
  }
  static bool noneThere(const std::vector<std::filesystem::path>& paths) {
    return std::none_of(paths.begin(), paths.end(), [](const auto& p) { return std::filesystem::exists(p); });
  }

  testsupport::TempDir dir_;
  // The tray's REST client takes the installation's settings.
  ScopedEnv url_{"TAVRIN_BACKEND_URL", backend_.baseUrl()};
  ScopedEnv key_{"TAVRIN_BACKEND_KEY", "anon-key"};
  ScopedEnv appdata_{"APPDATA", platform::fromPath(dir_.path())};
  ScopedEnv userName_{"USERNAME", "ann"};  // the logon task's user
  std::filesystem::path hostsPath_ = dir_ / "hosts";
  testsupport::MemoryRegistry registry_;  // the browser policies
  std::string instanceName_ = freshName();
  std::string agentsName_ = freshName();  // the machine-wide count, of this test alone
  std::unique_ptr<knownapps::Catalogue> catalogue_;
  std::mutex lookupMu_;                    // guards lookupTokens_
  std::vector<std::string> lookupTokens_;  // the tokens the employee lookup asked about
};

TEST_F(StartupRun, StartAtLoginIsWrittenOnlyWhenChosen) {
  const auto enabling = autostartPrograms(true);
  ASSERT_FALSE(enabling.empty());
  auto touching = enabling;
  for (const auto& p : autostartPrograms(false)) touching.push_back(p);
  for (bool autoStart : {false, true}) {
    writeSettings({.EmployeeID = "emp-1", .BusinessID = "biz-1", .AutoStart = autoStart});
    storeLiveTokens();
    auto out = run();
    EXPECT_EQ(out.status, 0);
    for (const auto& p : touching)
      EXPECT_EQ(has(out.commands, p), autoStart && has(enabling, p)) << p << ", auto_start " << autoStart;
  }
}

TEST_F(StartupRun, CleanStartClearsStaleLinesBeforeTheIconAndEndsAfterQuit) {
  writeSettings({.EmployeeID = "emp-1", .BusinessID = "biz-1", .AutoStart = false});
  storeLiveTokens();
  backend_.route("GET", "/rest/v1/attendance_sessions", CannedResponse::json(200, "[]"));  // clocked out
  plantLeftovers();
  auto out = run();
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.exits, std::vector<int>{0});
  EXPECT_TRUE(noneThere(leftovers())) << "an earlier run's temporaries are removed";
  EXPECT_TRUE(allThere(othersFiles()));
  EXPECT_EQ(out.hostsAtTray, "127.0.0.1 localhost\n");
  EXPECT_TRUE(has(out.commands, "ipconfig /flushdns"));
  EXPECT_TRUE(browser_.commands().empty());
  ASSERT_GE(out.messages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(out.messages.begin(), out.messages.begin() + 2),
            (std::vector<std::string>{CatalogueLine, "Tavrin Desktop Agent starting..."}));
  EXPECT_EQ(out.messages.back(), "Tavrin agent stopped");
  EXPECT_EQ(out.events, (std::vector{platform::EventMessage::started, platform::EventMessage::stopped}));
  // The same lines, from the first, in the log file.
  const std::string file = testsupport::readAll(dir_ / "logs" / "tavrin.log");
  EXPECT_NE(file.find(std::string(": ") + CatalogueLine + "\n"), std::string::npos) << file;
  EXPECT_NE(file.find(": Tavrin agent stopped\n"), std::string::npos) << file;
}

// Browser policies that an earlier run recorded go before the icon, as its hosts lines do; the
// employer's own policy stays.
TEST_F(StartupRun, BrowserPoliciesLeftByAnEarlierRunGoBeforeTheIcon) {
  writeSettings({.EmployeeID = "emp-1", .BusinessID = "biz-1", .AutoStart = false});
  storeLiveTokens();
  backend_.route("GET", "/rest/v1/attendance_sessions", CannedResponse::json(200, "[]"));  // clocked out
  const std::string list = "SOFTWARE\\Policies\\Google\\Chrome\\URLBlocklist";
  ASSERT_TRUE(registry_.createKey(list));
  ASSERT_TRUE(registry_.setValue(list, "1", std::string("employer.example")));
  ASSERT_TRUE(focus::WriteBrowserPolicies(registry_, {"chat.example"}));
  ASSERT_TRUE(registry_.dump().contains("software\\policies\\google\\chrome\\urlblocklist\\2=chat.example"));
  auto out = run();
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.registryAtTray,
            std::set<std::string>{"software\\policies\\google\\chrome\\urlblocklist\\1=employer.example"});
}

// Another user's agent runs: the marked lines and recorded policies may be its mode's, so they
// stay; once no other agent runs, the next start sweeps them.
TEST_F(StartupRun, WhatAnotherRunningAgentMayHoldIsLeftAlone) {
  writeSettings({.EmployeeID = "emp-1", .BusinessID = "biz-1", .AutoStart = false});
  storeLiveTokens();
  backend_.route("GET", "/rest/v1/attendance_sessions", CannedResponse::json(200, "[]"));  // clocked out
  ASSERT_TRUE(focus::WriteBrowserPolicies(registry_, {"chat.example"}));
  const auto policies = registry_.dump();
  bool ranAlone = false;
  auto other = platform::joinAgents(agentsName_, [&] { ranAlone = true; });
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE(ranAlone);
  auto out = run();
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.hostsAtTray, StaleHosts);
  EXPECT_EQ(out.registryAtTray, policies);

  other->reset();  // that agent has ended
  out = run();
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.hostsAtTray, "127.0.0.1 localhost\n");
  EXPECT_EQ(out.registryAtTray, std::set<std::string>{});
}

// Sign-in fails while the catalogue's refresh still waits for its answer: the process ends at
// once, before the hosts file is touched and without a tray icon.
TEST_F(StartupRun, FailedSignInEndsAtOnceLeavingTheHostsFile) {
  writeSettings({.AutoStart = false});
  catalogue_ = std::make_unique<knownapps::Catalogue>(catalogueOptions(0ms));
  backend_.enqueue("GET", "/known-apps.json", CannedResponse::hang());
  // The page opens only once the refresh is on its way.
  browser_.setResponder([this](const platform::Command&) -> common::Result<int> {
    EXPECT_TRUE(backend_.waitForRequests(1));
    return 0;
  });
  auto out = run(200ms);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.exits, std::vector<int>{1});
  EXPECT_FALSE(out.refreshEndedBeforeExit);
  EXPECT_FALSE(out.hostsAtTray) << "no tray";
  EXPECT_EQ(testsupport::readAll(hostsPath_), StaleHosts);
  EXPECT_EQ(out.messages, (std::vector<std::string>{CatalogueLine, "Tavrin Desktop Agent starting...",
                                                    "No stored token, starting login flow...",
                                                    "Login page opened in browser. Waiting for authentication...",
                                                    "Login failed: login timed out after 5 minutes"}));
  EXPECT_EQ(out.events, (std::vector{platform::EventMessage::started, platform::EventMessage::stopped}));
  backend_.stop();  // ends the refresh's exchange
}

// The first copy's log file may be at its size bound: the second copy's line must not rotate it
// (the first copy would go on writing into the ".1" file and lose it at its next rotation).
TEST_F(StartupRun, SecondCopyLeavesEverythingAlone) {
  auto first = platform::acquireSingleInstance(instanceName_);
  ASSERT_TRUE(first && *first);
  writeSettings({.AutoStart = true});
  const std::string settings = testsupport::readAll(dir_ / "Tavrin" / "config.json");
  plantLeftovers();  // perhaps the first copy's writes under way
  const auto logPath = dir_ / "logs" / "tavrin.log";
  auto aside = logPath;
  aside += ".1";
  struct Case {
    const char* name;
    std::optional<std::string> log;  // the first copy's log file, if any
  } cases[] = {
      {"no log file", std::nullopt},
      {"log file at its bound", std::string(platform::LogFileMaxBytes, 'x')},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "logs");
    if (c.log) {
      std::filesystem::create_directories(dir_ / "logs");
      testsupport::writeAll(logPath, *c.log);
    }
    auto out = run();
    EXPECT_EQ(out.status, 0) << c.name;
    EXPECT_EQ(out.exits, std::vector<int>{0}) << c.name;
    EXPECT_EQ(out.messages, std::vector<std::string>{"Tavrin is already running; exiting"}) << c.name;
    EXPECT_FALSE(std::filesystem::exists(aside)) << c.name << ": rotated";
    if (c.log) {
      // Appended to, never cut.
      const std::string file = testsupport::readAll(logPath);
      EXPECT_TRUE(file.starts_with(*c.log)) << c.name << ": " << file.size() << " bytes";
      EXPECT_TRUE(file.ends_with(": Tavrin is already running; exiting\n")) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "logs")) << c.name << ": created";
    }
    EXPECT_TRUE(out.commands.empty()) << c.name;
    EXPECT_TRUE(browser_.commands().empty()) << c.name;
    EXPECT_TRUE(backend_.requests().empty()) << c.name;
    EXPECT_FALSE(out.hostsAtTray) << c.name;
    EXPECT_EQ(testsupport::readAll(hostsPath_), StaleHosts) << c.name;
    EXPECT_EQ(testsupport::readAll(dir_ / "Tavrin" / "config.json"), settings) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "known-apps.json")) << c.name;
    EXPECT_TRUE(allThere(leftovers())) << c.name;
  }
}

// Nothing answers at login: the check is tried until the bound, then the agent starts with the
// stored token, and the employee lookup goes on trying from the tray.
TEST_F(StartupRun, UnreachableBackendStartsWithTheStoredToken) {
  writeSettings({.AutoStart = false});
  auto issued = backend_.issueTokens("ann@example.com");
  ASSERT_TRUE(service_->StoreTokens(issued.accessToken, issued.refreshToken));
  backend_.stop();  // connection refused
  // A second lookup means the first failed and its retry line was written.
  auto out = run(30s, [this] { return lookups().size() >= 2; });
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(browser_.commands().empty()) << "no sign-in page";
  ASSERT_FALSE(lookups().empty());
  EXPECT_EQ(lookups().front(), issued.accessToken);
  EXPECT_EQ(service_->GetStoredToken(), issued.accessToken);
  EXPECT_TRUE(std::any_of(out.commands.begin(), out.commands.end(), [](const std::string& c) {
    return c.starts_with("powershell");
  })) << "the running toast";

  const auto& m = out.messages;
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[0], CatalogueLine);
  EXPECT_EQ(m[1], "Tavrin Desktop Agent starting...");
  EXPECT_EQ(m[2], "Warning: backend unreachable, retrying token check in 5ms");
  auto started = std::find(m.begin(), m.end(), "Warning: backend unreachable, starting with the stored token");
  ASSERT_NE(started, m.end());
  for (auto it = m.begin() + 2; it != started; ++it)
    EXPECT_TRUE(it->starts_with("Warning: backend unreachable, retrying token check in ")) << *it;
  EXPECT_EQ(std::count(m.begin(), m.end(), "Stored token expired, refreshing..."), 0);
  EXPECT_NE(std::find(started, m.end(), "Warning: backend unreachable, retrying employee lookup in 5ms"), m.end());
  EXPECT_EQ(m.back(), "Tavrin agent stopped");
}

}  // namespace
