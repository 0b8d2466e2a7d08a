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

constexpr const char* Plain = "text/plain; charset=utf-8";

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
    env_.signIn = [this, alive = seamsAlive_](const std::string& email,
                                              const std::string& password) -> common::Result<auth::Tokens> {
      std::unique_lock lock(mu_);
      signIns_.emplace_back(email, password);
      if (password == "held") {
        ++heldCalls_;
        heldCv_.notify_all();
        heldCv_.wait(lock, [this] { return released_; });
      } else if (password != "right") {
        return common::fail("invalid email or password");
      }
      auth::Tokens t;
      t.AccessToken = "access-" + email;
      t.RefreshToken = "refresh-" + email;
      return t;
    };
    env_.store = [this, alive = seamsAlive_](const std::string& access,
                                             const std::string& refresh) -> common::Result<void> {
      std::lock_guard lock(mu_);
      stored_.emplace_back(access, refresh);
      if (storeFails_) return common::fail("store is locked");
      return {};
    };
    env_.runner = &runner_;
    env_.port = 0;
    env_.limit = 120s;
  }
  ~Login() override {
    release();
    if (flow_.valid()) flow_.wait();
    settle();
  }

  // Lets held sign-ins finish.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    heldCv_.notify_all();
  }
  // Waits until a held sign-in is in the service; false after a minute.
  bool heldInService() {
    std::unique_lock lock(mu_);
    return heldCv_.wait_for(lock, 60s, [this] { return heldCalls_ > 0; });
  }
  // Waits until nothing holds the scripted service any more, sign-in calls that outlived their
  // flow included; only then have they done all they were going to do.
  void settle() {
    std::weak_ptr<void> watch = seamsAlive_;
    seamsAlive_.reset();
    env_.signIn = nullptr;
    env_.store = nullptr;
    for (int i = 0; i < 6000 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << "a sign-in call is still running";
  }

  // Starts the flow and learns its address from the browser it opens.
  void start() {
    flow_ = std::async(std::launch::async, [this] { return auth::LoginFlow(env_, stop_.token()); });
    for (int i = 0; i < 2000 && runner_.commands().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto cmds = runner_.commands();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_EQ(cmds[0].args.size(), 2u);
    url_ = cmds[0].args[1];
    auto page = pageAddress(url_);
    ASSERT_TRUE(page) << url_;
    port_ = page->port;
    token_ = page->token;
  }

  ProbeReply post(const std::string& body, const std::string& t, testsupport::ProbeHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return probe(port_, "POST", "/api/login?t=" + t, headers, body);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  common::Result<auth::Tokens> finish() {
    EXPECT_EQ(flow_.wait_for(60s), std::future_status::ready);
    return flow_.get();
  }

  std::mutex mu_;  // guards the records below, written on the server's tasks
  std::condition_variable heldCv_;
  std::vector<std::pair<std::string, std::string>> signIns_, stored_;
  bool storeFails_ = false;
  int heldCalls_ = 0;
  bool released_ = false;
  std::shared_ptr<int> seamsAlive_ = std::make_shared<int>();  // one copy in each scripted seam

  testsupport::RecordingRunner runner_;
  testsupport::LogCapture logs_;
  common::StopSource stop_;
  auth::LoginEnv env_;
  std::future<common::Result<auth::Tokens>> flow_;
  std::string url_, token_;
  std::uint16_t port_ = 0;
};

TEST_F(Login, OpensThePageInTheBrowserAndServesItOnlyWithTheToken) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto cmd = runner_.commands()[0];
  EXPECT_EQ(cmd.program, "rundll32");
  EXPECT_EQ(cmd.args[0], "url.dll,FileProtocolHandler");
  EXPECT_FALSE(cmd.hideWindow);
  EXPECT_EQ(token_.size(), 32u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto page = probe(port_, "GET", "/login?t=" + token_, {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.contentType, "text/html");
  EXPECT_EQ(page.body, resources::login_html());
  EXPECT_EQ(probe(port_, "POST", "/login?t=" + token_).status, 200) << "any method";

  for (const std::string& target : std::vector<std::string>{"/login", "/login?t=", "/login?t=" + token_.substr(1)}) {
    auto refused = probe(port_, "GET", target);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_EQ(refused.body, "forbidden\n");
    EXPECT_EQ(refused.contentType, Plain);
  }
  EXPECT_EQ(probe(port_, "GET", "/other?t=" + token_).status, 404);

  ASSERT_EQ(post(R"({"email":"a@b.c","password":"right"})", token_).status, 200);
  ASSERT_TRUE(finish());
  auto msgs = logs_.messages();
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
      {"GET", "GET", "", {}, 405, Plain, "method not allowed\n"},
      {"not JSON", "POST", "email=a", {}, 400, Plain, "bad request\n"},
      {"not an object", "POST", "[1]", {}, 400, Plain, "bad request\n"},
      {"e-mail not text", "POST", R"({"email":5})", {}, 400, Plain, "bad request\n"},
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
       {{"Origin", "http://localhost:" + std::to_string(port_)}},
       403,
       Plain,
       "forbidden\n"},
      {"null origin",
       "POST",
       R"({"email":"a@b.c","password":"right"})",
       {{"Origin", "null"}},
       403,
       Plain,
       "forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r = probe(port_, c.method, "/api/login?t=" + token_, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    EXPECT_EQ(r.contentType, c.contentType) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  EXPECT_EQ(post(R"({"email":"a@b.c","password":"right"})", "").status, 403) << "no token";
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(signIns_.size(), 2u) << "only the well-formed, admitted requests reach the service";
    EXPECT_EQ(signIns_[0], (std::pair<std::string, std::string>("", "")));
    EXPECT_EQ(signIns_[1], (std::pair<std::string, std::string>("a@b.c", "nope")));
    EXPECT_TRUE(stored_.empty());
  }
  EXPECT_EQ(flow_.wait_for(0ms), std::future_status::timeout) << "failures keep the flow open";

  auto ok = post(R"({"email":"a@b.c","password":"right"})", token_, {{"Origin", origin()}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, std::nullopt);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");

  auto tokens = finish();
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->AccessToken, "access-a@b.c");
  EXPECT_EQ(tokens->RefreshToken, "refresh-a@b.c");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(stored_.size(), 1u);
    EXPECT_EQ(stored_[0], (std::pair<std::string, std::string>("access-a@b.c", "refresh-a@b.c")));
  }
  EXPECT_FALSE(testsupport::canConnect(port_)) << "the opened address no longer answers";
}

TEST_F(Login, StoreFailureIsLoggedAndTheSignInStillCounts) {
  storeFails_ = true;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(post(R"({"email":"a@b.c","password":"right"})", token_).status, 200);
  auto tokens = finish();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->AccessToken, "access-a@b.c");
  auto msgs = logs_.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Warning: failed to store tokens in keyring: store is locked"),
            msgs.end());
  for (const auto& m : msgs) EXPECT_EQ(m.find("right"), std::string::npos) << "password logged: " << m;
}

