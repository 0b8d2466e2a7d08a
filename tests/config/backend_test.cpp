/*
 * Checks how backend address, key and catalogue address are chosen from three origins: installed
 * values, environment variables and build defaults. A fixture holds the first two as plain maps
 * and hands them to the code under test as lookup functions, so neither the real registry nor the
 * process environment is touched. The table tests build a fresh fixture per case, ask for the
 * settings, and compare the results; the precedence test also compares the captured warnings. Two
 * further tests cover how often a bad value is reported and which strings pass as a base URL.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/backend.h"
#include "support/support.h"

using namespace tavrin;

namespace {

using Installed = common::Result<std::optional<std::string>>;

// Sources from two maps; an installed entry may be a read error.
struct Fixture {
  // Variables by name. An entry with empty text differs from a missing one here, which lets a case
  // set a variable to nothing.
  std::map<std::string, std::string> env;
  // Installed values by name. An entry holds either text or a failed read.
  std::map<std::string, Installed> installed;

  // Both lookups capture this and read the maps at each call. The fixture must therefore outlive
  // the returned sources and stay where it is, and a later change to a map is seen through sources
  // made before it.
  config::SettingSources sources() const {
    return {
        .env = [this](const std::string& n) -> std::optional<std::string> {
          auto it = env.find(n);
          // Hands out a copy of the text, so the result does not depend on the map entry staying
          // unchanged.
          return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        .installed = [this](const std::string& n) -> Installed {
          auto it = installed.find(n);
          // A missing name is a successful read that found nothing. Only an entry made with
          // common::fail yields an error, so the tests can tell "not installed" from "could not be
          // read".
          return it == installed.end() ? Installed(std::nullopt) : it->second;
        },
        .buildBackend = {"https://built.example", "built-key"},
        .buildCatalogueBaseUrl = "https://built-catalogue.example",
    };
  }
};

// Wraps text as a successful read that found something. An empty string stays a present value,
// unlike a name missing from the map.
Installed value(std::string v) { return std::optional(std::move(v)); }

// Each case gives both maps, the three expected settings and the expected warnings. For instance,
// with only BackendUrl installed and TAVRIN_BACKEND_KEY set to dev-key, the address is the
// installed one but the key is built-key: one installed value is enough to shut out the
// environment for the others too.
TEST(InstallSettings, Precedence) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, Installed> installed;
    std::string url, key, catalogue;
    std::vector<std::string> warnings;  // a part of each warning, in order
  };
  // Cases with a bad installed value often set a variable as well. With a blank BackendKey and
  // dev-key in the environment the expected key is built-key, which proves that rejecting a value
  // falls back to the build default and does not reopen the way to the environment. Sound
  // neighbours of a bad value still count: corp-key is kept beside a rejected BackendUrl.
  const std::vector<Case> cases{
      {"nothing set: build defaults",
       {},
       {},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example",
       {}},
      {"installed values over the build defaults",
       {},
       {{"BackendUrl", value("https://corp.example")},
        {"BackendKey", value("corp-key")},
        {"CatalogueUrl", value("http://127.0.0.1:8080/apps")}},
       "https://corp.example",
       "corp-key",
       "http://127.0.0.1:8080/apps",
       {}},
      {"installed values over the employee's environment",
       {{"TAVRIN_BACKEND_URL", "http://127.0.0.1:5000"},
        {"TAVRIN_BACKEND_KEY", "dev-key"},
        {"TAVRIN_BASE_URL", "http://127.0.0.1:5001"}},
       {{"BackendUrl", value("https://corp.example")},
        {"BackendKey", value("corp-key")},
        {"CatalogueUrl", value("https://corp-apps.example")}},
       "https://corp.example",
       "corp-key",
       "https://corp-apps.example",
       {}},
      {"nothing installed: the environment over the build defaults",
       {{"TAVRIN_BACKEND_URL", "http://127.0.0.1:5000"},
        {"TAVRIN_BACKEND_KEY", "dev-key"},
        {"TAVRIN_BASE_URL", "http://127.0.0.1:5001"}},
       {},
       "http://127.0.0.1:5000",
       "dev-key",
       "http://127.0.0.1:5001",
       {}},
      {"an empty variable counts as unset, silently",
       {{"TAVRIN_BACKEND_URL", ""}, {"TAVRIN_BACKEND_KEY", ""}},
       {},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example",
       {}},
      {"on an installation the environment sets nothing, not even what the installer left out",
       {{"TAVRIN_BACKEND_KEY", "dev-key"}, {"TAVRIN_BASE_URL", "http://127.0.0.1:5001"}},
       {{"BackendUrl", value("https://corp.example")}},
       "https://corp.example",
       "built-key",
       "https://built-catalogue.example",
       {}},
      {"an unsound installed value: the build default, not the environment",
       {{"TAVRIN_BACKEND_URL", "http://127.0.0.1:5000"}, {"TAVRIN_BACKEND_KEY", "dev-key"}},
       {{"BackendKey", value(" ")}},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example",
       {"HKLM\\Software\\Tavrin\\BackendKey"}},
      {"installed URL with a trailing slash: the build default, not the URL cut short",
       {},
       {{"BackendUrl", value("https://corp.example/")}, {"BackendKey", value("corp-key")}},
       "https://built.example",
       "corp-key",
       "https://built-catalogue.example",
       {"Warning: ignoring HKLM\\Software\\Tavrin\\BackendUrl, which is not an http or https URL without a trailing "
        "slash: \"https://corp.example/\""}},
      {"installed values of other schemes or without a host",
       {},
       {{"BackendUrl", value("ftp://corp.example")}, {"CatalogueUrl", value("https://")}},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example",
       {"BackendUrl", "CatalogueUrl"}},
      {"installed empty key, or one with a line break",
       {},
       {{"BackendKey", value("")}},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example",
       {"Warning: ignoring HKLM\\Software\\Tavrin\\BackendKey, which is empty or holds blanks or control characters"}},
      {"installed key with a line break: it never reaches a header",
       {},
       {{"BackendKey", value("corp\r\nX-Injected: 1")}},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example",
       {"HKLM\\Software\\Tavrin\\BackendKey"}},
      {"variables are taken as they are, a trailing slash included",
       {{"TAVRIN_BACKEND_URL", "http://127.0.0.1:5000/"}, {"TAVRIN_BASE_URL", "http://127.0.0.1:5001/"}},
       {},
       "http://127.0.0.1:5000/",
       "built-key",
       "http://127.0.0.1:5001/",
       {}},
      {"unreadable installed value: the build default, not the environment",
       {{"TAVRIN_BACKEND_URL", "http://127.0.0.1:5000"}},
       {{"BackendUrl", Installed(common::fail("read registry value BackendUrl: wrong type"))}},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example",
       {"Warning: failed to read HKLM\\Software\\Tavrin\\BackendUrl: read registry value BackendUrl: wrong type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f{c.env, c.installed};
    // Must exist before the settings are read, or their warnings would be missed. A new capture
    // for each case keeps the counts separate.
    testsupport::LogCapture log;
    const auto sources = f.sources();
    auto backend = config::backendSettings(sources);
    EXPECT_EQ(backend.baseUrl, c.url);
    EXPECT_EQ(backend.apiKey, c.key);
    EXPECT_EQ(config::catalogueBaseUrl(sources), c.catalogue);
    // Taken after both reads, so that warnings about the catalogue address are included. The case
    // with two bad addresses expects BackendUrl first and CatalogueUrl second.
    auto got = log.messages();
    // An equal count is required before the loop, which indexes both lists with the same i. It
    // also makes an empty expected list mean that nothing may be logged.
    ASSERT_EQ(got.size(), c.warnings.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << got[i];
  }
}

// The installer writes Version at every install, so an MSI installed without properties is an
// installation too: the employee's environment then sets nothing.
TEST(InstallSettings, VersionMarksAnInstallation) {
  // The same three variables apply to every case, so a result from this map shows that the
  // environment was allowed to decide, and a built one shows that it was not.
  const std::map<std::string, std::string> env{{"TAVRIN_BACKEND_URL", "http://127.0.0.1:5000"},
                                               {"TAVRIN_BACKEND_KEY", "dev-key"},
                                               {"TAVRIN_BASE_URL", "http://127.0.0.1:5001"}};
  struct Case {
    const char* name;
    std::map<std::string, Installed> installed;
    std::string url, key, catalogue;
  };
  const std::vector<Case> cases{
      {"installed with Version only: the build defaults",
       {{"Version", value("1.2.3")}},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example"},
      {"Version and values: the values",
       {{"Version", value("1.2.3")}, {"BackendUrl", value("https://corp.example")}, {"BackendKey", value("k")}},
       "https://corp.example",
       "k",
       "https://built-catalogue.example"},
      {"an unreadable Version still marks an installation",
       {{"Version", Installed(common::fail("read registry value Version: wrong type"))}},
       "https://built.example",
       "built-key",
       "https://built-catalogue.example"},
      {"nothing installed: the environment", {}, "http://127.0.0.1:5000", "dev-key", "http://127.0.0.1:5001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f{env, c.installed};
    const auto sources = f.sources();
    auto backend = config::backendSettings(sources);
    EXPECT_EQ(backend.baseUrl, c.url);
    EXPECT_EQ(backend.apiKey, c.key);
    EXPECT_EQ(config::catalogueBaseUrl(sources), c.catalogue);
  }
}

// The settings are read by every client the agent builds; the log hears of a bad value once.
TEST(InstallSettings, BadValueWarnedOncePerValue) {
  // Both values are unusable: the address ends in a slash and the key is a blank.
  Fixture f{{}, {{"BackendUrl", value("https://corp.example/")}, {"BackendKey", value(" ")}}};
  testsupport::LogCapture log;
  const auto sources = f.sources();
  // Three reads of two bad values could log six messages; two are expected, one for each value.
  for (int i = 0; i < 3; ++i) (void)config::backendSettings(sources);
  EXPECT_EQ(log.messages().size(), 2u);

  // A different bad value is news, a key's too, though the warning does not show it.
  f.installed["BackendUrl"] = value("https://other.example/");
  // The sources made above look into this fixture, so the next read meets the new values. Two
  // earlier warnings and two new ones make four.
  f.installed["BackendKey"] = value("");
  (void)config::backendSettings(sources);
  EXPECT_EQ(log.messages().size(), 4u);
}

TEST(InstallSettings, BaseUrlShape) {
  struct Case {
    const char* url;
    bool sound;
  };
  for (const auto& c : std::vector<Case>{{"https://x.example", true},
                                         {"HTTP://127.0.0.1:54321", true},
                                         {"https://x.example/base/path", true},
                                         {"", false},
                                         {"x.example", false},
                                         {"https://", false},
                                         {"https:///path", false},
                                         {"https://x.example/", false},
                                         {"https://x.example/?a=1", false},
                                         {"https://x.example#top", false},
                                         {"https://x.example /a", false},
                                         {"file://x.example", false}}) {
    // Prints the address on a mismatch, as the cases carry no name.
    EXPECT_EQ(config::isBaseUrl(c.url), c.sound) << c.url;
  }
}

}  // namespace
