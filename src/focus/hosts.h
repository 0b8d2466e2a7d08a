#pragma once
// Blocking host names through the hosts file: marked lines appended, and every marked line
// removed again, the resolver cache flushed after each change.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/file.h"
#include "platform/process.h"

namespace tavrin::focus {

inline constexpr std::string_view FocusMarker = "# tavrin-focus";
inline constexpr std::string_view SecureMarker = "# tavrin-secure";
inline constexpr const char* HostsPath = "C:\\Windows\\System32\\drivers\\etc\\hosts";

// Where the hosts file is and how programs are started; tests point both elsewhere.
struct HostsEnv {
  platform::Path path;
  platform::ProcessRunner* runner;
  // Runs between a change's read of the file and its replace (tests: another program's save
  // lands there); empty in the product.
  std::function<void()> betweenReadAndReplace = {};
  static HostsEnv system();
};

common::Result<void> AddBlockedDomains(const std::vector<std::string>& domains, std::string_view marker,
                                       const HostsEnv& env);
common::Result<void> RemoveAllBlockedDomains(const HostsEnv& env);
common::Result<void> FlushDNS(platform::ProcessRunner& runner);

// Keeps one mode's marked lines in the hosts file while the mode is active. Each call reads the
// file (it is small) and writes back the lines that went missing or were altered (the other
// lines untouched), flushing the resolver cache. A file that another program changes between
// the read and the replace is left as that program made it: the call fails (common::errc::changed
// in the chain) and the next one tries again. Not thread-safe: its owner serialises the calls.
class HostsKeeper {
 public:
  HostsKeeper(HostsEnv env, std::vector<std::string> domains, std::string marker);
  // How many lines were written back (0: all were there), or why they could not be.
  common::Result<size_t> keep();
  size_t lineCount() const { return domains_.size(); }

 private:
  const HostsEnv env_;
  const std::vector<std::string> domains_;
  const std::string marker_;
  bool flushPending_ = false;  // lines written, resolver cache not yet flushed
};

// The whole new text in one step: if this fails the old file is still whole.
common::Result<void> writeHostsFile(const platform::Path& path, std::string_view content);

}  // namespace tavrin::focus