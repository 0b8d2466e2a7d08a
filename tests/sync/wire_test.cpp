// The client against a real HTTP server: the bytes on the wire and the limit per exchange.
#include <gtest/gtest.h>

#include <chrono>

#include "support/backend_double.h"
#include "support/support.h"
#include "sync/client.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using tavrin::sync::Client;
using testsupport::BackendDouble;
using testsupport::CannedResponse;
using testsupport::RecordedRequest;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The four fixed headers as they arrived, in arrival order (the HTTP client adds its own).
Headers fixedHeaders(const RecordedRequest& r) {
  // The outer loop runs over the arrived headers, so the result keeps arrival order and any
  // repeats. Names are compared case-sensitively: a header sent as "Apikey" is left out, and a
  // comparison with want() then fails.
  Headers out;
  for (const auto& [k, v] : r.headers)
    for (const char* name : {"apikey", "Authorization", "Content-Type", "Prefer"})
      if (k == name) out.emplace_back(k, v);
  return out;
}

// The list has the order the client must send in, since vectors compare element by element. The
// key is fixed, so it only matches a client built with "k-anon".
Headers want(const std::string& token) {
  return {{"apikey", "k-anon"},
          {"Authorization", "Bearer " + token},
          {"Content-Type", "application/json"},
          {"Prefer", "return=representation"}};
}

// The order of the members matters: client's initializer calls backend.baseUrl(), so backend has
// to be constructed first. Destruction runs in reverse, so the client is gone before its server.
struct Wire {
  BackendDouble backend;
  Client client{"tok-1", {.backend = {backend.baseUrl(), "k-anon"}, .http = platform::newHttpClient(10s)}};
};

TEST(Wire, RequestsAsSent) {
  Wire w;
  w.backend.enqueue("GET", "/rest/v1/locations", CannedResponse::json(200, R"([{"id":"l1","name":"A"}])"));
  w.backend.enqueue("POST", "/rest/v1/rpc/clock_in", CannedResponse::json(200, R"("att-1")"));
  w.backend.enqueue("PATCH", "/rest/v1/attendance_sessions", CannedResponse::json(204, ""));

  // The space in the id is there for the escaping: the target checked below must hold "biz%201".
  auto locs = w.client.GetLocations("biz 1");
  ASSERT_TRUE(locs) << locs.error().message();
  ASSERT_EQ(locs->size(), 1u);
  // One call makes two requests, the RPC that returns the id and a PATCH on that id. The expected
  // RPC body has no field for the empty second argument, and "focus" appears only in the PATCH as
  // security_mode.
  auto id = w.client.ClockIn("e-1", "", true, "focus");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "att-1");

  auto got = w.backend.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/rest/v1/locations?business_id=eq.biz%201&order=name.asc");
  EXPECT_EQ(got[0].body, "");
  // A GET must not announce a body. Content-Length may be absent or "0", and value_or lets both
  // pass.
  EXPECT_FALSE(got[0].header("Transfer-Encoding"));
  EXPECT_EQ(got[0].header("Content-Length").value_or("0"), "0");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/rest/v1/rpc/clock_in");
  EXPECT_EQ(got[1].body, R"({"p_employee_id":"e-1","p_is_remote":true,"p_method":"remote"})");
  EXPECT_EQ(got[2].method, "PATCH");
  EXPECT_EQ(got[2].target, "/rest/v1/attendance_sessions?id=eq.att-1");
  EXPECT_EQ(got[2].body, R"({"platform":"windows","security_mode":"focus"})");
  for (const auto& r : got) EXPECT_EQ(fixedHeaders(r), want("tok-1")) << r.method << " " << r.target;
}

TEST(Wire, ExpiredTokenRefreshedAndRepeated) {
  Wire w;
  int refreshes = 0;
  // The comma operator counts the call first and then yields "tok-2" as the result. The counter is
  // captured by reference so that the test can read it afterwards.
  w.client.SetTokenRefresher([&]() -> common::Result<std::string> { return ++refreshes, "tok-2"; });
  // The order of these two matters: the first POST must meet the 401 and its repeat the 201.
  w.backend.enqueue("POST", "/rest/v1/focus_breaks", CannedResponse::json(401, R"({"message":"JWT expired"})"));
  w.backend.enqueue("POST", "/rest/v1/focus_breaks", CannedResponse::json(201, R"([{"id":"br-1"}])"));
  auto r = w.client.CreateBreak("a-1", "process_killed:chrome.exe");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "br-1");
  EXPECT_EQ(refreshes, 1);
  auto got = w.backend.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(fixedHeaders(got[0]), want("tok-1"));
  EXPECT_EQ(fixedHeaders(got[1]), want("tok-2"));
  // The repeat has to carry the whole body again, not an empty or partly consumed one.
  EXPECT_EQ(got[0].body, got[1].body);
}

