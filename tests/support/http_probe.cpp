#include "support/http_probe.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

using namespace tavrin;

namespace tavrin::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }
}  // namespace

// Each handler starts the next step only on success, so `error` names the first step that failed
// and the status stays 0.
ProbeReply probe(std::uint16_t port, const std::string& method, const std::string& target, const ProbeHeaders& headers,
                 const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // insert adds a field and replaces none: a name given twice is sent twice, and a caller's Host
  // goes out beside the one set above.
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (body) {
    req.body() = *body;
    req.prepare_payload();
  }
  req.keep_alive(false);
  http::response<http::string_body> res;
  ProbeReply out;
  // Set once, so connect, write and read share one deadline: after a 5 s connect, a 20 s limit
  // leaves 15 s.
  stream.expires_after(timeout);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) return void(out.error = "connect: " + ec.message());
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return void(out.error = "write: " + ec.message());
      http::async_read(stream, buf, res, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(out.error = "read: " + ec.message());
        out.status = static_cast<int>(res.result_int());
        // Tells a missing header (no value) from one that is present but empty.
        if (res.find(http::field::content_type) != res.end())
          out.contentType = std::string(res[http::field::content_type]);
        out.body = res.body();
      });
    });
  });
  ioc.run();
  return out;
}

// A failed connect or write gives an empty string, just as a server that closes without answering
// does.
std::string rawExchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::string got;
  auto into = asio::dynamic_buffer(got);
  stream.expires_after(timeout);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) return;
    asio::async_write(stream, asio::buffer(bytes), [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      // With no completion condition this reads until an error: the server's close, a reset or the
      // deadline. What came before it stays in `got`.
      asio::async_read(stream, into, [](beast::error_code, std::size_t) {});
    });
  });
  ioc.run();
  return got;
}

bool canConnect(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(loopback(port), ec);
  return !ec;
}

// The socket is built from `ioc`, so `ioc` must be declared first; it is then also destroyed last.
struct HeldConnection::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  bool ok = false;
};

HeldConnection::HeldConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->sock.connect(loopback(port), ec);
  impl_->ok = !ec;
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. Destroying the socket
// closes the connection.
HeldConnection::~HeldConnection() = default;

bool HeldConnection::connected() const { return impl_->ok; }

// A read and a timer race, and the one that finishes first cancels the other, so that run() can
// return. If the server sends a byte instead of closing, the read succeeds and the answer is false
// at once, with that byte consumed.
bool HeldConnection::closedByServerWithin(std::chrono::milliseconds timeout) {
  char byte;
  bool closed = false;
  asio::steady_timer timer(impl_->ioc, timeout);
  impl_->sock.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code ec, std::size_t) {
    closed = ec && ec != asio::error::operation_aborted;  // end of stream or reset
    timer.cancel();
  });
  timer.async_wait([&](beast::error_code ec) {
    if (!ec) impl_->sock.cancel();
  });
  impl_->ioc.run();
  // A run() that is out of work leaves the context stopped; without the restart the next call's
  // run() would return at once.
  impl_->ioc.restart();
  return closed;
}

struct SilentClient::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  bool ok = false;
};

// Each step is skipped once one has failed, so `ok` means connected and all requests written.
SilentClient::SilentClient(std::uint16_t port, const std::string& requests) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  // Opened by hand, since an option can only be set on an open socket.
  impl_->sock.open(tcp::v4(), ec);
  // Before connecting, so that the window offered to the server stays this small.
  if (!ec) impl_->sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
  if (!ec) impl_->sock.connect(loopback(port), ec);
  if (!ec) asio::write(impl_->sock, asio::buffer(requests), ec);
  impl_->ok = !ec;
}

SilentClient::~SilentClient() = default;

bool SilentClient::connected() const { return impl_->ok; }

// Polls every 10 ms and looks before it checks the clock, so even a zero timeout gets one look.
bool SilentClient::answerBegunWithin(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    beast::error_code ec;
    if (impl_->sock.available(ec) > 0) return true;
    if (ec || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An orderly close by the server leaves no pending error and so does not count. Reading SO_ERROR
// also clears it, so a reset is reported once.
bool SilentClient::resetWithin(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The pending error of the socket, read without taking any of the waiting bytes.
    asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> pending;
    beast::error_code ec;
    impl_->sock.get_option(pending, ec);
    if (ec || pending.value() != 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct KeptConnection::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buf;  // bytes read past the last response
  bool ok = false;
};

KeptConnection::KeptConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->stream.socket().connect(loopback(port), ec);
  impl_->ok = !ec;
}

KeptConnection::~KeptConnection() = default;

bool KeptConnection::connected() const { return impl_->ok; }

// Blocks outside the stream's timeout. True means the system took the bytes, not that the server
// read them.
bool KeptConnection::send(const std::string& bytes) {
  beast::error_code ec;
  asio::write(impl_->stream.socket(), asio::buffer(bytes), ec);
  return !ec;
}

std::optional<std::string> KeptConnection::Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

// A parser serves one message, so each call makes its own; `buf` carries surplus bytes into the
// next call. On an error nothing of a partial response is returned.
KeptConnection::Reply KeptConnection::read(bool toHead, std::chrono::milliseconds timeout) {
  Reply out;
  http::response_parser<http::string_body> parser;
  parser.skip(toHead);
  impl_->stream.expires_after(timeout);
  http::async_read(impl_->stream, impl_->buf, parser, [&](beast::error_code ec, std::size_t) {
    if (ec) return void(out.error = "read: " + ec.message());
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res)
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = res.body();
  });
  impl_->ioc.run();
  impl_->ioc.restart();
  return out;
}

bool KeptConnection::closedByServerWithin(std::chrono::milliseconds timeout) {
  // Bytes already in the buffer would not show up in the socket read below.
  if (impl_->buf.size() > 0) return false;  // the server sent more
  char byte;
  bool closed = false;
  impl_->stream.expires_after(timeout);
  impl_->stream.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code ec, std::size_t) {
    // Our own deadline arrives as beast::error::timeout and must not pass for the server's close.
    closed = ec && ec != beast::error::timeout;  // end of stream or reset
  });
  impl_->ioc.run();
  impl_->ioc.restart();
  return closed;
}

}  // namespace tavrin::testsupport
