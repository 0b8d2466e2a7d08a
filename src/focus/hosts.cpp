#include "focus/hosts.h"
#include "focus/hosts_internal.h"

#include <unordered_set>

#include "common/log.h"
#include "focus/hideconsole.h"
#include "platform/env.h"
#include "platform/file.h"

namespace tavrin::focus {

HostsEnv HostsEnv::system() { return {platform::toPath(HostsPath), &platform::systemRunner()}; }

namespace {

std::string blockLine(const std::string& domain, std::string_view marker) {
  return "127.0.0.1 " + domain + " " + std::string(marker);
}

}  // namespace

std::vector<std::string> missingBlockedDomains(std::string_view current, const std::vector<std::string>& domains,
                                               std::string_view marker) {
  std::unordered_set<std::string_view> lines;
  for (size_t start = 0; start < current.size();) {
    size_t end = current.find('\n', start);
    if (end == std::string_view::npos) end = current.size();
    std::string_view line = current.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.insert(line);
    start = end + 1;
  }
  std::vector<std::string> out;
  for (const auto& d : domains)
    if (!lines.contains(blockLine(d, marker))) out.push_back(d);
  return out;
}

std::string withBlockedDomains(std::string_view current, const std::vector<std::string>& domains,
                               std::string_view marker) {
  // Always opens with a line feed, so the first new line never joins an unterminated last line.
  std::string addition = "\n";
  for (const auto& d : missingBlockedDomains(current, domains, marker)) addition += blockLine(d, marker) + "\n";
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

common::Result<void> writeHostsFile(const platform::Path& path, std::string_view content) {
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

HostsKeeper::HostsKeeper(HostsEnv env, std::vector<std::string> domains, std::string marker)
    : env_(std::move(env)), domains_(std::move(domains)), marker_(std::move(marker)) {}

common::Result<size_t> HostsKeeper::keep() {
  auto before = platform::fileStamp(env_.path);
  if (!flushPending_ && before && before == whole_) return size_t{0};
  auto current = platform::readFile(env_.path);
  if (!current) return common::fail(common::Error::wrap("failed to read hosts file: ", current.error()));
  auto missing = missingBlockedDomains(*current, domains_, marker_);
  if (!missing.empty()) {
    if (auto w = writeHostsFile(env_.path, withBlockedDomains(*current, missing, marker_)); !w)
      return common::fail(w.error());
    flushPending_ = true;
    before = platform::fileStamp(env_.path);
  }
  whole_ = before;
  if (flushPending_) {
    if (auto f = FlushDNS(*env_.runner); !f) return common::fail(f.error());
    flushPending_ = false;
  }
  return missing.size();
}

}  // namespace tavrin::focus
