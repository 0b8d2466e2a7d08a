#pragma once
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::common {

// A text in double quotation marks with quotation marks, backslashes and control
// characters escaped by a backslash (the %q of the log formats).
std::string quote(std::string_view s);

// ASCII letters compared without regard to case (JSON keys, HTTP header names).
bool equalFold(std::string_view a, std::string_view b);

// UTC RFC 3339 with whole seconds and "Z", e.g. "2026-12-15T09:05:03Z".
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);
std::string nowRFC3339UTC();
// An RFC 3339 date and time (a fractional second and any offset accepted) as seconds since the
// epoch; none when the text is not one.
std::optional<std::time_t> parseRFC3339(std::string_view s);

// A wait as the log shows it: "4s", or "250ms" when it is not whole seconds.
std::string delayText(std::chrono::steady_clock::duration d);

// The calendar time in the local time zone (the C runtime's thread-safe form).
std::tm localTime(std::time_t t);

}  // namespace tavrin::common