#pragma once
// Notices the wall clock being set: between two looks it should move as far as the time since
// boot, which counts sleep and which nobody sets, so a sleep never reads as a change.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavrin::evidence {

// Beyond this the clock was set, not drifting.
inline constexpr std::chrono::minutes ClockJump{2};

class ClockWatch {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using BootClock = std::function<std::chrono::milliseconds()>;  // platform::sinceBoot in the product

  ClockWatch(WallClock wall, BootClock boot, std::chrono::milliseconds threshold = ClockJump);

  // How far the wall clock moved since the last look (or the start) beyond the time since boot,
  // either way. Each look is the next one's base, so a jump is seen by one look only. Not safe
  // for concurrent use: one task looks.
  std::chrono::milliseconds Look();
  // Look's jump in whole seconds when it is more than the threshold either way; nothing otherwise.
  std::optional<std::int64_t> Check();

 private:
  const WallClock wall_;
  const BootClock boot_;
  const std::chrono::milliseconds threshold_;
  std::chrono::system_clock::time_point lastWall_;
  std::chrono::milliseconds lastBoot_;
};

}  // namespace tavrin::evidence
