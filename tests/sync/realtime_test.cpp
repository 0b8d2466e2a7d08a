// The realtime channel against the realtime double, over the platform's WebSocket client. The
// rejoin waits go through the channel's sleep seam, which records what was asked and sleeps
// briefly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/websocket.h"
#include "support/realtime_double.h"
#include "support/support.h"
#include "sync/realtime.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sync::Channel;
using sync::ChannelChange;
using testsupport::RealtimeDouble;
using testsupport::RealtimeMessage;
using Clock = std::chrono::steady_clock;

// The waits a channel with default timings asks for between failed joins, which the tests compare
// with what the sleep seam recorded. Four waits sit between five attempts, so a channel that is
// refused each time stops after the fifth.
const std::vector<std::chrono::milliseconds> ProductWaits{1s, 2s, 5s, 10s};

// The channel's callbacks and its sleep seam write the fields under mu_ and notify cv_; the test
// body waits on cv_ until a field has the value it needs. The test reads the server's side from
// the double's own records.
class ChannelTest : public ::testing::Test {
 protected:
  ~ChannelTest() override {
    channel_.reset();  // stopped and joined before what its callbacks touch goes
  }

  // Replaces any sleep the caller put in the timings, so a test sets only periods and timeouts
  // here. It can be called again in one test once the former channel has been reset.
  void start(sync::ChannelTimings timings = {}) {
    timings.sleep = [this](std::chrono::milliseconds d, const common::StopToken& stop) {
      {
        // The lock ends before the wait below, so the test thread can read the fields while the
        // channel sleeps.
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        // The channel outlives its own thread; the pointer to it may be replaced meanwhile.
        joinedDuringWait_ |= current_.load()->Joined();
      }
      cv_.notify_all();
      // Whatever wait was asked for, 10 s included, takes about 10 ms here, and a stop still ends
      // it early.
      return stop.waitFor(10ms);
    };
    sync::ChannelOptions o;
    o.backendUrl = server_.baseUrl();
    o.apiKey = "anon-key";
    o.employeeID = "emp-1";
    o.businessID = "biz-1";
    // Read at each call and not copied at the start, so a later setToken shows in whatever token
    // the channel asks for next.
    o.accessToken = [this] {
      std::lock_guard lock(mu_);
      return token_;
    };
    // A plain pointer: connector_ has to outlive the channel, which its place above channel_ in
    // the fixture also ensures.
    o.connector = connector_.get();
    o.timings = std::move(timings);
    o.onJoined = [this] {
      std::lock_guard lock(mu_);
      ++joins_;
      cv_.notify_all();
    };
    o.onChange = [this](const ChannelChange& c) {
      std::lock_guard lock(mu_);
      changes_.push_back(c.table + " " + c.type);
      cv_.notify_all();
    };
    channel_ = std::make_unique<Channel>(std::move(o));
    // Set before Start, because the sleep seam dereferences it without a null check.
    current_ = channel_.get();
    channel_->Start();
  }

  // The predicate runs with mu_ held, so it reads the guarded fields directly; calling waitsSoFar
  // or setToken in it would lock mu_ twice. Returns false if the predicate still fails at the
  // limit.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }
  // The count runs over the whole test and not from the call: after a first join, waiting for a
  // rejoin means asking for 2, unless joins_ was set back to zero.
  bool waitForJoins(int n) {
    return waitUntil([&] { return joins_ >= n; });
  }
  // Changes only what the accessToken callback returns. The channel is told nothing; a test that
  // wants the token announced also calls UpdateToken.
  void setToken(std::string t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
  }
  std::vector<std::chrono::milliseconds> waitsSoFar() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  static json joinPayloadOf(const RealtimeMessage& m) { return m.parsed()["payload"]; }

  RealtimeDouble server_;
  std::unique_ptr<platform::WebSocketConnector> connector_ = platform::newWebSocketConnector();
  testsupport::LogCapture log_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::string token_ = "token-1";
  int joins_ = 0;
  std::vector<std::string> changes_;
  std::vector<std::chrono::milliseconds> waits_;
  // Set with |=, so a single wait entered while the channel still called itself joined stays
  // visible to the end of the test.
  bool joinedDuringWait_ = false;
  std::unique_ptr<Channel> channel_;
  // The sleep seam uses this instead of channel_, since unique_ptr::reset clears its pointer
  // before it destroys the object, while the channel's thread may still be about to sleep. It is
  // destroyed before channel_, one more reason for the explicit reset in the destructor.
  std::atomic<Channel*> current_{nullptr};
};

