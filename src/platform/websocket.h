#pragma once
// A WebSocket client for text messages: one connection, used by one thread at a time (wake()
// excepted).
// WinHTTP's WebSocket API on Windows (the system's TLS and proxy settings; https and wss URLs
// are secure), Boost.Beast elsewhere (plain ws and http URLs only: the development backend).
//
// A receive waits at most until its deadline and returns nothing when the deadline came first;
// the frame it was waiting for is still read by the next receive, so a caller can wake for its
// own timers (a heartbeat) without losing the connection. Every blocking call ends at once when
// its stop token is stopped, and the connection is then closed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/stop.h"

namespace tavrin::platform {

struct WebSocketRequest {
  std::string url;  // http, https, ws or wss; the query is sent as given
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connectTimeout{10000};  // the connection and the upgrade, together
  // Longer messages are read to their end and dropped (receive fails with
  // std::errc::message_size and the connection stays open).
  std::size_t maxMessageBytes = 1024 * 1024;
};

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WebSocket() = default;

  // Sends one text message; waits at most `timeout`.
  virtual common::Result<void> send(std::string_view text, std::chrono::milliseconds timeout,
                                    const common::StopToken& stop) = 0;
  // The next text message; nullopt when `deadline` came first. A message that is too long or
  // not text is an error after which the connection stays open(); a close by the peer (its code
  // and reason in the message), a broken connection and a stop end it.
  virtual common::Result<std::optional<std::string>> receive(Clock::time_point deadline,
                                                             const common::StopToken& stop) = 0;
  // Makes a receive under way, or the next one, return nullopt at once, the connection left as
  // it is. The one call that another thread may make (while the object lives).
  virtual void wake() = 0;
  // False once the connection has ended: closed by either side, broken or stopped.
  virtual bool open() const = 0;
  // Sends a normal close, waits briefly for the peer's, and ends the connection. Idempotent.
  virtual void close() = 0;
};

// Opens connections; the seam that tests replace.
class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;
  // A failure in which nothing answered (no connection, name not resolved, silence until the
  // time-out) is marked with common::noAnswer; a refused upgrade names the HTTP status.
  virtual common::Result<std::unique_ptr<WebSocket>> connect(const WebSocketRequest& req,
                                                             const common::StopToken& stop) = 0;
};

// The platform's connector. One connector may serve several threads at once.
std::unique_ptr<WebSocketConnector> newWebSocketConnector();

}  // namespace tavrin::platform
