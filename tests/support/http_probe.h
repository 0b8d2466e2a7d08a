#pragma once
// A tiny HTTP client for tests of the loopback servers: one exchange per call on
// 127.0.0.1, raw byte exchanges for malformed or oversized requests, and a held-open
// connection to watch a server close it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testsupport {

struct ProbeReply {
  int status = 0;  // 0 when the exchange failed
  std::optional<std::string> contentType;
  std::string body;
  std::string error;  // why the exchange failed
};

using ProbeHeaders = std::vector<std::pair<std::string, std::string>>;

// One request with "Connection: close"; a body (when given) gets its Content-Length.
ProbeReply probe(std::uint16_t port, const std::string& method, const std::string& target,
                 const ProbeHeaders& headers = {}, const std::optional<std::string>& body = std::nullopt,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends `bytes` as they are and returns all that comes back until the server closes.
std::string rawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// true when a TCP connection to 127.0.0.1:port is accepted.
bool canConnect(std::uint16_t port);

// A connection that stays open until the server closes it.
class HeldConnection {
 public:
  explicit HeldConnection(std::uint16_t port);
  ~HeldConnection();
  bool connected() const;
  // true when the server ends the connection within `timeout`.
  bool closedByServerWithin(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client that sends its requests at once and never reads an answer, with a receive window so
// small that the server's write stalls on the first large answer. Nothing is ever read.
class SilentClient {
 public:
  SilentClient(std::uint16_t port, const std::string& requests);
  ~SilentClient();
  bool connected() const;
  // true once the server has begun an answer (bytes wait unread) within `timeout`.
  bool answerBegunWithin(std::chrono::milliseconds timeout);
  // true when the server resets the connection within `timeout`.
  bool resetWithin(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A kept-alive connection for several exchanges in a row: raw bytes out, parsed replies in.
class KeptConnection {
 public:
  struct Reply {
    int status = 0;  // 0 when no whole response came
    ProbeHeaders headers;
    std::string body;
    std::string error;
    // The first value of a header, names compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
  };

  explicit KeptConnection(std::uint16_t port);
  ~KeptConnection();
  bool connected() const;
  bool send(const std::string& bytes);
  // Reads the next response; an interim one (100 Continue) counts as a response of its own.
  // `toHead`: the answer to a HEAD request, which ends after its header whatever its
  // Content-Length says. A timeout ends the connection.
  Reply read(bool toHead = false, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // true when the server ends the connection within `timeout` without sending more. A
  // timeout ends the connection.
  bool closedByServerWithin(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testsupport