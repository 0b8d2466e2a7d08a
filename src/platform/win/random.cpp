#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "platform/random.h"

namespace tavrin::platform {

common::Result<void> secureRandom(std::span<unsigned char> out) {
  // No algorithm handle: the system-preferred RNG needs no provider to be opened.
  NTSTATUS st = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "BCryptGenRandom failed: NTSTATUS 0x%08lx", static_cast<unsigned long>(st));
    return common::fail(buf);
  }
  return {};
}

}  // namespace tavrin::platform