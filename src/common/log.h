#pragma once
// The process-wide log: whole lines on standard error, each opened by
// "YYYY/MM/DD hh:mm:ss file.cpp:LINE: ".
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace common {

void Log(std::string_view message, std::source_location where = std::source_location::current());

// Where finished lines go; the default writes to standard error. Tests capture lines with it.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);  // empty: back to standard error

// The line prefix for a given time and place; pure, for tests.
std::string logPrefix(std::string_view file, unsigned line);

}  // namespace common