TEST_F(Login, TimesOutAndFreesThePort) {
  env_.limit = 300ms;
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "login timed out after 5 minutes");
  EXPECT_FALSE(testsupport::canConnect(port_));
}

TEST_F(Login, PortInUseFailsAtOnceWithoutABrowser) {
  localweb::LoopbackServer other;
  auto taken = other.listen(0);
  ASSERT_TRUE(taken);
  env_.port = *taken;
  auto r = auth::LoginFlow(env_, stop_.token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind(
                "failed to start auth server: listen tcp 127.0.0.1:" + std::to_string(*taken) + ": ", 0),
            0u)
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(runner_.commands().empty());
}

TEST_F(Login, TwoQuickSuccessesEndTheFlowOnce) {
  env_.signalDelay = 2s;  // both answers come before the close
  ASSERT_NO_FATAL_FAILURE(start());
  ProbeReply first, second;
  std::thread a([&] { first = post(R"({"email":"one@b.c","password":"right"})", token_); });
  std::thread b([&] { second = post(R"({"email":"two@b.c","password":"right"})", token_); });
  a.join();
  b.join();
  // The first to succeed is the outcome; the other is refused before or after its sign-in.
  ASSERT_EQ((first.status == 200) + (second.status == 200), 1) << first.status << " " << second.status;
  const ProbeReply& other = first.status == 200 ? second : first;
  EXPECT_TRUE(other.status == 403 || other.status == 503) << other.status << " " << other.body;
  auto tokens = finish();
  ASSERT_TRUE(tokens) << tokens.error().message();
  std::lock_guard lock(mu_);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(tokens->AccessToken, stored_.back().first) << "the tokens returned are the ones stored";
}

