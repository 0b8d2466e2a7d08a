#include <windows.h>

#include "platform/clock.h"

namespace tavrin::platform {

// GetTickCount64 counts the time asleep as well, and no one can set it.
std::chrono::milliseconds sinceBoot() { return std::chrono::milliseconds(GetTickCount64()); }

}  // namespace tavrin::platform
