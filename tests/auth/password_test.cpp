#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "auth/auth.h"
#include "auth/password.h"
#include "localweb/server.h"
#include "platform/credstore.h"
#include "platform/http_client.h"
#include "resources/change_password_html.h"
#include "support/backend_double.h"
#include "support/http_probe.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using testsupport::probe;
using testsupport::ProbeReply;

// Content type of the plain refusals (400, 403 and 405). The JSON answers of the change route are
// expected to carry none, hence std::nullopt in their cases.
constexpr const char* Plain = "text/plain; charset=utf-8";
constexpr const char* Email = "ann@example.com";
// Also the text searched for in the captured log, so it must not be something an ordinary message
// would contain.
constexpr const char* OldPassword = "old-password";

// The flow's address, learnt from the browser command it gave.
struct Opened {
  // Zero until opened() has parsed an address, so nothing can be probed before start() has
  // succeeded.
  std::uint16_t port = 0;
  std::string token;
};

// Waits for the n-th browser command and reads the port and token out of its address.
void opened(const testsupport::RecordingRunner& runner, size_t n, Opened& out) {
  // Polls for about 20 seconds (2000 times 10 ms), since the command comes from the flow's thread.
  // Running out of time is not reported here; the size check below fails instead, as it does when
  // more than n commands were given.
  for (int i = 0; i < 2000 && runner.commands().size() < n; ++i) std::this_thread::sleep_for(10ms);
  auto cmds = runner.commands();
  // A failed ASSERT returns from this function alone. That is why the result goes through `out`,
  // and why start() and its callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(cmds.size(), n);
  ASSERT_EQ(cmds.back().args.size(), 2u);
  const std::string url = cmds.back().args[1];
  const std::string head = "http://127.0.0.1:";
  // rfind with position 0 can match only at the very start, which makes it a starts-with test.
  ASSERT_EQ(url.rfind(head, 0), 0u) << url;
  auto slash = url.find('/', head.size());
  ASSERT_NE(slash, std::string::npos) << url;
  out.port = static_cast<std::uint16_t>(std::stoi(url.substr(head.size(), slash - head.size())));
  const std::string rest = url.substr(slash);
  const std::string page = "/change-password?t=";
  ASSERT_EQ(rest.rfind(page, 0), 0u) << url;
  out.token = rest.substr(page.size());
}

