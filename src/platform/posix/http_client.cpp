// libcurl behind platform::HttpClient.
//
// Kept connections. An easy handle keeps its connections open after a transfer, for the next
// one to the same host; but an easy handle serves one thread at a time. Each client therefore
// keeps its idle handles on a stack under a mutex: an exchange takes the one used last (or a new
// one when all are busy) and gives it back, its options reset, when it ends. Exchanges in a row
// go over one connection, and concurrent exchanges of one client never wait for each other (a
// single handle behind a mutex would make every caller wait behind one that stalls until its
// deadline). Not a CURLSH sharing the connection cache: libcurl does not support handing shared
// connections to concurrently running threads.
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/text.h"
#include "platform/http_client.h"

namespace tavrin::platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (common::equalFold(k, name)) return true;
  return false;
}

// curl's numbers are curl's, not the OS's: they become the project's kinds (the text keeps curl's words).
std::error_code codeOf(CURLcode rc) {
  return rc == CURLE_OPERATION_TIMEDOUT ? common::errc::timed_out : common::errc::transfer_failed;
}

// Failures in which nothing may have answered: no connection, no name, silence until the
// deadline, a connection dropped without a byte. Whether a head came all the same is the
// caller's to tell. Refused certificates, redirect loops and bad URLs are not among them:
// trying again would only meet them again.
bool silentKind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Follows the heads that arrive, redirects included, to tell a failure before the final status
// (a transport error) from one while its body came in (a body error).
struct HeadTracker {
  long status = 0;        // of the latest head
  bool location = false;  // the latest head has a Location header
  bool complete = false;  // the latest head ended (its blank line arrived)
  bool any = false;       // some head began, a redirect's included: the server answered

  // Its body is the answer's: a final status that curl does not follow to another URL (any
  // 3xx with a Location counts as followed).
  bool finalHeadDone() const { return complete && status >= 200 && !(status / 100 == 3 && location); }
};

size_t onHeader(char* data, size_t size, size_t n, void* out) {
  auto* t = static_cast<HeadTracker*>(out);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200": a new head begins.
    long code = 0;
    size_t i = line.find(' ');
    for (i = i == std::string_view::npos ? line.size() : i + 1; i < line.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) break;
      code = code * 10 + (line[i] - '0');
    }
    *t = HeadTracker{code, false, false, true};
  } else if (line == "\r\n" || line == "\n") {
    t->complete = true;
  } else if (!t->complete) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && common::equalFold(line.substr(0, colon), "Location")) t->location = true;
  }
  return size * n;
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Idle handles beyond this many would only hold sockets open.
constexpr size_t MaxIdleHandles = 8;

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

  common::Result<HttpResponse> send(const HttpRequest& req) override {
    const std::string what = req.method + " " + req.url + ": ";
    EasyHandle handle = take();
    if (!handle) return common::fail(what + "cannot create a transfer");
    // Given back on every way out, once the outcome has been read from it.
    struct GiveBack {
      CurlClient& client;
      EasyHandle& handle;
      ~GiveBack() { client.giveBack(std::move(handle)); }
    } giveBack{*this, handle};
    CURL* h = handle.get();
    HeaderList headers;
    char errbuf[CURL_ERROR_SIZE] = {};
    HttpResponse resp;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for DNS timeouts
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // As WinHTTP does by default: an https exchange is never redirected to plain http.
    const bool secure = req.url.rfind("https://", 0) == 0;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (timeout_.count() > 0) {
      // The whole exchange, connection and body included.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
    HeadTracker head;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
    // A proxy's answer to CONNECT is no head of the exchange's.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (req.method == "GET" && !req.hasBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD" && !req.hasBody) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.hasBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      // curl would otherwise invent a form content type and wait for "100 Continue".
      if (!hasHeader(req, "Content-Type")) headers.add("Content-Type:");
      headers.add("Expect:");
    }
    for (const auto& [k, v] : req.headers) headers.add(v.empty() ? k + ";" : k + ": " + v);
    if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = curl_easy_perform(h);
    const std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && (!head.finalHeadDone() || status == 0)) {
      common::Error failure(what + cause, codeOf(rc));
      if (silentKind(rc) && !head.any) return common::fail(common::noAnswer(std::move(failure)));
      return common::fail(std::move(failure));
    }
    // The final status arrived: the exchange took place even if its body was cut short.
    resp.status = static_cast<int>(status);
    if (rc != CURLE_OK) resp.bodyError = common::Error(what + "reading the body: " + cause, codeOf(rc));
    return resp;
  }

 private:
  // The handle given back last, whose connection is the most likely to be still open.
  EasyHandle take() {
    {
      auto idle = idle_.lock();
      if (!idle->empty()) {
        EasyHandle h = std::move(idle->back());
        idle->pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void giveBack(EasyHandle h) {
    // Back to no options at all: nothing of this exchange (method, body, headers, pointers to its
    // buffers) reaches the next one; the handle's live connections stay.
    curl_easy_reset(h.get());
    auto idle = idle_.lock();
    if (idle->size() < MaxIdleHandles) idle->push_back(std::move(h));
  }

  const std::chrono::milliseconds timeout_;
  // Handles no exchange uses now, the last given back at the end.
  common::Guarded<std::vector<EasyHandle>> idle_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlClient>(timeout);
}

}  // namespace tavrin::platform