#pragma once
// The guard of the agent's loopback pages: every route admits only requests that carry the
// flow's one-time token as the query parameter "t"; JSON routes also refuse requests that a
// page of another origin sends.
#include <functional>
#include <span>
#include <string>

#include "common/error.h"
#include "localweb/server.h"

namespace tavrin::localweb {

// 32 lower-case hexadecimal characters from 16 bytes of the OS's secure random source.
// Does not return when that source fails: the process stops with
// "localweb: OS RNG unavailable: " and the system's error.
std::string NewToken();

// "http://127.0.0.1:" + port: what a browser sends as Origin for pages of that server.
std::string Origin(const std::string& port);

// Wraps `handler` in the check; an empty origin switches the Origin check off (page routes).
RouteHandler Require(std::string token, std::string origin, RouteHandler handler);

// The refusal of a request that fails the check.
ServerResponse forbidden();

}  // namespace tavrin::localweb