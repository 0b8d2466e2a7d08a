#pragma once
// The machine's registry in memory, for tests of what is written there: keys and value names
// without regard to case, as Windows compares them, and writes below a chosen key refused.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "platform/registry.h"

namespace tavrin::testsupport {

class MemoryRegistry : public platform::Registry {
 public:
  common::Result<bool> createKey(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (refused(key)) return common::fail(denied("create registry key " + key));
    bool created = false;
    // The keys above it come into being as well, as with RegCreateKeyEx.
    for (std::size_t at = 0;; ++at) {
      at = key.find('\\', at);
      std::string part = key.substr(0, at);
      created = keys_.insert(fold(part)).second;
      if (at == std::string::npos) return created;
    }
  }

  common::Result<void> setValue(const std::string& key, const std::string& name,
                                const platform::RegistryData& data) override {
    std::lock_guard lock(mu_);
    if (refused(key)) return common::fail(denied("set registry value " + key + "\\" + name));
    if (!keys_.contains(fold(key))) return common::fail(common::Error("no key " + key, missing()));
    values_[{fold(key), fold(name)}] = {name, data};
    return {};
  }

  common::Result<std::optional<platform::RegistryData>> value(const std::string& key,
                                                              const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find({fold(key), fold(name)});
    if (it == values_.end()) return std::nullopt;
    return it->second.data;
  }

  common::Result<std::vector<std::string>> valueNames(const std::string& key) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [where, v] : values_)
      if (where.first == fold(key)) names.push_back(v.name);
    return names;
  }

  common::Result<void> deleteValue(const std::string& key, const std::string& name) override {
    std::lock_guard lock(mu_);
    if (refused(key)) return common::fail(denied("delete registry value " + key + "\\" + name));
    values_.erase({fold(key), fold(name)});
    return {};
  }

  common::Result<bool> deleteKeyIfEmpty(const std::string& key) override {
    std::lock_guard lock(mu_);
    const std::string k = fold(key);
    if (!keys_.contains(k)) return false;
    for (const auto& [where, v] : values_)
      if (where.first == k) return false;
    for (const auto& other : keys_)
      if (other.size() > k.size() && other.starts_with(k + "\\")) return false;
    if (refused(key)) return common::fail(denied("delete registry key " + key));
    keys_.erase(k);
    return true;
  }

  // Test-side views and changes.
  bool hasKey(const std::string& key) const {
    std::lock_guard lock(mu_);
    return keys_.contains(fold(key));
  }
  // Every key, in lower case.
  std::set<std::string> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }
  // Every value as "key\name=data" (a number in decimal), keys in lower case; in a fixed order.
  std::set<std::string> dump() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [where, v] : values_) {
      std::string data = std::holds_alternative<std::string>(v.data) ? std::get<std::string>(v.data)
                                                                     : std::to_string(std::get<std::uint32_t>(v.data));
      out.insert(where.first + "\\" + v.name + "=" + data);
    }
    return out;
  }
  // Writes below this key (and the key itself) are refused with ERROR_ACCESS_DENIED; "" allows all.
  void refuseBelow(const std::string& key) {
    std::lock_guard lock(mu_);
    refused_ = fold(key);
  }

 private:
  struct Value {
    std::string name;
    platform::RegistryData data;
  };

  static std::string fold(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }
  bool refused(const std::string& key) const {
    const std::string k = fold(key);
    return !refused_.empty() && (k == refused_ || k.starts_with(refused_ + "\\"));
  }
  // The Win32 numbers the real registry would give.
  static common::Error denied(const std::string& what) {
    return common::Error(what + ": access denied", std::error_code(5, std::system_category()));
  }
  static std::error_code missing() { return std::error_code(2, std::system_category()); }

  mutable std::mutex mu_;  // guards the fields below
  std::set<std::string> keys_;
  std::map<std::pair<std::string, std::string>, Value> values_;
  std::string refused_;
};

}  // namespace tavrin::testsupport
