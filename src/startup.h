#pragma once
// The start-up sequence on the main thread, from the single-copy check to the tray loop, and
// its step that obtains the access token: the stored one when the backend accepts it, else a
// refreshed one, else one from the browser sign-in page.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/login.h"
#include "config/config.h"
#include "knownapps/knownapps.h"
#include "platform/eventlog.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/snapshot.h"
#include "platform/tray.h"
#include "tray/tray.h"

namespace tavrin::startup {

// The stored token's check when nothing answers (the network is often not up yet at login):
// tried again after a growing delay (`firstDelay`, doubling, at most `maxDelay`) until
// `bound` has passed, then the stored token is used as it is.
struct TokenCheckRetry {
  std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(2);
  std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(60);
  std::chrono::steady_clock::duration bound = std::chrono::minutes(2);
};

// Nothing when sign-in fails; the caller then ends the process with status 1.
// `toasts` starts the notification processes. `user`, when given, receives the signed-in user
// where the backend named it while accepting the stored token, so that nobody asks again.
std::optional<std::string> obtainAccessToken(const config::Config& cfg, const auth::Service& service,
                                             const auth::LoginEnv& login, platform::ProcessRunner& toasts,
                                             const TokenCheckRetry& retry = {},
                                             std::optional<auth::UserInfo>* user = nullptr);

// What the sequence needs from outside; system() gives the product's. The settings file is
// found in the roaming data folder (config::Path).
struct StartupEnv {
  std::string instanceName = "Tavrin";  // one copy per session holds it
  // Every running agent on the machine, in any session, holds it; an earlier run's hosts lines
  // and browser policies are swept only by an agent that finds itself alone on it.
  std::string agentsName = "TavrinAgents";
  // Where the log is also written (a GUI program's standard error goes nowhere); empty: only
  // standard error.
  std::function<common::Result<platform::Path>()> logFile;
  knownapps::Catalogue* catalogue = nullptr;
  platform::ProcessRunner* runner = nullptr;   // start at login, toasts, the resolver-cache flush
  platform::ProcessList* processes = nullptr;  // what the process monitor looks at and ends
  platform::ImageInfo* images = nullptr;       // the executables' version resources, for the monitor
  platform::Path hostsPath;
  platform::Registry* registry = nullptr;     // the browser policies
  platform::EventLog* eventLog = nullptr;     // started and stopped entries; none when empty
  std::shared_ptr<const auth::Service> auth;  // the process's one; `login` and `appEnv` are bound to it
  auth::LoginEnv login;
  TokenCheckRetry tokenCheck;
  // The tray kit, asked for once the hosts file is clean; it lives as long as this record.
  std::function<platform::TrayKit&()> tray;
  // The App's pieces for the kit, with the user the start-up found (none: the App asks).
  std::function<tray::AppEnv(platform::TrayKit&, std::optional<auth::UserInfo>)> appEnv;
  // Ends the process at once with the status, waiting for nothing still running (the catalogue's
  // refresh, a page waiting for its user). Empty: Run returns the status.
  std::function<void(int status)> exit;

  static StartupEnv system();
};

// The whole sequence; the process's exit status (0 after the tray loop or when another copy
// runs, 1 when sign-in fails).
int Run(const StartupEnv& env);

}  // namespace tavrin::startup