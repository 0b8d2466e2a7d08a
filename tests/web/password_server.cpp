// The change-password flow for the page tests: the real flow and auth calls against the backend
// double, for a signed-in user. Prints "URL <address>" when the page would be opened in the
// browser and, when the flow has ended, one JSON line with its outcome and what the service and
// the store then hold.
//
//   web_password_server [limit-ms]
// Account: "ann@example.com" / "old-password". A new password "markup-error" gets an error text
// that is markup, to show that the page prints it as text; any other change takes 1.5 s.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/password.h"
#include "platform/credstore.h"
#include "platform/http_client.h"
#include "support/backend_double.h"
#include "support/printing_runner.h"

using namespace tavrin;

namespace {

constexpr const char* ApiKey = "web-test-public-key";
constexpr const char* Email = "ann@example.com";
constexpr const char* MarkupError = "<b id=\"injected\">bold</b> & <i>more</i>";

}  // namespace

int main(int argc, char** argv) {
  testsupport::BackendDouble backend;
  backend.enableAuth(ApiKey);
  backend.addAccount(Email, "old-password", "user-ann");
  const auto service =
      std::make_shared<const auth::Service>(auth::Options{.backend = {backend.baseUrl(), ApiKey},
                                                          .http = platform::newHttpClient(std::chrono::seconds(20)),
                                                          .store = &platform::systemCredentialStore()});
  auto issued = backend.issueTokens(Email);
  if (!service->StoreTokens(issued.accessToken, issued.refreshToken)) return 2;

  testsupport::PrintingRunner runner;
  auto env = auth::ChangePasswordEnv::system(service, runner);
  env.port = 0;
  if (argc > 1) env.limit = std::chrono::milliseconds(std::stol(argv[1]));
  auto realChange = env.changePassword;
  env.changePassword = [realChange](const std::string& access, const std::string& next) -> common::Result<void> {
    if (next == "markup-error") return common::fail(MarkupError);
    // Slow enough for the test to see the page while the request is in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return realChange(access, next);
  };

  const auth::SessionAccess session{.current = [&] { return issued.accessToken; },
                                    .refresh = [&]() -> common::Result<std::string> {
                                      auto tokens = service->RefreshAuth();
                                      if (!tokens) return common::fail(tokens.error());
                                      return tokens->AccessToken;
                                    }};
  auto result = auth::ChangePasswordFlow(session, env, common::StopToken{});
  nlohmann::json out;
  out["ok"] = result.has_value();
  if (!result) out["error"] = result.error().message();
  auto password = backend.passwordOf(Email);
  out["password"] = password ? *password : "";
  out["storeUnchanged"] =
      service->GetStoredToken() == issued.accessToken && service->GetStoredRefreshToken() == issued.refreshToken;
  int changeRequests = 0;
  for (const auto& r : backend.requests())
    if (r.method == "PUT" && r.path() == "/auth/v1/user") ++changeRequests;
  out["changeRequests"] = changeRequests;
  out["markupError"] = MarkupError;
  std::cout << "RESULT " << out.dump() << std::endl;
  backend.stop();
  return result ? 0 : 1;
}
