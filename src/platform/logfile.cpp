/*
 * Gives the log a writer that appends each line to a file, moving the file aside when the next
 * line would pass a size limit. openLogFile opens the file before it hands the log a callback that
 * owns it, so a failed open leaves the current writer in place. From then on lines flow from the
 * log through that callback into one append each.
 */
#include "platform/logfile.h"

#include <memory>

#include "common/log.h"
#include "platform/datafolder.h"
#include "platform/file.h"

namespace tavrin::platform {
namespace {

// Called by the log under its lock, so it needs no lock of its own.
class RotatingFile {
 public:
  RotatingFile(AppendFile file, Path path, std::uint64_t maxBytes)
      : file_(std::move(file)), path_(std::move(path)), maxBytes_(maxBytes) {}

  common::Result<void> write(std::string_view line) {
    if (!file_.isOpen()) return {};  // gave up after a failed reopen
    common::Result<void> rotated;
    // With a limit of 100, a line of 10 bytes still fits at size 90, while one of 11 rotates
    // first. An empty file never rotates, so a line longer than the limit is written whole.
    if (file_.size() > 0 && file_.size() + line.size() > maxBytes_) {
      auto aside = path_;
      aside += ".1";
      if (auto moved = renameReplacing(path_, aside); !moved) {
        // The current file goes on growing; the next line tries again.
        rotated = common::fail(common::Error::wrap("failed to rotate log file: ", moved.error()));
      } else if (auto fresh = AppendFile::open(path_)) {
        file_ = std::move(*fresh);
      } else {
        // Once closed, later calls return early, so this error is reported once.
        file_.close();
        return common::fail(common::Error::wrap("failed to open log file: ", fresh.error()));
      }
    }
    if (auto written = file_.append(line); !written)
      return common::fail(common::Error::wrap("failed to write log file: ", written.error()));
    // The line is in the file by now; a failed rename is still reported.
    return rotated;
  }

 private:
  AppendFile file_;
  Path path_;
  std::uint64_t maxBytes_;
};

}  // namespace

common::Result<Path> logFilePath() {
  auto dir = dataFolderPath(DataKind::Local);
  if (!dir) return common::fail(dir.error());
  return *dir / "tavrin.log";
}

common::Result<Path> checkedLogFilePath() {
  auto dir = DataFolder::open(DataKind::Local, true);
  if (!dir) return common::fail(dir.error());
  return dir->path() / "tavrin.log";
}

common::Result<void> openLogFile(const Path& path, std::uint64_t maxBytes) {
  if (auto made = makeDirs(path.parent_path()); !made) return common::fail(made.error());
  auto file = AppendFile::open(path);
  if (!file) return common::fail(file.error());
  auto rotating = std::make_shared<RotatingFile>(std::move(*file), path, maxBytes);
  common::setLogFileWriter([rotating](std::string_view line) { return rotating->write(line); });
  return {};
}

void closeLogFile() { common::setLogFileWriter({}); }

}  // namespace tavrin::platform
