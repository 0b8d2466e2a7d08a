#include "startup.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "auth/auth.h"
#include "autostart/autostart.h"
#include "common/log.h"
#include "common/retry.h"
#include "common/text.h"
#include "focus/domains.h"
#include "focus/hosts.h"
#include "focus/manager.h"
#include "focus/policies.h"
#include "notify/notify.h"
#include "platform/datafolder.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/instance.h"
#include "platform/logfile.h"
#include "platform/websocket.h"

namespace tavrin::startup {
namespace {

std::optional<std::string> signIn(const auth::LoginEnv& login) {
  // Before the tray exists nothing can ask the agent to stop.
  auto tokens = auth::LoginFlow(login, common::StopToken{});
  if (!tokens) {
    common::Log("Login failed: " + tokens.error().message());
    return std::nullopt;
  }
  return tokens->AccessToken;
}

// The backend's verdict on the token: true when accepted (with the user it names), false when
// refused, and true as well when nothing answered within the bound, so that the agent starts with
// the token as it is.
bool checkStoredToken(const auth::Service& service, const std::string& token, const TokenCheckRetry& retry,
                      std::optional<auth::UserInfo>& found) {
  common::Retry answered(
      {}, {.first = retry.firstDelay, .most = retry.maxDelay, .bound = retry.bound},
      [](common::Retry::Clock::duration wait) {
        common::Log("Warning: backend unreachable, retrying token check in " + common::delayText(wait));
      });
  auto user = answered.untilAnswered([&] { return service.GetUser(token); });
  if (!user) {
    common::Log("Warning: backend unreachable, starting with the stored token");
    return true;
  }
  if (!*user) return false;
  found = **user;
  return true;
}

// The catalogue's lists as the manager takes them; lists it lacks are filled in by the manager.
focus::BlockLists blockLists(const knownapps::Catalogue& catalogue) {
  auto l = catalogue.Lists();
  return {.version = std::move(l.Version),
          .social = std::move(l.Social),
          .aiTools = std::move(l.AITools),
          .searchEngines = std::move(l.SearchEngines),
          .browserExes = std::move(l.BrowserExes),
          .aiAppExes = std::move(l.AIAppExes)};
}

// `name` in the agent's data folder of `kind`; none where the folder is refused (a link there has
// had its warning), so that what would go there stays in memory.
std::optional<platform::Path> evidenceFile(platform::DataKind kind, const char* name) {
  auto dir = platform::DataFolder::open(kind, true);
  if (!dir) {
    if (!platform::isLinkedFolder(dir.error()))
      common::Log("Warning: failed to open the data folder: " + dir.error().message());
    return std::nullopt;
  }
  return dir->path() / std::string_view(name);
}

// Hands the status to the exit seam, which in the product does not return.
int finish(const StartupEnv& env, int status) {
  if (env.exit) env.exit(status);
  return status;
}

}  // namespace

std::optional<std::string> obtainAccessToken(const config::Config& cfg, const auth::Service& service,
                                             const auth::LoginEnv& login, platform::ProcessRunner& toasts,
                                             const TokenCheckRetry& retry, std::optional<auth::UserInfo>* user) {
  std::optional<auth::UserInfo> accepted;
  std::string token = service.GetStoredToken();
  if (token.empty()) {
    common::Log("No stored token, starting login flow...");
    auto signedIn = signIn(login);
    if (!signedIn) return std::nullopt;
    common::Log("Login successful");
    notify::LoggedIn(cfg.get().Email, toasts);
    return signedIn;
  }
  // Neither the rejection nor the refresh failure is logged: they carry no news for the user.
  if (!checkStoredToken(service, token, retry, accepted)) {
    common::Log("Stored token expired, refreshing...");
    if (auto refreshed = service.RefreshAuth()) {
      token = refreshed->AccessToken;
    } else {
      common::Log("Refresh failed, starting login flow...");
      auto signedIn = signIn(login);
      if (!signedIn) return std::nullopt;
      token = *signedIn;
    }
  }
  notify::Send("Tavrin Running", "Desktop agent is active in your system tray.", toasts);
  if (user) *user = std::move(accepted);
  return token;
}

StartupEnv StartupEnv::system() {
  StartupEnv env;
  env.logFile = [] { return platform::checkedLogFilePath(); };
  env.catalogue = &knownapps::processCatalogue();
  env.runner = &platform::systemRunner();
  env.processes = &platform::systemProcessList();
  env.images = &platform::systemImageInfo();
  env.hostsPath = platform::toPath(focus::HostsPath);
  env.registry = &platform::machineRegistry();
  env.eventLog = &platform::systemEventLog();
  env.auth = std::make_shared<const auth::Service>(auth::Options::system());
  env.login = auth::LoginEnv::system(env.auth, *env.runner);
  auto kit = std::make_shared<std::unique_ptr<platform::TrayKit>>();
  env.tray = [kit]() -> platform::TrayKit& {
    if (!*kit) *kit = platform::newSystemTray();
    return **kit;
  };
  // The realtime channel's connections, for the agent's life.
  std::shared_ptr<platform::WebSocketConnector> connector = platform::newWebSocketConnector();
  env.appEnv = [service = env.auth, log = env.eventLog, connector](platform::TrayKit& k,
                                                                   std::optional<auth::UserInfo> user) {
    auto app = tray::AppEnv::system(k, service);
    app.user = std::move(user);
    app.connector = connector.get();
    app.eventLog = log;
    app.eventQueueFile = evidenceFile(platform::DataKind::Roaming, evidence::QueueFileName);
    app.runMarker = evidenceFile(platform::DataKind::Local, evidence::RunMarkerName);
    return app;
  };
  env.exit = [](int status) {
    std::fflush(stderr);
    std::_Exit(status);
  };
  return env;
}

int Run(const StartupEnv& env) {
  // Before anything is touched: a second copy would run a second monitor and rewrite the hosts
  // file alongside the first. Held until the process ends.
  auto instance = platform::acquireSingleInstance(env.instanceName);
  const bool secondCopy = instance && !*instance;

  // The process log: standard error, every line with its date, time and source prefix
  // (common/log.h), and the log file, opened before the first line. A second copy only appends
  // to a file that is there, never creating or rotating it: a rotation would move the file aside
  // under the first copy, which would go on writing to the ".1" file.
  if (env.logFile) {
    auto path = env.logFile();
    if (!secondCopy) {
      auto opened = path ? platform::openLogFile(*path) : common::Result<void>(common::fail(path.error()));
      // A linked folder has had its one warning.
      if (!opened && !platform::isLinkedFolder(opened.error()))
        common::Log("Warning: failed to open log file: " + opened.error().message());
    } else if (path && platform::isRegularFile(*path)) {
      (void)platform::openLogFile(*path, std::numeric_limits<std::uint64_t>::max());
    }
  }

  if (!instance) {
    common::Log("Warning: failed to check for another running copy: " + instance.error().message());
  } else if (secondCopy) {
    common::Log("Tavrin is already running; exiting");
    return finish(env, 0);
  }

  // What a crash of an earlier run left beside the files it replaces (the catalogue's cache is
  // swept by the catalogue). Never in a second copy: the first may be writing.
  platform::removeLeftoverTemporaries(env.hostsPath);
  config::removeLeftovers();

  // The catalogue loads from its cache or built-in copy and schedules its one refresh.
  env.catalogue->Start();

  common::Log("Tavrin Desktop Agent starting...");
  if (env.eventLog) env.eventLog->report(platform::EventMessage::started, platform::EventType::info, "");

  auto loaded = config::Load();
  if (!loaded) common::Log("Warning: failed to load config: " + loaded.error().message());
  config::Config cfg(loaded.value_or(config::Values{}));

  if (cfg.get().AutoStart) {
    if (auto r = autostart::Enable(*env.runner); !r)
      common::Log("Warning: failed to enable auto-start: " + r.error().message());
  }

  std::optional<auth::UserInfo> user;
  auto accessToken = obtainAccessToken(cfg, *env.auth, env.login, *env.runner, env.tokenCheck, &user);
  // At once: the catalogue's refresh may hold an exchange for up to its time limit.
  if (!accessToken) {
    if (env.eventLog)
      env.eventLog->report(platform::EventMessage::stopped, platform::EventType::warning, "Sign-in failed.");
    return finish(env, 1);
  }

  // Each activation takes the catalogue's block lists as they are then, so a refresh applies
  // at the next one.
  auto manager = focus::NewManager(*env.runner, *env.processes, *env.images, env.hostsPath, *env.registry,
                                   [catalogue = env.catalogue] { return blockLists(*catalogue); });

  // Lines and browser policies left by an earlier run that ended without cleaning up. The hosts
  // file and the policies are the machine's, shared with the agents of other users' sessions,
  // whose modes they may hold: swept only when no other agent runs. Joining comes here, after
  // sign-in and before anything can switch a mode on, so an agent counts itself in only once it
  // has nothing of its own yet that a sweep could take; the sweep runs while this agent holds the
  // name exclusively, and an agent joining meanwhile waits for it to end (platform/instance.h),
  // so two agents starting at once never sweep what the other has just put in place.
  auto sweep = [&env] {
    // A failure changes nothing here.
    (void)focus::RemoveAllBlockedDomains(focus::HostsEnv{env.hostsPath, env.runner});
    if (auto r = focus::RemoveBrowserPolicies(*env.registry); !r)
      common::Log("Warning: failed to remove browser policies: " + r.error().message());
  };
  auto agents = platform::joinAgents(env.agentsName, sweep);
  if (!agents) {
    // Without the count the sweep runs, as leftovers would otherwise block sites with no mode on.
    common::Log("Warning: failed to check for other running agents: " + agents.error().message());
    sweep();
  }

  platform::TrayKit& kit = env.tray();
  auto app = tray::NewApp(cfg, *manager, *accessToken, env.appEnv(kit, std::move(user)));
  // The tray kit's event loop keeps the main thread until Quit, Logout or the end of the session.
  app->Run();
  if (env.eventLog) env.eventLog->report(platform::EventMessage::stopped, platform::EventType::info, "");

  // The exit callback has lifted the mode. Tasks still running (a page waiting for its user, a
  // backend exchange) end with the process instead of holding it up.
  return finish(env, 0);
}

}  // namespace tavrin::startup