TEST_F(ChannelTest, JoinsWithTheSubscriptionsAndTheCurrentToken) {
  start();
  ASSERT_TRUE(waitForJoins(1));
  EXPECT_TRUE(channel_->Joined());
  ASSERT_EQ(server_.targets().size(), 1u);
  EXPECT_EQ(server_.targets()[0], "/realtime/v1/websocket?apikey=anon-key&vsn=1.0.0");
  auto join = server_.messages("phx_join");
  ASSERT_EQ(join.size(), 1u);
  json m = join[0].parsed();
  EXPECT_EQ(m["topic"], "realtime:agent-emp-1");
  EXPECT_TRUE(m["ref"].is_string());
  EXPECT_EQ(m["ref"], m["join_ref"]);
  // The whole payload is compared, so an extra or missing field fails too. Key order does not
  // matter, but the order of postgres_changes does: the delivery test takes the joined ids by that
  // position.
  EXPECT_EQ(m["payload"], json::parse(R"({
    "config": {
      "broadcast": {"self": false},
      "presence": {"enabled": false},
      "private": false,
      "postgres_changes": [
        {"event": "UPDATE", "schema": "public", "table": "attendance_sessions", "filter": "employee_id=eq.emp-1"},
        {"event": "INSERT", "schema": "public", "table": "attendance_sessions", "filter": "employee_id=eq.emp-1"},
        {"event": "UPDATE", "schema": "public", "table": "businesses", "filter": "id=eq.biz-1"}
      ]
    },
    "access_token": "token-1"
  })"));
}

TEST_F(ChannelTest, DeliversTheChangesItJoinedForAndIgnoresBadInput) {
  start();
  ASSERT_TRUE(waitForJoins(1));
  // One id per subscription, in the order of the join: ids[0] is the attendance update, ids[1] the
  // attendance insert, ids[2] the business update.
  const auto ids = server_.joinedIds();
  ASSERT_EQ(ids.size(), 3u);
  // A well-formed change with a joined id. The cases below wrap it or its data in something wrong,
  // so that the wrapping is what gets tested.
  const json good = {{"ids", {ids[0]}},
                     {"data", {{"type", "UPDATE"}, {"table", "attendance_sessions"}, {"record", {{"id", "a"}}}}}};
  struct Case {
    const char* name;
    std::function<void()> push;
    const char* delivered;  // nullptr: ignored
  };
  const Case cases[] = {
      {"attendance update", [&] { server_.pushChange("attendance_sessions", "UPDATE", {ids[0]}); },
       "attendance_sessions UPDATE"},
      {"attendance insert", [&] { server_.pushChange("attendance_sessions", "INSERT", {ids[1]}); },
       "attendance_sessions INSERT"},
      {"business update", [&] { server_.pushChange("businesses", "UPDATE", {ids[2]}); }, "businesses UPDATE"},
      {"one of several ids",
       [&] {
         // One joined id in the list is enough for delivery.
         server_.pushChange("businesses", "UPDATE", {5, ids[2]});
       },
       "businesses UPDATE"},
      {"ids not joined", [&] { server_.pushChange("attendance_sessions", "UPDATE", {ids[0] + 100}); }, nullptr},
      {"no ids",
       [&] {
         server_.pushEvent("postgres_changes", {{"data", good["data"]}});
       },
       nullptr},
      {"ids as text",
       [&] {
         // The right id, but as a string: it must not be taken for the number.
         server_.pushEvent("postgres_changes", {{"ids", {std::to_string(ids[0])}}, {"data", good["data"]}});
       },
       nullptr},
      {"a table not joined", [&] { server_.pushChange("employees", "UPDATE", {ids[0]}); }, nullptr},
      {"a kind not joined", [&] { server_.pushChange("businesses", "DELETE", {ids[2]}); }, nullptr},
      {"not JSON", [&] { server_.pushText("{not json"); }, nullptr},
      {"a JSON array", [&] { server_.pushText("[1,2,3]"); }, nullptr},
      {"an unknown event", [&] { server_.pushEvent("presence\ndiff", good); }, nullptr},
      {"another topic",
       [&] {
         server_.pushText(json{{"topic", "realtime:other"}, {"event", "postgres_changes"}, {"payload", good}}.dump());
       },
       nullptr},
      {"a binary frame", [&] { server_.pushBinary(good.dump()); }, nullptr},
      {"a huge frame", [&] { server_.pushText(std::string(3 * 1024 * 1024, ' ') + good.dump()); }, nullptr},
  };
  // Each case is followed by a marker change, all in one list in the order they were pushed: a
  // case that delivers what it should not shows as an extra entry before its marker.
  const std::string marker = "attendance_sessions UPDATE";
  // Built along with the pushes: a delivered case adds two entries, an ignored one only its
  // marker. Four of the fifteen cases are delivered, so 19 entries are expected.
  std::vector<std::string> want;
  for (const auto& c : cases) {
    c.push();
    server_.pushChange("attendance_sessions", "UPDATE", {ids[0]});
    if (c.delivered) want.push_back(c.delivered);
    want.push_back(marker);
  }
  // Waits for at least the expected number; the comparison below then catches a surplus or a wrong
  // order.
  ASSERT_TRUE(waitUntil([&] { return changes_.size() >= want.size(); }));
  std::this_thread::sleep_for(50ms);  // room for an extra one at the end
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(changes_, want);
  }
  // The server's words reach the log on one line.
  auto lines = log_.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Realtime: ignored an unknown event: presence?diff"), lines.end());
  // None of the bad input, the 3 MiB frame included, cost the connection: it is still the first
  // one, with a single join.
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_EQ(joins_, 1);
  EXPECT_TRUE(channel_->Joined());
}

