#pragma once
// Whole-file reads, replacements and in-place rewrites, with errors that name the path and the cause.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::platform {

// The project's "not found". A missing file's error keeps the OS's own number (ENOENT,
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), which isNotFound() accepts as well.
inline constexpr common::errc kFileNotFound = common::errc::not_found;

// The file's bytes. A missing file gives an error for which isNotFound() holds.
common::Result<std::string> readFile(const std::filesystem::path& path);
// True when the innermost error is "not found": a missing file or credential (common::isNotFound).
bool isNotFound(const common::Error& e);

// Gives the file the contents `data` in one step: written and flushed to a new file in the same
// folder, which then takes the old one's place. A crash or a failed write leaves the old file
// whole and the temporary one removed (a crash may leave it, or on Windows the old file under a
// backup name, behind). An existing file keeps its attributes, owner and access rules
// (ReplaceFileW; on POSIX its mode, and its owner when run as root); a file that may not be
// written is refused. A new file is owner read/write, others read.
common::Result<void> replaceFile(const std::filesystem::path& path, std::string_view data);

// Opens for writing (created if missing, owner read/write, others read), truncates and
// writes `data` in one piece. The file keeps its identity, owner and access rules, but a crash
// or a full disk midway leaves it cut short.
common::Result<void> writeFileInPlace(const std::filesystem::path& path, std::string_view data);

// A new file for a program that reads it by name, possibly with more rights than whoever else
// can reach the folder: created exclusively under a fresh unguessable name in `dir` ("<stem><32
// hex digits><extension>"), written, and removed when the holder goes. On Windows the holder
// keeps the only other handle open, for reading and sharing reading alone, so that until it goes
// nobody can write, rename or delete the file, and it checks that the file still holds `data`
// once held. Elsewhere the file is owner read/write and only created exclusively.
class HeldFile {
 public:
  HeldFile();  // holds nothing
  ~HeldFile();
  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;

  static common::Result<HeldFile> create(const std::filesystem::path& dir, std::string_view stem,
                                         std::string_view extension, std::string_view data);
  const std::filesystem::path& path() const;

  struct Impl;  // per platform

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the folder and its missing parents; an existing folder is fine.
common::Result<void> makeDirs(const std::filesystem::path& path);

}  // namespace tavrin::platform