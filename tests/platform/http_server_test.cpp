/*
 * Drives a loopback HTTP server over real connections and checks routing, size limits, concurrent
 * handling, shutdown and the error for a taken port. The fixture's serve() binds a port, registers
 * the routes and only then starts the server, so a test calls it before probing `port`. What a
 * handler saw travels back in the reply body, where the test compares it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http_server.h"
#include "support/http_probe.h"

namespace {

using namespace std::chrono_literals;
using platform::LoopbackServer;
using platform::ServerRequest;
using platform::ServerResponse;
using testsupport::probe;

// Echoes what the handler saw, so routing and request parsing are visible to the client.
ServerResponse echo(const ServerRequest& r) {
  return {200, "text/plain", r.method + "|" + r.target + "|" + r.header("x-probe").value_or("-") + "|" + r.body};
}

class Server : public ::testing::Test {
 protected:
  void serve(platform::ServerLimits limits = {}) {
    server = std::make_unique<LoopbackServer>(limits);
    // Port 0 lets the system pick a free port; the number it chose is kept for the probes.
    auto p = server->listen(0);
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
    server->route("/echo", echo);
    // The empty content type leaves the header out of the reply altogether.
    server->route("/json", [](const ServerRequest&) { return ServerResponse{201, "", "{}\n"}; });
    addRoutes();
    server->start();
  }
  // Runs between listen() and start(), so a derived fixture's handlers are in place before the
  // first request is served.
  virtual void addRoutes() {}
  std::unique_ptr<LoopbackServer> server;
  std::uint16_t port = 0;
};

TEST_F(Server, RoutesByExactPathAndHandsOverTheWholeRequest) {
  serve();
  // The header goes out twice in different case: lookup ignores case and yields the first value.
  // The target arrives undecoded, so a%20b stays as it is.
  auto r = probe(port, "POST", "/echo?t=a%20b&x=1", {{"X-Probe", "first"}, {"x-probe", "second"}}, "payload");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "POST|/echo?t=a%20b&x=1|first|payload");
  EXPECT_EQ(r.contentType, "text/plain");

  auto noType = probe(port, "GET", "/json");
  EXPECT_EQ(noType.status, 201);
  EXPECT_EQ(noType.contentType, std::nullopt) << "no content type was asked for";

  // Near misses: a trailing slash, another case, a longer name, and a route named only in the
  // query.
  for (const char* target : {"/", "/echo/", "/Echo", "/echox", "/nothing?x=/echo"}) {
    auto nf = probe(port, "GET", target);
    EXPECT_EQ(nf.status, 404) << target;
    EXPECT_EQ(nf.body, "404 page not found\n") << target;
  }
}

TEST_F(Server, BoundsHeaderAndBodySizes) {
  serve({.headerBytes = 2048, .bodyBytes = 100});
  EXPECT_EQ(probe(port, "POST", "/echo", {}, std::string(100, 'b')).status, 200) << "a body at the limit passes";

  // The X-Big value alone is 4096 bytes, twice the 2048 allowed.
  auto bigHeader = testsupport::rawExchange(
      port, "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n");
  EXPECT_EQ(bigHeader.rfind("HTTP/1.1 431 ", 0), 0u) << bigHeader;

  // The declared length alone is refused; nothing of the body is read.
  auto bigBody = testsupport::rawExchange(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(bigBody.rfind("HTTP/1.1 413 ", 0), 0u) << bigBody;

  EXPECT_EQ(probe(port, "GET", "/echo").status, 200) << "the server carries on";
}

class BlockingServer : public Server {
 protected:
  void addRoutes() override {
    server->route("/wait", [this](const ServerRequest&) {
      std::unique_lock lock(mu);
      // The predicate is tested before sleeping, so a /release that comes first is not lost. If
      // requests ran one at a time, /release would queue behind this wait and the reply would read
      // "timed out".
      bool got = cv.wait_for(lock, 20s, [this] { return released; });
      return ServerResponse{200, "", got ? "released" : "timed out"};
    });
    server->route("/release", [this](const ServerRequest&) {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
      return ServerResponse{200, "", "ok"};
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
};

TEST_F(BlockingServer, EachRequestRunsOnItsOwnTask) {
  serve();
  testsupport::ProbeReply waited;
  std::thread waiter([&] { waited = probe(port, "GET", "/wait"); });
  // Only answered if /wait does not hold up the server.
  auto rel = probe(port, "GET", "/release");
  // The thread writes `waited`, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(rel.status, 200);
  EXPECT_EQ(waited.body, "released");
}

TEST_F(Server, CloseDropsOpenConnectionsAndFreesThePort) {
  serve();
  testsupport::HeldConnection idle(port);
  ASSERT_TRUE(idle.connected());

  server->close();
  EXPECT_TRUE(idle.closedByServerWithin(10s));
  EXPECT_FALSE(testsupport::canConnect(port));

  // Listening on the same number again shows that the port itself was given up, not just that
  // connections are refused.
  LoopbackServer again;
  auto p = again.listen(port);
  EXPECT_TRUE(p) << "port still taken: " << p.error().message();
  server->close();  // a second close is harmless
}

TEST(ServerListen, PortInUseIsAClearError) {
  LoopbackServer first;
  auto p = first.listen(0);
  ASSERT_TRUE(p);
  LoopbackServer second;
  auto again = second.listen(*p);
  ASSERT_FALSE(again);
  const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(*p) + ": ";
  EXPECT_EQ(again.error().message().rfind(prefix, 0), 0u) << again.error().message();
  // Some reason has to follow the prefix.
  EXPECT_GT(again.error().message().size(), prefix.size());
}

}  // namespace
