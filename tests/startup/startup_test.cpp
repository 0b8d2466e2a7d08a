#include <gtest/gtest.h>

#include <thread>

#include "auth/auth.h"
#include "startup.h"
#include "support/backend_double.h"
#include "support/http_probe.h"
#include "support/support.h"

namespace {

using testsupport::BackendDouble;
using testsupport::LogCapture;
using testsupport::RecordingRunner;
using testsupport::ScopedEnv;

// Titles of the toasts started through the runner, found in their scripts.
std::vector<std::string> toastTitles(const RecordingRunner& runner) {
  std::vector<std::string> out;
  for (const auto& cmd : runner.commands()) {
    if (cmd.program != "powershell") continue;
    for (const char* title : {"Tavrin Running", "Signed In"})
      if (!cmd.args.empty() && cmd.args.back().find(title) != std::string::npos) out.push_back(title);
  }
  return out;
}

class StartupToken : public ::testing::Test {
 protected:
  StartupToken() {
    backend.enableAuth("anon-key");
    backend.addAccount("ann@example.com", "pw-1", "user-1");
    auth::ClearTokens();
  }
  ~StartupToken() override { auth::ClearTokens(); }

  auth::LoginEnv loginEnv(std::chrono::milliseconds limit) {
    auto env = auth::LoginEnv::system();
    env.runner = &browser;
    env.port = 0;
    env.limit = limit;
    return env;
  }
  size_t requestsTo(const std::string& path) {
    size_t n = 0;
    for (auto& r : backend.requests()) n += r.path() == path;
    return n;
  }

  BackendDouble backend;
  ScopedEnv url{"TAVRIN_BACKEND_URL", backend.baseUrl()};
  ScopedEnv key{"TAVRIN_BACKEND_KEY", "anon-key"};
  RecordingRunner browser, toasts;
  config::Config cfg{config::Values{.Email = "ann@example.com"}};
  LogCapture log;
};

TEST_F(StartupToken, AcceptedStoredTokenIsUsedAsItIs) {
  auto issued = backend.issueTokens("ann@example.com");
  ASSERT_TRUE(auth::StoreTokens(issued.accessToken, issued.refreshToken));
  auto token = startup::obtainAccessToken(cfg, loginEnv(std::chrono::seconds(30)), toasts);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, issued.accessToken);
  EXPECT_EQ(requestsTo("/auth/v1/token"), 0u);
  EXPECT_TRUE(browser.commands().empty());
  EXPECT_EQ(toastTitles(toasts), std::vector<std::string>{"Tavrin Running"});
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(StartupToken, RejectedTokenIsRefreshedQuietly) {
  auto issued = backend.issueTokens("ann@example.com");
  ASSERT_TRUE(auth::StoreTokens(issued.accessToken, issued.refreshToken));
  backend.expireAccessTokens();
  auto token = startup::obtainAccessToken(cfg, loginEnv(std::chrono::seconds(30)), toasts);
  ASSERT_TRUE(token);
  EXPECT_NE(*token, issued.accessToken);
  EXPECT_EQ(*token, auth::GetStoredToken());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Stored token expired, refreshing..."});
  EXPECT_TRUE(browser.commands().empty());
  EXPECT_EQ(toastTitles(toasts), std::vector<std::string>{"Tavrin Running"});
}

TEST_F(StartupToken, FailedSignInGivesNothing) {
  struct Case {
    const char* name;
    bool storeStaleTokens;
    std::vector<std::string> logged;
  } cases[] = {
      {"no stored token", false,
       {"No stored token, starting login flow...", "Login page opened in browser. Waiting for authentication...",
        "Login failed: login timed out after 5 minutes"}},
      {"rejected and not refreshable", true,
       {"Stored token expired, refreshing...", "Refresh failed, starting login flow...",
        "Login page opened in browser. Waiting for authentication...",
        "Login failed: login timed out after 5 minutes"}},
  };
  for (const auto& c : cases) {
    LogCapture caseLog;
    if (c.storeStaleTokens) {
      ASSERT_TRUE(auth::StoreTokens("stale-access", "stale-refresh"));
    }
    auto token = startup::obtainAccessToken(cfg, loginEnv(std::chrono::milliseconds(200)), toasts);
    EXPECT_FALSE(token) << c.name;
    EXPECT_EQ(caseLog.messages(), c.logged) << c.name;
    EXPECT_TRUE(toastTitles(toasts).empty()) << c.name;
    auth::ClearTokens();
  }
}

TEST_F(StartupToken, SignInThroughThePageGreetsWithTheSettingsAddress) {
  std::jthread user([this] {
    // Play the browser: take the address the flow opened and post the right password.
    for (int i = 0; i < 400 && browser.commands().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (browser.commands().empty()) return;
    std::string address = browser.commands()[0].args.at(1);  // http://127.0.0.1:PORT/login?t=TOKEN
    auto portStart = address.find(':', 5) + 1;
    auto port = static_cast<std::uint16_t>(std::stoi(address.substr(portStart)));
    std::string query = address.substr(address.find('?'));
    testsupport::probe(port, "POST", "/api/login" + query, {{"Content-Type", "application/json"}},
                       R"({"email":"ann@example.com","password":"pw-1"})");
  });
  auto token = startup::obtainAccessToken(cfg, loginEnv(std::chrono::seconds(60)), toasts);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, auth::GetStoredToken());
  auto msgs = log.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "No stored token, starting login flow...");
  EXPECT_EQ(msgs.back(), "Login successful");
  EXPECT_EQ(toastTitles(toasts), std::vector<std::string>{"Signed In"});
}

}  // namespace
