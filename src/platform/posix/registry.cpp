#include "platform/registry.h"

namespace tavrin::platform {

common::Result<void> setUserRegistryString(const std::string&, const std::string&, const std::string&) { return {}; }

common::Result<std::optional<std::string>> machineRegistryString(const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace tavrin::platform