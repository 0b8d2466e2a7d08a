#include "sync/client.h"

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
      accessToken_(std::move(accessToken)) {}

void Client::SetTokenRefresher(TokenRefresher refresher) {
  std::lock_guard lock(mu_);
  refresher_ = std::move(refresher);
}

void Client::SetAnswerObserver(AnswerObserver observer) {
  std::lock_guard lock(observerMu_);
  observer_ = std::move(observer);
}

void Client::SetAccessToken(std::string token) {
  std::lock_guard lock(mu_);
  accessToken_ = std::move(token);
}

std::string Client::accessToken() const {
  std::lock_guard lock(mu_);
  return accessToken_;
}

common::Result<std::string> Client::refreshAccessToken() {
  TokenRefresher refresher;
  {
    std::lock_guard lock(mu_);
    refresher = refresher_;
  }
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
    std::lock_guard lock(observerMu_);
    if (observer_) observer_(res || !common::isUnreachable(res.error()));
  }
  return res;
}

common::Result<Response> Client::doRequest(std::string_view method, std::string_view path,
                                           const std::optional<Body>& body, std::string_view prefer) {
  auto first = doRequestOnce(method, path, body, prefer);
  if (!first || first->status != 401) return first;
  {
    std::lock_guard lock(mu_);
    if (!refresher_) return first;
  }
  // A failed refresh keeps the old token; the repeat's answer (normally 401 again) tells the caller.
  (void)refreshAccessToken();
  return doRequestOnce(method, path, body, prefer);
}

std::unique_ptr<Client> NewClient(std::string accessToken, std::chrono::milliseconds limit) {
  return std::make_unique<Client>(
      std::move(accessToken),
      Client::Options{.backend = config::backendSettings(),
                      .http = std::shared_ptr<platform::HttpClient>(platform::newHttpClient(limit))});
}

}  // namespace tavrin::sync
