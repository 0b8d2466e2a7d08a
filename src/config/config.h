#pragma once
// The agent's local settings: cached backend identifiers, the signed-in e-mail address
// and the start-at-login choice, kept in config.json in the roaming data folder
// (platform/datafolder.h: %APPDATA%\Tavrin as the system names it). In a folder that is a link,
// or lies in one, nothing is read or written: the settings then live in memory only.
#include <string>

#include "common/error.h"
#include "common/guarded.h"

namespace tavrin::config {

// The four values as they travel to and from the file.
struct Values {
  std::string EmployeeID;
  std::string BusinessID;
  std::string Email;
  bool AutoStart = true;  // a record made without a file starts at login

  bool operator==(const Values&) const = default;
};

// The one settings record of the agent, shared by several tasks: every read, change and
// save goes through its lock, so a save never sees half of a change.
class Config {
 public:
  Config() = default;
  explicit Config(Values v) : values_(std::move(v)) {}

  Values get() const { return *values_.lock(); }
  template <class F>
  void update(F&& change) {
    change(*values_.lock());
  }
  // Writes the record; the lock is held for the write so concurrent saves do not interleave.
  common::Result<void> Save() const;

 private:
  common::Guarded<Values> values_;  // its lock also keeps the file writes apart
};

std::string Dir();   // the roaming data folder; empty when the system names none
std::string Path();  // Dir() joined with "config.json"; empty likewise

// The record in the settings file; a fresh record when it is missing or not valid JSON for it,
// or when its folder is linked.
common::Result<Values> Load();

// What a crash of a save left beside the settings file, in a folder that passes the check.
void removeLeftovers();

// The exact file bytes for a record.
std::string encode(const Values& v);

}  // namespace tavrin::config