/*
 * Decodes UTF-8 one rune at a time through decodeRune, on which trimSpace, toLowerUnicode,
 * equalFold, sanitizeUtf8 and quoteGo build. An invalid byte always comes back as U+FFFD with
 * length 1, so each caller steps one byte and then replaces, escapes or stops. Unicode data comes
 * from utf8proc through small private helpers, and appendRune writes code points back out.
 */
#include "base/text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

namespace tb {
namespace {


// Picks one to four bytes by range; 0xE9 is below 0x800, so it becomes 0xC3 then 0xA9.
void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space: the space separators (Zs), line and paragraph separators
// and the C0/C1 controls that the property lists.
bool isSpaceRune(uint32_t cp) {
  // U+0085 is listed by hand because its category is Cc, not a separator, yet it has White_Space;
  // below 0x80 only the listed runes are space.
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || cp == 0x85) return true;
  if (cp < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Printable means letter, mark, number, punctuation or symbol, plus the ASCII space; everything
// else returns false, and quoteGo escapes it.
bool isPrintRune(uint32_t cp) {
  if (cp == ' ') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  switch (cat) {
    case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

uint32_t lowerRune(uint32_t cp) { return static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))); }

// Simple case folding (CaseFolding.txt statuses C and S): the one rune every
// member of a case-equivalence class maps to. utf8proc only carries the full
// (C+F) table, so the few S entries that differ from F are listed here; any
// other rune with a multi-rune full folding has no simple folding.
uint32_t simpleFold(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  if (cp > 0x10FFFF) return cp;
  utf8proc_int32_t dst[4];
  int boundclass = 0;
  auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), dst, 4, UTF8PROC_CASEFOLD, &boundclass);
  if (n == 1) return static_cast<uint32_t>(dst[0]);
  if (n <= 0) return cp;
  if (cp == 0x1E9E) return 0xDF;  // capital sharp s
  if ((cp >= 0x1F88 && cp <= 0x1F8F) || (cp >= 0x1F98 && cp <= 0x1F9F) || (cp >= 0x1FA8 && cp <= 0x1FAF))
    return cp - 8;  // Greek capitals with prosgegrammeni
  // These are the remaining S entries; any other multi-rune full folding falls to default, and the
  // rune folds only to itself.
  switch (cp) {
    case 0x1FBC: return 0x1FB3;
    case 0x1FCC: return 0x1FC3;
    case 0x1FFC: return 0x1FF3;
    case 0x1FD3: return 0x0390;
    case 0x1FE3: return 0x03B0;
    case 0xFB05: return 0xFB06;
    default: return cp;
  }
}

}  // namespace

// Precondition: i < s.size(). The lead byte fixes the length: C2–DF two, E0–EF three, F0–F4 four;
// continuation bytes, C0, C1 and F5–FF get length 0 and fail.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits, mask 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4; for C3 A9,
  // 0x03 shifted by 6 and ORed with 0x29 gives U+00E9.
  uint32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF.
  // Because every failure has length 1, callers resync at the next byte, so ED A0 80 yields three
  // replacements.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return {0xFFFD, 1};
  return {cp, len};
}

