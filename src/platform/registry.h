#pragma once
// Values in the current user's registry (HKEY_CURRENT_USER), and machine-wide values that an
// installer wrote (HKEY_LOCAL_MACHINE). Systems without a registry have nothing to record: there
// the write succeeds and does nothing, and the read finds nothing.
#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin::platform {

// Creates the key below HKEY_CURRENT_USER if needed and sets a REG_SZ value in it.
common::Result<void> setUserRegistryString(const std::string& subkey, const std::string& name,
                                           const std::string& value);

// A REG_SZ value below HKEY_LOCAL_MACHINE, always in the 64-bit view. Nothing when the key or the
// value does not exist; an error when it cannot be read or is not of type REG_SZ.
common::Result<std::optional<std::string>> machineRegistryString(const std::string& subkey, const std::string& name);

}  // namespace tavrin::platform