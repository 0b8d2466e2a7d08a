// The loopback server on Boost.Beast and Asio, kept in this one translation unit because
// each file that includes them costs a long compile.
#include "localweb/server.h"

#include "common/guarded.h"
#include "common/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tavrin::localweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using common::equalFold;

ServerResponse plain(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body)}; }

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

std::string ServerRequest::path() const { return target.substr(0, target.find('?')); }

std::string ServerRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

class Connection;

struct LoopbackServer::Impl {
  Impl(ServerLimits l, ServerFaults f) : limits(l), faults(std::move(f)) {}

  // Accepting fails the same way until descriptors or memory are free again, so it waits
  // between tries: from the first pause, doubling up to the last.
  static constexpr std::chrono::milliseconds FirstAcceptPause{50};
  static constexpr std::chrono::milliseconds LastAcceptPause{1000};

  ServerLimits limits;
  ServerFaults faults;
  std::uint16_t port = 0;  // the bound port, once listening
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptTimer{ioc};                       // io thread
  std::chrono::milliseconds acceptPause = FirstAcceptPause;  // io thread
  std::map<std::string, RouteHandler, std::less<>> routes;   // fixed once serving starts
  std::set<std::shared_ptr<Connection>> conns;               // io thread; owner once it has stopped
  std::uint64_t order = 0;                                   // io thread; orders the connections' waits
  std::thread ioThread;
  bool started = false;  // owner's thread only
  bool closed = false;   // owner's thread only

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Tasks {
    std::vector<Task> running;
    bool closed = false;
  };
  common::Guarded<Tasks> tasks;

  void accept();
  void onAccept(beast::error_code ec, tcp::socket sock);
  void admit(tcp::socket sock);