TEST_F(ChannelTest, SendsHeartbeatsOnTheirPeriod) {
  sync::ChannelTimings t;
  t.heartbeat = 50ms;
  start(t);
  ASSERT_TRUE(server_.waitForEvents("heartbeat", 3));
  auto beats = server_.messages("heartbeat");
  std::set<std::string> refs;
  for (const auto& b : beats) {
    json m = b.parsed();
    // Heartbeats belong to the socket and not to the joined topic, hence their own topic and the
    // null join_ref.
    EXPECT_EQ(m["topic"], "phoenix");
    EXPECT_EQ(m["payload"], json::object());
    EXPECT_TRUE(m["join_ref"].is_null());
    refs.insert(m["ref"].get<std::string>());
  }
  // A set drops duplicates, so equal sizes mean no ref was used twice.
  EXPECT_EQ(refs.size(), beats.size());
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_TRUE(channel_->Joined());
}

TEST_F(ChannelTest, AnUnansweredHeartbeatEndsTheConnectionAndTheChannelRejoins) {
  // A network that has gone silently: nothing closes, nothing answers.
  sync::ChannelTimings t;
  t.heartbeat = 50ms;
  t.replyTimeout = 100ms;
  // Set before the start, so that even the first heartbeat goes unanswered.
  server_.setAnswerHeartbeats(false);
  start(t);
  ASSERT_TRUE(waitForJoins(1));
  ASSERT_TRUE(waitForJoins(2));
  // At least two and not exactly two: the second connection gets no answers either and may already
  // have been replaced. For the same reason only the first wait is checked below.
  EXPECT_GE(server_.connections(), 2u);
  auto beats = server_.messages("heartbeat");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats[0].connection, 1u);
  EXPECT_EQ(waitsSoFar().front(), 1s);
  auto lines = log_.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Realtime channel lost: the heartbeat had no answer"), lines.end());
}

