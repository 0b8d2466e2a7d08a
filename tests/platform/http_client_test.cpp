#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/http_client.h"
#include "support/backend_double.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using testsupport::BackendDouble;
using testsupport::CannedResponse;
using testsupport::RecordedRequest;

// The headers the client was asked to send, picked out of what arrived, in arrival order.
std::vector<std::pair<std::string, std::string>> sentOf(const RecordedRequest& r,
                                                        const std::vector<std::pair<std::string, std::string>>& asked) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : r.headers)
    for (const auto& a : asked)
      if (a.first == k) out.emplace_back(k, v);
  return out;
}

TEST(HttpClient, SendsTheRequestAsGiven) {
  BackendDouble backend;
  backend.route("POST", "/a", CannedResponse::json(200, "{}"));
  backend.route("PUT", "/a", CannedResponse::json(200, "{}"));
  backend.route("GET", "/a", CannedResponse::json(200, "{}"));
  backend.route("DELETE", "/a", CannedResponse::json(200, "{}"));
  auto client = platform::newHttpClient(10s);
  std::string binary("a\0b\r\n\xff", 6);
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
  } cases[] = {
      {"POST",
       "/a?grant_type=password&x=%20",
       {{"Content-Type", "application/json"}, {"apikey", "k1"}},
       R"({"email":"e","password":"p"})"},
      {"PUT",
       "/a",
       {{"Prefer", "return=representation"},
        {"Authorization", "Bearer t"},
        {"Content-Type", "application/octet-stream"}},
       binary},
      {"GET", "/a?select=*&order=id.desc", {{"Authorization", "Bearer t"}, {"apikey", "k2"}}, std::nullopt},
      {"DELETE", "/a", {{"X-B", "2"}, {"X-A", "1"}}, std::nullopt},
      {"POST", "/a", {{"Content-Type", "application/json"}}, std::string()},
  };
  for (const auto& c : cases) {
    backend.clearRequests();
    platform::HttpRequest req{c.method, backend.baseUrl() + c.target, c.headers, c.body.value_or(""),
                              c.body.has_value()};
    auto resp = client->send(req);
    ASSERT_TRUE(resp) << c.method << " " << c.target << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    auto got = backend.requests();
    ASSERT_EQ(got.size(), 1u) << c.method;
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(sentOf(got[0], c.headers), c.headers) << c.method;
    // One client for all of them: no header of another case comes along.
    for (const auto& other : cases)
      for (const auto& [k, v] : other.headers)
        if (std::ranges::none_of(c.headers, [&](const auto& h) { return h.first == k; })) {
          EXPECT_FALSE(got[0].header(k)) << c.method << " " << c.target << " carries " << k;
        }
    EXPECT_EQ(got[0].body, c.body.value_or("")) << c.method;
    if (!c.body) {
      EXPECT_FALSE(got[0].header("Content-Length") && *got[0].header("Content-Length") != "0") << c.method;
      EXPECT_FALSE(got[0].header("Transfer-Encoding")) << c.method;
    } else {
      EXPECT_EQ(got[0].header("Content-Length").value_or(""), std::to_string(c.body->size())) << c.method;
    }
  }
}

TEST(HttpClient, AnyStatusIsAResponseWithItsWholeBody) {
  BackendDouble backend;
  std::string big(3 * 1024 * 1024 + 7, 'x');
  backend.route("GET", "/big", {200, big, "text/plain"});
  backend.route("GET", "/missing", CannedResponse::json(404, R"({"message":"nope"})"));
  backend.route("POST", "/boom", {500, "server broke", "text/plain"});
  backend.route("PUT", "/empty", {204, "", ""});
  auto client = platform::newHttpClient(20s);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/big", 200, big},
      {"GET", "/missing", 404, R"({"message":"nope"})"},
      {"POST", "/boom", 500, "server broke"},
      {"PUT", "/empty", 204, ""},
  };
  for (const auto& c : cases) {
    auto resp = client->send({c.method, backend.baseUrl() + c.path, {}, "", c.method != "GET"});
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.path;
    EXPECT_EQ(resp->body.size(), c.body.size()) << c.path;
    EXPECT_TRUE(resp->body == c.body) << c.path;
  }
}

