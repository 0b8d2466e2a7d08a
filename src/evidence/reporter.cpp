/*
 * Runs one background task that reports to the backend, and offers the calls that feed it. Events
 * go to the event log and the queue; callers then set flags and counters in state_ and notify cv_,
 * and the task does the sending. Each pass looks at the clock, reports a long outage and, once
 * begun, sends a heartbeat if one is wanted and flushes the queue. The counters wakes and flushed
 * let Stopping wait for a pass that covers its own event. The lock of state_ is not held while a
 * source, the queue or the backend is called.
 */
#include "evidence/reporter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/random.h"

namespace tavrin::evidence {
namespace {

// A version 4 UUID from the system's secure random source.
common::Result<std::string> newUUID() {
  std::array<unsigned char, 16> b{};
  if (auto r = platform::secureRandom(b); !r) return common::fail(r.error());
  // The high four bits become the version: 0xab turns into 0x4b. The next line sets the top two
  // bits to the variant, so 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += "0123456789abcdef"[b[i] >> 4];
    out += "0123456789abcdef"[b[i] & 15];
  }
  return out;
}

platform::EventType entryType(std::string_view kind) {
  return kind == AgentStarted ? platform::EventType::info : platform::EventType::warning;
}

}  // namespace

Reporter::Reporter(ReporterEnv env)
    : env_(std::move(env)),
      clock_(env_.wall, env_.boot),
      state_(State{.begun = !env_.waitForBegin}),
      task_(common::StopSource(), [this](common::StopToken stop) { run(stop); }) {
  // The task waits for its first wake or tick, so the start's event is queued before it sends.
  std::string detail = "previous run unknown";
  if (env_.runMarker) {
    // Stopping removes the marker, so one found here means the previous run did not get that far
    // or could not remove it. It has to be looked for before the write below creates it anew.
    const bool unclean = platform::isRegularFile(*env_.runMarker);
    detail = unclean ? "previous run did not end cleanly" : "previous run ended cleanly";
    if (auto w = platform::replaceFile(*env_.runMarker, common::nowRFC3339UTC() + "\n"); !w)
      common::Log("Warning: failed to write the run marker: " + w.error().message());
  }
  Record(AgentStarted, detail);
}

Reporter::~Reporter() = default;

void Reporter::Begin() {
  auto state = state_.lock();
  state->begun = true;
  state->wake = true;
  ++state->wakes;
  cv_.notify_all();
}

void Reporter::Nudge() {
  auto state = state_.lock();
  // The nudged flag asks for a heartbeat too, where wake alone asks for a flush. Both stay set
  // until the task has begun.
  state->nudged = state->wake = true;
  ++state->wakes;
  cv_.notify_all();
}

void Reporter::ModeChanged(const common::Mode& mode) {
  if (env_.eventLog) {
    if (mode == common::ModeNone)
      env_.eventLog->report(platform::EventMessage::modeOff, platform::EventType::info, "");
    else
      env_.eventLog->report(platform::EventMessage::modeOn, platform::EventType::info, mode);
  }
  Nudge();
}

sync::AgentEvent Reporter::makeEvent(std::string_view kind, std::string_view detail, const std::string& sessionID) {
  sync::AgentEvent e{.AttendanceSessionID = sessionID,
                     .Kind = std::string(kind),
                     .Detail = std::string(detail),
                     .OccurredAt = common::formatRFC3339UTC(env_.wall())};
  if (auto id = newUUID()) {
    e.ID = std::move(*id);
  } else {
    common::Log("Warning: failed to make an agent event id: " + id.error().message());
  }
  return e;
}

std::uint64_t Reporter::queueEvent(sync::AgentEvent event) {
  if (env_.eventLog)
    env_.eventLog->report(platform::EventMessage::agentEvent, entryType(event.Kind),
                          event.Detail.empty() ? event.Kind : event.Kind + ": " + event.Detail);
  // An event without an id could be stored twice by a resend: it is only logged.
  if (!event.ID.empty()) env_.queue->Push(std::move(event));
  // The count is raised after the push, so a pass that has seen the returned number finds the
  // event in the queue.
  auto state = state_.lock();
  state->wake = true;
  cv_.notify_all();
  return ++state->wakes;
}