// A change-password flow on a free port, with the real auth calls against the backend double.
// The signed-in user's tokens are in the credential store, as the tray would have them, and the
// session renews its access token the way the REST client does: through the stored refresh token.
class ChangePassword : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so service_ already points at the double. EXPECT is used
  // because a fatal assertion cannot return from a constructor.
  ChangePassword() {
    backend_.enableAuth("anon-key");
    backend_.addAccount(Email, OldPassword, "user-ann");
    issued_ = backend_.issueTokens(Email);
    sessionToken_ = issued_.accessToken;
    EXPECT_TRUE(service_->StoreTokens(issued_.accessToken, issued_.refreshToken));
    // Takes the product's settings and changes what tests cannot live with: port 0 lets the system
    // choose a free port, and the short signal delay ends a successful flow quickly.
    env_ = auth::ChangePasswordEnv::system(service_, runner_);
    env_.port = 0;
    env_.limit = 120s;
    env_.signalDelay = 50ms;
  }
  ~ChangePassword() override {
    // After finish() the future is no longer valid and nothing is left to wait for. A test that
    // broke off early waits here until the flow ends, so that the flow is not still using the
    // stored tokens when they are cleared.
    if (flow_.valid()) flow_.wait();
    // The credential store belongs to the system and outlives the test, so tokens left in it would
    // reach the next one.
    service_->ClearTokens();
  }

  void start() {
    // The flow blocks until it ends, so it needs a thread of its own. Without launch::async the
    // call could be deferred until someone waits for it, and no browser command would ever come.
    flow_ = std::async(std::launch::async, [this] { return auth::ChangePasswordFlow(session_, env_, stop_.token()); });
    ASSERT_NO_FATAL_FAILURE(opened(runner_, 1, at_));
  }
  // What the REST client does when the backend refuses its token. With `raceRenewal_`, another
  // task renews the session first and spends the refresh token that this renewal would use.
  common::Result<std::string> renewSession() {
    // Made before the lock is taken, so that a slow backend does not hold up currentToken() on
    // another task.
    auto tokens = service_->RefreshAuth();
    if (!tokens) return common::fail(tokens.error());
    std::lock_guard lock(mu_);
    sessionToken_ = tokens->AccessToken;
    // The new token is already in place when the failure is returned, which is how a lost race
    // looks to the caller. The flow can still succeed by asking for the current token again.
    if (raceRenewal_) return common::fail("refresh failed (400): refresh token already used");
    return sessionToken_;
  }
  std::string currentToken() {
    // The returned copy is made while the lock is held, so a renewal cannot change the string
    // halfway through.
    std::lock_guard lock(mu_);
    return sessionToken_;
  }

  // Uses the port and token in at_, so start() must come first. The headers are taken by value
  // because the content type is added to them.
  ProbeReply post(const std::string& body, testsupport::ProbeHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return probe(at_.port, "POST", "/api/change-password?t=" + at_.token, headers, body);
  }
  static std::string change(const std::string& current, const std::string& next) {
    return nlohmann::json{{"current_password", current}, {"new_password", next}}.dump();
  }
  // An origin the change route accepts. The same port under the name localhost is refused,
  // although it leads to the same machine.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(at_.port); }

  common::Result<void> finish() {
    // The 60 seconds only turn a hang into a reported failure; get() still blocks until the flow
    // ends. Since get() also empties the future, a test may call this once.
    EXPECT_EQ(flow_.wait_for(60s), std::future_status::ready);
    return flow_.get();
  }
  size_t requests(const std::string& method, const std::string& path) const {
    // One snapshot, so that begin and end belong to the same list while the flow's tasks may still
    // add requests.
    auto all = backend_.requests();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.method == method && r.path() == path; }));
  }

  // Stays ahead of service_, whose initialiser asks it for the base URL; members are initialised
  // in the order of declaration.
  testsupport::BackendDouble backend_;
  // Pointed at the double, with the system's credential store (the Credential Manager under Wine).
  std::shared_ptr<const auth::Service> service_ =
      std::make_shared<const auth::Service>(auth::Options{.backend = {backend_.baseUrl(), "anon-key"},
                                                          .http = platform::newHttpClient(20s),
                                                          .store = &platform::systemCredentialStore()});
  testsupport::BackendDouble::IssuedTokens issued_;
  std::mutex mu_;  // guards sessionToken_ and raceRenewal_, read and renewed on the server's tasks
  std::string sessionToken_;
  bool raceRenewal_ = false;
  // Both callbacks hold `this` and run on the server's tasks, so whatever they touch must be
  // guarded by mu_ or stay unchanged.
  auth::SessionAccess session_{.current = [this] { return currentToken(); },
                               .refresh = [this] { return renewSession(); }};
  // env_ keeps a pointer to this runner, so it has to outlive the flow.
  testsupport::RecordingRunner runner_;
  testsupport::LogCapture logs_;
  // Ends a flow that neither succeeds nor reaches its limit; its result is then the error
  // "stopped".
  common::StopSource stop_;
  auth::ChangePasswordEnv env_;
  // Declared after the members its thread uses. It is therefore destroyed before them, and the
  // destructor of a future from std::async waits for the thread.
  std::future<common::Result<void>> flow_;
  Opened at_;
};

