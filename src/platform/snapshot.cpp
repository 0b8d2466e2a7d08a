// The system's process list and image information, the same on every system: each call is the
// look of this system's half (posix/ or win/ snapshot.cpp, and file.h's write time).
#include "platform/snapshot.h"

#include "platform/file.h"

namespace tavrin::platform {
namespace {

class SystemProcessList final : public ProcessList {
 public:
  common::Result<std::vector<ProcessEntry>> runningProcesses() override { return runningProcessList(); }
  common::Result<bool> terminateProcess(std::uint32_t pid, const std::string& path) override {
    return terminateProcessRunning(pid, path);
  }
};

class SystemImageInfo final : public ImageInfo {
 public:
  common::Result<std::int64_t> imageWriteTime(const std::string& path) override { return fileWriteTime(path); }
  common::Result<std::string> imageOriginalName(const std::string& path) override { return fileOriginalName(path); }
};

}  // namespace

ProcessList& systemProcessList() {
  static SystemProcessList list;
  return list;
}

ImageInfo& systemImageInfo() {
  static SystemImageInfo info;
  return info;
}

}  // namespace tavrin::platform
