/*
 * Sorts file errors by their chain of causes and handles the temporary names used around a
 * replace. nameBeside makes such a name and removeLeftoverTemporaries later recognises it by
 * length, digits and extension, so the two must change together. No state is kept between calls.
 */
#include "platform/file.h"

#include <algorithm>

#include "platform/env.h"
#include "platform/random.h"

namespace tavrin::platform {
namespace {

// 16 hex digits in the names of temporaries and backups.
constexpr size_t TemporaryHexBytes = 8;

}  // namespace

// Tests the root cause alone, so context wrapped around it does not matter.
bool isNotFound(const common::Error& e) { return common::isNotFound(e.root().code()); }

bool changedMeanwhile(const common::Error& e) {
  for (const common::Error* link = &e; link; link = link->cause())
    if (link->code() == common::errc::changed) return true;
  return false;
}

common::Result<Path> nameBeside(const Path& path, std::string_view extension) {
  auto hex = randomHex(TemporaryHexBytes);
  if (!hex) return common::fail(hex.error());
  auto name = path;
  name += "." + *hex + std::string(extension);
  return name;
}

common::Result<std::int64_t> fileWriteTime(const std::string& path) {
  auto stamp = fileStamp(toPath(path));
  // A folder has no stamp either, so it too is reported as not found.
  if (!stamp) return common::fail(common::Error("no file to look at: " + path, common::errc::not_found));
  return stamp->written;
}

void removeLeftoverTemporaries(const Path& path) {
  const std::string target = fromPath(path.filename());
  const std::string stem = target + ".";
  const Path dir = path.parent_path().empty() ? toPath(".") : path.parent_path();
  const auto entries = listFolder(dir);
  // Anything at the name counts, a link included.
  const bool targetThere = std::ranges::any_of(entries, [&](const FolderEntry& e) { return e.name == target; });
  for (const auto& entry : entries) {
    const std::string& name = entry.name;
    // For "config.json" the length must be 12 + 16 + 4 = 32, which also keeps both substr calls in
    // range.
    if (name.size() != stem.size() + 2 * TemporaryHexBytes + 4 || !name.starts_with(stem)) continue;
    const std::string_view hex = std::string_view(name).substr(stem.size(), 2 * TemporaryHexBytes);
    const std::string_view ext = std::string_view(name).substr(stem.size() + hex.size());
    if (!std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) continue;
    // With the target gone, a backup may be the only whole copy left, so it stays.
    if (ext != ".tmp" && !(ext == ".old" && targetThere)) continue;
    // A link is removed as a name, a folder is left alone.
    if (!entry.folder) removeName(dir / name);
  }
}

}  // namespace tavrin::platform
