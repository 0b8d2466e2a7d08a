// The attendance actions of the menu, carried out by the session. Clock Out and Take a Break look
// the active attendance session up themselves rather than trusting what the menu shows. They run
// on the App's action queue and give up between backend calls once Quit or Logout has preempted
// them, so a stalled backend holds those for one call's limit at most.
#include "common/log.h"
#include "common/text.h"
#include "notify/notify.h"
#include "tray/tray.h"

namespace tavrin::tray {

void App::doClockIn() {
  ClockInEnv flow = env_.clockIn;
  flow.cfg = &cfg_;
  flow.client = client_.get();
  flow.runner = env_.runner;
  flow.clockedIn = [this](const std::string& id, const common::Mode& mode) {
    session_->ClockedIn(tavrin::sync::AttendanceSession{.ID = id,
                                                        .EmployeeID = cfg_.get().EmployeeID,
                                                        .ClockInAt = common::nowRFC3339UTC(),
                                                        .Status = "active",
                                                        .IsRemote = true,
                                                        .SecurityMode = mode});
  };
  spawn([flow](common::StopToken stop) { clockInFlow(flow, std::move(stop)); });
}

void App::doClockOut(common::StopToken stop) {
  if (!session_->ClockOut(stop)) return;
  notify::ClockedOut(*env_.runner);
  common::Log("Clocked out successfully");
}

void App::doBreak(common::StopToken stop) {
  auto breakID = session_->TakeBreak(stop);
  if (!breakID) return;
  notify::BreakStarted(*env_.runner);
  common::Log("Break started: " + *breakID);
}

void App::doLogout() {
  noteExit(StopLogout);
  // The watch stops first: a check under way must not switch a mode on behind the lift.
  session_->Logout();
  env_.clearTokens();
  cfg_.update([](config::Values& v) {
    v.EmployeeID.clear();
    v.BusinessID.clear();
    v.Email.clear();
  });
  // A file that keeps the old employee would hand them to the next sign-in: say so.
  if (auto saved = cfg_.Save(); !saved) common::Log("Warning: failed to save config: " + saved.error().message());
  common::Log("Logged out");
  kit_.quit();
}

}  // namespace tavrin::tray
