// The loopback server on Boost.Beast and Asio, kept in this one translation unit because
// each file that includes them costs a long compile.
#include "platform/http_server.h"

#include "common/text.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using common::equalFold;

ServerResponse plain(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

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
  explicit Impl(ServerLimits l) : limits(l) {}

  ServerLimits limits;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::map<std::string, RouteHandler, std::less<>> routes;  // fixed once serving starts
  std::set<std::shared_ptr<Connection>> conns;              // io thread; owner once it has stopped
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
  // Runs fn on a task of its own; dropped once the server is closing.
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(tasksMu);
    if (tasksClosed) return;
    // Finished tasks are joined here, so a long flow does not pile up thread handles.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back({std::thread([fn = std::move(fn), done] {
                       fn();
                       done->store(true);
                     }),
                     done});
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(LoopbackServer::Impl& srv, tcp::socket sock)
      : srv_(srv), sock_(std::move(sock)), buf_(srv.limits.headerBytes + srv.limits.bodyBytes + 4096) {}

  void readNext() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.headerBytes));
    parser_->body_limit(srv_.limits.bodyBytes);
    http::async_read(sock_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  // Closes the socket; pending reads and writes end with an error and release the connection.
  void drop() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    srv_.conns.erase(shared_from_this());
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec == http::error::header_limit) return write(plain(431, "request header fields too large\n"), false, 11);
    if (ec == http::error::body_limit) return write(plain(413, "request entity too large\n"), false, 11);
    if (ec) return drop();

    auto msg = parser_->release();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    bool keepAlive = msg.keep_alive();
    unsigned version = msg.version();

    auto route = srv_.routes.find(req.path());
    if (route == srv_.routes.end()) return write(plain(404, "404 page not found\n"), keepAlive, version);

    const RouteHandler& handler = route->second;
    srv_.spawn([self = shared_from_this(), &handler, req = std::move(req), keepAlive, version] {
      ServerResponse res;
      try {
        res = handler(req);
      } catch (...) {
        res = plain(500, "internal server error\n");
      }
      asio::post(self->sock_.get_executor(), [self, res = std::move(res), keepAlive, version]() mutable {
        self->write(std::move(res), keepAlive, version);
      });
    });
  }

  void write(ServerResponse r, bool keepAlive, unsigned version) {
    if (!sock_.is_open()) return;
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(r.status));
    if (!r.contentType.empty()) res_.set(http::field::content_type, r.contentType);
    res_.body() = std::move(r.body);
    res_.keep_alive(keepAlive);
    res_.prepare_payload();
    http::async_write(sock_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) return self->drop();
      self->readNext();
    });
  }

  LoopbackServer::Impl& srv_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

void LoopbackServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      auto conn = std::make_shared<Connection>(*this, std::move(sock));
      conns.insert(conn);
      conn->readNext();
    }
    accept();
  });
}

LoopbackServer::LoopbackServer(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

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
#ifndef _WIN32
  // Lets a new flow bind while connections of the last one linger in TIME_WAIT. Not on
  // Windows, where the same option would let two listeners share a port.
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

}  // namespace platform
