// The one change of each loopback page (sign-in, change password, clock-in) when many posts of
// the same page arrive at once: a scripted service holds the first change until every other post
// was answered, so the test sees what each of them was told while the change is under way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/login.h"
#include "auth/password.h"
#include "config/config.h"
#include "focus/focus_support.h"
#include "platform/http_client.h"
#include "support/http_probe.h"
#include "support/support.h"
#include "sync/client.h"
#include "tray/clockin.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;

constexpr int Posts = 16;

// The flows' change. The first one waits until the other posts were answered (a minute at most)
// and then succeeds or, with failFirst, fails; later ones succeed.
class Changes {
 public:
  explicit Changes(bool failFirst) : failFirst_(failFirst) {}

  bool make() {
    std::unique_lock lock(mu_);
    const bool first = ++made_ == 1;
    if (first) cv_.wait_for(lock, 60s, [this] { return answered_ >= Posts - 1; });
    return !(first && failFirst_);
  }
  void answered() {
    {
      std::lock_guard lock(mu_);
      ++answered_;
    }
    cv_.notify_all();
  }
  int made() const {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  const bool failFirst_;
  mutable std::mutex mu_;  // guards the counts
  std::condition_variable cv_;
  int made_ = 0;
  int answered_ = 0;
};

// The clock-in flow's backend: the locations, and the clock-in as the change.
class ScriptedBackend : public platform::HttpClient {
 public:
  explicit ScriptedBackend(Changes& changes) : changes_(changes) {}
  common::Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    auto at = [&](const std::string& path) { return req.url.find("/rest/v1/" + path) != std::string::npos; };
    if (req.method == "GET" && at("locations"))
      return platform::HttpResponse{
          200, R"([{"id":"loc-1","name":"Office","address":"","is_remote":false,"security_mode":""}])", {}};
    if (req.method == "POST" && at("rpc/clock_in")) {
      if (!changes_.make()) return platform::HttpResponse{500, "db down", {}};
      return platform::HttpResponse{200, R"("att-1")", {}};
    }
    if (req.method == "PATCH" && at("attendance_sessions")) return platform::HttpResponse{204, "", {}};
    return platform::HttpResponse{404, "", {}};
  }

 private:
  Changes& changes_;
};

// One flow of the table, run on a task of its own; `run` returns whether it ended by a success.
struct Running {
  std::future<bool> done;
  std::uint16_t port = 0;
  std::string token;
};

// Everything a flow of the table holds; alive until the flow has returned.
struct Seams {
  config::Config cfg;
  std::unique_ptr<tavrin::sync::Client> client;
  auth::LoginEnv login;
  auth::ChangePasswordEnv password;
  auth::SessionAccess session;
  tray::ClockInEnv clockIn;
};

struct FlowCase {
  const char* name;
  const char* page;  // the page's path, as opened in the browser
  const char* route;
  const char* body;
  bool canFail;  // the change can fail (a sign-in that stores nothing still counts)
  std::function<std::future<bool>(Seams&, Changes&, platform::ProcessRunner&, common::StopToken)> start;
};

const FlowCase FlowCases[] = {
    {"sign-in", "/login", "/api/login", R"({"email":"a@b.c","password":"right"})", false,
     [](Seams& s, Changes& changes, platform::ProcessRunner& runner, common::StopToken stop) {
       s.login.signIn = [](const std::string& email, const std::string&) -> common::Result<auth::Tokens> {
         return auth::Tokens{.AccessToken = "access-" + email, .RefreshToken = "refresh-" + email};
       };
       s.login.store = [&changes](const std::string&, const std::string&) -> common::Result<void> {
         (void)changes.make();
         return {};
       };
       s.login.runner = &runner;
       s.login.port = 0;
       s.login.limit = 120s;
       s.login.signalDelay = 50ms;
       return std::async(std::launch::async, [&s, stop] { return auth::LoginFlow(s.login, stop).has_value(); });
     }},
    {"change password", "/change-password", "/api/change-password",
     R"({"current_password":"old","new_password":"new"})", true,
     [](Seams& s, Changes& changes, platform::ProcessRunner& runner, common::StopToken stop) {
       s.password.getUser = [](const std::string&) -> common::Result<auth::UserInfo> {
         return auth::UserInfo{"u-1", "a@b.c"};
       };
       s.password.signIn = [](const std::string&, const std::string&) -> common::Result<auth::Tokens> {
         return auth::Tokens{};
       };
       s.password.changePassword = [&changes](const std::string&, const std::string&) -> common::Result<void> {
         if (!changes.make()) return common::fail("change password failed (500): db down");
         return {};
       };
       s.password.runner = &runner;
       s.password.port = 0;
       s.password.limit = 120s;
       s.password.signalDelay = 50ms;
       s.session.current = [] { return std::string("access-1"); };
       return std::async(std::launch::async,
                         [&s, stop] { return auth::ChangePasswordFlow(s.session, s.password, stop).has_value(); });
     }},
    {"clock-in", "/clock-in", "/api/clock-in", R"({"location_id":"loc-1"})", true,
     [](Seams& s, Changes& changes, platform::ProcessRunner& runner, common::StopToken stop) {
       s.cfg.update([](config::Values& v) {
         v.EmployeeID = "emp-1";
         v.BusinessID = "biz-1";
       });
       s.client = std::make_unique<tavrin::sync::Client>(
           "access-1", tavrin::sync::Client::Options{.backend = {"http://127.0.0.1:9", "test-key"},
                                                     .http = std::make_shared<ScriptedBackend>(changes)});
       s.clockIn.cfg = &s.cfg;
       s.clockIn.client = s.client.get();
       s.clockIn.runner = &runner;
       s.clockIn.port = 0;
       s.clockIn.limit = 120s;
       s.clockIn.closeDelay = 50ms;
       auto clockedIn = std::make_shared<std::atomic<bool>>(false);
       s.clockIn.clockedIn = [clockedIn](const std::string&, const common::Mode&) { *clockedIn = true; };
       return std::async(std::launch::async, [&s, stop, clockedIn] {
         tray::clockInFlow(s.clockIn, stop);
         return clockedIn->load();
       });
     }},
};

