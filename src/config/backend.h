#pragma once
// Settings of the installation: where the hosted backend and the app catalogue live, and the
// backend's public API key. Each setting comes from the first of: the value that the installer
// wrote below HKLM\Software\Tavrin (BackendUrl, BackendKey, CatalogueUrl) when sound; where
// nothing is installed (a development machine: the key holds no Version, which the installer
// writes at every install, and none of the three), the environment variables TAVRIN_BACKEND_URL,
// TAVRIN_BACKEND_KEY and TAVRIN_BASE_URL when set and not empty (as they are); and the build-time
// defaults (CMake cache variables TAVRIN_BACKEND_URL, TAVRIN_BACKEND_KEY,
// TAVRIN_CATALOGUE_BASE_URL). The environment is the employee's, so it never beats the employer's
// installation, even one made without properties.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/backend.h"
#include "common/error.h"
#include "common/guarded.h"

namespace tavrin::config {

// Where the installer writes its values, below HKEY_LOCAL_MACHINE.
inline constexpr const char* InstallKey = "Software\\Tavrin";
inline constexpr const char* BackendUrlValue = "BackendUrl";
inline constexpr const char* BackendKeyValue = "BackendKey";
inline constexpr const char* CatalogueUrlValue = "CatalogueUrl";
// The product version, written at every install: its presence alone marks an installation.
inline constexpr const char* VersionValue = "Version";

// The bad values already warned about, so that each is reported once however often it is read.
class WarnedOnce {
 public:
  // True the first time for a text.
  bool first(const std::string& text);

 private:
  common::Guarded<std::set<std::string>> seen_;
};

// The sources of the settings, in order of precedence; tests hand in their own.
struct SettingSources {
  std::function<std::optional<std::string>(const std::string& name)> env;
  // A value below HKLM\Software\Tavrin: nothing when absent, an error when unreadable.
  std::function<common::Result<std::optional<std::string>>(const std::string& name)> installed;
  common::BackendSettings buildBackend;
  std::string buildCatalogueBaseUrl;
  std::shared_ptr<WarnedOnce> warned = std::make_shared<WarnedOnce>();

  // The process environment, the machine's registry and the build defaults; one warning memory
  // for the whole process.
  static SettingSources system();
};

// An http or https URL with a host, without a trailing slash, query or fragment: what a base
// that paths are appended to must be.
bool isBaseUrl(const std::string& url);
// A non-empty key of visible ASCII characters (it is sent as a header value).
bool isApiKey(const std::string& key);

common::BackendSettings backendSettings(const SettingSources& sources);
std::string catalogueBaseUrl(const SettingSources& sources);

// Read on every call from SettingSources::system(), so a test may change the environment between calls.
common::BackendSettings backendSettings();

// The base URL of the catalogue document.
std::string catalogueBaseUrl();

}  // namespace tavrin::config
