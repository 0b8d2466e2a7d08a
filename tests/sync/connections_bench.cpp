// New connections and request times of the status loop's GET (the active attendance session,
// through sync::Client) against the loopback backend double: a new client for each exchange,
// as the agent once sent them, beside the one kept client. Not a test.
// Usage: connections_bench [requests] [pause between requests, ms]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "support/backend_double.h"
#include "sync/client.h"

using namespace tavrin;

namespace {

using namespace std::chrono_literals;

// The old design: every exchange on a client of its own. "Connection: close" as well, since
// clients of one process share a WinHTTP session (and its pool) on Windows.
class ClientPerExchange : public platform::HttpClient {
 public:
  common::Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    auto once = req;
    once.headers.emplace_back("Connection", "close");
    return platform::newHttpClient(tavrin::sync::ExchangeLimit)->send(once);
  }
};

struct Figures {
  size_t connections = 0;
  int failed = 0;
  double medianMs = 0;
};

Figures run(std::shared_ptr<platform::HttpClient> http, int requests, std::chrono::milliseconds pause) {
  testsupport::BackendDouble backend;
  backend.route("GET", "/rest/v1/attendance_sessions",
                testsupport::CannedResponse::json(
                    200, R"([{"id":"att-1","employee_id":"e-1","clock_in_at":"2026-12-15T08:00:00Z",)"
                         R"("clock_out_at":null,"status":"active","is_remote":false,"security_mode":"none"}])"));
  tavrin::sync::Client client("tok-1", {.backend = {backend.baseUrl(), "k-anon"}, .http = std::move(http)});
  Figures f;
  std::vector<double> ms;
  for (int i = 0; i < requests; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    auto start = std::chrono::steady_clock::now();
    auto active = client.GetActiveAttendance("e-1");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!active || !*active) ++f.failed;
  }
  f.connections = backend.connections();
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  f.medianMs = ms[ms.size() / 2];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const auto pause = std::chrono::milliseconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 0);
  std::printf("%d status requests per design, %lld ms apart, loopback backend double\n", requests,
              static_cast<long long>(pause.count()));
  std::printf("%-26s %16s %28s %10s %7s\n", "design", "new connections", "new connections per 100", "median ms",
              "failed");
  struct Design {
    const char* name;
    std::shared_ptr<platform::HttpClient> http;
  } designs[] = {
      {"new client per exchange", std::make_shared<ClientPerExchange>()},
      {"one kept client", platform::newHttpClient(tavrin::sync::ExchangeLimit)},
  };
  for (auto& d : designs) {
    Figures f = run(std::move(d.http), requests, pause);
    std::printf("%-26s %16zu %28.1f %10.3f %7d\n", d.name, f.connections,
                100.0 * static_cast<double>(f.connections) / requests, f.medianMs, f.failed);
  }
  return 0;
}
