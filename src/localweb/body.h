#pragma once
// What a loopback page posts: a JSON object whose string members the route reads into a record of
// its own. Other members are ignored and a missing (or null) one reads as empty text.
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localweb/server.h"

namespace tavrin::localweb {

// A member's name and the text it is read into.
using PostedField = std::pair<std::string_view, std::string*>;

// The refusal of a request that is not such a post: 405 "method not allowed" for another method
// than POST, 400 "bad request" for a body that is not a JSON object or a member that is not text.
// None when every field was read.
std::optional<ServerResponse> readFields(const ServerRequest& req, std::span<const PostedField> fields);

// The posted record, or the refusal to answer with.
template <class T>
std::expected<T, ServerResponse> readPost(const ServerRequest& req,
                                          std::initializer_list<std::pair<std::string_view, std::string T::*>> fields) {
  T out{};
  std::vector<PostedField> into;
  into.reserve(fields.size());
  for (const auto& [name, member] : fields) into.emplace_back(name, &(out.*member));
  if (auto refused = readFields(req, into)) return std::unexpected(std::move(*refused));
  return out;
}

}  // namespace tavrin::localweb
