#pragma once
// A task of its own bound to a cancellation handle. Its owner cancels it through the handle
// and can tell when it has finished, so joining it never waits; destroying a task that still
// runs cancels it and waits for it.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/stop.h"

namespace tavrin::focus {

class Task {
 public:
  Task(common::StopSource handle, std::function<void(common::StopToken)> body)
      : handle_(std::move(handle)), done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([token = handle_.token(), done = done_, body = std::move(body)] {
      body(token);
      done->store(true);
    });
  }
  Task(Task&&) = default;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (thread_.joinable()) {
      handle_.requestStop();
      thread_.join();
    }
  }

  void cancel() { handle_.requestStop(); }
  bool finished() const { return done_->load(); }

 private:
  common::StopSource handle_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

}  // namespace tavrin::focus