// Tavrin Desktop Agent: the start-up sequence on the main thread.
#include <optional>
#include <string>

#include "auth/auth.h"
#include "auth/login.h"
#include "autostart/autostart.h"
#include "common/log.h"
#include "config/config.h"
#include "focus/hosts.h"
#include "focus/manager.h"
#include "knownapps/knownapps.h"
#include "notify/notify.h"

namespace {

// A usable access token: the stored one when the backend accepts it, else a refreshed one,
// else one from the browser sign-in; nothing when sign-in fails.
std::optional<std::string> obtainAccessToken(const config::Config& cfg) {
  std::string token = auth::GetStoredToken();
  if (token.empty()) {
    common::Log("No stored token, starting login flow...");
    auto tokens = auth::LoginFlow();
    if (!tokens) {
      common::Log("Login failed: " + tokens.error().message());
      return std::nullopt;
    }
    common::Log("Login successful");
    notify::LoggedIn(cfg.get().Email);
    return tokens->AccessToken;
  }
  if (!auth::GetUser(token)) {
    common::Log("Stored token expired, refreshing...");
    if (auto refreshed = auth::RefreshAuth()) {
      token = refreshed->AccessToken;
    } else {
      common::Log("Refresh failed, starting login flow...");
      auto tokens = auth::LoginFlow();
      if (!tokens) {
        common::Log("Login failed: " + tokens.error().message());
        return std::nullopt;
      }
      token = tokens->AccessToken;
    }
  }
  notify::Send("Tavrin Running", "Desktop agent is active in your system tray.");
  return token;
}

int run() {
  // The catalogue loads from its cache or built-in copy and schedules its one refresh.
  knownapps::Start();

  common::Log("Tavrin Desktop Agent starting...");

  auto loaded = config::Load();
  if (!loaded) common::Log("Warning: failed to load config: " + loaded.error().message());
  config::Config cfg(loaded.value_or(config::Values{}));

  if (cfg.get().AutoStart) {
    if (auto r = autostart::Enable(); !r) common::Log("Warning: failed to enable auto-start: " + r.error().message());
  }

  auto accessToken = obtainAccessToken(cfg);
  if (!accessToken) {
    knownapps::Stop();
    return 1;
  }

  auto manager = focus::NewManager();

  // Lines left by an earlier run that ended without cleaning up; a failure changes nothing here.
  (void)focus::RemoveAllBlockedDomains();

  // The tray application takes the main thread from here once it exists.
  (void)accessToken;
  knownapps::Stop();
  return 0;
}

}  // namespace

int main() { return run(); }
