// The realtime channel's figures against the development backend, the design before (no channel,
// the attendance read every 30 s) beside today's (the channel, and the poll every 5 minutes while
// it is joined), in the same run:
//   release   from an administrator's release to the hosts lines gone;
//   allow     from a change of the business's allowed apps to the monitor sparing the newly
//             allowed app;
//   requests  HTTP requests per agent-hour clocked out and in secure mode, the channel's own
//             messages apart.
// The release and the allow-list change run the real Session at the product's intervals with a
// real mode manager on a temporary hosts file and a recording runner; the requests run the real
// App (recording tray kit, the Reporter's heartbeat included) with every interval divided by
// `scale`, counted at its HTTP client and its WebSocket connector. The poll waits its interval
// after each read has ended, so the time a read takes, which does not scale, puts the poll's
// scaled figure a little under the product's.
//
// scripts/bench_realtime.sh starts the backend and sets TAVRIN_BACKEND_URL and TAVRIN_BACKEND_KEY,
// and TAVRIN_BENCH_NO_REALTIME_URL for a second server on the same database without the realtime
// service, on which the requests are counted once more, clocked out.
// Not a test. Usage: realtime_bench [rounds, default 10] [scale, default 20] [window-seconds, default 90]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "common/text.h"
#include "config/backend.h"
#include "config/config.h"
#include "focus/browser.h"
#include "focus/manager.h"
#include "knownapps/knownapps.h"
#include "platform/http_client.h"
#include "platform/websocket.h"
#include "resources/known_apps.h"
#include "session/session.h"
#include "support/memory_registry.h"
#include "support/support.h"
#include "support/tray_double.h"
#include "sync/client.h"
#include "tray/tray.h"

using namespace tavrin;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The demo business of supabase/seed.sql.
constexpr char Employee[] = "demo.employee@example.com";
constexpr char Admin[] = "demo.admin@example.com";
constexpr char Password[] = "tavrin-demo";
constexpr char SecureLocation[] = "d0000000-0000-4000-8000-0000000000c3";
// An app that secure mode closes and the demo business allows in focus mode only.
constexpr char App[] = "chatgpt";
constexpr char AppExe[] = "ChatGPT.exe";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "realtime_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(common::Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
  return std::move(*r);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits until `done` holds, looking every millisecond; false after `limit`.
bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The HTTP client of the agent under measure: every request's path, in order.
class CountingHttp : public platform::HttpClient {
 public:
  CountingHttp() : inner_(platform::newHttpClient(sync::ExchangeLimit)) {}
  common::Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    {
      std::lock_guard lock(mu_);
      const auto at = req.url.find("/rest/v1/");
      const auto path = req.url.substr(at == std::string::npos ? 0 : at);
      paths_.push_back(path.substr(0, path.find('?')));
    }
    return inner_->send(req);
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::unique_ptr<platform::HttpClient> inner_;
  mutable std::mutex mu_;  // guards paths_
  std::vector<std::string> paths_;
};

// The channel's messages, counted by event as they are sent and received.
struct ChannelCounts {
  std::mutex mu;  // guards the maps
  std::map<std::string, int> sent, received;
  std::atomic<bool> joined{false};

  void note(std::map<std::string, int>& into, std::string_view text) {
    const auto msg = json::parse(text, nullptr, false);
    auto field = [](const json& j, const char* key) {
      return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    const std::string event = field(msg, "event");
    // The join's reply: the only reply on the channel's topic that the agent waits for.
    if (event == "phx_reply" && field(msg, "topic") != "phoenix" && msg.contains("payload") &&
        field(msg["payload"], "status") == "ok")
      joined = true;
    std::lock_guard lock(mu);
    ++into[event.empty() ? "?" : event];
  }
  int total(const std::map<std::string, int>& of) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [event, count] : of) n += count;
    return n;
  }
};

