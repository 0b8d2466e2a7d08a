// The realtime double's server: Boost.Beast's WebSocket on one io_context, run by one thread
// it owns. Connections live on that thread alone; the test's commands are posted to it.
#include "support/realtime_double.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrin::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Gives "" when the message is no object or its event is missing or not a string, so callers can
// compare the result without further checks.
std::string RealtimeMessage::event() const {
  json m = parsed();
  if (m.is_object() && m.contains("event") && m["event"].is_string()) return m["event"].get<std::string>();
  return "";
}

namespace {

// The state of one connection, used on the server thread. Its session and the handlers of pending
// operations share ownership, so it outlives a session that ends in the middle of a write.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::size_t number = 0;
  // A deque, because appending leaves the front element in place while its bytes are being
  // written.
  std::deque<std::pair<bool, std::string>> out;  // binary?, bytes
  // A WebSocket stream allows one write at a time; this flag keeps send from starting a second.
  bool writing = false;
  bool ready = false;                                  // the upgrade's answer is sent: frames may follow
  std::optional<websocket::close_reason> closeWanted;  // asked for before it was ready
  bool closed = false;
  std::string topic;  // of the joined channel
  std::string joinRef;
  bool joined = false;
};

// Echoes `ref` and `joinRef` so that the client can match the answer to its request. The nested
// lists become JSON objects because each inner list is a pair that starts with a string.
json reply(const std::string& topic, const json& ref, const json& joinRef, const std::string& status,
           const json& response) {
  return {{"topic", topic},
          {"event", "phx_reply"},
          {"payload", {{"status", status}, {"response", response}}},
          {"ref", ref},
          {"join_ref", joinRef}};
}

}  // namespace

// The data is split by owner: connections and ids belong to the server thread and need no lock,
// while what the test's thread reads or sets is under `mu`.
struct RealtimeDouble::Impl {
  asio::io_context io{1};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  std::once_flag stopOnce;
  // Weak, so that the list keeps no ended connection alive; eachConn skips expired entries.
  std::vector<std::weak_ptr<Conn>> conns;  // the server thread's alone
  long long nextId = 1000;                 // the server thread's alone

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable arrived;
  std::vector<RealtimeMessage> messages;
  std::vector<std::string> targets;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;
  std::vector<std::chrono::steady_clock::time_point> joinTimes;
  std::size_t accepted = 0;
  std::size_t open = 0;
  JoinCheck joinCheck;
  bool refuseUpgrade = false;
  bool answerHeartbeats = true;
  std::vector<long long> joinedIds;

  // Writes the front of the queue, and its handler calls this again until the queue is empty.
  // `writing` stays true all along, so frames go out one by one in the order they were queued.
  void writeNext(const std::shared_ptr<Conn>& c) {
    if (c->closed || c->out.empty()) {
      c->writing = false;
      return;
    }
    c->writing = true;
    c->ws.binary(c->out.front().first);
    // The buffer points into the queue, so the element is popped only in the handler; the captured
    // `c` keeps the queue alive until then.
    c->ws.async_write(asio::buffer(c->out.front().second), [this, c](beast::error_code ec, std::size_t) {
      c->out.pop_front();
      if (ec) {
        c->writing = false;
        return;
      }
      writeNext(c);
    });
  }

  // Server thread only. Before the upgrade is answered the frame just waits in the queue, and
  // session starts the writing; during a write, that write's handler picks it up.
  void send(const std::shared_ptr<Conn>& c, std::string text, bool binary = false) {
    if (c->closed) return;
    c->out.emplace_back(binary, std::move(text));
    if (c->ready && !c->writing) writeNext(c);
  }

  template <class F>
  void eachConn(F f) {
    for (auto& w : conns)
      if (auto c = w.lock(); c && !c->closed) f(c);
  }

