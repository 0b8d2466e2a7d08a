#pragma once
// Values in the current user's registry (HKEY_CURRENT_USER), and machine-wide values that an
// installer wrote (HKEY_LOCAL_MACHINE). Systems without a registry have nothing to record: there
// the write succeeds and does nothing, and the read finds nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

// Creates the key below HKEY_CURRENT_USER if needed and sets a REG_SZ value in it.
common::Result<void> setUserRegistryString(const std::string& subkey, const std::string& name,
                                           const std::string& value);

// A REG_SZ value below HKEY_LOCAL_MACHINE, always in the 64-bit view. Nothing when the key or the
// value does not exist; an error when it cannot be read or is not of type REG_SZ.
common::Result<std::optional<std::string>> machineRegistryString(const std::string& subkey, const std::string& name);

// A value's data as the agent writes it: REG_SZ or REG_DWORD.
using RegistryData = std::variant<std::string, std::uint32_t>;

// Keys and values below HKEY_LOCAL_MACHINE, always in the 64-bit view; keys are paths such as
// "SOFTWARE\Policies\Google\Chrome", compared without regard to case as Windows does. Failures
// carry the Win32 status as a system error code.
class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key (and the keys above it); true when the key itself did not exist before.
  virtual common::Result<bool> createKey(const std::string& key) = 0;
  virtual common::Result<void> setValue(const std::string& key, const std::string& name, const RegistryData& data) = 0;
  // Nothing when the key or the value does not exist; an error for a type other than the two.
  virtual common::Result<std::optional<RegistryData>> value(const std::string& key, const std::string& name) = 0;
  // The names of the key's values; none when the key does not exist.
  virtual common::Result<std::vector<std::string>> valueNames(const std::string& key) = 0;
  // Success also when the key or the value does not exist.
  virtual common::Result<void> deleteValue(const std::string& key, const std::string& name) = 0;
  // Deletes the key when it holds neither values nor subkeys; true when it did. False, and no
  // change, when the key is not empty or does not exist.
  virtual common::Result<bool> deleteKeyIfEmpty(const std::string& key) = 0;
};

// The machine's registry. Where there is none, writes succeed and do nothing and reads find nothing.
Registry& machineRegistry();

}  // namespace tavrin::platform