#include "sync/poller.h"

#include <utility>

#include "common/log.h"
#include "common/mode.h"
#include "common/text.h"
#include "knownapps/knownapps.h"

namespace tavrin::sync {
namespace {

struct AllowLists {
  std::vector<std::string> domains;
  std::vector<std::string> appIDs;
};

std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Joined as they come: no de-duplication, no case folding, no filtering.
AllowLists composeAllowLists(const common::Mode& mode, const BusinessWhitelist& wl) {
  if (mode == common::ModeFocus)
    return {joined(wl.WhitelistDomains, wl.WhitelistDomainsFocusOnly),
            joined(wl.WhitelistApps, wl.WhitelistAppsFocusOnly)};
  if (mode == common::ModeSecure) return {wl.WhitelistDomains, wl.WhitelistApps};
  return {};
}

// Runs on the process monitor's task, possibly after the poller has moved on: it holds only the
// shared client and the id of the attendance session it was made for.
focus::BypassLogger newBypassLogger(Client& client, std::string attendanceSessionID) {
  return [client = &client, id = std::move(attendanceSessionID)](std::string reason) {
    if (auto r = client->CreateBreak(id, reason); !r) common::Log("Failed to log bypass: " + r.error().message());
  };
}

}  // namespace

Poller::Poller(Client& client, std::string employeeID, std::string businessID, focus::Manager& focusManager,
               std::chrono::steady_clock::duration interval, ProcessResolver resolve)
    : client(client),
      employeeID(std::move(employeeID)),
      businessID(std::move(businessID)),
      focusManager(focusManager),
      interval(interval),
      resolve(resolve ? std::move(resolve) : ProcessResolver([](const std::vector<std::string>& ids) {
        return knownapps::ResolveDesktopProcessList(ids);
      })) {}

Poller::~Poller() {
  Stop();
  std::jthread running;
  {
    std::lock_guard lock(taskMu);
    running = std::move(task);
  }
  if (running.joinable()) running.join();
}

void Poller::Start() {
  common::Log("Starting focus session poller");
  std::lock_guard lock(taskMu);
  if (task.joinable()) return;  // started once only
  task = std::jthread([this, stop = stopCh.token()] { poll(stop); });
}

void Poller::Stop() {
  stopCh.requestStop();
  // Waits out a switch already under way (local work: the hosts file, the flush, the overlay's
  // start), so that a deactivation after Stop is the last word on the mode.
  std::lock_guard lock(switchMu);
}

void Poller::Release(const std::string& id) {
  std::lock_guard lock(switchMu);
  releasedID = id;
}

void Poller::CheckNow() {
  std::lock_guard lock(nowMu);
  checkNow = true;
  nowCv.notify_all();
}

void Poller::poll(common::StopToken stop) {
  // Run by the stop under its own lock; nowMu is never held while stopping.
  common::StopWake wake(stop, [this] {
    std::lock_guard lock(nowMu);
    nowCv.notify_all();
  });
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  check();
  for (;;) {
    {
      std::unique_lock lock(nowMu);
      nowCv.wait_until(lock, next, [&] { return stop.stopRequested() || checkNow; });
      if (stop.stopRequested()) return;
      checkNow = false;
    }
    // On the original grid, strictly after now: ticks missed by a slow check are dropped.
    const auto now = Clock::now();
    while (next <= now) next += interval;
    check();
  }
}

void Poller::check() {
  {
    std::lock_guard lock(publishedMu);
    notesAtCheck = notes;
  }
  if (currentSession)
    checkTracked();
  else
    checkIdle();
}

void Poller::checkTracked() {
  auto status = client.GetAttendanceStatus(currentSession->ID);
  if (!status) {
    common::Log("Poll error (status check): " + status.error().message());
    return;
  }
  if (*status == "active") {
    publish(currentSession);
    return;
  }
  publish(std::nullopt);

  common::Log("Attendance session " + currentSession->ID + " released by admin (status=" + common::quote(*status) +
              ")");
  if (auto r = focusManager.Deactivate(); !r) common::Log("Failed to deactivate mode: " + r.error().message());
  focusManager.SetBypassLogger({});
  currentSession.reset();
}

void Poller::checkIdle() {
  auto active = client.GetActiveAttendance(employeeID);
  if (!active) {
    common::Log("Poll error (active attendance): " + active.error().message());
    return;
  }
  publish(*active);
  if (!*active) return;
  const AttendanceSession& session = **active;
  {
    // The agent stopped it (a break keeps it active on the backend): not a session to switch on.
    std::lock_guard lock(switchMu);
    if (session.ID == releasedID) return;
  }

  const common::Mode mode = session.SecurityMode;
  if (mode.empty() || mode == common::ModeNone) {
    currentSession = session;
    return;
  }

  common::Log("Active attendance session detected: " + session.ID + " (mode: " + mode + ")");

  AllowLists allowed;
  std::vector<std::string> processes;
  if (!businessID.empty()) {
    if (auto wl = client.GetBusinessWhitelist(businessID); !wl) {
      common::Log("Warning: failed to fetch whitelist: " + wl.error().message());
    } else {
      allowed = composeAllowLists(mode, *wl);
      processes = resolve(allowed.appIDs);
      if (!allowed.domains.empty() || !allowed.appIDs.empty())
        common::Log("Whitelist for " + mode + " mode: " + std::to_string(allowed.domains.size()) + " domains, " +
                    std::to_string(allowed.appIDs.size()) + " apps (" + std::to_string(processes.size()) +
                    " processes)");
    }
  }

  // A check that was already running when Stop came must not switch a mode on again behind the
  // deactivation that follows Stop; the lock closes the gap between this look and the switch.
  std::lock_guard lock(switchMu);
  if (stopCh.stopRequested() || session.ID == releasedID) return;

  // Set before Activate: the monitor it starts takes the logger stored at that moment.
  focusManager.SetBypassLogger(newBypassLogger(client, session.ID));
  if (auto r = focusManager.Activate(mode, allowed.domains, processes); !r) {
    common::Log("Failed to activate " + mode + " mode: " + r.error().message());
    focusManager.SetBypassLogger({});
    return;
  }
  currentSession = session;
}

std::optional<AttendanceSession> Poller::attendance() const {
  std::lock_guard lock(publishedMu);
  return published;
}

void Poller::noteAttendance(std::optional<AttendanceSession> session) {
  std::lock_guard lock(publishedMu);
  published = std::move(session);
  ++notes;
}

void Poller::publish(std::optional<AttendanceSession> read) {
  std::lock_guard lock(publishedMu);
  if (notes == notesAtCheck) published = std::move(read);
}

}  // namespace tavrin::sync