// The success's answer is still on its way: the page is served, but its token signs nobody in.
TEST_F(Login, AfterTheOutcomeTheTokenSignsNobodyIn) {
  env_.signalDelay = 5s;
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string right = R"({"email":"a@b.c","password":"right"})";
  ASSERT_EQ(post(right, token_).status, 200);
  for (const std::string& body : {right, std::string(R"({"email":"x@b.c","password":"right"})")}) {
    auto replay = post(body, token_, {{"Origin", origin()}});
    EXPECT_EQ(replay.status, 403) << body;
    EXPECT_EQ(replay.body, "forbidden\n") << body;
  }
  EXPECT_EQ(probe(port_, "GET", "/login?t=" + token_).status, 200);
  auto tokens = finish();
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->AccessToken, "access-a@b.c");
  std::lock_guard lock(mu_);
  EXPECT_EQ(signIns_.size(), 1u) << "a refused post never reaches the service";
  EXPECT_EQ(stored_.size(), 1u);
}

// The stop ends the wait at once; a sign-in that already succeeded is still the outcome.
struct StopCase {
  const char* name;
  bool signedIn;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class LoginStop : public Login, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LoginStop, EndsTheFlowAtOnce) {
  env_.limit = std::chrono::minutes(10);
  env_.signalDelay = std::chrono::minutes(10);
  ASSERT_NO_FATAL_FAILURE(start());
  if (GetParam().signedIn) {
    ASSERT_EQ(post(R"({"email":"a@b.c","password":"right"})", token_).status, 200);
  }
  stop_.requestStop();
  auto r = finish();
  if (GetParam().signedIn) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->AccessToken, "access-a@b.c");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "login stopped");
  }
  EXPECT_FALSE(testsupport::canConnect(port_));
}

INSTANTIATE_TEST_SUITE_P(Moments, LoginStop,
                         ::testing::Values(StopCase{"Waiting", false}, StopCase{"AnswerOnItsWay", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stop comes while a successful sign-in's tokens are being stored: the flow waits for that
// store and returns what it stored, never "login stopped" with tokens in the store.
TEST_F(Login, AStoreUnderWayAtTheStopIsTheOutcome) {
  std::promise<void> inStore, letGo;
  auto go = letGo.get_future().share();
  env_.store = [this, go, &inStore, alive = seamsAlive_](const std::string& access,
                                                         const std::string& refresh) -> common::Result<void> {
    inStore.set_value();
    go.wait();
    std::lock_guard lock(mu_);
    stored_.emplace_back(access, refresh);
    return {};
  };
  env_.limit = std::chrono::minutes(10);
  ASSERT_NO_FATAL_FAILURE(start());
  auto reply =
      std::async(std::launch::async, [this] { return post(R"({"email":"a@b.c","password":"right"})", token_); });
  ASSERT_EQ(inStore.get_future().wait_for(20s), std::future_status::ready);
  stop_.requestStop();
  EXPECT_EQ(flow_.wait_for(300ms), std::future_status::timeout) << "the flow waits for the store under way";
  letGo.set_value();
  auto r = finish();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AccessToken, "access-a@b.c");
  const int status = reply.get().status;
  EXPECT_TRUE(status == 200 || status == 0) << status;
  std::lock_guard lock(mu_);
  EXPECT_EQ(stored_.size(), 1u);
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
  if (!GetParam().anotherSucceeds) env_.limit = 50ms;
  std::future<ProbeReply> held;
  bool inService = false;  // written by the flow's thread before it starts waiting
  // The page posts as soon as it opens; the flow's wait starts once that sign-in is in the service.
  runner_.setResponder([&](const platform::Command& cmd) -> common::Result<int> {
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
    EXPECT_EQ(post(R"({"email":"a@b.c","password":"right"})", token_).status, 200);
  }

  // The held sign-in is released only after this wait: a flow that ends within it did not wait.
  const bool ended = flow_.wait_for(30s) == std::future_status::ready;
  release();
  EXPECT_TRUE(ended) << "the flow waited for a sign-in in progress";
  auto r = flow_.get();
  ASSERT_TRUE(inService);
  EXPECT_NE(held.get().status, 200) << "a late sign-in is not reported as a success";
  settle();

  std::lock_guard lock(mu_);
  EXPECT_EQ(std::count(signIns_.begin(), signIns_.end(), std::pair<std::string, std::string>("late@b.c", "held")), 1);
  if (GetParam().anotherSucceeds) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->AccessToken, "access-a@b.c");
    ASSERT_EQ(stored_.size(), 1u);
    EXPECT_EQ(stored_[0], (std::pair<std::string, std::string>("access-a@b.c", "refresh-a@b.c")));
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "login timed out after 5 minutes");
    EXPECT_TRUE(stored_.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LateSignIn,
                         ::testing::Values(LateCase{"TimeRunsOut", false}, LateCase{"AnotherSucceeds", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
