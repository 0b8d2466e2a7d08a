#pragma once
// An HTTP(S) client: one exchange at a time per call, with an overall deadline that also
// bounds reading the body, redirects followed (at most 10) and certificate checks always on.
// WinHTTP on Windows, libcurl elsewhere.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  bool hasBody = false;  // false: no body at all (no Content-Length: 0 either)
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (no connection, deadline passed, TLS refused) is an error; any
  // HTTP status, 4xx and 5xx included, is a response.
  virtual common::Result<HttpResponse> send(const HttpRequest& req) = 0;
};

// The platform's client with the given overall limit per exchange (zero: no limit).
// One client may serve several threads at once.
std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout);

}  // namespace platform
