#pragma once
// The settings file's decoding and writing, inside the package and its tests.
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace tavrin::config {

// The decoding rules of the file; pure.
common::Result<Values> decode(std::string_view text);

// Writes the settings file, creating its folder.
common::Result<void> saveValues(const Values& v);

}  // namespace tavrin::config