  // Plays the channel protocol for one text: answers heartbeats, joins and leaves, and ignores
  // other events, which session has recorded by then.
  void handle(const std::shared_ptr<Conn>& c, const std::string& text) {
    // With exceptions off, bad JSON parses to a discarded value, which is no object and so is
    // dropped on the next line.
    json m = json::parse(text, nullptr, false);
    if (!m.is_object()) return;
    // The null default covers a missing key, so a missing or non-string topic becomes "" instead
    // of throwing.
    const std::string topic = m.value("topic", json()).is_string() ? m["topic"].get<std::string>() : "";
    const std::string event = m.value("event", json()).is_string() ? m["event"].get<std::string>() : "";
    const json ref = m.value("ref", json());
    const json joinRef = m.value("join_ref", json());
    if (topic == "phoenix" && event == "heartbeat") {
      {
        std::lock_guard lock(mu);
        if (!answerHeartbeats) return;
      }
      send(c, reply(topic, ref, nullptr, "ok", json::object()).dump());
      return;
    }
    if (event == "phx_join") {
      {
        std::lock_guard lock(mu);
        // Noted before the check runs, so refused joins are counted too.
        joinTimes.push_back(std::chrono::steady_clock::now());
      }
      const json payload = m.value("payload", json::object());
      JoinCheck check;
      {
        std::lock_guard lock(mu);
        // Copied, so that the check runs without the lock and may itself call methods that take
        // `mu`, which is not recursive.
        check = joinCheck;
      }
      if (check) {
        if (auto reason = check(payload)) {
          send(c, reply(topic, ref, joinRef, "error", {{"reason", *reason}}).dump());
          return;
        }
      }
      json changes = json::array();
      std::vector<long long> ids;
      if (payload.contains("config") && payload["config"].is_object() &&
          payload["config"].value("postgres_changes", json()).is_array()) {
        // Each requested entry is returned with an id added. The counter runs on across joins and
        // connections: a first join with two entries gets 1000 and 1001, the next one starts at
        // 1002.
        for (const auto& entry : payload["config"]["postgres_changes"]) {
          json answered = entry;
          answered["id"] = nextId;
          ids.push_back(nextId++);
          changes.push_back(answered);
        }
      }
      c->topic = topic;
      c->joinRef = joinRef.is_string() ? joinRef.get<std::string>() : "";
      c->joined = true;
      {
        std::lock_guard lock(mu);
        // Replaces the ids of the join before, and is done before the reply is queued, so a client
        // that has its reply finds them here.
        joinedIds = ids;
      }
      send(c, reply(topic, ref, joinRef, "ok", {{"postgres_changes", changes}}).dump());
      // Follows the join reply. The channel is the topic after its first colon: "realtime:room"
      // gives "room". Without a colon, npos + 1 wraps to 0 and the whole topic is used.
      send(c, json{{"topic", topic},
                   {"event", "system"},
                   {"payload",
                    {{"status", "ok"},
                     {"message", "Subscribed to PostgreSQL"},
                     {"extension", "postgres_changes"},
                     {"channel", topic.substr(topic.find(':') + 1)}}},
                   {"ref", nullptr}}
                  .dump());
      return;
    }
    if (event == "phx_leave") {
      // From here on pushEvent passes this connection by, though pushText and pushBinary still
      // reach it.
      c->joined = false;
      send(c, reply(topic, ref, joinRef, "ok", json::object()).dump());
    }
  }

  // Runs one connection from its HTTP request to its end. The request is read by hand, below the
  // WebSocket layer, so that target and headers can be recorded and the upgrade refused.
  asio::awaitable<void> session(tcp::socket sock) {
    // Makes each co_await return its error code as a value instead of throwing.
    auto tuple = asio::as_tuple(asio::use_awaitable);
    auto c = std::make_shared<Conn>(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(c->ws.next_layer(), buf, req, tuple);
    if (rec) co_return;
    bool refuse = false;
    {
      std::lock_guard lock(mu);
      // Recorded before the decision, so refused requests appear here though they do not count as
      // connections.
      targets.emplace_back(req.target());
      std::vector<std::pair<std::string, std::string>> h;
      for (const auto& f : req) h.emplace_back(std::string(f.name_string()), std::string(f.value()));
      headers.push_back(std::move(h));
      refuse = refuseUpgrade;
    }
    // A plain HTTP request gets the same 403 as a refused upgrade. The socket closes when the
    // coroutine returns and frees `c`.
    if (refuse || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"message":"no realtime here"})";
      res.prepare_payload();
      co_await http::async_write(c->ws.next_layer(), res, tuple);
      co_return;
    }
    // Allows messages of up to 64 MiB; a longer one fails the read and ends the session.
    c->ws.read_message_max(64 * 1024 * 1024);
    {
      std::lock_guard lock(mu);
      // Numbers start at 1 and are not reused, so a message can be traced to its connection after
      // a reconnect.
      c->number = ++accepted;
      ++open;
    }
    // Listed before the answer goes out, so that a push right after the client's connect
    // reaches it: frames queued meanwhile follow the answer.
    conns.push_back(c);
    // Other work runs on this thread while the accept is pending, so pushes may queue frames and
    // closeAll may set `closeWanted` before it resumes.
    auto [aec] = co_await c->ws.async_accept(req, tuple);
    if (!aec) {
      c->ready = true;
      // A close asked for in the meantime goes out instead of the queued frames.
      if (c->closeWanted)
        c->ws.async_close(*c->closeWanted, [c](beast::error_code) {});
      else
        writeNext(c);
    }
    for (;;) {
      // Breaks rather than returns, so that a failed accept also reaches the clean-up that takes
      // the connection out of `open`.
      if (aec) break;
      beast::flat_buffer b;
      auto [ec, n] = co_await c->ws.async_read(b, tuple);
      if (ec) break;
      std::string text = beast::buffers_to_string(b.data());
      {
        std::lock_guard lock(mu);
        // Stored before handle answers, so a client that has seen the answer can rely on the
        // message being listed.
        messages.push_back({c->number, text});
      }
      arrived.notify_all();
      handle(c, text);
    }
    // Stops further writes: send and writeNext both check it, and a write handler may still be
    // due.
    c->closed = true;
    {
      std::lock_guard lock(mu);
      --open;
    }
    arrived.notify_all();
  }

  // Gives each connection a coroutine of its own, so a slow one does not hold up the next accept.
  // Only the closing of the acceptor ends the loop; after other errors it tries again.
  asio::awaitable<void> acceptLoop() {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }
};

