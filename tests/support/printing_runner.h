#pragma once
// The process runner of the page-test programs: the browser the flow would start is not
// started; its address is printed as "URL <address>" for the test, which drives its own.
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tavrin::testsupport {

class PrintingRunner : public platform::ProcessRunner {
 public:
  common::Result<int> run(const platform::Command&) override { return 0; }
  common::Result<void> start(const platform::Command& cmd) override {
    if (cmd.program == "rundll32") {
      std::cout << "URL " << (cmd.args.size() == 2 ? cmd.args[1] : std::string()) << std::endl;
    } else {
      std::lock_guard lock(mu_);
      others_.push_back(cmd.args.empty() ? std::string() : cmd.args.back());
    }
    return {};
  }
  common::Result<int> runUntil(const platform::Command&, common::StopToken) override { return 0; }

  // The last argument of every other program started (a toast's script), in order.
  std::vector<std::string> others() const {
    std::lock_guard lock(mu_);
    return others_;
  }

 private:
  mutable std::mutex mu_;  // the flow starts programs on its request tasks
  std::vector<std::string> others_;
};

}  // namespace tavrin::testsupport