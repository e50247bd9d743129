// Text helpers shared by every subsystem: trimming, Unicode case mapping,
// integer parsing with exact rules, and the value formats the log lines use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb {

// Decodes the UTF-8 rune at s[i]: {code point, byte length}. An invalid or
// truncated sequence gives {U+FFFD, 1}, as Go does.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i);
// True when decodeRune found an invalid byte rather than a real U+FFFD.
inline bool isInvalidRune(std::pair<uint32_t, size_t> r, std::string_view s, size_t i) {
  return r.first == 0xFFFD && r.second == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
}

// Removes leading/trailing characters with the Unicode White_Space property.
std::string_view trimSpace(std::string_view s);
// Removes the given ASCII characters from both ends / the right end only.
std::string_view trimChars(std::string_view s, std::string_view chars);
std::string_view trimRight(std::string_view s, std::string_view chars);
// Every rune replaced by its Unicode simple lower-case mapping; invalid UTF-8
// bytes become U+FFFD.
std::string toLowerUnicode(std::string_view s);
// ASCII-only lower case.
std::string toLowerAscii(std::string_view s);
// Equality under Unicode simple case folding (so "K", "k" and KELVIN SIGN match).
bool equalFold(std::string_view a, std::string_view b);
// Valid UTF-8 with every invalid byte sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> splitFields(std::string_view s);  // on white space, no empties
std::vector<std::string> split(std::string_view s, char sep);

// Signed 64-bit decimal: optional "+" or "-", then one or more ASCII digits,
// nothing else (no white space). Out of range fails.
std::optional<int64_t> parseInt64(std::string_view s);

// Go-style renderings used in log and error texts.
std::string quoteGo(std::string_view s);                    // %q
std::string formatDuration(std::chrono::nanoseconds d);     // 30s, 10m0s, 1h0m0s, 250ms
std::string formatIntList(const std::vector<int64_t>& v);   // [812 907]
std::string formatStringList(const std::vector<std::string>& v);  // [a b]

// RFC 3339 in UTC with whole seconds and "Z", e.g. 2026-12-16T10:00:00Z.
std::string formatRFC3339UTC(int64_t unixSeconds);
// Parses RFC 3339 (any offset, optional fraction) into Unix seconds (floor).
std::optional<int64_t> parseRFC3339(std::string_view s);

}  // namespace tb
