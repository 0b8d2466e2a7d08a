#pragma once
// Rows of the backend's attendance data as the agent reads them.
#include <optional>
#include <string>

namespace tavrin::sync {

// One row of "locations".
struct Location {
  std::string ID;
  std::string Name;
  std::string Address;
  bool IsRemote = false;
  std::string SecurityMode;  // a Mode word or empty (none)

  bool operator==(const Location&) const = default;
};

// One row of "attendance_sessions".
struct AttendanceSession {
  std::string ID;
  std::string EmployeeID;
  std::string ClockInAt;                  // RFC 3339 as the backend writes it
  std::optional<std::string> ClockOutAt;  // absent (null) while clocked in
  std::string Status;                     // only "active" counts as clocked in
  bool IsRemote = false;
  std::string SecurityMode;  // the Mode to enforce while active; empty means none

  bool operator==(const AttendanceSession&) const = default;
};

// The employee row of a signed-in user.
struct Employee {
  std::string ID;
  std::string BusinessID;
};

}  // namespace tavrin::sync
