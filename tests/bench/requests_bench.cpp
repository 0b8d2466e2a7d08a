// Requests an agent sends to the backend per hour, in three states: clocked out, clocked in at a
// location without a mode, and with a mode active. The real App (recording tray kit, a real mode
// manager on a temporary hosts file, the REST client) runs against the backend double, which
// records every request. Beside it, in the same run, the earlier design: the same App plus the
// status loop's own read of the active attendance session at every tick while no mode is active,
// which is what that loop sent before it showed the poller's reading.
//
// The intervals are scaled down by `scale` (the 2 s status tick, the 30 s poll and the 5 s monitor
// pass alike), and the count over `window` seconds is extrapolated: per hour = count * 3600 /
// (window * scale). Not a test. Usage: requests_bench [scale, default 60] [window-seconds, default 10]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mode.h"
#include "common/stop.h"
#include "common/text.h"
#include "common/ticker.h"
#include "config/config.h"
#include "focus/browser.h"
#include "focus/manager.h"
#include "support/backend_double.h"
#include "support/memory_registry.h"
#include "support/support.h"
#include "support/tray_double.h"
#include "sync/client.h"
#include "tray/tray.h"

using namespace tavrin;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::CannedResponse;
using testsupport::RecordedRequest;

namespace {

struct State {
  const char* name;
  const char* mode;  // null: clocked out
};

// The rows of employee "emp-1" in `state`, for the REST paths the agent reads.
std::optional<CannedResponse> answer(const State& state, const RecordedRequest& r) {
  auto rows = [](json list) { return CannedResponse::json(200, list.dump()); };
  const std::string path = r.path();
  if (path == "/rest/v1/attendance_sessions") {
    if (!state.mode) return rows(json::array());
    if (r.query().find("select=status") != std::string::npos) return rows(json::array({{{"status", "active"}}}));
    return rows(json::array({{{"id", "att-1"},
                              {"employee_id", "emp-1"},
                              {"clock_in_at", "2026-12-15T09:05:00Z"},
                              {"clock_out_at", nullptr},
                              {"status", "active"},
                              {"is_remote", true},
                              {"security_mode", state.mode}}}));
  }
  if (path == "/rest/v1/businesses")
    return rows(json::array({{{"whitelist_domains", json::array()},
                              {"whitelist_apps", json::array()},
                              {"whitelist_domains_focus_only", json::array()},
                              {"whitelist_apps_focus_only", json::array()}}}));
  return rows(json::array());
}

// Requests per agent-hour of one state and design.
double perHour(const State& state, bool oldDesign, int scale, std::chrono::seconds window) {
  testsupport::BackendDouble backend;
  backend.setHandler([&state](const RecordedRequest& r) { return answer(state, r); });
  testsupport::TempDir dir;
  testsupport::ScopedEnv url{"TAVRIN_BACKEND_URL", backend.baseUrl()};
  testsupport::ScopedEnv key{"TAVRIN_BACKEND_KEY", std::string("bench-key")};
  testsupport::ScopedEnv appdata{"APPDATA", dir.path().string()};
  testsupport::writeAll(dir / "hosts", "127.0.0.1 localhost\n");
  testsupport::RecordingRunner runner(
      [](const platform::Command& c) -> common::Result<int> { return c.program == "taskkill" ? 128 : 0; });

  config::Config cfg(config::Values{.EmployeeID = "emp-1", .BusinessID = "biz-1", .Email = "ann@example.com"});
  testsupport::RecordingProcessList processes;  // no look: every listed name is tried
  testsupport::ImageTable images;
  testsupport::MemoryRegistry registry;
  focus::Manager manager(runner, processes, images, focus::HostsEnv{dir / "hosts", &runner}, 5000ms / scale, registry,
                         focus::BlockLists::builtIn);
  testsupport::RecordingTray kit;
  tray::AppEnv env;
  env.kit = &kit;
  env.runner = &runner;
  env.statusInterval = std::chrono::milliseconds(2000) / scale;
  env.pollInterval = std::chrono::milliseconds(30000) / scale;
  env.resolve = [](const std::vector<std::string>& ids) { return ids; };
  env.toLocal = [](std::time_t t) { return common::localTime(t); };
  auto app = std::make_unique<tray::App>(cfg, manager, tavrin::sync::NewClient("tok-1"), env);
  std::thread loop([&] { app->Run(); });
  kit.waitForRunning(10s);

  // The earlier status loop's read: the active session at every tick while no mode is active.
  common::StopSource stopOld;
  std::thread oldLoop;
  if (oldDesign) {
    oldLoop = std::thread([&, stop = stopOld.token()] {
      auto client = tavrin::sync::NewClient("tok-1");
      common::Ticker ticker(env.statusInterval);
      while (ticker.wait(stop)) {
        const common::Mode mode = manager.ActiveMode();
        if (mode != common::ModeFocus && mode != common::ModeSecure) (void)client->GetActiveAttendance("emp-1");
      }
    });
  }

  // Settled (the first check done, a mode switched on) before counting.
  std::this_thread::sleep_for(env.pollInterval * 2);
  const std::size_t before = backend.requests().size();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const std::size_t count = backend.requests().size() - before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  stopOld.requestStop();
  if (oldLoop.joinable()) oldLoop.join();
  kit.quit();
  loop.join();
  app.reset();
  return static_cast<double>(count) * 3600.0 / (seconds * scale);
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 60;
  const auto window = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  if (scale < 1 || window.count() < 1) {
    std::fprintf(stderr, "usage: requests_bench [scale >= 1] [window-seconds >= 1]\n");
    return 2;
  }
  testsupport::LogCapture log;  // the agent's log lines stay out of the figures
  std::printf("requests per agent-hour (intervals / %d, %lld s measured = %lld agent-minutes per figure)\n", scale,
              static_cast<long long>(window.count()), static_cast<long long>(window.count() * scale / 60));
  std::printf("%-28s %10s %10s\n", "state", "before", "today");
  const State states[] = {
      {"clocked out", nullptr}, {"clocked in, no mode", "none"}, {"clocked in, focus mode", "focus"}};
  for (const auto& s : states) {
    const double before = perHour(s, true, scale, window);
    const double today = perHour(s, false, scale, window);
    std::printf("%-28s %10.0f %10.0f\n", s.name, before, today);
    std::fflush(stdout);
  }
  return 0;
}
