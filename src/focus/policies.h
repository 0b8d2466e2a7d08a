#pragma once
// Browser policies while a mode is active: the blocked names as each browser's URL block list,
// the social and AI names with their subdomains, the search engines as exact hosts only (so that
// mail, documents and sign-in under the same domain stay open); DNS over HTTPS turned off, so
// that the browser asks the system's resolver (and so the hosts file); and the browsers' own AI
// assistants turned off. What the agent writes is recorded below RecordKey and only that is
// removed again: the employer's own policy values stay as they are.
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/registry.h"

namespace tavrin::focus {

inline constexpr const char* PoliciesRoot = "SOFTWARE\\Policies";
// Below it, "Keys" names the keys the agent created (value names are the key paths) and
// "Values" the values it wrote (value names "<key>\<name>", data as written).
inline constexpr const char* RecordKey = "Software\\Tavrin\\BrowserPolicies";

struct PolicyValue {
  std::string key;  // below HKEY_LOCAL_MACHINE
  std::string name;
  platform::RegistryData data;
};

// One browser's policies for the blocked names: fixed values, and a list key that receives one
// numbered REG_SZ value per entry.
struct BrowserPolicy {
  std::string browser;
  std::vector<PolicyValue> values;
  std::string listKey;
  std::vector<std::string> entries;
};

// Chrome, Edge, Brave and Firefox, in that order. `blocked` names are blocked with every name
// under them, `exactHosts` only as they are.
std::vector<BrowserPolicy> browserPolicies(const std::vector<std::string>& blocked,
                                           const std::vector<std::string>& exactHosts = {});

// What one write put in place and recorded: fixed values, and list entries (`name` empty, as
// their number may change).
struct WrittenPolicies {
  std::vector<PolicyValue> values;
  std::vector<PolicyValue> entries;
};

// Writes every browser's policies into free places: a value the employer set is left as it is,
// list entries take the lowest numbers the list does not use. Tries every browser and returns
// the first failure; what was written is recorded either way, and added to `written`.
common::Result<void> WriteBrowserPolicies(platform::Registry& registry, const std::vector<std::string>& blocked,
                                          const std::vector<std::string>& exactHosts = {},
                                          WrittenPolicies* written = nullptr);

// Puts back what `written` holds where it went missing (a fixed value, or a list entry under any
// number) or was changed (a fixed value), recording it again; the employer's own values were
// never in it. How many were put back; tries all and returns the first failure.
common::Result<std::size_t> KeepBrowserPolicies(platform::Registry& registry, const WrittenPolicies& written);

// Removes the recorded values that still hold what was written, then the recorded keys that are
// left empty, then the record. Also clears what an earlier run left. A recorded entry that could
// not be removed stays recorded for the next time; returns the first failure.
common::Result<void> RemoveBrowserPolicies(platform::Registry& registry);

}  // namespace tavrin::focus
