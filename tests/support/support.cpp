#include "support/support.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.h"

using namespace tavrin;

namespace tavrin::testsupport {

LogCapture::LogCapture() {
  // The sink holds the heap pointer rather than this, and locks because lines() may read from
  // another thread.
  common::setLogSink([c = captured_.get()](std::string_view line) {
    std::lock_guard lock(c->mu);
    c->lines.emplace_back(line);
  });
}

// The sink is replaced while captured_ is still alive, since members are destroyed after this
// body.
LogCapture::~LogCapture() { common::setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(captured_->mu);
  return captured_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto line : lines()) {
    // "YYYY/MM/DD hh:mm:ss file:line: message\n"
    auto pos = line.find(": ", 20);
    // The search starts at 20, just past the date and time, so "2026/01/02 03:04:05 a.cpp:7: hi"
    // gives "hi". A line without a match is kept whole.
    line = pos == std::string::npos ? line : line.substr(pos + 2);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The counter keeps names apart within a process even if the random part repeats.
  path_ = std::filesystem::temp_directory_path() /
          ("tavrin-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = platform::getEnv(name_);
  platform::setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { platform::setEnv(name_, old_); }

std::string standinDir() { return TAVRIN_STANDIN_DIR; }

namespace {
std::string pathWithStandins() {
#ifdef _WIN32
  const char sep = ';';
#else
  const char sep = ':';
#endif
  return standinDir() + sep + platform::getEnv("PATH").value_or("");
}
}  // namespace

Standins::Standins(const TempDir& dir)
    : log_(dir / "standin.log"),
      path_("PATH", pathWithStandins()),
      logEnv_("STANDIN_LOG", platform::fromPath(dir / "standin.log")) {}

std::vector<nlohmann::json> Standins::records() const {
  std::vector<nlohmann::json> out;
  std::string data = readAll(log_);
  // Only whole lines: a stand-in may be writing its record right now.
  size_t start = 0;
  // An unfinished last line has no newline and is left for a later call; empty lines are skipped.
  for (size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) out.push_back(nlohmann::json::parse(data.substr(start, end - start)));
  return out;
}

std::string readAll(const std::filesystem::path& p) {
  // A file that cannot be opened reads as "", so no record file yet means no records.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

const char* nameOf(LinkKind kind) { return kind == LinkKind::Symbolic ? "symbolic link" : "hard link"; }

bool plantLink(LinkKind kind, const std::filesystem::path& at, const std::filesystem::path& to) {
  std::error_code ec;
  if (kind == LinkKind::Symbolic)
    std::filesystem::create_symlink(to, at, ec);
  else
    std::filesystem::create_hard_link(to, at, ec);
  return !ec;
}

}  // namespace tavrin::testsupport
