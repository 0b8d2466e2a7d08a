#pragma once
// The backend's realtime channel (protocol 1.0.0: JSON objects {"topic","event","payload","ref",
// "join_ref"} over a WebSocket at <backend>/realtime/v1/websocket?apikey=<key>&vsn=1.0.0).
//
// One channel, joined with postgres_changes for UPDATE and INSERT on attendance_sessions of
// the employee and UPDATE on the employee's business. A change only tells the owner which table
// changed: the owner reads the row itself over REST, under the access rules, and acts on that,
// never on what the message carries. The server keeps nothing for a client that was away, so
// the owner reads once after every join ("subscribe first, then read").
//
// Rejoins after an error or a drop wait 1, 2, 5, then 10 s; after 5 failed joins in a row the
// channel stops trying on its own, logs once, and tries once each time the owner calls Retry.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "common/stop.h"
#include "common/tasks.h"
#include "platform/websocket.h"

namespace tavrin::sync {

inline constexpr std::chrono::seconds HeartbeatInterval{25};
inline constexpr int MaxFailedJoins = 5;
// The log line when the channel cannot be joined (followed by the last failure).
inline constexpr const char* ChannelUnavailableLog = "Warning: realtime channel unavailable, relying on the poll: ";

// What changed: the table ("attendance_sessions" or "businesses") and the kind ("INSERT" or
// "UPDATE"), nothing of the row.
struct ChannelChange {
  std::string table;
  std::string type;
};

// The channel's timings; the product's values by default. The rejoin waits are taken in order,
// the last one repeating; `sleep` is the seam that takes them (false when stopped).
struct ChannelTimings {
  std::vector<std::chrono::milliseconds> rejoinWaits{std::chrono::seconds(1), std::chrono::seconds(2),
                                                     std::chrono::seconds(5), std::chrono::seconds(10)};
  std::chrono::milliseconds heartbeat = HeartbeatInterval;
  std::chrono::milliseconds replyTimeout{10000};  // for the join's reply and a heartbeat's
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds sendTimeout{10000};
  std::function<bool(std::chrono::milliseconds, const common::StopToken&)> sleep;  // empty: waits on the stop token
};

struct ChannelOptions {
  std::string backendUrl;  // the backend's origin, http(s)://host[:port]
  std::string apiKey;      // the public API key
  std::string employeeID;
  std::string businessID;
  // The current access token, read for every join; called on the channel's thread.
  std::function<std::string()> accessToken;
  platform::WebSocketConnector* connector = nullptr;  // must outlive the channel
  ChannelTimings timings;
  // Called on the channel's thread, never under a lock of the channel's; they must not stop or
  // destroy the channel. After every join (the owner then reads the attendance once):
  std::function<void()> onJoined;
  // For each change the channel joined for:
  std::function<void(const ChannelChange&)> onChange;
};

class Channel {
 public:
  explicit Channel(ChannelOptions options);
  // Stops the channel's task and joins it.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts the task, which joins at once; later calls do nothing.
  void Start();
  // Ends the task at its next wait, which wakes at once; a blocked receive ends at once too.
  void Stop();
  // True while the channel is joined; cheap, from any thread.
  bool Joined() const { return joined_.load(std::memory_order_acquire); }
  // A refreshed access token: sent on the channel when it is joined. Every join reads the
  // current one from ChannelOptions::accessToken, whatever this was given.
  void UpdateToken(std::string token);
  // Once the channel has given up, one more join (the owner asks once per poll); otherwise
  // nothing.
  void Retry();

  // The channel's topic for an employee.
  static std::string TopicFor(const std::string& employeeID);

 private:
  void run(const common::StopToken& stop);
  // One connection: joins and reads until it ends; whether the join succeeded, and why it ended.
  bool session(const common::StopToken& stop, common::Error& why);
  bool sleep(std::chrono::milliseconds d, const common::StopToken& stop);
  bool waitForRetry(const common::StopToken& stop);

  const ChannelOptions options_;
  const std::string topic_;
  common::StopSource stop_;
  std::atomic<bool> joined_{false};

  struct State {
    bool retry = false;                   // Retry was called while given up
    bool givenUp = false;                 // no joins until Retry
    std::optional<std::string> newToken;  // to send on the joined channel
    platform::WebSocket* live = nullptr;  // the connection in use, woken for newToken
  };
  common::Guarded<State> state_;  // never held across a send, a receive or a callback
  std::condition_variable retryCv_;

  std::mutex taskMu_;  // guards task_; never held while joining
  std::optional<common::Task> task_;
};

}  // namespace tavrin::sync