void Reporter::Record(std::string_view kind, std::string_view detail) {
  const Attendance now = env_.attendance ? env_.attendance() : Attendance{};
  (void)queueEvent(makeEvent(kind, detail, now.sessionID));
}

bool Reporter::Stopping(std::string_view reason, bool modeActive, const std::string& sessionID,
                        std::chrono::steady_clock::duration deadline) {
  bool taken = true;
  if (modeActive) {
    auto event = makeEvent(AgentStopped, reason, sessionID);
    // Copied first, because the event is moved into the queue and its id is needed for the check
    // at the end.
    const std::string id = event.ID;
    const auto wake = queueEvent(std::move(event));
    {
      auto state = state_.lock();
      // Before Begin the task flushes nothing, so waiting would just use up the deadline. If wake
      // is 7, a pass that saw 6 does not end the wait, since it may have missed this event.
      if (state->begun) cv_.wait_for(state.uniqueLock(), deadline, [&] { return state->flushed >= wake; });
    }
    // A finished pass does not prove the event went, as the flush may have kept it for later; the
    // queue itself is asked. A refused event has left it too and also counts as taken.
    const auto left = env_.queue->Pending();
    taken = std::none_of(left.begin(), left.end(), [&](const sync::AgentEvent& e) { return e.ID == id; });
  }
  if (env_.runMarker && !platform::removeName(*env_.runMarker)) common::Log("Warning: failed to remove the run marker");
  return taken;
}

void Reporter::ClockSet() {
  state_.lock()->clockSet = true;
  cv_.notify_all();
}

void Reporter::BackendAnswered(bool answered) {
  if (answered) {
    bool ended = false;
    {
      auto state = state_.lock();
      // With no outage running, an answer changes nothing.
      if (!state->outageSince) return;
      ended = state->outageReported;
      state->outageSince.reset();
    }
    if (ended) common::Log("The backend answers again");
    return;
  }
  // Taken before the lock, which is never held across a source call.
  const auto boot = env_.boot();
  const auto wall = env_.wall();
  auto state = state_.lock();
  // Later failures keep the first one's time, so the outage is measured from its start. The number
  // in outages tells one outage from the next.
  if (!state->outageSince) {
    state->outageSince = boot;
    state->outageSinceText = common::formatRFC3339UTC(wall);
    ++state->outages;
    state->outageReported = false;
  }
  // Each failure is a moment to look, besides the wake at the deadline.
  if (!state->outageReported) {
    // The task may be in a wait whose deadline was set before this outage began; waking it makes
    // it work out a new one.
    state->outageLook = true;
    cv_.notify_all();
  }
}

void Reporter::run(const common::StopToken& stop) {
  // Taken by the stop under its own lock, which this task never holds while taking state_'s.
  common::StopWake wake(stop, [this] {
    // Taking the lock, even for nothing else, keeps the notification from falling between the
    // task's check of the stop and its sleep, where it would be lost.
    auto held = state_.lock();
    cv_.notify_all();
  });
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + env_.heartbeatInterval;
  for (;;) {
    // Worked out before the lock is taken, because outageDue locks state_ itself.
    const auto due = outageDue();
    bool tick = false, beat = false, begun = false, clockSet = false;
    std::uint64_t seen = 0;
    {
      auto state = state_.lock();
      cv_.wait_until(state.uniqueLock(), due ? std::min(next, *due) : next, [&] {
        return stop.stopRequested() || (state->begun && state->wake) || state->clockSet || state->outageLook;
      });
      if (stop.stopRequested()) return;
      // Judged by the time and not by what ended the wait, so a wake that comes after the due time
      // counts as the tick.
      tick = Clock::now() >= next;
      begun = state->begun;
      beat = begun && (tick || state->nudged);
      // Before Begin the flags stay set, so what was asked for early is done in the first pass
      // after it.
      if (begun) state->wake = state->nudged = false;
      clockSet = std::exchange(state->clockSet, false);
      state->outageLook = false;
      // Read under the same lock that clears the flags: an event queued later sets wake again and
      // gets a higher number than this pass will confirm.
      seen = state->wakes;
    }
    if (tick) {
      // On the original grid, strictly after now: ticks missed by a slow pass are dropped.
      const auto now = Clock::now();
      while (next <= now) next += env_.heartbeatInterval;
    }
    // Comes before the flush, so a clock change recorded here can go out in the same pass.
    lookAtClock(clockSet, tick);
    reportOutage();
    if (!begun) continue;
    if (beat) heartbeat();
    flush();
    auto state = state_.lock();
    // Raised even when the flush stopped early, so Stopping need not sit out its deadline once a
    // send has failed.
    state->flushed = std::max(state->flushed, seen);
    cv_.notify_all();
  }
}

