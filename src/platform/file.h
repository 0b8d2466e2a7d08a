#pragma once
// Whole-file reads and replacements that no link can redirect, with errors that name the path and the cause.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/path.h"

namespace tavrin::platform {

// The project's "not found". A missing file's error keeps the OS's own number (ENOENT,
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), which isNotFound() accepts as well.
inline constexpr common::errc FileNotFound = common::errc::not_found;

// A file's size and last-write time (in the system's own units).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t written = 0;
  bool operator==(const FileStamp&) const = default;
};

// The file's bytes. A missing file gives an error for which isNotFound() holds. On Windows the
// file stays open to others, a rename or replacement of it included, while it is read.
common::Result<std::string> readFile(const Path& path);
// True when the innermost error is "not found": a missing file or credential (common::isNotFound).
bool isNotFound(const common::Error& e);

// Gives the file the contents `data` in one step: written and flushed to a new file in the same
// folder ("<name>.<16 hex digits>.tmp", made as writeNewFile does), which then takes the old one's
// place. A crash or a failed write leaves the old file whole and the temporary one removed (a
// crash may leave it, or on Windows the old file under the backup name "<name>.<16 hex
// digits>.old", behind: removeLeftoverTemporaries). An existing plain file keeps its attributes,
// owner and access rules (ReplaceFileW; on POSIX its mode, and its owner when run as root); a
// plain file that may not be written is refused. A link at the name (symbolic link, reparse point
// or a second name of a file that has others) is only a name: it is replaced by a new file, and
// what it leads to is neither read, written nor given away. A new file is owner read/write,
// others read.
//
// On Windows another program that has the file open without sharing its deletion (most readers:
// an editor, a scanner, an indexer) keeps it from being replaced. Such sharing and access errors
// are tried again for about a second; then the plain file (no link, no reparse point, one name)
// is rewritten in place through a handle checked to be it: truncated, written and flushed. That
// fallback gives up the one step: a crash or a failed write in the middle leaves the file cut.
// What still fails is returned. On POSIX readers never keep a rename from working.
common::Result<void> replaceFile(const Path& path, std::string_view data);

// A file read whole for a change of it, and held until replaceRead gives it its new contents or
// the hold goes. On Windows the file is read through a handle shared for reading and deleting,
// not writing: while it is held no other program can write it, and a replace still can (a
// program that is writing it when the read starts makes the read fail with a sharing
// violation, marked common::errc::changed). POSIX cannot hold a file against other writers: there replaceRead only
// refuses a file that changed, and a writer that truncated the file before the read and writes only after the replace
// still loses its save.
class ReadHold {
 public:
  ReadHold();  // holds nothing
  ~ReadHold();
  ReadHold(ReadHold&&) noexcept;
  ReadHold& operator=(ReadHold&&) noexcept;

  const std::string& data() const;
  // Size and last-write time as the read began.
  FileStamp stamp() const;
  // The read has the size the file had: not cut by a writer that truncated it meanwhile.
  bool whole() const;

  struct Impl;  // per platform

 private:
  friend common::Result<ReadHold> readToReplace(const Path& path);
  // True when a link of the chain is common::errc::changed: another program was changing the file.
  bool changedMeanwhile(const common::Error& e);
  friend common::Result<void> replaceRead(ReadHold held, std::string_view data);
  std::unique_ptr<Impl> impl_;
};

common::Result<ReadHold> readToReplace(const Path& path);
// True when a link of the chain is common::errc::changed: another program was changing the file.
bool changedMeanwhile(const common::Error& e);
// Replaces the held file as replaceFile does, unless another program changed it since the read:
// the file's identity and stamp are taken again right before the replace and must be those of
// the read, and the read must be whole. A change fails with common::errc::changed and leaves the
// file as the other program made it. The hold is released either way.
common::Result<void> replaceRead(ReadHold held, std::string_view data);

// Creates the file `path` with `data`, refusing a name that already exists, a link of any kind
// included, and checking that what it opened is a new plain file with one name. Owner
// read/write, others read; on failure a file it made is removed.
common::Result<void> writeNewFile(const Path& path, std::string_view data);

// Removes what a crash of replaceFile left beside `path`: its temporaries ("<name>.<16 hex
// digits>.tmp") and, while `path` itself is there, its backups ("<name>.<16 hex digits>.old").
// Only entries that are not folders are removed, and a link is removed as a name, never followed.
// Nothing else is touched; failures are ignored. Never to be called while a replace of `path`
// may be running.
void removeLeftoverTemporaries(const Path& path);

// "<path>.<16 random hex digits><extension>": the name of a temporary beside `path`.
common::Result<Path> nameBeside(const Path& path, std::string_view extension);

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

  static common::Result<HeldFile> create(const Path& dir, std::string_view stem, std::string_view extension,
                                         std::string_view data);
  const Path& path() const;

  struct Impl;  // per platform

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the folder and its missing parents; an existing folder is fine.
common::Result<void> makeDirs(const Path& path);

// The stamp, links followed; nothing for a folder or when there is nothing to look at.
std::optional<FileStamp> fileStamp(const Path& path);
// The last-write time alone, of a file named in UTF-8 (an executable's path from the process list).
common::Result<std::int64_t> fileWriteTime(const std::string& path);
bool isDirectory(const Path& path);    // links followed; false when it cannot be looked at
bool isRegularFile(const Path& path);  // links followed; false when it cannot be looked at

// The entries of a folder, without "." and "..": UTF-8 names, and whether the entry itself (not
// what a link leads to) is a folder. Empty when the folder cannot be read.
struct FolderEntry {
  std::string name;
  bool folder = false;
};
std::vector<FolderEntry> listFolder(const Path& dir);
// Removes a name that is not a folder (a link as a name); false when it could not.
bool removeName(const Path& path);

// The folder for temporary files: TMP/TEMP (GetTempPathW) on Windows, TMPDIR or /tmp elsewhere.
common::Result<Path> tempDirectory();

}  // namespace tavrin::platform