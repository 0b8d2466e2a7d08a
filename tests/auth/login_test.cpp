#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "auth/login.h"
#include "localweb/server.h"
#include "resources/login_html.h"
#include "support/http_probe.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using testsupport::probe;
using testsupport::ProbeReply;

constexpr const char* kPlain = "text/plain; charset=utf-8";

struct PageAddress {
  std::uint16_t port = 0;
  std::string token;
};

// The port and token of "http://127.0.0.1:PORT/login?t=TOKEN"; nothing for another address.
std::optional<PageAddress> pageAddress(const std::string& url) {
  const std::string head = "http://127.0.0.1:";
  if (url.rfind(head, 0) != 0) return std::nullopt;
  auto slash = url.find('/', head.size());
  if (slash == std::string::npos || url.compare(slash, 9, "/login?t=") != 0) return std::nullopt;
  return PageAddress{static_cast<std::uint16_t>(std::stoi(url.substr(head.size(), slash - head.size()))),
                     url.substr(slash + 9)};
}

// A sign-in flow on a free port with a scripted service: password "right" signs anybody in, and
// password "held" does too, but only once release() lets it go.
class Login : public ::testing::Test {
 protected:
  Login() {
    env.signIn = [this, alive = seamsAlive](const std::string& email,
                                            const std::string& password) -> common::Result<auth::Tokens> {
      std::unique_lock lock(mu);
      signIns.emplace_back(email, password);
      if (password == "held") {
        ++heldCalls;
        heldCv.notify_all();
        heldCv.wait(lock, [this] { return released; });
      } else if (password != "right") {
        return common::fail("invalid email or password");
      }
      auth::Tokens t;
      t.AccessToken = "access-" + email;
      t.RefreshToken = "refresh-" + email;
      return t;
    };
    env.store = [this, alive = seamsAlive](const std::string& access,
                                           const std::string& refresh) -> common::Result<void> {
      std::lock_guard lock(mu);
      stored.emplace_back(access, refresh);
      if (storeFails) return common::fail("store is locked");
      return {};
    };
    env.runner = &runner;
    env.port = 0;
    env.limit = 120s;
  }
  ~Login() override {
    release();
    if (flow.valid()) flow.wait();
    settle();
  }

