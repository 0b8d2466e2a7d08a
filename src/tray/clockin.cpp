#include "tray/clockin.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/mode.h"
#include "localweb/answer.h"
#include "localweb/token.h"
#include "notify/notify.h"
#include "platform/http_server.h"
#include "resources/clockin_html.h"

namespace tavrin::tray {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ServerRequest;
using platform::ServerResponse;

// The completion signal: the only thing the handlers and the waiting flow share.
struct Completion {
  std::mutex mu;  // guards signalAt
  std::condition_variable cv;
  std::optional<Clock::time_point> signalAt;  // set once, by the first success
};

using localweb::dumpLine;
using localweb::jsonLine;
using localweb::plainText;

struct ClockInRequest {
  std::string locationID, mode;
};

// Other members are ignored and a missing (or null) one reads as empty text.
std::optional<ClockInRequest> parseClockIn(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ClockInRequest out;
  for (auto [key, field] : {std::pair{"location_id", &out.locationID}, std::pair{"mode", &out.mode}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

platform::ProcessRunner& runnerOf(const ClockInEnv& env) { return env.runner ? *env.runner : platform::systemRunner(); }

ServerResponse clockInRoute(const ClockInEnv& env, Completion& done, const ServerRequest& req) {
  if (req.method != "POST") return plainText(405, "method not allowed");
  auto posted = parseClockIn(req.body);
  if (!posted) return plainText(400, "bad request");
  const auto ids = env.cfg->get();

  // The mode is the location's own as the backend lists it; the posted one is never trusted.
  auto locations = env.client->GetLocations(ids.BusinessID);
  if (!locations) return jsonLine(500, {{"error", "Clock in failed: " + locations.error().message()}});
  std::optional<common::Mode> mode;
  for (const auto& loc : *locations) {
    if (loc.ID == posted->locationID) {
      mode = common::modeFromSecurity(loc.SecurityMode);
      break;
    }
  }
  if (!mode) return plainText(400, "bad request");

  auto attendance = env.client->ClockIn(ids.EmployeeID, posted->locationID, true, *mode);
  if (!attendance) return jsonLine(500, {{"error", "Clock in failed: " + attendance.error().message()}});
  common::Log("Clocked in: attendance=" + *attendance + " location=" + posted->locationID + " mode=" + *mode);
  if (env.clockedIn) env.clockedIn(*attendance, *mode);

  if (*mode == common::ModeFocus || *mode == common::ModeSecure) {
    auto focus = env.client->StartFocusSession(ids.EmployeeID, *attendance, *mode);
    if (focus)
      common::Log("Focus session started: " + *focus);
    else
      common::Log("Warning: failed to start focus session: " + focus.error().message());
  }
  notify::ClockedIn(runnerOf(env));

  {
    std::lock_guard lock(done.mu);
    // The delay starts now and the answer is handed to the server right after: it reaches the
    // page well before the flow closes the server. Later successes change nothing.
    if (!done.signalAt) done.signalAt = Clock::now() + env.closeDelay;
  }
  done.cv.notify_all();
  return jsonLine(200, {{"mode", *mode}, {"status", "ok"}});
}

ServerResponse locationsRoute(const ClockInEnv& env) {
  auto locations = env.client->GetLocations(env.cfg->get().BusinessID);
  if (!locations) return jsonLine(500, {{"error", locations.error().message()}});
  auto list = nlohmann::ordered_json::array();
  for (const auto& loc : *locations) {
    list.push_back({{"id", loc.ID},
                    {"name", loc.Name},
                    {"address", loc.Address},
                    {"is_remote", loc.IsRemote},
                    {"security_mode", loc.SecurityMode}});
  }
  return {200, "application/json", dumpLine(list)};
}

}  // namespace

void clockInFlow(const ClockInEnv& env) {
  platform::ProcessRunner& runner = runnerOf(env);
  {
    const auto ids = env.cfg->get();
    if (ids.EmployeeID.empty() || ids.BusinessID.empty()) {
      notify::Send("Clock In Failed", "Not logged in. Please restart Tavrin.", runner);
      return;
    }
  }

  const std::string token = localweb::NewToken();
  Completion done;  // outlives the server, whose handlers use it
  platform::LoopbackServer server;
  auto port = server.listen(env.port);
  if (!port) {
    notify::Send("Clock In", "Please close the previous clock-in window and try again.", runner);
    return;
  }
  const std::string portText = std::to_string(*port);
  const std::string origin = localweb::Origin(portText);

  server.route("/clock-in", localweb::Require(token, "", [](const ServerRequest&) {
                 return ServerResponse{200, "text/html", std::string(resources::clockin_html())};
               }));
  server.route("/api/locations",
               localweb::Require(token, origin, [&env](const ServerRequest&) { return locationsRoute(env); }));
  server.route("/api/clock-in", localweb::Require(token, origin, [&env, &done](const ServerRequest& r) {
                 return clockInRoute(env, done, r);
               }));
  server.start();

  openURL("http://127.0.0.1:" + portText + "/clock-in?t=" + token, runner);

  const auto deadline = Clock::now() + env.limit;
  {
    std::unique_lock lock(done.mu);
    for (;;) {
      auto now = Clock::now();
      if ((done.signalAt && now >= *done.signalAt) || now >= deadline) break;
      // The signal is set under this lock and notified: the wait cannot miss it.
      done.cv.wait_until(lock, done.signalAt ? std::min(*done.signalAt, deadline) : deadline);
    }
  }
  // Also waits for handlers still talking to the backend: nothing they use is freed under them.
  server.close();
}

}  // namespace tavrin::tray