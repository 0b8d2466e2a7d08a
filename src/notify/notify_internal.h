#pragma once
// The toast script's parts, inside the package and its tests.
#include <string>
#include <string_view>

namespace tavrin::notify {

// The text escaped for the content of an XML element inside a single-quoted PowerShell
// here-string: no markup, and nothing PowerShell reads as a single quotation mark.
std::string escapePS(std::string_view text);

// The toast script; pure.
std::string toastScript(std::string_view title, std::string_view body);

}  // namespace tavrin::notify