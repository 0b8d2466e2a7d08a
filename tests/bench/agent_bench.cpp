// The idle agent's figures: wake-ups a minute while signed in and clocked out, resident memory
// idle and in secure mode, and the time from start to the tray icon with a stored token beyond
// the backend's own answer time. Beside the wake-ups it prints those of the earlier design, whose
// waits polled their stop token in 20 ms slices, measured the same way in the same run.
//
// The backend double runs in a child process, so that its threads count neither as wake-ups nor
// as memory. Usage: agent_bench [window-seconds, default 60]; the agent's log goes to a file in
// the bench's temporary folder.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "config/config.h"
#include "focus/browser.h"
#include "knownapps/knownapps.h"
#include "platform/credstore.h"
#include "platform/http_client.h"
#include "startup.h"
#include "support/backend_double.h"
#include "support/support.h"
#include "support/tray_double.h"

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr char Key[] = "bench-key";
constexpr char Email[] = "ann@example.com";

// The backend in the child: signs the account in, answers the REST calls of an employee who is
// clocked out until the parent writes "secure", then clocked in at a secure location.
[[noreturn]] void serveBackend(int commands, int reply) {
  testsupport::BackendDouble backend;
  backend.enableAuth(Key);
  backend.addAccount(Email, "pw", "user-1");
  auto issued = backend.issueTokens(Email);
  std::atomic<bool> secure{false};
  backend.setHandler([&](const testsupport::RecordedRequest& r) -> std::optional<testsupport::CannedResponse> {
    if (!r.path().starts_with("/rest/v1/")) return std::nullopt;
    auto rows = [](json list) { return testsupport::CannedResponse::json(200, list.dump()); };
    const std::string table = r.path().substr(9);
    if (table == "attendance_sessions" && r.method == "GET") {
      if (r.query().find("select=status") != std::string::npos)
        return rows(json::array({{{"status", secure ? "active" : "completed"}}}));
      if (!secure) return rows(json::array());
      return rows(json::array({{{"id", "att-1"},
                                {"employee_id", "emp-1"},
                                {"clock_in_at", "2026-12-15T09:05:00Z"},
                                {"clock_out_at", nullptr},
                                {"status", "active"},
                                {"is_remote", false},
                                {"security_mode", "secure"}}}));
    }
    if (table == "businesses")
      return rows(json::array({{{"whitelist_domains", json::array()},
                                {"whitelist_apps", json::array()},
                                {"whitelist_domains_focus_only", json::array()},
                                {"whitelist_apps_focus_only", json::array()}}}));
    return testsupport::CannedResponse::json(404, "{}");
  });
  std::string hello = std::to_string(backend.port()) + " " + issued.accessToken + " " + issued.refreshToken + "\n";
  (void)!::write(reply, hello.data(), hello.size());
  ::close(reply);
  std::string line;
  char c;
  while (::read(commands, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "secure") secure = true;
    line.clear();
  }
  backend.stop();
  std::_Exit(0);
}

// Starts programs as a no-op: toasts, the overlay and taskkill cost the agent nothing here.
class NullRunner final : public platform::ProcessRunner {
 public:
  common::Result<int> run(const platform::Command& cmd) override {
    // taskkill finds nothing to close, as on a machine without a browser running.
    return cmd.program == "taskkill" ? focus::TaskkillNoSuchProcess : 0;
  }
  common::Result<void> start(const platform::Command&) override { return {}; }
  common::Result<int> runUntil(const platform::Command&, common::StopToken) override { return 0; }
};

// The recording kit that notes when the icon first appears.
class TimedTray final : public testsupport::RecordingTray {
 public:
  void setIcon(std::string_view icoBytes) override {
    {
      std::lock_guard lock(timeMu_);
      if (!shown_) shown_ = Clock::now();
    }
    timeCv_.notify_all();
    RecordingTray::setIcon(icoBytes);
  }
  Clock::time_point waitForIcon() {
    std::unique_lock lock(timeMu_);
    timeCv_.wait(lock, [&] { return shown_.has_value(); });
    return *shown_;
  }
  std::string statusTitle() const {
    auto all = items();
    return all.empty() ? "" : all.front().title;
  }

