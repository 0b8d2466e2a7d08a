#pragma once
// Shared test helpers: a recording process runner, process list and image table, log capture,
// temporary folders and the stand-in programs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "platform/process.h"
#include "platform/snapshot.h"

namespace tavrin::testsupport {

// Records every command; answers from `respond` (default: exit status 0).
class RecordingRunner : public platform::ProcessRunner {
 public:
  using Responder = std::function<common::Result<int>(const platform::Command&)>;
  explicit RecordingRunner(Responder respond = {}) : respond_(std::move(respond)) {}

  common::Result<int> run(const platform::Command& cmd) override { return record(cmd); }
  common::Result<void> start(const platform::Command& cmd) override {
    auto r = record(cmd);
    if (!r) return common::fail(r.error());
    return {};
  }
  common::Result<int> runUntil(const platform::Command& cmd, common::StopToken) override { return record(cmd); }

  std::vector<platform::Command> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  void setResponder(Responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }

 private:
  common::Result<int> record(const platform::Command& cmd) {
    Responder respond;
    {
      std::lock_guard lock(mu_);
      commands_.push_back(cmd);
      respond = respond_;
    }
    return respond ? respond(cmd) : common::Result<int>(0);
  }
  mutable std::mutex mu_;  // guards the fields below
  std::vector<platform::Command> commands_;
  Responder respond_;
};

// The process list the test sets; without one (the default) the look fails, as a refused look
// at the system's does. Counts the looks, and records every end of a process by id, answered
// by the terminate responder (default: ended).
class RecordingProcessList : public platform::ProcessList {
 public:
  using TerminateResponder = std::function<common::Result<bool>(std::uint32_t pid, const std::string& path)>;
  struct Termination {
    std::uint32_t pid = 0;
    std::string path;
    bool operator==(const Termination&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Termination& t) { return out << t.pid << " " << t.path; }
  };
  RecordingProcessList() = default;
  explicit RecordingProcessList(std::optional<std::vector<platform::ProcessEntry>> running)
      : running_(std::move(running)) {}
  // Processes under these image names, with neither ids nor paths.
  static std::vector<platform::ProcessEntry> named(const std::vector<std::string>& images) {
    std::vector<platform::ProcessEntry> out;
    for (const auto& image : images) out.push_back({.image = image});
    return out;
  }

  void setRunning(std::optional<std::vector<platform::ProcessEntry>> running) {
    std::lock_guard lock(mu_);
    running_ = std::move(running);
  }
  common::Result<std::vector<platform::ProcessEntry>> runningProcesses() override {
    std::lock_guard lock(mu_);
    ++looks_;
    if (!running_)
      return common::fail(common::Error("no process list", std::make_error_code(std::errc::operation_not_supported)));
    return *running_;
  }
  int looks() const {
    std::lock_guard lock(mu_);
    return looks_;
  }

  common::Result<bool> terminateProcess(std::uint32_t pid, const std::string& path) override {
    TerminateResponder respond;
    {
      std::lock_guard lock(mu_);
      terminations_.push_back({pid, path});
      respond = terminate_;
    }
    return respond ? respond(pid, path) : common::Result<bool>(true);
  }
  std::vector<Termination> terminations() const {
    std::lock_guard lock(mu_);
    return terminations_;
  }
  void setTerminateResponder(TerminateResponder r) {
    std::lock_guard lock(mu_);
    terminate_ = std::move(r);
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::optional<std::vector<platform::ProcessEntry>> running_;
  int looks_ = 0;
  std::vector<Termination> terminations_;
  TerminateResponder terminate_;
};

// The executables' write times and original names from a table the test sets; a path it lacks
// cannot be read. Records every read of an original name.
class ImageTable : public platform::ImageInfo {
 public:
  struct Image {
    std::int64_t written = 1;             // < 0: the time cannot be read
    std::optional<std::string> original;  // absent: no version resource
  };
  void set(std::map<std::string, Image> images) {
    std::lock_guard lock(mu_);
    images_ = std::move(images);
  }
  common::Result<std::int64_t> imageWriteTime(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = images_.find(path);
    if (it == images_.end() || it->second.written < 0) return common::fail("GetFileAttributesEx: access denied");
    return it->second.written;
  }
  common::Result<std::string> imageOriginalName(const std::string& path) override {
    std::lock_guard lock(mu_);
    reads_.push_back(path);
    auto it = images_.find(path);
    if (it == images_.end() || !it->second.original) return common::fail("no version resource: " + path);
    return *it->second.original;
  }
  std::vector<std::string> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, Image> images_;
  std::vector<std::string> reads_;
};

// Collects log lines (without their date/time/file prefix) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> messages() const;
  std::vector<std::string> lines() const;  // whole lines with their prefix

 private:
  struct Captured {
    std::mutex mu;  // guards lines
    std::vector<std::string> lines;
  };
  // On the heap: the sink takes this lock under the log's, and std::mutex ends without telling
  // ThreadSanitizer, which would take a lock that a later test keeps at the same stack address
  // for this one and report a lock-order cycle that does not exist.
  std::unique_ptr<Captured> captured_ = std::make_unique<Captured>();
};

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for a scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The folder holding the stand-in programs, as this platform writes paths.
std::string standinDir();
// Puts the stand-ins first on PATH and their record file in `dir` for the scope.
class Standins {
 public:
  explicit Standins(const TempDir& dir);
  std::vector<nlohmann::json> records() const;  // one per start, in order
  const std::filesystem::path& logPath() const { return log_; }

 private:
  std::filesystem::path log_;
  ScopedEnv path_;
  ScopedEnv logEnv_;
};

std::string readAll(const std::filesystem::path& p);
void writeAll(const std::filesystem::path& p, const std::string& data);

// Links that someone who can write a folder may plant there, for the files the agent writes in it.
enum class LinkKind { Symbolic, Hard };
const char* nameOf(LinkKind kind);
// A link of `kind` at `at` leading to `to` (which a hard link needs to exist). False where this
// system will not make that kind of link (Wine without symbolic links).
bool plantLink(LinkKind kind, const std::filesystem::path& at, const std::filesystem::path& to);

}  // namespace tavrin::testsupport