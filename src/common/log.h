#pragma once
// The process-wide log: whole lines on standard error, each opened by
// "YYYY/MM/DD hh:mm:ss file.cpp:LINE: ", and the same lines in a file once one is set.
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::common {

void Log(std::string_view message, std::source_location where = std::source_location::current());

// Where finished lines go; the default writes to standard error. Tests capture lines with it.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);  // empty: back to standard error

// The line prefix for a given time and place; pure, for tests.
std::string logPrefix(std::string_view file, unsigned line);

// A second destination for every line (the log's file, see platform/logfile.h), called under the
// log's lock with each finished line. A failure is reported on standard error alone, once until a
// line is written again.
using LogWriter = std::function<Result<void>(std::string_view line)>;
void setLogFileWriter(LogWriter writer);  // empty: standard error only

// A failure its caller goes on without: "Warning: <what>: <error>", logged at the calling site the
// first time it fails; the site then stays quiet until it succeeds again, so a failure repeated
// in a loop is one line.
void logDiscarded(std::string_view what, const Error* failure,
                  std::source_location where = std::source_location::current());
template <class T>
void logDiscarded(std::string_view what, const std::expected<T, Error>& result,
                  std::source_location where = std::source_location::current()) {
  logDiscarded(what, result ? nullptr : &result.error(), where);
}
}  // namespace tavrin::common