// The port and token of the address the flow opened in the browser.
void learnAddress(const testsupport::RecordingRunner& runner, const std::string& page, Running& out) {
  for (int i = 0; i < 2000 && runner.commands().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto cmds = runner.commands();
  ASSERT_FALSE(cmds.empty());
  ASSERT_EQ(cmds[0].args.size(), 2u);
  const std::string url = cmds[0].args[1];
  const std::string head = "http://127.0.0.1:";
  ASSERT_EQ(url.rfind(head, 0), 0u) << url;
  const auto slash = url.find('/', head.size());
  ASSERT_NE(slash, std::string::npos) << url;
  out.port = static_cast<std::uint16_t>(std::stoi(url.substr(head.size(), slash - head.size())));
  const std::string rest = url.substr(slash);
  ASSERT_EQ(rest.rfind(page + std::string("?t="), 0), 0u) << url;
  out.token = rest.substr(page.size() + 3);
}

testsupport::ProbeReply post(const Running& flow, const FlowCase& c) {
  return testsupport::probe(flow.port, "POST", std::string(c.route) + "?t=" + flow.token,
                            {{"Content-Type", "application/json"}}, std::string(c.body));
}

TEST(PageFlowClaim, ManyPostsAtOnceMakeOneChange) {
  for (const bool failFirst : {false, true}) {
    for (const FlowCase& c : FlowCases) {
      Seams seams;
      if (failFirst && !c.canFail) continue;
      SCOPED_TRACE(std::string(c.name) + (failFirst ? ", the first change fails" : ""));
      Changes changes(failFirst);
      testsupport::RecordingRunner runner;
      common::StopSource stop;
      Running flow;
      flow.done = c.start(seams, changes, runner, stop.token());
      learnAddress(runner, c.page, flow);
      if (HasFatalFailure()) {
        stop.requestStop();
        flow.done.wait();
        return;
      }

      std::vector<testsupport::ProbeReply> replies(Posts);
      {
        // All posts leave together once every poster is ready to send.
        focustest::Gate go;
        std::vector<std::jthread> posters;
        for (int p = 0; p < Posts; ++p) {
          posters.emplace_back([&, p] {
            go.wait();
            replies[p] = post(flow, c);
            changes.answered();
          });
        }
        go.open();
      }

      int refused = 0, others = 0;
      std::optional<testsupport::ProbeReply> changer;
      for (const auto& r : replies) {
        if (r.status == 403 && r.body == "forbidden\n")
          ++refused;
        else if (!changer)
          changer = r;
        else
          ++others;
      }
      EXPECT_EQ(refused, Posts - 1);
      EXPECT_EQ(others, 0);
      EXPECT_EQ(changes.made(), 1) << "one change for " << Posts << " posts";
      ASSERT_TRUE(changer);
      if (!failFirst) {
        EXPECT_EQ(changer->status, 200) << changer->body << changer->error;
      } else {
        EXPECT_EQ(changer->status, 500) << changer->body << changer->error;
        EXPECT_EQ(flow.done.wait_for(0ms), std::future_status::timeout) << "a failed change keeps the flow open";
        // The claim was given back: the page may try again.
        auto again = post(flow, c);
        EXPECT_EQ(again.status, 200) << again.body << again.error;
        EXPECT_EQ(changes.made(), 2);
      }
      ASSERT_EQ(flow.done.wait_for(60s), std::future_status::ready);
      EXPECT_TRUE(flow.done.get()) << "the flow ended by its change";
    }
  }
}

}  // namespace
