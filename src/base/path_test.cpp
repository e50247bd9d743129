/*
 * Checks the path helpers against tables of inputs and expected outputs: clean's handling of
 * repeated slashes, "." and "..", join's skipping of empty elements, and dir and base on roots,
 * trailing slashes and uncleaned input.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace tb::path {
namespace {

TEST(PathTest, CleanMatchesLexicalRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},          {"//", "/"},
      {"abc", "abc"},     {"abc/", "abc"},      {"a//b///c", "a/b/c"}, {"./a/./b/.", "a/b"},
      {"a/../b", "b"},    {"a/b/../../c", "c"}, {"..", ".."},        {"../..", "../.."},
      {"../a/..", ".."},  {"a/../..", ".."},    {"a/../../b", "../b"}, {"/..", "/"},
      {"/../a", "/a"},    {"/a/../../b", "/b"}, {"a/..", "."},       {"/a/b/", "/a/b"},
      {"..a/b..", "..a/b.."}, {"/opt/tollbrook//config.json", "/opt/tollbrook/config.json"},
  };
  // Cases such as "..a/b.." show that only an element equal to ".." is special, not one that
  // merely contains dots.
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(join({"a", "b"}), "a/b");
  EXPECT_EQ(join({"a", "", "b"}), "a/b");
  EXPECT_EQ(join({"", "b"}), "b");
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({}), "");
  // Spaces pass through untouched; the first part's trailing slash yields "//", which clean
  // collapses.
  EXPECT_EQ(join({"/srv/tb dir/", "config.json"}), "/srv/tb dir/config.json");
  EXPECT_EQ(join({"a/", "/b"}), "a/b");
  EXPECT_EQ(join({"./x", "config.json"}), "x/config.json");
  // "a" cancels one "..", and the second stays at the front of the relative result.
  EXPECT_EQ(join({"a", "../../b"}), "../b");
  // At the root the ".." has nothing to remove and is dropped.
  EXPECT_EQ(join({"/", ".."}), "/");
}

TEST(PathTest, DirAndBase) {
  struct Case {
    std::string in, dir, base;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a", ".", "a"},
      {"/a", "/", "a"},
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a/b", "b"},
      {"a/b//", "a/b", "b"},
      {"/x/./config.json", "/x", "config.json"},
      {"x/../y/config.json", "y", "config.json"},
  };
  // dir cleans what it returns, so "x/../y/config.json" gives "y", while base only strips trailing
  // slashes and takes the last element.
  for (const auto& c : cases) {
    EXPECT_EQ(dir(c.in), c.dir) << c.in;
    EXPECT_EQ(base(c.in), c.base) << c.in;
  }
}

}  // namespace
}  // namespace tb::path