// The fixture replaces port, limit and delay, so the other tests would not notice a change to
// these values.
TEST(ChangePasswordEnv, ProductValues) {
  testsupport::RecordingRunner browser;
  auto env = auth::ChangePasswordEnv::system(std::make_shared<const auth::Service>(auth::Options::system()), browser);
  EXPECT_EQ(env.port, 17328);
  EXPECT_EQ(env.limit, std::chrono::minutes(5));
  EXPECT_EQ(env.signalDelay, 1s);
  EXPECT_EQ(env.runner, &browser);
}

TEST_F(ChangePassword, OpensThePageAndGuardsItsRoutes) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto cmd = runner_.commands()[0];
  EXPECT_EQ(cmd.program, "rundll32");
  EXPECT_EQ(cmd.args[0], "url.dll,FileProtocolHandler");
  EXPECT_EQ(at_.token.size(), 32u);
  EXPECT_EQ(at_.token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The token alone guards the page: a foreign origin and another method still get it, while an
  // unknown path is 404 even with the right token.
  auto page = probe(at_.port, "GET", "/change-password?t=" + at_.token, {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.contentType, "text/html");
  EXPECT_EQ(page.body, resources::change_password_html());
  EXPECT_EQ(probe(at_.port, "POST", "/change-password?t=" + at_.token).status, 200) << "any method";
  EXPECT_EQ(probe(at_.port, "GET", "/login?t=" + at_.token).status, 404);

  // Every refused request carries this body, which would succeed if let through. A 403 can
  // therefore come only from the guard.
  const std::string right = change(OldPassword, "new-password");
  // The token one short has 31 of its 32 characters. The last two cases carry the whole token, so
  // there the Origin header alone decides.
  struct Case {
    const char* name;
    std::string target;
    testsupport::ProbeHeaders headers;
  } refused[] = {
      {"page without token", "/change-password", {}},
      {"page with a token one short", "/change-password?t=" + at_.token.substr(1), {}},
      {"route without token", "/api/change-password", {}},
      {"route with an empty token", "/api/change-password?t=", {}},
      {"route with a foreign origin", "/api/change-password?t=" + at_.token, {{"Origin", "https://elsewhere.example"}}},
      {"route with a localhost origin",
       "/api/change-password?t=" + at_.token,
       {{"Origin", "http://localhost:" + std::to_string(at_.port)}}},
  };
  for (const auto& c : refused) {
    auto r = probe(at_.port, "POST", c.target, c.headers, right);
    EXPECT_EQ(r.status, 403) << c.name << " " << r.error;
    EXPECT_EQ(r.contentType, Plain) << c.name;
    EXPECT_EQ(r.body, "forbidden\n") << c.name;
  }
  EXPECT_EQ(backend_.passwordOf(Email), OldPassword) << "refused requests change nothing";
  EXPECT_TRUE(backend_.requests().empty());

  // A valid change ends the flow; without it the fixture's destructor would wait for the
  // 120-second limit.
  ASSERT_EQ(post(right, {{"Origin", origin()}}).status, 200);
  EXPECT_TRUE(finish());
}

TEST_F(ChangePassword, ChangeRouteRefusesAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The service's answer is expected whole, as text inside the error message, so its quotes come
  // back escaped.
  const std::string refusal = R"({"code":422,"msg":"New password should be different from the old password."})";
  // A missing field counts as empty text and an unknown one is ignored. So {} fails on the current
  // password with 401, while a body with the right current password and no new one gets as far as
  // the service.
  struct Case {
    const char* name;
    std::string method, body;
    // Runs just before the request, to queue a canned answer; left empty where the double's own
    // behaviour is wanted.
    std::function<void()> script;
    int status;
    std::optional<std::string> contentType;
    std::string answer;
  } cases[] = {
      {"GET", "GET", "", {}, 405, Plain, "method not allowed\n"},
      {"not JSON", "POST", "current=a", {}, 400, Plain, "bad request\n"},
      {"not an object", "POST", R"(["a","b"])", {}, 400, Plain, "bad request\n"},
      {"new password not text",
       "POST",
       R"({"current_password":"old-password","new_password":123456})",
       {},
       400,
       Plain,
       "bad request\n"},
      {"wrong current password",
       "POST",
       change("not-it", "new-password"),
       {},
       401,
       std::nullopt,
       "{\"error\":\"Current password is incorrect.\"}\n"},
      {"empty object", "POST", "{}", {}, 401, std::nullopt, "{\"error\":\"Current password is incorrect.\"}\n"},
      {"service refuses the new password", "POST", change(OldPassword, OldPassword),
       [&] { backend_.enqueue("PUT", "/auth/v1/user", testsupport::CannedResponse::json(422, refusal)); }, 500,
       std::nullopt, nlohmann::json{{"error", "failed to change password: " + refusal}}.dump() + "\n"},
      // Only the page asks for six characters; the service judges an empty one (the double refuses it).
      {"empty new password",
       "POST",
       R"({"current_password":"old-password","extra":1})",
       {},
       500,
       std::nullopt,
       "{\"error\":\"failed to change password: {\\\"message\\\":\\\"password required\\\"}\"}\n"},
  };
  for (const auto& c : cases) {
    if (c.script) c.script();
    auto r = probe(at_.port, c.method, "/api/change-password?t=" + at_.token, {{"Content-Type", "application/json"}},
                   c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    EXPECT_EQ(r.contentType, c.contentType) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  EXPECT_EQ(backend_.passwordOf(Email), OldPassword);
  // A wait of 0 ms is a poll: timeout means that the flow is still running.
  EXPECT_EQ(flow_.wait_for(0ms), std::future_status::timeout) << "failures keep the flow open";
  // Two of the eight cases get this far, the canned 422 and the empty new password. The other six
  // end at the method, the body or the check of the current password.
  EXPECT_EQ(requests("PUT", "/auth/v1/user"), 2u) << "only a proven current password reaches the change";

  auto ok = post(change(OldPassword, "brand-new-password"), {{"Origin", origin()}});
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.contentType, std::nullopt);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  auto r = finish();
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(backend_.passwordOf(Email), "brand-new-password");
  // The two refused changes are still in this list, so the successful one is the last.
  auto puts = backend_.requests();
  std::erase_if(puts, [](const auto& q) { return q.method != "PUT"; });
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back().header("Authorization"), "Bearer " + issued_.accessToken)
      << "the change is made with the tray's token, not the checking sign-in's";
  EXPECT_EQ(service_->GetStoredToken(), issued_.accessToken);
  EXPECT_EQ(service_->GetStoredRefreshToken(), issued_.refreshToken);
  // Comes after the two comparisons, because a renewal spends the refresh token they look at.
  EXPECT_TRUE(service_->RefreshAuth()) << "the stored refresh token is still the one that works";
  EXPECT_FALSE(testsupport::canConnect(at_.port)) << "the opened address no longer answers";
  for (const auto& m : logs_.messages()) {
    EXPECT_EQ(m.find(OldPassword), std::string::npos) << "password logged: " << m;
    EXPECT_EQ(m.find("brand-new-password"), std::string::npos) << "password logged: " << m;
  }
}

TEST_F(ChangePassword, SuccessEndsTheFlowOnceAfterTheDelay) {
  env_.signalDelay = 5s;  // long enough to see the flow still open, and to try again meanwhile
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first = change(OldPassword, "first-new");
  ASSERT_EQ(post(first).status, 200);
  EXPECT_EQ(flow_.wait_for(0ms), std::future_status::timeout) << "the answer reaches the page before the server closes";
  EXPECT_EQ(probe(at_.port, "GET", "/change-password?t=" + at_.token).status, 200);
  // The page's token changes nothing more: neither the same post replayed nor another one.
  for (const std::string& body : {first, change("first-new", "second-new")}) {
    auto replay = post(body, {{"Origin", origin()}});
    EXPECT_EQ(replay.status, 403) << body;
    EXPECT_EQ(replay.body, "forbidden\n") << body;
  }
  auto r = finish();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(backend_.passwordOf(Email), "first-new");
  EXPECT_EQ(requests("PUT", "/auth/v1/user"), 1u);
  EXPECT_EQ(runner_.commands().size(), 1u);
}

TEST_F(ChangePassword, ExpiredSessionIsReportedWithoutSignInAndTheFlowTimesOut) {
  env_.limit = 8s;
  backend_.expireAccessTokens();
  service_->ClearTokens();  // no refresh token: the session cannot be renewed
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = post(change(OldPassword, "new-password"));
  EXPECT_EQ(r.status, 401) << r.error;
  EXPECT_EQ(r.body, "{\"error\":\"Session expired. Please restart Tavrin.\"}\n");
  // Sign-in and renewal share this path, so zero means that the current password was not even
  // checked.
  EXPECT_EQ(requests("POST", "/auth/v1/token"), 0u);
  EXPECT_EQ(requests("PUT", "/auth/v1/user"), 0u);

  // The 401 did not end the flow, so this waits for what is left of the 8 seconds.
  auto end = finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "timed out");
  EXPECT_FALSE(testsupport::canConnect(at_.port));
  EXPECT_EQ(backend_.passwordOf(Email), OldPassword);
}

