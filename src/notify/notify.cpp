/*
 * Turns events of the agent into toast wording and holds the two text helpers that toasts need.
 * Each event function builds a title and a body and passes them to Send, which hands them to
 * sendWindows. The texts stay plain up to that point: toastScript runs escapePS over both while it
 * builds the script, so escaping here as well would show the references literally. No mutable
 * state is kept here, and the event functions need no order among themselves.
 */
#include "notify/notify.h"
#include "notify/notify_internal.h"

#include <array>
#include <utility>

namespace tavrin::notify {

void Send(std::string title, std::string body, platform::ProcessRunner& runner) { sendWindows(title, body, runner); }

void FocusActivated(platform::ProcessRunner& runner) {
  Send("Focus Mode Activated", "Social media and AI tools are now blocked.\nPhone and messaging apps remain available.",
       runner);
}

void SecureActivated(platform::ProcessRunner& runner) {
  Send("Secure Mode Activated",
       "All browsers, social media, and AI tools are now blocked.\nOnly approved apps are allowed.", runner);
}

void ModeDeactivated(platform::ProcessRunner& runner) {
  Send("Mode Deactivated", "All restrictions have been lifted. You're unblocked.", runner);
}

// The dash is U+2014 with a blank on each side.
void BrowserKilled(std::string processName, platform::ProcessRunner& runner) {
  // "chrome.exe" gives "Google Chrome was closed" and the rest. The blank after \x94 also ends the
  // hex escape: without it the "b" of "browsers" would be read as a further hex digit.
  Send("Browser Blocked",
       friendlyName(processName) + " was closed \xE2\x80\x94 browsers are not allowed in Secure Mode.", runner);
}

void AIAppKilled(std::string processName, platform::ProcessRunner& runner) {
  Send("AI App Blocked",
       friendlyName(processName) + " was closed \xE2\x80\x94 AI tools are not allowed in Secure Mode.", runner);
}

void BreakStarted(platform::ProcessRunner& runner) {
  Send("Break Started", "Restrictions are temporarily paused. Enjoy your break!", runner);
}

void ClockedIn(platform::ProcessRunner& runner) {
  Send("Clocked In", "Your work session has started. Have a productive day!", runner);
}

void ClockedOut(platform::ProcessRunner& runner) {
  Send("Clocked Out", "Your work session has ended. See you next time!", runner);
}

void LoggedIn(std::string email, platform::ProcessRunner& runner) {
  Send("Signed In", "Welcome back, " + email + "!", runner);
}

void DomainBlocked(std::int64_t count, platform::ProcessRunner& runner) {
  Send("Sites Blocked", std::to_string(count) + " distracting domains are now redirected to localhost.", runner);
}

void DomainUnblocked(platform::ProcessRunner& runner) {
  Send("Sites Unblocked", "All domain restrictions have been removed from your system.", runner);
}

std::string friendlyName(std::string_view name) {
  // The array size is explicit, so a new row needs the 34 raised or the build fails. The views
  // point at string literals and so never dangle.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> table{{
      {"chrome.exe", "Google Chrome"},
      {"msedge.exe", "Microsoft Edge"},
      {"firefox.exe", "Firefox"},
      {"brave.exe", "Brave Browser"},
      {"opera.exe", "Opera"},
      {"vivaldi.exe", "Vivaldi"},
      {"Google Chrome", "Google Chrome"},
      {"Microsoft Edge", "Microsoft Edge"},
      {"Firefox", "Firefox"},
      {"Safari", "Safari"},
      {"Brave Browser", "Brave Browser"},
      {"Opera", "Opera"},
      {"Vivaldi", "Vivaldi"},
      {"ChatGPT.exe", "ChatGPT"},
      {"ChatGPT", "ChatGPT"},
      {"Claude.exe", "Claude"},
      {"Claude", "Claude"},
      {"Copilot.exe", "Microsoft Copilot"},
      {"Microsoft.Copilot.exe", "Microsoft Copilot"},
      {"ms-copilot.exe", "Microsoft Copilot"},
      {"Microsoft Copilot", "Microsoft Copilot"},
      {"Copilot", "Microsoft Copilot"},
      {"DeepSeek.exe", "DeepSeek"},
      {"DeepSeek", "DeepSeek"},
      {"Perplexity.exe", "Perplexity"},
      {"Perplexity", "Perplexity"},
      {"Code.exe", "VS Code"},
      {"Visual Studio Code", "VS Code"},
      {"Code", "VS Code"},
      {"Cursor.exe", "Cursor"},
      {"Cursor", "Cursor"},
      {"Windsurf.exe", "Windsurf"},
      {"Windsurf", "Windsurf"},
      {"JetBrains.exe", "JetBrains IDE"},
  }};
  // The match is exact and case-sensitive: "Code.exe" becomes "VS Code", but "code.exe" falls
  // through and is returned unchanged.
  for (const auto& [from, to] : table)
    if (from == name) return std::string(to);
  return std::string(name);
}

namespace {

// The search resumes behind the inserted text, so a replacement containing `from` is not matched
// again: in "a&b" the "&" at 1 becomes "&amp;" and the search goes on at 6, the "b". `from` must
// not be empty, as an empty text matches everywhere and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

// Apply exactly once per text: a second pass would turn "&lt;" into "&amp;lt;".
std::string escapePS(std::string_view text) {
  // The ampersand goes first so that the references made below stay intact.
  std::string s = replaceAll(std::string(text), "&", "&amp;");
  s = replaceAll(std::move(s), "\"", "&quot;");
  s = replaceAll(std::move(s), "<", "&lt;");
  s = replaceAll(std::move(s), ">", "&gt;");
  // Every character PowerShell takes for a single quotation mark, so none can end the here-string.
  s = replaceAll(std::move(s), "'", "&#39;");
  // The curly marks are matched as UTF-8 byte sequences, so the text must be UTF-8. E2 80 98 is
  // U+2018, decimal 8216, hence the reference; the next three follow in order up to 8219.
  s = replaceAll(std::move(s), "\xE2\x80\x98", "&#8216;");
  s = replaceAll(std::move(s), "\xE2\x80\x99", "&#8217;");
  s = replaceAll(std::move(s), "\xE2\x80\x9A", "&#8218;");
  s = replaceAll(std::move(s), "\xE2\x80\x9B", "&#8219;");
  return s;
}

}  // namespace tavrin::notify
