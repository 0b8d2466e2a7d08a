#pragma once
// The process-wide log: whole lines on standard error, each opened by
// "YYYY/MM/DD hh:mm:ss file.cpp:LINE: ", and the same lines in a file once one is opened.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

void Log(std::string_view message, std::source_location where = std::source_location::current());

// Where finished lines go; the default writes to standard error. Tests capture lines with it.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);  // empty: back to standard error

// The line prefix for a given time and place; pure, for tests.
std::string logPrefix(std::string_view file, unsigned line);

inline constexpr std::uint64_t LogFileMaxBytes = 1024 * 1024;

// "Tavrin\tavrin.log" under the user's local data folder: %LOCALAPPDATA% on Windows; elsewhere
// $LOCALAPPDATA, else $XDG_STATE_HOME, else ~/.local/state.
Result<std::filesystem::path> logFilePath();

// From now on every line also goes to the file at `path` (its folder created if missing),
// appended in one write. A line that would take the file past `maxBytes` first renames it to
// the same name with ".1" added, replacing the previous one, and starts a new file. On failure
// nothing changes and lines keep going to standard error.
Result<void> openLogFile(const std::filesystem::path& path, std::uint64_t maxBytes = LogFileMaxBytes);
void closeLogFile();  // lines go to standard error only

}  // namespace common