  // Lets held sign-ins finish.
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    heldCv.notify_all();
  }
  // Waits until a held sign-in is in the service; false after a minute.
  bool heldInService() {
    std::unique_lock lock(mu);
    return heldCv.wait_for(lock, 60s, [this] { return heldCalls > 0; });
  }
  // Waits until nothing holds the scripted service any more, sign-in calls that outlived their
  // flow included; only then have they done all they were going to do.
  void settle() {
    std::weak_ptr<void> watch = seamsAlive;
    seamsAlive.reset();
    env.signIn = nullptr;
    env.store = nullptr;
    for (int i = 0; i < 6000 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << "a sign-in call is still running";
  }

  // Starts the flow and learns its address from the browser it opens.
  void start() {
    flow = std::async(std::launch::async, [this] { return auth::LoginFlow(env, stop.token()); });
    for (int i = 0; i < 2000 && runner.commands().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto cmds = runner.commands();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_EQ(cmds[0].args.size(), 2u);
    url = cmds[0].args[1];
    auto page = pageAddress(url);
    ASSERT_TRUE(page) << url;
    port = page->port;
    token = page->token;
  }

  ProbeReply post(const std::string& body, const std::string& t, testsupport::ProbeHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return probe(port, "POST", "/api/login?t=" + t, headers, body);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  common::Result<auth::Tokens> finish() {
    EXPECT_EQ(flow.wait_for(60s), std::future_status::ready);
    return flow.get();
  }

  std::mutex mu;  // guards the records below, written on the server's tasks
  std::condition_variable heldCv;
  std::vector<std::pair<std::string, std::string>> signIns, stored;
  bool storeFails = false;
  int heldCalls = 0;
  bool released = false;
  std::shared_ptr<int> seamsAlive = std::make_shared<int>();  // one copy in each scripted seam

  testsupport::RecordingRunner runner;
  testsupport::LogCapture logs;
  common::StopSource stop;
  auth::LoginEnv env;
  std::future<common::Result<auth::Tokens>> flow;
  std::string url, token;
  std::uint16_t port = 0;
};

TEST_F(Login, OpensThePageInTheBrowserAndServesItOnlyWithTheToken) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto cmd = runner.commands()[0];
  EXPECT_EQ(cmd.program, "rundll32");
  EXPECT_EQ(cmd.args[0], "url.dll,FileProtocolHandler");
  EXPECT_FALSE(cmd.hideWindow);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto page = probe(port, "GET", "/login?t=" + token, {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.contentType, "text/html");
  EXPECT_EQ(page.body, resources::login_html());
  EXPECT_EQ(probe(port, "POST", "/login?t=" + token).status, 200) << "any method";

  for (const std::string& target : std::vector<std::string>{"/login", "/login?t=", "/login?t=" + token.substr(1)}) {
    auto refused = probe(port, "GET", target);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_EQ(refused.body, "forbidden\n");
    EXPECT_EQ(refused.contentType, kPlain);
  }
  EXPECT_EQ(probe(port, "GET", "/other?t=" + token).status, 404);

  ASSERT_EQ(post(R"({"email":"a@b.c","password":"right"})", token).status, 200);
  ASSERT_TRUE(finish());
  auto msgs = logs.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Login page opened in browser. Waiting for authentication..."),
            msgs.end());
}

TEST_F(Login, SignInRouteRefusesAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    std::string method, body;
    testsupport::ProbeHeaders headers;
    int status;
    std::optional<std::string> contentType;
    std::string answer;
  } cases[] = {
      {"GET", "GET", "", {}, 405, kPlain, "method not allowed\n"},
      {"not JSON", "POST", "email=a", {}, 400, kPlain, "bad request\n"},
      {"not an object", "POST", "[1]", {}, 400, kPlain, "bad request\n"},
      {"e-mail not text", "POST", R"({"email":5})", {}, 400, kPlain, "bad request\n"},
      {"empty object", "POST", "{}", {}, 401, std::nullopt, "{\"error\":\"invalid email or password\"}\n"},
      {"wrong password",
       "POST",
       R"({"email":"a@b.c","password":"nope","extra":1})",
       {{"Origin", origin()}},
       401,
       std::nullopt,
       "{\"error\":\"invalid email or password\"}\n"},
      {"localhost origin",
       "POST",
       R"({"email":"a@b.c","password":"right"})",
       {{"Origin", "http://localhost:" + std::to_string(port)}},
       403,
       kPlain,
       "forbidden\n"},
      {"null origin",
       "POST",
       R"({"email":"a@b.c","password":"right"})",
       {{"Origin", "null"}},
       403,
       kPlain,
       "forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r = probe(port, c.method, "/api/login?t=" + token, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    EXPECT_EQ(r.contentType, c.contentType) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  EXPECT_EQ(post(R"({"email":"a@b.c","password":"right"})", "").status, 403) << "no token";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(signIns.size(), 2u) << "only the well-formed, admitted requests reach the service";
    EXPECT_EQ(signIns[0], (std::pair<std::string, std::string>("", "")));
    EXPECT_EQ(signIns[1], (std::pair<std::string, std::string>("a@b.c", "nope")));
    EXPECT_TRUE(stored.empty());
  }
  EXPECT_EQ(flow.wait_for(0ms), std::future_status::timeout) << "failures keep the flow open";

  auto ok = post(R"({"email":"a@b.c","password":"right"})", token, {{"Origin", origin()}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, std::nullopt);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");

  auto tokens = finish();
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->AccessToken, "access-a@b.c");
  EXPECT_EQ(tokens->RefreshToken, "refresh-a@b.c");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (std::pair<std::string, std::string>("access-a@b.c", "refresh-a@b.c")));
  }
  EXPECT_FALSE(testsupport::canConnect(port)) << "the opened address no longer answers";
}