class CountingSocket : public platform::WebSocket {
 public:
  CountingSocket(std::unique_ptr<platform::WebSocket> inner, ChannelCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  common::Result<void> send(std::string_view text, std::chrono::milliseconds timeout,
                            const common::StopToken& stop) override {
    counts_.note(counts_.sent, text);
    return inner_->send(text, timeout, stop);
  }
  common::Result<std::optional<std::string>> receive(Clock::time_point deadline,
                                                     const common::StopToken& stop) override {
    auto r = inner_->receive(deadline, stop);
    if (r && *r) counts_.note(counts_.received, **r);
    return r;
  }
  void wake() override { inner_->wake(); }
  bool open() const override { return inner_->open(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<platform::WebSocket> inner_;
  ChannelCounts& counts_;
};

class CountingConnector : public platform::WebSocketConnector {
 public:
  common::Result<std::unique_ptr<platform::WebSocket>> connect(const platform::WebSocketRequest& req,
                                                               const common::StopToken& stop) override {
    ++connects;
    auto ws = inner_->connect(req, stop);
    if (!ws) return common::fail(ws.error());
    return std::unique_ptr<platform::WebSocket>(std::make_unique<CountingSocket>(std::move(*ws), counts));
  }
  ChannelCounts counts;
  std::atomic<int> connects{0};  // upgrade requests, refused ones included

 private:
  std::unique_ptr<platform::WebSocketConnector> inner_ = platform::newWebSocketConnector();
};

// The monitor's passes: each look at the process list (which shows `running`) on its thread, and
// whether the pass then closed the app (its runner answers with `answer`). taskkill finds nothing
// to end, so no break is recorded.
class PassList : public platform::ProcessList {
 public:
  struct Pass {
    Clock::time_point at;
    std::thread::id thread;
    bool closedApp = false;
  };

  void setRunning(std::vector<std::string> images) {
    std::lock_guard lock(mu_);
    running_ = std::move(images);
  }
  common::Result<std::vector<platform::ProcessEntry>> runningProcesses() override {
    std::lock_guard lock(mu_);
    passes_.push_back({Clock::now(), std::this_thread::get_id()});
    std::vector<platform::ProcessEntry> out;
    for (const auto& image : running_) out.push_back({.pid = 0, .image = image, .path = ""});
    return out;
  }
  // Never asked: without ids no process is ended by id.
  common::Result<bool> terminateProcess(std::uint32_t, const std::string&) override { return true; }
  // The first pass that began after `since` and, `settled` after its start, had not closed the app.
  std::optional<Clock::time_point> firstSparing(Clock::time_point since, Clock::duration settled) const {
    std::lock_guard lock(mu_);
    for (const auto& p : passes_)
      if (p.at > since && Clock::now() - p.at >= settled && !p.closedApp) return p.at;
    return std::nullopt;
  }
  std::optional<Clock::time_point> firstClosing(Clock::time_point since) const {
    std::lock_guard lock(mu_);
    for (const auto& p : passes_)
      if (p.at > since && p.closedApp) return p.at;
    return std::nullopt;
  }

  common::Result<int> answer(const platform::Command& c) {
    if (c.program != "taskkill") return 0;
    std::lock_guard lock(mu_);
    if (!c.args.empty() && c.args.back() == AppExe) {
      for (auto it = passes_.rbegin(); it != passes_.rend(); ++it) {
        if (it->thread != std::this_thread::get_id()) continue;
        it->closedApp = true;
        break;
      }
    }
    return focus::TaskkillNoSuchProcess;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::string> running_;
  std::vector<Pass> passes_;
};

bool hostsMarked(const std::filesystem::path& hosts) {
  return testsupport::readAll(hosts).find("# tavrin-") != std::string::npos;
}

// The demo employee and the administrator, signed in on the development backend.
struct Backend {
  Backend() {
    auth::Service service(auth::Options::system());
    employeeToken = must(service.signInWithPassword(Employee, Password), "employee sign-in").AccessToken;
    adminToken = must(service.signInWithPassword(Admin, Password), "administrator sign-in").AccessToken;
    employee = newClient(employeeToken);
    admin = newClient(adminToken);
    const auto user = must(service.GetUser(employeeToken), "get user");
    const auto e = must(employee->GetEmployeeByUserID(user.ID), "employee lookup");
    employeeID = e.ID;
    businessID = e.BusinessID;
  }

  static std::unique_ptr<sync::Client> newClient(const std::string& token,
                                                 std::shared_ptr<platform::HttpClient> http = nullptr) {
    if (!http) http = platform::newHttpClient(sync::ExchangeLimit);
    return std::make_unique<sync::Client>(token,
                                          sync::Client::Options{.backend = config::backendSettings(), .http = http});
  }

  std::string clockIn() { return must(employee->ClockIn(employeeID, SecureLocation, false, "secure"), "clock in"); }
  void release(const std::string& sessionID) {
    auto r = admin->doRequest("POST", "rpc/release_attendance_session", json{{"p_session_id", sessionID}});
    if (!r || r->status != 200)
      die("release: " + (r ? std::to_string(r->status) + " " + r->body : r.error().message()));
  }
  // Nothing left open by an earlier run.
  void releaseActive() {
    auto active = must(employee->GetActiveAttendance(employeeID), "active attendance");
    if (active) release(active->ID);
  }
  std::vector<std::string> allowedApps() {
    return must(admin->GetBusinessWhitelist(businessID), "allow-lists").WhitelistApps;
  }
  void setAllowedApps(const std::vector<std::string>& apps) {
    auto r = admin->doRequest("PATCH", "businesses?id=eq." + businessID, json{{"whitelist_apps", apps}});
    if (!r || r->status != 200) die("allow-list change: " + (r ? std::to_string(r->status) : r.error().message()));
  }

  std::string employeeToken, adminToken, employeeID, businessID;
  std::unique_ptr<sync::Client> employee, admin;
};

// The built-in catalogue: app ids to executables, as the product resolves them.
session::ProcessResolver catalogueResolver() {
  auto catalogue = std::make_shared<knownapps::Catalogue>(knownapps::Options{.builtIn = resources::known_apps()});
  catalogue->loadAtStart();
  return [catalogue](const std::vector<std::string>& ids) { return catalogue->ResolveDesktopProcessList(ids); };
}

// One Session of the demo employee with a mode manager on a temporary hosts file, at the
// product's intervals; with the channel or without.
struct Agent {
  Agent(Backend& b, bool channel)
      : manager(runner, passes, images, focus::HostsEnv{dir / "hosts", &runner}, std::chrono::seconds(5), registry,
                focus::BlockLists::builtIn),
        client(Backend::newClient(b.employeeToken)) {
    testsupport::writeAll(dir / "hosts", "127.0.0.1 localhost\n");
    session = std::make_unique<session::Session>(session::Options{.client = client.get(),
                                                                  .manager = &manager,
                                                                  .resolve = catalogueResolver(),
                                                                  .connector = channel ? connector.get() : nullptr,
                                                                  .backend = config::backendSettings()});
    session->Start(b.employeeID, b.businessID);
    if (channel && !waitFor([&] { return session->Live(); }, 30s)) die("the channel did not join");
  }
  ~Agent() { session->End(); }
  std::filesystem::path hosts() const { return dir / "hosts"; }

  testsupport::TempDir dir;
  PassList passes;
  testsupport::RecordingRunner runner{[this](const platform::Command& c) { return passes.answer(c); }};
  testsupport::ImageTable images;
  testsupport::MemoryRegistry registry;
  std::unique_ptr<platform::WebSocketConnector> connector = platform::newWebSocketConnector();
  focus::Manager manager;
  std::unique_ptr<sync::Client> client;
  std::unique_ptr<session::Session> session;
};

// Clocks in, has the session read it at once (as the clock-in page does) and waits for the mode.
std::string clockInSecure(Backend& b, Agent& agent) {
  const auto id = b.clockIn();
  agent.session->CheckNow();
  if (!waitFor([&] { return hostsMarked(agent.hosts()); }, 60s)) die("secure mode did not come on");
  return id;
}

struct Spread {
  std::vector<double> values;  // ms
  std::string text() const {
    if (values.empty()) return "none";
    auto v = values;
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.0f ms, worst %.0f ms (%zu)", median, v.back(), v.size());
    return buf;
  }
};

// From the release to the hosts lines gone. The release comes `rounds` evenly spread offsets
// after the mode came on (0, 3, ... 27 s for 10), so that the poll's phase is sampled alike.
Spread releaseToHostsClean(Backend& b, bool channel, int rounds) {
  Agent agent(b, channel);
  Spread out;
  for (int i = 0; i < rounds; ++i) {
    const auto id = clockInSecure(b, agent);
    const auto on = Clock::now();
    std::this_thread::sleep_until(on + session::PollInterval * i / rounds);
    const auto t0 = Clock::now();
    b.release(id);
    if (!waitFor([&] { return !hostsMarked(agent.hosts()); }, 90s)) die("the release was not applied in 90 s");
    out.values.push_back(ms(Clock::now() - t0));
    std::printf("  %s round %d: %.0f ms\n", channel ? "channel" : "poll", i + 1, out.values.back());
    std::fflush(stdout);
  }
  return out;
}

// From the change of the allowed apps (the app added) to the first monitor pass that spares it;
// each round takes it out again and waits for a pass that closes it. `limit` per change.
Spread allowListToSparing(Backend& b, bool channel, int rounds, Clock::duration limit) {
  const auto seeded = b.allowedApps();
  std::vector<std::string> without;
  for (const auto& a : seeded)
    if (a != App) without.push_back(a);
  auto with = without;
  with.push_back(App);
  b.setAllowedApps(without);

  Agent agent(b, channel);
  agent.passes.setRunning({AppExe});
  const auto id = clockInSecure(b, agent);
  if (!waitFor([&] { return agent.passes.firstClosing(Clock::time_point{}).has_value(); }, 30s))
    die("the monitor did not close the app");
  Spread out;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    b.setAllowedApps(with);
    std::optional<Clock::time_point> spared;
    waitFor([&] { return (spared = agent.passes.firstSparing(t0, 1s)).has_value(); }, limit);
    if (!spared) {
      std::printf("  %s round %d: not spared within %.0f s\n", channel ? "channel" : "poll", i + 1, ms(limit) / 1000);
      break;
    }
    out.values.push_back(ms(*spared - t0));
    std::printf("  %s round %d: %.0f ms\n", channel ? "channel" : "poll", i + 1, out.values.back());
    std::fflush(stdout);
    const auto t1 = Clock::now();
    b.setAllowedApps(without);
    if (!waitFor([&] { return agent.passes.firstClosing(t1).has_value(); }, 30s)) die("the app was not closed again");
  }
  b.release(id);
  b.setAllowedApps(seeded);
  return out;
}

struct Hourly {
  double requests = 0, heartbeats = 0, attendance = 0, upgrades = 0, channelSent = 0, channelHeartbeats = 0,
         channelReceived = 0;
};

enum class Design {
  Poll,        // before: no channel
  Channel,     // today
  NoRealtime,  // today, on a backend without the realtime service (`noRealtimeUrl`)
};

// Requests per agent-hour of the real App, with every interval divided by `scale`.
Hourly requestsPerHour(Backend& b, Design design, bool clockedIn, int scale, std::chrono::seconds window,
                       const std::string& noRealtimeUrl) {
  b.releaseActive();
  std::optional<std::string> sessionID;
  if (clockedIn) sessionID = b.clockIn();

  testsupport::TempDir dir;
  testsupport::ScopedEnv appdata{"APPDATA", dir.path().string()};
  std::optional<testsupport::ScopedEnv> url;
  if (design == Design::NoRealtime) url.emplace("TAVRIN_BACKEND_URL", noRealtimeUrl);
  testsupport::writeAll(dir / "hosts", "127.0.0.1 localhost\n");
  PassList passes;
  testsupport::RecordingRunner runner{[&](const platform::Command& c) { return passes.answer(c); }};
  testsupport::ImageTable images;
  testsupport::MemoryRegistry registry;
  focus::Manager manager(runner, passes, images, focus::HostsEnv{dir / "hosts", &runner}, 5000ms / scale, registry,
                         focus::BlockLists::builtIn);
  config::Config cfg(config::Values{.EmployeeID = b.employeeID, .BusinessID = b.businessID, .Email = Employee});
  auto http = std::make_shared<CountingHttp>();
  CountingConnector connector;
  testsupport::RecordingTray kit;
  tray::AppEnv env;
  env.kit = &kit;
  env.runner = &runner;
  env.statusInterval = 2000ms / scale;
  env.pollInterval = std::chrono::milliseconds(session::PollInterval) / scale;
  env.joinedPollInterval = std::chrono::milliseconds(session::JoinedPollInterval) / scale;
  env.connector = design == Design::Poll ? nullptr : &connector;
  env.channelTimings.heartbeat = std::chrono::milliseconds(sync::HeartbeatInterval) / scale;
  env.heartbeatInterval = std::chrono::milliseconds(evidence::HeartbeatInterval) / scale;
  env.resolve = catalogueResolver();
  env.toLocal = [](std::time_t t) { return common::localTime(t); };
  auto app = std::make_unique<tray::App>(cfg, manager, Backend::newClient(b.employeeToken, http), env);
  std::thread loop([&] { app->Run(); });
  if (!kit.waitForRunning(10s)) die("the App did not start");

  // Settled before counting: joined (or given up after its joins and their waits, which are not
  // scaled), the mode on, and two polls' worth of time for the start's reads.
  if (design == Design::Channel && !waitFor([&] { return connector.counts.joined.load(); }, 30s))
    die("the channel did not join");
  if (design == Design::NoRealtime && !waitFor([&] { return connector.connects.load() >= sync::MaxFailedJoins; }, 60s))
    die("the channel did not try its joins");
  if (clockedIn && !waitFor([&] { return manager.ActiveMode() == common::ModeSecure; }, 30s))
    die("secure mode did not come on");
  std::this_thread::sleep_for(env.pollInterval * 2);

  auto count = [&](const std::string& path) {
    const auto paths = http->paths();
    return path.empty() ? static_cast<double>(paths.size())
                        : static_cast<double>(std::count(paths.begin(), paths.end(), path));
  };
  auto snapshot = [&] {
    std::lock_guard lock(connector.counts.mu);
    Hourly h{.requests = count(""),
             .heartbeats = count("/rest/v1/rpc/agent_heartbeat"),
             .attendance = count("/rest/v1/attendance_sessions"),
             .upgrades = static_cast<double>(connector.connects.load()),
             .channelHeartbeats = static_cast<double>(connector.counts.sent["heartbeat"])};
    for (const auto& [e, n] : connector.counts.sent) h.channelSent += n;
    for (const auto& [e, n] : connector.counts.received) h.channelReceived += n;
    return h;
  };
  const Hourly before = snapshot();
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const Hourly after = snapshot();
  const double hours = std::chrono::duration<double>(Clock::now() - start).count() * scale / 3600.0;

  kit.quit();
  loop.join();
  app.reset();
  if (sessionID) b.release(*sessionID);
  auto rate = [&](double Hourly::*f) { return (after.*f - before.*f) / hours; };
  return {.requests = rate(&Hourly::requests),
          .heartbeats = rate(&Hourly::heartbeats),
          .attendance = rate(&Hourly::attendance),
          .upgrades = rate(&Hourly::upgrades),
          .channelSent = rate(&Hourly::channelSent),
          .channelHeartbeats = rate(&Hourly::channelHeartbeats),
          .channelReceived = rate(&Hourly::channelReceived)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int scale = argc > 2 ? std::atoi(argv[2]) : 20;
  const auto window = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 90);
  if (rounds < 1 || scale < 1 || window.count() < 1) {
    std::fprintf(stderr, "usage: realtime_bench [rounds >= 1] [scale >= 1] [window-seconds >= 1]\n");
    return 2;
  }
  if (!std::getenv("TAVRIN_BACKEND_URL")) die("no development backend (run scripts/bench_realtime.sh)");
  testsupport::LogCapture log;  // the agent's log lines stay out of the figures
  Backend b;
  b.releaseActive();

  std::printf("release to hosts lines gone, %d releases spread over the 30 s poll (product intervals)\n", rounds);
  std::fflush(stdout);
  const Spread releaseOld = releaseToHostsClean(b, false, rounds);
  const Spread releaseNew = releaseToHostsClean(b, true, rounds);
  std::printf("%-12s %s\n%-12s %s\n", "before", releaseOld.text().c_str(), "today", releaseNew.text().c_str());

  std::printf("\nallowed-app change to the monitor sparing %s (product intervals)\n", AppExe);
  std::fflush(stdout);
  const Spread allowOld = allowListToSparing(b, false, 1, session::PollInterval * 2 + 5s);
  const Spread allowNew = allowListToSparing(b, true, rounds, 20s);
  std::printf("%-12s %s\n%-12s %s\n", "before", allowOld.text().c_str(), "today", allowNew.text().c_str());

  std::printf("\nper agent-hour (intervals / %d, %lld s measured = %lld agent-minutes per figure)\n", scale,
              static_cast<long long>(window.count()), static_cast<long long>(window.count() * scale / 60));
  const char* row = "%-40s %9s %11s %11s %9s %13s %11s %13s\n";
  std::printf(row, "state, design", "REST", "of them", "attendance", "channel", "channel msgs", "of them",
              "channel msgs");
  std::printf(row, "", "requests", "heartbeats", "reads", "upgrades", "sent", "heartbeats", "received");
  // A second server on the same database without the realtime service, when the script started one.
  const char* noRealtime = std::getenv("TAVRIN_BENCH_NO_REALTIME_URL");
  struct Figure {
    bool clockedIn;
    Design design;
    const char* name;
  };
  const Figure figures[] = {
      {false, Design::Poll, "clocked out, before"},
      {false, Design::Channel, "clocked out, today"},
      {false, Design::NoRealtime, "clocked out, today, no realtime service"},
      {true, Design::Poll, "secure mode, before"},
      {true, Design::Channel, "secure mode, today"},
  };
  for (const auto& f : figures) {
    if (f.design == Design::NoRealtime && !noRealtime) continue;
    const Hourly h = requestsPerHour(b, f.design, f.clockedIn, scale, window, noRealtime ? noRealtime : "");
    std::printf("%-40s %9.0f %11.0f %11.0f %9.0f %13.0f %11.0f %13.0f\n", f.name, h.requests, h.heartbeats,
                h.attendance, h.upgrades, h.channelSent, h.channelHeartbeats, h.channelReceived);
    std::fflush(stdout);
  }
  return 0;
}
