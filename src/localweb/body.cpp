/*
 * Parses a posted JSON object and copies the requested string members out through the caller's
 * pointers, stopping with a refusal at the first member that does not fit.
 */
#include "localweb/body.h"

#include <nlohmann/json.hpp>

#include "localweb/answer.h"

namespace tavrin::localweb {

std::optional<ServerResponse> readFields(const ServerRequest& req, std::span<const PostedField> fields) {
  if (req.method != "POST") return plainText(405, "method not allowed");
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return plainText(400, "bad request");
  for (const auto& [name, into] : fields) {
    auto it = j.find(name);
    // The target keeps its old value; readPost passes a value-initialized record, so there it
    // stays empty.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return plainText(400, "bad request");
    *into = it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace tavrin::localweb
