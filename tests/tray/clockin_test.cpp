/*
 * Runs tray::clockInFlow against a backend double while the test plays the browser page, sending
 * HTTP probes to the flow's loopback server. The fixture's start() launches the flow on its own
 * thread and takes the port and token from the recorded browser command; post() and probe() use
 * them, and finish() waits for the flow to end. Results are read from four places: the probe
 * replies, the requests the double recorded, the commands given to the runner, and the log.
 * Changes to env_ belong before start(), because the flow's thread reads it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "localweb/server.h"
#include "notify/notify.h"
#include "platform/http_client.h"
#include "resources/clockin_html.h"
#include "support/backend_double.h"
#include "support/http_probe.h"
#include "support/support.h"
#include "tray/clockin.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using testsupport::CannedResponse;
using testsupport::probe;
using testsupport::ProbeReply;

// The content type expected on the plain-text refusals (400, 403, 405). The clock-in route's JSON
// answers are expected to carry no content type at all, so the two kinds can be told apart.
constexpr const char* Plain = "text/plain; charset=utf-8";

// Sorted by name, as the backend orders them; missing and null members read as empty.
constexpr const char* Locations = R"([
  {"id":"loc-plain","name":"A <Plain> & Co","address":"1 Road","is_remote":false,"security_mode":"","extra":1},
  {"id":"loc-secure","name":"B Vault","address":null,"is_remote":true,"security_mode":"secure"},
  {"id":"loc-focus","name":"C Studio","is_remote":false,"security_mode":"focus"},
  {"id":"loc-odd","name":"D Odd","address":"x","security_mode":"Focus"}])";

// The flow against the backend double, on a free port; the browser and the toasts go to a
// recording runner, and the opened address tells the test the port and the token.
class ClockIn : public ::testing::Test {
 protected:
  // The initialiser of client_ calls backend_.baseUrl(), which works only because backend_ is
  // declared before client_. The env_ pointers refer to members of this fixture, so the flow must
  // end before the fixture goes.
  ClockIn()
      : client_("access-1", {.backend = {backend_.baseUrl(), "test-key"},
                             .http = std::shared_ptr<platform::HttpClient>(platform::newHttpClient(10s))}) {
    cfg_.update([](config::Values& v) {
      v.EmployeeID = "emp-1";
      v.BusinessID = "biz-1";
    });
    env_.cfg = &cfg_;
    env_.client = &client_;
    env_.runner = &runner_;
    // Port 0 lets the system choose a free port, so runs side by side do not collide; start()
    // reads the real number from the opened address.
    env_.port = 0;
    // Longer than the 60 s that finish() waits, so a flow that fails to close after a success
    // shows up as a failure instead of ending by its limit.
    env_.limit = 120s;
    // Short, so that finish() returns soon after a success. Tests that need the server to go on
    // answering after a success raise it to 5 s.
    env_.closeDelay = 50ms;
    // The clock-in happens off the test's thread, so told_ is filled under the lock that
    // toldClockIns() takes as well.
    env_.clockedIn = [this](const std::string& id, const common::Mode& mode) {
      std::lock_guard lock(toldMu_);
      told_.emplace_back(id, mode);
    };
    // These are the standing answers. An answer added with enqueue() is used up by one request to
    // its route, after which the standing one applies again; the failure and delay tests rely on
    // that.
    backend_.route("GET", "/rest/v1/locations", CannedResponse::json(200, Locations));
    backend_.route("POST", "/rest/v1/rpc/clock_in", CannedResponse::json(200, R"("att-1")"));
    backend_.route("PATCH", "/rest/v1/attendance_sessions", CannedResponse::json(204, ""));
    backend_.route("POST", "/rest/v1/focus_sessions", CannedResponse::json(201, R"([{"id":"fs-1"}])"));
  }
  // A test that stopped at a failed ASSERT may leave its flow running while it still uses the
  // members, so this waits for it, up to env_.limit. After finish() the future is no longer valid
  // and there is nothing to wait for.
  ~ClockIn() override {
    if (flow_.valid()) flow_.wait();
  }

  // Toasts and browser launches land in the same runner, so the program name separates them.
  std::vector<platform::Command> browsers() const {
    std::vector<platform::Command> out;
    for (const auto& c : runner_.commands())
      if (c.program == "rundll32") out.push_back(c);
    return out;
  }
  // Builds the command that notify would run for this text and counts identical ones, so a single
  // changed character in the title or body gives 0.
  size_t toasts(const std::string& title, const std::string& body) const {
    auto want = notify::toastCommand(title, body);
    auto cmds = runner_.commands();
    return std::count_if(cmds.begin(), cmds.end(), [&](const platform::Command& c) {
      return c.program == want.program && c.args == want.args && c.hideWindow == want.hideWindow;
    });
  }
  size_t clockedInToasts() const {
    return toasts("Clocked In", "Your work session has started. Have a productive day!");
  }
  // Compares the path without its query, so the locations reads match whatever their filter; the
  // target member keeps the full text for tests that check the query.
  std::vector<testsupport::RecordedRequest> sent(const std::string& method, const std::string& path) const {
    std::vector<testsupport::RecordedRequest> out;
    for (const auto& r : backend_.requests())
      if (r.method == method && r.path() == path) out.push_back(r);
    return out;
  }
  // The clock-ins the flow told of: the attendance id and the mode.
  std::vector<std::pair<std::string, std::string>> toldClockIns() {
    std::lock_guard lock(toldMu_);
    return told_;
  }
  // Matches a whole message, not a part of one.
  bool logged(const std::string& message) const {
    auto msgs = logs_.messages();
    return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
  }

  // Starts a flow and learns its address from the browser it opens.
  void start() {
    // One fixture may start several flows, and the runner keeps the earlier commands, so a new
    // browser launch is recognised by the count growing past this value.
    const size_t before = browsers().size();
    // The async policy forces a separate thread; a deferred task would not run while the loop
    // below merely polls. The previous flow must have been finished first, because assigning over
    // an unfinished async future blocks until it ends.
    flow_ = std::async(std::launch::async, [this] { tray::clockInFlow(env_, stop_.token()); });
    // Polls for at most 2000 times 10 ms, about 20 s, and the assertion below then reports a
    // browser that did not open.
    for (int i = 0; i < 2000 && browsers().size() == before; ++i) std::this_thread::sleep_for(10ms);
    auto opened = browsers();
    ASSERT_EQ(opened.size(), before + 1);
    const auto& cmd = opened.back();
    EXPECT_FALSE(cmd.hideWindow);
    ASSERT_EQ(cmd.args.size(), 2u);
    EXPECT_EQ(cmd.args[0], "url.dll,FileProtocolHandler");
    const std::string url = cmd.args[1];
    const std::string head = "http://127.0.0.1:";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(url.rfind(head, 0), 0u) << url;
    auto slash = url.find('/', head.size());
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(head.size(), slash - head.size())));
    const std::string rest = url.substr(slash);
    ASSERT_EQ(rest.rfind("/clock-in?t=", 0), 0u) << url;
    // 12 is the length of "/clock-in?t=", so this keeps just the token.
    token_ = rest.substr(12);
  }

  ProbeReply post(const std::string& body, testsupport::ProbeHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return probe(port_, "POST", "/api/clock-in?t=" + token_, headers, body);
  }
  // Scheme, host and port with no trailing slash, as a browser sends it; the guard compares the
  // text exactly.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Asks without waiting. Call it only between start() and finish(), since finish() uses up the
  // future and waiting on an invalid one is undefined.
  bool running() { return flow_.wait_for(0ms) == std::future_status::timeout; }
  void finish() {
    ASSERT_EQ(flow_.wait_for(60s), std::future_status::ready);
    // Rethrows an exception that escaped the flow, so it fails the test, and leaves the future
    // invalid for the destructor's check.
    flow_.get();
  }
  // A flow left open would run to its limit.
  void endBySuccess() {
    EXPECT_EQ(post(R"({"location_id":"loc-plain"})").status, 200);
    finish();
  }

  // The order of the members matters: the client needs the backend's address when it is built, and
  // destruction in reverse order removes flow_ before the objects the flow works with.
  testsupport::BackendDouble backend_;
  tavrin::sync::Client client_;
  config::Config cfg_;
  testsupport::RecordingRunner runner_;
  testsupport::LogCapture logs_;
  common::StopSource stop_;
  tray::ClockInEnv env_;
  std::mutex toldMu_;  // guards told
  std::vector<std::pair<std::string, std::string>> told_;
  std::future<void> flow_;
  std::string token_;
  // Keeps its value after finish(), so a test can check that the port has stopped answering.
  std::uint16_t port_ = 0;
};

TEST_F(ClockIn, WithoutIdentifiersOnlyNotifies) {
  struct Case {
    const char* employee;
    const char* business;
  } cases[] = {{"", "biz-1"}, {"emp-1", ""}, {"", ""}};
  for (const auto& c : cases) {
    cfg_.update([&](config::Values& v) {
      v.EmployeeID = c.employee;
      v.BusinessID = c.business;
    });
    // Counts from here because the runner also holds the toasts of the earlier cases; each case
    // must add exactly one command.
    const size_t before = runner_.commands().size();
    tray::clockInFlow(env_, stop_.token());
    EXPECT_EQ(runner_.commands().size(), before + 1) << c.employee << "/" << c.business;
  }
  EXPECT_EQ(toasts("Clock In Failed", "Not logged in. Please restart Tavrin."), 3u);
  EXPECT_TRUE(browsers().empty());
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ClockIn, SecondFlowOnABusyPortNotifiesAndLeavesTheFirstAlone) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The copy shares the runner, client and settings with the first flow, so its toast is counted
  // with the fixture's own; only the port differs.
  tray::ClockInEnv second = env_;
  second.port = port_;
  tray::clockInFlow(second, stop_.token());  // returns at once
  EXPECT_EQ(toasts("Clock In", "Please close the previous clock-in window and try again."), 1u);
  EXPECT_EQ(browsers().size(), 1u) << "no second page";

  EXPECT_TRUE(running());
  EXPECT_EQ(probe(port_, "GET", "/clock-in?t=" + token_).status, 200);
  EXPECT_EQ(post(R"({"location_id":"loc-plain"})").status, 200);
  ASSERT_NO_FATAL_FAILURE(finish());
}

TEST_F(ClockIn, PageAndGuard) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(token_.size(), 32u);

  // A foreign Origin does not matter for the page itself, which needs the token alone; the two API
  // routes below refuse the same kind of header.
  auto page = probe(port_, "GET", "/clock-in?t=" + token_, {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.contentType, "text/html");
  EXPECT_EQ(page.body, resources::clockin_html());
  EXPECT_EQ(probe(port_, "POST", "/clock-in?t=" + token_).status, 200) << "any method";

  for (const std::string path : {"/clock-in", "/api/locations", "/api/clock-in"}) {
    // The token is missing, empty, one character short, one too long, or correct under the wrong
    // parameter name. With a token of 32 characters the third and fourth have 31 and 33, so
    // neither a suffix nor a prefix match is enough.
    for (const std::string& query :
         std::vector<std::string>{"", "?t=", "?t=" + token_.substr(1), "?t=" + token_ + "0", "?x=" + token_}) {
      auto r = probe(port_, "POST", path + query, {}, "{}");
      EXPECT_EQ(r.status, 403) << path << query;
      EXPECT_EQ(r.body, "forbidden\n") << path << query;
      EXPECT_EQ(r.contentType, Plain) << path << query;
    }
  }
  // Each is close to the right origin or a usual foreign one: localhost on the same port, the text
  // "null", another site, and the right origin with a slash added.
  const std::string foreign[] = {"http://localhost:" + std::to_string(port_), "null", "https://evil.example",
                                 origin() + "/"};
  for (const std::string path : {"/api/locations", "/api/clock-in"}) {
    for (const auto& o : foreign) {
      // Token and body are both good here, so only the Origin can cause the refusal.
      auto r = probe(port_, "POST", path + "?t=" + token_, {{"Origin", o}}, R"({"location_id":"loc-plain"})");
      EXPECT_EQ(r.status, 403) << path << " from " << o;
    }
  }
  EXPECT_EQ(probe(port_, "GET", "/api/locations?t=" + token_, {{"Origin", origin()}}).status, 200);
  EXPECT_EQ(probe(port_, "GET", "/other?t=" + token_).status, 404);

  EXPECT_TRUE(sent("POST", "/rest/v1/rpc/clock_in").empty()) << "no refused post reached the backend";
  EXPECT_TRUE(running());
  EXPECT_EQ(post(R"({"location_id":"loc-plain"})", {{"Origin", origin()}}).status, 200);
  ASSERT_NO_FATAL_FAILURE(finish());
  EXPECT_FALSE(testsupport::canConnect(port_)) << "the opened address no longer answers";
}

TEST_F(ClockIn, LocationsRouteRelaysTheBackendList) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    CannedResponse backendAnswer;
    int status;
    // Empty means that the answer has no Content-Type header, which differs from an empty one.
    std::optional<std::string> contentType;
    // Compared byte for byte, with the final newline. In the list case the "extra" member is
    // dropped, a null or missing address becomes "", and a missing is_remote becomes false.
    std::string body;
  } cases[] = {
      {"list, every key present, backend order", CannedResponse::json(200, Locations), 200, "application/json",
       R"([{"id":"loc-plain","name":"A <Plain> & Co","address":"1 Road","is_remote":false,"security_mode":""},)"
       R"({"id":"loc-secure","name":"B Vault","address":"","is_remote":true,"security_mode":"secure"},)"
       R"({"id":"loc-focus","name":"C Studio","address":"","is_remote":false,"security_mode":"focus"},)"
       R"({"id":"loc-odd","name":"D Odd","address":"x","is_remote":false,"security_mode":"Focus"}])"
       "\n"},
      {"empty list", CannedResponse::json(200, "[]"), 200, "application/json", "[]\n"},
      {"backend refuses", CannedResponse::json(500, "boom"), 500, std::nullopt,
       "{\"error\":\"get locations failed (500): boom\"}\n"},
  };
  for (const auto& c : cases) {
    backend_.enqueue("GET", "/rest/v1/locations", c.backendAnswer);
    auto r = probe(port_, "GET", "/api/locations?t=" + token_);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    EXPECT_EQ(r.contentType, c.contentType) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_EQ(sent("GET", "/rest/v1/locations").back().target, "/rest/v1/locations?business_id=eq.biz-1&order=name.asc");

  // The identifiers are read per request.
  cfg_.update([](config::Values& v) { v.BusinessID = "biz 2"; });
  // The loop has used up its queued answers, so the standing list replies. The space in "biz 2"
  // must arrive as %20 in the filter.
  EXPECT_EQ(probe(port_, "GET", "/api/locations?t=" + token_).status, 200);
  EXPECT_EQ(sent("GET", "/rest/v1/locations").back().target,
            "/rest/v1/locations?business_id=eq.biz%202&order=name.asc");
  EXPECT_TRUE(running());
  ASSERT_NO_FATAL_FAILURE(endBySuccess());
}

TEST_F(ClockIn, RefusedPostsRecordNothingAndKeepTheFlowOpen) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "GET", "", 405, "method not allowed\n"},
      {"PUT", "PUT", R"({"location_id":"loc-plain"})", 405, "method not allowed\n"},
      {"not JSON", "POST", "location_id=loc-plain", 400, "bad request\n"},
      {"not an object", "POST", R"(["loc-plain"])", 400, "bad request\n"},
      {"id not text", "POST", R"({"location_id":5})", 400, "bad request\n"},
      {"unknown location", "POST", R"({"location_id":"loc-elsewhere","mode":"secure"})", 400, "bad request\n"},
      {"no location", "POST", R"({"mode":"none"})", 400, "bad request\n"},
  };
  for (const auto& c : cases) {
    // Uses probe() directly because post() fixes the method.
    auto r = probe(port_, c.method, "/api/clock-in?t=" + token_, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    EXPECT_EQ(r.contentType, Plain) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }

  // Every clock-in post looks its location up in the backend first, so a failed read must stop it
  // before anything is recorded. The backend's 503 reaches the page as a 500 with the cause in the
  // text.
  backend_.enqueue("GET", "/rest/v1/locations", CannedResponse::json(503, "down"));
  auto r = post(R"({"location_id":"loc-plain"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Clock in failed: get locations failed (503): down\"}\n");

  EXPECT_TRUE(sent("POST", "/rest/v1/rpc/clock_in").empty());
  EXPECT_TRUE(sent("PATCH", "/rest/v1/attendance_sessions").empty());
  EXPECT_EQ(clockedInToasts(), 0u);
  EXPECT_TRUE(running());
  ASSERT_NO_FATAL_FAILURE(endBySuccess());
}

TEST_F(ClockIn, ModeComesFromTheBackendListNeverFromThePost) {
  struct Case {
    const char* location;
    const char* posted;  // the body's mode, or nothing
    std::string mode;
    // True for exactly "secure" and "focus". "Focus" with a capital is passed on and recorded as
    // it stands but starts no session.
    bool focusSession;
  } cases[] = {
      {"loc-plain", "secure", "none", false},
      {"loc-secure", "none", "secure", true},
      {"loc-focus", nullptr, "focus", true},
      {"loc-odd", "focus", "Focus", false},  // modes compare exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Recorded requests are cleared so that each case can expect exactly one clock-in and one
    // label; toasts cannot be cleared here and are compared with a count taken before.
    backend_.clearRequests();
    const size_t toastsBefore = clockedInToasts();
    ASSERT_NO_FATAL_FAILURE(start());

    nlohmann::json body = {{"location_id", c.location}};
    if (c.posted) body["mode"] = c.posted;
    auto r = post(body.dump());
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.contentType, std::nullopt);
    EXPECT_EQ(r.body, "{\"mode\":\"" + c.mode + "\",\"status\":\"ok\"}\n");
    // Waiting for the end of the flow first means that the label, focus session, log line and
    // toast are all settled before they are checked.
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_FALSE(testsupport::canConnect(port_));

    auto clockIns = sent("POST", "/rest/v1/rpc/clock_in");
    ASSERT_EQ(clockIns.size(), 1u);
    // The whole body is compared, so an added member fails too. p_is_remote is true and p_method
    // is "remote" for every location, even those whose own is_remote is false.
    EXPECT_EQ(
        nlohmann::json::parse(clockIns[0].body),
        (nlohmann::json{
            {"p_employee_id", "emp-1"}, {"p_is_remote", true}, {"p_location_id", c.location}, {"p_method", "remote"}}));
    auto labels = sent("PATCH", "/rest/v1/attendance_sessions");
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(labels[0].body)["security_mode"], c.mode);

    auto focus = sent("POST", "/rest/v1/focus_sessions");
    ASSERT_EQ(focus.size(), c.focusSession ? 1u : 0u);
    if (c.focusSession) {
      auto fb = nlohmann::json::parse(focus[0].body);
      EXPECT_EQ(fb["security_mode"], c.mode);
      EXPECT_EQ(fb["employee_id"], "emp-1");
      EXPECT_EQ(fb["attendance_session_id"], "att-1");
    }
    EXPECT_TRUE(logged("Clocked in: attendance=att-1 location=" + std::string(c.location) + " mode=" + c.mode));
    EXPECT_EQ(clockedInToasts(), toastsBefore + 1);
    ASSERT_FALSE(toldClockIns().empty());
    EXPECT_EQ(toldClockIns().back(), std::pair(std::string("att-1"), c.mode));
  }
  auto msgs = logs_.messages();
  // Two of the four cases, loc-secure and loc-focus, start a session, and both get the id fs-1
  // from the standing answer.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Focus session started: fs-1"), 2);
}

TEST_F(ClockIn, FailedFocusSessionIsAWarningAndTheClockInStands) {
  // Fails the one focus session this test starts, by which time the clock-in is already recorded;
  // the page must still get 200 and the employee the toast.
  backend_.enqueue("POST", "/rest/v1/focus_sessions", CannedResponse::json(500, "no table"));
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = post(R"({"location_id":"loc-secure","mode":"secure"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"mode\":\"secure\",\"status\":\"ok\"}\n");
  ASSERT_NO_FATAL_FAILURE(finish());
  EXPECT_TRUE(logged("Warning: failed to start focus session: start focus session failed (500): no table"));
  EXPECT_EQ(clockedInToasts(), 1u);
}

TEST_F(ClockIn, FailedClockInLeavesTheServerUpForAnotherTry) {
  // Only the first attempt fails; the standing answer serves the second, sent to the same port
  // with the same token.
  backend_.enqueue("POST", "/rest/v1/rpc/clock_in", CannedResponse::json(500, "db down"));
  ASSERT_NO_FATAL_FAILURE(start());
  auto failed = post(R"({"location_id":"loc-focus"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.contentType, std::nullopt);
  EXPECT_EQ(failed.body, "{\"error\":\"Clock in failed: clock in failed (500): db down\"}\n");
  EXPECT_EQ(clockedInToasts(), 0u);
  EXPECT_TRUE(sent("POST", "/rest/v1/focus_sessions").empty());
  EXPECT_TRUE(running());

  EXPECT_EQ(post(R"({"location_id":"loc-focus"})").status, 200);
  ASSERT_NO_FATAL_FAILURE(finish());
  // Both attempts reached the backend, so a failure must give the token back for another try,
  // while toast and callback come once.
  EXPECT_EQ(sent("POST", "/rest/v1/rpc/clock_in").size(), 2u);
  EXPECT_EQ(clockedInToasts(), 1u);
  EXPECT_EQ(toldClockIns().size(), 1u);  // the refused one is not told
}

TEST_F(ClockIn, TwoPostsAtOnceClockInOnce) {
  env_.closeDelay = 5s;  // both answers come before the close
  // The first clock-in is still with the backend when the second post is ready for its own.
  CannedResponse slow = CannedResponse::json(200, R"("att-1")");
  // The delay holds the first clock-in open long enough for the other post to finish its locations
  // read and reach the point where one of them must lose.
  slow.delay = 3s;
  backend_.enqueue("POST", "/rest/v1/rpc/clock_in", slow);
  ASSERT_NO_FATAL_FAILURE(start());
  ProbeReply first, second;
  std::thread a([&] { first = post(R"({"location_id":"loc-plain"})"); });
  std::thread b([&] { second = post(R"({"location_id":"loc-secure"})"); });
  a.join();
  b.join();
  // Either thread may win, so the test counts the successes as 0 or 1 each and then examines
  // whichever reply is not the 200.
  ASSERT_EQ((first.status == 200) + (second.status == 200), 1) << first.status << " " << second.status;
  const ProbeReply& other = first.status == 200 ? second : first;
  EXPECT_EQ(other.status, 403) << other.error;
  EXPECT_EQ(other.body, "forbidden\n");
  ASSERT_NO_FATAL_FAILURE(finish());
  EXPECT_EQ(sent("POST", "/rest/v1/rpc/clock_in").size(), 1u);
  EXPECT_EQ(clockedInToasts(), 1u);
  EXPECT_FALSE(testsupport::canConnect(port_));
}

// The success's answer is still on its way: the page is served, but its token clocks nobody in,
// neither a post replayed nor one that was reading the locations when the first succeeded.
TEST_F(ClockIn, AfterTheFirstSuccessTheTokenClocksNobodyInAgain) {
  // Must outlast the 2 s delay of the slow list, or the server would close before the late post
  // gets its refusal.
  env_.closeDelay = 5s;
  CannedResponse slowList = CannedResponse::json(200, Locations);
  slowList.delay = 2s;
  backend_.enqueue("GET", "/rest/v1/locations", slowList);
  ASSERT_NO_FATAL_FAILURE(start());
  auto underWay = std::async(std::launch::async, [this] { return post(R"({"location_id":"loc-secure"})"); });
  // The slow answer goes to the first locations read to arrive. Without this wait the post below
  // could take it, and the two posts would swap roles.
  ASSERT_TRUE(backend_.waitForRequests(1)) << "its locations read reached the backend";
  const std::string body = R"({"location_id":"loc-plain"})";
  // Sent while the earlier post still waits for its list; this one gets the standing list at once
  // and so succeeds first.
  ASSERT_EQ(post(body).status, 200);

  struct Case {
    const char* name;
    std::string method, path, body;
  } refused[] = {
      {"the post replayed", "POST", "/api/clock-in", body},
      {"another location", "POST", "/api/clock-in", R"({"location_id":"loc-focus"})"},
      {"the locations", "GET", "/api/locations", ""},
  };
  for (const auto& c : refused) {
    // Token and Origin are both the right ones, so these refusals can come only from the success
    // before them.
    auto r = probe(port_, c.method, c.path + "?t=" + token_, {{"Origin", origin()}}, c.body);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "forbidden\n") << c.name;
  }
  EXPECT_EQ(probe(port_, "GET", "/clock-in?t=" + token_).status, 200) << "the page itself is still served";
  auto late = underWay.get();
  // This post passed the token check before the success, so the flow has to check again after
  // reading the locations, just before it clocks in.
  EXPECT_EQ(late.status, 403) << late.error;
  ASSERT_NO_FATAL_FAILURE(finish());

  auto clockIns = sent("POST", "/rest/v1/rpc/clock_in");
  ASSERT_EQ(clockIns.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(clockIns[0].body)["p_location_id"], "loc-plain");
  // The late post named loc-secure, which would have started a focus session, so an empty list
  // also shows that it did nothing.
  EXPECT_TRUE(sent("POST", "/rest/v1/focus_sessions").empty());
  EXPECT_EQ(clockedInToasts(), 1u);
}

// The agent quits while the page waits: the flow closes at once, whatever its limit.
TEST_F(ClockIn, StopClosesTheFlowAtOnce) {
  // Far beyond the 60 s that finish() allows, so only the stop request can end the flow in time.
  env_.limit = std::chrono::minutes(10);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(probe(port_, "GET", "/clock-in?t=" + token_).status, 200);
  stop_.requestStop();
  ASSERT_NO_FATAL_FAILURE(finish());
  EXPECT_FALSE(testsupport::canConnect(port_));
  EXPECT_EQ(runner_.commands().size(), 1u) << "the browser only, no notification";
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ClockIn, TimeOutClosesQuietly) {
  // The flow may be over before start() has seen the browser open. That does no harm, because the
  // recorded command remains and this test sends no probe.
  env_.limit = 300ms;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(finish());
  EXPECT_EQ(runner_.commands().size(), 1u) << "the browser only, no notification";
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_FALSE(testsupport::canConnect(port_));
}

// The agent quits while a clock-in is with the backend: the flow ends only once that clock-in has
// done all it does, so nothing it uses is freed under it and the clock-in is not lost.
TEST_F(ClockIn, ClosingWaitsForAClockInInProgress) {
  env_.limit = std::chrono::minutes(10);
  CannedResponse slow = CannedResponse::json(200, R"("att-slow")");
  // Keeps the clock-in with the backend while the stop request arrives.
  slow.delay = 2s;
  backend_.enqueue("POST", "/rest/v1/rpc/clock_in", slow);
  ASSERT_NO_FATAL_FAILURE(start());
  auto held = std::async(std::launch::async, [this] { return post(R"({"location_id":"loc-plain"})"); });
  // The first request is the locations read and the second the clock-in itself, so from here on
  // the stop falls in the middle of the clock-in.
  ASSERT_TRUE(backend_.waitForRequests(2)) << "its locations and its clock-in reached the backend";
  EXPECT_EQ(post(R"({"location_id":"loc-plain"})").status, 403) << "one clock-in at a time";
  stop_.requestStop();
  ASSERT_NO_FATAL_FAILURE(finish());
  // The id att-slow comes only from the delayed answer, so this line proves that the flow waited
  // for it and carried on to the end.
  EXPECT_TRUE(logged("Clocked in: attendance=att-slow location=loc-plain mode=none"));
  EXPECT_EQ(clockedInToasts(), 1u);
  EXPECT_EQ(toldClockIns().size(), 1u);
  // Closing and answering may race, so both outcomes are accepted; 0 is the status of a probe that
  // got no answer.
  const int status = held.get().status;
  EXPECT_TRUE(status == 200 || status == 0) << "answered, or its connection closed: " << status;
}

}  // namespace
