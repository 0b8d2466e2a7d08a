// Boost.Beast behind platform::WebSocket, for the development backend and the tests: plain
// ws:// (and http://) only. A secure connection would need Beast's ssl_stream over OpenSSL, a
// library this build does not link; wss:// and https:// URLs are refused with a clear error.
//
// Every connection has an io_context of its own, run only by the thread that is inside one of
// the connection's calls, so nothing here is shared between threads but the context's stop():
// the stop token's wake calls it, which makes the run return at once. A receive whose deadline
// comes first leaves its read pending; the next receive runs the context on until it ends.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <optional>
#include <string>

#include "platform/websocket.h"

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Target {
  std::string host, port, path;
};

common::Result<Target> parseUrl(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return common::fail("WebSocket " + url + ": the URL has no scheme");
  const std::string name = url.substr(0, scheme);
  if (name == "wss" || name == "https")
    return common::fail("WebSocket " + url + ": secure connections are not built on this platform");
  if (name != "ws" && name != "http")
    return common::fail("WebSocket " + url + ": the URL scheme is not ws, wss, http or https");
  std::string rest = url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  Target t;
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (t.path.front() == '?') t.path.insert(0, "/");
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    t.host = authority.substr(0, colon);
    t.port = authority.substr(colon + 1);
  } else {
    t.host = authority;
    t.port = "80";
  }
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty() || t.port.empty()) return common::fail("WebSocket " + url + ": the URL has no host");
  return t;
}

// Asio's and the OS's numbers stay in the system category; Beast's own become the project's kind.
std::error_code codeOf(const beast::error_code& ec) {
  if (ec.category() == std::system_category()) return {ec.value(), std::system_category()};
  if (ec == beast::error::timeout) return common::errc::timed_out;
  return common::errc::transfer_failed;
}

enum class Wait { done, deadline, stopped };

