#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/logfile.h"

namespace common {
namespace {

struct LogState {
  std::mutex mu;  // guards the fields below and serialises writes so lines never interleave
  LogSink sink;
  platform::AppendFile file;  // not open: no log file
  std::filesystem::path filePath;
  std::uint64_t fileMaxBytes = 0;
  bool fileFailing = false;  // the last file operation failed and was reported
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

namespace {

void writeOut(LogState& s, std::string_view line) {
  if (s.sink) {
    s.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Reports a failed file operation on standard error only, once until one succeeds again.
void fileFailed(LogState& s, std::string_view what, const Error& e,
                std::source_location where = std::source_location::current()) {
  if (s.fileFailing) return;
  s.fileFailing = true;
  writeOut(s, logPrefix(where.file_name(), where.line()) + "Warning: " + std::string(what) + e.message() + "\n");
}

void writeFile(LogState& s, std::string_view line) {
  bool ok = true;
  if (s.file.size() > 0 && s.file.size() + line.size() > s.fileMaxBytes) {
    auto aside = s.filePath;
    aside += ".1";
    if (auto moved = platform::renameReplacing(s.filePath, aside); !moved) {
      // The current file goes on growing; the next line tries again.
      fileFailed(s, "failed to rotate log file: ", moved.error());
      ok = false;
    } else if (auto fresh = platform::AppendFile::open(s.filePath)) {
      s.file = std::move(*fresh);
    } else {
      s.file.close();
      return fileFailed(s, "failed to open log file: ", fresh.error());
    }
  }
  if (auto written = s.file.append(line); !written) return fileFailed(s, "failed to write log file: ", written.error());
  if (ok) s.fileFailing = false;
}

}  // namespace

void Log(std::string_view message, std::source_location where) {
  std::string line = logPrefix(where.file_name(), where.line());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  auto& s = state();
  std::lock_guard lock(s.mu);
  writeOut(s, line);
  if (s.file.isOpen()) writeFile(s, line);
}

void setLogSink(LogSink sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

Result<std::filesystem::path> logFilePath() {
  auto dir = platform::localDataDir();
  if (!dir) return fail(dir.error());
  return *dir / "Tavrin" / "tavrin.log";
}

Result<void> openLogFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
  if (auto made = platform::makeDirs(path.parent_path()); !made) return fail(made.error());
  auto file = platform::AppendFile::open(path);
  if (!file) return fail(file.error());
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.file = std::move(*file);
  s.filePath = path;
  s.fileMaxBytes = maxBytes;
  s.fileFailing = false;
  return {};
}

void closeLogFile() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.file.close();
}

}  // namespace common
