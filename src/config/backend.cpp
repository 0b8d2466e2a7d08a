#include "config/backend.h"

#include "platform/env.h"

namespace tavrin::config {
namespace {

std::string setting(const char* envName, const char* buildDefault) {
  auto v = platform::getEnv(envName);
  return v && !v->empty() ? *v : std::string(buildDefault);
}

}  // namespace

common::BackendSettings backendSettings() {
  return {setting("TAVRIN_BACKEND_URL", TAVRIN_BUILD_BACKEND_URL),
          setting("TAVRIN_BACKEND_KEY", TAVRIN_BUILD_BACKEND_KEY)};
}

std::string catalogueBaseUrl() { return setting("TAVRIN_BASE_URL", TAVRIN_BUILD_CATALOGUE_BASE_URL); }

}  // namespace tavrin::config