#pragma once
// The one owner of the employee's attendance session on this computer: it watches the
// attendance (the backend's realtime channel, with the poll as a safety net), holds the row the
// menu shows, renews the access token (the REST client keeps the one copy), and alone switches a
// restriction mode on and off. The tray asks it for the attendance actions and shows what it
// publishes.
//
// One lock, `mu_`, guards every field that a check, an action and a stop share, and is held
// through each mode switch, so that none of them can undo another: a check reads the backend
// without it and acts only if no action or stop came meanwhile.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/backend.h"
#include "common/error.h"
#include "common/mode.h"
#include "common/stop.h"
#include "common/tasks.h"
#include "focus/manager.h"
#include "platform/websocket.h"
#include "sync/client.h"
#include "sync/realtime.h"

namespace tavrin::session {

// How often the attendance is read while the realtime channel is not joined, and while it is.
inline constexpr std::chrono::seconds PollInterval{30};
inline constexpr std::chrono::minutes JoinedPollInterval{5};

// App ids to executable names (the known-apps catalogue in the product).
using ProcessResolver = std::function<std::vector<std::string>(const std::vector<std::string>& appIds)>;

// The allowed domains and app ids of a mode: the business's two lists joined as they come.
struct AllowLists {
  std::vector<std::string> domains;
  std::vector<std::string> appIDs;
};
AllowLists composeAllowLists(const common::Mode& mode, const sync::BusinessWhitelist& wl);

struct Options {
  sync::Client* client = nullptr;     // the REST client; outlives the Session
  focus::Manager* manager = nullptr;  // the restriction modes; outlives the Session
  ProcessResolver resolve;            // required
  sync::TokenRefresher refresh;       // renews the tokens; empty: none
  std::chrono::steady_clock::duration pollInterval = PollInterval;
  std::chrono::steady_clock::duration joinedPollInterval = JoinedPollInterval;
  // The realtime channel; none: the poll alone.
  platform::WebSocketConnector* connector = nullptr;
  common::BackendSettings backend;  // the channel's origin and key
  sync::ChannelTimings channelTimings;
  // Told after the published attendance or the mode changed; never under the Session's lock.
  std::function<void()> changed;
};

class Session {
 public:
  // Hands the client a refresher that also gives the channel each renewed token.
  explicit Session(Options options);
  // Stops the watch and the channel and joins them; the mode is left as it is.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts watching the employee's attendance: the channel joins, and the first read runs at
  // once. Later calls, and calls after Stop, do nothing.
  void Start(std::string employeeID, std::string businessID);
  // No mode is switched on after this returns (a switch under way ends first); the watch ends
  // after a read under way. Repeats are harmless.
  void Stop();
  // Stops, then waits for the watch and the channel to end: after this no callback of the
  // Session's runs. The Session stays readable.
  void Join();
  // Reads the attendance now on the watch's task (after a resume from sleep, a clock-in).
  void CheckNow();

  // The clock-in page clocked the employee in: shown at once, and read now, so that its mode
  // comes on without waiting for the next poll.
  void ClockedIn(sync::AttendanceSession row);
  // Ends the active attendance session (and its focus session) and lifts the mode; false when
  // nothing was clocked out. Gives up between backend calls once `stop` fires.
  bool ClockOut(const common::StopToken& stop);
  // Lifts the mode for the rest of the active session and records the break; the break's id,
  // or none when there was no active session or it could not be recorded.
  std::optional<std::string> TakeBreak(const common::StopToken& stop);
  // Stops the watch, lifts the mode and forgets the attendance (the tray clears the rest).
  void Logout();
  // The agent ends: stops the watch and lifts the mode.
  void End();

  // The attendance row the menu shows (none: clocked out) and the active mode.
  std::optional<sync::AttendanceSession> attendance() const;
  common::Mode mode() const { return manager_.ActiveMode(); }
  // Whether the realtime channel is joined now.
  bool Live() const;

  // The access token (the client's one copy) and its renewal.
  std::string accessToken() const { return client_.accessToken(); }
  common::Result<std::string> refreshAccessToken() { return client_.refreshAccessToken(); }

 private:
  friend struct SessionInternals;  // session_internal.h

  struct Wakes {
    bool read = false;        // the attendance
    bool allowLists = false;  // the business's allow-lists
  };

  void watch(const common::StopToken& stop);
  // One read of the attendance and what follows from it, on the watch's task.
  void check();
  void checkTracked(const sync::AttendanceSession& tracked, std::uint64_t epoch);
  void checkIdle(std::uint64_t epoch);
  // The business's allow-lists changed: the active mode takes them in place.
  void reapplyAllowLists();
  // What a mode allows, as the manager takes it.
  struct Allowed {
    std::vector<std::string> domains;
    std::vector<std::string> processes;
    bool operator==(const Allowed&) const = default;
  };
  // The business's allow-lists for `mode` (empty when the business is unknown); none when the
  // read failed (logged).
  std::optional<Allowed> allowed(const common::Mode& mode);
  void wake(Wakes w);
  // Lifts the mode and drops the bypass logger; requires mu_.
  void deactivateLocked();
  // Lifts the mode and marks `releasedID` as the agent's own stop; requires mu_.
  void liftLocked(const std::string& releasedID);
  void tell();

  sync::Client& client_;
  focus::Manager& manager_;
  const Options options_;

  mutable std::mutex mu_;  // guards the fields below; held through every mode switch
  std::condition_variable cv_;
  std::string employeeID_;
  std::string businessID_;
  bool started_ = false;
  bool stopped_ = false;
  std::optional<sync::AttendanceSession> row_;      // what the menu shows
  std::optional<sync::AttendanceSession> tracked_;  // the session whose mode the agent follows
  std::string releasedID_;                          // stopped by the agent itself: never switched on again
  std::uint64_t epoch_ = 0;  // counts actions and stops; a check begun before one drops its reading
  Wakes wakes_;
  std::optional<Allowed> appliedAllowLists_;  // what the active mode was given
  std::unique_ptr<sync::Channel> channel_;    // set once by Start

  common::StopSource stop_;
  std::optional<common::Task> task_;  // set once by Start, under mu_; joined by the destructor
};

// The product's resolver: the process's known-apps catalogue.
ProcessResolver catalogueResolver();

}  // namespace tavrin::session
