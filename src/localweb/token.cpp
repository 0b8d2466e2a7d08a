#include "localweb/token.h"

#include "localweb/answer.h"
#include "localweb/token_internal.h"

#include <cstdlib>
#include <optional>

#include "common/log.h"
#include "platform/random.h"

namespace tavrin::localweb {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a malformed escape makes the whole text invalid.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string newTokenFrom(const RandomFill& fill) {
  unsigned char bytes[16];
  auto ok = fill(bytes);
  if (!ok) {
    // A guessable token would open the pages to every local program: stop instead.
    std::string msg = "localweb: OS RNG unavailable: " + ok.error().message();
    common::Log(msg);
    std::_Exit(2);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0x0f];
  }
  return token;
}

std::string NewToken() { return newTokenFrom(platform::secureRandom); }

std::string Origin(const std::string& port) { return "http://127.0.0.1:" + port; }

std::string firstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, and pairs with a semicolon (once a separator, now refused), count for nothing.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = formDecode(pair.substr(0, eq));
    auto v = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Pairs that do not decode are skipped, as the standard form parsers do.
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  return {};
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

ServerResponse forbidden() { return plainText(403, "forbidden"); }

RouteHandler Require(std::string token, std::string origin, RouteHandler handler) {
  return [token = std::move(token), origin = std::move(origin),
          handler = std::move(handler)](const ServerRequest& req) -> ServerResponse {
    if (!constantTimeEqual(firstQueryValue(req.query(), "t"), token)) return forbidden();
    if (!origin.empty()) {
      auto sent = req.header("Origin");
      if (sent && !sent->empty() && *sent != origin) return forbidden();
    }
    return handler(req);
  };
}

}  // namespace tavrin::localweb