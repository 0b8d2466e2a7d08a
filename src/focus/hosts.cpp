#include "focus/hosts.h"
#include "focus/hosts_internal.h"

#include "focus/hideconsole.h"
#include "platform/env.h"
#include "platform/file.h"

namespace tavrin::focus {

HostsEnv HostsEnv::system() { return {platform::toPath(HostsPath), &platform::systemRunner()}; }

std::string withBlockedDomains(std::string_view current, const std::vector<std::string>& domains,
                               std::string_view marker) {
  // Always opens with a line feed, so the first new line never joins an unterminated last line.
  std::string addition = "\n";
  for (const auto& d : domains) {
    std::string line = "127.0.0.1 " + d + " " + std::string(marker) + "\n";
    if (current.find(line) == std::string_view::npos) addition += line;
  }
  return std::string(current) + addition;
}

std::string withoutBlockedDomains(std::string_view current) {
  std::string out;
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t end = current.find('\n', start);
    std::string_view piece =
        current.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.find(FocusMarker) == std::string_view::npos && piece.find(SecureMarker) == std::string_view::npos) {
      if (!first) out += '\n';
      out += piece;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  return out;
}

common::Result<void> writeHostsFile(const std::filesystem::path& path, std::string_view content) {
  return platform::replaceFile(path, content);
}

common::Result<void> FlushDNS(platform::ProcessRunner& runner) {
  platform::Command cmd{.program = "ipconfig", .args = {"/flushdns"}};
  hideConsole(cmd);
  return platform::runChecked(runner, cmd);
}

namespace {

// Read, change, replace, flush; a failed read or write skips the flush.
template <class Change>
common::Result<void> rewrite(const HostsEnv& env, Change change) {
  auto current = platform::readFile(env.path);
  if (!current) return common::fail(common::Error::wrap("failed to read hosts file: ", current.error()));
  if (auto w = writeHostsFile(env.path, change(*current)); !w) return w;
  return FlushDNS(*env.runner);
}

}  // namespace

common::Result<void> AddBlockedDomains(const std::vector<std::string>& domains, std::string_view marker,
                                       const HostsEnv& env) {
  return rewrite(env, [&](std::string_view cur) { return withBlockedDomains(cur, domains, marker); });
}

common::Result<void> RemoveAllBlockedDomains(const HostsEnv& env) {
  return rewrite(env, [](std::string_view cur) { return withoutBlockedDomains(cur); });
}

}  // namespace tavrin::focus