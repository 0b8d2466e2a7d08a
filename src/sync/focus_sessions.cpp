// Focus sessions, breaks and the business's allow-lists.
#include "sync/client.h"
#include "sync/decode.h"

namespace tavrin::sync {
namespace {

// Values fill the result by position, so their order must follow FocusSession's fields; swapping
// two texts would still compile. A null or missing "ended_at" becomes an absent value, not an
// empty text.
FocusSession readFocusSession(const nlohmann::json& r) {
  return {decode::text(r, "id"),         decode::text(r, "employee_id"),      decode::text(r, "attendance_session_id"),
          decode::text(r, "started_at"), decode::optionalText(r, "ended_at"), decode::flag(r, "ended_early"),
          decode::text(r, "platform"),   decode::text(r, "security_mode")};
}

// A null or missing column gives an empty list, and a null item inside a list gives an empty text.
// A column that is not a list throws, which decode::rows turns into a failure of the whole answer.
BusinessWhitelist readWhitelist(const nlohmann::json& r) {
  return {decode::texts(r, "whitelist_domains"), decode::texts(r, "whitelist_apps"),
          decode::texts(r, "whitelist_domains_focus_only"), decode::texts(r, "whitelist_apps_focus_only")};
}

// A POST that creates one row: 201 and the created rows, of which the first one's id is the result.
common::Result<std::string> created(common::Result<Response> r, const char* what, const char* emptyText) {
  if (!r) return common::fail(r.error());
  if (r->status != 201) return common::fail(decode::statusError(what, *r));
  // A 201 with a body cut short is still an error here: the id can't be read, even though the
  // backend reported the row created.
  if (auto whole = decode::wholeBody(*r); !whole) return common::fail(whole.error());
  auto rows = decode::rows(r->body, [](const nlohmann::json& row) { return decode::text(row, "id"); });
  if (!rows) return common::fail(rows.error());
  // Both "[]" and "null" decode to no rows and end here with the caller's own text.
  if (rows->empty()) return common::fail(emptyText);
  return rows->front();
}

}  // namespace

common::Result<std::optional<FocusSession>> Client::GetActiveFocusSession(std::string_view employeeID) {
  // Newest first with a limit of one: if several sessions are open, the one started last wins. No
  // open session is a success holding nothing, distinct from a failed request.
  auto r = doRequest(
      "GET",
      "focus_sessions?employee_id=eq." + queryEscape(employeeID) + "&ended_at=is.null&order=started_at.desc&limit=1",
      std::nullopt);
  return decode::firstRow(r, "get focus session", readFocusSession);
}

common::Result<std::string> Client::StartFocusSession(std::string_view employeeID, std::string_view attendanceSessionID,
                                                      std::string_view securityMode) {
  // Built once, so the repeat after a 401 carries the same started_at. The mode is sent as given,
  // whereas ClockIn maps it through modeFromSecurity first.
  Body body = {{"employee_id", employeeID},
               {"attendance_session_id", attendanceSessionID},
               {"platform", "windows"},
               {"security_mode", securityMode},
               {"started_at", nowText()}};
  // Reading the id relies on doRequest's default Prefer header, which asks for the created row
  // back.
  return created(doRequest("POST", "focus_sessions", body), "start focus session", "no focus session returned");
}

common::Result<std::string> Client::CreateBreak(std::string_view attendanceSessionID, std::string_view reason) {
  // A reason that is not valid UTF-8 fails in doRequestOnce's strict encoding, before anything is
  // sent.
  Body body = {{"attendance_session_id", attendanceSessionID},
               {"reason", reason},
               {"platform", "windows"},
               {"started_at", nowText()}};
  return created(doRequest("POST", "focus_breaks", body), "create break", "no break returned");
}

common::Result<void> Client::EndFocusSession(std::string_view focusSessionID, bool endedEarly) {
  // Setting ended_at is what takes the row out of GetActiveFocusSession's "ended_at=is.null"
  // filter.
  Body body = {{"ended_at", nowText()}, {"ended_early", endedEarly}};
  // The status is not judged: once an exchange took place the call has done its part, whatever
  // became of the body.
  auto r = doRequest("PATCH", "focus_sessions?id=eq." + queryEscape(focusSessionID), body);
  if (!r) return common::fail(r.error());
  return {};
}

common::Result<BusinessWhitelist> Client::GetBusinessWhitelist(std::string_view businessID) {
  // The select list must name each column readWhitelist reads; one left out would read as an empty
  // list without an error.
  auto r = doRequest("GET",
                     "businesses?id=eq." + queryEscape(businessID) +
                         "&select=whitelist_domains,whitelist_apps,whitelist_domains_focus_only,"
                         "whitelist_apps_focus_only&limit=1",
                     std::nullopt);
  auto whitelist = decode::firstRow(r, "get business whitelist", readWhitelist);
  if (!whitelist) return common::fail(whitelist.error());
  // No matching business gives four empty lists, not an error as in GetEmployeeByUserID.
  return whitelist->value_or(BusinessWhitelist{});
}

}  // namespace tavrin::sync
