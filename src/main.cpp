// Tavrin Desktop Agent: the start-up sequence on the main thread.
#include "autostart/autostart.h"
#include "common/log.h"
#include "config/config.h"
#include "focus/hosts.h"

namespace {

int run() {
  common::Log("Tavrin Desktop Agent starting...");

  auto loaded = config::Load();
  if (!loaded) common::Log("Warning: failed to load config: " + loaded.error().message());
  config::Config cfg(loaded.value_or(config::Values{}));

  if (cfg.get().AutoStart) {
    if (auto r = autostart::Enable(); !r) common::Log("Warning: failed to enable auto-start: " + r.error().message());
  }

  // Lines left by an earlier run that ended without cleaning up; a failure changes nothing here.
  (void)focus::RemoveAllBlockedDomains();
  return 0;
}

}  // namespace

int main() { return run(); }
