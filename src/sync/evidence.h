#pragma once
// What the agent reports as evidence: the heartbeat of the attendance session it enforces, and
// the events of what was done to the agent or its mode.
#include <string>

namespace tavrin::sync {

// One row of agent_events. ID is made by the agent (a resend of the same event is one row);
// AttendanceSessionID is empty while clocked out; OccurredAt is the agent's clock, RFC 3339.
struct AgentEvent {
  std::string ID;
  std::string AttendanceSessionID;
  std::string Kind;
  std::string Detail;
  std::string OccurredAt;
};

// What the heartbeat says of the enforcement in place.
struct Heartbeat {
  std::string AttendanceSessionID;
  std::string AgentVersion;
  std::string Mode;
  bool HostsOK = false;
  bool PoliciesOK = false;
};

}  // namespace tavrin::sync
