// One monitor pass when none of the listed programs runs: process starts and CPU time per pass.
// POSIX: taskkill is the stand-in answering 128. Windows (under Wine): the system's taskkill.
// Usage: monitor_bench [passes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "counting_runner.h"
#include "focus/browser.h"
#include "platform/env.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/scoped.h"
#else
#include <sys/resource.h>
#endif

using namespace tavrin;

namespace {

struct Cpu {
  double selfMs = 0, childrenMs = 0;
  long childProcesses = -1;  // as the system counted them, where it can
};

#ifdef _WIN32
platform::win::ScopedHandle job;

double ms(const FILETIME& f) { return (static_cast<double>(f.dwHighDateTime) * 4294967296.0 + f.dwLowDateTime) / 1e4; }
double ms(LARGE_INTEGER v) { return static_cast<double>(v.QuadPart) / 1e4; }

void setUp() {
  // Children inherit the job, whose accounting keeps the CPU time of ended processes.
  job.reset(CreateJobObjectW(nullptr, nullptr));
  if (job && !AssignProcessToJobObject(job.get(), GetCurrentProcess())) job.reset();
}

Cpu cpuNow() {
  Cpu c;
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  c.selfMs = ms(kernel) + ms(user);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (job && QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    c.childrenMs = ms(info.TotalKernelTime) + ms(info.TotalUserTime) - c.selfMs;
    c.childProcesses = static_cast<long>(info.TotalProcesses) - 1;
  }
  return c;
}
#else
double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

void setUp() {
  platform::setEnv("PATH", testsupport::standinDir() + ":" + platform::getEnv("PATH").value_or(""));
  platform::setEnv("STANDIN_EXIT_TASKKILL", "128");
  platform::setEnv("STANDIN_LOG", std::nullopt);
}

Cpu cpuNow() {
  Cpu c;
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  c.selfMs = ms(self.ru_utime) + ms(self.ru_stime);
  c.childrenMs = ms(children.ru_utime) + ms(children.ru_stime);
  return c;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  if (passes < 1) passes = 1;
  setUp();
  focustest::CountingRunner runner;
  std::set<std::string> notified;
  focus::killAndNotify({}, notified, {}, runner);  // warm-up: file caches, first starts

  long startsBefore = runner.starts();
  Cpu before = cpuNow();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) focus::killAndNotify({}, notified, {}, runner);
  auto wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  Cpu after = cpuNow();

  std::printf("passes measured:            %d\n", passes);
  std::printf("process starts per pass:    %.1f\n", static_cast<double>(runner.starts() - startsBefore) / passes);
  if (after.childProcesses >= 0)
    std::printf("  (system count per pass:   %.1f)\n",
                static_cast<double>(after.childProcesses - before.childProcesses) / passes);
  std::printf("wall time per pass:         %.1f ms\n", wallMs / passes);
  std::printf("agent CPU per pass:         %.2f ms\n", (after.selfMs - before.selfMs) / passes);
  double childrenMs = (after.childrenMs - before.childrenMs) / passes;
  if (childrenMs > 0)
    std::printf("child processes' CPU/pass:  %.2f ms\n", childrenMs);
  else  // Wine keeps no job accounting: measure from outside (see the report of this tool)
    std::printf("child processes' CPU/pass:  not accounted by this system\n");
  std::printf("closed and reported:        %zu\n", notified.size());
  return 0;
}
