#pragma once
// The parts of the loopback pages' guard, inside the package and its tests.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::localweb {

// A token from the given source of random bytes; the first value of `key` in a raw query; a
// comparison whose time does not depend on where the texts differ.
using RandomFill = std::function<common::Result<void>(std::span<unsigned char>)>;
std::string newTokenFrom(const RandomFill& fill);
std::string firstQueryValue(std::string_view query, std::string_view key);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavrin::localweb