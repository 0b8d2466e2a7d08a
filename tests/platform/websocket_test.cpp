// The platform's WebSocket client against the realtime double (Beast on POSIX, WinHTTP under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "common/stop.h"
#include "platform/websocket.h"
#include "support/realtime_double.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RealtimeDouble;

// Drives a WebSocket client end to end against a server double, one fresh server and connector per
// test. A test connects through the fixture's helper or the connector itself, then acts on one
// side and checks the other: it sends and reads what the server recorded, or has the server push,
// close or drop and looks at what receive returns. A receive ends in one of three ways: an error,
// a success holding no message, or a message. Several tests pair that result with open(), because
// some failures end the connection and others must leave it usable.
class WebSocketTest : public ::testing::Test {
 protected:
  // An empty url gets the default target. A failed connect is recorded without ending the test and
  // yields null, so callers assert on the pointer before using it.
  std::unique_ptr<platform::WebSocket> open(platform::WebSocketRequest req = {}) {
    if (req.url.empty()) req.url = server_.baseUrl() + "/realtime/v1/websocket?apikey=k&vsn=1.0.0";
    auto ws = connector_->connect(req, {});
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().message());
    return ws ? std::move(*ws) : nullptr;
  }
  // The next message, waiting at most 10 s.
  static std::string next(platform::WebSocket& ws) {
    // The three outcomes fold into one string, so a failed comparison prints which one came: the
    // error's text, "nothing" for a receive that ended without a message, or the message.
    auto got = ws.receive(Clock::now() + 10s, {});
    if (!got) return "error: " + got.error().message();
    return *got ? **got : "nothing";
  }

  RealtimeDouble server_;
  std::unique_ptr<platform::WebSocketConnector> connector_ = platform::newWebSocketConnector();
};

TEST_F(WebSocketTest, SendsAndReceivesTextWithTheRequestsTargetAndHeaders) {
  platform::WebSocketRequest req;
  req.url = server_.baseUrl() + "/realtime/v1/websocket?apikey=abc&vsn=1.0.0";
  req.headers = {{"X-Client-Info", "tavrin"}};
  auto ws = open(req);
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->open());
  ASSERT_TRUE(ws->send(R"({"hello":1})", 5s, {}).has_value());
  // A finished send does not mean the server has recorded the message yet, so wait before indexing
  // messages().
  ASSERT_TRUE(server_.waitFor([](const auto& all) { return all.size() == 1; }));
  EXPECT_EQ(server_.messages()[0].text, R"({"hello":1})");
  ASSERT_EQ(server_.targets().size(), 1u);
  EXPECT_EQ(server_.targets()[0], "/realtime/v1/websocket?apikey=abc&vsn=1.0.0");
  bool sawHeader = false;
  const auto headers = server_.upgradeHeaders();
  for (const auto& [k, v] : headers[0]) sawHeader |= k == "X-Client-Info" && v == "tavrin";
  EXPECT_TRUE(sawHeader);

  // A heartbeat is answered, on the same connection, in order with a pushed frame.
  ASSERT_TRUE(ws->send(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"7"})", 5s, {}).has_value());
  // A reply without "ref" gives "" and fails the comparison; text that is not JSON makes parse
  // throw, which also fails the test.
  EXPECT_EQ(nlohmann::json::parse(next(*ws)).value("ref", ""), "7");
  server_.pushText("plain text");
  EXPECT_EQ(next(*ws), "plain text");
  ws->close();
  EXPECT_FALSE(ws->open());
}

TEST_F(WebSocketTest, ADeadlineOrAWakeLeavesTheConnectionForTheNextReceive) {
  auto ws = open();
  ASSERT_TRUE(ws);
  auto got = ws->receive(Clock::now() + 50ms, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(ws->open());

  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    ws->wake();
  });
  got = ws->receive(Clock::now() + 60s, {});
  // Join before the assertions: ASSERT returns on failure, and destroying a thread that is still
  // joinable terminates the process.
  waker.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(ws->open());

  server_.pushText("after");
  EXPECT_EQ(next(*ws), "after");
}

