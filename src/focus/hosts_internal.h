#pragma once
// The hosts file's new texts, inside the package and its tests.
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::focus {

// The new file texts; pure.
std::string withBlockedDomains(std::string_view current, const std::vector<std::string>& domains,
                               std::string_view marker);
std::string withoutBlockedDomains(std::string_view current);
// The domains whose marked line is not a whole line of `current` (a line ending in "\r" counts).
std::vector<std::string> missingBlockedDomains(std::string_view current, const std::vector<std::string>& domains,
                                               std::string_view marker);

}  // namespace tavrin::focus