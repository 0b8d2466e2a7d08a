/*
 * Finds programs, starts them with their standard streams on /dev/null, and reaps them. The
 * runner's three calls share one spawn step and differ in the waiting: until the end, not at all,
 * or until the end with a stop that kills the child's process group. A child that ran yields a
 * status even when a signal ended it; errors are kept for failures to find, start or wait.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"

extern char** environ;

namespace tavrin::platform {
namespace {

// The regular file test matters because directories usually carry the execute bit too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Folds both endings into one number as shells do: exit code 3 gives 3, death by SIGKILL (9) gives
// 137. A program that itself exits with 137 looks the same.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

common::Result<pid_t> spawn(const Command& cmd) {
  auto path = lookPath(cmd.program);
  if (!path) return common::fail(path.error());
  // Holds the argument bytes while argv points into them. It must be filled before the first
  // pointer is taken, since growing the vector may move the strings. The child sees the name as
  // the caller gave it, not the path found.
  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.program);
  argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child of its own process group, so ending it also ends what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is why runUntil can signal the
  // negated pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return common::fail("exec: " + cmd.program + ": " + std::strerror(rc));
  return pid;
}

common::Result<int> waitFor(pid_t pid) {
  int wstatus = 0;
  for (;;) {
    if (::waitpid(pid, &wstatus, 0) >= 0) return statusOf(wstatus);
    if (errno != EINTR) return common::fail(std::string("wait: ") + std::strerror(errno));
  }
}

class PosixRunner final : public ProcessRunner {
 public:
  common::Result<int> run(const Command& cmd) override {
    auto pid = spawn(cmd);
    if (!pid) return common::fail(pid.error());
    return waitFor(*pid);
  }

  common::Result<void> start(const Command& cmd) override {
    auto pid = spawn(cmd);
    if (!pid) return common::fail(pid.error());
    // Nobody waits for it; a short-lived thread reaps it so no zombie stays behind.
    std::thread([p = *pid] { (void)waitFor(p); }).detach();
    return {};
  }

  common::Result<int> runUntil(const Command& cmd, common::StopToken stop) override {
    auto pid = spawn(cmd);
    if (!pid) return common::fail(pid.error());
    std::mutex mu;  // guards reaped: the pid must not be signalled once it may be reused
    bool reaped = false;
    // Declared after the mutex and the flag it uses, so it is destroyed before them.
    common::StopWake onStop(stop, [&] {
      std::lock_guard lock(mu);
      if (!reaped) ::kill(-*pid, SIGKILL);
    });
    // Reap without releasing the pid first: WNOWAIT keeps it valid until marked reaped.
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) return common::fail(std::string("wait: ") + std::strerror(errno));
    }
    {
      // After this block a late stop finds the flag set and sends nothing; a kill already under
      // way finishes first, while the pid is still held.
      std::lock_guard lock(mu);
      reaped = true;
    }
    // The child has ended by now, so this only collects its status and frees the pid. A stopped
    // run therefore returns 137, not an error.
    return waitFor(*pid);
  }
};

}  // namespace

common::Result<std::string> lookPath(const std::string& program) {
  // A name with a slash skips the search; a relative one is taken from the current directory.
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return common::fail("exec: " + program + ": not an executable file");
  }
  auto path = getEnv("PATH").value_or("");
  std::stringstream ss(path);
  std::string dir;
  // Earlier folders win. With "/usr/bin::bin" only /usr/bin is tried, and an unset PATH gives no
  // turns, so the program is not found.
  while (std::getline(ss, dir, ':')) {
    // Relative and empty entries would mean the current directory: never searched.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return common::fail("exec: \"" + program + "\": executable file not found in $PATH");
}

ProcessRunner& systemRunner() {
  static PosixRunner runner;
  return runner;
}

}  // namespace tavrin::platform
