#pragma once
// A clock that the wall clock can be measured against: time since the system started, counting
// the time asleep, and never set by anyone (GetTickCount64 on Windows, CLOCK_BOOTTIME elsewhere).
#include <chrono>

namespace tavrin::platform {

std::chrono::milliseconds sinceBoot();

}  // namespace tavrin::platform
