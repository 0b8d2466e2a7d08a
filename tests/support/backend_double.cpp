// The backend double's server: Boost.Beast on one io_context, run by one thread it owns.
#include "support/backend_double.h"

#include "common/text.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

using namespace tavrin;

namespace tavrin::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

bool sameName(std::string_view a, std::string_view b) { return common::equalFold(a, b); }

// Returns the first match as raw text, with no percent-decoding; a missing name and a name without
// a value both give "". For "a=1&grant_type=password" the first piece is "a=1", pos moves to 4,
// and the second piece yields "password".
std::string queryParam(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(pos, end - pos);
    size_t eq = part.find('=');
    // With no '=' eq is npos, so substr(0, eq) is the whole piece and a bare name still matches.
    if (part.substr(0, eq) == name) return eq == std::string::npos ? "" : part.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

CannedResponse jsonAnswer(int status, const json& body) { return CannedResponse::json(status, body.dump()); }

}  // namespace

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// Hands back a copy, so the value outlives the request it came from.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// State shared by the server thread and the test's threads. Methods ending in Locked expect the
// caller to hold mu, which is not recursive, so they must not lock it themselves. The members
// above mu are set before the thread starts, and stop() tears them down after the join.
struct BackendDouble::Impl {
  // Held by pointer so that stop() can destroy the context while the recorded requests and
  // accounts stay readable.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  std::once_flag stopOnce;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;
  size_t accepted = 0;
  Handler handler;
  std::map<std::string, std::deque<CannedResponse>> queued;  // "METHOD key"
  std::map<std::string, CannedResponse> routes;

  struct Account {
    std::string password, userId;
  };
  bool authOn = false;
  std::string apiKey;
  std::map<std::string, Account> accounts;          // by e-mail
  std::map<std::string, std::string> accessTokens;  // token -> e-mail
  // Also token to e-mail. Kept apart from accessTokens so that expireAccessTokens() leaves a
  // client able to refresh.
  std::map<std::string, std::string> refreshTokens;
  // Counts up and is not reset, which keeps token strings distinct even when one account signs in
  // repeatedly.
  unsigned long issued = 0;

  // The first pair issued, for user id "u1", is "access-1-u1" and "refresh-1". Earlier pairs of
  // the same account stay live. The accounts[email] lookup adds a blank account when the e-mail is
  // unknown.
  IssuedTokens issueLocked(const std::string& email) {
    ++issued;
    std::string n = std::to_string(issued);
    IssuedTokens t{"access-" + n + "-" + accounts[email].userId, "refresh-" + n};
    accessTokens[t.accessToken] = email;
    refreshTokens[t.refreshToken] = email;
    return t;
  }

  json userJsonLocked(const std::string& email) {
    return json{{"id", accounts[email].userId}, {"email", email}, {"aud", "authenticated"}, {"role", "authenticated"}};
  }

