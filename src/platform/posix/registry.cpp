#include "platform/registry.h"

namespace tavrin::platform {

common::Result<void> setUserRegistryString(const std::string&, const std::string&, const std::string&) { return {}; }

}  // namespace tavrin::platform