 private:
  std::mutex timeMu_;  // guards shown_
  std::condition_variable timeCv_;
  std::optional<Clock::time_point> shown_;
};

long voluntarySwitches(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_nvcsw;
}

// A field of /proc/self/status, e.g. "VmRSS" (kB) or "Threads".
long procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The process's voluntary context switches over `window`, less those of the measuring thread.
double wakeupsPerMinute(std::chrono::seconds window) {
  long self0 = voluntarySwitches(RUSAGE_SELF), mine0 = voluntarySwitches(RUSAGE_THREAD);
  std::this_thread::sleep_for(window);
  long self1 = voluntarySwitches(RUSAGE_SELF), mine1 = voluntarySwitches(RUSAGE_THREAD);
  return static_cast<double>((self1 - self0) - (mine1 - mine0)) * 60.0 / static_cast<double>(window.count());
}

// The earlier wait, as it was: the token looked at every 20 ms.
bool sliceSleepUntil(Clock::time_point deadline, const std::stop_token& stop) {
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, deadline - now));
  }
  return !stop.stop_requested();
}

// `threads` idle waiters of the earlier design over `window`, each counting its own switches.
double slicedWaitersPerMinute(int threads, std::chrono::seconds window) {
  std::atomic<long> total{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < threads; ++i) {
      waiters.emplace_back([&](std::stop_token stop) {
        long before = voluntarySwitches(RUSAGE_THREAD);
        (void)sliceSleepUntil(Clock::now() + 1h, stop);
        total += voluntarySwitches(RUSAGE_THREAD) - before;
      });
    }
    std::this_thread::sleep_for(window);
  }  // stopped and joined
  return static_cast<double>(total.load()) * 60.0 / static_cast<double>(window.count());
}

