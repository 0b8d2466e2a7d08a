// The process's one catalogue and the package-level operations on it.
#include "config/backend.h"
#include "knownapps/knownapps.h"
#include "resources/known_apps.h"

namespace tavrin::knownapps {

Options Options::system() {
  Options o;
  o.url = catalogueUrl(config::catalogueBaseUrl());
  o.newClient = [](std::chrono::milliseconds timeout) { return platform::newHttpClient(timeout); };
  o.cachePath = diskCachePath;
  o.builtIn = resources::known_apps();
  return o;
}

Catalogue& processCatalogue() {
  // Made on first use, so the URL is fixed when the process starts the catalogue.
  static Catalogue catalogue(Options::system());
  return catalogue;
}

void Start() { processCatalogue().Start(); }
void Stop() { processCatalogue().Stop(); }
AppList List() { return processCatalogue().List(); }
void Refresh() { processCatalogue().Refresh(); }
std::set<std::string> ResolveWindowsExes(const std::vector<std::string>& ids) {
  return processCatalogue().ResolveWindowsExes(ids);
}
std::vector<std::string> ResolveDesktopProcessList(const std::vector<std::string>& ids) {
  return processCatalogue().ResolveDesktopProcessList(ids);
}

}  // namespace tavrin::knownapps