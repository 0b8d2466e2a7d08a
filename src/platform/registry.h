#pragma once
// Values in the current user's registry (HKEY_CURRENT_USER). Systems without a registry
// have nothing to record: there the write succeeds and does nothing.
#include <string>

#include "common/error.h"

namespace tavrin::platform {

// Creates the key below HKEY_CURRENT_USER if needed and sets a REG_SZ value in it.
common::Result<void> setUserRegistryString(const std::string& subkey, const std::string& name,
                                           const std::string& value);

}  // namespace tavrin::platform