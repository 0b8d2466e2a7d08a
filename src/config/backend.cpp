#include "config/backend.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/log.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace tavrin::config {
namespace {

struct Setting {
  const char* envName;
  const char* valueName;
  bool (*sound)(const std::string&);
  const char* fault;  // what is wrong with an unsound value, for the warning
  bool showValue;     // URLs are shown in the warning; keys are not
};

constexpr Setting BackendUrl{"TAVRIN_BACKEND_URL", BackendUrlValue, isBaseUrl,
                             "is not an http or https URL without a trailing slash", true};
constexpr Setting BackendKey{"TAVRIN_BACKEND_KEY", BackendKeyValue, isApiKey,
                             "is empty or holds blanks or control characters", false};
constexpr Setting CatalogueUrl{"TAVRIN_BASE_URL", CatalogueUrlValue, isBaseUrl,
                               "is not an http or https URL without a trailing slash", true};

// `seen` names the bad value itself, which a warning about a key does not show.
void warnOnce(const SettingSources& sources, const std::string& seen, const std::string& text) {
  if (!sources.warned || sources.warned->first(seen)) common::Log(text);
}

std::string unsound(const Setting& s, const std::string& where, const std::string& value) {
  return "Warning: ignoring " + where + ", which " + s.fault +
         (s.showValue ? ": " + common::quote(value) : std::string());
}

// True when the installer wrote its Version or any of the settings (or one cannot be read): the
// machine is an installation, whose settings are the employer's and the build's.
bool isInstallation(const SettingSources& sources) {
  if (!sources.installed) return false;
  return std::ranges::any_of(std::array{VersionValue, BackendUrlValue, BackendKeyValue, CatalogueUrlValue},
                             [&](const char* name) {
                               auto v = sources.installed(name);
                               return !v || v->has_value();
                             });
}

// The installed value when sound, else (only where nothing is installed: a development machine)
// the environment variable as it is (nothing trimmed, nothing checked), else the build default.
// An unsound installed value is never used in part. The environment is the employee's: on an
// installation it changes nothing.
std::string pick(const SettingSources& sources, const Setting& s, const std::string& buildDefault) {
  if (sources.installed) {
    const std::string where = std::string("HKLM\\") + InstallKey + "\\" + s.valueName;
    auto v = sources.installed(s.valueName);
    if (!v) {
      const std::string text = "Warning: failed to read " + where + ": " + v.error().message();
      warnOnce(sources, text, text);
    } else if (*v) {
      if (s.sound(**v)) return **v;
      warnOnce(sources, where + "=" + **v, unsound(s, where, **v));
    }
  }
  // An empty variable counts as unset.
  if (!isInstallation(sources))
    if (auto v = sources.env ? sources.env(s.envName) : std::nullopt; v && !v->empty()) return *v;
  return buildDefault;
}

bool startsWithNoCase(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char p, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == p;
         });
}

}  // namespace

bool WarnedOnce::first(const std::string& text) { return seen_.lock()->insert(text).second; }

bool isBaseUrl(const std::string& url) {
  size_t hostAt = 0;
  if (startsWithNoCase(url, "https://")) {
    hostAt = 8;
  } else if (startsWithNoCase(url, "http://")) {
    hostAt = 7;
  } else {
    return false;
  }
  if (url.size() == hostAt || url[hostAt] == '/' || url.back() == '/') return false;
  return std::ranges::none_of(url, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '?' || c == '#';
  });
}

bool isApiKey(const std::string& key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) { return c > 0x20 && c < 0x7F; });
}

SettingSources SettingSources::system() {
  static const auto processWarned = std::make_shared<WarnedOnce>();
  return SettingSources{
      .env = [](const std::string& name) { return platform::getEnv(name); },
      .installed = [](const std::string& name) { return platform::machineRegistryString(InstallKey, name); },
      .buildBackend = {TAVRIN_BUILD_BACKEND_URL, TAVRIN_BUILD_BACKEND_KEY},
      .buildCatalogueBaseUrl = TAVRIN_BUILD_CATALOGUE_BASE_URL,
      .warned = processWarned,
  };
}

common::BackendSettings backendSettings(const SettingSources& sources) {
  return {pick(sources, BackendUrl, sources.buildBackend.baseUrl),
          pick(sources, BackendKey, sources.buildBackend.apiKey)};
}

std::string catalogueBaseUrl(const SettingSources& sources) {
  return pick(sources, CatalogueUrl, sources.buildCatalogueBaseUrl);
}

common::BackendSettings backendSettings() { return backendSettings(SettingSources::system()); }

std::string catalogueBaseUrl() { return catalogueBaseUrl(SettingSources::system()); }

}  // namespace tavrin::config
