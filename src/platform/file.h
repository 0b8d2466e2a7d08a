#pragma once
// Whole-file reads and in-place rewrites, with errors that name the path and the cause.
#include <filesystem>
#include <string>

#include "common/error.h"

namespace platform {

inline constexpr int kFileNotFound = 2;  // Error::code of a missing file

// The file's bytes. A missing file gives an error for which isNotFound() holds.
common::Result<std::string> readFile(const std::filesystem::path& path);
bool isNotFound(const common::Error& e);

// Opens for writing (created if missing, owner read/write, others read), truncates and
// writes `data` in one piece. The file keeps its identity, owner and access rules.
common::Result<void> writeFileInPlace(const std::filesystem::path& path, std::string_view data);

// Creates the folder and its missing parents; an existing folder is fine.
common::Result<void> makeDirs(const std::filesystem::path& path);

}  // namespace platform