  // The scheme is matched case-sensitively at position 0, and 7 is the length of "Bearer " with
  // its space. Yields the e-mail and not the user id, because accounts are keyed by e-mail.
  std::optional<std::string> bearerEmailLocked(const RecordedRequest& r) const {
    auto auth = r.header("Authorization");
    if (!auth || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
    auto it = accessTokens.find(auth->substr(7));
    if (it == accessTokens.end()) return std::nullopt;
    return it->second;
  }

  CannedResponse tokenAnswerLocked(const std::string& email) {
    IssuedTokens t = issueLocked(email);
    // expires_in is just what the client is told: no clock here ends a token, expireAccessTokens()
    // does.
    return jsonAnswer(200, {{"access_token", t.accessToken},
                            {"token_type", "bearer"},
                            {"expires_in", 3600},
                            {"refresh_token", t.refreshToken},
                            {"user", userJsonLocked(email)}});
  }

  // nullopt means "not an authentication request" and lets answer() go on to its own 404. Once the
  // prefix matches, every path returns a response.
  std::optional<CannedResponse> authAnswerLocked(const RecordedRequest& r) {
    if (!authOn || r.path().rfind("/auth/v1/", 0) != 0) return std::nullopt;
    auto key = r.header("apikey");
    // Checked before the path, so a bad key on an unknown endpoint gives 401 and not 404.
    if (!key || *key != apiKey) return jsonAnswer(401, {{"message", "Invalid API key"}});
    const std::string path = r.path();
    if (r.method == "POST" && path == "/auth/v1/token") {
      json body;
      try {
        body = json::parse(r.body);
      } catch (const json::exception&) {
        return jsonAnswer(400, {{"error", "invalid_request"}, {"error_description", "body is not JSON"}});
      }
      // value() throws on JSON that is not an object, such as an array, so this test has to come
      // before the lookups below.
      if (!body.is_object()) return jsonAnswer(400, {{"error", "invalid_request"}});
      const std::string grant = queryParam(r.query(), "grant_type");
      if (grant == "password") {
        // The null default makes an absent field and one of the wrong type end alike, as "", where
        // get<std::string>() would throw.
        std::string email = body.value("email", json()).is_string() ? body["email"].get<std::string>() : "";
        std::string password = body.value("password", json()).is_string() ? body["password"].get<std::string>() : "";
        auto it = accounts.find(email);
        if (it == accounts.end() || it->second.password != password)
          return jsonAnswer(400, {{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}});
        return tokenAnswerLocked(email);
      }
      if (grant == "refresh_token") {
        std::string token =
            body.value("refresh_token", json()).is_string() ? body["refresh_token"].get<std::string>() : "";
        auto it = refreshTokens.find(token);
        if (it == refreshTokens.end())
          return jsonAnswer(400, {{"error", "invalid_grant"},
                                  {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}});
        // Copied out first, since erasing the entry destroys the string that it->second refers to.
        std::string email = it->second;
        refreshTokens.erase(it);  // good once, as the real service rotates them
        return tokenAnswerLocked(email);
      }
      return jsonAnswer(400, {{"error", "unsupported_grant_type"}});
    }
    if (path == "/auth/v1/user" && (r.method == "GET" || r.method == "PUT")) {
      auto email = bearerEmailLocked(r);
      if (!email) return jsonAnswer(401, {{"message", "invalid JWT"}});
      if (r.method == "PUT") {
        json body;
        try {
          body = json::parse(r.body);
        } catch (const json::exception&) {
          return jsonAnswer(400, {{"message", "body is not JSON"}});
        }
        // The order matters: is_object() guards value(), and the string check guards get().
        if (!body.is_object() || !body.value("password", json()).is_string() ||
            body["password"].get<std::string>().empty())
          return jsonAnswer(422, {{"message", "password required"}});
        // Tokens already issued stay live after the change; the next password grant needs the new
        // password.
        accounts[*email].password = body["password"].get<std::string>();
      }
      return jsonAnswer(200, userJsonLocked(*email));
    }
    return jsonAnswer(404, {{"message", "not found"}});
  }

  CannedResponse answer(const RecordedRequest& r) {
    Handler h;
    {
      std::lock_guard lock(mu);
      // The handler is copied under the lock and called without it, so a script may call
      // enqueue(), userForBearer() and the like, which lock mu themselves. It also lets
      // setHandler() replace the handler during a call.
      h = handler;
    }
    if (h) {
      if (auto a = h(r)) return *a;
    }
    std::lock_guard lock(mu);
    // "GET /items?id=1" is looked up as "GET /items?id=1" and then as "GET /items". Without a
    // query both keys are the same.
    const std::string keys[] = {r.method + " " + r.target, r.method + " " + r.path()};
    for (const auto& k : keys) {
      auto it = queued.find(k);
      // A drained queue stays in the map, so emptiness is tested before front(); the request then
      // falls through to the routes.
      if (it != queued.end() && !it->second.empty()) {
        CannedResponse a = std::move(it->second.front());
        it->second.pop_front();
        return a;
      }
    }
    // Both keys were tried in the queues first, so a one-shot answer for the path wins over a
    // fixed route for the whole target.
    for (const auto& k : keys) {
      auto it = routes.find(k);
      if (it != routes.end()) return it->second;
    }
    if (auto a = authAnswerLocked(r)) return *a;
    return jsonAnswer(404, {{"message", "no answer scripted for " + r.method + " " + r.target}});
  }

  // One coroutine per connection, looping over its requests while the connection is kept alive.
  // The socket is taken by value so that it lives in the coroutine frame and closes when that
  // ends.
  asio::awaitable<void> session(tcp::socket sock) {
    // Errors come back as values in the tuple instead of being thrown from co_await.
    auto tuple = asio::as_tuple(asio::use_awaitable);
    // Outlives the loop's rounds because a read may take in bytes of the next request, which the
    // next round must find here.
    beast::flat_buffer buf;
    for (;;) {
      // A Beast parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      // 64 MiB, above Beast's default for requests; a larger body makes the read fail and ends the
      // session.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(sock, buf, parser, tuple);
      if (ec) co_return;
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      {
        // Recorded before answering, so waitForRequests() also sees requests that get no answer.
        // The lock ends with this block because answer() takes it again and no lock may be held
        // across a co_await.
        std::lock_guard lock(mu);
        requests.push_back(rec);
      }
      arrived.notify_all();

      // A handler runs right here on the server thread, so while it blocks, every other connection
      // waits too.
      CannedResponse a = answer(rec);
      // The timer suspends just this session; others are served meanwhile.
      if (a.neverAnswer || a.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(a.neverAnswer ? std::chrono::steady_clock::duration(std::chrono::hours(24))
                                      : std::chrono::steady_clock::duration(a.delay));
        auto [tec] = co_await t.async_wait(tuple);
        if (tec || a.neverAnswer) co_return;
      }
      if (a.stallBody || a.cutBody) {
        // The head announces more body than ever comes.
        std::string raw = "HTTP/1.1 " + std::to_string(a.status) + " OK\r\nContent-Type: " + a.contentType +
                          "\r\nContent-Length: " + std::to_string(a.body.size() + 1000) + "\r\n\r\n" + a.body;
        auto [sec, sn] = co_await asio::async_write(sock, asio::buffer(raw), tuple);
        if (sec) co_return;
        if (a.cutBody) {
          // The peer goes away early: what was sent arrives, then the end of the stream.
          beast::error_code ignored;
          sock.shutdown(tcp::socket::shutdown_both, ignored);
          sock.close(ignored);
          co_return;
        }
        // Staying suspended keeps sock open, so the client waits for the rest instead of seeing
        // the stream end.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await t.async_wait(tuple);
        co_return;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(a.status));
      if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
      // insert() keeps repeated names as separate fields, where set() would leave just the last.
      for (const auto& [k, v] : a.headers) res.insert(k, v);
      res.body() = a.body;
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      auto [wec, m] = co_await http::async_write(sock, res, tuple);
      // The head already sent did not announce this close, so a client that keeps the connection
      // for reuse finds it dead on its next request.
      if (a.dropAfter && !wec) {
        beast::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        co_return;
      }
      if (wec || !res.keep_alive()) {
        beast::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> acceptLoop() {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(tuple);
      if (ec) {
        // A closed acceptor ends the loop; other accept errors concern one attempt and are
        // retried.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++accepted;
      }
      // Spawned rather than awaited, so the loop can accept the next connection at once.
      asio::co_spawn(*io, session(std::move(sock)), asio::detached);
    }
  }
};

BackendDouble::BackendDouble() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  // Port 0 lets the system pick a free one, so several doubles can run side by side; the real
  // number is read back below.
  d.acceptor = std::make_unique<tcp::acceptor>(*d.io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  d.port = d.acceptor->local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(*d.io, d.acceptLoop(), asio::detached);
  d.thread = std::thread([&d] {
    try {
      d.io->run();
    } catch (const std::exception&) {
      // a broken test script; the test sees the missing answer
    }
  });
}

BackendDouble::~BackendDouble() { stop(); }

// Must be called from a thread other than the server's, so not from a handler: a thread cannot
// join itself. Later calls, the destructor's included, do nothing.
void BackendDouble::stop() {
  Impl& d = *impl_;
  std::call_once(d.stopOnce, [&d] {
    // Posted because the acceptor is in use on the server thread and may not be touched from two
    // threads at once.
    asio::post(*d.io, [&d] {
      beast::error_code ignored;
      d.acceptor->close(ignored);
      d.io->stop();
    });
    if (d.thread.joinable()) d.thread.join();
    // Dropping the context closes every connection still open (their coroutines die with it).
    d.acceptor.reset();
    // Goes after the acceptor, which refers to this context, and after the join, when nothing runs
    // on it any more.
    d.io.reset();
  });
}

std::uint16_t BackendDouble::port() const { return impl_->port; }
std::string BackendDouble::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> BackendDouble::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Leaves connections() as it is; waitForRequests() counts from zero again.
void BackendDouble::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// n is the size of the recorded list, not the number of new arrivals: with 2 recorded, n = 3 waits
// for one more. Returns at once if enough are there, and false when the limit passes first.
bool BackendDouble::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

size_t BackendDouble::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// An empty Handler takes the script out again.
void BackendDouble::setHandler(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(h);
}

// Answers for one key are given in the order they were queued.
void BackendDouble::enqueue(const std::string& method, const std::string& key, CannedResponse r) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[method + " " + key].push_back(std::move(r));
}

// A second call for the same key replaces the answer.
void BackendDouble::route(const std::string& method, const std::string& key, CannedResponse r) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[method + " " + key] = std::move(r);
}

void BackendDouble::enableAuth(std::string apiKey) {
  std::lock_guard lock(impl_->mu);
  impl_->authOn = true;
  impl_->apiKey = std::move(apiKey);
}

// Replaces an existing account; its tokens stay live, as they refer to the e-mail.
void BackendDouble::addAccount(const std::string& email, const std::string& password, const std::string& userId) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[email] = {password, userId};
}

std::optional<std::string> BackendDouble::passwordOf(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->accounts.find(email);
  if (it == impl_->accounts.end()) return std::nullopt;
  return it->second.password;
}

BackendDouble::IssuedTokens BackendDouble::issueTokens(const std::string& email) {
  std::lock_guard lock(impl_->mu);
  return impl_->issueLocked(email);
}

void BackendDouble::expireAccessTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->accessTokens.clear();
}

// The id comes from the account as it is now, not from the token's text.
std::optional<std::string> BackendDouble::userForBearer(const RecordedRequest& req) const {
  std::lock_guard lock(impl_->mu);
  auto email = impl_->bearerEmailLocked(req);
  if (!email) return std::nullopt;
  auto it = impl_->accounts.find(*email);
  if (it == impl_->accounts.end()) return std::nullopt;
  return it->second.userId;
}

bool BackendDouble::apiKeyOk(const RecordedRequest& req) const {
  std::lock_guard lock(impl_->mu);
  auto key = req.header("apikey");
  return key && *key == impl_->apiKey;
}

}  // namespace tavrin::testsupport
