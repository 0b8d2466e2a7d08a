#pragma once
// What the App shows its own tests only.
#include <cstddef>

#include "tray/tray.h"

namespace tavrin::tray {

struct AppInternals {
  static tavrin::sync::Client& restClient(App& app) { return *app.client_; }
  // Tasks started and not yet joined.
  static std::size_t heldTasks(const App& app) { return app.tasks_.size(); }
};

}  // namespace tavrin::tray