  // Runs fn on a task of its own; dropped once the server is closing. false when no task
  // could be started (out of threads or memory).
  bool spawn(std::function<void()> fn) {
    auto held = tasks.lock();
    if (held->closed) return true;
    // Finished tasks are joined here, so a long flow does not pile up thread handles.
    for (auto it = held->running.begin(); it != held->running.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = held->running.erase(it);
      } else {
        ++it;
      }
    }
    try {
      if (faults.beforeTaskStart) faults.beforeTaskStart();
      held->running.reserve(held->running.size() + 1);  // the push below must not throw once the thread runs
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([fn = std::move(fn), done] {
        fn();
        done->store(true);
      });
      held->running.push_back({std::move(thread), std::move(done)});
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
};

namespace {

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category();
}

// What a connection waits for. Only one waiting on its client can make room for another.
enum class Phase {
  reading,   // (the rest of) a request
  handling,  // its handler's answer
  writing,   // the client to take the answer
};

// Transfer codings of a request: only "chunked" alone frames a body this server reads. With any
// other list the body's end is unknown, and what follows would be read as the next request.
bool plainFraming(const http::request_header<>& head) {
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  http::token_list codings{first->value()};
  auto it = codings.begin();
  return it != codings.end() && beast::iequals(*it, "chunked") && ++it == codings.end();
}

// A header continued on the next line (a line that starts with a blank): refused, because
// parsers that read it otherwise would disagree with this one about what the request says.
bool folded(std::string_view head, std::size_t end) {
  for (auto at = head.find("\r\n"); at < end; at = head.find("\r\n", at + 2))
    if (head[at + 2] == ' ' || head[at + 2] == '\t') return true;
  return false;
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(LoopbackServer::Impl& srv, tcp::socket sock)
      : srv_(srv),
        sock_(std::move(sock)),
        buf_(srv.limits.headerBytes + srv.limits.bodyBytes + 4096),
        writeTimer_(sock_.get_executor()) {}

  void readNext() {
    wait(Phase::reading);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.headerBytes));
    parser_->body_limit(srv_.limits.bodyBytes);
    readHead();
  }

  Phase phase() const { return phase_; }
  // When the present wait began, in the server's order.
  std::uint64_t since() const { return since_; }

  // Closes the socket; pending reads and writes end with an error and release the connection.
  // `reset`: an abortive close, for a connection whose answer is stuck: its unsent bytes would
  // otherwise stay with the system until the client takes them.
  void drop(bool reset = false) {
    phase_ = Phase::handling;
    writeTimer_.cancel();
    beast::error_code ec;
#ifdef _WIN32
    // A dropped connection has nothing left to deliver, and a closed one in TIME_WAIT would keep
    // the next flow's exclusive bind off the port for minutes.
    reset = true;
#endif
    if (reset)
      sock_.set_option(tcp::socket::linger(true, 0), ec);
    else
      sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    srv_.conns.erase(shared_from_this());
  }

 private:
  void wait(Phase phase) {
    phase_ = phase;
    since_ = ++srv_.order;
  }

  // Reads until the buffer holds the whole head, which is looked at as sent before the parser
  // takes it; the parser then reads nothing more for the head. The head first: a client that
  // expects 100 Continue sends the body only once answered.
  void readHead() {
    auto data = buf_.data();
    std::string_view have(static_cast<const char*>(data.data()), data.size());
    auto end = have.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (have.size() >= srv_.limits.headerBytes) return onReadFailed(http::error::header_limit);
      auto room = std::min<std::size_t>(16 * 1024, buf_.max_size() - buf_.size());
      sock_.async_read_some(buf_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (!self->sock_.is_open()) return;  // dropped meanwhile
        self->buf_.commit(n);
        if (ec) return self->onReadFailed(ec);
        self->readHead();
      });
      return;
    }
    if (folded(have, end)) return write(plain(400, "bad request\n"), false, 11);
    http::async_read_header(sock_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (!sock_.is_open()) return;  // dropped meanwhile
    if (ec) return onReadFailed(ec);
    const auto& head = parser_->get();
    if (!plainFraming(head)) return write(plain(400, "bad request\n"), false, 11);
    if (auto refusal = hostRefusal(head)) return write(std::move(*refusal), false, head.version());
    if (parser_->is_done()) return onRequest();
    if (head.version() >= 11 && equalFold(head[http::field::expect], "100-continue")) {
      continue_ = {http::status::continue_, head.version()};
      return send(continue_, [this] {
        wait(Phase::reading);
        readBody();
      });
    }
    readBody();
  }

  // The name a browser gives this server: 127.0.0.1 or localhost with its port. Anything else is
  // a page that reached the port under a name of its own (a rebound DNS name): refused as the
  // page guard refuses, so that such a page never counts as this server's own origin.
  std::optional<ServerResponse> hostRefusal(const http::request_header<>& head) const {
    auto [first, last] = head.equal_range(http::field::host);
    // A request without exactly one Host is malformed.
    if (first == last || std::next(first) != last) return plain(400, "bad request\n");
    const std::string port = std::to_string(srv_.port);
    std::string_view host = first->value();
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
      if (!equalFold(host.substr(0, name.size()), name)) continue;
      auto rest = host.substr(name.size());
      if (rest == ":" + port || (rest.empty() && srv_.port == 80)) return std::nullopt;
    }
    return plain(403, "forbidden\n");
  }

  void readBody() {
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!self->sock_.is_open()) return;
      if (ec) return self->onReadFailed(ec);
      self->onRequest();
    });
  }

  void onReadFailed(beast::error_code ec) {
    if (ec == http::error::header_limit) return write(plain(431, "request header fields too large\n"), false, 11);
    if (ec == http::error::body_limit) return write(plain(413, "request entity too large\n"), false, 11);
    // The client went away, or the socket failed: nobody to answer.
    if (!isHttpError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::buffer_overflow)
      return drop();
    write(plain(400, "bad request\n"), false, 11);
  }

  void onRequest() {
    phase_ = Phase::handling;
    auto msg = parser_->release();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    bool keepAlive = msg.keep_alive();
    unsigned version = msg.version();
    bool head = msg.method() == http::verb::head;

    auto route = srv_.routes.find(req.path());
    if (route == srv_.routes.end()) return write(plain(404, "404 page not found\n"), keepAlive, version, head);

    const RouteHandler& handler = route->second;
    bool started = srv_.spawn([self = shared_from_this(), &handler, req = std::move(req), keepAlive, version, head] {
      ServerResponse res;
      try {
        res = handler(req);
      } catch (...) {
        res = plain(500, "internal server error\n");
      }
      asio::post(self->sock_.get_executor(), [self, res = std::move(res), keepAlive, version, head]() mutable {
        self->write(std::move(res), keepAlive, version, head);
      });
    });
    if (!started) write(plain(503, "service unavailable\n"), false, version, head);
  }

  // `head`: the answer to a HEAD request, which carries the body's length but not the body.
  void write(ServerResponse r, bool keepAlive, unsigned version, bool head = false) {
    if (!sock_.is_open()) return;
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(r.status));
    if (!r.contentType.empty()) res_.set(http::field::content_type, r.contentType);
    res_.body() = std::move(r.body);
    res_.keep_alive(keepAlive);
    res_.prepare_payload();
    if (head) res_.body().clear();
    send(res_, [this] {
      if (!res_.keep_alive()) return drop();
      readNext();
    });
  }

  // Writes `msg`, then runs `next`. An answer the client has not taken within the write deadline
  // ends the connection: a client that sends and never reads would otherwise hold its place for
  // good.
  template <class Message, class Next>
  void send(Message& msg, Next next) {
    wait(Phase::writing);
    auto no = ++writeNo_;
    writeTimer_.expires_after(srv_.limits.writeDeadline);
    writeTimer_.async_wait([self = shared_from_this(), no](beast::error_code ec) {
      if (!ec && self->sock_.is_open() && self->phase_ == Phase::writing && self->writeNo_ == no) self->drop(true);
    });
    http::async_write(sock_, msg, [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
      if (!self->sock_.is_open()) return;  // dropped meanwhile
      self->writeTimer_.cancel();
      self->phase_ = Phase::handling;
      if (ec) return self->drop(true);
      next();
    });
  }

  LoopbackServer::Impl& srv_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  asio::steady_timer writeTimer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> res_;
  Phase phase_ = Phase::handling;
  std::uint64_t since_ = 0;
  std::uint64_t writeNo_ = 0;  // the write that the deadline timer is for
};

