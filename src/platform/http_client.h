#pragma once
// An HTTP(S) client: one exchange at a time per call, with an overall deadline that also
// bounds reading the body, redirects followed (at most 10) and certificate checks always on.
// WinHTTP on Windows, libcurl elsewhere.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  bool hasBody = false;  // false: no body at all (no Content-Length: 0 either)
};

struct HttpResponse {
  int status = 0;
  std::string body;  // the body as far as it was read
  // Set when the status and head arrived but the body could not be read to its end: the
  // deadline passed while it came in, or the connection broke or was closed before the length
  // that the head announced. `body` then holds what was read. The exchange took place as far as
  // the status goes; each caller decides by its own rule whether it needs the whole body (and
  // then fails with this error) or judges the status alone.
  std::optional<common::Error> bodyError;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure before the final status arrived (no connection, deadline passed, TLS
  // refused, too many redirects) is an error; any HTTP status, 4xx and 5xx included, is a
  // response, also when its body could not be read whole (HttpResponse::bodyError).
  // An error in which nothing answered at all, before any head (a redirect's included) came, is
  // marked with common::noAnswer: the connection failed or was dropped, the name (the server's or
  // the proxy's) was not resolved, or the deadline passed in silence.
  virtual common::Result<HttpResponse> send(const HttpRequest& req) = 0;
};

// The platform's client with the given overall limit per exchange (zero: no limit).
// One client may serve several threads at once.
std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout);

}  // namespace tavrin::platform