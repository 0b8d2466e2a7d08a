#pragma once
// The system's runner and process list, counting the programs they start, their looks at the
// process list and the processes they end by id.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/snapshot.h"

namespace tavrin::focustest {

class CountingRunner : public platform::ProcessRunner {
 public:
  explicit CountingRunner(platform::ProcessRunner& inner = platform::systemRunner()) : inner_(inner) {}
  common::Result<int> run(const platform::Command& cmd) override {
    count(cmd);
    return inner_.run(cmd);
  }
  common::Result<void> start(const platform::Command& cmd) override {
    count(cmd);
    return inner_.start(cmd);
  }
  common::Result<int> runUntil(const platform::Command& cmd, common::StopToken stop) override {
    count(cmd);
    return inner_.runUntil(cmd, stop);
  }
  long starts() const { return starts_; }
  // How often a taskkill for this image name was started.
  int taskkills(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = perName_.find(name);
    return it == perName_.end() ? 0 : it->second;
  }

 private:
  void count(const platform::Command& cmd) {
    ++starts_;
    if (cmd.program == "taskkill" && !cmd.args.empty()) {
      std::lock_guard lock(mu_);
      ++perName_[cmd.args.back()];
    }
  }
  platform::ProcessRunner& inner_;
  std::atomic<long> starts_{0};
  mutable std::mutex mu_;  // guards perName_
  std::map<std::string, int> perName_;
};

class CountingProcessList : public platform::ProcessList {
 public:
  explicit CountingProcessList(platform::ProcessList& inner = platform::systemProcessList()) : inner_(inner) {}
  common::Result<std::vector<platform::ProcessEntry>> runningProcesses() override {
    ++looks_;
    return inner_.runningProcesses();
  }
  common::Result<bool> terminateProcess(std::uint32_t pid, const std::string& path) override {
    ++terminations_;
    return inner_.terminateProcess(pid, path);
  }
  // How often the process list was looked at: once per monitor pass.
  long looks() const { return looks_; }
  // How often a process was asked to end by id.
  long terminations() const { return terminations_; }

 private:
  platform::ProcessList& inner_;
  std::atomic<long> looks_{0};
  std::atomic<long> terminations_{0};
};

}  // namespace tavrin::focustest
