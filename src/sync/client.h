#pragma once
// The agent's one gateway to the backend's REST interface. Adds the fixed headers, sends
// through the platform HTTP client and, on 401, refreshes the access token once and repeats.
// The named operations (attendance, focus sessions, breaks, allow-lists) interpret the answers.
//
// The package namespace is tavrin::sync because a top-level `sync` clashes with POSIX sync(2).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend.h"
#include "common/error.h"
#include "common/guarded.h"
#include "platform/http_client.h"
#include "sync/attendance.h"
#include "sync/evidence.h"
#include "sync/focus_sessions.h"

namespace tavrin::sync {

// The overall limit of one exchange: connecting, sending and reading the whole answer.
inline constexpr std::chrono::seconds ExchangeLimit{10};

// Yields a fresh access token, or the reason it could not.
using TokenRefresher = std::function<common::Result<std::string>()>;

// Hears after each exchange whether anything answered it (any status, a refusal included):
// false only where common::isUnreachable holds.
using AnswerObserver = std::function<void(bool answered)>;

// A request body: one JSON object of named texts and flags. Sent with its keys in ascending
// byte order (nlohmann's object keeps its keys sorted that way).
using Body = nlohmann::json;

using Response = platform::HttpResponse;

// Percent-encodes a value for a URL query: everything but A-Z a-z 0-9 - . _ ~.
std::string queryEscape(std::string_view value);

class Client {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    common::BackendSettings backend;             // base URL and public API key
    std::shared_ptr<platform::HttpClient> http;  // used by every task at once
    Clock now;                                   // empty: the system clock
  };

  Client(std::string accessToken, Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetTokenRefresher(TokenRefresher refresher);
  // Replaces the observer (empty: none); waits for a call of the old one under way, so that
  // what it reaches may go once this returns.
  void SetAnswerObserver(AnswerObserver observer);
  void SetAccessToken(std::string token);
  std::string accessToken() const;
  // A fresh access token through the refresher, stored for later calls; the refresher's error
  // (or "no token refresher") with the stored token unchanged otherwise.
  common::Result<std::string> refreshAccessToken();

  // Attendance.
  common::Result<std::vector<Location>> GetLocations(std::string_view businessID);
  common::Result<std::string> ClockIn(std::string_view employeeID, std::string_view locationID, bool isRemote,
                                      std::string_view securityMode);
  common::Result<std::string> GetAttendanceStatus(std::string_view attendanceSessionID);
  common::Result<std::optional<AttendanceSession>> GetActiveAttendance(std::string_view employeeID);
  common::Result<void> ClockOut(std::string_view attendanceSessionID);
  common::Result<Employee> GetEmployeeByUserID(std::string_view userID);

  // Focus sessions, breaks and allow-lists.
  common::Result<std::optional<FocusSession>> GetActiveFocusSession(std::string_view employeeID);
  common::Result<std::string> StartFocusSession(std::string_view employeeID, std::string_view attendanceSessionID,
                                                std::string_view securityMode);
  common::Result<std::string> CreateBreak(std::string_view attendanceSessionID, std::string_view reason);
  common::Result<void> EndFocusSession(std::string_view focusSessionID, bool endedEarly);
  common::Result<BusinessWhitelist> GetBusinessWhitelist(std::string_view businessID);

  // Evidence: the enforced session's heartbeat and the agent's events.
  common::Result<void> SendHeartbeat(const Heartbeat& beat);
  common::Result<void> RecordAgentEvent(const AgentEvent& event);

  // One request with at most one refresh and one repeat. Every HTTP status is a response;
  // the error is set only when no response was obtained. `prefer` is the Prefer header: the
  // changed rows in the answer, unless the caller may not read them ("return=minimal").
  common::Result<Response> doRequest(std::string_view method, std::string_view path, const std::optional<Body>& body,
                                     std::string_view prefer = ReturnRows);
  // One exchange, without the refresh.
  common::Result<Response> doRequestOnce(std::string_view method, std::string_view path,
                                         const std::optional<Body>& body, std::string_view prefer = ReturnRows);

  static constexpr std::string_view ReturnRows = "return=representation";

 private:
  std::string nowText() const;

  const common::BackendSettings backend_;
  const std::shared_ptr<platform::HttpClient> http_;
  const Clock now_;

  struct Token {
    std::string access;
    TokenRefresher refresher;
  };
  // Held only to read or replace these two, never across an exchange or a refresher call.
  common::Guarded<Token> token_;

  // Held while the observer runs: exchanges on several tasks take turns to tell it.
  common::Guarded<AnswerObserver> observer_;
};

// The one client of the agent: backend settings of the installation, an HTTP client limited
// to `limit` per exchange (ExchangeLimit in the product), no refresher yet.
std::unique_ptr<Client> NewClient(std::string accessToken,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(ExchangeLimit));

}  // namespace tavrin::sync
