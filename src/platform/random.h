#pragma once
// The operating system's cryptographically secure random source: getrandom (or /dev/urandom
// where the call is missing) on POSIX, BCryptGenRandom with the system-preferred RNG on Windows.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::platform {

// Fills `out` completely, or reports why the system source could not.
common::Result<void> secureRandom(std::span<unsigned char> out);

// `bytes` bytes from that source in lower-case hex: a file name nobody else can guess.
inline common::Result<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> rnd(bytes);
  if (auto r = secureRandom(rnd); !r) return common::fail(r.error());
  std::string hex;
  for (unsigned char b : rnd) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

}  // namespace tavrin::platform