TEST_F(WebSocketTest, ATooLongOrBinaryMessageIsDroppedAndTheNextOneArrives) {
  platform::WebSocketRequest req;
  req.url = server_.baseUrl() + "/realtime/v1/websocket";
  req.maxMessageBytes = 1000;
  auto ws = open(req);
  ASSERT_TRUE(ws);
  struct Case {
    const char* name;
    std::function<void()> push;
    std::errc code;
  };
  const Case cases[] = {
      {"too long", [&] { server_.pushText(std::string(300 * 1000, 'x')); }, std::errc::message_size},
      {"binary", [&] { server_.pushBinary("\x01\x02"); }, std::errc::bad_message},
  };
  // Both messages are sent before the first receive, so the error must use up the offending one
  // alone. The text has 300,000 characters against a bound of 1000; the binary one is far below
  // it, so only its kind can be the reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.push();
    server_.pushText("next");
    auto got = ws->receive(Clock::now() + 10s, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), std::make_error_code(c.code)) << got.error().message();
    EXPECT_TRUE(ws->open());
    EXPECT_EQ(next(*ws), "next");
  }
  // At the bound exactly, a message still comes whole.
  server_.pushText(std::string(1000, 'y'));
  EXPECT_EQ(next(*ws), std::string(1000, 'y'));
}

TEST_F(WebSocketTest, APeersCloseOrDropEndsTheConnection) {
  {
    auto ws = open();
    ASSERT_TRUE(ws);
    server_.closeAll(4001, "token expired");
    auto got = ws->receive(Clock::now() + 10s, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("4001"), std::string::npos) << got.error().message();
    EXPECT_NE(got.error().message().find("token expired"), std::string::npos) << got.error().message();
    EXPECT_FALSE(ws->open());
    EXPECT_FALSE(ws->send("x", 1s, {}).has_value());
  }
  {
    auto ws = open();
    ASSERT_TRUE(ws);
    // dropAll must find this connection on the server's side, so wait until it is counted there.
    // The first block's socket is already destroyed by its scope.
    ASSERT_TRUE(server_.waitForOpenConnections(1));
    server_.dropAll();
    auto got = ws->receive(Clock::now() + 10s, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(ws->open());
  }
}

TEST_F(WebSocketTest, ARefusedUpgradeNamesItsStatusAndNoServerIsNoAnswer) {
  server_.setRefuseUpgrade(true);
  platform::WebSocketRequest req;
  req.url = server_.baseUrl() + "/realtime/v1/websocket";
  auto refused = connector_->connect(req, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("403"), std::string::npos) << refused.error().message();
  // A 403 is still an answer, so it must not count as unreachable; the stopped server below must.
  EXPECT_FALSE(common::isUnreachable(refused.error()));

  const std::string url = server_.baseUrl() + "/realtime/v1/websocket";
  server_.stop();
  req.url = url;
  auto none = connector_->connect(req, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(common::isUnreachable(none.error())) << none.error().message();
}

TEST_F(WebSocketTest, AStopEndsABlockedReceiveAtOnce) {
  auto ws = open();
  ASSERT_TRUE(ws);
  common::StopSource stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.requestStop();
  });
  auto started = Clock::now();
  auto got = ws->receive(started + 60s, stop.token());
  auto took = Clock::now() - started;
  stopper.join();
  // Unlike a wake, a stop gives an error and ends the connection.
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(ws->open());
  // The stop comes after about 100 ms; 30 s leaves room for a slow machine and still rules out the
  // 60 s deadline.
  EXPECT_LT(took, 30s);  // the receive's own deadline is a minute away
  // An already stopped token ends a connect before it begins.
  auto refused = connector_->connect({.url = server_.baseUrl() + "/"}, stop.token());
  EXPECT_FALSE(refused.has_value());
}

#ifndef _WIN32
TEST_F(WebSocketTest, SecureUrlsAreRefusedWhereTheyAreNotBuilt) {
  auto r = connector_->connect({.url = "wss://127.0.0.1:1/x"}, {});
  ASSERT_FALSE(r.has_value());
  // The text is checked because a plain failure to reach port 1 would also give an error.
  EXPECT_NE(r.error().message().find("secure"), std::string::npos);
}
#endif

}  // namespace
