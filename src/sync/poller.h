#pragma once
// The session poller: the only component that switches a restriction mode on. It checks the
// employee's attendance at a fixed interval, activates the mode of an active attendance session
// it picks up, and lifts it once the tracked session is no longer "active".
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "focus/manager.h"
#include "sync/client.h"

namespace tavrin::sync {

inline constexpr std::chrono::seconds PollInterval{30};

// App ids to executable names (the known-apps catalogue in the product).
using ProcessResolver = std::function<std::vector<std::string>(const std::vector<std::string>& appIds)>;

class Poller {
 public:
  // `resolve` empty: the process's known-apps catalogue.
  Poller(Client& client, std::string employeeID, std::string businessID, focus::Manager& focusManager,
         std::chrono::steady_clock::duration interval = PollInterval, ProcessResolver resolve = {});
  // Stops and waits for the poll task.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Logs "Starting focus session poller" and starts the poll task; the first check runs at once.
  void Start();
  // Fires the stop signal and waits out a mode switch already under way, never a backend call; the
  // poll task ends after a running check. Later calls do nothing.
  void Stop();
  // The poll task checks at once rather than at its next tick (after the check under way, if
  // any); from any thread, never on the caller's. The ticks keep their times.
  void CheckNow();

  // The attendance session `id` was stopped by the agent itself (a clock-out, a break): no check,
  // one already under way included, switches a mode on for it, and later checks that still find
  // it active neither log it nor read the allow-lists again. Waits out a switch under way.
  void Release(const std::string& id);

  // The attendance row the last answered check read (none: clocked out), or what the agent's own
  // action noted since: the menu shows it without a request of its own. A failed check keeps it.
  std::optional<AttendanceSession> attendance() const;
  // The agent's own action changed the attendance: shown at once, and a check already under way
  // does not put back what it read before the action.
  void noteAttendance(std::optional<AttendanceSession> session);

 private:
  friend struct PollerInternals;  // poller_internal.h

  // One check on the calling task.
  void check();
  void poll(common::StopToken stop);
  void checkTracked();
  void checkIdle();

  Client& client;
  const std::string employeeID;
  const std::string businessID;
  focus::Manager& focusManager;
  const std::chrono::steady_clock::duration interval;
  const ProcessResolver resolve;
  common::StopSource stopCh;
  std::optional<AttendanceSession> currentSession;  // the poll task's alone

  // Publishes what a check read, unless an action noted the attendance since the check began.
  void publish(std::optional<AttendanceSession> read);
  mutable std::mutex publishedMu;  // guards published and notes
  std::optional<AttendanceSession> published;
  std::uint64_t notes = 0;
  std::uint64_t notesAtCheck = 0;  // the poll task's alone

  std::mutex switchMu;     // held from the last stop look through the mode switch; guards releasedID
  std::string releasedID;  // the session Release named last
  std::mutex nowMu;        // guards checkNow; the poll task waits on nowCv
  std::condition_variable nowCv;
  bool checkNow = false;

  std::mutex taskMu;  // guards task
  std::jthread task;
};

}  // namespace tavrin::sync
