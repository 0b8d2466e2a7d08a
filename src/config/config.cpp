#include "config/config.h"
#include "config/config_internal.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/env.h"
#include "platform/file.h"

namespace tavrin::config {
namespace {

using common::equalFold;

platform::Path dirPath() {
  auto appdata = platform::getEnv("APPDATA").value_or("");
  if (appdata.empty()) return platform::toPath("Tavrin");
  return platform::toPath(appdata) / "Tavrin";
}

}  // namespace

std::string Dir() { return platform::fromPath(dirPath()); }
std::string Path() { return platform::fromPath(dirPath() / "config.json"); }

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
  auto data = platform::readFile(dirPath() / "config.json");
  if (!data) {
    if (platform::isNotFound(data.error())) return Values{};
    return common::fail(data.error());
  }
  auto v = decode(*data);
  if (!v) return Values{};  // an unusable file counts as no file; the reason is not reported
  return *v;
}

common::Result<void> saveValues(const Values& v) {
  auto dir = dirPath();
  if (auto r = platform::makeDirs(dir); !r) return r;
  return platform::replaceFile(dir / "config.json", encode(v));
}

common::Result<void> Config::Save() const {
  std::lock_guard lock(mu_);
  return saveValues(values_);
}

}  // namespace tavrin::config