#pragma once
// The agent's face: the notification-area icon, its menu, the 2-second status loop, the serial
// queue of the menu's actions and the employee lookup. The attendance session, the mode and the
// access token are the session::Session's: the App asks it for the actions and shows what it
// publishes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "auth/auth.h"
#include "auth/password.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/mode.h"
#include "common/stop.h"
#include "common/tasks.h"
#include "config/config.h"
#include "evidence/queue.h"
#include "evidence/reporter.h"
#include "focus/manager.h"
#include "platform/eventlog.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/tray.h"
#include "platform/websocket.h"
#include "session/session.h"
#include "sync/client.h"
#include "tray/clockin.h"

namespace tavrin::tray {

inline constexpr std::chrono::seconds StatusInterval{2};
inline constexpr char TrayTooltip[] = "Tavrin Desktop Agent";
// agent_stopped's reasons. The kit does not tell a close of its window from the end of the session.
inline constexpr char StopQuit[] = "Quit";
inline constexpr char StopLogout[] = "Logout";
inline constexpr char StopKitEnded[] = "window closed or end of the Windows session";

// The icon file for a mode: "focus" and "secure" have their own, every other word the "none" one.
std::string_view modeIcon(const common::Mode& mode);
std::string_view startIcon();

// "Clocked In since 9:05 AM" for an RFC 3339 instant (a fractional second and any offset are
// accepted), in the zone `toLocal` gives; "Clocked In" when the text cannot be read.
std::string clockedInTitle(std::string_view clockInAt, const std::function<std::tm(std::time_t)>& toLocal);

// What the App needs from outside; system() gives the product's pieces and intervals.
struct AppEnv {
  platform::TrayKit* kit = nullptr;
  platform::ProcessRunner* runner = nullptr;  // browser, toasts, reg
  std::chrono::steady_clock::duration statusInterval = StatusInterval;
  std::chrono::steady_clock::duration pollInterval = session::PollInterval;
  std::chrono::steady_clock::duration joinedPollInterval = session::JoinedPollInterval;
  // The realtime channel's connections (none: the poll alone) and its timings.
  platform::WebSocketConnector* connector = nullptr;
  tavrin::sync::ChannelTimings channelTimings;
  // The employee lookup's wait while nothing answers: doubling from the first, up to the most.
  std::chrono::steady_clock::duration lookupRetryFirst = std::chrono::seconds(2);
  std::chrono::steady_clock::duration lookupRetryMost = std::chrono::seconds(60);
  session::ProcessResolver resolve;  // empty: the process's catalogue
  std::function<std::tm(std::time_t)> toLocal;
  // The clock-in page's port and limits; the App fills in the rest.
  ClockInEnv clockIn;
  std::function<common::Result<auth::UserInfo>(const std::string& accessToken)> getUser;
  // The signed-in user when the start-up already asked the backend: the lookup does not ask again.
  std::optional<auth::UserInfo> user;
  std::function<common::Result<auth::Tokens>()> refreshAuth;
  std::function<void()> clearTokens;
  // The change-password page for the REST client's session, ended early by the stop.
  std::function<common::Result<void>(const auth::SessionAccess& session, common::StopToken stop)> changePassword;
  std::function<common::Result<void>()> enableAutoStart;
  std::function<common::Result<void>()> disableAutoStart;
  // The evidence: where the agent events wait (none: in memory only) and the run marker (none: no
  // word of the last run's end), the Event Log (none: no entries), the clocks (empty: the
  // system's wall clock and platform::sinceBoot), the heartbeat's interval and how long the end
  // waits for agent_stopped to be taken. system() leaves the files and the log to the start-up.
  std::optional<platform::Path> eventQueueFile;
  std::optional<platform::Path> runMarker;
  platform::EventLog* eventLog = nullptr;
  std::function<std::chrono::system_clock::time_point()> wall;
  std::function<std::chrono::milliseconds()> boot;
  std::chrono::steady_clock::duration heartbeatInterval = evidence::HeartbeatInterval;
  std::chrono::steady_clock::duration stopDeadline = evidence::StopDeadline;