TEST_F(ChannelTest, ARefreshedTokenIsSentAndEveryRejoinReadsTheCurrentOne) {
  start();
  ASSERT_TRUE(waitForJoins(1));
  // Settled in a receive that would block until the 25 s heartbeat: the token wakes it.
  ASSERT_TRUE(server_.waitForEvents("phx_join", 1));
  std::this_thread::sleep_for(200ms);
  setToken("token-2");
  channel_->UpdateToken("token-2");
  ASSERT_TRUE(server_.waitForEvents("access_token", 1));
  json sent = server_.messages("access_token")[0].parsed();
  json join = server_.messages("phx_join")[0].parsed();
  EXPECT_EQ(sent["topic"], "realtime:agent-emp-1");
  EXPECT_EQ(sent["payload"], json({{"access_token", "token-2"}}));
  // The token message carries the join_ref of the join it belongs to.
  EXPECT_EQ(sent["join_ref"], join["join_ref"]);

  // Refreshed again but not announced: the rejoin still reads the owner's current token.
  setToken("token-3");
  server_.dropAll();
  ASSERT_TRUE(waitForJoins(2));
  auto joinsSent = server_.messages("phx_join");
  ASSERT_EQ(joinsSent.size(), 2u);
  EXPECT_EQ(joinPayloadOf(joinsSent[1])["access_token"], "token-3");
  // Still one: token-3 travelled inside the join and not in a message of its own.
  EXPECT_EQ(server_.messages("access_token").size(), 1u);
}

TEST_F(ChannelTest, AnExpiredChannelRejoinsWithTheRenewedToken) {
  // The service refuses an expired token; the owner renews it meanwhile.
  server_.setJoinCheck([](const json& payload) -> std::optional<std::string> {
    if (payload.value("access_token", "") == "expired") return "Token has expired";
    return std::nullopt;
  });
  start();
  ASSERT_TRUE(waitForJoins(1));
  // Set before the channel is expired, so that the first rejoin carries the refused token.
  setToken("expired");
  server_.expireChannels();
  // The second join has reached the server with the expired token before the token is renewed;
  // renewing earlier could let the first rejoin succeed and skip the refusal.
  ASSERT_TRUE(server_.waitForEvents("phx_join", 2));
  setToken("renewed");
  ASSERT_TRUE(waitForJoins(2));
  auto sent = server_.messages("phx_join");
  // The last join is the one to look at, since how many were refused before it depends on timing.
  EXPECT_EQ(joinPayloadOf(sent.back())["access_token"], "renewed");
  EXPECT_TRUE(channel_->Joined());
  auto lines = log_.messages();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Realtime: the server reports an error: Token has expired 0 seconds ago"),
      lines.end());
}

TEST_F(ChannelTest, ADropRejoinsAfterTheWaitsInOrderAndFiresJoinedAgain) {
  std::mutex checkMu;
  int refusals = 0;
  server_.setJoinCheck([&](const json&) -> std::optional<std::string> {
    std::lock_guard lock(checkMu);
    // The first join and the last are accepted; three refused between.
    ++refusals;
    // The counter takes in every join, accepted or not: 1 is accepted, 2 to 4 are refused, 5 is
    // accepted. The drop and the three refusals each cost a wait, which gives the four waits and
    // five joins checked below.
    if (refusals >= 2 && refusals <= 4) return "try later";
    return std::nullopt;
  });
  start();
  ASSERT_TRUE(waitForJoins(1));
  EXPECT_TRUE(waitsSoFar().empty());
  server_.dropAll();
  ASSERT_TRUE(waitForJoins(2));
  EXPECT_EQ(waitsSoFar(), ProductWaits);
  EXPECT_EQ(server_.messages("phx_join").size(), 5u);
  EXPECT_TRUE(channel_->Joined());
  {
    std::lock_guard lock(mu_);
    // Joined() must already be false when a wait begins, after a drop as after a refusal.
    EXPECT_FALSE(joinedDuringWait_);
    waits_.clear();
  }
  // A joined channel starts the waits again from the first.
  server_.dropAll();
  ASSERT_TRUE(waitForJoins(3));
  EXPECT_EQ(waitsSoFar(), std::vector<std::chrono::milliseconds>{1s});
}

