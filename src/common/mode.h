#pragma once
// The restriction mode: "none", "focus" or "secure". Any other word may travel through
// (the backend decides), so it stays a text; comparisons are exact.
#include <string>
#include <string_view>

namespace tavrin::common {

using Mode = std::string;

inline constexpr std::string_view ModeNone = "none";
inline constexpr std::string_view ModeFocus = "focus";
inline constexpr std::string_view ModeSecure = "secure";

// A mode the manager enforces ("focus" or "secure"); any other word switches nothing on.
inline bool restricts(std::string_view mode) { return mode == ModeFocus || mode == ModeSecure; }

// A location's or session's "security_mode": empty means none.
inline Mode modeFromSecurity(std::string_view securityMode) {
  return securityMode.empty() ? Mode(ModeNone) : Mode(securityMode);
}

}  // namespace tavrin::common