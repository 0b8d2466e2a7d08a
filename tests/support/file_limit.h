#pragma once
// Cutting file writes short, for a forked child (POSIX only): past `bytes` a write either fails
// with EFBIG, as on a full disk, or, with `endProcess`, the process ends on the spot, as after a
// crash or a forced end.
#include <signal.h>
#include <sys/resource.h>

namespace tavrin::testsupport {

inline void limitFileWrites(rlim_t bytes, bool endProcess) {
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = bytes;  // the hard limit stays, so liftFileWriteLimit can undo this
  ::setrlimit(RLIMIT_FSIZE, &lim);
  // SIGXFSZ's own default would dump core; SIGKILL is what a forced end looks like.
  ::signal(SIGXFSZ, endProcess ? +[](int) { ::raise(SIGKILL); } : SIG_IGN);
}

// Before the child reports: the test framework collects its output in a file.
inline void liftFileWriteLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

}  // namespace tavrin::testsupport