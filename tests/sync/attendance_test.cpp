/*
 * Checks the sync client's attendance calls from both ends: the requests they send and what they
 * make of the answers. A test queues HTTP answers on the fixture's http double, makes the call,
 * then looks at the result and at the recorded exchanges. The table tests flatten results to text
 * through outcome(), where "ok" means success and "error: " precedes a failure's message, so calls
 * with different result types can share one table. Answers have to be queued before the call that
 * uses them, in the order of its exchanges.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "outcome.h"
#include "support/support.h"
#include "sync/client.h"

using namespace tavrin;

namespace {

using synctest::Fixture;
using synctest::outcome;
using tavrin::sync::AttendanceSession;
using tavrin::sync::Client;
using tavrin::sync::Location;

// One scripted HTTP answer. ClockIn can use two of them, the first for the clock_in call and the
// second for the label that follows.
struct Answer {
  int status;
  std::string body;
};

// Pins the exact method, path, query and body of each request. Ids are escaped before they enter a
// query: "biz 1&limit=9" becomes "biz%201%26limit%3D9", so its "&" and "=" stay part of the value
// and cannot add a second limit parameter. The id that the server returns from clock_in gets the
// same treatment in the label's query.
TEST(Attendance, Requests) {
  struct Case {
    const char* name;
    std::function<std::string(Client&)> call;
    // May be shorter than the list of requests: the clock-in cases queue an answer for the first
    // exchange alone, and the reads queue none, yet the call must still come out as "ok".
    std::vector<Answer> answers;
    // The requests in order, each as method, target and body, with "-" where there is no body. An
    // empty location is left out of the clock_in body altogether, and an empty security mode is
    // sent in the label as "none".
    std::vector<std::string> sent;
  } cases[] = {
      {"locations, id escaped",
       [](Client& c) { return outcome(c.GetLocations("biz 1&limit=9")); },
       {},
       {"GET locations?business_id=eq.biz%201%26limit%3D9&order=name.asc -"}},
      {"attendance status",
       [](Client& c) { return outcome(c.GetAttendanceStatus("s-1")); },
       {},
       {"GET attendance_sessions?id=eq.s-1&select=status -"}},
      {"active attendance",
       [](Client& c) { return outcome(c.GetActiveAttendance("e-1")); },
       {},
       {"GET attendance_sessions?employee_id=eq.e-1&status=eq.active&order=clock_in_at.desc&limit=1 -"}},
      {"clock out",
       [](Client& c) { return outcome(c.ClockOut("s-1")); },
       {{200, ""}},
       {R"(POST rpc/clock_out {"p_session_id":"s-1"})"}},
      {"employee",
       [](Client& c) { return outcome(c.GetEmployeeByUserID("u-1")); },
       {{200, R"([{"id":"u-1"}])"}},
       {"GET employees?id=eq.u-1&limit=1 -"}},
      {"clock in, then label",
       [](Client& c) { return outcome(c.ClockIn("e-1", "loc-1", true, "secure")); },
       {{200, R"("att-1")"}},
       {R"(POST rpc/clock_in {"p_employee_id":"e-1","p_is_remote":true,"p_location_id":"loc-1","p_method":"remote"})",
        R"(PATCH attendance_sessions?id=eq.att-1 {"platform":"windows","security_mode":"secure"})"}},
      {"clock in without location, not remote, no mode",
       [](Client& c) { return outcome(c.ClockIn("e-1", "", false, "")); },
       {{200, R"("att-1")"}},
       {R"(POST rpc/clock_in {"p_employee_id":"e-1","p_is_remote":false,"p_method":"remote"})",
        R"(PATCH attendance_sessions?id=eq.att-1 {"platform":"windows","security_mode":"none"})"}},
      {"clock in, new id escaped in the label",
       [](Client& c) { return outcome(c.ClockIn("e-1", "l", true, "focus")); },
       {{200, R"("a&id=eq.b")"}},
       {R"(POST rpc/clock_in {"p_employee_id":"e-1","p_is_remote":true,"p_location_id":"l","p_method":"remote"})",
        R"(PATCH attendance_sessions?id=eq.a%26id%3Deq.b {"platform":"windows","security_mode":"focus"})"}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps queued answers and recorded requests from reaching the
    // next one.
    Fixture f;
    for (const auto& a : c.answers) f.http->answer(a.status, a.body);
    EXPECT_EQ(c.call(f.client), "ok") << c.name;
    EXPECT_EQ(f.sent(), c.sent) << c.name;
  }
}

// Fixes which statuses count as success and the exact failure texts. The reads and ClockOut shown
// here want exactly 200, so 201 with a valid list and 204 after a clock out are both failures.
// GetEmployeeByUserID goes by the body instead: a 500 that carries a row succeeds, while a 401
// that carries an error object fails in decoding. A refused label does not undo the clock in,
// which still reports "ok".
TEST(Attendance, StatusRulesAndFailureTexts) {
  struct Case {
    const char* name;
    std::function<std::string(Client&)> call;
    std::vector<Answer> answers;
    std::string want;
    // Counts the requests made, which shows whether a label was sent: 1 when clock_in was refused
    // or gave no usable id, 2 when the label was tried and denied.
    size_t exchanges;
  } cases[] = {
      {"locations refused",
       [](Client& c) { return outcome(c.GetLocations("b")); },
       {{500, "boom"}},
       "error: get locations failed (500): boom",
       1},
      {"locations created is not a read",
       [](Client& c) { return outcome(c.GetLocations("b")); },
       {{201, "[]"}},
       "error: get locations failed (201): []",
       1},
      {"status refused",
       [](Client& c) { return outcome(c.GetAttendanceStatus("s")); },
       {{404, R"({"message":"x"})"}},
       R"(error: get attendance status failed (404): {"message":"x"})",
       1},
      {"active refused, empty body",
       [](Client& c) { return outcome(c.GetActiveAttendance("e")); },
       {{503, ""}},
       "error: get attendance failed (503): ",
       1},
      {"401 surviving the refresh is reported",
       [](Client& c) { return outcome(c.GetActiveAttendance("e")); },
       {{401, R"({"message":"JWT expired"})"}},
       R"(error: get attendance failed (401): {"message":"JWT expired"})",
       1},
      {"clock out 200", [](Client& c) { return outcome(c.ClockOut("s")); }, {{200, "ignored"}}, "ok", 1},
      {"clock out 204 is not success",
       [](Client& c) { return outcome(c.ClockOut("s")); },
       {{204, ""}},
       "error: clock out failed (204): ",
       1},
      {"clock in refused: no label",
       [](Client& c) { return outcome(c.ClockIn("e", "l", true, "")); },
       {{400, "bad"}},
       "error: clock in failed (400): bad",
       1},
      {"clock in null id: no label",
       [](Client& c) { return outcome(c.ClockIn("e", "l", true, "")); },
       {{200, "null"}},
       "error: clock_in returned empty session id",
       1},
      {"clock in empty id: no label",
       [](Client& c) { return outcome(c.ClockIn("e", "l", true, "")); },
       {{200, R"("")"}},
       "error: clock_in returned empty session id",
       1},
      {"label refused: still clocked in",
       [](Client& c) { return outcome(c.ClockIn("e", "l", true, "")); },
       {{200, R"("att")"}, {403, "denied"}},
       "ok",
       2},
      {"employee error object is a decoding error",
       [](Client& c) { return outcome(c.GetEmployeeByUserID("u-1")); },
       {{401, R"({"message":"JWT expired"})"}},
       "error: json: cannot read object as a list of rows",
       1},
      {"employee missing",
       [](Client& c) { return outcome(c.GetEmployeeByUserID("u 1")); },
       {{200, "[]"}},
       "error: employee not found for user u 1",
       1},
      {"employee status not judged",
       [](Client& c) { return outcome(c.GetEmployeeByUserID("u")); },
       {{500, R"([{"id":"u","business_id":"b"}])"}},
       "ok",
       1},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& a : c.answers) f.http->answer(a.status, a.body);
    EXPECT_EQ(c.call(f.client), c.want) << c.name;
    EXPECT_EQ(f.http->requests().size(), c.exchanges) << c.name;
  }
}

// A 200 whose body is not a JSON string cannot give a session id. The bodies cover an object, a
// number, text that is not JSON and no body at all. JSON null and the empty string are a different
// failure, "clock_in returned empty session id", checked in the table above.
TEST(Attendance, ClockInIdThatIsNotAStringIsWrapped) {
  for (std::string body : {R"({"id":"att"})", "42", "not json", ""}) {
    Fixture f;
    f.http->answer(200, body);
    auto r = f.client.ClockIn("e", "l", true, "focus");
    ASSERT_FALSE(r) << body;
    const auto& m = r.error().message();
    ASSERT_TRUE(m.starts_with("decode clock_in session id: ")) << m;
    // The cause is tested before it is used, since the next checks read its message to prove that
    // the JSON library's own error is kept both as the cause and at the end of the outer text.
    ASSERT_NE(r.error().cause(), nullptr) << body;
    EXPECT_EQ(m, "decode clock_in session id: " + r.error().cause()->message());
    EXPECT_TRUE(r.error().cause()->message().starts_with("[json.exception.")) << m;
    EXPECT_EQ(f.http->requests().size(), 1u) << "no label after " << body;
  }
}

// The failed label is one warning until a label succeeds again.
TEST(Attendance, LabelExchangeErrorLeavesTheClockInStanding) {
  // One fixture serves all the clock-ins, because whether a warning is due depends on how the same
  // client's earlier label went.
  Fixture f;
  // Queues both exchanges, clock_in first and then the label, which either fails in transport or
  // succeeds. The clock-in must return its id in both cases.
  auto clockIn = [&](bool labelFails) {
    f.http->answer(200, R"("att-7")");
    if (labelFails)
      f.http->failNext("deadline exceeded");
    else
      f.http->answer(200, "[]");
    auto r = f.client.ClockIn("e", "", true, "focus");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "att-7");
  };
  // A successful label before the capture begins, so that the run below starts from a known state.
  clockIn(false);
  testsupport::LogCapture log;
  // The first failure warns, the second is silent, the success arms the warning again and the last
  // failure warns once more: three failures, two warnings.
  for (bool labelFails : {true, true, false, true}) clockIn(labelFails);
  const std::string warning = "Warning: failed to label the attendance session: deadline exceeded";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{warning, warning}));
}

// Follows good answers into the structs, one call after another on a single fixture, so each
// answer must be used up by the call right after it.
TEST(Attendance, DecodedRows) {
  Fixture f;
  f.http->answer(200, R"([{"id":"l1","name":"Head office","address":"1 Main St","is_remote":false,
      "security_mode":"secure","business_id":"ignored"},{"id":"l2","name":null,"is_remote":true}])");
  auto locs = f.client.GetLocations("b");
  ASSERT_TRUE(locs) << locs.error().message();
  // Columns without a field, such as business_id, are ignored. In the second row the null name and
  // the missing address and security_mode all become empty strings.
  EXPECT_EQ(*locs,
            (std::vector<Location>{{"l1", "Head office", "1 Main St", false, "secure"}, {"l2", "", "", true, ""}}));

  f.http->answer(200, "[]");
  auto none = f.client.GetLocations("b");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  f.http->answer(200, R"([{"id":"a1","employee_id":"e","clock_in_at":"2026-12-15T08:00:00.123+00:00",
      "clock_out_at":null,"status":"active","is_remote":true,"security_mode":"focus"}])");
  auto active = f.client.GetActiveAttendance("e");
  ASSERT_TRUE(active) << active.error().message();
  // There are two layers to open: the result says whether the call worked, the optional inside it
  // whether a session is active. Hence the double dereference below.
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ(**active,
            (AttendanceSession{"a1", "e", "2026-12-15T08:00:00.123+00:00", std::nullopt, "active", true, "focus"}));

  f.http->answer(200, R"([{"id":"a2","clock_out_at":"2026-12-15T17:00:00Z"}])");
  active = f.client.GetActiveAttendance("e");
  ASSERT_TRUE(active && active->has_value());
  // A null clock_out_at stayed nullopt above, and here a text value fills the optional. Columns
  // missing from this row, such as status, take their empty defaults.
  EXPECT_EQ((*active)->ClockOutAt, "2026-12-15T17:00:00Z");
  EXPECT_EQ((*active)->Status, "");

  f.http->answer(200, "[]");
  active = f.client.GetActiveAttendance("e");
  ASSERT_TRUE(active);
  // No rows is a success without a session, not an error; GetEmployeeByUserID, in contrast, fails
  // on an empty list.
  EXPECT_FALSE(active->has_value());

  struct StatusCase {
    std::string body, want;
  } statuses[] = {{R"([{"status":"active"}])", "active"}, {"[]", ""}, {"[{}]", ""}, {R"([{"status":null}])", ""}};
  // No row, a row without the column and a null status all read as "", so a caller cannot tell
  // them apart.
  for (const auto& s : statuses) {
    f.http->answer(200, s.body);
    auto st = f.client.GetAttendanceStatus("s");
    ASSERT_TRUE(st) << s.body;
    EXPECT_EQ(*st, s.want) << s.body;
  }

  f.http->answer(200, R"([{"id":"u","business_id":"b","name":"x"},{"id":"other","business_id":"c"}])");
  auto emp = f.client.GetEmployeeByUserID("u");
  ASSERT_TRUE(emp);
  // With two rows in the answer the first one is taken.
  EXPECT_EQ(emp->ID, "u");
  EXPECT_EQ(emp->BusinessID, "b");
}

// A 200 with an unexpected body must fail rather than give default values. The bodies go wrong at
// different depths: the text itself, the outer list, a row, and a single field of the wrong type,
// where neither "yes" for a flag nor 5 for a text is converted.
TEST(Attendance, BadAnswersAreDecodingErrors) {
  struct Case {
    const char* name;
    std::function<std::string(Client&)> call;
    std::string body;
  } cases[] = {
      {"not json", [](Client& c) { return outcome(c.GetLocations("b")); }, "<html>"},
      {"object instead of list", [](Client& c) { return outcome(c.GetLocations("b")); }, R"({"id":"l1"})"},
      {"flag of the wrong type", [](Client& c) { return outcome(c.GetLocations("b")); }, R"([{"is_remote":"yes"}])"},
      {"text of the wrong type", [](Client& c) { return outcome(c.GetActiveAttendance("e")); }, R"([{"id":5}])"},
      {"row that is not an object", [](Client& c) { return outcome(c.GetAttendanceStatus("s")); }, R"(["active"])"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http->answer(200, c.body);
    auto out = c.call(f.client);
    // The wording after "error: " is left open apart from the word "json", because the message
    // differs with the kind of mismatch.
    EXPECT_TRUE(out.starts_with("error: ") && out.find("json") != std::string::npos) << c.name << ": " << out;
  }
}

}  // namespace
