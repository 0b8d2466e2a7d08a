#pragma once
// Rows of the backend's focus-session and allow-list data as the agent reads them.
#include <optional>
#include <string>
#include <vector>

namespace tavrin::sync {

// One row of "focus_sessions".
struct FocusSession {
  std::string ID;
  std::string EmployeeID;
  std::string AttendanceSessionID;
  std::string StartedAt;
  std::optional<std::string> EndedAt;  // absent (null) while it runs
  bool EndedEarly = false;
  std::string Platform;
  std::string SecurityMode;

  bool operator==(const FocusSession&) const = default;
};

// The four allow-list columns of one row of "businesses".
struct BusinessWhitelist {
  std::vector<std::string> WhitelistDomains;           // both modes
  std::vector<std::string> WhitelistApps;              // app ids, both modes
  std::vector<std::string> WhitelistDomainsFocusOnly;  // focus mode only
  std::vector<std::string> WhitelistAppsFocusOnly;     // app ids, focus mode only

  bool operator==(const BusinessWhitelist&) const = default;
};

}  // namespace tavrin::sync
