#include "focus/policies.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "common/log.h"

namespace tavrin::focus {
namespace {

const std::string Root = PoliciesRoot;
const std::string KeysRecord = std::string(RecordKey) + "\\Keys";
const std::string ValuesRecord = std::string(RecordKey) + "\\Values";

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The key paths the agent may write to or create, in lower case: a record that names another
// path is not acted on, whoever wrote it.
std::set<std::string> policyKeys() {
  std::set<std::string> keys;
  for (const auto& b : browserPolicies({})) {
    for (const auto& v : b.values) keys.insert(lower(v.key));
    keys.insert(lower(b.listKey));
  }
  return keys;
}

bool knownKey(const std::string& key, bool orAbove) {
  const std::string k = lower(key);
  for (const auto& p : policyKeys()) {
    if (p == k) return true;
    // The keys between the policies root and a policy key, which the agent may have created.
    if (orAbove && (k == lower(Root) || k.starts_with(lower(Root) + "\\")) && p.starts_with(k + "\\")) return true;
  }
  return false;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  const std::string n = lower(name);
  return std::ranges::any_of(names, [&](const std::string& x) { return lower(x) == n; });
}

// Creates the key and those above it up to the policies root, recording each one that is new.
common::Result<void> ensureKey(platform::Registry& registry, const std::string& key) {
  for (std::size_t at = Root.size();; ++at) {
    at = key.find('\\', at);
    const std::string part = key.substr(0, at);
    auto created = registry.createKey(part);
    if (!created) return common::fail(created.error());
    if (*created) {
      if (auto r = registry.setValue(KeysRecord, part, std::string()); !r) return r;
    }
    if (at == std::string::npos) return {};
  }
}

// Records the value first, so that a value written is never missing from the record.
common::Result<void> writeRecorded(platform::Registry& registry, const PolicyValue& v) {
  const std::string recordName = v.key + "\\" + v.name;
  if (auto r = registry.setValue(ValuesRecord, recordName, v.data); !r) return r;
  if (auto r = registry.setValue(v.key, v.name, v.data); !r) {
    (void)registry.deleteValue(ValuesRecord, recordName);
    return r;
  }
  return {};
}

// The lowest number above `after` that `used` does not hold: the employer's entries keep theirs
// and the list stays without gaps.
int freeNumber(const std::vector<std::string>& used, int after) {
  int number = after;
  do ++number;
  while (holds(used, std::to_string(number)));
  return number;
}

common::Result<void> writeBrowser(platform::Registry& registry, const BrowserPolicy& b, WrittenPolicies& written) {
  for (const auto& v : b.values) {
    if (auto r = ensureKey(registry, v.key); !r) return r;
    auto present = registry.valueNames(v.key);
    if (!present) return common::fail(present.error());
    // The employer's setting wins and is never touched, so there is nothing to restore: a
    // policy the employer chose is theirs to keep.
    if (holds(*present, v.name)) {
      common::Log("Browser policy " + v.key + "\\" + v.name + " already set; left as it is");
      continue;
    }
    if (auto r = writeRecorded(registry, v); !r) return r;
    written.values.push_back(v);
  }
  if (auto r = ensureKey(registry, b.listKey); !r) return r;
  auto used = registry.valueNames(b.listKey);
  if (!used) return common::fail(used.error());
  int number = 0;
  for (const auto& entry : b.entries) {
    number = freeNumber(*used, number);
    if (auto r = writeRecorded(registry, {b.listKey, std::to_string(number), entry}); !r) return r;
    written.entries.push_back({b.listKey, "", entry});
  }
  return {};
}

common::Result<void> ensureRecord(platform::Registry& registry) {
  for (const auto& key : {KeysRecord, ValuesRecord}) {
    if (auto r = registry.createKey(key); !r) return common::fail(r.error());
  }
  return {};
}

// One list's entries that are no longer in it under any number, written back at free numbers.
common::Result<std::size_t> keepEntries(platform::Registry& registry, const std::string& listKey,
                                        const std::vector<std::string>& entries) {
  auto names = registry.valueNames(listKey);
  if (!names) return common::fail(names.error());
  std::set<std::string> present;
  for (const auto& n : *names) {
    auto v = registry.value(listKey, n);
    if (!v) return common::fail(v.error());
    if (*v && std::holds_alternative<std::string>(**v)) present.insert(std::get<std::string>(**v));
  }
  std::size_t back = 0;
  int number = 0;
  for (const auto& entry : entries) {
    if (present.contains(entry)) continue;
    if (back == 0) {
      if (auto r = ensureRecord(registry); !r) return common::fail(r.error());
      if (auto r = ensureKey(registry, listKey); !r) return common::fail(r.error());
    }
    number = freeNumber(*names, number);
    if (auto r = writeRecorded(registry, {listKey, std::to_string(number), entry}); !r) return common::fail(r.error());
    names->push_back(std::to_string(number));
    present.insert(entry);
    ++back;
  }
  return back;
}

// One recorded value: removed where it still holds what was written (an employer who changed it
// keeps the change), then the record entry.
common::Result<void> removeRecorded(platform::Registry& registry, const std::string& recordName) {
  const auto cut = recordName.rfind('\\');
  if (cut != std::string::npos && knownKey(recordName.substr(0, cut), false)) {
    const std::string key = recordName.substr(0, cut);
    const std::string name = recordName.substr(cut + 1);
    auto written = registry.value(ValuesRecord, recordName);
    if (!written) return common::fail(written.error());
    auto now = registry.value(key, name);
    if (!now) return common::fail(now.error());
    if (*written && *now && **written == **now) {
      if (auto r = registry.deleteValue(key, name); !r) return r;
    }
  }
  return registry.deleteValue(ValuesRecord, recordName);
}

}  // namespace

std::vector<BrowserPolicy> browserPolicies(const std::vector<std::string>& blocked,
                                           const std::vector<std::string>& exactHosts) {
  std::vector<BrowserPolicy> out;
  // Chromium browsers: an entry "example.com" also matches every subdomain, ".example.com" only
  // that host. Each has its own switch for its built-in AI assistant (Edge's sits in the sidebar).
  struct Chromium {
    const char* browser;
    const char* key;
    const char* assistant;
    std::uint32_t off;
  };
  for (const auto& c : {Chromium{"Chrome", "Google\\Chrome", "GeminiSettings", 1},
                        Chromium{"Edge", "Microsoft\\Edge", "HubsSidebarEnabled", 0},
                        Chromium{"Brave", "BraveSoftware\\Brave", "BraveAIChatEnabled", 0}}) {
    const std::string k = Root + "\\" + c.key;
    BrowserPolicy b{c.browser,
                    {{k, "DnsOverHttpsMode", std::string("off")}, {k, c.assistant, c.off}},
                    k + "\\URLBlocklist",
                    blocked};
    for (const auto& name : exactHosts) b.entries.push_back("." + name);
    out.push_back(std::move(b));
  }
  // Firefox: match patterns, one for the name and one for its subdomains; an exact host only the first.
  const std::string firefox = Root + "\\Mozilla\\Firefox";
  BrowserPolicy f{"Firefox",
                  {{firefox + "\\DNSOverHTTPS", "Enabled", std::uint32_t{0}},
                   {firefox + "\\DNSOverHTTPS", "Locked", std::uint32_t{1}}},
                  firefox + "\\WebsiteFilter\\Block",
                  {}};
  for (const auto& name : blocked) {
    f.entries.push_back("*://" + name + "/*");
    f.entries.push_back("*://*." + name + "/*");
  }
  for (const auto& name : exactHosts) f.entries.push_back("*://" + name + "/*");
  out.push_back(std::move(f));
  return out;
}

common::Result<void> WriteBrowserPolicies(platform::Registry& registry, const std::vector<std::string>& blocked,
                                          const std::vector<std::string>& exactHosts, WrittenPolicies* written) {
  std::optional<common::Error> first;
  if (auto r = ensureRecord(registry); !r) return r;
  WrittenPolicies local;
  for (const auto& b : browserPolicies(blocked, exactHosts)) {
    if (auto r = writeBrowser(registry, b, written ? *written : local); !r && !first)
      first = common::Error::wrap(b.browser + ": ", r.error());
  }
  if (first) return common::fail(*first);
  return {};
}

common::Result<std::size_t> KeepBrowserPolicies(platform::Registry& registry, const WrittenPolicies& written) {
  std::optional<common::Error> first;
  std::size_t back = 0;
  for (const auto& v : written.values) {
    auto now = registry.value(v.key, v.name);
    if (!now) {
      if (!first) first = now.error();
      continue;
    }
    if (*now && **now == v.data) continue;
    auto r = ensureRecord(registry);
    if (r) r = ensureKey(registry, v.key);
    if (r) r = writeRecorded(registry, v);
    if (!r) {
      if (!first) first = r.error();
      continue;
    }
    ++back;
  }
  // The entries by list, in the order written.
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  for (const auto& e : written.entries) {
    if (lists.empty() || lists.back().first != e.key) lists.emplace_back(e.key, std::vector<std::string>{});
    lists.back().second.push_back(std::get<std::string>(e.data));
  }
  for (const auto& [key, entries] : lists) {
    auto r = keepEntries(registry, key, entries);
    if (!r) {
      if (!first) first = r.error();
      continue;
    }
    back += *r;
  }
  if (first) return common::fail(*first);
  return back;
}

common::Result<void> RemoveBrowserPolicies(platform::Registry& registry) {
  std::optional<common::Error> first;
  auto keep = [&](common::Result<void> r) {
    if (!r && !first) first = r.error();
  };
  auto values = registry.valueNames(ValuesRecord);
  if (!values) return common::fail(values.error());
  for (const auto& recordName : *values) keep(removeRecorded(registry, recordName));
  // A created key that still holds one of the agent's values must stay recorded.
  if (first) return common::fail(*first);

  auto keys = registry.valueNames(KeysRecord);
  if (!keys) return common::fail(keys.error());
  // Deepest first, so that a created parent is empty once its created children are gone.
  std::ranges::sort(*keys, [](const std::string& a, const std::string& b) {
    return std::ranges::count(a, '\\') > std::ranges::count(b, '\\');
  });
  for (const auto& key : *keys) {
    // A key the employer has put values or keys into meanwhile stays, and leaves the record.
    if (knownKey(key, true)) {
      if (auto r = registry.deleteKeyIfEmpty(key); !r) {
        keep(common::fail(r.error()));
        continue;
      }
    }
    keep(registry.deleteValue(KeysRecord, key));
  }
  if (first) return common::fail(*first);
  for (const auto& key : {ValuesRecord, KeysRecord, std::string(RecordKey)}) {
    if (auto r = registry.deleteKeyIfEmpty(key); !r) return common::fail(r.error());
  }
  return {};
}

}  // namespace tavrin::focus
