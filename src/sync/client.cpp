#include "sync/client.h"

#include "common/log.h"
#include "common/text.h"
#include "config/backend.h"

namespace tavrin::sync {

std::string queryEscape(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

Client::Client(std::string accessToken, Options options)
    : backend_(std::move(options.backend)),
      http_(std::move(options.http)),
      now_(options.now ? std::move(options.now) : Clock([] { return std::chrono::system_clock::now(); })),
      token_(Token{.access = std::move(accessToken)}) {}

void Client::SetTokenRefresher(TokenRefresher refresher) { token_.lock()->refresher = std::move(refresher); }

void Client::SetAnswerObserver(AnswerObserver observer) { *observer_.lock() = std::move(observer); }

void Client::SetAccessToken(std::string token) { token_.lock()->access = std::move(token); }

std::string Client::accessToken() const { return token_.lock()->access; }

common::Result<std::string> Client::refreshAccessToken() {
  TokenRefresher refresher = token_.lock()->refresher;
  if (!refresher) return common::fail("no token refresher");
  auto token = refresher();
  if (token) SetAccessToken(*token);
  return token;
}

std::string Client::nowText() const { return common::formatRFC3339UTC(now_()); }

common::Result<Response> Client::doRequestOnce(std::string_view method, std::string_view path,
                                               const std::optional<Body>& body, std::string_view prefer) {
  platform::HttpRequest req;
  if (body) {
    try {
      // Strict: a text that is not UTF-8 is an encoding error, not a silently altered value.
      req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      return common::fail(e.what());
    }
    req.hasBody = true;
  }
  req.method = std::string(method);
  req.url = backend_.baseUrl + "/rest/v1/" + std::string(path);
  req.headers = {
      {"apikey", backend_.apiKey},
      {"Authorization", "Bearer " + accessToken()},
      {"Content-Type", "application/json"},
      {"Prefer", std::string(prefer)},
  };
  // Any status is a response. A failure in which nothing answered at all comes marked so by the
  // platform client (common::isUnreachable); the others (a redirect loop, a refused certificate)
  // pass as they are, since trying again would only meet them again.
  auto res = http_->send(req);
  {
    auto observer = observer_.lock();
    if (*observer) (*observer)(res || !common::isUnreachable(res.error()));
  }
  return res;
}

common::Result<Response> Client::doRequest(std::string_view method, std::string_view path,
                                           const std::optional<Body>& body, std::string_view prefer) {
  auto first = doRequestOnce(method, path, body, prefer);
  if (!first || first->status != 401) return first;
  if (!token_.lock()->refresher) return first;
  // A failed refresh keeps the old token; the repeat's answer (normally 401 again) tells the caller.
  common::logDiscarded("failed to refresh the access token", refreshAccessToken());
  return doRequestOnce(method, path, body, prefer);
}

std::unique_ptr<Client> NewClient(std::string accessToken, std::chrono::milliseconds limit) {
  return std::make_unique<Client>(
      std::move(accessToken),
      Client::Options{.backend = config::backendSettings(),
                      .http = std::shared_ptr<platform::HttpClient>(platform::newHttpClient(limit))});
}

}  // namespace tavrin::sync
