#pragma once
// Settings of the installation: where the hosted backend and the app catalogue live, and the
// backend's public API key. Build-time defaults (CMake cache variables TAVRIN_BACKEND_URL,
// TAVRIN_BACKEND_KEY, TAVRIN_CATALOGUE_BASE_URL), overridden at run time by the environment
// variables of the same names (TAVRIN_BASE_URL for the catalogue), for development and tests.
#include <string>

#include "common/backend.h"

namespace tavrin::config {

// Read on every call, so a test may change the environment between calls.
common::BackendSettings backendSettings();

// The base URL of the catalogue document: TAVRIN_BASE_URL, else the build setting.
std::string catalogueBaseUrl();

}  // namespace tavrin::config