  // The auth calls and the change-password page bound to `service`.
  static AppEnv system(platform::TrayKit& kit, std::shared_ptr<const auth::Service> service);
};

class App {
 public:
  // `client` holds the access token, the session renews it.
  App(config::Config& cfg, focus::Manager& focusManager, std::unique_ptr<tavrin::sync::Client> client, AppEnv env);
  // Stops the App's tasks and waits for them.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hands the calling thread to the tray kit until it quits.
  void Run();

 private:
  friend struct AppInternals;  // tray_internal.h

  struct Items {
    platform::TrayItemId mStatus = 0, mClockIn = 0, mClockOut = 0, mBreak = 0, mAutoStart = 0, mChangePW = 0,
                         mLogout = 0, mQuit = 0;
  };

  // The menu row's wanted states, as the status loop last set them.
  struct Row {
    bool clockIn = true, clockOut = false, takeBreak = false;
  };

  void onReady();
  void onExit();
  // On the kit's thread: a suspend or resume goes to the evidence (a resume also checks the
  // attendance at once), a set clock to the Reporter's look.
  void onSystemEvent(platform::SystemEvent event);
  // On the kit's thread: the click goes to the action queue; Quit and Logout go first.
  void onClicked(platform::TrayItemId item);
  // On the action queue's task: grey what cannot run while an action runs or waits.
  void onBusy(bool busy);
  struct MenuRow {
    Row row;  // the states the row wants
    bool busy = false;
  };
  void applyRow(const MenuRow& menu);  // under menuRow_'s lock
  void resolveEmployee(common::StopToken stop);
  // Starts the session's watch for the employee the settings name, unless the App is ending.
  void startWatch();
  void statusLoop(common::StopToken stop);
  void updateStatus();
  void dispatch(platform::TrayItemId item, common::StopToken stop);
  void setRow(std::string_view title, bool clockIn, bool clockOut, bool takeBreak);
  // The Reporter's view of the agent: the attendance the session shows and the manager's mode.
  evidence::Attendance attendanceNow();
  // How the agent ends, kept by the first caller: Quit and Logout before they lift the mode, the
  // exit callback for an end the kit saw.
  void noteExit(std::string_view reason);

  // The menu's actions; `stop` fires when Quit or Logout preempts them or the agent exits.
  void doClockIn();
  void doClockOut(common::StopToken stop);
  void doBreak(common::StopToken stop);
  void doLogout();
  void toggleAutoStart();
  void changePassword(common::StopToken stop);

  // Starts a task the App owns; finished ones are joined on the way.
  void spawn(std::function<void(common::StopToken)> body) { (void)tasks_.start(std::move(body)); }

  config::Config& cfg_;
  focus::Manager& focusManager_;
  const std::unique_ptr<tavrin::sync::Client> client_;
  const AppEnv env_;
  platform::TrayKit& kit_;
  Items items_;

  struct ExitNote {
    std::string reason;
    std::string sessionID;
    bool modeActive = false;
  };

  // Before the Reporter, whose sources read it, and the tasks, which call it.
  std::unique_ptr<session::Session> session_;

  common::Guarded<std::optional<ExitNote>> exitNote_;

  std::unique_ptr<evidence::Queue> eventQueue_;
  std::unique_ptr<evidence::Reporter> reporter_;

  std::mutex statusMu_;  // guards the two below, and keeps refreshes of the menu in order
  common::Mode lastIconMode_;
  bool iconSet_ = false;

  common::Guarded<MenuRow> menuRow_;  // taken before the kit's record lock

  // Last, so that they stop and join first.
  common::SerialQueue actions_{[this](bool b) { onBusy(b); }};
  common::TaskGroup tasks_;
};

// The product's App: the REST client for `accessToken` with the 10-second limit and a refresher
// that renews the stored tokens.
std::unique_ptr<App> NewApp(config::Config& cfg, focus::Manager& focusManager, std::string accessToken, AppEnv env);

}  // namespace tavrin::tray