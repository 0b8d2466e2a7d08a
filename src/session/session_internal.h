#pragma once
// What the Session shows its own tests only.
#include "session/session.h"

namespace tavrin::session {

struct SessionInternals {
  // One read on the calling thread, for tests that step the session by hand; the session need
  // not be started, only given its employee.
  static void check(Session& s, std::string employeeID, std::string businessID) {
    {
      std::lock_guard lock(s.mu_);
      s.employeeID_ = std::move(employeeID);
      s.businessID_ = std::move(businessID);
    }
    s.check();
  }
  static void reapplyAllowLists(Session& s) { s.reapplyAllowLists(); }
  // What an action does to the shared state, without its backend calls: the row it shows, and
  // the lift of a session it stopped.
  static void note(Session& s, std::optional<sync::AttendanceSession> row) {
    std::lock_guard lock(s.mu_);
    s.row_ = std::move(row);
    ++s.epoch_;
  }
  // A break on `row`: the mode lifted for the rest of the session, which the watch still follows.
  static void takeBreak(Session& s, const sync::AttendanceSession& row) {
    std::lock_guard lock(s.mu_);
    s.liftLocked(row.ID);
    s.tracked_ = row;
  }
};

}  // namespace tavrin::session