RealtimeDouble::RealtimeDouble() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  // Port 0 lets the system pick a free one. The acceptor listens as soon as it is built, so a
  // client may connect before the thread runs.
  d.acceptor = std::make_unique<tcp::acceptor>(d.io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  d.port = d.acceptor->local_endpoint().port();
  asio::co_spawn(d.io, d.acceptLoop(), asio::detached);
  d.thread = std::thread([&d] {
    // An exception that left the thread's function would terminate the whole test program.
    try {
      d.io.run();
    } catch (const std::exception&) {
      // a broken test script; the test sees the missing answer
    }
  });
}

RealtimeDouble::~RealtimeDouble() { stop(); }

// Can be called by the test and again by the destructor; the work is done once. It joins the
// server thread, so it must not be called from there, for instance in a join check.
void RealtimeDouble::stop() {
  Impl& d = *impl_;
  std::call_once(d.stopOnce, [&d] {
    // Posted, because the sockets belong to the server thread.
    asio::post(d.io, [&d] {
      beast::error_code ignored;
      d.acceptor->close(ignored);
      d.eachConn([](const std::shared_ptr<Conn>& c) {
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().close(ignored);
      });
      d.io.stop();
    });
    if (d.thread.joinable()) d.thread.join();
    // With the thread joined, nobody else uses the list any more.
    d.conns.clear();
  });
}

// Needs no lock: the port is set before the thread starts and does not change.
std::uint16_t RealtimeDouble::port() const { return impl_->port; }
std::string RealtimeDouble::baseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RealtimeMessage> RealtimeDouble::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

// Filters a copy, so the JSON is parsed without holding the lock.
std::vector<RealtimeMessage> RealtimeDouble::messages(const std::string& event) const {
  std::vector<RealtimeMessage> out;
  for (auto& m : messages())
    if (m.event() == event) out.push_back(m);
  return out;
}

// `done` runs with `mu` held and must look only at the list it is given; calling messages() from
// it would deadlock. It is tried before any waiting, so messages that have already come count.
bool RealtimeDouble::waitFor(const std::function<bool(const std::vector<RealtimeMessage>&)>& done,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, limit, [&] { return done(impl_->messages); });
}

// Counts from the start of the server, not from this call: after two heartbeats, waiting for one
// more takes n = 3.
bool RealtimeDouble::waitForEvents(const std::string& event, std::size_t n, std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<RealtimeMessage>& all) {
        std::size_t count = 0;
        for (const auto& m : all) count += m.event() == event;
        return count >= n;
      },
      limit);
}

std::vector<std::string> RealtimeDouble::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::vector<std::vector<std::pair<std::string, std::string>>> RealtimeDouble::upgradeHeaders() const {
  std::lock_guard lock(impl_->mu);
  return impl_->headers;
}

// Counts the upgrades taken up so far; it does not fall when connections end.
std::size_t RealtimeDouble::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t RealtimeDouble::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

// Waits for exactly `n`, not at least `n`, so 0 waits until all have ended.
bool RealtimeDouble::waitForOpenConnections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->open == n; });
}

std::vector<std::chrono::steady_clock::time_point> RealtimeDouble::joinTimes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->joinTimes;
}

