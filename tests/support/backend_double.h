#pragma once
// A stand-in for the hosted backend: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) that
// records every request and answers from a script (a handler, one-shot answers, fixed routes)
// or from state (the authentication endpoints with accounts and issued tokens).
//
// Order of answers for a request: the handler (if it returns an answer), the next one-shot
// answer queued for "METHOD target" and then for "METHOD path", the fixed route for the same
// keys, the authentication state (when enabled), else 404.
// A key holding '?' matches the whole target (path and query); one without matches the path only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::string path() const;   // target without the query
  std::string query() const;  // after '?', or empty
  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerNames() const;
};

struct CannedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // added after Content-Type
  std::chrono::milliseconds delay{0};                        // wait this long before answering
  bool neverAnswer = false;                                  // keep the connection open, answer nothing until stop()
  bool stallBody = false;  // send the head and part of the body, then nothing more until stop()
  bool cutBody = false;    // send the head and part of the body, then close the connection
  bool dropAfter = false;  // send the whole answer, then close the connection without announcing it

  static CannedResponse json(int status, std::string body) { return {status, std::move(body)}; }
  // As a server whose idle time for kept-alive connections ran out.
  static CannedResponse thenClose(int status, std::string body) {
    CannedResponse r{status, std::move(body)};
    r.dropAfter = true;
    return r;
  }
  static CannedResponse hang() {
    CannedResponse r;
    r.neverAnswer = true;
    return r;
  }
  static CannedResponse stall(std::string partialBody) { return stall(200, std::move(partialBody)); }
  static CannedResponse stall(int status, std::string partialBody) {
    CannedResponse r{status, std::move(partialBody)};
    r.stallBody = true;
    return r;
  }
  // The head announces 1000 bytes more than `partialBody`; the connection is closed after it.
  static CannedResponse cut(int status, std::string partialBody) {
    CannedResponse r{status, std::move(partialBody)};
    r.cutBody = true;
    return r;
  }
};

class BackendDouble {
 public:
  // Runs on the server's own thread; nullopt hands the request on to the queues, routes and state.
  using Handler = std::function<std::optional<CannedResponse>(const RecordedRequest&)>;

  struct IssuedTokens {
    std::string accessToken;
    std::string refreshToken;
  };

  BackendDouble();  // listening when constructed
  ~BackendDouble();
  BackendDouble(const BackendDouble&) = delete;
  BackendDouble& operator=(const BackendDouble&) = delete;

  // Closes the listener and every connection and joins the server thread; idempotent.
  void stop();

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Waits (up to `limit`) until at least n requests arrived.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // TCP connections accepted so far.
  size_t connections() const;

  // Script.
  void setHandler(Handler h);
  void enqueue(const std::string& method, const std::string& key, CannedResponse r);  // one-shot
  void route(const std::string& method, const std::string& key, CannedResponse r);    // every time

  // State: the authentication service. Requests under /auth/v1/ must carry `apikey` equal to
  // the key given here; the password and refresh grants issue fresh pairs (a refresh token is
  // good once), GET /auth/v1/user needs a live access token, PUT /auth/v1/user sets the password.
  void enableAuth(std::string apiKey);
  void addAccount(const std::string& email, const std::string& password, const std::string& userId);
  std::optional<std::string> passwordOf(const std::string& email) const;
  IssuedTokens issueTokens(const std::string& email);  // as if that account had signed in
  void expireAccessTokens();                           // every issued access token stops working
  // The user id behind "Authorization: Bearer <token>" of a request, when the token is live;
  // for scripted REST routes that check the caller.
  std::optional<std::string> userForBearer(const RecordedRequest& req) const;
  bool apiKeyOk(const RecordedRequest& req) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testsupport