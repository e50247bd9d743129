/*
 * Pins the exact bytes each text helper returns, using tables of edge inputs: invalid and
 * truncated UTF-8, Unicode space and case rules, integer bounds, Go-style quoting, duration text
 * and strict RFC 3339 parsing. Several loops add the quoted input to a failure message, so
 * invisible or invalid bytes show as escapes.
 */
#include "base/text.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tb {
namespace {

using namespace std::chrono_literals;

// The last cases show that trimming halts at lone or truncated bytes from either end, while such
// bytes inside the kept text are left alone.
TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85x\xC2\x85", "x"},                  // U+0085 NEXT LINE
      {"\xC2\xA0x\xC2\xA0", "x"},                  // U+00A0 NO-BREAK SPACE
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},          // U+3000 IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},          // U+2028, U+2029
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},          // U+1680, U+200A
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},          // BOM is not white space
      {"a b", "a b"},
      {" \x85 x \xA0 ", "\x85 x \xA0"},            // lone bytes are invalid, not space
      {"x \xE3\x80", "x \xE3\x80"},                // truncated U+3000 stays
      {"\x80\x80\x80 ", "\x80\x80\x80"},
      {"   ", ""},
  };
  // Mismatches print the input through quoteGo, so the escaped bytes stay readable.
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quoteGo(c.in);
}

TEST(TextTest, TrimCharsAndRight) {
  EXPECT_EQ(trimChars("//a/b//", "/"), "a/b");
  EXPECT_EQ(trimChars("////", "/"), "");
  EXPECT_EQ(trimRight("https://x///", "/"), "https://x");
  // A trailing space is not in the set, so nothing is removed.
  EXPECT_EQ(trimRight("https://x/// ", "/"), "https://x/// ");
  EXPECT_EQ(trimRight("///", "/"), "");
  EXPECT_EQ(trimRight("", "/"), "");
}

// İ lowers to plain i because only the single-rune mapping is used, and the truncated sequence
// gives one U+FFFD per byte.
TEST(TextTest, ToLowerUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC-xyz", "abc-xyz"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xE2\x84\xAA", "k"},                       // KELVIN SIGN
      {"\xC4\xB0", "i"},                           // İ (simple mapping only)
      {"\xCE\xA3", "\xCF\x83"},                    // Σ -> σ
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},          // invalid byte -> U+FFFD
      {"\xE3\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // emoji unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(toLowerUnicode(c.in), c.want) << quoteGo(c.in);
  // Non-ASCII bytes pass untouched, so the upper-case first rune stays as it is.
  EXPECT_EQ(toLowerAscii("\xC3\x89" "Ab"), "\xC3\x89" "ab");
}

TEST(TextTest, EqualFoldUsesSimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"K", "\xE2\x84\xAA", true},           // KELVIN SIGN
      {"k", "\xE2\x84\xAA", true},
      {"\xC5\xBF", "S", true},               // ſ LONG S
      {"\xC5\xBF", "s", true},
      {"\xCF\x82", "\xCE\xA3", true},        // ς Σ
      {"\xC3\x9F", "\xE1\xBA\x9E", true},    // ß ẞ
      {"\xC3\x9F", "ss", false},             // no full folding
      {"\xC4\xB0", "i", false},              // İ has no simple folding
      {"\xC4\xB1", "I", false},              // ı neither
      {"\xC4\xB1", "i", false},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "", true},
      {"\xFF", "\xFE", true},                // both decode as U+FFFD
      {"\xFF", "\xEF\xBF\xBD", true},
  };
  // Both orders are checked because the relation must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << quoteGo(c.a) << " vs " << quoteGo(c.b);
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << quoteGo(c.b) << " vs " << quoteGo(c.a);
  }
}

// Surrogate and out-of-range sequences pass the lead-byte check but fail the range check, so each
// byte is replaced. C0 is never a valid lead byte, so the overlong pair gives two replacements.
TEST(TextTest, SanitizeUtf8) {
  EXPECT_EQ(sanitizeUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(sanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(sanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(sanitizeUtf8("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Empty input and adjacent separators give empty fields from split, never from splitFields.
TEST(TextTest, SplitAndFields) {
  EXPECT_EQ(split("a::b", ':'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ':'), (std::vector<std::string>{""}));
  EXPECT_EQ(splitFields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitFields(" \n").empty());
}

// Each bound is tested exactly and one past it. Anything but an optional sign and ASCII digits,
// such as spaces, decimals, exponents, hex or full-width digits, fails.
TEST(TextTest, ParseInt64) {
  const int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-0", 0},
      {"007", 7},
      {"-42", -42},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"\xEF\xBC\x95", std::nullopt},  // full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << quoteGo(c.in);
}

TEST(TextTest, QuoteGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"systemctl", "\"systemctl\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},              // printable stays
      {"\xFF", "\"\\xff\""},                     // invalid byte
      {"\xC2\x85", "\"\\u0085\""},               // C1 control
      {"\xC2\xA0", "\"\\u00a0\""},               // non-breaking space is not printable for %q
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},   // format character beyond the BMP
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.in), c.want);
}

// The INT64_MIN case checks that negation handles a magnitude int64 cannot hold, and 1500ns checks
// the micro sign.
TEST(TextTest, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {30s, "30s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {6h, "6h0m0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1h + 2min + 3s + 400ms, "1h2m3.4s"},
      {-5s, "-5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(TextTest, FormatLists) {
  EXPECT_EQ(formatIntList({}), "[]");
  EXPECT_EQ(formatIntList({812, -907}), "[812 -907]");
  EXPECT_EQ(formatStringList({"a", "b c"}), "[a b c]");
}

// Covers the epoch, a leap day and one second before the epoch.
TEST(TextTest, FormatRFC3339UTC) {
  EXPECT_EQ(formatRFC3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339UTC(1797415200), "2026-12-16T10:00:00Z");
  EXPECT_EQ(formatRFC3339UTC(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatRFC3339UTC(-1), "1969-12-31T23:59:59Z");
}

// Three zones naming one instant must agree. Lower-case T or Z, a space separator, a missing
// seconds field or zone, an empty fraction, an offset without a colon, impossible calendar or
// clock fields, and leading or trailing junk all fail.
TEST(TextTest, ParseRFC3339) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"2026-12-16T10:00:00Z", 1797415200},
      {"2026-12-16T11:30:00+01:30", 1797415200},
      {"2026-12-16T05:00:00-05:00", 1797415200},
      {"2026-12-16T10:00:00.999999999Z", 1797415200},  // fraction floors
      {"1969-12-31T23:59:59.5Z", -1},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2026-12-16t10:00:00z", std::nullopt},
      {"2026-12-16 10:00:00Z", std::nullopt},
      {"2026-12-16T10:00:00", std::nullopt},
      {"2026-12-16T10:00Z", std::nullopt},
      {"2026-12-16T10:00:00.Z", std::nullopt},
      {"2026-12-16T10:00:00+0100", std::nullopt},
      {"2026-12-16T10:00:00+24:00", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T10:60:00Z", std::nullopt},
      {"2026-12-16T10:00:60Z", std::nullopt},
      {"2026-12-16T10:00:00Zjunk", std::nullopt},
      {" 2026-12-16T10:00:00Z", std::nullopt},
      {"+026-12-16T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  // Failures print the raw input, which these cases keep printable.
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tb
