#pragma once
// Entries in the Windows Event Log's Application log under the source "Tavrin", with the
// messages the program carries (src/resources/messages.mc). The installer registers the source;
// where it is not registered (a development machine, a system without an event log) nothing is
// written, and a failed write is not the caller's concern: the log file has the same lines.
#include <cstdint>
#include <string_view>

namespace tavrin::platform {

enum class EventType { info, warning, error };

// The message table's ids; kept in step with src/resources/messages.mc. Each message shows the
// entry's text as its one insertion string.
enum class EventMessage : std::uint16_t {
  started = 1,
  stopped = 2,
  modeOn = 3,
  modeOff = 4,
  agentEvent = 5,
  backendUnreachable = 6,
};

// The seam the agent writes through; tests pass a recording double.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void report(EventMessage message, EventType type, std::string_view text) = 0;
};

// The system's event log: the registered source on Windows, nothing elsewhere.
EventLog& systemEventLog();

}  // namespace tavrin::platform
