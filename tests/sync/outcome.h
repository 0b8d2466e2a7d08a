#pragma once
#include <string>

#include "common/error.h"

namespace tavrin::synctest {

// "ok" or "error: <message>", so that tables can hold every operation's outcome.
template <class T>
std::string outcome(const common::Result<T>& r) {
  return r ? std::string("ok") : "error: " + r.error().message();
}

}  // namespace tavrin::synctest