#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/env.h"

namespace common {
namespace {

struct LogState {
  std::mutex mu;  // guards sink and serialises writes so lines never interleave
  LogSink sink;
};

LogState& state() {
  static LogState s;
  return s;
}

std::string_view baseName(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::string logPrefix(std::string_view file, unsigned line) {
  std::tm tm = platform::localTime(std::time(nullptr));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  out += baseName(file);
  out += ':';
  out += std::to_string(line);
  out += ": ";
  return out;
}

void Log(std::string_view message, std::source_location where) {
  std::string line = logPrefix(where.file_name(), where.line());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    s.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setLogSink(LogSink sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace common
