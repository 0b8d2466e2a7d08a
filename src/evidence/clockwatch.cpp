/*
 * Measures how far the wall clock strayed from the time since boot between two looks. The
 * constructor takes the first base, and every look replaces it.
 */
#include "evidence/clockwatch.h"

namespace tavrin::evidence {

ClockWatch::ClockWatch(WallClock wall, BootClock boot, std::chrono::milliseconds threshold)
    : wall_(std::move(wall)), boot_(std::move(boot)), threshold_(threshold), lastWall_(wall_()), lastBoot_(boot_()) {}

std::chrono::milliseconds ClockWatch::Look() {
  const auto wall = wall_();
  const auto boot = boot_();
  const auto wallMoved = std::chrono::duration_cast<std::chrono::milliseconds>(wall - lastWall_);
  const auto jump = wallMoved - (boot - lastBoot_);
  lastWall_ = wall;
  lastBoot_ = boot;
  return jump;
}

std::optional<std::int64_t> ClockWatch::Check() {
  const auto jump = Look();
  // Exactly the threshold is not a jump; at two minutes, a jump of -150000 ms gives -150.
  if (jump > threshold_ || jump < -threshold_) return std::chrono::duration_cast<std::chrono::seconds>(jump).count();
  return std::nullopt;
}

}  // namespace tavrin::evidence
