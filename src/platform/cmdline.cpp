#include "platform/cmdline.h"

namespace tavrin::platform {

std::string quoteWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quotation mark are doubled, and the mark itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that the closing mark stays a delimiter.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string joinWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += quoteWindowsArg(args[i]);
  }
  return out;
}

}  // namespace tavrin::platform