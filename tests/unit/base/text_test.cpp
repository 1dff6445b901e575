/*
 * Tests the text helpers: the bracketed list, bool words and duration formats used in log lines,
 * lower-case hex, ASCII whitespace trimming, ASCII-only case folding, and splitting that either
 * keeps or drops empty pieces.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pw {
namespace {

using namespace std::chrono_literals;

TEST(GoList, BracketsAndSingleSpaces) {
  EXPECT_EQ(goList(std::vector<std::string>{"a.test", "localhost"}), "[a.test localhost]");
  EXPECT_EQ(goList(std::vector<std::string>{}), "[]");
  // An empty element still gets its separating space.
  EXPECT_EQ(goList(std::vector<std::string>{"", "x"}), "[ x]");
  EXPECT_EQ(goList(std::vector<int>{1, 2, 3}), "[1 2 3]");
}

TEST(GoBool, Words) {
  EXPECT_STREQ(goBool(true), "true");
  EXPECT_STREQ(goBool(false), "false");
}

// A duration below 1 s uses a single unit (ns, µs or ms) picked by size. From 1 s on it is written
// as h, m and s, with zero minutes or seconds kept as in "1m0s", and fractions have their trailing
// zeros trimmed.
TEST(GoDuration, AsTheLogPrintsThem) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {61s + 250ms, "1m1.25s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {26h + 3min + 4s, "26h3m4s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The last case has a magnitude of 9223372036854775808 ns, one more than the largest positive
    // int64, and must still print as 2562047h47m16.854775808s.
    EXPECT_EQ(goDuration(c.d), c.want) << c.d.count();
  }
  // A minutes value converts and prints as "1m0s".
  EXPECT_EQ(goDuration(std::chrono::minutes(1)), "1m0s");
}

TEST(Hex, LowerCase) {
  // Each byte becomes two lower-case digits, 0x00 and 0xff included.
  EXPECT_EQ(hexLower(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hexLower(""), "");
}

TEST(Trim, AsciiWhiteSpace) {
  // Spaces, tabs, CR and LF are all trimmed.
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimLeft("  a "), "a ");
  EXPECT_EQ(trimRight("  a "), "  a");
}

TEST(Fold, AsciiOnly) {
  EXPECT_TRUE(equalFold("LocalHost", "localhost"));
  EXPECT_FALSE(equalFold("localhost", "localhos"));
  // Only ASCII letters fold; non-ASCII bytes must match exactly.
  EXPECT_FALSE(equalFold("É", "é"));  // non-ASCII compares exactly
  EXPECT_TRUE(containsFold("Content-Type: TEXT/plain", "text/PLAIN"));
  // An empty needle is always found.
  EXPECT_TRUE(containsFold("abc", ""));
  EXPECT_FALSE(containsFold("ab", "abc"));
  EXPECT_TRUE(hasPrefixFold("STARTTLS now", "starttls"));
  EXPECT_EQ(toLowerAscii("MiXeD-9"), "mixed-9");
}

TEST(Split, KeepsAndDropsEmptyPieces) {
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  // Splitting an empty string gives one empty piece; splitTrimmed trims each piece and drops the
  // empty ones.
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(splitTrimmed("a.test, , b.test,", ','), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_TRUE(splitTrimmed(" , ,", ',').empty());
}

}  // namespace
}  // namespace pw
