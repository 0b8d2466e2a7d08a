#include "tray/clockin.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/mode.h"
#include "localweb/answer.h"
#include "localweb/body.h"
#include "localweb/flow.h"
#include "localweb/server.h"
#include "localweb/token.h"
#include "notify/notify.h"
#include "resources/clockin_html.h"

namespace tavrin::tray {
namespace {

using localweb::ServerRequest;
using localweb::ServerResponse;

using localweb::dumpLine;
using localweb::jsonLine;
using localweb::plainText;

struct ClockInRequest {
  std::string locationID, mode;
};

ServerResponse clockInRoute(const ClockInEnv& env, localweb::Completion& done, const ServerRequest& req) {
  auto posted = localweb::readPost<ClockInRequest>(
      req, {{"location_id", &ClockInRequest::locationID}, {"mode", &ClockInRequest::mode}});
  if (!posted) return std::move(posted.error());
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
  // One clock-in per page: a post still on its way when another one clocks in or clocked in is
  // refused; a clock-in that fails gives the claim back.
  auto claim = done.claim();
  if (!claim) return localweb::forbidden();

  auto attendance = env.client->ClockIn(ids.EmployeeID, posted->locationID, true, *mode);
  if (!attendance) return jsonLine(500, {{"error", "Clock in failed: " + attendance.error().message()}});
  common::Log("Clocked in: attendance=" + *attendance + " location=" + posted->locationID + " mode=" + *mode);

  if (common::restricts(*mode)) {
    auto focus = env.client->StartFocusSession(ids.EmployeeID, *attendance, *mode);
    if (focus)
      common::Log("Focus session started: " + *focus);
    else
      common::Log("Warning: failed to start focus session: " + focus.error().message());
  }
  notify::ClockedIn(*env.runner);
  // After the toast: the session reads the new attendance at once and its mode's toasts follow.
  if (env.clockedIn) env.clockedIn(*attendance, *mode);

  // The close delay starts now and the answer is handed to the server right after: it reaches the
  // page well before the flow closes the server.
  claim.decide();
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

void clockInFlow(const ClockInEnv& env, common::StopToken stop) {
  platform::ProcessRunner& runner = *env.runner;
  {
    const auto ids = env.cfg->get();
    if (ids.EmployeeID.empty() || ids.BusinessID.empty()) {
      notify::Send("Clock In Failed", "Not logged in. Please restart Tavrin.", runner);
      return;
    }
  }

  localweb::PageFlow flow(
      runner, {.port = env.port, .limit = env.limit, .closeDelay = env.closeDelay, .stop = std::move(stop)});
  if (!flow.listen()) {
    notify::Send("Clock In", "Please close the previous clock-in window and try again.", runner);
    return;
  }
  flow.page("/clock-in", resources::clockin_html());
  flow.route("/api/locations", [&env](const ServerRequest&) { return locationsRoute(env); });
  flow.route("/api/clock-in",
             [&env, done = flow.completion()](const ServerRequest& r) { return clockInRoute(env, *done, r); });
  flow.open("/clock-in");
  // Returns once the server has closed and no handler is talking to the backend any more:
  // nothing they use is freed under them.
  (void)flow.wait();
}

}  // namespace tavrin::tray