#include <time.h>

#include "platform/clock.h"

namespace tavrin::platform {

std::chrono::milliseconds sinceBoot() {
  timespec ts{};
  // CLOCK_BOOTTIME goes on while the system is suspended, unlike CLOCK_MONOTONIC.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace tavrin::platform
