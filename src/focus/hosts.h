#pragma once
// Blocking host names through the hosts file: marked lines appended, and every marked line
// removed again, the resolver cache flushed after each change.
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/process.h"

namespace tavrin::focus {

inline constexpr std::string_view FocusMarker = "# tavrin-focus";
inline constexpr std::string_view SecureMarker = "# tavrin-secure";
inline constexpr const char* HostsPath = "C:\\Windows\\System32\\drivers\\etc\\hosts";

// Where the hosts file is and how programs are started; tests point both elsewhere.
struct HostsEnv {
  std::filesystem::path path;
  platform::ProcessRunner* runner;
  static HostsEnv system();
};

common::Result<void> AddBlockedDomains(const std::vector<std::string>& domains, std::string_view marker,
                                       const HostsEnv& env = HostsEnv::system());
common::Result<void> RemoveAllBlockedDomains(const HostsEnv& env = HostsEnv::system());
common::Result<void> FlushDNS(platform::ProcessRunner& runner = platform::systemRunner());

// The whole new text in one step: if this fails the old file is still whole.
common::Result<void> writeHostsFile(const std::filesystem::path& path, std::string_view content);

}  // namespace tavrin::focus