// The sign-in flow for the page tests: the real flow, auth calls and credential store against
// the backend double. Prints "URL <address>" when the page would be opened in the browser and,
// when the flow has ended, one JSON line with its outcome and what the store then holds.
//
//   web_login_server [limit-ms]
// Account: "ann@example.com" / "right-password". The e-mail "markup@example.com" gets an
// error text that is markup, to show that the page prints it as text.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/login.h"
#include "platform/credstore.h"
#include "platform/http_client.h"
#include "support/backend_double.h"
#include "support/printing_runner.h"

using namespace tavrin;

namespace {

constexpr const char* ApiKey = "web-test-public-key";
constexpr const char* MarkupError = "<b id=\"injected\">bold</b> & <i>more</i>";

}  // namespace

int main(int argc, char** argv) {
  testsupport::BackendDouble backend;
  backend.enableAuth(ApiKey);
  backend.addAccount("ann@example.com", "right-password", "user-ann");
  const auto service =
      std::make_shared<const auth::Service>(auth::Options{.backend = {backend.baseUrl(), ApiKey},
                                                          .http = platform::newHttpClient(std::chrono::seconds(20)),
                                                          .store = &platform::systemCredentialStore()});

  testsupport::PrintingRunner runner;
  auto env = auth::LoginEnv::system(service, runner);
  env.port = 0;
  if (argc > 1) env.limit = std::chrono::milliseconds(std::stol(argv[1]));
  auto realSignIn = env.signIn;
  env.signIn = [realSignIn](const std::string& email, const std::string& password) -> common::Result<auth::Tokens> {
    if (email == "markup@example.com") return common::fail(MarkupError);
    return realSignIn(email, password);
  };

  auto result = auth::LoginFlow(env, common::StopToken{});
  nlohmann::json out;
  if (result) {
    out["ok"] = true;
    out["access"] = result->AccessToken;
    out["refresh"] = result->RefreshToken;
  } else {
    out["ok"] = false;
    out["error"] = result.error().message();
  }
  out["storedAccess"] = service->GetStoredToken();
  out["storedRefresh"] = service->GetStoredRefreshToken();
  // Tokens the double really issued open the user endpoint.
  auto user = service->GetUser(service->GetStoredToken());
  out["storedUser"] = user ? user->Email : "";
  int signIns = 0;
  for (const auto& r : backend.requests())
    if (r.target == "/auth/v1/token?grant_type=password") ++signIns;
  out["signInRequests"] = signIns;
  out["markupError"] = MarkupError;
  std::cout << "RESULT " << out.dump() << std::endl;
  backend.stop();
  return result ? 0 : 1;
}
