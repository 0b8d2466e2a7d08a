// Answers whose status arrived but whose body could not be read whole: each operation applies
// its own rule. Those that decode the body fail with the read error; those that judge only the
// status succeed on the right one; failure texts carry what was read.
#include <gtest/gtest.h>

#include "fixture.h"
#include "outcome.h"
#include "sync/client.h"

using namespace tavrin;

namespace {

using synctest::Fixture;
using synctest::outcome;
using tavrin::sync::Client;

const std::string ReadError = "GET x: reading the body: Operation timed out";

TEST(BodyCutShort, EachOperationAppliesItsOwnRule) {
  struct Case {
    const char* name;
    std::function<std::string(Client&)> call;
    int status;
    std::string partial;
    std::string want;
  } cases[] = {
      // Reads of rows: 200 needs the body; any other status reports what was read.
      {"locations 200", [](Client& c) { return outcome(c.GetLocations("b")); }, 200, R"([{"id":"l1"}])",
       "error: " + ReadError},
      {"locations 500", [](Client& c) { return outcome(c.GetLocations("b")); }, 500, "bo",
       "error: get locations failed (500): bo"},
      {"attendance status 200", [](Client& c) { return outcome(c.GetAttendanceStatus("s")); }, 200, "[",
       "error: " + ReadError},
      {"attendance status 404", [](Client& c) { return outcome(c.GetAttendanceStatus("s")); }, 404, R"({"mess)",
       R"(error: get attendance status failed (404): {"mess)"},
      {"active attendance 200", [](Client& c) { return outcome(c.GetActiveAttendance("e")); }, 200, "[]",
       "error: " + ReadError},
      {"active attendance 503", [](Client& c) { return outcome(c.GetActiveAttendance("e")); }, 503, "",
       "error: get attendance failed (503): "},
      {"focus session 200", [](Client& c) { return outcome(c.GetActiveFocusSession("e")); }, 200, "[{",
       "error: " + ReadError},
      {"focus session 500", [](Client& c) { return outcome(c.GetActiveFocusSession("e")); }, 500, "x",
       "error: get focus session failed (500): x"},
      {"whitelist 200", [](Client& c) { return outcome(c.GetBusinessWhitelist("b")); }, 200, "[]",
       "error: " + ReadError},
      {"whitelist 403", [](Client& c) { return outcome(c.GetBusinessWhitelist("b")); }, 403, "deni",
       "error: get business whitelist failed (403): deni"},
      // The employee row is decoded whatever the status.
      {"employee 200", [](Client& c) { return outcome(c.GetEmployeeByUserID("u")); }, 200, R"([{"id":"u"}])",
       "error: " + ReadError},
      {"employee 404", [](Client& c) { return outcome(c.GetEmployeeByUserID("u")); }, 404, "", "error: " + ReadError},
      // Clock-out judges the status only: "Status 200 is success (the body is not read)".
      {"clock out 200", [](Client& c) { return outcome(c.ClockOut("s")); }, 200, "", "ok"},
      {"clock out 200 with some body", [](Client& c) { return outcome(c.ClockOut("s")); }, 200, "nul", "ok"},
      {"clock out 500", [](Client& c) { return outcome(c.ClockOut("s")); }, 500, "fail",
       "error: clock out failed (500): fail"},
      // Ending a focus session does not judge the status at all.
      {"end focus 200", [](Client& c) { return outcome(c.EndFocusSession("f", true)); }, 200, "", "ok"},
      {"end focus 404", [](Client& c) { return outcome(c.EndFocusSession("f", false)); }, 404, "no", "ok"},
      // Creations: 201 needs the body; any other status reports what was read.
      {"start focus 201", [](Client& c) { return outcome(c.StartFocusSession("e", "a", "focus")); }, 201,
       R"([{"id":"f1"}])", "error: " + ReadError},
      {"start focus 200", [](Client& c) { return outcome(c.StartFocusSession("e", "a", "focus")); }, 200, "[{",
       "error: start focus session failed (200): [{"},
      {"break 201", [](Client& c) { return outcome(c.CreateBreak("a", "voluntary_break")); }, 201, "[",
       "error: " + ReadError},
      {"break 409", [](Client& c) { return outcome(c.CreateBreak("a", "voluntary_break")); }, 409, "dup",
       "error: create break failed (409): dup"},
      // Clock-in: a refusal reports what was read.
      {"clock in 500", [](Client& c) { return outcome(c.ClockIn("e", "l", true, "focus")); }, 500, "bro",
       "error: clock in failed (500): bro"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http->answerCut(c.status, c.partial, ReadError);
    EXPECT_EQ(c.call(f.client), c.want) << c.name;
    EXPECT_EQ(f.http->requests().size(), 1u) << c.name;
  }
}

TEST(BodyCutShort, ClockInIdCutShortIsWrappedAndNotLabelled) {
  Fixture f;
  f.http->answerCut(200, R"("att-)", ReadError);
  auto r = f.client.ClockIn("e", "l", true, "focus");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decode clock_in session id: " + ReadError);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), ReadError);
  EXPECT_EQ(f.http->requests().size(), 1u) << "no label after an id that was not read";
}

TEST(BodyCutShort, LabelCutShortLeavesTheClockInStanding) {
  for (int status : {200, 204, 500}) {
    Fixture f;
    f.http->answer(200, R"("att-7")");
    f.http->answerCut(status, "[{", ReadError);
    auto r = f.client.ClockIn("e", "", true, "focus");
    ASSERT_TRUE(r) << status << ": " << r.error().message();
    EXPECT_EQ(*r, "att-7");
    EXPECT_EQ(f.http->requests().size(), 2u);
  }
}

// The 401 rule looks at the status only: a 401 whose body was cut short still refreshes once
// and repeats once.
TEST(BodyCutShort, Expired401CutShortIsRefreshedAndRepeated) {
  Fixture f;
  int refreshes = 0;
  f.client.SetTokenRefresher([&]() -> common::Result<std::string> { return ++refreshes, "tok-2"; });
  f.http->answerCut(401, R"({"message":"JW)", ReadError);
  f.http->answer(200, "");
  EXPECT_EQ(outcome(f.client.ClockOut("s")), "ok");
  EXPECT_EQ(refreshes, 1);
  auto reqs = f.http->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers[1].second, "Bearer tok-2");

  // A 401 cut short that survives the refresh is reported with what was read.
  Fixture g;
  g.client.SetTokenRefresher([]() -> common::Result<std::string> { return "tok-3"; });
  g.http->answerCut(401, "a", ReadError);
  g.http->answerCut(401, R"({"message":"JW)", ReadError);
  EXPECT_EQ(outcome(g.client.GetActiveAttendance("e")), R"(error: get attendance failed (401): {"message":"JW)");
  EXPECT_EQ(g.http->requests().size(), 2u);
}

}  // namespace