TEST(HttpClient, DeadlineEndsAnExchangeThatNeverCompletes) {
  BackendDouble backend;
  backend.route("GET", "/hang", CannedResponse::hang());
  backend.route("POST", "/hang", CannedResponse::hang());
  // A redirect followed to a server that never answers: still no status.
  CannedResponse moved{302, "", "text/plain"};
  moved.headers.emplace_back("Location", "/hang");
  backend.route("GET", "/moved", moved);
  auto client = platform::newHttpClient(400ms);
  struct Case {
    const char* method;
    const char* path;
    bool silent;  // nothing answered at all: marked as no answer
  } cases[] = {{"GET", "/hang", true}, {"POST", "/hang", true}, {"GET", "/moved", false}};
  for (const auto& [method, path, silent] : cases) {
    auto start = std::chrono::steady_clock::now();
    auto resp = client->send({method,
                              backend.baseUrl() + path,
                              {{"Content-Type", "application/json"}},
                              "{}",
                              std::string(method) == "POST"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(resp) << path << ": status " << (resp ? resp->status : 0);
    if (!resp) {
      EXPECT_TRUE(resp.error().message().starts_with(std::string(method) + " " + backend.baseUrl() + path + ": "))
          << resp.error().message();
      EXPECT_TRUE(resp.error().code()) << path;
#ifndef _WIN32
      EXPECT_EQ(resp.error().root().code(), common::errc::timed_out) << path;  // curl's own number is not passed on
#endif
      EXPECT_EQ(common::isUnreachable(resp.error()), silent) << path;
    }
    // The server would hold on for a day; anything near the limit proves the deadline.
    EXPECT_LT(took, 20s) << path;
  }
  // The double saw the requests, so the connection really was accepted.
  EXPECT_EQ(backend.requests().size(), 4u);
}

// The head arrived, then the body stopped coming: the status and what was read are the
// answer, with a body error ended by the deadline.
TEST(HttpClient, BodyThatStallsKeepsTheStatusAndWhatWasRead) {
  BackendDouble backend;
  backend.route("GET", "/stall", CannedResponse::stall("part of a body"));
  backend.route("POST", "/stall", CannedResponse::stall(500, R"({"message":"bro)"));
  CannedResponse moved{302, "", "text/plain"};
  moved.headers.emplace_back("Location", "/stall");
  backend.route("GET", "/moved", moved);
  auto client = platform::newHttpClient(400ms);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/stall", 200, "part of a body"},
      {"POST", "/stall", 500, R"({"message":"bro)"},
      {"GET", "/moved", 200, "part of a body"},  // the body of the final answer after a redirect
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto resp = client->send({c.method, backend.baseUrl() + c.path, {}, "{}", c.method == "POST"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.path;
    EXPECT_EQ(resp->body, c.body) << c.path;
    ASSERT_TRUE(resp->bodyError) << c.path;
    EXPECT_TRUE(resp->bodyError->message().starts_with(c.method + " " + backend.baseUrl() + c.path + ": "))
        << resp->bodyError->message();
    EXPECT_TRUE(resp->bodyError->code()) << c.path;
#ifndef _WIN32
    EXPECT_EQ(resp->bodyError->code(), common::errc::timed_out) << c.path;
#endif
    EXPECT_GE(took, 300ms) << c.path;  // ended by the deadline...
    EXPECT_LT(took, 20s) << c.path;    // ...not by the server, which holds on for a day
  }
}

// The head announced more than the peer sent before it closed the connection.
TEST(HttpClient, BodyCutByThePeerKeepsTheStatusAndWhatWasRead) {
  BackendDouble backend;
  backend.route("GET", "/cut", CannedResponse::cut(200, R"([{"id":"a"},{"id")"));
  backend.route("PATCH", "/cut", CannedResponse::cut(404, "not fo"));
  backend.route("GET", "/empty-cut", CannedResponse::cut(200, ""));
  auto client = platform::newHttpClient(20s);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/cut", 200, R"([{"id":"a"},{"id")"},
      {"PATCH", "/cut", 404, "not fo"},
      {"GET", "/empty-cut", 200, ""},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto resp = client->send({c.method, backend.baseUrl() + c.path, {}, "{}", c.method != "GET"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.path;
    EXPECT_EQ(resp->body, c.body) << c.path;
    ASSERT_TRUE(resp->bodyError) << c.path;
    EXPECT_TRUE(resp->bodyError->message().starts_with(c.method + " " + backend.baseUrl() + c.path + ": "))
        << resp->bodyError->message();
    EXPECT_LT(took, 10s) << c.path;  // the closed connection ended it, not the 20 s limit
  }
  // A whole body has no body error.
  backend.route("GET", "/whole", CannedResponse::json(200, "[]"));
  auto whole = client->send({"GET", backend.baseUrl() + "/whole", {}, "", false});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->bodyError);
}

// Many exchanges of one client reaching the deadline at the same moment, some waiting for the
// head and some in the middle of a body, beside others that finish: none crashes or outlives
// its deadline by much, and each ends with its own outcome. (On a loaded machine an exchange
// meant to finish may itself reach the deadline first; it then fails like the others.)
TEST(HttpClient, ManyExchangesReachingTheDeadlineAtOnce) {
  BackendDouble backend;
  backend.route("GET", "/hang", CannedResponse::hang());
  backend.route("GET", "/stall", CannedResponse::stall("abc"));
  backend.route("GET", "/ok", CannedResponse::json(200, "fine"));
  auto client = platform::newHttpClient(1500ms);
  constexpr int threads = 24;
  const std::string timedOutPrefix = "GET " + backend.baseUrl();
  for (int round = 0; round < 3; ++round) {
    struct Outcome {
      std::string text;
      std::chrono::steady_clock::duration took;
    };
    std::vector<Outcome> outcomes(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&, i] {
        const char* path = i % 3 == 0 ? "/hang" : i % 3 == 1 ? "/stall" : "/ok";
        auto start = std::chrono::steady_clock::now();
        auto resp = client->send({"GET", backend.baseUrl() + path, {}, "", false});
        outcomes[i].took = std::chrono::steady_clock::now() - start;
        if (!resp)
          outcomes[i].text = "error: " + resp.error().message();
        else
          outcomes[i].text = std::to_string(resp->status) + " " + resp->body + (resp->bodyError ? " cut" : "");
      });
    for (auto& t : pool) t.join();
    int cut = 0, fine = 0;
    for (int i = 0; i < threads; ++i) {
      const auto& o = outcomes[i];
      EXPECT_LT(o.took, 15s) << "round " << round << " #" << i;
      if (o.text.starts_with("error: ")) {
        EXPECT_TRUE(o.text.starts_with("error: " + timedOutPrefix)) << o.text;
        continue;
      }
      EXPECT_NE(i % 3, 0) << "round " << round << " #" << i << ": " << o.text;
      if (i % 3 == 1) {
        EXPECT_EQ(o.text, "200 abc cut") << "round " << round << " #" << i;
        ++cut;
      } else if (i % 3 == 2) {
        EXPECT_EQ(o.text, "200 fine") << "round " << round << " #" << i;
        ++fine;
      }
    }
    // Most of them ran as meant: bodies cut at the deadline beside exchanges that finished.
    EXPECT_GE(cut, threads / 6) << "round " << round;
    EXPECT_GE(fine, threads / 6) << "round " << round;
  }
}

// Exchanges in a row, whatever their method, status or body size, go over one kept connection.
TEST(HttpClient, ConsecutiveExchangesShareOneConnection) {
  BackendDouble backend;
  backend.route("GET", "/a", CannedResponse::json(200, R"([{"status":"active"}])"));
  backend.route("POST", "/a", CannedResponse::json(201, R"("id-1")"));
  backend.route("PATCH", "/a", {204, "", ""});
  backend.route("GET", "/missing", CannedResponse::json(404, R"({"message":"nope"})"));
  backend.route("GET", "/big", {200, std::string(256 * 1024, 'x'), "text/plain"});
  CannedResponse moved{302, "", "text/plain"};
  moved.headers.emplace_back("Location", "/a");
  backend.route("GET", "/moved", moved);
  auto client = platform::newHttpClient(10s);
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/a", 200},   {"POST", "/a", 201},    {"GET", "/missing", 404}, {"PATCH", "/a", 204},
      {"GET", "/big", 200}, {"GET", "/moved", 200}, {"GET", "/a", 200},
  };
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases) {
      auto resp = client->send({c.method, backend.baseUrl() + c.path, {}, "{}", c.method != "GET"});
      ASSERT_TRUE(resp) << c.method << " " << c.path << ": " << resp.error().message();
      EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path;
      EXPECT_FALSE(resp->bodyError) << c.method << " " << c.path;
      EXPECT_EQ(backend.connections(), 1u) << "after " << c.method << " " << c.path << " in round " << round;
    }
}

#ifdef _WIN32
// The process has one WinHTTP session: a second client finds the first one's connection.
TEST(HttpClient, ClientsOfTheProcessShareConnections) {
  BackendDouble backend;
  backend.route("GET", "/a", CannedResponse::json(200, "[]"));
  auto first = platform::newHttpClient(10s);
  auto second = platform::newHttpClient(10s);
  for (auto* client : {first.get(), second.get(), first.get()}) {
    auto resp = client->send({"GET", backend.baseUrl() + "/a", {}, "", false});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_EQ(backend.connections(), 1u);
}
#endif

// The server closed the kept connection after its answer without saying so: the next
// exchange, with or without a body, goes out on a new one as if nothing happened.
TEST(HttpClient, ConnectionTheServerClosedIsReplaced) {
  BackendDouble backend;
  backend.route("GET", "/last", CannedResponse::thenClose(200, "bye"));
  backend.route("GET", "/a", CannedResponse::json(200, "get"));
  backend.route("POST", "/a", CannedResponse::json(200, "post"));
  auto client = platform::newHttpClient(10s);
  struct Case {
    std::string method, body;
    std::chrono::milliseconds pause;  // 0: straight after the close, before it may have been seen
  } cases[] = {{"GET", "get", 0ms}, {"POST", "post", 0ms}, {"GET", "get", 200ms}, {"POST", "post", 200ms}};
  size_t opened = 1;  // the first /last's
  for (int round = 0; round < 5; ++round)
    for (const auto& c : cases) {
      auto last = client->send({"GET", backend.baseUrl() + "/last", {}, "", false});
      ASSERT_TRUE(last) << last.error().message();
      EXPECT_EQ(last->body, "bye");
      std::this_thread::sleep_for(c.pause);
      backend.clearRequests();
      auto next = client->send({c.method, backend.baseUrl() + "/a", {}, R"({"k":1})", c.method == "POST"});
      ASSERT_TRUE(next) << c.method << " after a close: " << next.error().message();
      EXPECT_EQ(next->status, 200) << c.method;
      EXPECT_EQ(next->body, c.body) << c.method;
      auto got = backend.requests();
      ASSERT_EQ(got.size(), 1u) << c.method;
      EXPECT_EQ(got[0].body, c.method == "POST" ? R"({"k":1})" : "") << c.method;
      // Each /last goes out on the kept connection and leaves it closed: one new one per pair.
      opened += 1;
      EXPECT_EQ(backend.connections(), opened) << c.method << " round " << round;
    }
}

// Threads sharing one client never see each other's answers, and their exchanges still reuse
// connections (no more than one per thread at a time).
TEST(HttpClient, ExchangesFromSeveralThreadsOnOneClient) {
  BackendDouble backend;
  backend.setHandler([](const RecordedRequest& r) -> std::optional<CannedResponse> {
    return CannedResponse{200, r.target + " " + r.body, "text/plain"};
  });
  auto client = platform::newHttpClient(10s);
  constexpr int threads = 4, each = 25;
  std::vector<std::vector<std::string>> wrong(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const std::string target = "/echo/" + std::to_string(t) + "/" + std::to_string(i);
        const bool post = i % 2 == 1;
        const std::string body = post ? "body " + target : "";
        auto resp =
            client->send({post ? "POST" : "GET", backend.baseUrl() + target, {{"X-Thread", target}}, body, post});
        std::string got = resp ? resp->body : "error: " + resp.error().message();
        if (got != target + " " + body) wrong[t].push_back(target + " -> " + got);
      }
    });
  for (auto& t : pool) t.join();
  for (int t = 0; t < threads; ++t) EXPECT_TRUE(wrong[t].empty()) << wrong[t].front();
  EXPECT_EQ(backend.requests().size(), static_cast<size_t>(threads * each));
  EXPECT_LE(backend.connections(), static_cast<size_t>(threads));
}

// A kept connection changes nothing for the limit: an exchange that stalls on it ends at the
// deadline, and the next one gets its own answer, not what was left of the stalled one.
TEST(HttpClient, DeadlineEndsAStalledExchangeOnAKeptConnection) {
  BackendDouble backend;
  backend.route("GET", "/ok", CannedResponse::json(200, "fine"));
  backend.route("GET", "/hang", CannedResponse::hang());
  backend.route("GET", "/stall", CannedResponse::stall("part of a body"));
  auto client = platform::newHttpClient(400ms);
  struct Case {
    std::string path;
    bool status;  // the head arrives before the stall
  } cases[] = {{"/hang", false}, {"/stall", true}};
  for (const auto& c : cases) {
    auto warm = client->send({"GET", backend.baseUrl() + "/ok", {}, "", false});
    ASSERT_TRUE(warm) << warm.error().message();
    const size_t before = backend.connections();
    auto start = std::chrono::steady_clock::now();
    auto stalled = client->send({"GET", backend.baseUrl() + c.path, {}, "", false});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 20s) << c.path;  // the server holds on for a day
    EXPECT_EQ(backend.connections(), before) << c.path << " went out on the kept connection";
    if (c.status) {
      ASSERT_TRUE(stalled) << c.path << ": " << stalled.error().message();
      EXPECT_TRUE(stalled->bodyError) << c.path;
    } else {
      EXPECT_FALSE(stalled) << c.path;
    }
    auto next = client->send({"GET", backend.baseUrl() + "/ok", {}, "", false});
    ASSERT_TRUE(next) << c.path << ": " << next.error().message();
    EXPECT_EQ(next->status, 200) << c.path;
    EXPECT_EQ(next->body, "fine") << c.path;
    EXPECT_FALSE(next->bodyError) << c.path;
  }
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  BackendDouble backend;
  // /r/<n>/<k> redirects k times before answering; odd hops use a relative Location.
  backend.setHandler([&backend](const RecordedRequest& r) -> std::optional<CannedResponse> {
    if (r.path().rfind("/r/", 0) != 0) return std::nullopt;
    int left = std::stoi(r.path().substr(r.path().rfind('/') + 1));
    if (left == 0) return CannedResponse{200, "arrived", "text/plain"};
    std::string next = "/r/x/" + std::to_string(left - 1);
    CannedResponse a{left % 2 ? 302 : 301, "", "text/plain"};
    a.headers.emplace_back("Location", left % 2 ? next : backend.baseUrl() + next);
    return a;
  });
  auto client = platform::newHttpClient(20s);
  for (int hops : {1, 10}) {
    auto resp = client->send({"GET", backend.baseUrl() + "/r/x/" + std::to_string(hops), {}, "", false});
    ASSERT_TRUE(resp) << hops << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "arrived");
  }
  backend.clearRequests();
  auto resp = client->send({"GET", backend.baseUrl() + "/r/x/11", {}, "", false});
  ASSERT_FALSE(resp) << "eleven redirects were followed";
  EXPECT_NE(resp.error().message().find("redirect"), std::string::npos) << resp.error().message();
  EXPECT_LE(backend.requests().size(), 11u);
}

