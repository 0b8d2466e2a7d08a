#pragma once
// What the agent tells the backend of itself: the heartbeat while clocked in, on a task of its own,
// and the agent events, each queued on disk first and sent when the backend answers. Everything it
// reads of the agent (the attendance session and mode, the enforcement in place) comes through the
// functions it is given, so that it knows nothing of who holds them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/guarded.h"
#include "common/mode.h"
#include "common/tasks.h"
#include "evidence/clockwatch.h"
#include "evidence/queue.h"
#include "platform/eventlog.h"
#include "platform/path.h"
#include "sync/evidence.h"

namespace tavrin::evidence {

inline constexpr std::chrono::seconds HeartbeatInterval{60};
// How long the agent's end waits for its agent_stopped to be taken; what is left goes at the next start.
inline constexpr std::chrono::seconds StopDeadline{2};
// No answer from the backend for this long is an outage worth an Event Log entry.
inline constexpr std::chrono::minutes UnreachableAfter{5};
// The run marker's name in the local data folder: there at start means the last run did not end cleanly.
inline constexpr char RunMarkerName[] = "running";
// The queue's name in the roaming data folder.
inline constexpr char QueueFileName[] = "agent-events.json";

// The event kinds the agent records.
inline constexpr char HostsRestored[] = "hosts_restored";
inline constexpr char PoliciesRestored[] = "policies_restored";
inline constexpr char ClockChanged[] = "clock_changed";
inline constexpr char Suspended[] = "suspended";
inline constexpr char Resumed[] = "resumed";
inline constexpr char AgentStarted[] = "agent_started";
inline constexpr char AgentStopped[] = "agent_stopped";

// The attendance session the agent tracks (empty while clocked out) and the mode it enforces.
struct Attendance {
  std::string sessionID;
  common::Mode mode{common::ModeNone};
};

// Whether the active mode's hosts lines and browser policies are all in place.
struct InPlace {
  bool hosts = true;
  bool policies = true;
};

struct ReporterEnv {
  std::function<common::Result<void>(const sync::Heartbeat&)> sendHeartbeat;
  std::function<common::Result<void>(const sync::AgentEvent&)> sendEvent;
  Queue* queue = nullptr;                  // where the events wait; lives longer than the Reporter
  platform::EventLog* eventLog = nullptr;  // each event's entry; none when empty
  ClockWatch::WallClock wall;              // occurred_at and the clock watch
  ClockWatch::BootClock boot;              // platform::sinceBoot in the product
  std::function<Attendance()> attendance;
  std::function<InPlace()> inPlace;
  // The run marker's path; none where the data folder is refused (no agent_started then).
  std::optional<platform::Path> runMarker;
  std::string agentVersion = TAVRIN_AGENT_VERSION;
  std::chrono::steady_clock::duration heartbeatInterval = HeartbeatInterval;
  // Measured on `boot`, so a double moves it in tests.
  std::chrono::milliseconds unreachableAfter = UnreachableAfter;
  // Nothing is sent until Begin: the agent's first exchanges (the employee lookup and its token
  // refresh) go alone. The events are queued and the clock watched meanwhile.
  bool waitForBegin = false;
};

class Reporter {
 public:
  // Records agent_started (the run marker tells how the last run ended, then is written for this
  // one) and starts the task: a heartbeat and a look at the clock every interval, the queue
  // flushed at each wake.
  explicit Reporter(ReporterEnv env);
  // Stops the task at once and joins it (a send under way ends within its own limit).
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Sends may begin (see ReporterEnv::waitForBegin); from any thread, repeats are harmless.
  void Begin();
  // A heartbeat now, as the mode has changed; from any thread.
  void Nudge();
  // The mode became `mode`: its Event Log entry (on, or off for "none"), then a heartbeat now.
  void ModeChanged(const common::Mode& mode);
  // Makes the event for the session now, writes its Event Log entry, queues it and wakes the
  // task to send it; from any thread, but never under a lock that the attendance or in-place
  // sources take.
  void Record(std::string_view kind, std::string_view detail);
  // The wall clock was set: the task looks at it now and records the jump as clock_changed when it
  // is a second or more either way (a change of time zone alone moves nothing). The look is the
  // periodic one's base, so a jump is recorded once. From any thread, without waiting.
  void ClockSet();
  // Whether an exchange with the backend got any answer (sync::Client's observer), from any
  // thread, without waiting. With no answer for unreachableAfter the task writes one Event Log
  // entry and a log line; only an answer ends the outage, and the next one is written anew.
  void BackendAnswered(bool answered);
  // The agent ends: with `modeActive`, agent_stopped for `sessionID` is queued and the task given
  // up to `deadline` to send it (none before Begin: it waits for the next start); true when it
  // was taken (or nothing had to be sent). Then the run
  // marker goes: this run ended cleanly. The task goes on until Stop or the destructor.
  bool Stopping(std::string_view reason, bool modeActive, const std::string& sessionID,
                std::chrono::steady_clock::duration deadline = StopDeadline);
  // Stops the task without waiting for it: no heartbeat or send begins after this.
  void Stop() { task_.cancel(); }

 private:
  sync::AgentEvent makeEvent(std::string_view kind, std::string_view detail, const std::string& sessionID);
  // Pushes the event and wakes the task; the wake's number.
  std::uint64_t queueEvent(sync::AgentEvent event);
  void run(const common::StopToken& stop);
  void lookAtClock(bool set, bool tick);
  // When the outage under way is due its entry; none when there is none or it was written.
  std::optional<std::chrono::steady_clock::time_point> outageDue();
  void reportOutage();
  void heartbeat();
  void flush();

  const ReporterEnv env_;
  ClockWatch clock_;          // only the task looks
  bool beatFailing_ = false;  // the last heartbeat failed and was logged; only the task touches it

  struct State {
    bool begun = false;         // sends may go
    bool wake = false;          // a flush (and with nudged a heartbeat) is wanted
    bool nudged = false;        // a heartbeat is wanted now
    std::uint64_t wakes = 0;    // wakes asked for so far
    std::uint64_t flushed = 0;  // the last wake whose flush has ended
    bool clockSet = false;      // the clock was set: a look is wanted now
    // The outage under way: since when (boot clock, and the wall clock's text), which one it is,
    // whether its entry was written, and whether the task should look at it now.
    std::optional<std::chrono::milliseconds> outageSince;
    std::string outageSinceText;
    std::uint64_t outages = 0;
    bool outageReported = false;
    bool outageLook = false;
  };
  common::Guarded<State> state_;  // never held across a send, a save or a source call
  std::condition_variable cv_;

  common::Task task_;  // last: stops and joins first
};

}  // namespace tavrin::evidence