TEST_F(ChannelTest, GivesUpAfterFiveFailedJoinsAndTriesOncePerRetry) {
  struct Case {
    const char* name;
    std::function<void(bool refuse)> refuse;
    std::string reason;
  };
  const Case cases[] = {
      {"join refused",
       [this](bool refuse) {
         server_.setJoinCheck(
             [refuse](const json&) { return refuse ? std::optional<std::string>("no realtime") : std::nullopt; });
       },
       "the join was refused: no realtime"},
      {"upgrade refused", [this](bool refuse) { server_.setRefuseUpgrade(refuse); }, "403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The former case's channel has to be gone before the counters are cleared, or its thread
    // could still add to them.
    channel_.reset();
    {
      std::lock_guard lock(mu_);
      joins_ = 0;
      waits_.clear();
    }
    c.refuse(true);
    // The double and the log keep their records across the cases, so each case counts from where
    // it began. Attempts are counted by upgrade request, because a refused upgrade never gets as
    // far as a phx_join.
    const std::size_t before = server_.targets().size();
    auto attempts = [&] { return server_.targets().size() - before; };
    const std::size_t linesBefore = log_.messages().size();
    // Counts the give-up lines logged since the case began and checks that each one names the
    // reason.
    auto giveUps = [&] {
      std::size_t n = 0;
      auto lines = log_.messages();
      for (std::size_t i = linesBefore; i < lines.size(); ++i)
        if (lines[i].rfind(sync::ChannelUnavailableLog, 0) == 0) {
          ++n;
          EXPECT_NE(lines[i].find(c.reason), std::string::npos) << lines[i];
        }
      return n;
    };
    start();
    ASSERT_TRUE(waitUntil([&] { return waits_.size() >= 4; }));
    // The log does not notify cv_, so the line that follows the fifth failure is polled for, for
    // about a second.
    for (int i = 0; i < 100 && giveUps() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(giveUps(), 1u);
    EXPECT_EQ(attempts(), 5u);
    EXPECT_EQ(waitsSoFar(), ProductWaits);
    std::this_thread::sleep_for(200ms);  // nothing more on its own
    EXPECT_EQ(attempts(), 5u);
    EXPECT_FALSE(channel_->Joined());

    channel_->Retry();
    for (int i = 0; i < 500 && attempts() < 6; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(attempts(), 6u);
    EXPECT_EQ(giveUps(), 1u);  // one line, however often it is asked
    // A retry is one attempt without any wait: the recorded waits have not grown.
    EXPECT_EQ(waitsSoFar(), ProductWaits);

    c.refuse(false);
    channel_->Retry();
    ASSERT_TRUE(waitForJoins(1));
    EXPECT_TRUE(channel_->Joined());
    // Five attempts on its own, one refused retry and one accepted.
    EXPECT_EQ(attempts(), 7u);
    // Joined: asking does nothing.
    channel_->Retry();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(attempts(), 7u);
  }
}

TEST_F(ChannelTest, StopEndsABlockedReceiveAndARejoinWaitAtOnce) {
  start();
  ASSERT_TRUE(waitForJoins(1));
  // Joined, the channel's thread is in a receive that would block until the 25 s heartbeat.
  auto began = Clock::now();
  channel_.reset();
  // Far below the 25 s heartbeat, so the receive was woken and did not simply run out.
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_TRUE(server_.waitForOpenConnections(0));
  // A requested stop is not reported as a lost channel.
  for (const auto& line : log_.messages()) EXPECT_EQ(line.rfind("Realtime channel lost", 0), std::string::npos) << line;

  // Waiting 10 s between joins with the product's own wait.
  server_.setJoinCheck([](const json&) { return std::optional<std::string>("no"); });
  sync::ChannelOptions o;
  o.backendUrl = server_.baseUrl();
  o.employeeID = "emp-1";
  o.businessID = "biz-1";
  o.connector = connector_.get();
  // No sleep seam is set here, so the channel really waits the 10 s.
  o.timings.rejoinWaits = {10s};
  auto own = std::make_unique<Channel>(std::move(o));
  own->Start();
  // The double still counts the first channel's join, so the second is this channel's first. It is
  // refused, and the short sleep below lets the channel enter its wait.
  ASSERT_TRUE(server_.waitForEvents("phx_join", 2));
  std::this_thread::sleep_for(50ms);
  began = Clock::now();
  own.reset();
  EXPECT_LT(Clock::now() - began, 5s);
}

}  // namespace
