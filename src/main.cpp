// Tavrin Desktop Agent: the start-up sequence on the main thread.
#include <cstdio>
#include <cstdlib>

#include "autostart/autostart.h"
#include "common/log.h"
#include "config/config.h"
#include "focus/hosts.h"
#include "focus/manager.h"
#include "knownapps/knownapps.h"
#include "platform/tray.h"
#include "startup.h"
#include "tray/tray.h"

namespace {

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

  auto accessToken = startup::obtainAccessToken(cfg);
  if (!accessToken) {
    knownapps::Stop();
    return 1;
  }

  auto manager = focus::NewManager();

  // Lines left by an earlier run that ended without cleaning up; a failure changes nothing here.
  (void)focus::RemoveAllBlockedDomains();

  auto kit = platform::newSystemTray();
  auto app = tray::NewApp(cfg, *manager, *accessToken, tray::AppEnv::system(*kit));
  // The tray kit's event loop keeps the main thread until Quit, Logout or the end of the session.
  app->Run();

  // The exit callback has lifted the mode. Tasks still running (a page waiting for its user, a
  // backend exchange) end with the process instead of holding it up.
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main() { return run(); }
