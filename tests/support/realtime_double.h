#pragma once
// A stand-in for the backend's realtime service: a WebSocket server on 127.0.0.1 (ephemeral
// port) that speaks the channel protocol's object form ({"topic","event","payload","ref",
// "join_ref"}). It records every message, answers joins (each postgres_changes entry gets an id
// of its own) and heartbeats, and on the test's word pushes changes or raw frames, refuses
// joins or upgrades, drops connections, or ends a channel as an expired token does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::testsupport {

struct RealtimeMessage {
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on
  std::string text;
  // The message as JSON, or a discarded value when it is not JSON.
  nlohmann::json parsed() const { return nlohmann::json::parse(text, nullptr, false); }
  std::string event() const;  // "" when there is none
};

class RealtimeDouble {
 public:
  // The join's payload; a reason refuses the join with it, nullopt accepts.
  using JoinCheck = std::function<std::optional<std::string>(const nlohmann::json& payload)>;

  RealtimeDouble();  // listening when constructed
  ~RealtimeDouble();
  RealtimeDouble(const RealtimeDouble&) = delete;
  RealtimeDouble& operator=(const RealtimeDouble&) = delete;

  // Closes the listener and every connection and joins the server thread; idempotent.
  void stop();

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  std::vector<RealtimeMessage> messages() const;
  std::vector<RealtimeMessage> messages(const std::string& event) const;  // of that event only
  // Waits (up to `limit`) until `done` holds for the messages received so far; `done` runs
  // under the double's lock and must not call it.
  bool waitFor(const std::function<bool(const std::vector<RealtimeMessage>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForEvents(const std::string& event, std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The request target and headers of every upgrade request, in order.
  std::vector<std::string> targets() const;
  std::vector<std::vector<std::pair<std::string, std::string>>> upgradeHeaders() const;
  std::size_t connections() const;      // accepted so far
  std::size_t openConnections() const;  // still open
  bool waitForOpenConnections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // When each join arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> joinTimes() const;

  void setJoinCheck(JoinCheck check);
  void setRefuseUpgrade(bool refuse);     // answer upgrades with 403
  void setAnswerHeartbeats(bool answer);  // false: heartbeats are recorded and left unanswered
  // The ids that the last accepted join was given, in the order of its postgres_changes.
  std::vector<long long> joinedIds() const;

  // To every joined connection, on its channel's topic.
  void pushChange(const std::string& table, const std::string& type, const std::vector<long long>& ids);
  void pushEvent(const std::string& event, const nlohmann::json& payload);
  // A frame as given to every open connection.
  void pushText(std::string text);
  void pushBinary(std::string bytes);
  // Every connection closed without a close frame.
  void dropAll();
  // A normal close with this code and reason on every connection.
  void closeAll(std::uint16_t code, std::string reason);
  // As the service ends a channel whose token expired: a system error, then phx_close.
  void expireChannels();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testsupport
