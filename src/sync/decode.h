#pragma once
// Reading backend answers: rows decoded leniently for missing or null keys (empty text, false,
// absent, empty list) and strictly for a value of the wrong type, which fails the whole answer.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "platform/http_client.h"

namespace tavrin::sync::decode {

using nlohmann::json;

struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline const json* member(const json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() || it->is_null() ? nullptr : &*it;
}

inline std::string text(const json& row, const char* key) {
  const json* v = member(row, key);
  return v ? v->get<std::string>() : std::string();
}

inline std::optional<std::string> optionalText(const json& row, const char* key) {
  const json* v = member(row, key);
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

inline bool flag(const json& row, const char* key) {
  const json* v = member(row, key);
  return v ? v->get<bool>() : false;
}

inline std::vector<std::string> texts(const json& row, const char* key) {
  const json* v = member(row, key);
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) throw TypeError("json: \"" + std::string(key) + "\" must be a list, but is " + v->type_name());
  for (const auto& item : *v) out.push_back(item.is_null() ? std::string() : item.get<std::string>());
  return out;
}

// The body as a JSON list of rows (null reads as an empty list), each turned into a Row by `read`.
template <class Read>
auto rows(const std::string& body, Read read) -> common::Result<std::vector<decltype(read(json()))>> {
  using Row = decltype(read(json()));
  try {
    json doc = json::parse(body);
    std::vector<Row> out;
    if (doc.is_null()) return out;
    if (!doc.is_array()) throw TypeError(std::string("json: cannot read ") + doc.type_name() + " as a list of rows");
    for (const auto& item : doc) {
      if (!item.is_object() && !item.is_null())
        throw TypeError(std::string("json: cannot read ") + item.type_name() + " as a row");
      out.push_back(read(item.is_null() ? json::object() : item));
    }
    return out;
  } catch (const json::exception& e) {
    return common::fail(e.what());
  } catch (const TypeError& e) {
    return common::fail(e.what());
  }
}

// "<what> failed (<status>): <body>". A body that could not be read whole contributes what was read.
inline common::Error statusError(const char* what, const platform::HttpResponse& r) {
  return common::Error(std::string(what) + " failed (" + std::to_string(r.status) + "): " + r.body,
                       common::errc::refused);
}

// For an operation that decodes the body: the HTTP client's error when the body could not be
// read whole (passed on unchanged, as the decoder would pass on a failed read).
inline common::Result<void> wholeBody(const platform::HttpResponse& r) {
  if (r.bodyError) return common::fail(*r.bodyError);
  return {};
}

// The rows of a 200 answer; the exchange's own error, statusError for any other status, or
// the body's read error.
template <class Read>
auto okRows(const common::Result<platform::HttpResponse>& r, const char* what, Read read)
    -> decltype(rows(std::string(), read)) {
  if (!r) return common::fail(r.error());
  if (r->status != 200) return common::fail(statusError(what, *r));
  if (auto whole = wholeBody(*r); !whole) return common::fail(whole.error());
  return rows(r->body, read);
}

// The first row of a 200 answer, or nothing when the answer holds no row.
template <class Read>
auto firstRow(const common::Result<platform::HttpResponse>& r, const char* what, Read read)
    -> common::Result<std::optional<decltype(read(json()))>> {
  auto all = okRows(r, what, read);
  if (!all) return common::fail(all.error());
  if (all->empty()) return std::nullopt;
  return std::move(all->front());
}

}  // namespace tavrin::sync::decode