TEST(Wire, ExchangeEndsAtTheLimitWhenTheBackendNeverAnswers) {
  BackendDouble backend;
  backend.route("GET", "/rest/v1/attendance_sessions", CannedResponse::hang());
  backend.route("POST", "/rest/v1/rpc/clock_out", CannedResponse::hang());
  Client client("tok", {.backend = {backend.baseUrl(), "k"}, .http = platform::newHttpClient(300ms)});
  int refreshes = 0;
  // Set only to prove that it stays unused: silence from the backend is not a refused token, so
  // the count must still be 0 at the end.
  client.SetTokenRefresher([&]() -> common::Result<std::string> { return ++refreshes, "t2"; });

  struct Case {
    const char* name;
    std::function<common::Result<void>()> call;
    std::string target;
  } cases[] = {
      {"no answer to a read",
       [&] {
         // The value is dropped and the error kept, so that calls with different result types fit
         // the one Result<void> signature of the table.
         auto r = client.GetActiveAttendance("e");
         return r ? common::Result<void>() : common::fail(r.error());
       },
       "GET /rest/v1/attendance_sessions?employee_id=eq.e&status=eq.active&order=clock_in_at.desc&limit=1"},
      {"no answer to a clock-out", [&] { return client.ClockOut("s"); }, "POST /rest/v1/rpc/clock_out"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = c.call();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    // The HTTP client's own error, unchanged: its text names the exchange.
    auto space = c.target.find(' ');
    // For "POST /rest/v1/rpc/clock_out" the space is at 4, which gives the method "POST" and the
    // URL baseUrl() + "/rest/v1/rpc/clock_out". The message must then start with "POST <that URL>:
    // ".
    std::string method = c.target.substr(0, space), url = backend.baseUrl() + c.target.substr(space + 1);
    EXPECT_TRUE(r.error().code()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(method + " " + url + ": ")) << c.name << ": " << r.error().message();
    EXPECT_LT(took, 60s) << c.name;  // ended by the limit, not by the server
  }
  EXPECT_EQ(refreshes, 0);
  backend.stop();
}

// The status arrived but the body did not come whole: stalled until the limit, or cut by the
// backend closing the connection. Operations that judge the status alone succeed; those that
// need the body fail with the HTTP client's read error; failure texts carry what was read.
TEST(Wire, BodyCutShortKeepsTheStatus) {
  BackendDouble backend;
  Client client("tok", {.backend = {backend.baseUrl(), "k"}, .http = platform::newHttpClient(300ms)});
  const std::string rest = backend.baseUrl() + "/rest/v1/";
  struct Case {
    const char* name;
    CannedResponse answer;
    std::function<common::Result<void>()> call;
    std::string want;  // "ok", a failure text, or "read error of <METHOD> <path>"
  } cases[] = {
      {"clock-out 200 stalled", CannedResponse::stall(""), [&] { return client.ClockOut("s"); }, "ok"},
      {"clock-out 200 stalled after some body", CannedResponse::stall(R"({"par)"), [&] { return client.ClockOut("s"); },
       "ok"},
      {"clock-out 200 cut", CannedResponse::cut(200, "nu"), [&] { return client.ClockOut("s"); }, "ok"},
      {"clock-out 500 stalled", CannedResponse::stall(500, R"({"message":"da)"), [&] { return client.ClockOut("s"); },
       R"(clock out failed (500): {"message":"da)"},
      {"end focus 200 stalled", CannedResponse::stall("[{"), [&] { return client.EndFocusSession("f", true); }, "ok"},
      {"end focus 404 cut", CannedResponse::cut(404, "{"), [&] { return client.EndFocusSession("f", true); }, "ok"},
      {"active attendance 200 stalled", CannedResponse::stall(R"([{"id":"a1")"),
       [&] {
         auto r = client.GetActiveAttendance("e");
         return r ? common::Result<void>() : common::fail(r.error());
       },
       "read error of GET attendance_sessions?employee_id=eq.e&status=eq.active&order=clock_in_at.desc&limit=1"},
      {"locations 200 cut", CannedResponse::cut(200, R"([{"id":"l1"}])"),
       [&] {
         // What arrives before the cut is complete JSON, yet a read error is expected: a body that
         // ended early must not be decoded, even when it happens to parse.
         auto r = client.GetLocations("b");
         return r ? common::Result<void>() : common::fail(r.error());
       },
       "read error of GET locations?business_id=eq.b&order=name.asc"},
      {"locations 503 cut", CannedResponse::cut(503, "upstre"),
       [&] {
         // Here the status already decides the failure, so the expected text has the 503 and the
         // part that was read, not the read error.
         auto r = client.GetLocations("b");
         return r ? common::Result<void>() : common::fail(r.error());
       },
       "get locations failed (503): upstre"},
      {"break 201 stalled", CannedResponse::stall(201, R"([{"id":"b)"),
       [&] {
         // The 201 alone is not enough, because the call returns the id of the new row and that is
         // in the body that stalled.
         auto r = client.CreateBreak("a", "voluntary_break");
         return r ? common::Result<void>() : common::fail(r.error());
       },
       "read error of POST focus_breaks"},
  };
  for (auto& c : cases) {
    // Cleared for each case so that the count of 1 below also shows that the client did not repeat
    // the request.
    backend.clearRequests();
    // Answers any request with this case's answer, whatever its path. The captured reference stays
    // valid because the table outlives the loop.
    backend.setHandler([&c](const RecordedRequest&) { return std::optional(c.answer); });
    auto start = std::chrono::steady_clock::now();
    auto r = c.call();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 60s) << c.name;
    EXPECT_EQ(backend.requests().size(), 1u) << c.name;
    if (c.want == "ok") {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else if (c.want.starts_with("read error of ")) {
      ASSERT_FALSE(r) << c.name;
      // 14 is the length of "read error of ". "read error of POST focus_breaks" leaves "POST
      // focus_breaks", and the prefix becomes "POST " + rest + "focus_breaks: ".
      std::string target = c.want.substr(14);
      auto space = target.find(' ');
      std::string prefix = target.substr(0, space) + " " + rest + target.substr(space + 1) + ": ";
      EXPECT_TRUE(r.error().message().starts_with(prefix)) << c.name << ": " << r.error().message();
      EXPECT_TRUE(r.error().code()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }

  // Clock-in: the label's body stalling leaves the clock-in standing; the id's body stalling
  // fails it as a decoding failure, and nothing is labelled.
  backend.setHandler(nullptr);
  // Drops the last case's request, so that the count below covers this clock-in alone.
  backend.clearRequests();
  backend.enqueue("POST", "/rest/v1/rpc/clock_in", CannedResponse::json(200, R"("att-1")"));
  backend.enqueue("PATCH", "/rest/v1/attendance_sessions", CannedResponse::stall("[{"));
  auto id = client.ClockIn("e", "", true, "focus");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "att-1");
  EXPECT_EQ(backend.requests().size(), 2u);

  backend.clearRequests();
  // The connection closes after an opening quote and att-, so there is no usable id. The read
  // error is expected behind the "decode clock_in session id: " label.
  backend.enqueue("POST", "/rest/v1/rpc/clock_in", CannedResponse::cut(200, R"("att-)"));
  auto cutId = client.ClockIn("e", "", true, "focus");
  ASSERT_FALSE(cutId);
  EXPECT_TRUE(cutId.error().message().starts_with("decode clock_in session id: POST " + rest + "rpc/clock_in: "))
      << cutId.error().message();
  // Only the RPC went out: without an id there is no session for the PATCH to name.
  EXPECT_EQ(backend.requests().size(), 1u);
  backend.stop();
}

TEST(Wire, NewClientUsesTheInstallationSettings) {
  BackendDouble backend;
  backend.route("POST", "/rest/v1/rpc/clock_out", CannedResponse::json(200, ""));
  // Both variables must be set before NewClient runs, because it is given only the token and has
  // to find the address and the key itself.
  testsupport::ScopedEnv url("TAVRIN_BACKEND_URL", backend.baseUrl());
  testsupport::ScopedEnv key("TAVRIN_BACKEND_KEY", "k-anon");
  auto client = tavrin::sync::NewClient("tok-1");
  auto r = client->ClockOut("s-1");
  ASSERT_TRUE(r) << r.error().message();
  auto got = backend.requests();
  ASSERT_EQ(got.size(), 1u);
  // Shows that the key came from the environment: want() expects the "k-anon" set above.
  EXPECT_EQ(fixedHeaders(got[0]), want("tok-1"));
  EXPECT_EQ(got[0].body, R"({"p_session_id":"s-1"})");
}

}  // namespace
