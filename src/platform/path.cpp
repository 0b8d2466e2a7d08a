#include "platform/path.h"

namespace tavrin::platform {
namespace {

// Length of the root that a parent never goes above: "/" on POSIX; "C:\" or "\" on Windows.
size_t rootLength(const Path::string_type& s) {
#ifdef _WIN32
  if (s.size() >= 2 && s[1] == L':') return s.size() >= 3 && Path::isSeparator(s[2]) ? 3 : 2;
#endif
  return !s.empty() && Path::isSeparator(s[0]) ? 1 : 0;
}

// Index just past the last separator after the root, or the root's length when there is none.
size_t lastPartStart(const Path::string_type& s) {
  const size_t root = rootLength(s);
  for (size_t i = s.size(); i > root; --i)
    if (Path::isSeparator(s[i - 1])) return i;
  return root;
}

}  // namespace

Path Path::filename() const { return Path(native_.substr(lastPartStart(native_))); }

Path Path::parent_path() const {
  const size_t root = rootLength(native_);
  size_t end = lastPartStart(native_);
  if (end == native_.size() && end > root) return Path(native_.substr(0, end - 1));  // "a/b/" is "a/b"
  // Separators before the last part go, the root's own stays.
  while (end > root && isSeparator(native_[end - 1])) --end;
  return Path(native_.substr(0, end));
}

Path operator/(const Path& lhs, const Path& rhs) {
  if (lhs.empty()) return rhs;
  Path joined = lhs;
  if (!Path::isSeparator(joined.native_.back())) joined.native_ += Path::Separator;
  joined.native_ += rhs.native_;
  return joined;
}

Path& Path::operator+=(std::string_view utf8Tail) { return *this += toPath(std::string(utf8Tail)); }

Path operator/(const Path& lhs, std::string_view utf8Name) { return lhs / toPath(std::string(utf8Name)); }

}  // namespace tavrin::platform
