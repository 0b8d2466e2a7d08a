#include "startup.h"

#include "auth/auth.h"
#include "common/log.h"
#include "notify/notify.h"

namespace startup {
namespace {

std::optional<std::string> signIn(const auth::LoginEnv& login) {
  auto tokens = auth::LoginFlow(login);
  if (!tokens) {
    common::Log("Login failed: " + tokens.error().message());
    return std::nullopt;
  }
  return tokens->AccessToken;
}

}  // namespace

std::optional<std::string> obtainAccessToken(const config::Config& cfg, const auth::LoginEnv& login,
                                             platform::ProcessRunner& toasts) {
  std::string token = auth::GetStoredToken();
  if (token.empty()) {
    common::Log("No stored token, starting login flow...");
    auto signedIn = signIn(login);
    if (!signedIn) return std::nullopt;
    common::Log("Login successful");
    notify::LoggedIn(cfg.get().Email, toasts);
    return signedIn;
  }
  // Neither the rejection nor the refresh failure is logged: they carry no news for the user.
  if (!auth::GetUser(token)) {
    common::Log("Stored token expired, refreshing...");
    if (auto refreshed = auth::RefreshAuth()) {
      token = refreshed->AccessToken;
    } else {
      common::Log("Refresh failed, starting login flow...");
      auto signedIn = signIn(login);
      if (!signedIn) return std::nullopt;
      token = *signedIn;
    }
  }
  notify::Send("Tavrin Running", "Desktop agent is active in your system tray.", toasts);
  return token;
}

}  // namespace startup