// The limit runs out while the success signal is still pending: the password was changed, so
// the flow must not report a failure.
TEST_F(ChangePassword, ChangeJustBeforeTheLimitStillCounts) {
  env_.limit = 8s;
  // Far beyond both the limit and the 60 seconds of finish(), so only the limit can end the flow
  // in time.
  env_.signalDelay = 10min;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(post(change(OldPassword, "new-password")).status, 200);
  auto r = finish();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(testsupport::canConnect(at_.port));
}

TEST_F(ChangePassword, SecondFlowOnTheTakenPortFailsAtOnceAndTheFirstGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  testsupport::RecordingRunner secondBrowser;
  auto second = env_;
  second.runner = &secondBrowser;
  second.port = at_.port;
  // Called on the test's own thread: a flow that got the port after all would block here until its
  // limit.
  auto r = auth::ChangePasswordFlow(session_, second, stop_.token());
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_EQ(
      r.error().message().rfind("failed to start server: listen tcp 127.0.0.1:" + std::to_string(at_.port) + ": ", 0),
      0u)
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(secondBrowser.commands().empty()) << "no page opened";

  EXPECT_EQ(probe(at_.port, "GET", "/change-password?t=" + at_.token).status, 200);
  ASSERT_EQ(post(change(OldPassword, "new-password")).status, 200);
  EXPECT_TRUE(finish());
}

