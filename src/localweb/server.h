#pragma once
// A small HTTP/1.1 server on the loopback interface for the agent's own pages.
// It listens on 127.0.0.1 only, routes by exact path (the target without its query) and
// answers any other path with 404. Each request runs its handler on a task of its own, so a
// slow handler holds up nobody else. Header and body sizes, the number of open connections and
// the time an answer may take to be written are bounded, so that a hostile local client can
// neither exhaust memory nor lock the pages out, and no other socket can bind the port while it
// listens. Requests must name the server as 127.0.0.1 or localhost with its port (else 403, or
// 400 without exactly one Host), and must not fold a header over lines or frame their body with
// transfer codings other than "chunked" alone (400). close() stops the listener and drops every open connection
// at once; the port is free when it returns.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::localweb {

struct ServerRequest {
  std::string method;                                        // as sent, e.g. "POST"
  std::string target;                                        // path with query, e.g. "/api/login?t=abc"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
  // The query without "?", or empty text.
  std::string query() const;
};

struct ServerResponse {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header at all
  std::string body;
};

using RouteHandler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerLimits {
  std::size_t headerBytes = 16 * 1024;  // request line and headers together
  std::size_t bodyBytes = 64 * 1024;
  // Open connections at once; one page needs a few. At the cap a new connection takes the
  // place of the one that has waited longest for a request, else of the one whose answer has
  // waited longest to be taken.
  std::size_t connections = 32;
  // An answer the client has not taken within this time ends its connection.
  std::chrono::milliseconds writeDeadline = std::chrono::seconds(5);
};

// Stand-ins for failures that only a starved system produces; for tests.
struct ServerFaults {
  // Asked before each accept; true makes that accept fail as if no descriptor were left.
  std::function<bool()> acceptFails;
  // Runs where a request's task starts; throwing std::system_error stands for a thread that
  // could not be started.
  std::function<void()> beforeTaskStart;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerLimits limits = {}, ServerFaults faults = {});
  ~LoopbackServer();  // closes
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1:port (0: a free port chosen by the system) and listens; returns the
  // port. The error reads "listen tcp 127.0.0.1:PORT: " and the system's reason.
  common::Result<std::uint16_t> listen(std::uint16_t port);
  // Registers a route; only before start().
  void route(std::string path, RouteHandler handler);
  // Starts serving on a task of its own; needs a successful listen().
  void start();
  // Stops at once: the listener and every connection are closed, then the request tasks
  // still running are waited for. Idempotent.
  void close();

  struct Impl;  // defined with the implementation

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::localweb