// Under Wine, in a prefix of its own: the browser policies written into and removed from the
// real registry, around values an employer set there before.
#include <gtest/gtest.h>

#include <algorithm>

#include "focus/policies.h"
#include "platform/registry.h"

using namespace tavrin;

namespace {

// Drives the browser policy functions against the machine's registry and checks what they leave
// there. The first test seeds values as if set by an employer, writes the policies, damages three
// of them, has them repaired and finally removes them, checking the registry after each stage. The
// record filled in by the write is what the later repair works from. The second test pins down how
// the registry wrapper reports absent keys and values, which the helpers here rely on. The
// registry outlives a test, so what one run leaves behind is seen by the next.
const std::string ChromeList = "SOFTWARE\\Policies\\Google\\Chrome\\URLBlocklist";
const std::string Edge = "SOFTWARE\\Policies\\Microsoft\\Edge";
const std::string Firefox = "SOFTWARE\\Policies\\Mozilla\\Firefox";

// An absent value and a failed read both come back as nullopt, but the failed read also fails the
// test.
std::optional<platform::RegistryData> read(const std::string& key, const std::string& name) {
  auto v = platform::machineRegistry().value(key, name);
  EXPECT_TRUE(v) << key << "\\" << name << ": " << v.error().message();
  return v ? *v : std::nullopt;
}

std::vector<std::string> names(const std::string& key) {
  auto n = platform::machineRegistry().valueNames(key);
  EXPECT_TRUE(n) << key << ": " << n.error().message();
  auto out = n.value_or(std::vector<std::string>{});
  // Sorted as text, so the expected lists don't depend on the order of enumeration; "10" would
  // come before "2".
  std::ranges::sort(out);
  return out;
}

// The employer's values, set again for each run of the test and taken away at its end.
struct EmployerValues {
  EmployerValues() {
    auto& r = platform::machineRegistry();
    // Clears policies left by a run that stopped early, so that numbering starts after the
    // employer's "1" alone.
    EXPECT_TRUE(focus::RemoveBrowserPolicies(r));
    for (const auto& [key, name, data] : values) {
      EXPECT_TRUE(r.createKey(key));
      EXPECT_TRUE(r.setValue(key, name, data));
    }
  }
  // Runs after a failed ASSERT too, and takes away only the values, not their keys.
  ~EmployerValues() {
    for (const auto& [key, name, data] : values) (void)platform::machineRegistry().deleteValue(key, name);
  }
  const std::vector<std::tuple<std::string, std::string, platform::RegistryData>> values{
      {ChromeList, "1", std::string("employer.example")},
      {Edge, "DnsOverHttpsMode", std::string("automatic")},
  };
};

TEST(WinePolicies, WrittenIntoTheRegistryAndRemovedAroundTheEmployersValues) {
  EmployerValues employer;
  auto& r = platform::machineRegistry();
  focus::WrittenPolicies written;
  ASSERT_TRUE(focus::WriteBrowserPolicies(r, {"a.example", "b.example"}, {"find.example"}, &written));

  using S = std::string;
  const S chrome = "SOFTWARE\\Policies\\Google\\Chrome", brave = "SOFTWARE\\Policies\\BraveSoftware\\Brave";
  // "1" is taken by the employer, so the two domains and the single host follow as "2" to "4".
  EXPECT_EQ(names(ChromeList), (std::vector<S>{"1", "2", "3", "4"}));
  EXPECT_EQ(read(ChromeList, "1"), platform::RegistryData(S("employer.example")));
  EXPECT_EQ(read(ChromeList, "2"), platform::RegistryData(S("a.example")));
  EXPECT_EQ(read(ChromeList, "3"), platform::RegistryData(S("b.example")));
  EXPECT_EQ(read(ChromeList, "4"), platform::RegistryData(S(".find.example")));  // the exact host
  EXPECT_EQ(read(chrome, "DnsOverHttpsMode"), platform::RegistryData(S("off")));
  EXPECT_EQ(read(chrome, "GeminiSettings"), platform::RegistryData(std::uint32_t{1}));
  // An existing value is kept, while the missing HubsSidebarEnabled is still written beside it:
  // the choice is made per value, not per key.
  EXPECT_EQ(read(Edge, "DnsOverHttpsMode"), platform::RegistryData(S("automatic")));
  EXPECT_EQ(read(Edge, "HubsSidebarEnabled"), platform::RegistryData(std::uint32_t{0}));
  EXPECT_EQ(read(Edge + "\\URLBlocklist", "1"), platform::RegistryData(S("a.example")));
  EXPECT_EQ(read(brave, "DnsOverHttpsMode"), platform::RegistryData(S("off")));
  EXPECT_EQ(read(brave, "BraveAIChatEnabled"), platform::RegistryData(std::uint32_t{0}));
  EXPECT_EQ(read(Firefox + "\\DNSOverHTTPS", "Enabled"), platform::RegistryData(std::uint32_t{0}));
  EXPECT_EQ(read(Firefox + "\\DNSOverHTTPS", "Locked"), platform::RegistryData(std::uint32_t{1}));
  // Two patterns for each of the two domains and one for the exact host: 2 * 2 + 1 = 5.
  EXPECT_EQ(names(Firefox + "\\WebsiteFilter\\Block"), (std::vector<S>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(read(Firefox + "\\WebsiteFilter\\Block", "4"), platform::RegistryData(S("*://*.b.example/*")));
  EXPECT_EQ(read(Firefox + "\\WebsiteFilter\\Block", "5"), platform::RegistryData(S("*://find.example/*")));

  // Taken away meanwhile (a value, an entry) and changed: put back, the employer's untouched.
  ASSERT_TRUE(r.deleteValue(Edge, "HubsSidebarEnabled"));
  ASSERT_TRUE(r.deleteValue(ChromeList, "4"));
  ASSERT_TRUE(r.setValue(brave, "BraveAIChatEnabled", std::uint32_t{1}));
  auto back = focus::KeepBrowserPolicies(r, written);
  ASSERT_TRUE(back) << back.error().message();
  // One for each change above: the deleted value, the deleted list entry and the altered number.
  EXPECT_EQ(*back, 3u);
  EXPECT_EQ(read(Edge, "HubsSidebarEnabled"), platform::RegistryData(std::uint32_t{0}));
  EXPECT_EQ(read(ChromeList, "4"), platform::RegistryData(S(".find.example")));
  EXPECT_EQ(read(brave, "BraveAIChatEnabled"), platform::RegistryData(std::uint32_t{0}));
  EXPECT_EQ(read(Edge, "DnsOverHttpsMode"), platform::RegistryData(S("automatic")));
  // With everything back in place a second pass repairs nothing; 99 keeps an error from passing as
  // 0.
  EXPECT_EQ(focus::KeepBrowserPolicies(r, written).value_or(99), 0u);
  // A key that holds values is not deleted.
  EXPECT_EQ(r.deleteKeyIfEmpty(Firefox + "\\DNSOverHTTPS").value_or(true), false);

  ASSERT_TRUE(focus::RemoveBrowserPolicies(r));
  EXPECT_EQ(names(ChromeList), std::vector<S>{"1"});
  EXPECT_EQ(read(ChromeList, "1"), platform::RegistryData(S("employer.example")));
  // Only values are checked here, as the key itself still holds the employer's list beneath it.
  EXPECT_EQ(names("SOFTWARE\\Policies\\Google\\Chrome"), std::vector<S>{});
  EXPECT_EQ(names(Edge), std::vector<S>{"DnsOverHttpsMode"});
  EXPECT_EQ(read(Edge, "DnsOverHttpsMode"), platform::RegistryData(S("automatic")));
  // The keys the agent created went with their values, and so did its record.
  for (const auto& key :
       {Edge + "\\URLBlocklist", S("SOFTWARE\\Policies\\BraveSoftware"), Firefox, S(focus::RecordKey)}) {
    // createKey yields true only when the key was not there, so creating it proves that the
    // removal had deleted it; the probe is then deleted again.
    auto created = r.createKey(key);
    ASSERT_TRUE(created) << key;
    EXPECT_TRUE(*created) << key << " was still there";
    EXPECT_EQ(r.deleteKeyIfEmpty(key).value_or(false), true) << key;
  }
}

TEST(WinePolicies, AbsentKeysAndValuesReadAsNothing) {
  auto& r = platform::machineRegistry();
  const std::string key = "SOFTWARE\\Tavrin-test-absent";
  // The fallback differs from the expected empty list, so an error can't pass for an absent key.
  EXPECT_EQ(r.valueNames(key).value_or(std::vector<std::string>{"error"}), std::vector<std::string>{});
  auto v = r.value(key, "x");
  ASSERT_TRUE(v);
  // The read succeeds and holds an empty optional, which keeps absence apart from failure.
  EXPECT_FALSE(v->has_value());
  EXPECT_TRUE(r.deleteValue(key, "x"));
  EXPECT_EQ(r.deleteKeyIfEmpty(key).value_or(true), false);
  // Writing into a key that is not there fails with the system's own code.
  auto set = r.setValue(key, "x", std::string("y"));
  // setValue doesn't create the key, so createKey has to come first, as in EmployerValues.
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code(), std::error_code(2, std::system_category()));  // ERROR_FILE_NOT_FOUND
}

}  // namespace
