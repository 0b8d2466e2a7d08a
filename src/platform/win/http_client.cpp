// WinHTTP behind platform::HttpClient: the system's certificate store and proxy settings, as
// company networks need.
//
// The overall deadline. WinHTTP's own time-outs are per phase (resolve, connect, send, each
// receive), so they alone cannot bound a whole exchange. The session is therefore asynchronous
// (WINHTTP_FLAG_ASYNC): no WinHTTP call blocks; each one starts an operation whose end the status
// callback reports, on a thread of WinHTTP's. The thread that runs the exchange (the owner) waits
// for that report until the deadline; if the deadline comes first, the owner itself closes the
// request handle, which cancels what is pending, and returns at once.
//
// Why not a watchdog thread that closes the handle of a blocking (synchronous) call, as this
// client once did: the owner's "deadline not passed yet" check and its next call with the handle
// are two steps, and a watchdog that closes the handle between them leaves the owner calling
// WinHTTP with a closed handle, whose value WinHTTP may already have given to another thread's
// exchange. A lock held around check and call cannot close that gap for a blocking call: the
// lock would be held across the call, and the watchdog could then no longer close the handle,
// which is what ends a blocked call. Here only the owner ever calls WinHTTP with the request
// handle or closes it, so "check the deadline, then call" is one step by construction; the
// callback thread only records a completion under the exchange's mutex and wakes the owner; and
// what ends an exchange at its deadline is the owner's own timed wait, which no WinHTTP call can
// hold up. The per-phase time-outs are still set to the time that is left before each operation,
// so that WinHTTP's own work behind a cancelled operation ends near the deadline too.
//
// Kept connections: WinHTTP pools connections per session, so the process has one session,
// opened on first use and kept until the process ends, and every client's exchanges draw on its
// pool. A connection goes back to the pool when its response has been read to the end; the
// request handle is closed on every way out, and nothing here turns keep-alive off.
//
// Lifetime: the callback can still run after the owner has given up (a cancelled operation
// reports its end, then WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING comes, possibly later and on
// another thread). So the exchange's state, with the buffers that WinHTTP sends from and reads
// into, is shared by the owner and the callback; the callback's share is let go on HANDLE_CLOSING,
// the last notification WinHTTP sends for a handle.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "platform/http_client.h"
#include "platform/win/scoped.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock's WSAETIMEDOUT, which Wine's WinHTTP reports when a receive time-out passes.
constexpr DWORD SocketTimedOut = 10060;

std::string winhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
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
      return "the URL scheme is not http or https";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "too many redirects";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's response is invalid";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not valid";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired";
    default:
      break;
  }
  return win::lastError("winhttp", code).message();
}

// Failures in which nothing may have answered: no connection, no name, silence until the
// deadline (WinHTTP's or this client's own), a connection dropped before the head. Whether a
// redirect came first is the caller's to tell. Refused certificates, redirect loops and bad URLs
// are not among them: trying again would only meet them again.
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

// One exchange's state, shared by the owner and the status callback.
struct Completion {
  bool done = false;        // the operation last started has ended
  DWORD error = 0;          // how it failed, or 0
  DWORD bytes = 0;          // what a read delivered, or how much a query found waiting
  bool redirected = false;  // a redirect's head arrived: the server answered
};

struct Shared {
  common::Guarded<Completion> completion;
  std::condition_variable cv;
  // Touched by WinHTTP while an operation runs, so they live as long as the callback's share.
  std::string sendBody;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

// The callback's share of an exchange: the request handle's context value, deleted on
// HANDLE_CLOSING.
struct CallbackShare {
  std::shared_ptr<Shared> state;
};

constexpr DWORD Notifications =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_REDIRECT;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* share = reinterpret_cast<CallbackShare*>(context);
  if (!share) return;  // before the context was set: nothing to report to
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete share;  // nothing more comes for this handle
    return;
  }
  if (status == WINHTTP_CALLBACK_STATUS_REDIRECT) {
    // Not the end of an operation: WinHTTP goes on to the new address.
    share->state->completion.lock()->redirected = true;
    return;
  }
  DWORD error = 0, bytes = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      bytes = info ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      bytes = infoLength;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
      if (!error) error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;  // progress notes, and completions of operations this client does not start
  }
  Shared& s = *share->state;
  {
    auto completion = s.completion.lock();
    completion->done = true;
    completion->error = error;
    completion->bytes = bytes;
  }
  s.cv.notify_all();
}

