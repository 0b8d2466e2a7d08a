// Attendance operations: locations, clock-in and clock-out, the active attendance session and
// the employee record of a signed-in user.
#include "common/log.h"
#include "common/mode.h"
#include "sync/client.h"
#include "sync/decode.h"

namespace tavrin::sync {
namespace {

Location readLocation(const nlohmann::json& r) {
  return {decode::text(r, "id"), decode::text(r, "name"), decode::text(r, "address"), decode::flag(r, "is_remote"),
          decode::text(r, "security_mode")};
}

AttendanceSession readAttendance(const nlohmann::json& r) {
  return {decode::text(r, "id"),           decode::text(r, "employee_id"),
          decode::text(r, "clock_in_at"),  decode::optionalText(r, "clock_out_at"),
          decode::text(r, "status"),       decode::flag(r, "is_remote"),
          decode::text(r, "security_mode")};
}

}  // namespace

common::Result<std::vector<Location>> Client::GetLocations(std::string_view businessID) {
  auto r = doRequest("GET", "locations?business_id=eq." + queryEscape(businessID) + "&order=name.asc", std::nullopt);
  return decode::okRows(r, "get locations", readLocation);
}

common::Result<std::string> Client::ClockIn(std::string_view employeeID, std::string_view locationID, bool isRemote,
                                            std::string_view securityMode) {
  Body body = {{"p_employee_id", employeeID}, {"p_is_remote", isRemote}, {"p_method", "remote"}};
  if (!locationID.empty()) body["p_location_id"] = locationID;
  auto r = doRequest("POST", "rpc/clock_in", body);
  if (!r) return common::fail(r.error());
  if (r->status != 200) return common::fail(decode::statusError("clock in", *r));

  // The id is decoded from the body: a body cut short fails the way a decoding failure does.
  if (r->bodyError) return common::fail(common::Error::wrap("decode clock_in session id: ", *r->bodyError));
  std::string id;
  try {
    auto doc = nlohmann::json::parse(r->body);
    if (!doc.is_null()) id = doc.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return common::fail(common::Error::wrap("decode clock_in session id: ", common::Error(e.what())));
  }
  if (id.empty()) return common::fail("clock_in returned empty session id");

  // The label only helps reporting on the backend; the clock-in stands whatever it answers.
  Body label = {{"platform", "windows"}, {"security_mode", common::modeFromSecurity(securityMode)}};
  common::logDiscarded("failed to label the attendance session",
                       doRequest("PATCH", "attendance_sessions?id=eq." + queryEscape(id), label));
  return id;
}

common::Result<std::string> Client::GetAttendanceStatus(std::string_view attendanceSessionID) {
  auto r = doRequest("GET", "attendance_sessions?id=eq." + queryEscape(attendanceSessionID) + "&select=status",
                     std::nullopt);
  auto status = decode::firstRow(r, "get attendance status",
                                 [](const nlohmann::json& row) { return decode::text(row, "status"); });
  if (!status) return common::fail(status.error());
  return status->value_or(std::string());
}

common::Result<std::optional<AttendanceSession>> Client::GetActiveAttendance(std::string_view employeeID) {
  auto r = doRequest("GET",
                     "attendance_sessions?employee_id=eq." + queryEscape(employeeID) +
                         "&status=eq.active&order=clock_in_at.desc&limit=1",
                     std::nullopt);
  return decode::firstRow(r, "get attendance", readAttendance);
}

common::Result<void> Client::ClockOut(std::string_view attendanceSessionID) {
  auto r = doRequest("POST", "rpc/clock_out", Body{{"p_session_id", attendanceSessionID}});
  if (!r) return common::fail(r.error());
  if (r->status != 200) return common::fail(decode::statusError("clock out", *r));
  return {};  // the body is not read: a 200 whose body was cut short is a clock-out all the same
}

common::Result<Employee> Client::GetEmployeeByUserID(std::string_view userID) {
  auto r = doRequest("GET", "employees?id=eq." + queryEscape(userID) + "&limit=1", std::nullopt);
  if (!r) return common::fail(r.error());
  // Whatever the status: an error object fails to decode as a list, and that error is the answer.
  if (auto whole = decode::wholeBody(*r); !whole) return common::fail(whole.error());
  auto rows = decode::rows(r->body, [](const nlohmann::json& row) {
    return Employee{decode::text(row, "id"), decode::text(row, "business_id")};
  });
  if (!rows) return common::fail(rows.error());
  if (rows->empty()) return common::fail("employee not found for user " + std::string(userID));
  return rows->front();
}

}  // namespace tavrin::sync