void LoopbackServer::Impl::accept() {
  if (faults.acceptFails && faults.acceptFails()) {
    asio::post(ioc, [this] { onAccept(asio::error::no_descriptors, tcp::socket(ioc)); });
    return;
  }
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void LoopbackServer::Impl::onAccept(beast::error_code ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  // A client that gave up before it was accepted: the next one may be waiting.
  if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return accept();
  if (ec) {
    acceptTimer.expires_after(acceptPause);
    acceptPause = std::min(acceptPause * 2, LastAcceptPause);
    acceptTimer.async_wait([this](beast::error_code ec) {
      if (!ec && acceptor.is_open()) accept();
    });
    return;
  }
  acceptPause = FirstAcceptPause;
  admit(std::move(sock));
  accept();
}

void LoopbackServer::Impl::admit(tcp::socket sock) {
  if (conns.size() >= limits.connections) {
    // A connection waiting on its client makes room: the one that has waited longest for a
    // request, else the one whose answer has waited longest to be taken. Idle, stalled and
    // never-reading clients cannot lock the page out, and requests in their handlers are kept.
    std::shared_ptr<Connection> reader, writer;
    for (const auto& c : conns) {
      if (c->phase() == Phase::handling) continue;
      auto& pick = c->phase() == Phase::reading ? reader : writer;
      if (!pick || c->since() < pick->since()) pick = c;
    }
    if (reader) {
      reader->drop();
    } else if (writer) {
      writer->drop(true);
    } else {
      beast::error_code ignored;
      sock.close(ignored);
      return;
    }
  }
  auto conn = std::make_shared<Connection>(*this, std::move(sock));
  conns.insert(conn);
  conn->readNext();
}

LoopbackServer::LoopbackServer(ServerLimits limits, ServerFaults faults)
    : impl_(std::make_unique<Impl>(limits, std::move(faults))) {}

LoopbackServer::~LoopbackServer() { close(); }

common::Result<std::uint16_t> LoopbackServer::listen(std::uint16_t port) {
  auto fail = [&](const beast::error_code& ec) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return common::fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  };
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
#ifdef _WIN32
  // No other socket may bind this address and port, whatever options it sets: a program that
  // did would receive the page token and the password.
  impl_->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
  if (ec) return fail(ec);
#else
  // Lets a new flow bind while connections of the last one linger in TIME_WAIT. Not on
  // Windows, where the same option would let two listeners share a port. Linux refuses a
  // second bind to a listening port with or without it.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec);
#endif
  impl_->acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  auto local = impl_->acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  impl_->port = local.port();
  return local.port();
}

void LoopbackServer::route(std::string path, RouteHandler handler) {
  if (!impl_->started) impl_->routes[std::move(path)] = std::move(handler);
}

void LoopbackServer::start() {
  if (impl_->started || impl_->closed || !impl_->acceptor.is_open()) return;
  impl_->started = true;
  impl_->accept();
  impl_->ioThread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

void LoopbackServer::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  if (!impl_->started) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    return;
  }
  // Once the io thread has stopped, nothing else touches the sockets: close them here.
  impl_->ioc.stop();
  impl_->ioThread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  auto conns = impl_->conns;
  for (const auto& c : conns) c->drop();
  impl_->conns.clear();

  std::vector<Impl::Task> tasks;
  {
    auto held = impl_->tasks.lock();
    held->closed = true;
    tasks.swap(held->running);
  }
  // Handlers may still be talking to the backend; they must finish before the state they
  // use goes away. Their answers go nowhere: the connections are closed.
  for (auto& t : tasks) t.thread.join();
}

}  // namespace tavrin::localweb