#pragma once
// The REST client over the shared scripted HTTP client, for the request and status rules.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_http.h"
#include "sync/client.h"

namespace tavrin::synctest {

inline constexpr const char* BaseUrl = "https://backend.test";
inline constexpr const char* ApiKey = "anon-key";

// 2026-12-15 09:05:03.789 UTC: a fraction of a second that must not be written.
inline std::chrono::system_clock::time_point fixedNow() {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 15} + hours{9} + minutes{5} + seconds{3} + milliseconds{789};
}

struct Fixture {
  std::shared_ptr<testsupport::FakeHttp> http = std::make_shared<testsupport::FakeHttp>();
  tavrin::sync::Client client{"tok-1", {.backend = {BaseUrl, ApiKey}, .http = http, .now = fixedNow}};

  // Method, URL after the REST root, and body ("-" when none) of each request.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : http->requests()) {
      std::string root = std::string(BaseUrl) + "/rest/v1/";
      std::string path = r.url.rfind(root, 0) == 0 ? r.url.substr(root.size()) : "WRONG ROOT " + r.url;
      out.push_back(r.method + " " + path + " " + (r.hasBody ? r.body : "-"));
    }
    return out;
  }
};

}  // namespace tavrin::synctest