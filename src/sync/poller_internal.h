#pragma once
// What the poller shows its own tests only.
#include "sync/poller.h"

namespace tavrin::sync {

struct PollerInternals {
  // One check on the calling task, for tests that step the poller by hand.
  static void check(Poller& poller) { poller.check(); }
};

}  // namespace tavrin::sync
