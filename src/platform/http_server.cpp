// The loopback server on Boost.Beast and Asio, kept in this one translation unit because
// each file that includes them costs a long compile.
#include "platform/http_server.h"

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

namespace tavrin::platform {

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
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptTimer{ioc};                       // io thread
  std::chrono::milliseconds acceptPause = FirstAcceptPause;  // io thread
  std::map<std::string, RouteHandler, std::less<>> routes;   // fixed once serving starts
  std::set<std::shared_ptr<Connection>> conns;               // io thread; owner once it has stopped
  std::uint64_t waitCount = 0;                               // io thread; orders waiting connections
  std::thread ioThread;
  bool started = false;  // owner's thread only
  bool closed = false;   // owner's thread only

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;  // guards tasks and tasksClosed
  std::vector<Task> tasks;
  bool tasksClosed = false;

  void accept();
  void onAccept(beast::error_code ec, tcp::socket sock);
  void admit(tcp::socket sock);

  // Runs fn on a task of its own; dropped once the server is closing. false when no task
  // could be started (out of threads or memory).
  bool spawn(std::function<void()> fn) {
    std::lock_guard lock(tasksMu);
    if (tasksClosed) return true;
    // Finished tasks are joined here, so a long flow does not pile up thread handles.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    try {
      if (faults.beforeTaskStart) faults.beforeTaskStart();
      tasks.reserve(tasks.size() + 1);  // the push below must not throw once the thread runs
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([fn = std::move(fn), done] {
        fn();
        done->store(true);
      });
      tasks.push_back({std::move(thread), std::move(done)});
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

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(LoopbackServer::Impl& srv, tcp::socket sock)
      : srv_(srv), sock_(std::move(sock)), buf_(srv.limits.headerBytes + srv.limits.bodyBytes + 4096) {}

  void readNext() {
    waiting_ = true;
    waitingSince_ = ++srv_.waitCount;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.headerBytes));
    parser_->body_limit(srv_.limits.bodyBytes);
    // The header first: a client that expects 100 Continue sends the body only once answered.
    http::async_read_header(sock_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // Waiting for (the rest of) a request, with nothing of this connection's in progress.
  bool waiting() const { return waiting_; }
  std::uint64_t waitingSince() const { return waitingSince_; }

  // Closes the socket; pending reads and writes end with an error and release the connection.
  void drop() {
    waiting_ = false;
    beast::error_code ec;
#ifdef _WIN32
    // A reset rather than an orderly close: a dropped connection has nothing left to deliver, and
    // a closed one in TIME_WAIT would keep the next flow's exclusive bind off the port for minutes.
    sock_.set_option(tcp::socket::linger(true, 0), ec);
#endif
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    srv_.conns.erase(shared_from_this());
  }

 private:
  void onHeader(beast::error_code ec) {
    if (!sock_.is_open()) return;  // dropped meanwhile
    if (ec) return onReadFailed(ec);
    if (parser_->is_done()) return onRequest();
    const auto& head = parser_->get();
    if (head.version() >= 11 && equalFold(head[http::field::expect], "100-continue")) {
      continue_ = {http::status::continue_, head.version()};
      http::async_write(sock_, continue_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->drop();
        self->readBody();
      });
      return;
    }
    readBody();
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
    waiting_ = false;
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
    waiting_ = false;
    if (!sock_.is_open()) return;
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(r.status));
    if (!r.contentType.empty()) res_.set(http::field::content_type, r.contentType);
    res_.body() = std::move(r.body);
    res_.keep_alive(keepAlive);
    res_.prepare_payload();
    if (head) res_.body().clear();
    http::async_write(sock_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) return self->drop();
      self->readNext();
    });
  }

  LoopbackServer::Impl& srv_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> res_;
  bool waiting_ = false;
  std::uint64_t waitingSince_ = 0;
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
    // The connection that has waited longest for a request makes room: idle and stalled
    // connections cannot lock the page out, and requests in progress are kept.
    std::shared_ptr<Connection> oldest;
    for (const auto& c : conns)
      if (c->waiting() && (!oldest || c->waitingSince() < oldest->waitingSince())) oldest = c;
    if (!oldest) {
      beast::error_code ignored;
      sock.close(ignored);
      return;
    }
    oldest->drop();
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
    std::lock_guard lock(impl_->tasksMu);
    impl_->tasksClosed = true;
    tasks.swap(impl_->tasks);
  }
  // Handlers may still be talking to the backend; they must finish before the state they
  // use goes away. Their answers go nowhere: the connections are closed.
  for (auto& t : tasks) t.thread.join();
}

}  // namespace tavrin::platform