TEST_F(Login, StoreFailureIsLoggedAndTheSignInStillCounts) {
  storeFails = true;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(post(R"({"email":"a@b.c","password":"right"})", token).status, 200);
  auto tokens = finish();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->AccessToken, "access-a@b.c");
  auto msgs = logs.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Warning: failed to store tokens in keyring: store is locked"),
            msgs.end());
  for (const auto& m : msgs) EXPECT_EQ(m.find("right"), std::string::npos) << "password logged: " << m;
}

TEST_F(Login, TimesOutAndFreesThePort) {
  env.limit = 300ms;
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "login timed out after 5 minutes");
  EXPECT_FALSE(testsupport::canConnect(port));
}

TEST_F(Login, PortInUseFailsAtOnceWithoutABrowser) {
  localweb::LoopbackServer other;
  auto taken = other.listen(0);
  ASSERT_TRUE(taken);
  env.port = *taken;
  auto r = auth::LoginFlow(env, stop.token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind(
                "failed to start auth server: listen tcp 127.0.0.1:" + std::to_string(*taken) + ": ", 0),
            0u)
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(runner.commands().empty());
}

TEST_F(Login, TwoQuickSuccessesEndTheFlowOnce) {
  env.signalDelay = 2s;  // both answers come before the close
  ASSERT_NO_FATAL_FAILURE(start());
  ProbeReply first, second;
  std::thread a([&] { first = post(R"({"email":"one@b.c","password":"right"})", token); });
  std::thread b([&] { second = post(R"({"email":"two@b.c","password":"right"})", token); });
  a.join();
  b.join();
  // The first to succeed is the outcome; the other is refused before or after its sign-in.
  ASSERT_EQ((first.status == 200) + (second.status == 200), 1) << first.status << " " << second.status;
  const ProbeReply& other = first.status == 200 ? second : first;
  EXPECT_TRUE(other.status == 403 || other.status == 503) << other.status << " " << other.body;
  auto tokens = finish();
  ASSERT_TRUE(tokens) << tokens.error().message();
  std::lock_guard lock(mu);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(tokens->AccessToken, stored.back().first) << "the tokens returned are the ones stored";
}

// The success's answer is still on its way: the page is served, but its token signs nobody in.
TEST_F(Login, AfterTheOutcomeTheTokenSignsNobodyIn) {
  env.signalDelay = 5s;
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string right = R"({"email":"a@b.c","password":"right"})";
  ASSERT_EQ(post(right, token).status, 200);
  for (const std::string& body : {right, std::string(R"({"email":"x@b.c","password":"right"})")}) {
    auto replay = post(body, token, {{"Origin", origin()}});
    EXPECT_EQ(replay.status, 403) << body;
    EXPECT_EQ(replay.body, "forbidden\n") << body;
  }
  EXPECT_EQ(probe(port, "GET", "/login?t=" + token).status, 200);
  auto tokens = finish();
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->AccessToken, "access-a@b.c");
  std::lock_guard lock(mu);
  EXPECT_EQ(signIns.size(), 1u) << "a refused post never reaches the service";
  EXPECT_EQ(stored.size(), 1u);
}

// The stop ends the wait at once; a sign-in that already succeeded is still the outcome.
struct StopCase {
  const char* name;
  bool signedIn;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class LoginStop : public Login, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LoginStop, EndsTheFlowAtOnce) {
  env.limit = std::chrono::minutes(10);
  env.signalDelay = std::chrono::minutes(10);
  ASSERT_NO_FATAL_FAILURE(start());
  if (GetParam().signedIn) {
    ASSERT_EQ(post(R"({"email":"a@b.c","password":"right"})", token).status, 200);
  }
  stop.requestStop();
  auto r = finish();
  if (GetParam().signedIn) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->AccessToken, "access-a@b.c");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "login stopped");
  }
  EXPECT_FALSE(testsupport::canConnect(port));
}

