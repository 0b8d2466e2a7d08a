#pragma once
// A recording HTTP client that answers from a script, shared by the tests of every package that
// talks HTTP through platform::HttpClient.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"

namespace tavrin::testsupport {

class FakeHttp : public platform::HttpClient {
 public:
  using Answer = common::Result<platform::HttpResponse>;
  // Called for each request before the scripted answers; a non-empty result is the answer.
  using Hook = std::function<std::optional<Answer>(const platform::HttpRequest&)>;

  // Queues answers, one per request, in order.
  void answer(int status, std::string body = "") { push(platform::HttpResponse{status, std::move(body)}); }
  void failNext(std::string message) { push(common::fail(std::move(message))); }
  // A status whose body could not be read whole: `partial` was read, then `error` happened.
  void answerCut(int status, std::string partial, std::string error) {
    push(platform::HttpResponse{status, std::move(partial), common::Error(std::move(error), common::errc::timed_out)});
  }
  // The answer once the queue is empty (at first: 200 with "[]").
  void setFallback(Answer a) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(a);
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
    if (script_.empty()) return fallback_;
    Answer a = script_.front();
    script_.pop_front();
    return a;
  }

  std::vector<platform::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  // For code that makes its own clients: a client that sends through `fake`, recording the
  // time limit it was asked for.
  static std::unique_ptr<platform::HttpClient> clientOf(std::shared_ptr<FakeHttp> fake,
                                                        std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(fake->mu_);
      fake->limits_.push_back(limit);
    }
    return std::make_unique<Forward>(std::move(fake));
  }
  // The limits of the clients made by clientOf, in order.
  std::vector<std::chrono::milliseconds> limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  class Forward : public platform::HttpClient {
   public:
    explicit Forward(std::shared_ptr<FakeHttp> to) : to_(std::move(to)) {}
    Answer send(const platform::HttpRequest& req) override { return to_->send(req); }

   private:
    const std::shared_ptr<FakeHttp> to_;
  };

  void push(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  mutable std::mutex mu_;  // guards everything below
  std::deque<Answer> script_;
  Answer fallback_ = platform::HttpResponse{200, "[]"};
  std::vector<platform::HttpRequest> requests_;
  std::vector<std::chrono::milliseconds> limits_;
  Hook hook_;
};

}  // namespace tavrin::testsupport