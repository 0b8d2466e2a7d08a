/*
 * Drives LoopbackServer through real loopback sockets and checks what a client sees: routing, size
 * limits, Host checking, the connection cap, write deadlines and recovery from failed accepts or
 * task starts. The fixture's serve() listens, registers routes and starts the server, so a fixture
 * test calls it before connecting; until then there is no server and port_ is 0. Well-formed
 * requests mostly go through probe, while raw exchanges and kept, held or silent connections
 * supply malformed bytes, pipelining and stalls. Failures that are hard to provoke are injected
 * through ServerFaults hooks. BlockingServer adds a pair of routes that lets a test hold one
 * request open for as long as it needs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "localweb/server.h"
#include "support/http_probe.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;
using localweb::LoopbackServer;
using localweb::ServerRequest;
using localweb::ServerResponse;
using testsupport::probe;

// Echoes what the handler saw, so routing and request parsing are visible to the client.
ServerResponse echo(const ServerRequest& r) {
  // Fields are joined by a bar and a missing X-Probe shows as "-". A plain GET of /echo thus gives
  // "GET|/echo|-|", and a HEAD gives the 13 bytes that the HEAD test counts.
  return {200, "text/plain", r.method + "|" + r.target + "|" + r.header("x-probe").value_or("-") + "|" + r.body};
}

// The server is built in serve() and not with the fixture, because limits and faults are
// constructor arguments that differ from test to test.
class Server : public ::testing::Test {
 protected:
  // The order is listen, routes, start, so that no request can be handled before its route exists.
  // It returns void because ASSERT_TRUE needs that.
  void serve(localweb::ServerLimits limits = {}, localweb::ServerFaults faults = {}) {
    server_ = std::make_unique<LoopbackServer>(limits, std::move(faults));
    // Port 0 lets the system pick a free port, so tests don't collide with each other or with a
    // running program; the result holds the port actually taken.
    auto p = server_->listen(0);
    ASSERT_TRUE(p) << p.error().message();
    port_ = *p;
    server_->route("/echo", echo);
    // The content type is left empty on purpose: the routing test checks that no such header is
    // then sent.
    server_->route("/json", [](const ServerRequest&) { return ServerResponse{201, "", "{}\n"}; });
    // 16 MiB per answer, which a client that doesn't read leaves stuck in the server's write.
    server_->route("/big", [](const ServerRequest&) { return ServerResponse{200, "", std::string(16 << 20, 'b')}; });
    // Derived fixtures hook in here, ahead of start(). The virtual call reaches them because
    // serve() runs from the test body, after construction.
    addRoutes();
    server_->start();
  }
  virtual void addRoutes() {}
  // The Host line a browser sends to this server.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::unique_ptr<LoopbackServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(Server, RoutesByExactPathAndHandsOverTheWholeRequest) {
  serve();
  // The header is sent twice in different case. Getting "first" back shows that the lookup ignores
  // case and takes the earliest, and the target must arrive with its query and %20 undecoded.
  auto r = probe(port_, "POST", "/echo?t=a%20b&x=1", {{"X-Probe", "first"}, {"x-probe", "second"}}, "payload");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "POST|/echo?t=a%20b&x=1|first|payload");
  EXPECT_EQ(r.contentType, "text/plain");

  auto noType = probe(port_, "GET", "/json");
  EXPECT_EQ(noType.status, 201);
  EXPECT_EQ(noType.contentType, std::nullopt) << "no content type was asked for";

  // Near misses of a registered path: a trailing slash, other case, a longer name, and the route's
  // name appearing only in the query.
  for (const char* target : {"/", "/echo/", "/Echo", "/echox", "/nothing?x=/echo"}) {
    auto nf = probe(port_, "GET", target);
    EXPECT_EQ(nf.status, 404) << target;
    EXPECT_EQ(nf.body, "404 page not found\n") << target;
  }
}

TEST_F(Server, BoundsHeaderAndBodySizes) {
  // Limits this small let short requests cross them. The body of exactly 100 bytes pins the limit
  // as inclusive.
  serve({.headerBytes = 2048, .bodyBytes = 100});
  EXPECT_EQ(probe(port_, "POST", "/echo", {}, std::string(100, 'b')).status, 200) << "a body at the limit passes";

  // The field value alone is 4096 bytes, twice the header limit, so the answer must be 431
  // whatever the other lines add.
  auto bigHeader = testsupport::rawExchange(
      port_, "GET /echo HTTP/1.1\r\n" + host() + "X-Big: " + std::string(4096, 'h') + "\r\n\r\n");
  EXPECT_EQ(bigHeader.rfind("HTTP/1.1 431 ", 0), 0u) << bigHeader;

  // The declared length alone is refused; nothing of the body is read.
  auto bigBody =
      testsupport::rawExchange(port_, "POST /echo HTTP/1.1\r\n" + host() + "Content-Length: 100000000\r\n\r\n");
  EXPECT_EQ(bigBody.rfind("HTTP/1.1 413 ", 0), 0u) << bigBody;

  EXPECT_EQ(probe(port_, "GET", "/echo").status, 200) << "the server carries on";
}

// Gives tests a request that stays in its handler: /wait reports that it was entered and then
// blocks until release() is called, either by the test itself or through /release.
class BlockingServer : public Server {
 protected:
  void addRoutes() override {
    // wait_for gives up mu_ while it sleeps, which is what lets release() take the lock. The 20 s
    // limit turns a server that runs one request at a time into a "timed out" answer instead of a
    // hang.
    server_->route("/wait", [this](const ServerRequest&) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      bool got = cv_.wait_for(lock, 20s, [this] { return released_; });
      return ServerResponse{200, "", got ? "released" : "timed out"};
    });
    server_->route("/release", [this](const ServerRequest&) {
      release();
      return ServerResponse{200, "", "ok"};
    });
  }
  // The flag is set under the lock, so a waiter can't check it and then miss the notification. It
  // stays set: a /wait that arrives after the release returns at once, and calling this again
  // changes nothing.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a /wait request is in its handler.
  bool waitEntered() {
    // False after 20 s without a /wait request. Both conditions share cv_, so each waiter tests
    // its own flag on waking.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [this] { return entered_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;   // guarded by mu
  bool released_ = false;  // guarded by mu
};

TEST_F(BlockingServer, EachRequestRunsOnItsOwnTask) {
  serve();
  testsupport::ProbeReply waited;
  // Which of the two requests arrives first isn't fixed. If /release wins, released_ is already
  // set and /wait still answers "released", so the result is the same.
  std::thread waiter([&] { waited = probe(port_, "GET", "/wait"); });
  // Only answered if /wait does not hold up the server.
  auto rel = probe(port_, "GET", "/release");
  // The join must come before waited is read, since the other thread writes it.
  waiter.join();
  EXPECT_EQ(rel.status, 200);
  EXPECT_EQ(waited.body, "released");
}

TEST_F(Server, CloseDropsOpenConnectionsAndFreesThePort) {
  serve();
  // Nothing is sent on this connection, so close() has to end a connection that is still waiting
  // for its first request.
  testsupport::HeldConnection idle(port_);
  ASSERT_TRUE(idle.connected());

  server_->close();
  EXPECT_TRUE(idle.closedByServerWithin(10s));
  EXPECT_FALSE(testsupport::canConnect(port_));

  // Listening again while the first server object still exists shows that close() itself gave up
  // the port, not the destructor.
  LoopbackServer again;
  auto p = again.listen(port_);
  EXPECT_TRUE(p) << "port still taken: " << p.error().message();
  server_->close();  // a second close is harmless
}

// The message must name the address and then go on past the prefix with a reason. The wording of
// that reason is left open because it comes from elsewhere and may differ between systems.
TEST(ServerListen, PortInUseIsAClearError) {
  LoopbackServer first;
  auto p = first.listen(0);
  ASSERT_TRUE(p);
  LoopbackServer second;
  auto again = second.listen(*p);
  ASSERT_FALSE(again);
  const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(*p) + ": ";
  EXPECT_EQ(again.error().message().rfind(prefix, 0), 0u) << again.error().message();
  EXPECT_GT(again.error().message().size(), prefix.size());
}

// Another local program listening on the page's port would receive the page token and the
// password; whatever options it sets, it must not get the port.
TEST(ServerListen, NoOtherSocketCanBindTheListeningPort) {
  namespace asio = boost::asio;
  // start() isn't called: the port has to be held from listen() onwards.
  LoopbackServer server;
  auto p = server.listen(0);
  ASSERT_TRUE(p) << p.error().message();

  // The option the competing socket sets on itself before it binds.
  enum class Sharing { none, reuseAddress, reusePort };
  struct Case {
    const char* name;
    asio::ip::address_v4 address;
    Sharing sharing;
  };
  std::vector<Case> cases = {
      {"same address", asio::ip::address_v4::loopback(), Sharing::none},
      {"same address, SO_REUSEADDR", asio::ip::address_v4::loopback(), Sharing::reuseAddress},
      {"any address", asio::ip::address_v4::any(), Sharing::none},
      {"any address, SO_REUSEADDR", asio::ip::address_v4::any(), Sharing::reuseAddress},
  };
#ifdef SO_REUSEPORT
  // This case is built only where the system headers define the option.
  cases.push_back({"same address, SO_REUSEPORT", asio::ip::address_v4::loopback(), Sharing::reusePort});
#endif
  // Each case gets a fresh socket, so neither an option nor a bind that went through can influence
  // the next one. The option is set between open and bind because it has to be in place when the
  // address is claimed.
  for (const auto& c : cases) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor other(ioc);
    boost::system::error_code ec;
    other.open(asio::ip::tcp::v4(), ec);
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    if (c.sharing == Sharing::reuseAddress) other.set_option(asio::socket_base::reuse_address(true), ec);
#ifdef SO_REUSEPORT
    if (c.sharing == Sharing::reusePort)
      other.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#endif
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    // The any address overlaps loopback on the same port, so it has to be refused too. Just the
    // failure is checked, not which error it is.
    other.bind({c.address, *p}, ec);
    EXPECT_TRUE(ec) << c.name << ": a second socket took the port";
  }
}

// Out of descriptors, every accept fails until some are free again; retrying at once spins a
// core and starves the legitimate requests.
TEST(ServerAccept, BacksOffWhileAcceptingFailsAndServesOnceItWorksAgain) {
  // Atomic because the hook runs on the server's side while the test reads and writes them. Both
  // are declared before the server, which is therefore destroyed first and can't call the hook
  // after they are gone.
  std::atomic<int> attempts{0};
  std::atomic<bool> failing{true};
  localweb::ServerFaults faults;
  // Returning true makes this accept count as failed, and the counter shows how often the server
  // tried.
  faults.acceptFails = [&] {
    ++attempts;
    return failing.load();
  };
  LoopbackServer server({}, faults);
  auto p = server.listen(0);
  ASSERT_TRUE(p) << p.error().message();
  server.route("/echo", echo);
  server.start();

  std::this_thread::sleep_for(1s);
  int seen = attempts.load();
  // A spin retries hundreds of thousands of times a second, the back-off a handful of times.
  EXPECT_GE(seen, 1);
  // Far above what a pause between tries allows in one second and far below what a tight loop
  // reaches, so the test doesn't depend on the exact delays.
  EXPECT_LT(seen, 100);

  // No restart or new listen() follows: the pending retry has to find the fault gone and pick up
  // the probe's connection by itself.
  failing = false;
  auto r = probe(*p, "GET", "/echo");
  EXPECT_EQ(r.status, 200) << r.error;
}

#ifndef _WIN32
// The same with the system's own failure: the process's descriptors used up while a request
// waits to be accepted.
TEST(ServerAccept, BacksOffWhileNoDescriptorIsLeft) {
  std::atomic<int> attempts{0};
  localweb::ServerFaults faults;
  // Counts tries without failing any of them; here the failures come from the system.
  faults.acceptFails = [&] {
    ++attempts;
    return false;
  };
  LoopbackServer server({}, faults);
  auto p = server.listen(0);
  ASSERT_TRUE(p) << p.error().message();
  server.route("/echo", echo);
  server.start();

  // The client's socket is made first: connecting needs no further descriptor.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers the soft limit to at most 1024 so that the loop below ends quickly. The hard limit is
  // left as it was, which allows the old soft limit to be set again afterwards.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens files until the system refuses, which leaves the process without a free descriptor.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  // Read at once, before another call can overwrite errno. EMFILE confirms that the per-process
  // limit was reached and not some other failure.
  int fillError = errno;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(*p);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket before the program accepts, so
  // connect and send can succeed while the server has no descriptor to accept with. The outcome is
  // kept in a variable because an assertion here would return with the fillers still open.
  bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  const std::string request =
      "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*p) + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE that would end the
  // test program.
  bool sent = connected && ::send(client, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  // Taken as a baseline, so that accept calls from before the shortage don't count towards the
  // limit of 100.
  int before = attempts.load();
  std::this_thread::sleep_for(1s);
  int seen = attempts.load() - before;

  // Descriptors and limit are given back before the checks, since a failing ASSERT returns at once
  // and would leave later tests without descriptors.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(fillError, EMFILE);
  ASSERT_TRUE(sent);
  EXPECT_LT(seen, 100) << "accept retried without a pause";

  std::string got;
  // Collects the answer until the server closes, as the request's "Connection: close" asks, or
  // until 20 s pass without data.
  for (char chunk[4096];;) {
    pollfd pfd{client, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) break;
    auto n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, std::size_t(n));
  }
  ::close(client);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << "served once descriptors are back: " << got;
}
#endif

// Connections beyond the cap make room by closing the connection idle longest; a request in
// progress keeps its connection.
TEST_F(BlockingServer, HoldsAtMostTheCapOfConnections) {
  serve();
  // Read from a default ServerLimits, the same values serve() runs with here, so the test follows
  // a changed default.
  const std::size_t cap = localweb::ServerLimits{}.connections;
  testsupport::ProbeReply waited;
  std::thread waiter([&] { waited = probe(port_, "GET", "/wait"); });
  // An early return must not leave the waiter running.
  struct Finish {
    // Runs when the test body is left by any path, including a failed ASSERT.
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    // Release comes before join, or the join would sit through the handler's 20 s wait. The
    // joinable check covers the normal path, where the test has already joined.
    release();
    if (waiter.joinable()) waiter.join();
  }};
  // Without this the idle connections could arrive first and /wait would not yet be the request in
  // progress.
  ASSERT_TRUE(waitEntered());

  std::vector<std::unique_ptr<testsupport::HeldConnection>> idle;
  // Ten more than the cap. They are opened one after another, so the index is also the order of
  // age.
  for (std::size_t i = 0; i < cap + 10; ++i) {
    idle.push_back(std::make_unique<testsupport::HeldConnection>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // With a cap of N this is 1 + (N + 10) - N = 11, so idle[0] to idle[10] must be closed.
  const std::size_t dropped = 1 + idle.size() - cap;  // the /wait request holds one place
  for (std::size_t i = 0; i < dropped; ++i) ASSERT_TRUE(idle[i]->closedByServerWithin(20s)) << i;

  // Needs a place of its own while the server is full, which costs the next oldest idle
  // connection, idle[11].
  auto rel = probe(port_, "GET", "/release");
  waiter.join();
  EXPECT_EQ(rel.status, 200) << rel.error;
  EXPECT_EQ(waited.body, "released");
  EXPECT_TRUE(idle[dropped]->closedByServerWithin(20s)) << "made room for /release";
  // The newest connection must survive. Showing that nothing happens always uses up the wait,
  // hence 100 ms here and not 20 s.
  EXPECT_FALSE(idle.back()->closedByServerWithin(100ms));
}

TEST_F(Server, AnswersServiceUnavailableWhenATaskCannotStart) {
  std::atomic<int> failures{1};
  localweb::ServerFaults faults;
  faults.beforeTaskStart = [&] {
    // fetch_sub returns the value before the subtraction: the first call sees 1 and throws, later
    // ones see 0 or less and pass. The exception is the one std::thread throws when the system
    // can't start a thread.
    if (failures.fetch_sub(1) > 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  serve({}, faults);
  auto r = probe(port_, "GET", "/echo");
  EXPECT_EQ(r.status, 503) << r.error;
  EXPECT_EQ(r.body, "service unavailable\n");
  EXPECT_EQ(probe(port_, "GET", "/echo").status, 200) << "the server carries on";
}

// A HEAD answer with a body would be read as the start of the next answer.
TEST_F(Server, HeadAnswerHasTheLengthButNoBody) {
  serve();
  // One connection serves both cases, so surplus bytes after a HEAD answer would show up in the
  // read that follows.
  testsupport::KeptConnection c(port_);
  ASSERT_TRUE(c.connected());
  struct Case {
    const char* target;
    int status;
    const char* length;
  };
  // The lengths are those a GET-like answer would have: "HEAD|/echo|-|" is 13 bytes and "404 page
  // not found\n" is 19.
  for (const auto& k : {Case{"/echo", 200, "13"}, Case{"/nothing", 404, "19"}}) {
    ASSERT_TRUE(c.send(std::string("HEAD ") + k.target + " HTTP/1.1\r\n" + host() + "\r\n"));
    auto head = c.read(true);
    EXPECT_EQ(head.status, k.status) << k.target << ": " << head.error;
    EXPECT_EQ(head.header("Content-Length"), k.length) << k.target;

    // A normal request on the same connection is the real check: its status line parses only if
    // the HEAD answer ended at its headers.
    ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n" + host() + "\r\n"));
    auto next = c.read();
    EXPECT_EQ(next.status, 200) << "after HEAD " << k.target << ": " << next.error;
    EXPECT_EQ(next.body, "GET|/echo|-|");
  }
}

TEST_F(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  serve();
  testsupport::KeptConnection c(port_);
  ASSERT_TRUE(c.connected());
  // The seven announced bytes are held back until the interim answer is read. A server that waited
  // for the body first would leave both sides waiting.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\n" + host() + "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n"));
  auto interim = c.read();
  ASSERT_EQ(interim.status, 100) << interim.error;
  ASSERT_TRUE(c.send("payload"));
  auto posted = c.read();
  EXPECT_EQ(posted.status, 200) << posted.error;
  EXPECT_EQ(posted.body, "POST|/echo|-|payload");

  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(c.read().body, "GET|/echo|-|") << "the connection stays in step";
}

TEST_F(Server, MalformedRequestIsAnsweredBadRequestAndClosed) {
  serve();
  const std::string h = host();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Apart from the cases that spoil the Host line itself, the requests carry a valid one, so the
  // 400 comes from the named defect. The transfer coding cases matter because a wrong guess at the
  // body's end would turn body bytes into a second request.
  const Case cases[] = {
      {"field without a colon", "GET /echo HTTP/1.1\r\nHost x\r\n\r\n"},
      {"blank in the target", "GET /ec ho HTTP/1.1\r\n" + h + "\r\n"},
      {"unknown protocol", "GET /echo XTTP/1.1\r\n" + h + "\r\n"},
      {"length not a number", "POST /echo HTTP/1.1\r\n" + h + "Content-Length: ten\r\n\r\n"},
      {"two lengths", "POST /echo HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"bad chunk", "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
      // Read as having no body, the chunks would be taken for the next request.
      {"chunked not last",
       "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"a coding other than chunked",
       "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"},
      {"codings on two lines",
       "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"header folded with a blank", "GET /echo HTTP/1.1\r\n" + h + "X-Probe: a\r\n b\r\n\r\n"},
      {"header folded with a tab", "GET /echo HTTP/1.1\r\n" + h + "X-Probe: a\r\n\tb\r\n\r\n"},
      {"first header line indented", "GET /echo HTTP/1.1\r\n " + h + "\r\n"},
  };
  // Each case needs a new connection because the server closes it afterwards. The good request
  // sent first shows that the connection worked and that the 400 also holds for a later request on
  // it.
  for (const auto& k : cases) {
    testsupport::KeptConnection c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n" + h + "\r\n"));
    EXPECT_EQ(c.read().status, 200) << k.name;
    ASSERT_TRUE(c.send(k.bytes));
    auto r = c.read();
    EXPECT_EQ(r.status, 400) << k.name << ": " << r.error;
    EXPECT_EQ(r.body, "bad request\n") << k.name;
    EXPECT_EQ(r.header("Connection"), "close") << k.name;
    EXPECT_TRUE(c.closedByServerWithin(20s)) << k.name;
  }
  // The counterpart to the refused codings: chunked on its own is accepted, and the capital letter
  // shows that its name is compared without regard to case.
  auto chunked = testsupport::rawExchange(port_, "POST /echo HTTP/1.1\r\n" + h +
                                                     "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                                                     "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 200 ", 0), 0u) << "chunked alone is read: " << chunked;
  // echo puts the body last, so this ending proves that the chunk framing was taken off.
  EXPECT_TRUE(chunked.ends_with("|hello")) << chunked;
}

// A page that reached the port under a name of its own (a rebound DNS name) is refused; a
// request without exactly one Host is malformed.
TEST_F(Server, HostMustNameThisServer) {
  serve();
  const std::string p = std::to_string(port_);
  struct Case {
    const char* name;
    // Holds complete lines with their line ends, so a case can send no Host line or two of them.
    std::string hostLines;
    int status;
  };
  // One well-formed Host that names something else gives 403; a wrong number of Host lines gives
  // 400. Several names only extend an accepted one, which a prefix comparison would let through:
  // with port 17328, "more digits" asks for 173280. The other port is one lower, or 2 when the
  // port is 1, so it is never 0.
  const Case cases[] = {
      {"127.0.0.1 and the port", "Host: 127.0.0.1:" + p + "\r\n", 200},
      {"localhost and the port", "Host: localhost:" + p + "\r\n", 200},
      {"localhost in capitals", "Host: LocalHost:" + p + "\r\n", 200},
      {"another name", "Host: rebound.example:" + p + "\r\n", 403},
      {"a name that starts like the address", "Host: 127.0.0.1.rebound.example:" + p + "\r\n", 403},
      {"localhost with a final dot", "Host: localhost.:" + p + "\r\n", 403},
      {"IPv6 loopback", "Host: [::1]:" + p + "\r\n", 403},
      {"another port", "Host: 127.0.0.1:" + std::to_string(port_ == 1 ? 2 : port_ - 1) + "\r\n", 403},
      {"the port with more digits", "Host: 127.0.0.1:" + p + "0\r\n", 403},
      {"no port", "Host: 127.0.0.1\r\n", 403},
      {"empty", "Host: \r\n", 403},
      {"none", "", 400},
      {"twice", "Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n", 400},
  };
  for (const auto& k : cases) {
    auto got = testsupport::rawExchange(port_, "GET /echo HTTP/1.1\r\n" + k.hostLines + "Connection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(k.status) + " ", 0), 0u) << k.name << ": " << got;
    // The body must follow the blank line directly and end the answer.
    if (k.status == 403) {
      EXPECT_TRUE(got.ends_with("\r\n\r\nforbidden\n")) << k.name << ": " << got;
    }
  }
  // HTTP/1.0 lets a client omit Host, but this server refuses that as well, answering in the
  // client's version.
  auto old = testsupport::rawExchange(port_, "GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.rfind("HTTP/1.0 400 ", 0), 0u) << "no Host at all: " << old;
}

#ifndef _WIN32
// Under Wine the silent client never sees the server's reset (neither as its pending error nor on
// a later write), so these run on POSIX only.
// Answers far larger than what the sockets between server and a silent client can hold.
std::string requestsForBigAnswers(const std::string& hostLine) {
  // Four pipelined requests, together 4 x 16 MiB = 64 MiB of answers.
  std::string one = "GET /big HTTP/1.1\r\n" + hostLine + "\r\n";
  return one + one + one + one;
}

// Clients that send requests and never read the answers hold their places only until the write
// deadline: their connections are reset, and new connections are served.
TEST_F(Server, AnswerNotTakenInTimeEndsItsConnection) {
  // Three silent clients fill the cap of 3, so the probe afterwards needs a place that one of them
  // has lost.
  serve({.connections = 3, .writeDeadline = 200ms});
  std::vector<std::unique_ptr<testsupport::SilentClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<testsupport::SilentClient>(port_, requestsForBigAnswers(host())));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // The 20 s only bounds the wait on a slow machine; the 200 ms deadline is what causes the reset.
  for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->resetWithin(20s)) << i;
  auto r = probe(port_, "GET", "/echo");
  EXPECT_EQ(r.status, 200) << r.error;
}

// At the cap, a connection waiting for a request makes room first; with none, the connection
// whose answer has waited longest to be taken does, whatever the write deadline.
TEST_F(Server, AtTheCapAStalledWriterMakesRoomOnlyWhenNoReaderCan) {
  // The deadline can't run out during the test, so a reset seen here comes from the cap.
  serve({.connections = 3, .writeDeadline = std::chrono::hours(1)});
  std::vector<std::unique_ptr<testsupport::SilentClient>> silent;
  // Returns only when the answer has begun, so the clients start to stall in the order they are
  // added and silent[0] has waited longest.
  auto addSilent = [&] {
    silent.push_back(std::make_unique<testsupport::SilentClient>(port_, requestsForBigAnswers(host())));
    return silent.back()->connected() && silent.back()->answerBegunWithin(20s);
  };
  ASSERT_TRUE(addSilent());
  ASSERT_TRUE(addSilent());
  // Takes the third and last place as the only connection that is waiting for a request.
  testsupport::HeldConnection idle(port_);
  ASSERT_TRUE(idle.connected());

  auto first = probe(port_, "GET", "/echo");
  EXPECT_EQ(first.status, 200) << first.error;
  EXPECT_TRUE(idle.closedByServerWithin(20s)) << "the idle reader made room";
  EXPECT_FALSE(silent[0]->resetWithin(100ms)) << "a writer was dropped while a reader could go";

  // Refills the cap with a third writer, so the next probe finds no connection that waits for a
  // request.
  ASSERT_TRUE(addSilent());
  auto second = probe(port_, "GET", "/echo");
  EXPECT_EQ(second.status, 200) << second.error;
  EXPECT_TRUE(silent[0]->resetWithin(20s)) << "the writer stalled longest made room";
  // The newest writer keeps its connection, so room was made by waiting time and not by dropping
  // whichever came last.
  EXPECT_FALSE(silent[2]->resetWithin(100ms));
}
#endif

}  // namespace
