// The agent's own auth and sync calls against the local development backend, which runs the
// project's schema, access rules and clock functions on PostgreSQL. Proves that what the agent
// sends is what the schema accepts, and that the answers decode as the agent expects.
//
// scripts/test_devbackend.sh starts the backend and sets TAVRIN_BACKEND_URL, TAVRIN_BACKEND_KEY,
// TAVRIN_DEVBACKEND_DB and TAVRIN_DEVBACKEND_JWT_SECRET; without them every case skips.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "common/text.h"
#include "config/backend.h"
#include "sync/client.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using tavrin::sync::Client;

// The demo sign-in of supabase/seed.sql.
constexpr char Email[] = "demo.employee@example.com";
// SetUp signs in with this before every case, so a case that changes the password must put it
// back.
constexpr char Password[] = "tavrin-demo";

// A status of -1 means the command could not be started or did not exit normally; otherwise it is
// the exit code.
struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a subcommand of the development backend's tool with fixed arguments; the database and the
// signing secret reach it through the inherited environment.
CommandResult devbackendTool(const std::string& args) {
  // The quotes keep a script path with spaces in one piece, while args is left for the shell to
  // split into words. Error output is merged into the result so that a failed assertion can show
  // it.
  const std::string cmd = std::string("/usr/bin/python3 '") + TAVRIN_DEVBACKEND_SCRIPT + "' " + args + " 2>&1";
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = pclose(p);
  // pclose gives a wait status, not an exit code: an exit with 1 has to be unpacked to 1, and an
  // end by signal becomes -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Removes line ends at the back only; other white space stays.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One raw read through the client, for columns the agent's records do not carry.
nlohmann::json readRows(Client& client, const std::string& path) {
  auto r = client.doRequest("GET", path, std::nullopt);
  // A failed exchange or another status gives a null value, and text that does not parse gives a
  // discarded one instead of an exception. Neither is an array, so callers test is_array() before
  // they index.
  if (!r || r->status != 200) return nlohmann::json();
  return nlohmann::json::parse(r->body, nullptr, false);
}

// GoogleTest builds a new fixture for each case, so each one signs in afresh and gets its own
// tokens and client. The store behind the service outlives the fixture object, which is why it is
// cleared at both ends.
class DevBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVRIN_BACKEND_URL") || !std::getenv("TAVRIN_DEVBACKEND_DB"))
      GTEST_SKIP() << "no development backend (run scripts/test_devbackend.sh)";
    // Starts from an empty store, so a token pair left by an earlier run cannot take part.
    service_->ClearTokens();
    auto tokens = service_->signInWithPassword(Email, Password);
    ASSERT_TRUE(tokens) << tokens.error().message();
    ASSERT_FALSE(tokens->AccessToken.empty());
    ASSERT_FALSE(tokens->RefreshToken.empty());
    // The refresher given to the client takes its refresh token from the store, not from tokens_,
    // so the pair must be stored before a client may need to refresh.
    ASSERT_TRUE(service_->StoreTokens(tokens->AccessToken, tokens->RefreshToken));
    tokens_ = *tokens;

    auto user = service_->GetUser(tokens_.AccessToken);
    ASSERT_TRUE(user) << user.error().message();
    user_ = *user;
    // The order matters: the client needs the access token, and the employee lookup needs both the
    // client and the user's id.
    client_ = newClient(tokens_.AccessToken, true);
    auto employee = client_->GetEmployeeByUserID(user_.ID);
    ASSERT_TRUE(employee) << employee.error().message();
    employee_ = *employee;
  }
  void TearDown() override { service_->ClearTokens(); }

  // A client as the start-up sequence builds it: the refresher refreshes through the auth calls.
  std::unique_ptr<Client> newClient(std::string token, bool withRefresher) {
    auto client = std::make_unique<Client>(
        std::move(token), Client::Options{.backend = config::backendSettings(), .http = platform::newHttpClient(10s)});
    // Without a refresher a 401 goes straight back to the operation, which is what the
    // expired-token case needs for comparison.
    if (withRefresher) {
      // Captures the shared pointer by value, so the refresher holds the service itself and does
      // not reach back into the fixture.
      client->SetTokenRefresher([service = service_]() -> common::Result<std::string> {
        auto t = service->RefreshAuth();
        // A failed refresh is handed on as an error, and the client then decides what becomes of
        // the request.
        if (!t) return common::fail(t.error());
        // Only the access token goes back to the client; RefreshAuth itself has put the new pair
        // in the store.
        return t->AccessToken;
      });
    }
    return client;
  }

  // The business's location with the given mode, as the clock-in page would pick it.
  tavrin::sync::Location locationWithMode(const std::string& mode, bool remote = false) {
    // Returns the first location that matches both mode and remoteness. ASSERT macros cannot be
    // used in a function that returns a value, so a miss records a failure and returns an empty
    // Location; callers assert that its ID is not empty before they go on.
    auto locations = client_->GetLocations(employee_.BusinessID);
    EXPECT_TRUE(locations) << locations.error().message();
    if (locations) {
      for (const auto& l : *locations)
        if (l.SecurityMode == mode && l.IsRemote == remote) return l;
    }
    ADD_FAILURE() << "no location with mode " << mode;
    return {};
  }

  // The installation's settings (the development backend's, from the environment).
  std::shared_ptr<const auth::Service> service_ = std::make_shared<const auth::Service>(auth::Options::system());
  // The pair from the sign-in. A later refresh changes the client's token and the store, but not
  // this copy.
  auth::Tokens tokens_;
  auth::UserInfo user_;
  tavrin::sync::Employee employee_;
  std::unique_ptr<Client> client_;
};

