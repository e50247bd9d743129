/*
 * Checks hex and Base64 encoding against fixed outputs, strict decoding against accepted and
 * rejected inputs, and round trips for every length from 0 to 69 bytes.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(HexTest, EncodesLowerCaseAndDecodesStrictly) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xFF", 3)), "00abff");
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexDecode("00abFF"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hexDecode(""), std::string());
  // Each input fails for one reason: an odd length, a non-hex character, white space, a 0x prefix
  // or a sign.
  for (std::string bad : {"0", "abc", "0g", "zz", " 00", "00 ", "0 0", "0x00", "00\n", "+0"})
    EXPECT_FALSE(hexDecode(bad)) << bad;
}

TEST(Base64Test, Encodes) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
               {std::string("\xfb\xff", 2), "+/8="}};
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.want);
}

TEST(Base64Test, DecodesStrictStandardAlphabet) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"+/8=", std::string("\xfb\xff", 2)},
      {"Zm9v\r\nYmFy", "foobar"},      // line breaks skipped anywhere
      {"Z\ng=\r=", "f"},
      {"\r\n", ""},
      {"Zg", std::nullopt},           // missing padding
      {"Zg=", std::nullopt},
      {"Zm9", std::nullopt},
      {"Zg==Zg==", std::nullopt},     // padding in the middle
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm=v", std::nullopt},
      {"Zh==", std::nullopt},         // non-zero trailing bits
      {"Zm9=", std::nullopt},
      {"-_8=", std::nullopt},         // URL-safe alphabet
      {"Zm9v YmFy", std::nullopt},    // other white space
      {"Zm9v\tYmFy", std::nullopt},
      {"Zm9v\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.in), c.want) << c.in;
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << i;
    EXPECT_EQ(hexDecode(hexEncode(bytes)), bytes) << i;
    // i * 37 + 200 passes 255 and is reduced on conversion to char, so the data holds high bytes,
    // and the lengths cover every remainder modulo three.
    bytes += static_cast<char>(i * 37 + 200);
  }
}

}  // namespace
}  // namespace tb
