// libcurl behind platform::HttpClient. One easy handle per exchange, so one client may be
// used from several threads at once.
#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <string_view>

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
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return common::errc::timed_out;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return common::errc::no_answer;
    default:
      return common::errc::transfer_failed;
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
    *t = HeadTracker{code, false, false};
  } else if (line == "\r\n" || line == "\n") {
    t->complete = true;
  } else if (!t->complete) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && common::equalFold(line.substr(0, colon), "Location")) t->location = true;
  }
  return size * n;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  void add(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
};

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

  common::Result<HttpResponse> send(const HttpRequest& req) override {
    const std::string what = req.method + " " + req.url + ": ";
    Easy e;
    if (!e.h) return common::fail(what + "cannot create a transfer");
    char errbuf[CURL_ERROR_SIZE] = {};
    HttpResponse resp;
    CURL* h = e.h;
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
      if (!hasHeader(req, "Content-Type")) e.add("Content-Type:");
      e.add("Expect:");
    }
    for (const auto& [k, v] : req.headers) e.add(v.empty() ? k + ";" : k + ": " + v);
    if (e.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);

    CURLcode rc = curl_easy_perform(h);
    const std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && (!head.finalHeadDone() || status == 0))
      return common::fail(common::Error(what + cause, codeOf(rc)));
    // The final status arrived: the exchange took place even if its body was cut short.
    resp.status = static_cast<int>(status);
    if (rc != CURLE_OK) resp.bodyError = common::Error(what + "reading the body: " + cause, codeOf(rc));
    return resp;
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlClient>(timeout);
}

}  // namespace tavrin::platform