// How long the backend takes to answer the start-up's token check on a fresh connection.
Clock::duration backendAnswerTime(const std::string& url, const std::string& access) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < 7; ++i) {
    auth::Service probe(auth::Options{
        .backend = {url, Key}, .http = platform::newHttpClient(30s), .store = &platform::systemCredentialStore()});
    auto start = Clock::now();
    (void)probe.GetUser(access);
    times.push_back(Clock::now() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds window{argc > 1 ? std::max(1, std::atoi(argv[1])) : 60};

  // The double's process first, while this one has no other thread yet.
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 2;
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    serveBackend(toChild[0], fromChild[1]);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::string hello;
  for (char c; ::read(fromChild[0], &c, 1) == 1 && c != '\n';) hello += c;
  ::close(fromChild[0]);
  std::istringstream words(hello);
  std::string port, access, refresh;
  words >> port >> access >> refresh;
  if (refresh.empty()) return 2;
  const std::string url = "http://127.0.0.1:" + port;

  char dirTemplate[] = "/tmp/tavrin-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) return 2;
  const std::filesystem::path dir = dirTemplate;
  std::fflush(stderr);
  int logFd = ::open((dir / "agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (logFd >= 0) ::dup2(logFd, 2);  // the agent's lines, out of the figures' way
  ::setenv("TAVRIN_BACKEND_URL", url.c_str(), 1);
  ::setenv("TAVRIN_BACKEND_KEY", Key, 1);
  ::setenv("APPDATA", dir.c_str(), 1);
  std::filesystem::create_directories(dir / "Tavrin");
  std::ofstream(dir / "Tavrin" / "config.json") << config::encode(
      config::Values{.EmployeeID = "emp-1", .BusinessID = "biz-1", .Email = Email, .AutoStart = false});
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n";

  const Clock::duration answer = backendAnswerTime(url, access);

  auto service = std::make_shared<const auth::Service>(auth::Options{
      .backend = {url, Key}, .http = platform::newHttpClient(30s), .store = &platform::systemCredentialStore()});
  if (!service->StoreTokens(access, refresh)) return 2;
  auto catalogueOptions = knownapps::Options::system();
  catalogueOptions.url = url + "/known-apps.json";
  catalogueOptions.cachePath = [&]() -> common::Result<std::filesystem::path> { return dir / "known-apps.json"; };
  knownapps::Catalogue catalogue(catalogueOptions);
  NullRunner runner;
  testsupport::RecordingProcessList processes;  // no look: every listed name is tried
  testsupport::ImageTable images;
  TimedTray kit;

  struct Figures {
    Clock::duration toIcon{};
    double idleWakeups = 0, slicedWakeups = 0, secureWakeups = 0;
    long idleRss = 0, idleAnon = 0, idleFile = 0, secureRss = 0, idleThreads = 0;
    bool secureSeen = false;
  } f;
  constexpr int slicedWaiters = 3;  // status loop, poller, tray loop

  startup::StartupEnv e;
  e.instanceName = "tavrin-bench-" + std::to_string(::getpid());
  e.logFile = [&]() -> common::Result<std::filesystem::path> { return dir / "logs" / "tavrin.log"; };
  e.catalogue = &catalogue;
  e.runner = &runner;
  e.processes = &processes;
  e.images = &images;
  e.hostsPath = dir / "hosts";
  e.auth = service;
  e.login = auth::LoginEnv::system(service, runner);
  e.tray = [&]() -> platform::TrayKit& { return kit; };
  e.appEnv = [&](platform::TrayKit& k, std::optional<auth::UserInfo> user) {
    auto a = tray::AppEnv::system(k, service);
    a.user = std::move(user);
    a.runner = &runner;
    a.resolve = [](const std::vector<std::string>& ids) { return ids; };
    a.enableAutoStart = [] { return common::Result<void>(); };
    a.disableAutoStart = [] { return common::Result<void>(); };
    return a;
  };

  const auto start = Clock::now();
  std::thread user([&] {
    f.toIcon = kit.waitForIcon() - start;
    (void)kit.waitForRunning(60s);
    std::this_thread::sleep_for(5s);  // past the catalogue's refresh and the first checks
    f.idleWakeups = wakeupsPerMinute(window);
    f.idleRss = procStatus("VmRSS");
    f.idleAnon = procStatus("RssAnon");
    f.idleFile = procStatus("RssFile");
    f.idleThreads = procStatus("Threads");
    f.slicedWakeups = slicedWaitersPerMinute(slicedWaiters, window);

    (void)!::write(toChild[1], "secure\n", 7);
    for (int i = 0; i < 900 && !(f.secureSeen = kit.statusTitle() == "Secure Mode Active"); ++i)
      std::this_thread::sleep_for(100ms);
    if (f.secureSeen) {
      std::this_thread::sleep_for(3s);
      f.secureWakeups = wakeupsPerMinute(window);
      f.secureRss = procStatus("VmRSS");
    }
    kit.quit();
  });
  const int status = startup::Run(e);
  user.join();
  ::close(toChild[1]);
  ::waitpid(child, nullptr, 0);

  std::printf("agent_bench: window %lds, agent log in %s\n", static_cast<long>(window.count()), dir.c_str());
  std::printf("start to tray icon, stored token: %.1f ms (backend's answer %.1f ms, beyond it %.1f ms)\n", ms(f.toIcon),
              ms(answer), ms(f.toIcon - answer));
  std::printf(
      "idle wake-ups per minute: %.0f now (%ld threads); %.0f for %d waiters polling in 20 ms slices, "
      "so about %.0f before\n",
      f.idleWakeups, f.idleThreads, f.slicedWakeups, slicedWaiters, f.idleWakeups + f.slicedWakeups);
  std::printf("resident memory idle: %.1f MB (anonymous %.1f MB; file-backed %.1f MB: the program and its libraries)\n",
              static_cast<double>(f.idleRss) / 1024.0, static_cast<double>(f.idleAnon) / 1024.0,
              static_cast<double>(f.idleFile) / 1024.0);
  if (f.secureSeen) {
    std::printf("secure mode: resident memory %.1f MB, wake-ups per minute %.0f\n",
                static_cast<double>(f.secureRss) / 1024.0, f.secureWakeups);
  } else {
    std::printf("secure mode: not reached within 90 s\n");
  }
  return status == 0 && f.secureSeen ? 0 : 1;
}