TEST_F(DevBackend, SignInFindsTheEmployee) {
  EXPECT_EQ(user_.Email, Email);
  // The employee row shares its id with the auth user, so the id from GetUser can be used for the
  // lookup.
  EXPECT_EQ(employee_.ID, user_.ID);
  EXPECT_FALSE(employee_.BusinessID.empty());
  EXPECT_GT(tokens_.ExpiresIn, 0);

  // Checked against the service's own constant: a wrong password must give that exact text, not
  // the backend's wording.
  auto wrong = service_->signInWithPassword(Email, "not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), auth::SignInFailedText);

  // A well-formed id that belongs to no employee. The lookup must turn the absence of a row into
  // its own message naming the id, not into an empty Employee.
  auto missing = client_->GetEmployeeByUserID("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "employee not found for user 00000000-0000-4000-8000-000000000000");
}

TEST_F(DevBackend, LocationsAndAllowListsOfTheBusiness) {
  auto locations = client_->GetLocations(employee_.BusinessID);
  ASSERT_TRUE(locations) << locations.error().message();
  std::vector<std::string> names, modes;
  for (const auto& l : *locations) {
    names.push_back(l.Name);
    modes.push_back(l.SecurityMode);
  }
  // Equal neighbours pass, so two locations may share a name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "ordered by name";
  // Other cases depend on these rows: they clock in at a "secure" or a "focus" location and cannot
  // start without one.
  for (const char* mode : {"none", "focus", "secure"})
    EXPECT_NE(std::find(modes.begin(), modes.end(), mode), modes.end()) << mode;
  EXPECT_TRUE(std::any_of(locations->begin(), locations->end(), [](const auto& l) { return l.IsRemote; }));

  auto whitelist = client_->GetBusinessWhitelist(employee_.BusinessID);
  ASSERT_TRUE(whitelist) << whitelist.error().message();
  // Whole vectors are compared, so the order and number of entries count as well. The focus-only
  // entries must stay in their own lists and not appear in the general ones.
  EXPECT_EQ(whitelist->WhitelistDomains, (std::vector<std::string>{"google.com", "www.google.com"}));
  EXPECT_EQ(whitelist->WhitelistApps, (std::vector<std::string>{"slack", "vscode"}));
  EXPECT_EQ(whitelist->WhitelistDomainsFocusOnly, (std::vector<std::string>{"youtube.com", "www.youtube.com"}));
  EXPECT_EQ(whitelist->WhitelistAppsFocusOnly, (std::vector<std::string>{"chatgpt"}));

  // Another business's id reads as no row: four empty lists.
  auto other = client_->GetBusinessWhitelist("00000000-0000-4000-8000-0000000000b9");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->WhitelistDomains.empty() && other->WhitelistApps.empty());
}

// The steps build on each other: the focus session and the break need the attendance id from the
// clock-in, and the focus session is ended before the clock-out. The reads in between check that
// each change is visible through the calls the agent uses.
TEST_F(DevBackend, WorkdayFromClockInToClockOut) {
  const auto secure = locationWithMode("secure");
  ASSERT_FALSE(secure.ID.empty());

  auto attendance = client_->ClockIn(employee_.ID, secure.ID, true, secure.SecurityMode);
  ASSERT_TRUE(attendance) << attendance.error().message();

  // The labelling PATCH went through: the platform is recorded, the mode is the location's.
  auto label = readRows(*client_, "attendance_sessions?id=eq." + *attendance + "&select=platform,security_mode");
  // Exactly one row must match the id; the check also guards the indexing below.
  ASSERT_TRUE(label.is_array() && label.size() == 1) << label.dump();
  EXPECT_EQ(label[0]["platform"], "windows");
  EXPECT_EQ(label[0]["security_mode"], "secure");

  auto active = client_->GetActiveAttendance(employee_.ID);
  ASSERT_TRUE(active) << active.error().message();
  // Two layers are checked in turn: the result says whether the read worked, the optional inside
  // it whether there is an open session. Having no session is a success with an empty optional.
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->ID, *attendance);
  EXPECT_EQ((*active)->EmployeeID, employee_.ID);
  EXPECT_EQ((*active)->Status, "active");
  EXPECT_EQ((*active)->SecurityMode, secure.SecurityMode);
  // An open session has no clock-out time, which must decode as absent and not as an empty string.
  EXPECT_FALSE((*active)->ClockOutAt.has_value());
  EXPECT_FALSE((*active)->ClockInAt.empty());

  auto status = client_->GetAttendanceStatus(*attendance);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "active");

  // A second clock-in while one is open is refused.
  auto twice = client_->ClockIn(employee_.ID, secure.ID, true, secure.SecurityMode);
  ASSERT_FALSE(twice);
  // Only the start is compared, since the rest of the message is the backend's answer. The refusal
  // must arrive as a 409 from the clock-in itself.
  EXPECT_TRUE(twice.error().message().starts_with("clock in failed (409): ")) << twice.error().message();

  auto focus = client_->StartFocusSession(employee_.ID, *attendance, secure.SecurityMode);
  ASSERT_TRUE(focus) << focus.error().message();

  auto breakID = client_->CreateBreak(*attendance, "process_killed:chrome.exe");
  ASSERT_TRUE(breakID) << breakID.error().message();
  auto recorded = readRows(*client_, "focus_breaks?id=eq." + *breakID + "&select=reason,employee_id,platform");
  ASSERT_TRUE(recorded.is_array() && recorded.size() == 1) << recorded.dump();
  // The reason is stored as sent, with the colon and the process name after it.
  EXPECT_EQ(recorded[0]["reason"], "process_killed:chrome.exe");
  // CreateBreak was given only the attendance id and the reason, yet the row must name the
  // employee.
  EXPECT_EQ(recorded[0]["employee_id"], employee_.ID);
  EXPECT_EQ(recorded[0]["platform"], "windows");

  auto running = client_->GetActiveFocusSession(employee_.ID);
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_TRUE(running->has_value());
  EXPECT_EQ((*running)->ID, *focus);
  // Ties the focus session to this clock-in, not merely to the employee.
  EXPECT_EQ((*running)->AttendanceSessionID, *attendance);
  EXPECT_EQ((*running)->SecurityMode, "secure");
  EXPECT_EQ((*running)->Platform, "windows");
  EXPECT_FALSE((*running)->EndedAt.has_value());

  ASSERT_TRUE(client_->EndFocusSession(*focus, true));
  auto ended = client_->GetActiveFocusSession(employee_.ID);
  ASSERT_TRUE(ended) << ended.error().message();
  // Once ended, the session is no longer found as active, and the read still succeeds.
  EXPECT_FALSE(ended->has_value());

  // Closing the session also matters to the cases that follow: a clock-in is refused while one is
  // open.
  ASSERT_TRUE(client_->ClockOut(*attendance));
  auto after = client_->GetAttendanceStatus(*attendance);
  ASSERT_TRUE(after) << after.error().message();
  // The status is looked up by id, so a closed session can still be read, while the search for an
  // active one below finds nothing.
  EXPECT_EQ(*after, "completed");
  auto none = client_->GetActiveAttendance(employee_.ID);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // Clocking out is not repeatable: the second call on the same session is refused with a 400 and
  // must not pass as a success.
  auto again = client_->ClockOut(*attendance);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("clock out failed (400): ")) << again.error().message();
}

