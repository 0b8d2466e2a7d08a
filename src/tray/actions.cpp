// The attendance actions of the menu. Clock Out and Take a Break look the active attendance
// session up themselves rather than trusting what the menu shows. They run on the App's action
// queue and give up between backend calls once Quit or Logout has preempted them, so a stalled
// backend holds those for one call's limit at most.
#include "common/log.h"
#include "common/text.h"
#include "notify/notify.h"
#include "tray/tray.h"

namespace tavrin::tray {

void App::doClockIn() {
  ClockInEnv flow = env.clockIn;
  flow.cfg = &cfg;
  flow.client = client.get();
  flow.runner = env.runner;
  flow.clockedIn = [this](const std::string& id, const common::Mode& mode) {
    noteAttendance(tavrin::sync::AttendanceSession{.ID = id,
                                                   .EmployeeID = cfg.get().EmployeeID,
                                                   .ClockInAt = common::nowRFC3339UTC(),
                                                   .Status = "active",
                                                   .IsRemote = true,
                                                   .SecurityMode = mode});
  };
  spawn([flow](common::StopToken stop) { clockInFlow(flow, std::move(stop)); });
}

void App::doClockOut(common::StopToken stop) {
  const std::string employeeID = cfg.get().EmployeeID;
  if (employeeID.empty()) return;
  auto active = client->GetActiveAttendance(employeeID);
  if (stop.stopRequested()) return;
  if (!active || !*active) {
    common::Log("No active attendance to clock out: " + (active ? std::string("<nil>") : active.error().message()));
    return;
  }
  // Ended before the clock-out, whatever happens to it.
  if (auto focusSession = client->GetActiveFocusSession(employeeID); focusSession && *focusSession) {
    if (stop.stopRequested()) return;
    (void)client->EndFocusSession((*focusSession)->ID, true);
  }
  if (stop.stopRequested()) return;
  if (auto out = client->ClockOut((*active)->ID); !out) {
    common::Log("Clock out failed: " + out.error().message());
    return;
  }
  // A poller check that read the session before the clock-out must not switch its mode on now.
  releaseSession((*active)->ID);
  (void)focusManager.Deactivate();
  noteAttendance(std::nullopt);
  notify::ClockedOut(*env.runner);
  common::Log("Clocked out successfully");
}

void App::doBreak(common::StopToken stop) {
  const std::string employeeID = cfg.get().EmployeeID;
  if (employeeID.empty()) return;
  auto active = client->GetActiveAttendance(employeeID);
  if (stop.stopRequested() || !active || !*active) return;
  // Lifted before the break is recorded, and stays lifted either way: the poller is told first,
  // so that a check under way cannot switch it on again.
  releaseSession((*active)->ID);
  (void)focusManager.Deactivate();
  updateStatus();
  auto breakID = client->CreateBreak((*active)->ID, "voluntary_break");
  if (!breakID) {
    common::Log("Failed to create break: " + breakID.error().message());
    return;
  }
  notify::BreakStarted(*env.runner);
  common::Log("Break started: " + *breakID);
}

void App::doLogout() {
  noteExit(StopLogout);
  // The poller stops first: a check under way must not switch a mode on behind the lift.
  {
    std::lock_guard lock(mu);
    if (poller) poller->Stop();
  }
  (void)focusManager.Deactivate();
  noteAttendance(std::nullopt);
  env.clearTokens();
  cfg.update([](config::Values& v) {
    v.EmployeeID.clear();
    v.BusinessID.clear();
    v.Email.clear();
  });
  // A file that keeps the old employee would hand them to the next sign-in: say so.
  if (auto saved = cfg.Save(); !saved) common::Log("Warning: failed to save config: " + saved.error().message());
  common::Log("Logged out");
  kit.quit();
}

}  // namespace tavrin::tray