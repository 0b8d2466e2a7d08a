#pragma once
// A recording HTTP client that answers from a script, for the request and status rules.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "sync/client.h"

namespace synctest {

using FakeHttpAnswer = common::Result<platform::HttpResponse>;

class FakeHttp : public platform::HttpClient {
 public:
  using Answer = common::Result<platform::HttpResponse>;
  // Called for each request before the scripted answers; a non-empty result is the answer.
  using Hook = std::function<std::optional<Answer>(const platform::HttpRequest&)>;

  void answer(int status, std::string body = "") { push(platform::HttpResponse{status, std::move(body)}); }
  void failNext(std::string message) { push(common::fail(std::move(message))); }
  // A status whose body could not be read whole: `partial` was read, then `error` happened.
  void answerCut(int status, std::string partial, std::string error) {
    push(platform::HttpResponse{status, std::move(partial), common::Error(std::move(error), 28)});
  }
  void setHook(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }

  Answer send(const platform::HttpRequest& req) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      hook = hook_;
    }
    if (hook)
      if (auto a = hook(req)) return *a;
    std::lock_guard lock(mu_);
    if (script_.empty()) return platform::HttpResponse{200, "[]"};
    Answer a = script_.front();
    script_.pop_front();
    return a;
  }

  std::vector<platform::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void push(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  mutable std::mutex mu_;  // guards everything below
  std::deque<Answer> script_;
  std::vector<platform::HttpRequest> requests_;
  Hook hook_;
};

inline constexpr const char* BaseUrl = "https://backend.test";
inline constexpr const char* ApiKey = "anon-key";

// 2026-12-15 09:05:03.789 UTC: a fraction of a second that must not be written.
inline std::chrono::system_clock::time_point fixedNow() {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 15} + hours{9} + minutes{5} + seconds{3} + milliseconds{789};
}

struct Fixture {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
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

}  // namespace synctest