TEST_F(DevBackend, AdministratorReleasesTheSession) {
  const auto focus = locationWithMode("focus");
  ASSERT_FALSE(focus.ID.empty());
  auto attendance = client_->ClockIn(employee_.ID, focus.ID, true, focus.SecurityMode);
  ASSERT_TRUE(attendance) << attendance.error().message();
  // A focus session is started so that the release has two things to end, the attendance and the
  // focus session that runs under it.
  auto running = client_->StartFocusSession(employee_.ID, *attendance, focus.SecurityMode);
  ASSERT_TRUE(running) << running.error().message();

  // The release comes from outside the client, as an administrator's would, so the agent can learn
  // of it only by reading.
  auto released = devbackendTool(std::string("release ") + Email);
  ASSERT_EQ(released.status, 0) << released.out;
  // The tool's output must name this attendance session, which shows that it released the one
  // opened here.
  EXPECT_NE(released.out.find(*attendance), std::string::npos) << released.out;

  auto status = client_->GetAttendanceStatus(*attendance);
  ASSERT_TRUE(status) << status.error().message();
  // Distinct from the "completed" of an ordinary clock-out, so the agent can tell the two endings
  // apart.
  EXPECT_EQ(*status, "released");
  auto active = client_->GetActiveAttendance(employee_.ID);
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_FALSE(active->has_value());
  auto focusNow = client_->GetActiveFocusSession(employee_.ID);
  ASSERT_TRUE(focusNow) << focusNow.error().message();
  EXPECT_FALSE(focusNow->has_value()) << "the release ends the running focus session";

  // Nothing left to release.
  EXPECT_NE(devbackendTool(std::string("release ") + Email).status, 0);
}

