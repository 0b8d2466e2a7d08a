// The clock-in flow for the page tests: the real flow and REST client against the backend
// double. Prints "URL <address>" when the page would be opened in the browser and, when the
// flow has ended, one JSON line "RESULT {...}" with what the backend recorded.
//
//   web_clockin_server [limit-ms] [list|locations-error|empty]
// list (the default): five locations, among them one whose name is markup, a remote one
// without address, one with an empty mode, a focus and a secure one; the first clock-in
// the backend receives fails. locations-error: the locations read answers 500.
// empty: the business has no locations.
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/http_client.h"
#include "support/backend_double.h"
#include "support/printing_runner.h"
#include "sync/client.h"
#include "tray/clockin.h"

using namespace tavrin;

namespace {

using testsupport::CannedResponse;

constexpr const char* MarkupName = "<img src=x onerror=\"window.injected=1\"><b id=\"injected\">Main</b> & Co";

nlohmann::json bodies(const testsupport::BackendDouble& backend, const std::string& method, const std::string& path) {
  auto out = nlohmann::json::array();
  for (const auto& r : backend.requests()) {
    if (r.method != method || r.path() != path) continue;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    out.push_back(body.is_discarded() ? nlohmann::json(r.body) : body);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 2 ? argv[2] : "list";
  testsupport::BackendDouble backend;

  nlohmann::json locations = nlohmann::json::array({
      {{"id", "loc-markup"},
       {"name", MarkupName},
       {"address", "1 <i>Main</i> Street"},
       {"is_remote", false},
       {"security_mode", "focus"}},
      {{"id", "loc-home"}, {"name", "Home Office"}, {"address", ""}, {"is_remote", true}, {"security_mode", ""}},
      {{"id", "loc-plain"},
       {"name", "Plain Desk"},
       {"address", nullptr},
       {"is_remote", false},
       {"security_mode", "none"}},
      {{"id", "loc-secure"},
       {"name", "Secure Lab"},
       {"address", "9 Vault Road"},
       {"is_remote", false},
       {"security_mode", "secure"}},
      {{"id", "loc-studio"}, {"name", "Studio"}, {"address", ""}, {"is_remote", false}, {"security_mode", "focus"}},
  });
  if (scenario == "locations-error")
    backend.route("GET", "/rest/v1/locations", CannedResponse::json(500, R"({"message":"relation is gone"})"));
  else if (scenario == "empty")
    backend.route("GET", "/rest/v1/locations", CannedResponse::json(200, "[]"));
  else
    backend.route("GET", "/rest/v1/locations", CannedResponse::json(200, locations.dump()));
  // "first-try": the first clock-in succeeds; otherwise it fails once before the rest succeed.
  if (scenario != "first-try")
    backend.enqueue("POST", "/rest/v1/rpc/clock_in", CannedResponse::json(500, R"({"message":"database busy"})"));
  backend.route("POST", "/rest/v1/rpc/clock_in", CannedResponse::json(200, R"("att-web")"));
  backend.route("PATCH", "/rest/v1/attendance_sessions", CannedResponse::json(204, ""));
  backend.route("POST", "/rest/v1/focus_sessions", CannedResponse::json(201, R"([{"id":"fs-web"}])"));

  tavrin::sync::Client client(
      "web-access-token",
      {.backend = {backend.baseUrl(), "web-test-public-key"},
       .http = std::shared_ptr<platform::HttpClient>(platform::newHttpClient(std::chrono::seconds(10)))});
  config::Config cfg(config::Values{.EmployeeID = "emp-web", .BusinessID = "biz-web"});
  testsupport::PrintingRunner runner;

  tray::ClockInEnv env;
  env.cfg = &cfg;
  env.client = &client;
  env.runner = &runner;
  env.port = 0;
  if (argc > 1) env.limit = std::chrono::milliseconds(std::stol(argv[1]));
  tray::clockInFlow(env, common::StopToken{});

  nlohmann::json out;
  out["clockIns"] = bodies(backend, "POST", "/rest/v1/rpc/clock_in");
  out["labels"] = bodies(backend, "PATCH", "/rest/v1/attendance_sessions");
  out["focusSessions"] = bodies(backend, "POST", "/rest/v1/focus_sessions");
  int clockedInToasts = 0;
  for (const auto& script : runner.others())
    if (script.find("<text>Clocked In</text>") != std::string::npos) ++clockedInToasts;
  out["clockedInToasts"] = clockedInToasts;
  out["markupName"] = MarkupName;
  std::cout << "RESULT " << out.dump() << std::endl;
  backend.stop();
  return 0;
}