// Returns a view into s, so the result must not outlive the input. An invalid byte is never
// treated as space, so trimming halts at it from either side.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, len] = decodeRune(s, start);
    if (!isSpaceRune(cp) || (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[start]) >= 0x80)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    // For "x \xE3\x80", k stops at the E3 byte, which decodes as one invalid byte; k + len then
    // falls short of end, and the truncated rune stays.
    auto [cp, len] = decodeRune(s, k);
    if (k + len != end) {  // not a whole rune: an invalid byte, not space
      break;
    }
    if (!isSpaceRune(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t a = s.find_first_not_of(chars);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  size_t b = s.find_last_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(0, b + 1);
}

// Output length can differ from the input: an invalid byte grows to the three bytes of U+FFFD,
// while the three bytes of KELVIN SIGN shrink to one 'k'.
std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    appendRune(out, cp < 0x80 ? static_cast<uint32_t>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp) : lowerRune(cp));
    i += len;
  }
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Walks both strings rune by rune, so inputs of different byte length can match, such as "K" (1
// byte) and KELVIN SIGN (3 bytes). Both must end together, and a rune whose folding needs several
// runes never matches them.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, la] = decodeRune(a, i);
    auto [cb, lb] = decodeRune(b, j);
    i += la;
    j += lb;
    // Equal raw runes skip the fold lookups; invalid bytes decode to U+FFFD on both sides and so
    // compare equal.
    if (ca == cb || simpleFold(ca) == simpleFold(cb)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

// Valid runes are copied byte for byte and only invalid bytes are replaced, so valid input comes
// back unchanged.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (cp == 0xFFFD && len == 1) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\v' || s[j] == '\f')) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Refuses another digit once v * 10 + 9 could pass the uint64 maximum, so v never wraps;
    // values that fit uint64 but not int64 are caught below.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // Negating in unsigned arithmetic and converting gives INT64_MIN for a magnitude of 2^63 with
    // no signed overflow; "-0" gives 0.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// An invalid byte prints its own value as \xNN, so 0xFF becomes \xff; a real U+FFFD is printable
// and is copied as is.
std::string quoteGo(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (cp == 0xFFFD && len == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    i += len;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x80 && cp >= 0x20 && cp != 0x7f) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x80 && isPrintRune(cp)) {
      appendRune(out, cp);
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The escape width grows with the value: two hex digits for C0 and DEL, four up to
          // U+FFFF and eight beyond, so U+E0001 becomes \U000e0001.
          if (cp < 0x20 || cp == 0x7f) out += fmt::format("\\x{:02x}", cp);
          else if (cp < 0x10000) out += fmt::format("\\u{:04x}", cp);
          else out += fmt::format("\\U{:08x}", cp);
      }
    }
  }
  out += '"';
  return out;
}

// Under one second a single unit is used. From one second up, hours, minutes and seconds print,
// with the smaller units shown even when zero, so one hour is "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Pads with leading zeros until an integer digit exists, splits off the last `digits` digits and
  // drops their trailing zeros; frac(1500, 3) gives "1.5" and frac(250000000, 6) gives "250".
  auto frac = [](uint64_t v, int digits) {  // v has `digits` fractional digits
    std::string whole = std::to_string(v);
    while (static_cast<int>(whole.size()) <= digits) whole.insert(whole.begin(), '0');
    std::string intPart = whole.substr(0, whole.size() - digits);
    std::string fracPart = whole.substr(whole.size() - digits);
    while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
    return fracPart.empty() ? intPart : intPart + "." + fracPart;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = frac(u, 3) + "\xC2\xB5s";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t secNs = u % 60000000000ULL;
    uint64_t totalMin = u / 60000000000ULL;
    std::string secs = frac(secNs, 9) + "s";
    if (totalMin == 0) out = secs;
    else if (totalMin < 60) out = std::to_string(totalMin) + "m" + secs;
    else out = std::to_string(totalMin / 60) + "h" + std::to_string(totalMin % 60) + "m" + secs;
  }
  return neg ? "-" + out : out;
}

std::string formatIntList(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(v[i]);
  }
  return out + "]";
}

std::string formatStringList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

std::string formatRFC3339UTC(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
           tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

std::optional<int64_t> parseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (!Y || !M || !D || !h || !m || !sec || s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (*M < 1 || *M > 12 || *D < 1 || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*Y % 4 == 0 && *Y % 100 != 0) || *Y % 400 == 0;
  if (*D > mdays[*M - 1] + ((*M == 2 && leap) ? 1 : 0)) return std::nullopt;
  size_t pos = 19;
  // Fraction digits are checked and skipped, never added, which floors the result: .999999999 adds
  // nothing, and just before the epoch 23:59:59.5 becomes -1, the earlier whole second.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t startFrac = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == startFrac) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 6 > s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // A positive offset means local time runs ahead of UTC, so subtracting it converts: 11:30 at
    // +01:30 is 10:00 UTC.
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  struct tm tmv {};
  tmv.tm_year = *Y - 1900;
  tmv.tm_mon = *M - 1;
  tmv.tm_mday = *D;
  tmv.tm_hour = *h;
  tmv.tm_min = *m;
  tmv.tm_sec = *sec;
  return static_cast<int64_t>(timegm(&tmv)) - offset;
}

}  // namespace tb
