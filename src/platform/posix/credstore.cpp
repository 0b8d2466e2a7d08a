// No system credential store here: a process-wide map stands in for tests.
#include <map>

#include "common/guarded.h"
#include "platform/credstore.h"

namespace tavrin::platform {
namespace {

// Entries last as long as the process, and one lock guards them, so calls from several threads
// take turns.
class MemoryCredentialStore : public CredentialStore {
 public:
  common::Result<std::string> read(const std::string& target) override {
    // Held until return, so the secret is copied out before another thread can change or erase it.
    auto entries = entries_.lock();
    auto it = entries->find(target);
    if (it == entries->end())
      return common::fail(common::Error("credential " + target + " not found", CredentialNotFound));
    return it->second;
  }

  common::Result<void> write(const std::string& target, const std::string&, const std::string& secret) override {
    // Checked before the map is touched: a secret that is too long leaves the old one in place,
    // and one of exactly the limit is accepted.
    if (secret.size() > MaxCredentialSecret)
      return common::fail("credential " + target + ": secret of " + std::to_string(secret.size()) +
                          " bytes exceeds the limit of " + std::to_string(MaxCredentialSecret));
    (*entries_.lock())[target] = secret;
    return {};
  }

  common::Result<void> remove(const std::string& target) override {
    // erase tells whether the entry was there, so lookup and removal share one lock.
    if (entries_.lock()->erase(target) == 0)
      return common::fail(common::Error("credential " + target + " not found", CredentialNotFound));
    return {};
  }

 private:
  common::Guarded<std::map<std::string, std::string>> entries_;
};

}  // namespace

CredentialStore& systemCredentialStore() {
  static MemoryCredentialStore store;
  return store;
}

}  // namespace tavrin::platform
