// WinHTTP behind platform::HttpClient: the system's certificate store and proxy settings, as
// company networks need. WinHTTP's time-outs are per phase, so each exchange also has a watchdog
// that closes the request handle when the overall deadline passes, and every blocking call gets
// only the time that is left.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <expected>
#include <optional>
#include <mutex>
#include <thread>

#include "platform/http_client.h"
#include "platform/win/wstr.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET v = nullptr) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  HINTERNET release() { return std::exchange(h, nullptr); }
};

std::string winhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL scheme is not http or https";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "too many redirects";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's response is invalid";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not valid";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate is for another name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired";
    default: break;
  }
  return win::lastError("winhttp", code).message();
}

// Closes the request handle when the deadline passes, which makes a blocked call return.
class Watchdog {
 public:
  Watchdog(HINTERNET request, Clock::time_point deadline) : request_(request) {
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
        fired_ = true;
        WinHttpCloseHandle(request_);
      }
    });
  }
  // Stops the watchdog; true when it had already closed the handle.
  bool finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  ~Watchdog() { finish(); }

 private:
  HINTERNET request_;
  std::mutex mu_;  // guards done_ and fired_
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    // The system's proxy configuration (Windows 8.1 on); older systems take the registry default.
    session_ = WinHttpOpen(L"Tavrin", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_)
      session_ = WinHttpOpen(L"Tavrin", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_) openError_ = GetLastError();
  }
  ~WinHttpClient() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  common::Result<HttpResponse> send(const HttpRequest& req) override {
    const std::string what = req.method + " " + req.url + ": ";
    auto failWith = [&](DWORD code) { return common::fail(common::Error(what + winhttpText(code), static_cast<int>(code))); };
    if (!session_) return failWith(openError_);
    const bool limited = timeout_.count() > 0;
    const Clock::time_point deadline = Clock::now() + timeout_;

    std::wstring url = win::widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return failWith(GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return failWith(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) + std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    Handle connect(WinHttpConnect(session_, host.c_str(), parts.nPort, 0));
    if (!connect.h) return failWith(GetLastError());
    std::wstring method = win::widen(req.method);
    // The URL is sent as given: callers escape their own paths and queries.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
    Handle request(WinHttpOpenRequest(connect.h, method.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request.h) return failWith(GetLastError());

    DWORD maxRedirects = 10;
    WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof(maxRedirects));
    for (const auto& [k, v] : req.headers) {
      std::wstring line = win::widen(k + ": " + v);
      if (!WinHttpAddRequestHeaders(request.h, line.c_str(), static_cast<DWORD>(line.size()), WINHTTP_ADDREQ_FLAG_ADD))
        return failWith(GetLastError());
    }

    // From here on the request handle belongs to whoever closes it first: the watchdog or us.
    std::optional<Watchdog> watchdog;
    if (limited) watchdog.emplace(request.h, deadline);
    auto outcome = exchange(req, request.h, watchdog ? &*watchdog : nullptr, deadline);
    if (watchdog && watchdog->finish()) {
      request.release();  // already closed
      return failWith(ERROR_WINHTTP_TIMEOUT);
    }
    if (!outcome) return failWith(outcome.error());
    return std::move(*outcome);
  }

 private:
  // Gives the next blocking call only the time that is left; false when none is.
  static bool limitPhase(HINTERNET h, Watchdog* dog, Clock::time_point deadline) {
    if (!dog) return true;
    if (dog->fired()) return false;  // the handle is gone
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
    // Waiting for the response head has a limit of its own (90 s by default).
    DWORD wait = static_cast<DWORD>(ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof(wait));
    return true;
  }

  static std::expected<HttpResponse, DWORD> exchange(const HttpRequest& req, HINTERNET h, Watchdog* dog, Clock::time_point deadline) {
    if (!limitPhase(h, dog, deadline)) return std::unexpected(ERROR_WINHTTP_TIMEOUT);
    DWORD len = static_cast<DWORD>(req.body.size());
    BOOL sent = req.hasBody ? WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<char*>(req.body.data()), len, len, 0)
                            : WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    if (!sent) return std::unexpected(GetLastError());
    if (!limitPhase(h, dog, deadline)) return std::unexpected(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpReceiveResponse(h, nullptr)) return std::unexpected(GetLastError());

    HttpResponse resp;
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX))
      return std::unexpected(GetLastError());
    resp.status = static_cast<int>(status);
    char buf[64 * 1024];
    for (;;) {
      if (!limitPhase(h, dog, deadline)) return std::unexpected(ERROR_WINHTTP_TIMEOUT);
      DWORD got = 0;
      if (!WinHttpReadData(h, buf, sizeof(buf), &got)) return std::unexpected(GetLastError());
      if (got == 0) break;
      resp.body.append(buf, got);
    }
    return resp;
  }

  std::chrono::milliseconds timeout_;
  HINTERNET session_ = nullptr;
  DWORD openError_ = 0;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) { return std::make_unique<WinHttpClient>(timeout); }

}  // namespace platform
