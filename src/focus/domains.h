#pragma once
// The fixed block lists of the restriction modes and the executables the monitor closes.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::focus {

inline constexpr std::array<std::string_view, 21> SocialMediaDomains{
    "facebook.com",       "www.facebook.com", "instagram.com", "www.instagram.com", "tiktok.com",     "www.tiktok.com",
    "twitter.com",        "www.twitter.com",  "x.com",         "www.x.com",         "reddit.com",     "www.reddit.com",
    "youtube.com",        "www.youtube.com",  "snapchat.com",  "www.snapchat.com",  "m.facebook.com", "m.youtube.com",
    "mobile.twitter.com", "mobile.x.com",     "old.reddit.com"};

inline constexpr std::array<std::string_view, 23> AIToolDomains{"chat.openai.com",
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
                                                                "www.grok.com"};

inline constexpr std::array<std::string_view, 8> SearchEngineDomains{
    "google.com",     "www.google.com",     "bing.com",  "www.bing.com",
    "duckduckgo.com", "www.duckduckgo.com", "yahoo.com", "www.yahoo.com"};

inline constexpr std::array<std::string_view, 6> BrowserExes{"chrome.exe", "msedge.exe", "firefox.exe",
                                                             "brave.exe",  "opera.exe",  "vivaldi.exe"};

inline constexpr std::array<std::string_view, 11> AIAppExes{
    "ChatGPT.exe",    "Claude.exe", "Copilot.exe", "Microsoft.Copilot.exe", "ms-copilot.exe", "DeepSeek.exe",
    "Perplexity.exe", "Code.exe",   "Cursor.exe",  "Windsurf.exe",          "JetBrains.exe"};

// New lists on every call: social media and AI tools (44), and those plus search engines (52).
std::vector<std::string> FocusDomains();
std::vector<std::string> SecureDomains();

}  // namespace tavrin::focus