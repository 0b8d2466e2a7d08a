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
    : cfg_(cfg), focusManager_(focusManager), client_(std::move(client)), env_(std::move(env)), kit_(*this->env_.kit) {
  tavrin::sync::TokenRefresher refresh;
  if (this->env_.refreshAuth)
    refresh = [r = this->env_.refreshAuth]() -> common::Result<std::string> {
      auto tokens = r();
      if (!tokens) return common::fail(tokens.error());
      return tokens->AccessToken;
    };
  session_ = std::make_unique<session::Session>(
      session::Options{.client = this->client_.get(),
                       .manager = &focusManager,
                       .resolve = this->env_.resolve ? this->env_.resolve : session::catalogueResolver(),
                       .refresh = std::move(refresh),
                       .pollInterval = this->env_.pollInterval,
                       .joinedPollInterval = this->env_.joinedPollInterval,
                       .connector = this->env_.connector,
                       .backend = config::backendSettings(),
                       .channelTimings = this->env_.channelTimings,
                       .changed = [this] { updateStatus(); }});
  eventQueue_ = std::make_unique<evidence::Queue>(this->env_.eventQueueFile);
  evidence::ReporterEnv r{
      .sendHeartbeat = [c = this->client_.get()](const tavrin::sync::Heartbeat& b) { return c->SendHeartbeat(b); },
      .sendEvent = [c = this->client_.get()](const tavrin::sync::AgentEvent& e) { return c->RecordAgentEvent(e); },
      .queue = eventQueue_.get(),
      .eventLog = this->env_.eventLog,
      .wall = this->env_.wall ? this->env_.wall : [] { return std::chrono::system_clock::now(); },
      .boot = this->env_.boot ? this->env_.boot : [] { return platform::sinceBoot(); },
      .attendance = [this] { return attendanceNow(); },
      .inPlace =
          [&m = focusManager] {
            const auto in = m.EnforcementInPlace();
            return evidence::InPlace{.hosts = in.hosts, .policies = in.policies};
          },
      .runMarker = this->env_.runMarker,
      .heartbeatInterval = this->env_.heartbeatInterval,
      // Once the employee is known: a lookup that renews the sign-in goes first and alone.
      .waitForBegin = true};
  reporter_ = std::make_unique<evidence::Reporter>(std::move(r));
  this->client_->SetAnswerObserver([rep = reporter_.get()](bool answered) { rep->BackendAnswered(answered); });
  focusManager.SetEventLogger(
      [rep = reporter_.get()](std::string_view kind, std::string_view detail) { rep->Record(kind, detail); });
}

App::~App() {
  // Waits for a call under way: the Reporter goes before the client.
  client_->SetAnswerObserver({});
  // Waits for a logger call under way: the Reporter goes with the App, the manager outlives it.
  focusManager_.SetEventLogger({});
  actions_.stop();
  tasks_.stop();
  // The watch tells the App of its changes: it ends before the Reporter goes. The members then
  // join the App's tasks and the Reporter, which still read the session.
  session_->Join();
}

void App::Run() {
  kit_.onClick([this](platform::TrayItemId item) { onClicked(item); });
  kit_.onSystemEvent([this](platform::SystemEvent event) { onSystemEvent(event); });
  kit_.run([this] { onReady(); }, [this] { onExit(); });
}

