#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <set>

#include "common/guarded.h"
#include "common/text.h"

namespace tavrin::common {
namespace {

struct LogState {
  LogSink sink;
  LogWriter file;            // empty: no log file
  bool fileFailing = false;  // the last file write failed and was reported
};

// Held for each whole write too, so lines never interleave.
Guarded<LogState>& state() {
  static Guarded<LogState> s;
  return s;
}

std::string_view baseName(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::string logPrefix(std::string_view file, unsigned line) {
  std::tm tm = localTime(std::time(nullptr));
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

namespace {

void writeOut(LogState& s, std::string_view line) {
  if (s.sink) {
    s.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void writeFile(LogState& s, std::string_view line) {
  auto written = s.file(line);
  if (written) {
    s.fileFailing = false;
    return;
  }
  // Standard error alone hears of it, once until a line reaches the file again.
  if (s.fileFailing) return;
  s.fileFailing = true;
  auto here = std::source_location::current();
  writeOut(s, logPrefix(here.file_name(), here.line()) + "Warning: " + written.error().message() + "\n");
}

}  // namespace

void Log(std::string_view message, std::source_location where) {
  std::string line = logPrefix(where.file_name(), where.line());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  auto s = state().lock();
  writeOut(*s, line);
  if (s->file) writeFile(*s, line);
}

void setLogSink(LogSink sink) { state().lock()->sink = std::move(sink); }

void setLogFileWriter(LogWriter writer) {
  auto s = state().lock();
  s->file = std::move(writer);
  s->fileFailing = false;
}

void logDiscarded(std::string_view what, const Error* failure, std::source_location where) {
  // The sites in a run of failures; never held while the line is written.
  static Guarded<std::set<std::string>> failing;
  std::string site = std::string(where.file_name()) + ':' + std::to_string(where.line());
  {
    auto sites = failing.lock();
    if (!failure) {
      sites->erase(site);
      return;
    }
    if (!sites->insert(std::move(site)).second) return;
  }
  Log("Warning: " + std::string(what) + ": " + failure->message(), where);
}

}  // namespace tavrin::common
