/*
 * Answers registry calls on a platform that has no registry: writes and value deletions succeed
 * without effect, and reads find nothing. Callers need no platform checks, but a value just set is
 * not there when read back.
 */
#include "platform/registry.h"

namespace tavrin::platform {

common::Result<void> setUserRegistryString(const std::string&, const std::string&, const std::string&) { return {}; }

common::Result<std::optional<std::string>> machineRegistryString(const std::string&, const std::string&) {
  return std::nullopt;
}

namespace {

// Both key calls return false because no key is ever created or removed.
class NoRegistry final : public Registry {
 public:
  common::Result<bool> createKey(const std::string&) override { return false; }
  common::Result<void> setValue(const std::string&, const std::string&, const RegistryData&) override { return {}; }
  common::Result<std::optional<RegistryData>> value(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  common::Result<std::vector<std::string>> valueNames(const std::string&) override {
    return std::vector<std::string>{};
  }
  common::Result<void> deleteValue(const std::string&, const std::string&) override { return {}; }
  common::Result<bool> deleteKeyIfEmpty(const std::string&) override { return false; }
};

}  // namespace

// One shared instance is enough, as it holds no state.
Registry& machineRegistry() {
  static NoRegistry registry;
  return registry;
}

}  // namespace tavrin::platform
