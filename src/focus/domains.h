/*
 * Holds the names to block as compile-time arrays of views, and carries a set of them at run time
 * as BlockLists, whose vectors own their strings. The arrays are the fallback: builtIn copies
 * them, and orBuiltIn puts one in for each category that came empty, so a category left out still
 * blocks. The process monitor also reads the two executable arrays directly when it is given no
 * lists.
 */
#pragma once
// The fixed block lists of the restriction modes and the executables the monitor closes.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::focus {

inline constexpr std::array<std::string_view, 21> SocialMediaDomains{
    "facebook.com",       "www.facebook.com", "instagram.com", "www.instagram.com", "tiktok.com",     "www.tiktok.com",
    "twitter.com",        "www.twitter.com",  "x.com",         "www.x.com",         "reddit.com",     "www.reddit.com",
    "youtube.com",        "www.youtube.com",  "snapchat.com",  "www.snapchat.com",  "m.facebook.com", "m.youtube.com",
    "mobile.twitter.com", "mobile.x.com",     "old.reddit.com"};

inline constexpr std::array<std::string_view, 38> AIToolDomains{"chat.openai.com",
                                                                "www.chat.openai.com",
                                                                "openai.com",
                                                                "www.openai.com",
                                                                "claude.ai",
                                                                "www.claude.ai",
                                                                "anthropic.com",
                                                                "www.anthropic.com",
                                                                "gemini.google.com",
                                                                "bard.google.com",
                                                                "copilot.microsoft.com",
                                                                "www.copilot.microsoft.com",
                                                                "deepseek.com",
                                                                "www.deepseek.com",
                                                                "chat.deepseek.com",
                                                                "grok.x.ai",
                                                                "www.grok.x.ai",
                                                                "perplexity.ai",
                                                                "www.perplexity.ai",
                                                                "chatgpt.com",
                                                                "www.chatgpt.com",
                                                                "grok.com",
                                                                "www.grok.com",
                                                                "copilot.com",
                                                                "www.copilot.com",
                                                                "meta.ai",
                                                                "www.meta.ai",
                                                                "mistral.ai",
                                                                "www.mistral.ai",
                                                                "chat.mistral.ai",
                                                                "duck.ai",
                                                                "www.duck.ai",
                                                                "poe.com",
                                                                "www.poe.com",
                                                                "kimi.ai",
                                                                "www.kimi.ai",
                                                                "aistudio.google.com",
                                                                "notebooklm.google.com"};

// The search names stand apart from the AI tools of the same companies: gemini.google.com is in
// FocusDomains, while google.com comes only with SecureDomains.
inline constexpr std::array<std::string_view, 8> SearchEngineDomains{
    "google.com",     "www.google.com",     "bing.com",  "www.bing.com",
    "duckduckgo.com", "www.duckduckgo.com", "yahoo.com", "www.yahoo.com"};

// Running images are matched without regard to case, but the allowed names are compared exactly,
// so they must be spelled as here: "Chrome.exe" does not spare chrome.exe. No entry may be empty:
// a program without an original file name is looked up as the empty string and would match it and
// be closed.
inline constexpr std::array<std::string_view, 6> BrowserExes{"chrome.exe", "msedge.exe", "firefox.exe",
                                                             "brave.exe",  "opera.exe",  "vivaldi.exe"};

// A name belongs in one of the two executable arrays only. The monitor takes browsers first, so
// one in both would be reported as a browser.
inline constexpr std::array<std::string_view, 11> AIAppExes{
    "ChatGPT.exe",    "Claude.exe", "Copilot.exe", "Microsoft.Copilot.exe", "ms-copilot.exe", "DeepSeek.exe",
    "Perplexity.exe", "Code.exe",   "Cursor.exe",  "Windsurf.exe",          "JetBrains.exe"};

// New lists on every call, from the built-in lists: social media and AI tools (59), and those
// plus search engines (67).
std::vector<std::string> FocusDomains();
// The first 59 entries are those of FocusDomains in the same order, then the 8 search names.
// Duplicates are not removed, so a name added to two arrays would come twice.
std::vector<std::string> SecureDomains();

// The lists a mode enforces, by category. The catalogue document may bring newer ones; a list
// it lacks, or holds empty, is the built-in one.
struct BlockLists {
  std::string version;  // empty for the built-in lists
  std::vector<std::string> social;
  std::vector<std::string> aiTools;
  std::vector<std::string> searchEngines;
  // Kept apart from aiAppExes because the monitor chooses the user's notice by the list a name
  // came from.
  std::vector<std::string> browserExes;
  std::vector<std::string> aiAppExes;

  static BlockLists builtIn();
  // Each empty list replaced by its built-in one.
  BlockLists orBuiltIn() const;
  // Compares the version and the lists entry by entry, so the same names in another order are not
  // equal.
  bool operator==(const BlockLists&) const = default;
};

// Where the manager takes the lists from at each activation.
using BlockListSource = std::function<BlockLists()>;

}  // namespace tavrin::focus
