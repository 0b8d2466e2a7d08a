#pragma once
// A task of its own bound to a cancellation handle. Its owner cancels it through the handle
// and can tell when it has finished, so joining it never waits; destroying a task that still
// runs cancels it and waits for it.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace tavrin::focus {

class Task {
 public:
  Task(std::stop_source handle, std::function<void(std::stop_token)> body)
      : handle_(std::move(handle)), done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([token = handle_.get_token(), done = done_, body = std::move(body)] {
      body(token);
      done->store(true);
    });
  }
  Task(Task&&) = default;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (thread_.joinable()) {
      handle_.request_stop();
      thread_.join();
    }
  }

  void cancel() { handle_.request_stop(); }
  bool finished() const { return done_->load(); }

 private:
  std::stop_source handle_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

}  // namespace tavrin::focus