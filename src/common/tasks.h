#pragma once
// The one owner of the agent's threads. A Task is a thread bound to a cancellation handle; a
// TaskGroup holds the tasks that one handle stops; a SerialQueue runs jobs one at a time on a
// task of its own, each job with a stop of its own that a preempting job or the queue's stop
// fires. Nothing here waits on a thread while holding a lock.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/stop.h"

namespace tavrin::common {

// A thread of its own bound to `handle`. Its owner cancels it through the handle and can tell
// when it has finished, so joining a finished one never waits; destroying one that still runs
// cancels it and waits for it.
class Task {
 public:
  Task(StopSource handle, std::function<void(StopToken)> body)
      : handle_(std::move(handle)), done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([token = handle_.token(), done = done_, body = std::move(body)] {
      body(token);
      done->store(true, std::memory_order_release);
    });
  }
  Task(Task&&) = default;
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (thread_.joinable()) {
      // A finished task leaves the handle alone: tasks of a group share it.
      if (!finished()) handle_.requestStop();
      thread_.join();
    }
  }

  void cancel() { handle_.requestStop(); }
  bool finished() const { return done_->load(std::memory_order_acquire); }

 private:
  StopSource handle_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

// Tasks stopped together by one handle. Finished ones are joined by the next start; stop()
// fires the handle without waiting; the destructor fires it and joins every task.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    stop();
    std::list<Task> running;
    {
      std::lock_guard lock(mu_);
      running.swap(tasks_);
    }
    running.clear();  // joins, without the lock
  }

  // False, and nothing started, once stopped.
  bool start(std::function<void(StopToken)> body) {
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      if (stop_.stopRequested()) return false;
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->finished()) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
      tasks_.emplace_back(stop_, std::move(body));
    }
    return true;  // `finished` joins here, outside the lock
  }
  void stop() { stop_.requestStop(); }
  bool stopped() const { return stop_.stopRequested(); }
  StopToken token() const { return stop_.token(); }
  // Tasks started and not yet joined.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  StopSource stop_;
  mutable std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

// Jobs run one at a time, in order, on one task. A job's token stops when a preempting job
// arrives or the queue stops; `onBusy` (on the queue's task) hears when it starts and stops
// having work.
class SerialQueue {
 public:
  using Job = std::function<void(StopToken)>;

  explicit SerialQueue(std::function<void(bool busy)> onBusy = {}) : onBusy_(std::move(onBusy)) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Stops the running job, drops the waiting ones and joins the task.
  ~SerialQueue() {
    stop();
    std::optional<Task> worker;
    {
      std::lock_guard lock(mu_);
      if (worker_) worker.emplace(std::move(*worker_));
      worker_.reset();
    }
  }  // joins the task, outside the lock

  // Queues `job` behind the others; false once stopped.
  bool post(Job job) { return add(std::move(job), false); }
  // Drops the waiting jobs, stops the running one at its next look at its token, and runs
  // `job` next; false once stopped.
  bool preempt(Job job) { return add(std::move(job), true); }

  // Drops what waits and stops what runs; later posts are refused.
  void stop() {
    std::optional<StopSource> running;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      jobs_.clear();
      running = current_;
      cv_.notify_all();
    }
    if (running) running->requestStop();
  }

  // A job runs or waits.
  bool busy() const {
    std::lock_guard lock(mu_);
    return current_.has_value() || !jobs_.empty();
  }

 private:
  bool add(Job job, bool first) {
    std::optional<StopSource> running;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      if (first) {
        jobs_.clear();
        running = current_;
      }
      jobs_.push_back(std::move(job));
      if (!worker_) worker_.emplace(StopSource(), [this](StopToken) { work(); });
      cv_.notify_all();
    }
    // Outside our lock: the stop runs the job's wakes, which may take locks of their own.
    if (running) running->requestStop();
    return true;
  }

  void work() {
    bool wasBusy = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty() && !stopped_ && wasBusy) {
        wasBusy = false;
        lock.unlock();
        if (onBusy_) onBusy_(false);
        lock.lock();
        continue;  // a job may have come meanwhile
      }
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      StopSource source;
      current_ = source;
      lock.unlock();
      if (!wasBusy) {
        wasBusy = true;
        if (onBusy_) onBusy_(true);
      }
      job(source.token());
      lock.lock();
      current_.reset();
    }
  }

  const std::function<void(bool)> onBusy_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::optional<StopSource> current_;  // the running job's stop
  bool stopped_ = false;
  std::optional<Task> worker_;  // started with the first job
};

}  // namespace tavrin::common
