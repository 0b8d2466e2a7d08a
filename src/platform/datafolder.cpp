#include "platform/datafolder.h"

#include <algorithm>
#include <cwctype>
#include <optional>
#include <set>
#include <system_error>

#include "common/guarded.h"
#include "common/log.h"

namespace tavrin::platform {
namespace {

using String = Path::string_type;

// Without the separators at its end, so that a base spelled "C:\Users\x\" splits like "C:\Users\x".
Path trimmed(const Path& p) {
  String s = p.native();
  while (s.size() > 1 && Path::isSeparator(s.back())) s.pop_back();
  return Path(std::move(s));
}

bool sameChar(Path::value_type a, Path::value_type b) {
#ifdef _WIN32
  return std::towlower(a) == std::towlower(b);  // the file system's names ignore case
#else
  return a == b;
#endif
}

// The names of `inner` below `outer`, when it lies inside it.
std::optional<std::vector<Path>> namesBelow(const Path& outer, const Path& inner) {
  const String& o = outer.native();
  const String& i = inner.native();
  if (o.empty() || i.size() <= o.size() + 1 || !Path::isSeparator(i[o.size()])) return std::nullopt;
  if (!std::equal(o.begin(), o.end(), i.begin(), sameChar)) return std::nullopt;
  std::vector<Path> names;
  String part;
  for (size_t k = o.size() + 1; k <= i.size(); ++k) {
    if (k == i.size() || Path::isSeparator(i[k])) {
      if (!part.empty()) names.emplace_back(std::move(part));
      part.clear();
    } else {
      part += i[k];
    }
  }
  return names;
}

struct Walk {
  Path anchor;
  std::vector<Path> names;  // the last is "Tavrin"
};

// From the profile down when the base lies inside it: every folder there is the employee's to
// replace. A base elsewhere (a redirected folder) is checked from itself down.
common::Result<Walk> walkFor(DataKind kind) {
  const UserFolders folders = userFolders();
  const Path base = trimmed(kind == DataKind::Roaming ? folders.roaming : folders.local);
  if (base.empty() || base.parent_path().empty() || base.parent_path() == base)
    return common::fail(std::string("no ") + (kind == DataKind::Roaming ? "roaming" : "local") +
                        " data folder for this user");
  Walk w;
  const Path profile = trimmed(folders.profile);
  if (auto names = namesBelow(profile, base)) {
    w.anchor = profile;
    w.names = std::move(*names);
  } else {
    w.anchor = base.parent_path();
    w.names.push_back(base.filename());
  }
  w.names.push_back(toPath("Tavrin"));
  return w;
}

// Each folder is reported once per process, however often its files are saved.
bool firstRefusal(const Path& folder) {
  static common::Guarded<std::set<String>> seen;
  return seen.lock()->insert(folder.native()).second;
}

const std::error_code Linked = std::make_error_code(std::errc::too_many_symbolic_link_levels);

}  // namespace

common::Result<Path> dataFolderPath(DataKind kind) {
  auto walk = walkFor(kind);
  if (!walk) return common::fail(walk.error());
  Path p = walk->anchor;
  for (const auto& name : walk->names) p = p / name;
  return p;
}

common::Result<DataFolder> DataFolder::open(DataKind kind, bool create) {
  auto walk = walkFor(kind);
  if (!walk) return common::fail(walk.error());
  Path linked;
  auto chain = detail::openChain(walk->anchor, walk->names, create, linked);
  if (!chain) {
    if (isLinkedFolder(chain.error())) {
      Path folder = walk->anchor;
      for (const auto& name : walk->names) folder = folder / name;
      if (firstRefusal(folder))
        common::Log("Warning: not using the data folder " + fromPath(folder) + ": " + fromPath(linked) +
                    " is a link; its files are neither read nor written");
    }
  }
  return chain;
}

bool isLinkedFolder(const common::Error& e) {
  for (const common::Error* link = &e; link; link = link->cause())
    if (link->code() == Linked) return true;
  return false;
}

common::Error detail::linkedError(const Path& linked) {
  return common::Error("open " + fromPath(linked) + ": a link, not a folder", Linked);
}

}  // namespace tavrin::platform