void App::onReady() {
  kit_.setTooltip(TrayTooltip);
  kit_.setIcon(startIcon());

  items_.mStatus = kit_.addItem("Clocked Out", StatusTooltip);
  kit_.setEnabled(items_.mStatus, false);
  kit_.addSeparator();
  items_.mClockIn = kit_.addItem("Clock In", "Open web panel to clock in via QR");
  items_.mClockOut = kit_.addItem("Clock Out", "End current session");
  kit_.setEnabled(items_.mClockOut, false);
  kit_.addSeparator();
  items_.mBreak = kit_.addItem("Take a Break", "Start a break");
  kit_.setEnabled(items_.mBreak, false);
  kit_.addSeparator();
  items_.mAutoStart = kit_.addCheckItem("Start on Login", "Auto-start when you log in", cfg_.get().AutoStart);
  items_.mChangePW = kit_.addItem("Change Password", "Update your password");
  kit_.addSeparator();
  items_.mLogout = kit_.addItem("Logout", "Sign out and clear credentials");
  items_.mQuit = kit_.addItem("Quit", "Exit Tavrin");

  if (!cfg_.get().EmployeeID.empty()) {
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
  tasks_.stop();
  actions_.stop();
  noteExit(StopKitEnded);  // Quit and Logout noted theirs before lifting the mode
  session_->End();
  const ExitNote note = **exitNote_.lock();
  // The one wait here, of a bounded 2 s: an end during a mode is the employer's to know.
  (void)reporter_->Stopping(note.reason, note.modeActive, note.sessionID, env_.stopDeadline);
  reporter_->Stop();
  common::Log("Tavrin agent stopped");
}

void App::onSystemEvent(platform::SystemEvent event) {
  if (event == platform::SystemEvent::timeChanged) {
    reporter_->ClockSet();
    return;
  }
  // A record reads the manager's mode, whose lock a switch holds for seconds: not on the kit's thread.
  spawn([this, event](const common::StopToken&) {
    if (event == platform::SystemEvent::suspended) {
      reporter_->Record(evidence::Suspended, "");
      return;
    }
    reporter_->Record(evidence::Resumed, "");
    // The attendance may have changed while the machine slept.
    session_->CheckNow();
  });
}

evidence::Attendance App::attendanceNow() {
  evidence::Attendance now{.mode = focusManager_.ActiveMode()};
  if (auto row = session_->attendance()) now.sessionID = row->ID;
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
  if (item == items_.mQuit || item == items_.mLogout)
    (void)actions_.preempt(std::move(job));
  else
    (void)actions_.post(std::move(job));
}

void App::onBusy(bool nowBusy) {
  auto menu = menuRow_.lock();
  menu->busy = nowBusy;
  applyRow(*menu);
}

void App::applyRow(const MenuRow& menu) {
  const bool busy = menu.busy;
  kit_.setEnabled(items_.mClockIn, menu.row.clockIn && !busy);
  kit_.setEnabled(items_.mClockOut, menu.row.clockOut && !busy);
  kit_.setEnabled(items_.mBreak, menu.row.takeBreak && !busy);
  kit_.setEnabled(items_.mAutoStart, !busy);
  kit_.setEnabled(items_.mChangePW, !busy);
}

void App::resolveEmployee(common::StopToken stop) {
  // While nothing answers (the network is often not up yet at login) each call is tried again
  // after a growing delay; any answer, a refusal included, is dealt with as it comes.
  // The agent's quit ends the waits.
  common::Retry retry(
      stop, {.first = env_.lookupRetryFirst, .most = env_.lookupRetryMost}, [](common::Retry::Clock::duration wait) {
        common::Log("Warning: backend unreachable, retrying employee lookup in " + common::delayText(wait));
      });
  auto answered = [&](auto call) { return retry.untilAnswered(call); };

  // The start-up has asked already when it checked the stored token.
  std::optional<common::Result<auth::UserInfo>> user;
  if (env_.user) user = *env_.user;
  if (!user) user = answered([&] { return env_.getUser(session_->accessToken()); });
  if (!user) return;
  if (!*user) {
    common::Log("Failed to get user: " + user->error().message());
    // The session's renewal: the client and the channel take the new token.
    auto refreshed = answered([&] { return session_->refreshAccessToken(); });
    if (!refreshed) return;
    if (!*refreshed) {
      common::Log("Auth refresh failed: " + refreshed->error().message());
      return;
    }
    user = answered([&] { return env_.getUser(session_->accessToken()); });
    if (!user) return;
    if (!*user) {
      common::Log("Failed to get user after refresh: " + user->error().message());
      return;
    }
  }
  const auth::UserInfo found = **user;
  auto employee = answered([&] { return client_->GetEmployeeByUserID(found.ID); });
  if (!employee) return;
  if (!*employee) {
    common::Log("Failed to find employee record: " + employee->error().message());
    return;
  }
  cfg_.update([&](config::Values& v) {
    v.EmployeeID = (*employee)->ID;
    v.BusinessID = (*employee)->BusinessID;
    v.Email = found.Email;
  });
  if (auto saved = cfg_.Save(); !saved) common::Log("Warning: failed to save config: " + saved.error().message());
  startWatch();
}

void App::startWatch() {
  // After the exit callback the session has stopped, and a Start then does nothing.
  if (tasks_.stopped()) return;
  const auto values = cfg_.get();
  session_->Start(values.EmployeeID, values.BusinessID);
  reporter_->Begin();
}

void App::statusLoop(common::StopToken stop) {
  // A refresh that outlasts the period drops the ticks missed meanwhile.
  common::Ticker ticker(env_.statusInterval);
  while (ticker.wait(stop)) updateStatus();
}

void App::setRow(std::string_view title, bool clockIn, bool clockOut, bool takeBreak) {
  auto menu = menuRow_.lock();
  kit_.setTitle(items_.mStatus, title);
  menu->row = {.clockIn = clockIn, .clockOut = clockOut, .takeBreak = takeBreak};
  applyRow(*menu);
}

void App::updateStatus() {
  // From what the agent knows: the manager's mode and the attendance the session publishes (its
  // last reading, or the agent's own actions since). No request of its own.
  std::optional<tavrin::sync::AttendanceSession> active;
  if (!cfg_.get().EmployeeID.empty()) active = session_->attendance();
  std::lock_guard lock(statusMu_);
  const common::Mode mode = focusManager_.ActiveMode();
  if (!iconSet_ || mode != lastIconMode_) {
    // A switch since the last look, the first look's included when a mode is on (the first poll
    // may switch it on before then): the backend hears the new mode now, not at the next minute.
    if (iconSet_ || mode != common::ModeNone) reporter_->ModeChanged(mode);
    kit_.setIcon(modeIcon(mode));
    lastIconMode_ = mode;
    iconSet_ = true;
  }
  if (common::restricts(mode)) {
    const bool focus = mode == common::ModeFocus;
    setRow(focus ? "Focus Mode Active" : "Secure Mode Active", false, true, true);
    kit_.setItemTooltip(items_.mStatus, focus ? FocusTooltip : SecureTooltip);
    return;
  }
  if (active) {
    setRow(clockedInTitle(active->ClockInAt, env_.toLocal), false, true, false);
    return;
  }
  setRow("Clocked Out", true, false, false);
}

void App::dispatch(platform::TrayItemId item, common::StopToken stop) {
  if (item == items_.mClockIn) {
    doClockIn();
  } else if (item == items_.mClockOut) {
    doClockOut(stop);
  } else if (item == items_.mBreak) {
    doBreak(stop);
  } else if (item == items_.mAutoStart) {
    toggleAutoStart();
  } else if (item == items_.mChangePW) {
    spawn([this](common::StopToken stop) { changePassword(std::move(stop)); });
  } else if (item == items_.mLogout) {
    doLogout();
  } else if (item == items_.mQuit) {
    noteExit(StopQuit);
    session_->End();
    kit_.quit();
  }
}

void App::toggleAutoStart() {
  // The check mark follows the click even when reg fails; nothing is reported.
  if (kit_.checked(items_.mAutoStart)) {
    kit_.setChecked(items_.mAutoStart, false);
    cfg_.update([](config::Values& v) { v.AutoStart = false; });
    (void)env_.disableAutoStart();
  } else {
    kit_.setChecked(items_.mAutoStart, true);
    cfg_.update([](config::Values& v) { v.AutoStart = true; });
    (void)env_.enableAutoStart();
  }
  if (auto saved = cfg_.Save(); !saved) common::Log("Warning: failed to save config: " + saved.error().message());
}

void App::changePassword(common::StopToken stop) {
  // The REST client's token is the freshest the agent holds, read at each post: its refresher
  // renews it, while the copy taken at start expires within the hour.
  const auth::SessionAccess access{.current = [this] { return session_->accessToken(); },
                                   .refresh = [this] { return session_->refreshAccessToken(); }};
  auto changed = env_.changePassword(access, stop);
  if (!changed) {
    // A page the agent's exit closed is no failure worth a line.
    if (!stop.stopRequested()) common::Log("Change password failed: " + changed.error().message());
    return;
  }
  notify::Send("Password Changed", "Your password has been updated successfully.", *env_.runner);
}

std::unique_ptr<App> NewApp(config::Config& cfg, focus::Manager& focusManager, std::string accessToken, AppEnv env) {
  return std::make_unique<App>(cfg, focusManager, tavrin::sync::NewClient(std::move(accessToken)), std::move(env));
}

}  // namespace tavrin::tray