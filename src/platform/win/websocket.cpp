// WinHTTP's WebSocket API behind platform::WebSocket: the system's TLS and proxy settings, as
// company networks need. An https or wss URL is a secure connection.
//
// As in the HTTP client (http_client.cpp), the session is asynchronous: each WinHTTP call
// starts an operation, the status callback (on a thread of WinHTTP's) only records its end under
// the connection's mutex, and the thread inside one of this connection's calls (the owner) waits
// for that record until its deadline, its stop or a wake(). Only the owner calls WinHTTP with the
// connection's handles or closes them; closing the WebSocket handle cancels what is pending. A
// receive whose deadline comes first stays pending, and the next receive waits on for it; a send
// may run beside it (WinHTTP allows one of each at a time).
//
// Lifetime: the callback may still run after the owner has let go of a handle (a cancelled
// operation reports its end, then WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING comes), so the state,
// with the buffers WinHTTP reads into and sends from, is shared with the callback, whose share
// of each handle is let go on HANDLE_CLOSING.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "platform/websocket.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock's WSAETIMEDOUT, which Wine's WinHTTP reports when a time-out passes.
constexpr DWORD SocketTimedOut = 10060;

std::string winhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case SocketTimedOut:
      return "the operation timed out";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL scheme is not ws, wss, http or https";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's response is invalid";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not valid";
    default:
      break;
  }
  return win::lastError("winhttp", code).message();
}

// Failures in which nothing may have answered.
bool silentKind(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_TIMEOUT:
    case SocketTimedOut:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return true;
    default:
      return false;
  }
}

std::error_code systemCode(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// One operation's end, as the callback recorded it.
struct Op {
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
};

struct Ops {
  Op upgrade, receive, send, close;
  bool woken = false;
};

struct Shared {
  common::Guarded<Ops> ops;
  std::condition_variable cv;
  // Touched by WinHTTP while an operation runs, so they live as long as the callback's share.
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  std::string sendBuffer;
};

// The callback's share of one handle: deleted on its HANDLE_CLOSING.
struct CallbackShare {
  std::shared_ptr<Shared> state;
  bool socket = false;  // the WebSocket handle, else the upgrade's request handle
};

void finish(Shared& s, Op Ops::*which, DWORD error, DWORD bytes, WINHTTP_WEB_SOCKET_BUFFER_TYPE type) {
  {
    auto ops = s.ops.lock();
    Op& op = *ops.*which;
    op.done = true;
    op.error = error;
    op.bytes = bytes;
    op.type = type;
  }
  s.cv.notify_all();
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  auto* share = reinterpret_cast<CallbackShare*>(context);
  if (!share) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete share;  // nothing more comes for this handle
    return;
  }
  Shared& s = *share->state;
  constexpr auto text = WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      if (!share->socket) finish(s, &Ops::upgrade, 0, 0, text);
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (share->socket && info) {
        auto* st = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
        finish(s, &Ops::receive, 0, st->dwBytesTransferred, st->eBufferType);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      if (share->socket) finish(s, &Ops::send, 0, 0, text);
      return;
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      finish(s, &Ops::close, 0, 0, text);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      if (!share->socket) {
        DWORD error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
        finish(s, &Ops::upgrade, error ? error : ERROR_WINHTTP_INTERNAL_ERROR, 0, text);
        return;
      }
      auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
      DWORD error = r && r->AsyncResult.dwError ? r->AsyncResult.dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      switch (r ? r->Operation : WINHTTP_WEB_SOCKET_RECEIVE_OPERATION) {
        case WINHTTP_WEB_SOCKET_SEND_OPERATION:
          finish(s, &Ops::send, error, 0, text);
          break;
        case WINHTTP_WEB_SOCKET_CLOSE_OPERATION:
        case WINHTTP_WEB_SOCKET_SHUTDOWN_OPERATION:
          finish(s, &Ops::close, error, 0, text);
          break;
        default:
          finish(s, &Ops::receive, error, 0, text);
          break;
      }
      return;
    }
    default:
      return;
  }
}

// The handle's context (also in *context) and callback; the error, or 0.
DWORD attach(HINTERNET h, const std::shared_ptr<Shared>& state, DWORD_PTR* context) {
  if (WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    return GetLastError();
  auto* share = new CallbackShare{state, false};
  *context = reinterpret_cast<DWORD_PTR>(share);
  if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, context, sizeof(*context))) {
    DWORD code = GetLastError();
    delete share;  // never handed over
    return code;
  }
  return 0;
}

// The process's own session for WebSockets, or why it could not be opened.
struct Session {
  win::ScopedInternet handle;
  DWORD openError = 0;
};

