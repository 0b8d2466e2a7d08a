#pragma once
#include <chrono>
#include <ctime>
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

// The calendar time in the local time zone (the C runtime's thread-safe form).
std::tm localTime(std::time_t t);

}  // namespace tavrin::common