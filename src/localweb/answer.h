#pragma once
// The answers of the loopback pages' routes: plain-text refusals ("bad request", "method not
// allowed", ...) and one line of JSON, each followed by a line feed.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "localweb/server.h"

namespace tavrin::localweb {

inline ServerResponse plainText(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

// Text that is not UTF-8 (from the backend, say) is replaced rather than thrown on.
inline std::string dumpLine(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// One line of JSON, without a content type.
inline ServerResponse jsonLine(int status, const nlohmann::ordered_json& obj) { return {status, "", dumpLine(obj)}; }

}  // namespace tavrin::localweb