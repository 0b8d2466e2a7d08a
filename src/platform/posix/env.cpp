/*
 * Reads and changes environment variables, finds the running program's file through /proc, and
 * converts paths without changing a byte, since both sides are byte strings here.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"

namespace tavrin::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  // No value removes the variable; an empty string keeps it, set to nothing.
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

common::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so its count sets the length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return common::fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

Path toPath(const std::string& utf8) { return Path(utf8); }
std::string fromPath(const Path& p) { return p.native(); }

}  // namespace tavrin::platform