// The request handle of one exchange, used and closed by the owner's thread only. Closing it
// (on every way out) cancels whatever operation is still pending.
class Request {
 public:
  Request(HINTERNET h, bool limited, Clock::time_point deadline)
      : h_(h), limited_(limited), deadline_(deadline), state_(std::make_shared<Shared>()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // Closed first thing, before the owner lets go of its share of the state.
  ~Request() { h_.reset(); }

  HINTERNET handle() const { return h_.get(); }
  Shared& state() { return *state_; }
  // The context value, which WinHttpSendRequest sets again: it must be given there too.
  DWORD_PTR context() const { return context_; }

  // Installs the status callback with the callback's share as the context; the error, or 0.
  DWORD attach() {
    if (WinHttpSetStatusCallback(h_.get(), onStatus, Notifications, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return GetLastError();
    auto* share = new CallbackShare{state_};
    auto context = reinterpret_cast<DWORD_PTR>(share);
    if (!WinHttpSetOption(h_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      DWORD code = GetLastError();
      delete share;  // never handed over: HANDLE_CLOSING will come without a context
      return code;
    }
    context_ = context;
    return 0;
  }

  // Gives WinHTTP's next operation only the time that is left; false when none is.
  bool limitPhase() {
    if (!limited_) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
    WinHttpSetTimeouts(h_.get(), ms, ms, ms, ms);
    // Waiting for the response head has a limit of its own (90 s by default).
    DWORD wait = static_cast<DWORD>(ms);
    WinHttpSetOption(h_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof(wait));
    return true;
  }

  // Starts one operation (`start` makes the WinHTTP call) and waits for its end, at most until
  // the deadline. 0 when it succeeded (the byte count of a read or a query in *bytes), else the error;
  // ERROR_WINHTTP_TIMEOUT when the deadline came first (the operation stays pending until the
  // handle is closed).
  template <class Start>
  DWORD run(Start start, DWORD* bytes = nullptr) {
    if (!limitPhase()) return ERROR_WINHTTP_TIMEOUT;
    Shared& s = *state_;
    {
      auto completion = s.completion.lock();
      completion->done = false;
      completion->error = 0;
      completion->bytes = 0;
    }
    // Not under the lock: the callback may run before the call returns, even on this thread.
    if (!start()) return GetLastError();  // refused at once: nothing is pending
    auto completion = s.completion.lock();
    auto ended = [&completion] { return completion->done; };
    if (!limited_) {
      s.cv.wait(completion.uniqueLock(), ended);
    } else if (!s.cv.wait_until(completion.uniqueLock(), deadline_, ended)) {
      return ERROR_WINHTTP_TIMEOUT;
    }
    if (bytes) *bytes = completion->bytes;
    return completion->error;
  }

 private:
  win::ScopedInternet h_;
  const bool limited_;
  const Clock::time_point deadline_;
  std::shared_ptr<Shared> state_;
  DWORD_PTR context_ = 0;
};

// The value of a response header, if the answer has it.
std::optional<std::wstring> headerOf(HINTERNET h, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(h, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The length the head announces for the body, when it announces one that binds: WinHTTP (as
// Wine's does) may end a body that the peer cut short without an error.
std::optional<unsigned long long> announcedLength(HINTERNET h, const std::string& method, int status) {
  if (method == "HEAD" || status < 200 || status == 204 || status == 304) return std::nullopt;
  if (headerOf(h, WINHTTP_QUERY_TRANSFER_ENCODING)) return std::nullopt;
  auto text = headerOf(h, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text || text->empty()) return std::nullopt;
  unsigned long long n = 0;
  for (wchar_t c : *text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long long>(c - L'0');
  }
  return n;
}

// The process's one session, or why it could not be opened.
struct Session {
  win::ScopedInternet handle;
  DWORD openError = 0;
};

const Session& processSession() {
  static const Session session = [] {
    Session s;
    // The system's proxy configuration (Windows 8.1 on); older systems take the registry default.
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

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  common::Result<HttpResponse> send(const HttpRequest& req) override {
    const std::string what = req.method + " " + req.url + ": ";
    auto failWith = [&](DWORD code) {
      return common::fail(
          common::Error(what + winhttpText(code), std::error_code(static_cast<int>(code), std::system_category())));
    };
    const Session& session = processSession();
    if (!session.handle) return failWith(session.openError);
    const bool limited = timeout_.count() > 0;
    const Clock::time_point deadline = Clock::now() + timeout_;

    std::wstring url = win::widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return failWith(GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return failWith(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                          std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    // Closed after the request (members are destroyed in reverse order of declaration).
    // Only a name for the server: its pooled connections belong to the session.
    win::ScopedInternet connect(WinHttpConnect(session.handle.get(), host.c_str(), parts.nPort, 0));
    if (!connect) return failWith(GetLastError());
    std::wstring method = win::widen(req.method);
    // The URL is sent as given: callers escape their own paths and queries.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
    HINTERNET opened = WinHttpOpenRequest(connect.get(), method.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!opened) return failWith(GetLastError());
    Request request(opened, limited, deadline);
    HINTERNET h = request.handle();
    if (DWORD code = request.attach()) return failWith(code);

    DWORD maxRedirects = 10;
    WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof(maxRedirects));
    for (const auto& [k, v] : req.headers) {
      std::wstring line = win::widen(k + ": " + v);
      if (!WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()), WINHTTP_ADDREQ_FLAG_ADD))
        return failWith(GetLastError());
    }

    // Until the final head has arrived, every failure is the exchange's; one in which nothing
    // answered at all is marked so, for callers that try again later.
    Shared& s = request.state();
    auto exchangeFailed = [&](DWORD code) {
      common::Error failure(what + winhttpText(code), std::error_code(static_cast<int>(code), std::system_category()));
      const bool redirected = s.completion.lock()->redirected;
      if (silentKind(code) && !redirected) return common::fail(common::noAnswer(std::move(failure)));
      return common::fail(std::move(failure));
    };
    s.sendBody = req.body;
    const DWORD len = static_cast<DWORD>(s.sendBody.size());
    DWORD code = request.run([&] {
      return req.hasBody ? WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, s.sendBody.data(), len, len,
                                              request.context())
                         : WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                              request.context());
    });
    if (code) return exchangeFailed(code);
    code = request.run([&] { return WinHttpReceiveResponse(h, nullptr); });
    if (code) return exchangeFailed(code);

    HttpResponse resp;
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failWith(GetLastError());
    resp.status = static_cast<int>(status);
    const auto announced = announcedLength(h, req.method, resp.status);

    // From here on the status stands: a failure only cuts the body short.
    auto bodyFailed = [&](DWORD failure, const std::string& text) {
      resp.bodyError = common::Error(what + "reading the body: " + text,
                                     std::error_code(static_cast<int>(failure), std::system_category()));
    };
    // Each round waits for some data and then reads only what is there: a read for more would
    // wait for the rest, and what it had received would be lost with it at the deadline.
    for (;;) {
      DWORD waiting = 0, got = 0;
      code = request.run([&] { return WinHttpQueryDataAvailable(h, nullptr); }, &waiting);
      const bool whole = !announced || resp.body.size() >= *announced;
      if (!code && (waiting > 0 || whole)) {
        // With nothing waiting this read finds the end at once: WinHTTP hands the connection
        // back to the session's pool only on a read that reaches the end (Wine's does not on the
        // query alone, so a body-less answer such as 204 would otherwise cost its connection).
        const DWORD size = static_cast<DWORD>(s.buffer.size());
        const DWORD want = waiting > 0 ? std::min<DWORD>(waiting, size) : size;
        code = request.run([&] { return WinHttpReadData(h, s.buffer.data(), want, nullptr); }, &got);
      }
      if (code) {
        bodyFailed(code, winhttpText(code));
        break;
      }
      if (got == 0) {
        if (!whole)
          bodyFailed(ERROR_WINHTTP_CONNECTION_ERROR, "the connection was closed after " +
                                                         std::to_string(resp.body.size()) + " of " +
                                                         std::to_string(*announced) + " bytes");
        break;
      }
      resp.body.append(s.buffer.data(), got);
    }
    return resp;
  }

 private:
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpClient>(timeout);
}

}  // namespace tavrin::platform