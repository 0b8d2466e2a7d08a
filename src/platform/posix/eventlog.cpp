#include "platform/eventlog.h"

namespace tavrin::platform {
namespace {

// There is no Windows Event Log here; the log file and standard error have the same lines.
class NoEventLog final : public EventLog {
 public:
  void report(EventMessage, EventType, std::string_view) override {}
};

}  // namespace

EventLog& systemEventLog() {
  static NoEventLog log;
  return log;
}

}  // namespace tavrin::platform
