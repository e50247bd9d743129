/*
 * Tests the JSON reader, the record decoder and the writer in tb::json: what parse() accepts and
 * rejects, how numbers and broken UTF-8 are stored, nesting limits, how object members bind to
 * fields, and the exact text Writer and appendQuoted produce. The last test sends Writer output
 * back through parse() to check that the two sides agree.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace tb::json {
namespace {

// The accepted list includes a value wrapped in spaces, tabs and CR LF, a negative zero and an
// exponent with no fraction.
TEST(JsonParseTest, AcceptsOneValueWithTrailingWhiteSpaceOnly) {
  for (std::string ok : {"{}", " {\"a\":1} \r\n\t", "null", "[1,2]", "\"x\"", "-0", "1e3", "true"})
    EXPECT_TRUE(parse(ok).has_value()) << ok;
  // Rejected inputs include empty or blank text, a second value, trailing junk, trailing commas,
  // leading zeros, a plus sign, bare fractions, a raw tab inside a string, bad or short escapes,
  // an unterminated string, and non-white-space bytes before or after the value. The three-byte
  // string keeps a NUL after "{}".
  const std::vector<std::string> bad = {"", " ", "{} {}", "{}x", "{\"a\":1,}", "[1,]", "01", "+1", ".5", "1.",
                                       "NaN", "'a'", "{\"a\" 1}", "\"\t\"", "\"\\x\"", "\"\\u12\"", "\"abc",
                                       "\xEF\xBB\xBF{}", std::string("{}\0", 3), "[\xFF]", "\xC2\xA0{}"};
  for (const auto& b : bad)
    EXPECT_FALSE(parse(b).has_value()) << b;
}

// 2^63 is one past INT64_MAX, so it becomes Uint. 2^64 does not fit in uint64, so it becomes
// Float. INT64_MIN still fits in Int, and Float keeps its source text, for example "1e3".
TEST(JsonParseTest, NumbersKeepTheirKind) {
  auto v = parse("[1,-9223372036854775808,9223372036854775808,1.5,1e3,18446744073709551616]");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items.size(), 6u);
  EXPECT_EQ(v->items[0].kind, Kind::Int);
  EXPECT_EQ(v->items[1].kind, Kind::Int);
  EXPECT_EQ(v->items[1].i, INT64_MIN);
  EXPECT_EQ(v->items[2].kind, Kind::Uint);
  EXPECT_EQ(v->items[3].kind, Kind::Float);
  EXPECT_EQ(v->items[4].kind, Kind::Float);
  EXPECT_EQ(v->items[4].s, "1e3");
  EXPECT_EQ(v->items[5].kind, Kind::Float);
}

// Each bad byte becomes its own U+FFFD, so the three-byte encoded surrogate yields three. A lone
// surrogate escape yields one, and a valid pair after a lone high surrogate is still decoded.
TEST(JsonParseTest, StringsBecomeValidUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // encoded surrogate
      {"\"\\u00e9\\u2028\"", "\xC3\xA9\xE2\x80\xA8"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},                          // surrogate pair
      {"\"\\ud800\"", "\xEF\xBF\xBD"},                                     // lone high surrogate
      {"\"\\udc00x\"", "\xEF\xBF\xBDx"},                                   // lone low surrogate
      {"\"\\ud800\\u0041\"", "\xEF\xBF\xBD" "A"},                          // high then non-surrogate
      {"\"\\ud800\\ud83d\\ude00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},       // high then a full pair
      {"\"\\\\ud800\"", "\\ud800"},                                        // escaped backslash, no escape
      {"\"\\u0000\"", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(v->s, c.want) << c.in;
  }
  // Object keys get the same UTF-8 repair as string values.
  auto k = parse("{\"k\xFF\":1}");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->members.at(0).first, "k\xEF\xBF\xBD");
}

TEST(JsonParseTest, KeepsMembersInDocumentOrderWithDuplicates) {
  auto v = parse("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[1].first, "a");
  EXPECT_EQ(v->members[2].second.i, 3);
}

// 10000 levels pass and 10001 fail. Deep input with no closing brackets also has to fail.
TEST(JsonParseTest, NestingIsBounded) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(parse(deep).has_value());
  std::string hostile = std::string(1000000, '[');
  EXPECT_FALSE(parse(hostile).has_value());
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse(objects).has_value());
}

// "unset" and -1 are sentinels that show whether a field was ever assigned.
struct Rec {
  std::string name = "unset";
  int64_t ts = -1;
  bool flag = false;
  std::vector<std::string> list;
  std::vector<int64_t> nums;
};

// The fields hold pointers into r, so r has to outlive the decode call.
std::vector<Field> recFields(Rec& r) {
  return {field("name", &r.name), field("ts", &r.ts), field("flag", &r.flag), field("list", &r.list),
          field("nums", &r.nums)};
}

// The last member matching a field wins whatever its case, a null member keeps the earlier value,
// and a top-level null decodes to nothing.
TEST(JsonDecodeTest, KeysMatchCaseInsensitivelyLaterDuplicateWins) {
  struct Case {
    std::string doc;
    int64_t wantTs;
    std::string wantName;
  } cases[] = {
      {"{\"ts\":1,\"TS\":2}", 2, "unset"},
      {"{\"TS\":2,\"ts\":1}", 1, "unset"},
      {"{\"Ts\":5,\"NAME\":\"n\"}", 5, "n"},
      {"{\"\xE2\x84\xAA" "ey\":1,\"ts\":7}", 7, "unset"},     // unknown key ignored
      {"{\"nam\xE2\x84\xAA\":1}", -1, "unset"},
      {"{\"ts\":3,\"ts\":null}", 3, "unset"},               // null leaves the field
      {"{\"name\":null}", -1, "unset"},
      {"{}", -1, "unset"},
      {"null", -1, "unset"},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_TRUE(decode(c.doc, recFields(r))) << c.doc;
    EXPECT_EQ(r.ts, c.wantTs) << c.doc;
    EXPECT_EQ(r.name, c.wantName) << c.doc;
  }
}

// The last key has no simple case folding to "i", so its field stays unset.
TEST(JsonDecodeTest, FoldedKeysUseSimpleCaseFolding) {
  std::string kelvin, longS;
  EXPECT_TRUE(decode("{\"\xE2\x84\xAA\":\"kelvin\",\"\xC5\xBF\":\"s\"}",
                     {field("k", &kelvin), field("S", &longS)}));
  EXPECT_EQ(kelvin, "kelvin");
  EXPECT_EQ(longS, "s");
  std::string dotted = "unset";
  EXPECT_TRUE(decode("{\"\xC4\xB0\":\"x\"}", {field("i", &dotted)}));
  EXPECT_EQ(dotted, "unset");
}

// An exact key match takes priority over a folded one. When only folded matches exist, the first
// field in the list gets the value.
TEST(JsonDecodeTest, ExactKeyPreferredOverFolded) {
  std::string lower, upper;
  EXPECT_TRUE(decode("{\"Name\":\"upper\",\"name\":\"lower\"}", {field("Name", &upper), field("name", &lower)}));
  EXPECT_EQ(upper, "upper");
  EXPECT_EQ(lower, "lower");
  std::string a = "unset", b = "unset";
  EXPECT_TRUE(decode("{\"NAME\":\"x\"}", {field("name", &a), field("Name", &b)}));
  EXPECT_EQ(a, "x");  // the first folded match
  EXPECT_EQ(b, "unset");
}

// Each document has one member of the wrong type, yet "name" is still filled. In the last case the
// bad "name":5 comes before a valid "name".
TEST(JsonDecodeTest, WrongTypesFailButOtherFieldsAreFilled) {
  struct Case {
    std::string doc;
  } cases[] = {
      {"{\"ts\":\"5\",\"name\":\"n\"}"},
      {"{\"ts\":1.0,\"name\":\"n\"}"},
      {"{\"ts\":1e3,\"name\":\"n\"}"},
      {"{\"ts\":9223372036854775808,\"name\":\"n\"}"},
      {"{\"ts\":-9223372036854775809,\"name\":\"n\"}"},
      {"{\"ts\":true,\"name\":\"n\"}"},
      {"{\"ts\":{},\"name\":\"n\"}"},
      {"{\"ts\":[],\"name\":\"n\"}"},
      {"{\"name\":\"n\",\"flag\":1}"},
      {"{\"name\":\"n\",\"list\":\"a\"}"},
      {"{\"name\":5,\"name\":\"n\"}"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = decode(c.doc, recFields(r));
    EXPECT_FALSE(st) << c.doc;
    EXPECT_EQ(r.name, "n") << c.doc;
  }
  // A null array element becomes "" or 0, and -0 decodes as integer 0.
  Rec r;
  EXPECT_TRUE(decode("{\"ts\":-0,\"flag\":true,\"list\":[\"a\",null,\"b\"],\"nums\":[1,null,-2]}", recFields(r)));
  EXPECT_EQ(r.ts, 0);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.nums, (std::vector<int64_t>{1, 0, -2}));
  // A wrong-typed element fails the decode but leaves a default in its slot, and the other
  // elements are still stored.
  Rec partial;
  EXPECT_FALSE(decode("{\"list\":[\"a\",1,\"c\"],\"nums\":[1,2.5,3]}", recFields(partial)));
  EXPECT_EQ(partial.list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(partial.nums, (std::vector<int64_t>{1, 0, 3}));
}

TEST(JsonDecodeTest, DocumentMustBeObjectOrNull) {
  for (std::string doc : {"[]", "\"x\"", "1", "true"}) {
    Rec r;
    EXPECT_FALSE(decode(doc, recFields(r))) << doc;
  }
  // A syntax error fails inside parse(), before any field is touched.
  Rec r;
  EXPECT_FALSE(decode("{\"ts\":1", recFields(r)));
  EXPECT_EQ(r.ts, -1);  // a syntax error fills nothing
}

// The exact int64 limits are accepted. -0.0 is a Float and is rejected, and so is a number read as
// a string.
TEST(JsonDecodeTest, AsInt64Bounds) {
  int64_t n = 0;
  ASSERT_TRUE(asInt64(*parse("9223372036854775807"), &n));
  EXPECT_EQ(n, INT64_MAX);
  ASSERT_TRUE(asInt64(*parse("-9223372036854775808"), &n));
  EXPECT_EQ(n, INT64_MIN);
  EXPECT_FALSE(asInt64(*parse("-0.0"), &n));
  std::string s;
  EXPECT_FALSE(asString(*parse("1"), &s));
}

// Writer adds the commas and colons itself. An empty intList writes [] and raw() copies its text
// unchanged.
TEST(JsonWriterTest, CompactWithEscapes) {
  Writer w;
  w.beginObject()
      .key("a")
      .value("<b>&\xE2\x80\xA8\xE2\x80\xA9")
      .key("n")
      .value(int64_t{-5})
      .key("t")
      .value(true)
      .key("z")
      .null()
      .key("l")
      .stringList({"x", "y"})
      .key("i")
      .intList({})
      .key("o")
      .beginObject()
      .endObject()
      .key("r")
      .raw("{\"q\":1}")
      .endObject();
  EXPECT_EQ(w.str(),
            "{\"a\":\"\\u003cb\\u003e\\u0026\\u2028\\u2029\",\"n\":-5,\"t\":true,\"z\":null,"
            "\"l\":[\"x\",\"y\"],\"i\":[],\"o\":{},\"r\":{\"q\":1}}");
}

TEST(JsonWriterTest, QuotesControlAndInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xFF" "a\xC3", "\"\\ufffda\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"/", "\"/\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, RoundTripsThroughParse) {
  // The count 15 covers the literal's 14 bytes plus its terminating NUL, so the string ends in a
  // zero byte that also has to survive the round trip.
  std::string tricky = std::string("<&>\xE2\x80\xA8\t\x01 ok \xC3\xA9", 15);
  Writer w;
  w.beginArray().value(tricky).value(int64_t{INT64_MIN}).endArray();
  auto v = parse(w.str());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items.at(0).s, tricky);
  EXPECT_EQ(v->items.at(1).i, INT64_MIN);
}

}  // namespace
}  // namespace tb::json