// The session's token is refused while the page is open: each call of a post renews it once
// through the session and goes on with the new one; only a renewal that fails reads "Session
// expired".
struct RenewCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  bool expireTokens;      // every token issued so far stops working before the post
  bool renewedMeanwhile;  // the session renews its token on its own before the post
  int changeRefusals;     // the change itself answers 401 this many times first
  bool refreshWorks;      // the stored refresh token is still there
  int status;
  std::string answer;
  // The first counts refresh requests sent while the post is handled; the second counts every PUT,
  // refused ones included.
  size_t renewalsInPost, changeRequests;
  bool raceRenewal = false;  // another task renews the session at the same moment
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the raw bytes
// of the struct.
void PrintTo(const RenewCase& c, std::ostream* os) { *os << c.name; }

class Renewal : public ChangePassword, public ::testing::WithParamInterface<RenewCase> {
 protected:
  size_t renewals() const {
    size_t n = 0;
    // Compares the whole target with its query, so that other grants on the same path are not
    // counted. Each comparison adds 0 or 1.
    for (const auto& r : backend_.requests()) n += r.target == "/auth/v1/token?grant_type=refresh_token";
    return n;
  }
};

TEST_P(Renewal, RenewsARefusedTokenOncePerPost) {
  const RenewCase& c = GetParam();
  env_.limit = std::chrono::minutes(10);
  ASSERT_NO_FATAL_FAILURE(start());
  // The order of these steps matters. Expiring first leaves a token renewed afterwards valid, the
  // race flag is set only after that renewal so as not to spoil it, and the store is cleared last
  // because the renewal needs its refresh token.
  if (c.expireTokens) backend_.expireAccessTokens();
  if (c.renewedMeanwhile) {
    ASSERT_TRUE(renewSession());
  }
  {
    std::lock_guard lock(mu_);
    raceRenewal_ = c.raceRenewal;
  }
  if (!c.refreshWorks) service_->ClearTokens();
  for (int i = 0; i < c.changeRefusals; ++i)
    backend_.enqueue("PUT", "/auth/v1/user", testsupport::CannedResponse::json(401, R"({"message":"invalid JWT"})"));
  const std::string tokenBefore = currentToken();
  // Taken just before the post, so that a renewal made by the setup is not counted:
  // RenewedBySessionMeanwhile expects 0.
  const size_t renewalsBefore = renewals();

  auto r = post(change(OldPassword, "new-password"));
  EXPECT_EQ(r.status, c.status) << r.error;
  EXPECT_EQ(r.body, c.answer);
  EXPECT_EQ(renewals() - renewalsBefore, c.renewalsInPost);
  EXPECT_EQ(requests("PUT", "/auth/v1/user"), c.changeRequests);
  if (c.status != 200) {
    EXPECT_EQ(backend_.passwordOf(Email), OldPassword);
    EXPECT_EQ(flow_.wait_for(0ms), std::future_status::timeout) << "the page stays open";
    // A failed post leaves the flow open and the limit is ten minutes away, so the test has to
    // stop it.
    stop_.requestStop();
    auto end = finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "stopped");
    EXPECT_FALSE(testsupport::canConnect(at_.port));
    return;
  }
  auto end = finish();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(backend_.passwordOf(Email), "new-password");
  auto puts = backend_.requests();
  std::erase_if(puts, [](const auto& q) { return q.method != "PUT"; });
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back().header("Authorization"), "Bearer " + currentToken()) << "made with the session's token";
  if (c.renewalsInPost > 0) {
    EXPECT_NE(currentToken(), tokenBefore) << "the renewed token stays the session's";
  }
}

