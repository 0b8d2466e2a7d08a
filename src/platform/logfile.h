#pragma once
// The log's file: where it lives, a file that whole lines are appended to, and the rotating file
// that common::Log writes to once it is opened.
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "platform/path.h"

namespace tavrin::platform {

// A file opened for appending, without a buffer of its own: each append is one write at the end
// of the file, so lines from several writers stay whole and a crash loses none already appended.
// The file is created if missing (owner read/write, others read) and is not inherited by child
// processes.
class AppendFile {
 public:
  AppendFile();  // not open
  ~AppendFile();
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;

  static common::Result<AppendFile> open(const Path& path);
  bool isOpen() const;
  // The size when opened plus what this object appended since.
  std::uint64_t size() const;
  common::Result<void> append(std::string_view data);
  void close();

  struct Impl;  // per platform

 private:
  std::unique_ptr<Impl> impl_;
};

// Gives the file `from` the name `to`, replacing a file of that name. Works while `from` is open
// as an AppendFile, which keeps writing to the renamed file.
common::Result<void> renameReplacing(const Path& from, const Path& to);

inline constexpr std::uint64_t LogFileMaxBytes = 1024 * 1024;

// "tavrin.log" in the local data folder (platform/datafolder.h), without looking at the disk.
common::Result<Path> logFilePath();
// The same, its folder made when missing and checked (DataFolder::open): for the one open of the
// log file. Refused where the folder is linked (isLinkedFolder; already logged once).
common::Result<Path> checkedLogFilePath();

// From now on every line of common::Log also goes to the file at `path` (its folder created if
// missing), appended in one write. A line that would take the file past `maxBytes` first renames
// it to the same name with ".1" added, replacing the previous one, and starts a new file. On
// failure nothing changes and lines keep going to standard error.
common::Result<void> openLogFile(const Path& path, std::uint64_t maxBytes = LogFileMaxBytes);
void closeLogFile();  // lines go to standard error only

}  // namespace tavrin::platform