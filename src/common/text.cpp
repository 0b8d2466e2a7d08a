/*
 * Turns values into text and back without keeping anything between calls. The quoting path walks
 * the bytes once and lets utf8Len decide whether to copy a whole sequence or escape a single byte.
 * The timestamp parser moves one position through the text with digits and expect, which advance
 * it only on success, so the first mismatch ends the parse with no value. Formatting works in UTC,
 * while localTime gives the machine's local time, which logPrefix prints.
 */
#include "common/text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tavrin::common {
namespace {

// Reads `n` decimal digits at `pos`; advances on success.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  // from_chars also succeeds when it stops early: two digits asked of "1:" give 1 with `end` one
  // short. Comparing `end` refuses that; `out` may already be overwritten by then, though `pos` is
  // not.
  if (ec != std::errc() || end != s.data() + pos + n) return false;
  pos += n;
  return true;
}

// Takes one character that may be any of `chars`, so "Tt " accepts three different separators.
bool expect(std::string_view s, std::size_t& pos, std::string_view chars) {
  if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 80 has the right bit pattern
  // but decodes to 0, which fits in one byte, so it counts as invalid; E2 82 AC decodes to 0x20AC
  // and passes with length 3.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = utf8Len(s, i);
    if (n == 0) {  // invalid byte: shown as a hex escape
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      // Steps over one byte only, so the bytes after a broken lead byte are judged afresh: in E2
      // 22 the quotation mark still gets its backslash.
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Folds A to Z only, whatever the locale; bytes outside ASCII must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  // floor, unlike duration_cast, rounds towards the past before 1970 too: half a second before the
  // epoch becomes 1969-12-31T23:59:59Z, and the time of day is never negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

std::string nowRFC3339UTC() { return formatRFC3339UTC(std::chrono::system_clock::now()); }

std::optional<std::time_t> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, "-") || !digits(s, p, 2, mo) || !expect(s, p, "-") || !digits(s, p, 2, d) ||
      !expect(s, p, "Tt ") || !digits(s, p, 2, h) || !expect(s, p, ":") || !digits(s, p, 2, mi) || !expect(s, p, ":") ||
      !digits(s, p, 2, sec))
    return std::nullopt;
  // A fraction needs at least one digit and is then dropped: 12:00:00.999 gives the same result as
  // 12:00:00.
  if (p < s.size() && s[p] == '.') {
    std::size_t start = ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    if (p == start) return std::nullopt;
  }
  int offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p++] == '-' ? -1 : 1, oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ":") || !digits(s, p, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute. Text
  // left after the zone refuses the whole input.
  if (p != s.size() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Must come before sys_days, which would carry a day such as February 30 into March instead of
  // failing.
  if (!date.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 02:00:00+02:00 has offset 7200 and becomes 00:00:00.
  const auto secs = sys_days(date).time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return static_cast<std::time_t>(duration_cast<seconds>(secs).count());
}

std::string delayText(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(d).count();
  // Whole seconds print as "2s", others as "1500ms"; anything below a millisecond is already cut
  // off.
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Fills a caller-owned tm instead of the static one behind std::localtime, which matters because
// Log builds its prefix before taking the log's lock, so threads can be here together.
std::tm localTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace tavrin::common