const Session& processSession() {
  static const Session session = [] {
    Session s;
    s.handle.reset(WinHttpOpen(L"Tavrin", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!s.handle)
      s.handle.reset(WinHttpOpen(L"Tavrin", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!s.handle) s.openError = GetLastError();
    return s;
  }();
  return session;
}

enum class Wait { done, deadline, stopped };

// Waits for `op` to end, at most until the deadline, the stop or (when `wakeable`) a wake.
Wait waitFor(Shared& s, Op Ops::*which, Clock::time_point deadline, const common::StopToken& stop, bool wakeable) {
  // Registered outside the state's lock, which the wake takes.
  common::StopWake wake(stop, [&s] {
    auto held = s.ops.lock();
    s.cv.notify_all();
  });
  auto ops = s.ops.lock();
  const Op& op = *ops.*which;
  for (;;) {
    if (op.done) return Wait::done;
    if (stop.stopRequested()) return Wait::stopped;
    if (wakeable && ops->woken) {
      ops->woken = false;
      return Wait::deadline;
    }
    if (s.cv.wait_until(ops.uniqueLock(), deadline) == std::cv_status::timeout && !op.done) return Wait::deadline;
  }
}

class WinWebSocket : public WebSocket {
 public:
  WinWebSocket(HINTERNET socket, std::shared_ptr<Shared> state, std::size_t maxBytes)
      : socket_(socket), state_(std::move(state)), maxBytes_(maxBytes) {}
  ~WinWebSocket() override { socket_.reset(); }
  WinWebSocket(const WinWebSocket&) = delete;
  WinWebSocket& operator=(const WinWebSocket&) = delete;

  common::Result<void> send(std::string_view text, std::chrono::milliseconds timeout,
                            const common::StopToken& stop) override {
    if (!socket_)
      return common::fail(common::Error("WebSocket send: the connection is closed", common::errc::transfer_failed));
    Shared& s = *state_;
    s.ops.lock()->send = {};
    s.sendBuffer.assign(text);
    DWORD code = WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, s.sendBuffer.data(),
                                      static_cast<DWORD>(s.sendBuffer.size()));
    if (code && code != ERROR_IO_PENDING) return broken("WebSocket send: ", code);
    Wait w = waitFor(s, &Ops::send, Clock::now() + timeout, stop, false);
    if (w != Wait::done) {
      socket_.reset();  // a send cut short leaves half a frame: the connection is over
      return common::fail(
          common::Error(w == Wait::stopped ? "WebSocket send: stopped" : "WebSocket send: the operation timed out",
                        w == Wait::stopped ? std::error_code(common::errc::transfer_failed)
                                           : std::error_code(common::errc::timed_out)));
    }
    const DWORD error = s.ops.lock()->send.error;
    if (error) return broken("WebSocket send: ", error);
    return {};
  }

  common::Result<std::optional<std::string>> receive(Clock::time_point deadline,
                                                     const common::StopToken& stop) override {
    if (!socket_)
      return common::fail(common::Error("WebSocket receive: the connection is closed", common::errc::transfer_failed));
    Shared& s = *state_;
    for (;;) {
      if (!reading_) {
        if (DWORD code = startRead()) return broken("WebSocket receive: ", code);
      }
      Wait w = waitFor(s, &Ops::receive, deadline, stop, true);
      if (w == Wait::deadline) return std::optional<std::string>();
      if (w == Wait::stopped) {
        socket_.reset();
        return common::fail(common::Error("WebSocket receive: stopped", common::errc::transfer_failed));
      }
      const Op got = s.ops.lock()->receive;
      reading_ = false;
      if (got.error) return broken("WebSocket receive: ", got.error);
      if (got.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        USHORT status = 0;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1] = {};
        DWORD length = 0;
        std::string why = "the server closed the connection";
        if (WinHttpWebSocketQueryCloseStatus(socket_.get(), &status, reason, sizeof(reason) - 1, &length) == 0)
          why += " (code " + std::to_string(status) + (length ? ": " + std::string(reason, length) : "") + ")";
        socket_.reset();
        return common::fail(common::Error("WebSocket receive: " + why, common::errc::transfer_failed));
      }
      const bool binary = got.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
                          got.type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
      if (binary) binary_ = true;
      if (!tooBig_ && message_.size() + got.bytes <= maxBytes_) {
        message_.append(s.buffer.data(), got.bytes);
      } else {
        tooBig_ = true;
        message_.clear();
      }
      const bool end = got.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                       got.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
      if (!end) continue;
      std::string message = std::move(message_);
      message_.clear();
      const bool tooBig = tooBig_, wasBinary = binary_;
      tooBig_ = binary_ = false;
      if (tooBig)
        return common::fail(common::Error(
            "WebSocket receive: a message longer than " + std::to_string(maxBytes_) + " bytes was dropped",
            std::make_error_code(std::errc::message_size)));
      if (wasBinary)
        return common::fail(common::Error("WebSocket receive: a binary message was dropped",
                                          std::make_error_code(std::errc::bad_message)));
      return std::optional<std::string>(std::move(message));
    }
  }

  void wake() override {
    state_->ops.lock()->woken = true;
    state_->cv.notify_all();
  }

  bool open() const override { return socket_ != nullptr; }

  void close() override {
    if (!socket_) return;
    Shared& s = *state_;
    s.ops.lock()->close = {};
    // The close waits for the peer's answer, which a pending receive would take first.
    DWORD code = WinHttpWebSocketClose(socket_.get(), WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
    if (!code || code == ERROR_IO_PENDING)
      (void)waitFor(s, &Ops::close, Clock::now() + std::chrono::seconds(2), common::StopToken(), false);
    socket_.reset();
  }

 private:
  // The error, or 0 when a read is pending.
  DWORD startRead() {
    Shared& s = *state_;
    s.ops.lock()->receive = {};
    DWORD code =
        WinHttpWebSocketReceive(socket_.get(), s.buffer.data(), static_cast<DWORD>(s.buffer.size()), nullptr, nullptr);
    if (code && code != ERROR_IO_PENDING) return code;
    reading_ = true;
    return 0;
  }

  std::unexpected<common::Error> broken(const std::string& what, DWORD code) {
    socket_.reset();
    reading_ = false;
    return common::fail(common::Error(what + winhttpText(code), systemCode(code)));
  }

  win::ScopedInternet socket_;  // closed first: that cancels what is pending
  std::shared_ptr<Shared> state_;
  const std::size_t maxBytes_;
  bool reading_ = false;  // a receive is pending
  std::string message_;   // the message being read
  bool tooBig_ = false;
  bool binary_ = false;
};

class WinConnector : public WebSocketConnector {
 public:
  common::Result<std::unique_ptr<WebSocket>> connect(const WebSocketRequest& req,
                                                     const common::StopToken& stop) override {
    const std::string what = "WebSocket " + req.url + ": ";
    auto failWith = [&](DWORD code) { return common::fail(common::Error(what + winhttpText(code), systemCode(code))); };
    auto silentOr = [&](DWORD code) {
      common::Error e(what + winhttpText(code), systemCode(code));
      if (silentKind(code)) return common::fail(common::noAnswer(std::move(e)));
      return common::fail(std::move(e));
    };
    // A stopped caller gets no connection, even where WinHTTP would finish before the first wait.
    if (stop.stopRequested())
      return common::fail(common::noAnswer(common::Error(what + "stopped", common::errc::transfer_failed)));
    const Session& session = processSession();
    if (!session.handle) return failWith(session.openError);
    const auto deadline = Clock::now() + req.connectTimeout;

    // WinHTTP knows http and https; the WebSocket schemes are their upgrades.
    std::string url = req.url;
    if (url.rfind("wss://", 0) == 0)
      url = "https://" + url.substr(6);
    else if (url.rfind("ws://", 0) == 0)
      url = "http://" + url.substr(5);
    std::wstring wide = win::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return failWith(GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return failWith(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                          std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    win::ScopedInternet connection(WinHttpConnect(session.handle.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return failWith(GetLastError());
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
    win::ScopedInternet request(WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return failWith(GetLastError());
    auto state = std::make_shared<Shared>();
    // The context value is set again by WinHttpSendRequest, so it is handed on there too.
    DWORD_PTR context = 0;
    if (DWORD code = attach(request.get(), state, &context)) return failWith(code);
    // Asks WinHTTP to send the upgrade's headers and to hand the connection over afterwards.
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
      return failWith(GetLastError());
    for (const auto& [k, v] : req.headers) {
      std::wstring line = win::widen(k + ": " + v);
      if (!WinHttpAddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD))
        return failWith(GetLastError());
    }
    // WinHTTP's own per-phase limits, set to the time the whole connect has.
    int ms = static_cast<int>(std::max<long long>(1, req.connectTimeout.count()));
    WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);

    auto run = [&](auto start) -> DWORD {
      state->ops.lock()->upgrade = {};
      if (!start()) return GetLastError();
      Wait w = waitFor(*state, &Ops::upgrade, deadline, stop, false);
      if (w == Wait::stopped) return ERROR_WINHTTP_OPERATION_CANCELLED;
      if (w == Wait::deadline) return ERROR_WINHTTP_TIMEOUT;
      return state->ops.lock()->upgrade.error;
    };
    if (DWORD code = run([&] {
          return WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                    context);
        }))
      return silentOr(code);
    if (DWORD code = run([&] { return WinHttpReceiveResponse(request.get(), nullptr); })) return silentOr(code);
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failWith(GetLastError());
    if (status != 101)
      return common::fail(
          common::Error(what + "the upgrade was refused with status " + std::to_string(status), common::errc::refused));

    // The WebSocket handle inherits the request's callback; its context is a share of its own.
    auto* share = new CallbackShare{state, true};
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request.get(), reinterpret_cast<DWORD_PTR>(share));
    if (!socket) {
      DWORD code = GetLastError();
      delete share;  // never handed over
      return failWith(code);
    }
    return std::unique_ptr<WebSocket>(std::make_unique<WinWebSocket>(socket, state, req.maxMessageBytes));
  }
};

}  // namespace

std::unique_ptr<WebSocketConnector> newWebSocketConnector() { return std::make_unique<WinConnector>(); }

}  // namespace tavrin::platform