class BeastSocket : public WebSocket {
 public:
  explicit BeastSocket(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  ~BeastSocket() override { shutdown(); }
  BeastSocket(const BeastSocket&) = delete;
  BeastSocket& operator=(const BeastSocket&) = delete;

  common::Result<void> connect(const Target& t, const WebSocketRequest& req, const common::StopToken& stop) {
    const std::string what = "WebSocket " + req.url + ": ";
    // A stopped caller gets no connection, even where a step would finish before the first wait.
    if (stop.stopRequested())
      return common::fail(common::noAnswer(common::Error(what + "stopped", common::errc::transfer_failed)));
    const auto deadline = Clock::now() + req.connectTimeout;
    beast::error_code ec;
    bool done = false;
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type found;
    resolver.async_resolve(t.host, t.port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      found = std::move(r);
      done = true;
    });
    auto silent = [&](std::string text, std::error_code code) {
      shutdown();
      return common::fail(common::noAnswer(common::Error(what + text, code)));
    };
    if (Wait w = run([&] { return done; }, deadline, stop); w != Wait::done)
      return silent(w == Wait::stopped ? "stopped" : "the operation timed out",
                    w == Wait::stopped ? std::error_code(common::errc::transfer_failed) : common::errc::timed_out);
    if (ec) return silent("the server name could not be resolved: " + ec.message(), codeOf(ec));

    done = false;
    beast::get_lowest_layer(ws_).async_connect(found, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (Wait w = run([&] { return done; }, deadline, stop); w != Wait::done)
      return silent(w == Wait::stopped ? "stopped" : "the operation timed out",
                    w == Wait::stopped ? std::error_code(common::errc::transfer_failed) : common::errc::timed_out);
    if (ec) return silent("cannot connect to the server: " + ec.message(), codeOf(ec));

    ws_.set_option(websocket::stream_base::decorator([headers = req.headers](websocket::request_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    websocket::response_type answer;
    done = false;
    ws_.async_handshake(answer, t.host + ":" + t.port, t.path, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (Wait w = run([&] { return done; }, deadline, stop); w != Wait::done)
      return silent(w == Wait::stopped ? "stopped" : "the operation timed out",
                    w == Wait::stopped ? std::error_code(common::errc::transfer_failed) : common::errc::timed_out);
    if (ec) {
      shutdown();
      if (ec == websocket::error::upgrade_declined)
        return common::fail(
            common::Error(what + "the upgrade was refused with status " + std::to_string(answer.result_int()),
                          common::errc::refused));
      return common::fail(common::Error(what + "the upgrade failed: " + ec.message(), codeOf(ec)));
    }
    ws_.text(true);
    open_ = true;
    return {};
  }

  common::Result<void> send(std::string_view text, std::chrono::milliseconds timeout,
                            const common::StopToken& stop) override {
    if (!open_)
      return common::fail(common::Error("WebSocket send: the connection is closed", common::errc::transfer_failed));
    bool done = false;
    beast::error_code ec;
    ws_.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    Wait w = run([&] { return done; }, Clock::now() + timeout, stop);
    if (w != Wait::done) {
      // A write cut short leaves half a frame on the wire: the connection is over.
      shutdown();
      return common::fail(
          common::Error(w == Wait::stopped ? "WebSocket send: stopped" : "WebSocket send: the operation timed out",
                        w == Wait::stopped ? std::error_code(common::errc::transfer_failed)
                                           : std::error_code(common::errc::timed_out)));
    }
    if (ec) {
      shutdown();
      return common::fail(common::Error("WebSocket send: " + ec.message(), codeOf(ec)));
    }
    return {};
  }

  common::Result<std::optional<std::string>> receive(Clock::time_point deadline,
                                                     const common::StopToken& stop) override {
    if (!open_)
      return common::fail(common::Error("WebSocket receive: the connection is closed", common::errc::transfer_failed));
    if (!reading_) startMessage();
    Wait w = run([&] { return !reading_; }, deadline, stop, true);
    if (w == Wait::deadline) return std::optional<std::string>();
    if (w == Wait::stopped) {
      shutdown();
      return common::fail(common::Error("WebSocket receive: stopped", common::errc::transfer_failed));
    }
    if (readError_) {
      beast::error_code ec = readError_;
      std::string why;
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        why = "the server closed the connection (code " + std::to_string(reason.code) +
              (reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.c_str())) + ")";
      } else {
        why = ec.message();
      }
      shutdown();
      return common::fail(common::Error("WebSocket receive: " + why, codeOf(ec)));
    }
    if (tooBig_)
      return common::fail(
          common::Error("WebSocket receive: a message longer than " + std::to_string(maxBytes_) + " bytes was dropped",
                        std::make_error_code(std::errc::message_size)));
    if (!text_)
      return common::fail(common::Error("WebSocket receive: a binary message was dropped",
                                        std::make_error_code(std::errc::bad_message)));
    return std::optional<std::string>(std::move(message_));
  }

  bool open() const override { return open_; }

  void wake() override {
    woken_.store(true);
    ioc_.stop();
  }

  void close() override {
    if (open_) {
      bool done = false;
      ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
      // The close reads the peer's answer itself, after a read that is pending has ended.
      (void)run([&] { return done; }, Clock::now() + std::chrono::seconds(2), common::StopToken());
    }
    shutdown();
  }

 private:
  // Runs the context until `done`, the deadline or the stop.
  // With `wakeable`, a wake() ends it as the deadline would.
  template <class Done>
  Wait run(Done done, Clock::time_point deadline, const common::StopToken& stop, bool wakeable = false) {
    common::StopWake wake(stop, [this] { ioc_.stop(); });
    for (;;) {
      // Restarted before the looks below, so that a stop or a wake that comes after them
      // still ends the run that follows.
      if (ioc_.stopped()) ioc_.restart();
      if (done()) return Wait::done;
      if (stop.stopRequested()) return Wait::stopped;
      if (wakeable && woken_.exchange(false)) return Wait::deadline;
      if (Clock::now() >= deadline) return Wait::deadline;
      ioc_.run_one_until(deadline);
    }
  }

  void startMessage() {
    reading_ = true;
    readError_ = {};
    tooBig_ = false;
    message_.clear();
    buffer_.clear();
    readSome();
  }

  // Reads a message in parts, so that one past the bound is dropped as it comes and never held.
  void readSome() {
    ws_.async_read_some(buffer_, 64 * 1024, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        readError_ = ec;
        reading_ = false;
        return;
      }
      if (!tooBig_ && message_.size() + buffer_.size() <= maxBytes_) {
        message_.append(static_cast<const char*>(buffer_.cdata().data()), buffer_.size());
      } else {
        tooBig_ = true;
        message_.clear();
      }
      buffer_.clear();
      if (!ws_.is_message_done()) return readSome();
      text_ = ws_.got_text();
      reading_ = false;
    });
  }

  // Closes the socket and lets the cancelled operations end, which they must before the
  // stream goes.
  void shutdown() {
    open_ = false;
    auto& socket = beast::get_lowest_layer(ws_);
    beast::error_code ignored;
    if (socket.socket().is_open()) socket.socket().close(ignored);
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(1));
    reading_ = false;
  }

  const std::size_t maxBytes_;
  asio::io_context ioc_{1};
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  bool open_ = false;
  std::atomic<bool> woken_{false};
  // The message being read.
  beast::flat_buffer buffer_;
  bool reading_ = false;
  beast::error_code readError_;
  bool tooBig_ = false;
  bool text_ = true;
  std::string message_;
};

class BeastConnector : public WebSocketConnector {
 public:
  common::Result<std::unique_ptr<WebSocket>> connect(const WebSocketRequest& req,
                                                     const common::StopToken& stop) override {
    auto target = parseUrl(req.url);
    if (!target) return common::fail(target.error());
    auto socket = std::make_unique<BeastSocket>(req.maxMessageBytes);
    if (auto r = socket->connect(*target, req, stop); !r) return common::fail(r.error());
    return std::unique_ptr<WebSocket>(std::move(socket));
  }
};

}  // namespace

std::unique_ptr<WebSocketConnector> newWebSocketConnector() { return std::make_unique<BeastConnector>(); }

}  // namespace tavrin::platform
