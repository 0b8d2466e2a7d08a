/*
 * Drives the REST client against a scripted HTTP client and checks both directions: the exact
 * requests it writes, and how it turns statuses, bodies and exchange errors into results. A test
 * queues its answers before the call that consumes them, since they are handed out in order and an
 * empty script answers 200 with an empty list. Results of different types are flattened to "ok" or
 * "error: ..." text so that one table can hold many operations. The last test widens the scope
 * from focus sessions to the attendance, location and employee calls.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "fixture.h"
#include "outcome.h"
#include "sync/client.h"

using namespace tavrin;

namespace {

using synctest::Fixture;
using synctest::outcome;
using tavrin::sync::BusinessWhitelist;
using tavrin::sync::Client;
using tavrin::sync::FocusSession;

// One scripted reply. The body becomes a std::string when it is queued, so it must not be null; an
// empty body is "".
struct Answer {
  int status = 0;
  const char* body = "";  // a literal: a std::string here trips GCC 12's -Wmaybe-uninitialized
};

// Compared as text with what the client sent, so the order of the columns and parameters counts as
// well as their names.
const char* const WhitelistQuery =
    "businesses?id=eq.b-1&select=whitelist_domains,whitelist_apps,whitelist_domains_focus_only,"
    "whitelist_apps_focus_only&limit=1";

// Cases without answers rely on the default 200 "[]", which the two reads and the session end
// accept. The two creations need a 201 with a row, or the call would not come out as "ok".
TEST(FocusSessions, Requests) {
  struct Case {
    const char* name;
    std::function<std::string(Client&)> call;
    std::vector<Answer> answers;
    // The whole request as text, with JSON keys in alphabetical order. Ids must arrive
    // percent-encoded: "e 1" becomes "e%201" and "f&1" becomes "f%261", because a bare & would
    // start another query parameter.
    std::string sent;
  } cases[] = {
      {"active focus session",
       [](Client& c) { return outcome(c.GetActiveFocusSession("e 1")); },
       {},
       "GET focus_sessions?employee_id=eq.e%201&ended_at=is.null&order=started_at.desc&limit=1 -"},
      {"whitelist",
       [](Client& c) { return outcome(c.GetBusinessWhitelist("b-1")); },
       {},
       std::string("GET ") + WhitelistQuery + " -"},
      {"start, mode unchanged",
       [](Client& c) { return outcome(c.StartFocusSession("e-1", "a-1", "secure")); },
       {{201, R"([{"id":"f-1"}])"}},
       R"(POST focus_sessions {"attendance_session_id":"a-1","employee_id":"e-1","platform":"windows",)"
       R"("security_mode":"secure","started_at":"2026-12-15T09:05:03Z"})"},
      {"break, reason unchanged",
       [](Client& c) { return outcome(c.CreateBreak("a-1", "process_killed:Chrome.EXE")); },
       {{201, R"([{"id":"br-1"}])"}},
       R"(POST focus_breaks {"attendance_session_id":"a-1","platform":"windows",)"
       R"("reason":"process_killed:Chrome.EXE","started_at":"2026-12-15T09:05:03Z"})"},
      {"end early",
       [](Client& c) { return outcome(c.EndFocusSession("f&1", true)); },
       {},
       R"(PATCH focus_sessions?id=eq.f%261 {"ended_at":"2026-12-15T09:05:03Z","ended_early":true})"},
      {"end on time",
       [](Client& c) { return outcome(c.EndFocusSession("f-1", false)); },
       {},
       R"(PATCH focus_sessions?id=eq.f-1 {"ended_at":"2026-12-15T09:05:03Z","ended_early":false})"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that neither unused answers nor recorded requests carry over
    // to the next.
    Fixture f;
    for (const auto& a : c.answers) f.http->answer(a.status, a.body);
    EXPECT_EQ(c.call(f.client), "ok") << c.name;
    // Comparing with a one-element list also proves that the operation sent exactly one request.
    EXPECT_EQ(f.sent(), std::vector<std::string>{c.sent}) << c.name;
  }
}

// Creations succeed on 201 alone: a 200 fails even when it carries a good row, and a 201 without a
// row has an error text of its own. Ending a session reports "ok" even for 400 and 404. The reads
// turn a refusal into the operation's name, the status and the raw body.
TEST(FocusSessions, StatusRulesAndFailureTexts) {
  struct Case {
    const char* name;
    std::function<std::string(Client&)> call;
    Answer answer;
    std::string want;
  } cases[] = {
      {"start created",
       [](Client& c) {
         // Returns the new id itself on success, so the case checks which id was read and not just
         // that the call succeeded.
         auto r = c.StartFocusSession("e", "a", "focus");
         return r ? *r : outcome(r);
       },
       {201, R"([{"id":"f-9","platform":"windows"}])"},
       "f-9"},
      {"start answered 200",
       [](Client& c) { return outcome(c.StartFocusSession("e", "a", "focus")); },
       {200, R"([{"id":"f-9"}])"},
       R"(error: start focus session failed (200): [{"id":"f-9"}])"},
      {"start refused",
       [](Client& c) { return outcome(c.StartFocusSession("e", "a", "focus")); },
       {409, "conflict"},
       "error: start focus session failed (409): conflict"},
      {"start empty list",
       [](Client& c) { return outcome(c.StartFocusSession("e", "a", "focus")); },
       {201, "[]"},
       "error: no focus session returned"},
      {"break created",
       [](Client& c) {
         auto r = c.CreateBreak("a", "voluntary_break");
         return r ? *r : outcome(r);
       },
       {201, R"([{"id":"br-3"}])"},
       "br-3"},
      {"break answered 200",
       [](Client& c) { return outcome(c.CreateBreak("a", "voluntary_break")); },
       {200, "[]"},
       "error: create break failed (200): []"},
      {"break empty list",
       [](Client& c) { return outcome(c.CreateBreak("a", "voluntary_break")); },
       {201, "[]"},
       "error: no break returned"},
      {"break null answer",
       [](Client& c) { return outcome(c.CreateBreak("a", "voluntary_break")); },
       {201, "null"},
       "error: no break returned"},
      {"end 400", [](Client& c) { return outcome(c.EndFocusSession("f", true)); }, {400, "bad"}, "ok"},
      {"end 404", [](Client& c) { return outcome(c.EndFocusSession("f", true)); }, {404, ""}, "ok"},
      {"active refused",
       [](Client& c) { return outcome(c.GetActiveFocusSession("e")); },
       {500, "oops"},
       "error: get focus session failed (500): oops"},
      {"whitelist refused",
       [](Client& c) { return outcome(c.GetBusinessWhitelist("b")); },
       {401, R"({"message":"JWT expired"})"},
       R"(error: get business whitelist failed (401): {"message":"JWT expired"})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http->answer(c.answer.status, c.answer.body);
    EXPECT_EQ(c.call(f.client), c.want) << c.name;
    // A refusal must not lead to a retry or a follow-up read.
    EXPECT_EQ(f.http->requests().size(), 1u) << c.name;
  }
}

// The status is the accepted 201, so these get past the status rule and fail in decoding: text
// that is not JSON, an object where a list belongs, and a number as the id.
TEST(FocusSessions, CreationAnswersThatDoNotDecode) {
  for (std::string body : {"<html>", R"({"id":"f"})", R"([{"id":7}])"}) {
    Fixture f;
    f.http->answer(201, body);
    auto r = f.client.StartFocusSession("e", "a", "focus");
    // Must stop the test here, because the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().find("json") != std::string::npos) << r.error().message();
  }
}

// One fixture serves the whole test, so each answer is queued directly before the call that takes
// it; a leftover answer would shift all the later ones.
TEST(FocusSessions, DecodedRows) {
  Fixture f;
  // The unknown "extra" column must be ignored, and the null ended_at must become an empty
  // optional.
  f.http->answer(200, R"([{"id":"f1","employee_id":"e","attendance_session_id":"a","started_at":"2026-12-15T08:00:00Z",
      "ended_at":null,"ended_early":false,"platform":"windows","security_mode":"focus","extra":1}])");
  auto active = f.client.GetActiveFocusSession("e");
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_TRUE(active->has_value());
  // Two layers to unwrap: the result of the call, then the optional session in it.
  EXPECT_EQ(**active, (FocusSession{"f1", "e", "a", "2026-12-15T08:00:00Z", std::nullopt, false, "windows", "focus"}));

  // No open session is a success holding an empty optional, not an error.
  f.http->answer(200, "[]");
  active = f.client.GetActiveFocusSession("e");
  ASSERT_TRUE(active);
  EXPECT_FALSE(active->has_value());

  struct Case {
    const char* name;
    std::string body;
    BusinessWhitelist want;
  } cases[] = {
      {"no row", "[]", {}},
      {"all four",
       R"([{"whitelist_domains":["a.com","b.org"],"whitelist_apps":["slack"],
          "whitelist_domains_focus_only":["c.net"],"whitelist_apps_focus_only":["zoom","figma"]}])",
       {{"a.com", "b.org"}, {"slack"}, {"c.net"}, {"zoom", "figma"}}},
      {"null and missing columns",
       R"([{"whitelist_domains":null,"whitelist_apps":["slack"]}])",
       {{}, {"slack"}, {}, {}}},
  };
  // A missing row, a null column and an absent column all have to give empty lists.
  for (const auto& c : cases) {
    f.http->answer(200, c.body);
    auto wl = f.client.GetBusinessWhitelist("b");
    ASSERT_TRUE(wl) << c.name << ": " << wl.error().message();
    EXPECT_EQ(*wl, c.want) << c.name;
  }

  f.http->answer(200, R"([{"whitelist_apps":"slack"}])");
  EXPECT_FALSE(f.client.GetBusinessWhitelist("b")) << "a text where a list belongs";
}

TEST(FocusSessions, TimestampsHaveWholeSecondsInUtc) {
  using namespace std::chrono;
  auto http = std::make_shared<testsupport::FakeHttp>();
  // Declared before the client because the clock lambda holds it by reference and must not outlive
  // it.
  std::atomic<int> calls{0};
  // Two writes within one second, the second just before the next second begins.
  Client client("t", {.backend = {synctest::BaseUrl, synctest::ApiKey}, .http = http, .now = [&] {
                        // The first reading is 1 ms into the second and every later one 999 ms.
                        // Both must be written as 00:00:00Z; rounding to the nearest second would
                        // turn 999 ms into 00:00:01Z.
                        return sys_days{year{2027} / 1 / 1} + milliseconds(calls++ == 0 ? 1 : 999);
                      }});
  http->answer(201, R"([{"id":"1"}])");
  http->answer(201, R"([{"id":"2"}])");
  ASSERT_TRUE(client.CreateBreak("a", "voluntary_break"));
  ASSERT_TRUE(client.CreateBreak("a", "voluntary_break"));
  auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs)
    EXPECT_EQ(nlohmann::json::parse(r.body).at("started_at"), "2027-01-01T00:00:00Z") << r.body;
}

// Every operation passes an exchange error on unchanged and sends nothing more.
TEST(AllOperations, ExchangeErrorPassesUnchanged) {
  // A plain list of calls, so an operation added to the client is covered only once it gets a row
  // here.
  std::vector<std::pair<const char*, std::function<std::string(Client&)>>> calls = {
      {"GetLocations", [](Client& c) { return outcome(c.GetLocations("b")); }},
      {"ClockIn", [](Client& c) { return outcome(c.ClockIn("e", "l", true, "focus")); }},
      {"GetAttendanceStatus", [](Client& c) { return outcome(c.GetAttendanceStatus("s")); }},
      {"GetActiveAttendance", [](Client& c) { return outcome(c.GetActiveAttendance("e")); }},
      {"ClockOut", [](Client& c) { return outcome(c.ClockOut("s")); }},
      {"GetEmployeeByUserID", [](Client& c) { return outcome(c.GetEmployeeByUserID("u")); }},
      {"GetActiveFocusSession", [](Client& c) { return outcome(c.GetActiveFocusSession("e")); }},
      {"StartFocusSession", [](Client& c) { return outcome(c.StartFocusSession("e", "a", "focus")); }},
      {"CreateBreak", [](Client& c) { return outcome(c.CreateBreak("a", "voluntary_break")); }},
      {"EndFocusSession", [](Client& c) { return outcome(c.EndFocusSession("f", true)); }},
      {"GetBusinessWhitelist", [](Client& c) { return outcome(c.GetBusinessWhitelist("b")); }},
  };
  for (const auto& [name, call] : calls) {
    Fixture f;
    f.http->failNext("operation timed out");
    // The text stays bare, without the "... failed (status)" prefix that a refused status gets,
    // since no response arrived.
    EXPECT_EQ(call(f.client), "error: operation timed out") << name;
    EXPECT_EQ(f.http->requests().size(), 1u) << name;
  }
}

}  // namespace
