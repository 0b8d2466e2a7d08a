// The heartbeat and the agent events.
#include "sync/evidence.h"

#include "sync/client.h"
#include "sync/decode.h"

namespace tavrin::sync {

common::Result<void> Client::SendHeartbeat(const Heartbeat& beat) {
  Body body = {{"p_session_id", beat.AttendanceSessionID},
               {"p_agent_version", beat.AgentVersion},
               {"p_mode", beat.Mode},
               {"p_hosts_ok", beat.HostsOK},
               {"p_policies_ok", beat.PoliciesOK}};
  auto r = doRequest("POST", "rpc/agent_heartbeat", body);
  if (!r) return common::fail(r.error());
  if (r->status != 200) return common::fail(decode::statusError("agent heartbeat", *r));
  return {};
}

common::Result<void> Client::RecordAgentEvent(const AgentEvent& event) {
  Body body = {{"id", event.ID}, {"kind", event.Kind}, {"detail", event.Detail}, {"occurred_at", event.OccurredAt}};
  body["attendance_session_id"] = event.AttendanceSessionID.empty() ? Body(nullptr) : Body(event.AttendanceSessionID);
  // Employees cannot read the events back, so the answer holds no row; a resend of a stored
  // event is taken and ignored by the backend.
  auto r = doRequest("POST", "agent_events", body, "return=minimal");
  if (!r) return common::fail(r.error());
  if (r->status != 201) return common::fail(decode::statusError("record agent event", *r));
  return {};
}

}  // namespace tavrin::sync
