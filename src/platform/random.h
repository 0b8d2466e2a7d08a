#pragma once
// The operating system's cryptographically secure random source: getrandom (or /dev/urandom
// where the call is missing) on POSIX, BCryptGenRandom with the system-preferred RNG on Windows.
#include <cstddef>
#include <span>

#include "common/error.h"

namespace tavrin::platform {

// Fills `out` completely, or reports why the system source could not.
common::Result<void> secureRandom(std::span<unsigned char> out);

}  // namespace tavrin::platform