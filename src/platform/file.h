#pragma once
// Whole-file reads, replacements and in-place rewrites, with errors that name the path and the cause.
#include <filesystem>
#include <string>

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
// whole and the temporary one removed (a crash may leave it behind). An existing file keeps its
// attributes, owner and access rules (ReplaceFileW; on POSIX its mode, and its owner when run as
// root); a file that may not be written is refused. A new file is owner read/write, others read.
common::Result<void> replaceFile(const std::filesystem::path& path, std::string_view data);

// Opens for writing (created if missing, owner read/write, others read), truncates and
// writes `data` in one piece. The file keeps its identity, owner and access rules, but a crash
// or a full disk midway leaves it cut short.
common::Result<void> writeFileInPlace(const std::filesystem::path& path, std::string_view data);

// Creates the folder and its missing parents; an existing folder is fine.
common::Result<void> makeDirs(const std::filesystem::path& path);

}  // namespace tavrin::platform