// The evidence the agent sends: the heartbeat of its own active session, and events that the
// employee can add but not read back (so the insert asks for no rows in the answer).
TEST_F(DevBackend, HeartbeatAndAgentEventsOfTheOwnSession) {
  const auto secure = locationWithMode("secure");
  ASSERT_FALSE(secure.ID.empty());
  auto attendance = client_->ClockIn(employee_.ID, secure.ID, true, secure.SecurityMode);
  ASSERT_TRUE(attendance) << attendance.error().message();

  // The session is named explicitly and must be the employee's own active one: the same call is
  // refused for an unknown id and again after the clock-out.
  auto beat = client_->SendHeartbeat({.AttendanceSessionID = *attendance,
                                      .AgentVersion = "1.0.0",
                                      .Mode = "secure",
                                      .HostsOK = true,
                                      .PoliciesOK = true});
  EXPECT_TRUE(beat) << beat.error().message();
  // HostsOK and PoliciesOK are left at their defaults. The id is well formed but names no session
  // of this employee, and the answer is a 403.
  auto stranger = client_->SendHeartbeat(
      {.AttendanceSessionID = "00000000-0000-4000-8000-000000000000", .AgentVersion = "1.0.0", .Mode = "secure"});
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().message().starts_with("agent heartbeat failed (403): ")) << stranger.error().message();

  // The sender chooses the event's ID. That is what lets a resend be recognised as the same event,
  // so an event that is sent again must keep its ID.
  const tavrin::sync::AgentEvent restored{.ID = "6f1c1a52-0c55-4a8e-9d36-2f7e4a1b9c01",
                                          .AttendanceSessionID = *attendance,
                                          .Kind = "hosts_restored",
                                          .Detail = "2",
                                          .OccurredAt = common::nowRFC3339UTC()};
  auto sent = client_->RecordAgentEvent(restored);
  EXPECT_TRUE(sent) << sent.error().message();
  // Sends the identical record again, as after a lost answer. It must be accepted, or an event
  // already stored would look like a failure to the sender.
  auto resent = client_->RecordAgentEvent(restored);
  EXPECT_TRUE(resent) << "a resend is taken: " << resent.error().message();
  auto clockedOut = restored;
  clockedOut.ID = "6f1c1a52-0c55-4a8e-9d36-2f7e4a1b9c02";
  // An event may come without a session, for instance when the agent starts before any clock-in.
  // It gets an ID of its own so that it is not taken for a resend.
  clockedOut.AttendanceSessionID.clear();
  clockedOut.Kind = "agent_started";
  EXPECT_TRUE(client_->RecordAgentEvent(clockedOut));
  auto unknown = restored;
  // With a fresh ID the event cannot pass as a resend, so the refusal must come from the kind,
  // which the schema does not know.
  unknown.ID = "6f1c1a52-0c55-4a8e-9d36-2f7e4a1b9c03";
  unknown.Kind = "hosts_wiped";
  auto refused = client_->RecordAgentEvent(unknown);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("record agent event failed (400): ")) << refused.error().message();
  EXPECT_TRUE(readRows(*client_, "agent_events?select=id").empty()) << "an employee reads no events";

  ASSERT_TRUE(client_->ClockOut(*attendance));
  // The same session id was accepted before the clock-out, so only the closing can account for the
  // refusal.
  auto late = client_->SendHeartbeat({.AttendanceSessionID = *attendance, .AgentVersion = "1.0.0", .Mode = "secure"});
  EXPECT_FALSE(late) << "no heartbeat for a closed session";
}