void Reporter::lookAtClock(bool set, bool tick) {
  if (set) {
    // Told of a change: any whole second is one, however small.
    const auto jump = std::chrono::duration_cast<std::chrono::seconds>(clock_.Look()).count();
    // Truncated toward zero: 1500 ms is recorded as 1, while 900 ms gives 0 and records nothing.
    if (jump != 0) Record(ClockChanged, std::to_string(jump));
  } else if (tick) {
    if (auto jump = clock_.Check()) Record(ClockChanged, std::to_string(*jump));
  }
}

std::optional<std::chrono::steady_clock::time_point> Reporter::outageDue() {
  std::chrono::milliseconds since{};
  {
    auto state = state_.lock();
    if (!state->outageSince || state->outageReported) return std::nullopt;
    since = *state->outageSince;
  }
  // Counted on the boot clock: an outage from 100 s with a limit of 300 s has 60 s left at 340 s.
  // A negative rest becomes zero below, so the wait ends at once.
  const auto left = since + env_.unreachableAfter - env_.boot();
  return std::chrono::steady_clock::now() + std::max(left, std::chrono::milliseconds::zero());
}

void Reporter::reportOutage() {
  std::chrono::milliseconds since{};
  std::uint64_t which = 0;
  std::string sinceText;
  {
    auto state = state_.lock();
    if (!state->outageSince || state->outageReported) return;
    since = *state->outageSince;
    which = state->outages;
    sinceText = state->outageSinceText;
  }
  if (env_.boot() - since < env_.unreachableAfter) return;
  {
    // The lock was released for the boot clock, so the outage may have ended and a new one begun;
    // the number shows whether it is still the one measured.
    auto state = state_.lock();
    // An answer may have ended it meanwhile.
    if (!state->outageSince || state->outages != which || state->outageReported) return;
    // Set before the logging, so each outage is reported once and BackendAnswered knows to log its
    // end.
    state->outageReported = true;
  }
  common::Log("Warning: the backend has not answered since " + sinceText);
  if (env_.eventLog)
    env_.eventLog->report(platform::EventMessage::backendUnreachable, platform::EventType::warning,
                          "No answer since " + sinceText + ".");
}

void Reporter::heartbeat() {
  const Attendance now = env_.attendance ? env_.attendance() : Attendance{};
  if (now.sessionID.empty()) return;  // clocked out: nothing to prove
  const InPlace in = env_.inPlace ? env_.inPlace() : InPlace{};
  auto sent = env_.sendHeartbeat(sync::Heartbeat{.AttendanceSessionID = now.sessionID,
                                                 .AgentVersion = env_.agentVersion,
                                                 .Mode = now.mode,
                                                 .HostsOK = in.hosts,
                                                 .PoliciesOK = in.policies});
  // Once until one is taken again: a refusal repeats every minute.
  if (!sent && !beatFailing_) common::Log("Warning: " + sent.error().message());
  beatFailing_ = !sent;
}

// Called without the lock of state_, so a slow send does not hold up Record or Nudge.
void Reporter::flush() {
  (void)env_.queue->Flush([this](const sync::AgentEvent& e) { return classify(env_.sendEvent(e)); });
}

}  // namespace tavrin::evidence
