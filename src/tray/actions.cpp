// The attendance actions of the menu. Clock Out and Take a Break look the active attendance
// session up themselves rather than trusting what the menu shows.
#include "common/log.h"
#include "notify/notify.h"
#include "tray/tray.h"

namespace tavrin::tray {

void App::doClockIn() {
  ClockInEnv flow = env.clockIn;
  flow.cfg = &cfg;
  flow.client = client.get();
  flow.runner = env.runner;
  spawn([flow](common::StopToken stop) { clockInFlow(flow, std::move(stop)); });
}

void App::doClockOut() {
  const std::string employeeID = cfg.get().EmployeeID;
  if (employeeID.empty()) return;
  auto active = client->GetActiveAttendance(employeeID);
  if (!active || !*active) {
    common::Log("No active attendance to clock out: " + (active ? std::string("<nil>") : active.error().message()));
    return;
  }
  // Ended before the clock-out, whatever happens to it.
  if (auto focusSession = client->GetActiveFocusSession(employeeID); focusSession && *focusSession)
    (void)client->EndFocusSession((*focusSession)->ID, true);
  if (auto out = client->ClockOut((*active)->ID); !out) {
    common::Log("Clock out failed: " + out.error().message());
    return;
  }
  (void)focusManager.Deactivate();
  notify::ClockedOut(*env.runner);
  common::Log("Clocked out successfully");
}

void App::doBreak() {
  const std::string employeeID = cfg.get().EmployeeID;
  if (employeeID.empty()) return;
  auto active = client->GetActiveAttendance(employeeID);
  if (!active || !*active) return;
  // Lifted before the break is recorded, and stays lifted either way.
  (void)focusManager.Deactivate();
  auto breakID = client->CreateBreak((*active)->ID, "voluntary_break");
  if (!breakID) {
    common::Log("Failed to create break: " + breakID.error().message());
    return;
  }
  notify::BreakStarted(*env.runner);
  common::Log("Break started: " + *breakID);
}

void App::doLogout() {
  (void)focusManager.Deactivate();
  {
    std::lock_guard lock(mu);
    if (poller) poller->Stop();
  }
  env.clearTokens();
  cfg.update([](config::Values& v) {
    v.EmployeeID.clear();
    v.BusinessID.clear();
    v.Email.clear();
  });
  (void)cfg.Save();
  common::Log("Logged out");
  kit.quit();
}

}  // namespace tavrin::tray