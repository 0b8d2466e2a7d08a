#pragma once
// An Event Log that keeps what the agent writes to it.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog.h"

namespace tavrin::testsupport {

class RecordingEventLog : public platform::EventLog {
 public:
  struct Entry {
    platform::EventMessage message;
    platform::EventType type;
    std::string text;
  };

  void report(platform::EventMessage message, platform::EventType type, std::string_view text) override {
    std::lock_guard lock(mu_);
    entries_.push_back({message, type, std::string(text)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The texts of one message's entries, in order.
  std::vector<std::string> texts(platform::EventMessage message) const {
    std::vector<std::string> out;
    for (const auto& e : entries())
      if (e.message == message) out.push_back(e.text);
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace tavrin::testsupport