TEST_F(DevBackend, ExpiredAccessTokenIsRefreshedOnce) {
  // An expiry of -60 seconds makes a correctly signed token that ran out a minute ago, so there is
  // no need to wait for a real one to expire.
  auto minted = devbackendTool(std::string("token ") + Email + " --expires-in -60");
  ASSERT_EQ(minted.status, 0) << minted.out;
  // The tool ends its output with a line break, which must not end up in the Authorization header.
  const std::string expired = trimmed(minted.out);

  // GetUser uses the token it is given and does not refresh, so the 401 shows directly and proves
  // that the token really is expired.
  auto user = service_->GetUser(expired);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), "get user failed: 401");

  // Without a refresher the 401 reaches the operation.
  auto bare = newClient(expired, false);
  auto refused = bare->GetLocations(employee_.BusinessID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("get locations failed (401): ")) << refused.error().message();

  // With one, the client refreshes, keeps the new token and the store holds the new pair.
  const std::string oldRefresh = service_->GetStoredRefreshToken();
  // The client starts with the expired access token, while the store still holds the valid refresh
  // token from SetUp. The first 401 therefore leads to a refresh that can succeed.
  auto client = newClient(expired, true);
  auto locations = client->GetLocations(employee_.BusinessID);
  ASSERT_TRUE(locations) << locations.error().message();
  EXPECT_FALSE(locations->empty());
  EXPECT_NE(client->accessToken(), expired);
  // Client and store must agree after the refresh, or a client built later from the store would
  // start with another token.
  EXPECT_EQ(client->accessToken(), service_->GetStoredToken());
  EXPECT_NE(service_->GetStoredRefreshToken(), oldRefresh);
  // The new token is tried on the auth service too, and must still belong to the same user.
  auto fresh = service_->GetUser(client->accessToken());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->ID, user_.ID);

  // Refresh tokens are single use: the one just spent is refused.
  ASSERT_TRUE(service_->StoreTokens(expired, oldRefresh));
  auto reused = service_->RefreshAuth();
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().message().starts_with("refresh failed (400): ")) << reused.error().message();
}

TEST_F(DevBackend, ChangedPasswordSignsIn) {
  ASSERT_TRUE(service_->ChangePassword(tokens_.AccessToken, "tavrin-demo-changed"));
  // These checks do not stop the case when they fail, so the line that restores the password is
  // still reached.
  EXPECT_TRUE(service_->signInWithPassword(Email, "tavrin-demo-changed"));
  EXPECT_FALSE(service_->signInWithPassword(Email, Password));
  // The access token from before the change still has to work here. Restoring the password is
  // needed for the sign-in of later cases and later runs.
  ASSERT_TRUE(service_->ChangePassword(tokens_.AccessToken, Password));
  EXPECT_TRUE(service_->signInWithPassword(Email, Password));

  auto refused = service_->ChangePassword("not-a-token", "whatever-1");
  ASSERT_FALSE(refused);
  // Only the prefix is fixed; what follows it is the cause as reported.
  EXPECT_TRUE(refused.error().message().starts_with("failed to change password: ")) << refused.error().message();
}

}  // namespace