void RealtimeDouble::setJoinCheck(JoinCheck check) {
  std::lock_guard lock(impl_->mu);
  impl_->joinCheck = std::move(check);
}

// Read once per request, so connections already open are not affected.
void RealtimeDouble::setRefuseUpgrade(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuseUpgrade = refuse;
}

void RealtimeDouble::setAnswerHeartbeats(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answerHeartbeats = answer;
}

std::vector<long long> RealtimeDouble::joinedIds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->joinedIds;
}

// `ids` should name subscriptions the client knows, such as those from joinedIds. Only the type,
// table and ids vary; the rows are fixed.
void RealtimeDouble::pushChange(const std::string& table, const std::string& type, const std::vector<long long>& ids) {
  pushEvent("postgres_changes", {{"ids", ids},
                                 {"data",
                                  {{"type", type},
                                   {"schema", "public"},
                                   {"table", table},
                                   {"record", {{"id", "row-1"}, {"status", "released"}}},
                                   {"old_record", {{"id", "row-1"}}},
                                   {"commit_timestamp", "2026-12-17T10:00:00Z"}}}});
}

// Returns before anything is sent, hence the copies in the lambda. Each joined connection gets the
// event under its own topic.
void RealtimeDouble::pushEvent(const std::string& event, const nlohmann::json& payload) {
  Impl* d = impl_.get();  // posted work runs on the server thread, joined before Impl goes
  asio::post(d->io, [d, event, payload] {
    d->eachConn([&](const std::shared_ptr<Conn>& c) {
      if (c->joined)
        d->send(c, json{{"topic", c->topic}, {"event", event}, {"payload", payload}, {"ref", nullptr}}.dump());
    });
  });
}

// Sends the text as it is, valid JSON or not, and to connections that have joined no channel as
// well.
void RealtimeDouble::pushText(std::string text) {
  Impl* d = impl_.get();  // posted work runs on the server thread, joined before Impl goes
  asio::post(d->io,
             [d, text = std::move(text)] { d->eachConn([&](const std::shared_ptr<Conn>& c) { d->send(c, text); }); });
}

void RealtimeDouble::pushBinary(std::string bytes) {
  Impl* d = impl_.get();  // posted work runs on the server thread, joined before Impl goes
  asio::post(d->io, [d, bytes = std::move(bytes)] {
    d->eachConn([&](const std::shared_ptr<Conn>& c) { d->send(c, bytes, true); });
  });
}

// Ends the connections without a WebSocket close frame, as a lost network would; each session's
// read then fails and does the clean-up.
void RealtimeDouble::dropAll() {
  Impl* d = impl_.get();  // posted work runs on the server thread, joined before Impl goes
  asio::post(d->io, [d] {
    d->eachConn([](const std::shared_ptr<Conn>& c) {
      beast::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(c->ws).socket().close(ignored);
    });
  });
}

// Starts the WebSocket close handshake with this code and reason. A connection still in its
// upgrade cannot send a close frame yet, so the wish is stored and session carries it out after
// the accept.
void RealtimeDouble::closeAll(std::uint16_t code, std::string reason) {
  Impl* d = impl_.get();  // posted work runs on the server thread, joined before Impl goes
  asio::post(d->io, [d, code, reason = std::move(reason)] {
    d->eachConn([&](const std::shared_ptr<Conn>& c) {
      websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
      if (c->ready)
        c->ws.async_close(why, [c](beast::error_code) {});
      else
        c->closeWanted = why;
    });
  });
}

// Ends the channels but leaves the sockets open, so the client can join again on the same
// connection. The queue keeps the order: first the system error, then phx_close, which carries the
// join's reference as its `ref`.
void RealtimeDouble::expireChannels() {
  Impl* d = impl_.get();  // posted work runs on the server thread, joined before Impl goes
  asio::post(d->io, [d] {
    d->eachConn([&](const std::shared_ptr<Conn>& c) {
      if (!c->joined) return;
      c->joined = false;
      d->send(c, json{{"topic", c->topic},
                      {"event", "system"},
                      {"payload",
                       {{"status", "error"},
                        {"message", "Token has expired 0 seconds ago"},
                        {"extension", "system"},
                        {"channel", c->topic.substr(c->topic.find(':') + 1)}}},
                      {"ref", nullptr}}
                     .dump());
      d->send(
          c,
          json{{"topic", c->topic}, {"event", "phx_close"}, {"payload", json::object()}, {"ref", c->joinRef}}.dump());
    });
  });
}

}  // namespace tavrin::testsupport