// Take RefusedByTheChangeAfterARenewal: the expired token is refused before the change and
// renewed, then the first PUT meets the queued 401 and causes a second renewal, and the second PUT
// succeeds. That gives 2 renewals and 2 changes. With the store cleared no refresh request can be
// sent, so the failing cases count 0.
INSTANTIATE_TEST_SUITE_P(
    Tokens, Renewal,
    ::testing::Values(RenewCase{"ExpiredWhileThePageWasOpen", true, false, 0, true, 200, "{\"status\":\"ok\"}\n", 1, 1},
                      RenewCase{"RenewedBySessionMeanwhile", true, true, 0, true, 200, "{\"status\":\"ok\"}\n", 0, 1},
                      RenewCase{"RenewedByAnotherTaskAtTheSameMoment", true, false, 0, true, 200,
                                "{\"status\":\"ok\"}\n", 1, 1, true},
                      RenewCase{"RefusedByTheChange", false, false, 1, true, 200, "{\"status\":\"ok\"}\n", 1, 2},
                      RenewCase{"RefusedByTheChangeAfterARenewal", true, false, 1, true, 200, "{\"status\":\"ok\"}\n",
                                2, 2},
                      RenewCase{"ExpiredAndTheRenewalFails", true, false, 0, false, 401,
                                "{\"error\":\"Session expired. Please restart Tavrin.\"}\n", 0, 0},
                      RenewCase{"RefusedByTheChangeAndTheRenewalFails", false, false, 1, false, 401,
                                "{\"error\":\"Session expired. Please restart Tavrin.\"}\n", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
