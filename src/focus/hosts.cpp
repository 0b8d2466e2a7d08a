#include "focus/hosts.h"
#include "focus/hosts_internal.h"

#include <optional>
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

// Read, change, replace. A file that another program changes between the read and the replace
// (or is writing when the read begins) is left as that program makes it: the change fails with
// common::errc::changed in its chain, for a later try. Whether anything was written.
template <class Change>
common::Result<bool> change(const HostsEnv& env, Change make) {
  auto current = platform::readToReplace(env.path);
  if (!current) return common::fail(common::Error::wrap("failed to read hosts file: ", current.error()));
  std::optional<std::string> text = make(current->data());
  if (!text) return false;
  if (env.betweenReadAndReplace) env.betweenReadAndReplace();
  if (auto w = platform::replaceRead(std::move(*current), *text); !w) return common::fail(w.error());
  return true;
}

// Read, change, replace, flush; a failed read or write skips the flush.
template <class Change>
common::Result<void> rewrite(const HostsEnv& env, Change make) {
  auto written = change(env, [&](std::string_view cur) -> std::optional<std::string> { return make(cur); });
  if (!written) return common::fail(written.error());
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
  size_t missingCount = 0;
  // Every pass compares the content: a rewrite that kept the size and put the time back must
  // not hide a removed line.
  auto written = change(env_, [&](std::string_view cur) -> std::optional<std::string> {
    auto missing = missingBlockedDomains(cur, domains_, marker_);
    missingCount = missing.size();
    if (missing.empty()) return std::nullopt;
    return withBlockedDomains(cur, missing, marker_);
  });
  if (!written) return common::fail(written.error());
  if (*written) flushPending_ = true;
  if (flushPending_) {
    if (auto f = FlushDNS(*env_.runner); !f) return common::fail(f.error());
    flushPending_ = false;
  }
  return missingCount;
}

}  // namespace tavrin::focus
