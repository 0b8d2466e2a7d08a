// Decoding the catalogue document. The same document feeds the mobile clients, so members this
// agent does not read are skipped whatever they hold.
#include <nlohmann/json.hpp>

#include "knownapps/knownapps.h"
#include "common/text.h"

namespace knownapps {
namespace {

// Document order matters when two keys differ only in case: the later one wins.
using json = nlohmann::ordered_json;

bool sameKey(std::string_view a, std::string_view b) { return common::equalFold(a, b); }

// Each reader accepts its type or null (left empty) and refuses anything else.
bool readText(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool readFlag(const json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readTexts(const json& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    std::string s;
    if (!readText(item, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// Calls `member(key, value)` for each member of an object; null is an object without members.
template <class F>
bool readObject(const json& v, F member) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!member(std::string_view(it.key()), it.value())) return false;
  return true;
}

// {"<outer>": {"<inner>": [texts]}} for one platform.
bool readPlatformList(const json& v, std::string_view inner, std::vector<std::string>& out) {
  return readObject(v, [&](std::string_view key, const json& value) {
    return !sameKey(key, inner) || readTexts(value, out);
  });
}

bool readPlatforms(const json& v, appRecord& app) {
  return readObject(v, [&](std::string_view key, const json& value) {
    if (sameKey(key, "windows")) return readPlatformList(value, "exes", app.WindowsExes);
    if (sameKey(key, "macos")) return readPlatformList(value, "bundleIds", app.MacBundles);
    if (sameKey(key, "web")) return readPlatformList(value, "domains", app.Domains);
    return true;
  });
}

bool readApp(const json& v, appRecord& app) {
  return readObject(v, [&](std::string_view key, const json& value) {
    if (sameKey(key, "id")) return readText(value, app.ID);
    if (sameKey(key, "name")) return readText(value, app.Name);
    if (sameKey(key, "category")) return readText(value, app.Category);
    if (sameKey(key, "aiTool")) return readFlag(value, app.AITool);
    if (sameKey(key, "platforms")) return readPlatforms(value, app);
    return true;
  });
}

bool readApps(const json& v, std::vector<appRecord>& out) {
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    appRecord app;
    if (!readApp(item, app)) return false;
    out.push_back(std::move(app));
  }
  return true;
}

}  // namespace

std::optional<knownAppsFile> parse(std::string_view bytes) {
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  knownAppsFile file;
  bool ok = readObject(doc, [&](std::string_view key, const json& value) {
    if (sameKey(key, "version")) return readText(value, file.Version);
    if (sameKey(key, "apps")) return readApps(value, file.Apps);
    return true;
  });
  if (!ok) return std::nullopt;
  return file;
}

}  // namespace knownapps
