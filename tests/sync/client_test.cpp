/*
 * Drives the sync client's request layer against a fake HTTP client and checks what goes out and
 * what comes back. A Fixture joins a client holding the token "tok-1" to a fake that records
 * requests and replies from a queue of answers or from a hook. doRequestOnce is used where a
 * single exchange is under test; doRequest adds the refresh and repeat after a 401. Cases usually
 * queue answers, make a call, then compare the recorded requests and the stored token. The last
 * two concurrency cases check that the token can be replaced while requests run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "fixture.h"
#include "support/support.h"
#include "sync/client.h"

using namespace tavrin;

namespace {

using synctest::Fixture;
using tavrin::sync::Body;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared as a whole vector, so a missing, extra or reordered header fails. Other cases rely on
// this order when they read headers[1] as Authorization.
Headers expectedHeaders(const std::string& token) {
  return {{"apikey", synctest::ApiKey},
          {"Authorization", "Bearer " + token},
          {"Content-Type", "application/json"},
          {"Prefer", "return=representation"}};
}

TEST(QueryEscape, KeepsOnlyUnreservedCharacters) {
  // Escaping works on bytes: "é" is two bytes in UTF-8 and becomes %C3%A9. In "x&limit=100" the &
  // and = must be escaped, or the value would add a parameter of its own to the query. The NUL row
  // gives its length because a plain literal would end at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"3f2a-11", "3f2a-11"},
      {"a b", "a%20b"},
      {"x&limit=100", "x%26limit%3D100"},
      {"a,b(c)", "a%2Cb%28c%29"},
      {"/?#+%", "%2F%3F%23%2B%25"},
      {"é", "%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavrin::sync::queryEscape(c.in), c.out) << c.in;
}

TEST(Request, FourHeadersInOrderOnEveryMethod) {
  Fixture f;
  // No answer is queued here, so the fake's default reply is enough for success.
  ASSERT_TRUE(f.client.doRequestOnce("GET", "locations?x=1", std::nullopt));
  ASSERT_TRUE(f.client.doRequestOnce("POST", "rpc/clock_in", Body{{"a", "b"}}));
  ASSERT_TRUE(f.client.doRequestOnce("PATCH", "t?id=eq.1", Body::object()));
  auto reqs = f.http->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.headers, expectedHeaders("tok-1")) << r.method;
  // In the fake's summary "-" marks a request without a body. An empty object is still a body and
  // goes out as {}.
  EXPECT_EQ(f.sent(),
            (std::vector<std::string>{"GET locations?x=1 -", "POST rpc/clock_in {\"a\":\"b\"}", "PATCH t?id=eq.1 {}"}));
  // The path is appended to the REST base as given, with its query untouched; escaping is left to
  // whoever builds the path.
  EXPECT_EQ(reqs[0].url, "https://backend.test/rest/v1/locations?x=1");
  EXPECT_FALSE(reqs[0].hasBody);
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST(Request, BodyKeysInAscendingByteOrder) {
  struct Case {
    Body body;
    std::string text;
  } cases[] = {
      {Body{{"security_mode", "focus"}, {"platform", "windows"}}, R"({"platform":"windows","security_mode":"focus"})"},
      {Body{{"b", true}, {"a_", false}, {"a", "x"}, {"B", "y"}}, R"({"B":"y","a":"x","a_":false,"b":true})"},
      {Body{{"p_method", "remote"}, {"p_employee_id", "e"}, {"p_is_remote", true}},
       R"({"p_employee_id":"e","p_is_remote":true,"p_method":"remote"})"},
      {Body{{"q", "\"quoted\" \\ é"}}, R"({"q":"\"quoted\" \\ é"})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.client.doRequestOnce("POST", "t", c.body));
    EXPECT_EQ(f.http->requests().at(0).body, c.text);
  }
}

TEST(Request, BodyThatCannotBeEncodedIsNotSent) {
  Fixture f;
  // The byte 0xff cannot occur in valid UTF-8, so encoding fails. That must come back as an error
  // result, before any exchange, and not escape as an exception.
  auto r = f.client.doRequest("POST", "t", Body{{"reason", std::string("bad \xff byte")}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("UTF-8"), std::string::npos) << r.error().message();
  EXPECT_TRUE(f.http->requests().empty());
}

TEST(Request, ExchangeErrorPassesUnchangedWithoutRetry) {
  Fixture f;
  int refreshes = 0;
  // The comma expression counts the call and then returns the token. The refresher is installed
  // only to show that a failed exchange does not reach it.
  f.client.SetTokenRefresher([&]() -> common::Result<std::string> { return ++refreshes, "tok-2"; });
  f.http->failNext("connection refused");
  auto r = f.client.doRequest("GET", "t", std::nullopt);
  ASSERT_FALSE(r);
  // The whole text is compared, so the client may not add a prefix to the exchange's error.
  EXPECT_EQ(r.error().message(), "connection refused");
  EXPECT_EQ(f.http->requests().size(), 1u);
  EXPECT_EQ(refreshes, 0);
}

// A failed refresh still leads to the repeat, with the old token: statuses 401, 401 give tokens
// tok-1, tok-1 and one warning. Where a row queues more answers than it has tokens, the surplus
// shows that the client stopped in time.
TEST(Request, ExpiredTokenIsRefreshedOnceAndTheRequestRepeatedOnce) {
  enum Refresher { None, Succeeds, Fails };
  struct Case {
    const char* name;
    Refresher refresher;
    std::vector<int> statuses;  // answers in order
    int wantStatus;
    // Its length is also the expected number of exchanges.
    std::vector<std::string> wantTokens;  // Authorization token of each exchange
    int wantRefreshes;
    std::string wantStored;
    std::vector<std::string> wantLog;
  } cases[] = {
      {"refresher succeeds", Succeeds, {401, 200}, 200, {"tok-1", "tok-2"}, 1, "tok-2", {}},
      {"refresher fails",
       Fails,
       {401, 401},
       401,
       {"tok-1", "tok-1"},
       1,
       "tok-1",
       {"Warning: failed to refresh the access token: refresh token revoked"}},
      {"second 401 is returned", Succeeds, {401, 401, 200}, 401, {"tok-1", "tok-2"}, 1, "tok-2", {}},
      {"no refresher", None, {401, 200}, 401, {"tok-1"}, 0, "tok-1", {}},
      {"403 untouched", Succeeds, {403, 200}, 403, {"tok-1"}, 0, "tok-1", {}},
      {"500 untouched", Succeeds, {500, 200}, 500, {"tok-1"}, 0, "tok-1", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Must exist before the request runs, so that the warning of a failed refresh is caught.
    testsupport::LogCapture log;
    int refreshes = 0;
    if (c.refresher != None)
      f.client.SetTokenRefresher([&, ok = c.refresher == Succeeds]() -> common::Result<std::string> {
        ++refreshes;
        if (!ok) return common::fail("refresh token revoked");
        return "tok-2";
      });
    // Numbered bodies tell the answers apart, so the check below can see which exchange's answer
    // was returned.
    for (size_t i = 0; i < c.statuses.size(); ++i) f.http->answer(c.statuses[i], "answer " + std::to_string(i));

    auto r = f.client.doRequest("PATCH", "t?id=eq.1", Body{{"k", "v"}});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.wantStatus) << c.name;
    // The caller gets the last exchange's answer: with two expected tokens that is "answer 1".
    EXPECT_EQ(r->body, "answer " + std::to_string(c.wantTokens.size() - 1)) << c.name;
    auto reqs = f.http->requests();
    // Stops here on a mismatch, since the loop below indexes wantTokens by request.
    ASSERT_EQ(reqs.size(), c.wantTokens.size()) << c.name;
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].headers, expectedHeaders(c.wantTokens[i])) << c.name << " exchange " << i;
      // The repeat is the same request, its body encoded afresh.
      EXPECT_EQ(f.sent()[i], "PATCH t?id=eq.1 {\"k\":\"v\"}") << c.name;
    }
    EXPECT_EQ(refreshes, c.wantRefreshes) << c.name;
    EXPECT_EQ(f.client.accessToken(), c.wantStored) << c.name;
    EXPECT_EQ(log.messages(), c.wantLog) << c.name;

    // Later calls carry the stored token.
    f.http->answer(200);
    ASSERT_TRUE(f.client.doRequestOnce("GET", "t", std::nullopt));
    EXPECT_EQ(f.http->requests().back().headers[1].second, "Bearer " + c.wantStored) << c.name;
  }
}

// Any status and any failure in which something answered count as an answer; only what the
// HTTP client marks as no answer at all does not. A refresh's repeat is told as well.
TEST(Request, TheAnswerObserverHearsWhetherAnythingAnswered) {
  using Answer = testsupport::FakeHttp::Answer;
  const struct Case {
    const char* name;
    std::vector<Answer> answers;
    // One entry per exchange, in order, so a 401 followed by its repeat gives two.
    std::vector<bool> heard;
  } cases[] = {
      {"200", {platform::HttpResponse{200, "[]"}}, {true}},
      {"503 from a proxy", {platform::HttpResponse{503, ""}}, {true}},
      {"401, then 200 after the refresh",
       {platform::HttpResponse{401, ""}, platform::HttpResponse{200, ""}},
       {true, true}},
      {"certificate refused", {common::fail("certificate refused")}, {true}},
      {"nothing answered", {common::fail(common::noAnswer(common::Error("timed out")))}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.client.SetTokenRefresher([]() -> common::Result<std::string> { return "tok-2"; });
    std::vector<bool> heard;
    f.client.SetAnswerObserver([&](bool answered) { heard.push_back(answered); });
    std::size_t next = 0;
    // An answer returned by the hook is used in place of the queue. The at() call throws if the
    // client makes more exchanges than the row has answers.
    f.http->setHook([&](const platform::HttpRequest&) -> std::optional<Answer> { return c.answers.at(next++); });
    (void)f.client.doRequest("GET", "t", std::nullopt);
    EXPECT_EQ(heard, c.heard);

    // An empty function removes the observer. The hook goes too, because its answers are used up
    // and at() would throw on the next request.
    f.client.SetAnswerObserver({});
    f.http->setHook({});
    (void)f.client.doRequest("GET", "t", std::nullopt);
    EXPECT_EQ(heard, c.heard) << "no observer, no call";
  }
}

TEST(Request, SetAccessTokenAppliesToLaterRequests) {
  Fixture f;
  f.client.SetAccessToken("tok-9");
  ASSERT_TRUE(f.client.doRequest("GET", "t", std::nullopt));
  EXPECT_EQ(f.http->requests().at(0).headers, expectedHeaders("tok-9"));
}

// A refresher that itself replaces the token, and an exchange during which another task
// replaces it: both deadlock if the token's lock is held across them.
TEST(Request, TokenLockIsNotHeldAcrossTheRefresherOrTheExchange) {
  Fixture f;
  // Both calls inside take the token's lock. The returned value is stored after them, so
  // "tok-inner" is replaced by "tok-inner+outer", which the repeat must carry.
  f.client.SetTokenRefresher([&]() -> common::Result<std::string> {
    f.client.SetAccessToken("tok-inner");
    return f.client.accessToken() + "+outer";
  });
  std::mutex mu;
  std::condition_variable cv;
  bool replaced = false;
  f.http->setHook([&](const platform::HttpRequest& req) -> std::optional<testsupport::FakeHttp::Answer> {
    // Only the request to "wait" is held up; for the others the hook returns nothing and the
    // queued answers apply.
    if (req.url.ends_with("/wait")) {
      std::unique_lock lock(mu);
      // The time limit turns a deadlock into a failure: if SetAccessToken were blocked by the
      // running exchange, replaced would stay false and the answer would be 504.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return replaced; });
      return platform::HttpResponse{replaced ? 200 : 504, ""};
    }
    return std::nullopt;
  });

  f.http->answer(401);
  f.http->answer(200);
  auto r = f.client.doRequest("GET", "t", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(f.http->requests().back().headers[1].second, "Bearer tok-inner+outer");

  // Declared after the fixture, mutex and condition variable, so it is joined before they are
  // destroyed. Its request is the third recorded, after the 401 and its repeat, which is why the
  // loop below waits for three.
  std::jthread waiter([&] {
    auto w = f.client.doRequest("GET", "wait", std::nullopt);
    EXPECT_TRUE(w && w->status == 200);
  });
  // Wait until the exchange is under way, then replace the token while it runs.
  for (int i = 0; i < 3000 && f.http->requests().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.client.SetAccessToken("tok-during");
  {
    // Set under the mutex so the waiter cannot miss the change between testing the flag and going
    // to sleep.
    std::lock_guard lock(mu);
    replaced = true;
  }
  cv.notify_all();
}

// Each token is a prefix and one letter repeated 200 or 300 times, so a value mixed from two
// tokens would match nothing in the valid set.
TEST(Request, ConcurrentRequestsEachCarryOneWholeToken) {
  Fixture f;
  std::atomic<int> n{0};
  f.client.SetTokenRefresher(
      [&]() -> common::Result<std::string> { return "refreshed-" + std::string(200, char('a' + n++ % 26)); });
  std::atomic<int> count{0};
  // The counter runs over exchanges, repeats included: numbers 0, 3, 6 and so on get a 401.
  f.http->setHook([&](const platform::HttpRequest&) -> std::optional<testsupport::FakeHttp::Answer> {
    // Every third request meets an expired token.
    return platform::HttpResponse{count++ % 3 == 0 ? 401 : 200, "[]"};
  });
  std::set<std::string> valid;
  for (int i = 0; i < 26; ++i) {
    valid.insert("Bearer refreshed-" + std::string(200, char('a' + i)));
    valid.insert("Bearer set-" + std::string(300, char('a' + i)));
  }
  valid.insert("Bearer tok-1");
  {
    // Leaving this block joins the threads, so the recorded requests are read only after all
    // sending has ended.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t)
      tasks.emplace_back([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(f.client.doRequest("GET", "t", std::nullopt));
      });
    tasks.emplace_back([&] {
      // Replaces the token directly while the other threads send and refresh, so both ways of
      // storing it compete.
      for (int i = 0; i < 100; ++i) f.client.SetAccessToken("set-" + std::string(300, char('a' + i % 26)));
    });
  }
  for (const auto& r : f.http->requests())
    EXPECT_TRUE(valid.contains(r.headers.at(1).second)) << r.headers.at(1).second;
}

}  // namespace