INSTANTIATE_TEST_SUITE_P(Moments, LoginStop,
                         ::testing::Values(StopCase{"Waiting", false}, StopCase{"AnswerOnItsWay", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stop comes while a successful sign-in's tokens are being stored: the flow waits for that
// store and returns what it stored, never "login stopped" with tokens in the store.
TEST_F(Login, AStoreUnderWayAtTheStopIsTheOutcome) {
  std::promise<void> inStore, letGo;
  auto go = letGo.get_future().share();
  env.store = [this, go, &inStore, alive = seamsAlive](const std::string& access,
                                                       const std::string& refresh) -> common::Result<void> {
    inStore.set_value();
    go.wait();
    std::lock_guard lock(mu);
    stored.emplace_back(access, refresh);
    return {};
  };
  env.limit = std::chrono::minutes(10);
  ASSERT_NO_FATAL_FAILURE(start());
  auto reply =
      std::async(std::launch::async, [this] { return post(R"({"email":"a@b.c","password":"right"})", token); });
  ASSERT_EQ(inStore.get_future().wait_for(20s), std::future_status::ready);
  stop.requestStop();
  EXPECT_EQ(flow.wait_for(300ms), std::future_status::timeout) << "the flow waits for the store under way";
  letGo.set_value();
  auto r = finish();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AccessToken, "access-a@b.c");
  const int status = reply.get().status;
  EXPECT_TRUE(status == 200 || status == 0) << status;
  std::lock_guard lock(mu);
  EXPECT_EQ(stored.size(), 1u);
}

// A sign-in still in the service when the flow has its outcome: the flow ends without waiting for
// it, and when it later succeeds its tokens are neither stored nor returned.
struct LateCase {
  const char* name;
  bool anotherSucceeds;  // the outcome: another sign-in succeeds, or the time runs out
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateSignIn : public Login, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateSignIn, StoresNothingAndHoldsUpNobody) {
  if (!GetParam().anotherSucceeds) env.limit = 50ms;
  std::future<ProbeReply> held;
  bool inService = false;  // written by the flow's thread before it starts waiting
  // The page posts as soon as it opens; the flow's wait starts once that sign-in is in the service.
  runner.setResponder([&](const platform::Command& cmd) -> common::Result<int> {
    auto page = pageAddress(cmd.args.at(1));
    if (!page) return 0;
    held = std::async(std::launch::async, [page = *page] {
      return probe(page.port, "POST", "/api/login?t=" + page.token, {{"Content-Type", "application/json"}},
                   R"({"email":"late@b.c","password":"held"})");
    });
    inService = heldInService();
    return 0;
  });
  ASSERT_NO_FATAL_FAILURE(start());
  if (GetParam().anotherSucceeds) {
    // The browser command is recorded before the page posts: a sign-in of this test sent now could
    // end the flow before the held one reached the service, which would then never get there.
    ASSERT_TRUE(heldInService());
    EXPECT_EQ(post(R"({"email":"a@b.c","password":"right"})", token).status, 200);
  }

  // The held sign-in is released only after this wait: a flow that ends within it did not wait.
  const bool ended = flow.wait_for(30s) == std::future_status::ready;
  release();
  EXPECT_TRUE(ended) << "the flow waited for a sign-in in progress";
  auto r = flow.get();
  ASSERT_TRUE(inService);
  EXPECT_NE(held.get().status, 200) << "a late sign-in is not reported as a success";
  settle();

  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(signIns.begin(), signIns.end(), std::pair<std::string, std::string>("late@b.c", "held")), 1);
  if (GetParam().anotherSucceeds) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->AccessToken, "access-a@b.c");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (std::pair<std::string, std::string>("access-a@b.c", "refresh-a@b.c")));
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "login timed out after 5 minutes");
    EXPECT_TRUE(stored.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LateSignIn,
                         ::testing::Values(LateCase{"TimeRunsOut", false}, LateCase{"AnotherSucceeds", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
