#pragma once
// Joining arguments into one Windows command line by the rules that CommandLineToArgvW
// and the C runtime use to split it again. Pure, so it is tested on every platform.
#include <string>
#include <vector>

namespace tavrin::platform {

std::string quoteWindowsArg(const std::string& arg);
std::string joinWindowsArgs(const std::vector<std::string>& args);

}  // namespace tavrin::platform