// A failure is marked as no answer, which callers wait out and try again, only when nothing
// answered at all. A redirect loop, a refused TLS handshake or a URL the client cannot use would
// fail the same way again; a failure after a redirect's head came is not silence either.
TEST(HttpClient, TransportFailuresAreErrors) {
  BackendDouble backend;
  std::string gone;
  {
    BackendDouble closed;
    gone = closed.baseUrl();
  }
  auto redirect = [](std::string to) {
    CannedResponse a{302, "", "text/plain"};
    a.headers.emplace_back("Location", std::move(to));
    return a;
  };
  backend.route("GET", "/loop", redirect("/loop"));
  backend.route("GET", "/to-gone", redirect(gone + "/x"));
  backend.route("GET", "/hang", CannedResponse::hang());
  const std::string base = backend.baseUrl();
  struct Case {
    const char* name;
    std::string url;
    bool unreachable;
  } cases[] = {
      {"connection refused", gone + "/x", true},
      {"name not resolved", "http://backend.tavrin-test.invalid/x", true},
      {"silence until the deadline", base + "/hang", true},
      {"redirect loop", base + "/loop", false},
      {"redirect to a refused connection", base + "/to-gone", false},
      {"TLS with a plain HTTP server", "https" + base.substr(4) + "/x", false},
      {"malformed URL", "http://127.0.0.1:99999/x", false},
      {"unsupported scheme", "ftp://127.0.0.1/x", false},
  };
  auto client = platform::newHttpClient(1s);
  for (const auto& c : cases) {
    auto r = client->send({"GET", c.url, {}, "", false});
    ASSERT_FALSE(r) << c.name << ": status " << r->status;
    // The mark leaves the text as the client wrote it.
    EXPECT_TRUE(r.error().message().starts_with("GET " + c.url + ": ")) << c.name << ": " << r.error().message();
    EXPECT_EQ(common::isUnreachable(r.error()), c.unreachable) << c.name << ": " << r.error().message();
    // The library's numbers (curl's 3 for a malformed URL, 6 for an unknown host...) never pass
    // for an OS number: none of these reads as "not found".
    const auto code = r.error().root().code();
    EXPECT_TRUE(code) << c.name;
    EXPECT_FALSE(common::isNotFound(code)) << c.name;
#ifndef _WIN32
    EXPECT_EQ(&code.category(), &common::category()) << c.name;
#endif
  }
}

}  // namespace
