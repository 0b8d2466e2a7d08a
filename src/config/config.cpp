#include "config/config.h"
#include "config/config_internal.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/datafolder.h"
#include "platform/file.h"

namespace tavrin::config {
namespace {

using common::equalFold;

constexpr std::string_view FileName = "config.json";

}  // namespace

std::string Dir() {
  auto dir = platform::dataFolderPath(platform::DataKind::Roaming);
  return dir ? platform::fromPath(*dir) : std::string();
}

std::string Path() {
  auto dir = platform::dataFolderPath(platform::DataKind::Roaming);
  return dir ? platform::fromPath(*dir / FileName) : std::string();
}

std::string encode(const Values& v) {
  nlohmann::ordered_json j;
  j["employee_id"] = v.EmployeeID;
  j["business_id"] = v.BusinessID;
  j["email"] = v.Email;
  j["auto_start"] = v.AutoStart;
  std::string raw = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // These three only occur inside texts, so replacing them keeps the JSON valid.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

common::Result<Values> decode(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(e.what());
  }
  Values v{.AutoStart = false};  // decoding starts from an empty record
  if (j.is_null()) return v;
  if (!j.is_object()) return common::fail("cannot decode " + std::string(j.type_name()) + " into the settings record");
  // Members in document order, keys matched without regard to case; a later member wins.
  for (auto& [key, value] : j.items()) {
    std::string* text = nullptr;
    if (equalFold(key, "employee_id"))
      text = &v.EmployeeID;
    else if (equalFold(key, "business_id"))
      text = &v.BusinessID;
    else if (equalFold(key, "email"))
      text = &v.Email;
    else if (!equalFold(key, "auto_start"))
      continue;
    if (value.is_null()) continue;  // null leaves the field as it is
    if (text) {
      if (!value.is_string()) return common::fail("wrong type for " + key);
      *text = value.get<std::string>();
    } else {
      if (!value.is_boolean()) return common::fail("wrong type for " + key);
      v.AutoStart = value.get<bool>();
    }
  }
  return v;
}

common::Result<Values> Load() {
  // Nothing is read from a linked folder either: the agent then runs without the file.
  auto dir = platform::DataFolder::open(platform::DataKind::Roaming, false);
  if (!dir) {
    if (platform::isNotFound(dir.error()) || platform::isLinkedFolder(dir.error())) return Values{};
    return common::fail(dir.error());
  }
  auto data = platform::readFile(dir->path() / FileName);
  if (!data) {
    if (platform::isNotFound(data.error())) return Values{};
    return common::fail(data.error());
  }
  auto v = decode(*data);
  if (!v) return Values{};  // an unusable file counts as no file; the reason is not reported
  return *v;
}

common::Result<void> saveValues(const Values& v) {
  // Checked at each save, and held while it writes: the folder may have become a link since the
  // last one.
  auto dir = platform::DataFolder::open(platform::DataKind::Roaming, true);
  if (!dir) return common::fail(dir.error());
  return platform::replaceFile(dir->path() / FileName, encode(v));
}

void removeLeftovers() {
  if (auto dir = platform::DataFolder::open(platform::DataKind::Roaming, false))
    platform::removeLeftoverTemporaries(dir->path() / FileName);
}

common::Result<void> Config::Save() const { return saveValues(*values_.lock()); }

}  // namespace tavrin::config