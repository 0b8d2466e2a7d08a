#include "platform/registry.h"

namespace platform {

common::Result<void> setUserRegistryString(const std::string&, const std::string&, const std::string&) { return {}; }

}  // namespace platform
