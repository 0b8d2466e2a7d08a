#include "tray/tray.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "auth/password.h"
#include "autostart/autostart.h"
#include "common/log.h"
#include "common/retry.h"
#include "common/text.h"
#include "common/ticker.h"
#include "config/backend.h"
#include "notify/notify.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "resources/icon_focus.h"
#include "resources/icon_none.h"
#include "resources/icon_secure.h"
#include "resources/icon_start.h"

namespace tavrin::tray {
namespace {

// Menu texts.
constexpr char StatusTooltip[] = "Current status";
constexpr char FocusTooltip[] = "Social media and AI tools blocked";
constexpr char SecureTooltip[] = "All browsers and distracting sites blocked";

}  // namespace

std::string_view startIcon() { return resources::icon_start(); }

std::string_view modeIcon(const common::Mode& mode) {
  if (mode == common::ModeFocus) return resources::icon_focus();
  if (mode == common::ModeSecure) return resources::icon_secure();
  return resources::icon_none();
}

std::string clockedInTitle(std::string_view clockInAt, const std::function<std::tm(std::time_t)>& toLocal) {
  auto t = common::parseRFC3339(clockInAt);
  if (!t) return "Clocked In";
  const std::tm local = toLocal(*t);
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
  return std::string("Clocked In since ") + buf;
}

AppEnv AppEnv::system(platform::TrayKit& kit, std::shared_ptr<const auth::Service> service) {
  AppEnv env;
  env.kit = &kit;
  env.runner = &platform::systemRunner();
  env.toLocal = [](std::time_t t) { return common::localTime(t); };
  env.getUser = [service](const std::string& token) { return service->GetUser(token); };
  env.refreshAuth = [service] { return service->RefreshAuth(); };
  env.clearTokens = [service] { service->ClearTokens(); };
  env.changePassword = [page = auth::ChangePasswordEnv::system(service, *env.runner)](
                           const auth::SessionAccess& session, common::StopToken stop) {
    return auth::ChangePasswordFlow(session, page, std::move(stop));
  };
  env.enableAutoStart = [runner = env.runner] { return autostart::Enable(*runner); };
  env.disableAutoStart = [runner = env.runner] { return autostart::Disable(*runner); };
  return env;
}

App::App(config::Config& cfg, focus::Manager& focusManager, std::unique_ptr<tavrin::sync::Client> client, AppEnv env)
    : cfg(cfg), focusManager(focusManager), client(std::move(client)), env(std::move(env)), kit(*this->env.kit) {
  tavrin::sync::TokenRefresher refresh;
  if (this->env.refreshAuth)
    refresh = [r = this->env.refreshAuth]() -> common::Result<std::string> {
      auto tokens = r();
      if (!tokens) return common::fail(tokens.error());
      return tokens->AccessToken;
    };
  session = std::make_unique<session::Session>(
      session::Options{.client = this->client.get(),
                       .manager = &focusManager,
                       .resolve = this->env.resolve ? this->env.resolve : session::catalogueResolver(),
                       .refresh = std::move(refresh),
                       .pollInterval = this->env.pollInterval,
                       .joinedPollInterval = this->env.joinedPollInterval,
                       .connector = this->env.connector,
                       .backend = config::backendSettings(),
                       .channelTimings = this->env.channelTimings,
                       .changed = [this] { updateStatus(); }});
  eventQueue = std::make_unique<evidence::Queue>(this->env.eventQueueFile);
  evidence::ReporterEnv r{
      .sendHeartbeat = [c = this->client.get()](const tavrin::sync::Heartbeat& b) { return c->SendHeartbeat(b); },
      .sendEvent = [c = this->client.get()](const tavrin::sync::AgentEvent& e) { return c->RecordAgentEvent(e); },
      .queue = eventQueue.get(),
      .eventLog = this->env.eventLog,
      .wall = this->env.wall ? this->env.wall : [] { return std::chrono::system_clock::now(); },
      .boot = this->env.boot ? this->env.boot : [] { return platform::sinceBoot(); },
      .attendance = [this] { return attendanceNow(); },
      .inPlace =
          [&m = focusManager] {
            const auto in = m.EnforcementInPlace();
            return evidence::InPlace{.hosts = in.hosts, .policies = in.policies};
          },
      .runMarker = this->env.runMarker,
      .heartbeatInterval = this->env.heartbeatInterval,
      // Once the employee is known: a lookup that renews the sign-in goes first and alone.
      .waitForBegin = true};
  reporter = std::make_unique<evidence::Reporter>(std::move(r));
  this->client->SetAnswerObserver([rep = reporter.get()](bool answered) { rep->BackendAnswered(answered); });
  focusManager.SetEventLogger(
      [rep = reporter.get()](std::string_view kind, std::string_view detail) { rep->Record(kind, detail); });
}

App::~App() {
  // Waits for a call under way: the Reporter goes before the client.
  client->SetAnswerObserver({});
  // Waits for a logger call under way: the Reporter goes with the App, the manager outlives it.
  focusManager.SetEventLogger({});
  actions.stop();
  tasks.stop();
  // The watch tells the App of its changes: it ends before the Reporter goes. The members then
  // join the App's tasks and the Reporter, which still read the session.
  session->Join();
}

void App::Run() {
  kit.onClick([this](platform::TrayItemId item) { onClicked(item); });
  kit.onSystemEvent([this](platform::SystemEvent event) { onSystemEvent(event); });
  kit.run([this] { onReady(); }, [this] { onExit(); });
}

void App::onReady() {
  kit.setTooltip(TrayTooltip);
  kit.setIcon(startIcon());

  items.mStatus = kit.addItem("Clocked Out", StatusTooltip);
  kit.setEnabled(items.mStatus, false);
  kit.addSeparator();
  items.mClockIn = kit.addItem("Clock In", "Open web panel to clock in via QR");
  items.mClockOut = kit.addItem("Clock Out", "End current session");
  kit.setEnabled(items.mClockOut, false);
  kit.addSeparator();
  items.mBreak = kit.addItem("Take a Break", "Start a break");
  kit.setEnabled(items.mBreak, false);
  kit.addSeparator();
  items.mAutoStart = kit.addCheckItem("Start on Login", "Auto-start when you log in", cfg.get().AutoStart);
  items.mChangePW = kit.addItem("Change Password", "Update your password");
  kit.addSeparator();
  items.mLogout = kit.addItem("Logout", "Sign out and clear credentials");
  items.mQuit = kit.addItem("Quit", "Exit Tavrin");

  if (!cfg.get().EmployeeID.empty()) {
    startWatch();
  } else {
    spawn([this](common::StopToken stop) { resolveEmployee(stop); });
  }
  spawn([this](common::StopToken stop) { statusLoop(stop); });
}

void App::onExit() {
  // The App's tasks stop here: a lookup still waiting for the network must not start the watch
  // after the exit. The session's watch is stopped before the mode is lifted, so that a check it
  // is running cannot switch the mode on again behind the deactivation.
  // Nothing here waits for them: the window thread must stay free, and the process ends once
  // the loop has returned.
  tasks.stop();
  actions.stop();
  noteExit(StopKitEnded);  // Quit and Logout noted theirs before lifting the mode
  session->End();
  const ExitNote note = **exitNote_.lock();
  // The one wait here, of a bounded 2 s: an end during a mode is the employer's to know.
  (void)reporter->Stopping(note.reason, note.modeActive, note.sessionID, env.stopDeadline);
  reporter->Stop();
  common::Log("Tavrin agent stopped");
}

void App::onSystemEvent(platform::SystemEvent event) {
  if (event == platform::SystemEvent::timeChanged) {
    reporter->ClockSet();
    return;
  }
  // A record reads the manager's mode, whose lock a switch holds for seconds: not on the kit's thread.
  spawn([this, event](const common::StopToken&) {
    if (event == platform::SystemEvent::suspended) {
      reporter->Record(evidence::kSuspended, "");
      return;
    }
    reporter->Record(evidence::kResumed, "");
    // The attendance may have changed while the machine slept.
    session->CheckNow();
  });
}

evidence::Attendance App::attendanceNow() {
  evidence::Attendance now{.mode = focusManager.ActiveMode()};
  if (auto row = session->attendance()) now.sessionID = row->ID;
  return now;
}

void App::noteExit(std::string_view reason) {
  const evidence::Attendance now = attendanceNow();
  auto exitNote = exitNote_.lock();
  if (*exitNote) return;
  *exitNote =
      ExitNote{.reason = std::string(reason), .sessionID = now.sessionID, .modeActive = common::restricts(now.mode)};
}

void App::onClicked(platform::TrayItemId item) {
  auto job = [this, item](common::StopToken stop) { dispatch(item, stop); };
  // Quit and Logout are never lost behind a slow action: what waits is dropped and what runs
  // stops at its next look at its token.
  if (item == items.mQuit || item == items.mLogout)
    (void)actions.preempt(std::move(job));
  else
    (void)actions.post(std::move(job));
}

void App::onBusy(bool nowBusy) {
  auto menu = menuRow_.lock();
  menu->busy = nowBusy;
  applyRow(*menu);
}

void App::applyRow(const MenuRow& menu) {
  const bool busy = menu.busy;
  kit.setEnabled(items.mClockIn, menu.row.clockIn && !busy);
  kit.setEnabled(items.mClockOut, menu.row.clockOut && !busy);
  kit.setEnabled(items.mBreak, menu.row.takeBreak && !busy);
  kit.setEnabled(items.mAutoStart, !busy);
  kit.setEnabled(items.mChangePW, !busy);
}

void App::resolveEmployee(common::StopToken stop) {
  // While nothing answers (the network is often not up yet at login) each call is tried again
  // after a growing delay; any answer, a refusal included, is dealt with as it comes.
  // The agent's quit ends the waits.
  common::Retry retry(
      stop, {.first = env.lookupRetryFirst, .most = env.lookupRetryMost}, [](common::Retry::Clock::duration wait) {
        common::Log("Warning: backend unreachable, retrying employee lookup in " + common::delayText(wait));
      });
  auto answered = [&](auto call) { return retry.untilAnswered(call); };

  // The start-up has asked already when it checked the stored token.
  std::optional<common::Result<auth::UserInfo>> user;
  if (env.user) user = *env.user;
  if (!user) user = answered([&] { return env.getUser(session->accessToken()); });
  if (!user) return;
  if (!*user) {
    common::Log("Failed to get user: " + user->error().message());
    // The session's renewal: the client and the channel take the new token.
    auto refreshed = answered([&] { return session->refreshAccessToken(); });
    if (!refreshed) return;
    if (!*refreshed) {
      common::Log("Auth refresh failed: " + refreshed->error().message());
      return;
    }
    user = answered([&] { return env.getUser(session->accessToken()); });
    if (!user) return;
    if (!*user) {
      common::Log("Failed to get user after refresh: " + user->error().message());
      return;
    }
  }
  const auth::UserInfo found = **user;
  auto employee = answered([&] { return client->GetEmployeeByUserID(found.ID); });
  if (!employee) return;
  if (!*employee) {
    common::Log("Failed to find employee record: " + employee->error().message());
    return;
  }
  cfg.update([&](config::Values& v) {
    v.EmployeeID = (*employee)->ID;
    v.BusinessID = (*employee)->BusinessID;
    v.Email = found.Email;
  });
  if (auto saved = cfg.Save(); !saved) common::Log("Warning: failed to save config: " + saved.error().message());
  startWatch();
}

void App::startWatch() {
  // After the exit callback the session has stopped, and a Start then does nothing.
  if (tasks.stopped()) return;
  const auto values = cfg.get();
  session->Start(values.EmployeeID, values.BusinessID);
  reporter->Begin();
}

void App::statusLoop(common::StopToken stop) {
  // A refresh that outlasts the period drops the ticks missed meanwhile.
  common::Ticker ticker(env.statusInterval);
  while (ticker.wait(stop)) updateStatus();
}

void App::setRow(std::string_view title, bool clockIn, bool clockOut, bool takeBreak) {
  auto menu = menuRow_.lock();
  kit.setTitle(items.mStatus, title);
  menu->row = {.clockIn = clockIn, .clockOut = clockOut, .takeBreak = takeBreak};
  applyRow(*menu);
}

void App::updateStatus() {
  // From what the agent knows: the manager's mode and the attendance the session publishes (its
  // last reading, or the agent's own actions since). No request of its own.
  std::optional<tavrin::sync::AttendanceSession> active;
  if (!cfg.get().EmployeeID.empty()) active = session->attendance();
  std::lock_guard lock(statusMu);
  const common::Mode mode = focusManager.ActiveMode();
  if (!iconSet || mode != lastIconMode) {
    // A switch since the last look, the first look's included when a mode is on (the first poll
    // may switch it on before then): the backend hears the new mode now, not at the next minute.
    if (iconSet || mode != common::ModeNone) reporter->ModeChanged(mode);
    kit.setIcon(modeIcon(mode));
    lastIconMode = mode;
    iconSet = true;
  }
  if (common::restricts(mode)) {
    const bool focus = mode == common::ModeFocus;
    setRow(focus ? "Focus Mode Active" : "Secure Mode Active", false, true, true);
    kit.setItemTooltip(items.mStatus, focus ? FocusTooltip : SecureTooltip);
    return;
  }
  if (active) {
    setRow(clockedInTitle(active->ClockInAt, env.toLocal), false, true, false);
    return;
  }
  setRow("Clocked Out", true, false, false);
}

void App::dispatch(platform::TrayItemId item, common::StopToken stop) {
  if (item == items.mClockIn) {
    doClockIn();
  } else if (item == items.mClockOut) {
    doClockOut(stop);
  } else if (item == items.mBreak) {
    doBreak(stop);
  } else if (item == items.mAutoStart) {
    toggleAutoStart();
  } else if (item == items.mChangePW) {
    spawn([this](common::StopToken stop) { changePassword(std::move(stop)); });
  } else if (item == items.mLogout) {
    doLogout();
  } else if (item == items.mQuit) {
    noteExit(StopQuit);
    session->End();
    kit.quit();
  }
}

void App::toggleAutoStart() {
  // The check mark follows the click even when reg fails; nothing is reported.
  if (kit.checked(items.mAutoStart)) {
    kit.setChecked(items.mAutoStart, false);
    cfg.update([](config::Values& v) { v.AutoStart = false; });
    (void)env.disableAutoStart();
  } else {
    kit.setChecked(items.mAutoStart, true);
    cfg.update([](config::Values& v) { v.AutoStart = true; });
    (void)env.enableAutoStart();
  }
  if (auto saved = cfg.Save(); !saved) common::Log("Warning: failed to save config: " + saved.error().message());
}

void App::changePassword(common::StopToken stop) {
  // The REST client's token is the freshest the agent holds, read at each post: its refresher
  // renews it, while the copy taken at start expires within the hour.
  const auth::SessionAccess access{.current = [this] { return session->accessToken(); },
                                   .refresh = [this] { return session->refreshAccessToken(); }};
  auto changed = env.changePassword(access, stop);
  if (!changed) {
    // A page the agent's exit closed is no failure worth a line.
    if (!stop.stopRequested()) common::Log("Change password failed: " + changed.error().message());
    return;
  }
  notify::Send("Password Changed", "Your password has been updated successfully.", *env.runner);
}

std::unique_ptr<App> NewApp(config::Config& cfg, focus::Manager& focusManager, std::string accessToken, AppEnv env) {
  return std::make_unique<App>(cfg, focusManager, tavrin::sync::NewClient(std::move(accessToken)), std::move(env));
}

}  // namespace tavrin::tray