/*
 * Tests parseDuration, which reads one number followed by a unit s, m, h or d into seconds, and
 * parseDurationList, which reads a comma-separated list of such durations.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw::config {
namespace {

using std::chrono::seconds;

// Surrounding blanks are trimmed, leading zeros are allowed and 3650d is the largest value
// accepted. Units are lowercase only, and signs, fractions, inner blanks and zero are refused.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    int64_t want;       // seconds; -1: an error
    const char* error;  // the error's reason, when one
  } cases[] = {
      {"2s", 2, ""},
      {"15m", 900, ""},
      {"1h", 3600, ""},
      {"5d", 432000, ""},
      {"  90s ", 90, ""},
      {"007m", 420, ""},
      {"3650d", 3650 * 86400, ""},
      {"", -1, "为空"},
      {"   ", -1, "为空"},
      {"5", -1, "必须是一个数字加一个单位 (s、m、h 或 d)"},
      {"s", -1, "必须以数字开头"},
      {"-1s", -1, "必须以数字开头"},
      {"+1s", -1, "必须以数字开头"},
      {"1.5h", -1, "必须是一个数字加一个单位 (s、m、h 或 d)"},
      {"5 m", -1, "必须是一个数字加一个单位 (s、m、h 或 d)"},
      {"5ms", -1, "必须是一个数字加一个单位 (s、m、h 或 d)"},
      {"5M", -1, "单位必须是 s、m、h 或 d"},
      {"5w", -1, "单位必须是 s、m、h 或 d"},
      {"0s", -1, "不能为零"},
      {"3651d", -1, "数值过大"},
      {"99999999999999999999999s", -1, "数值过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parseDuration(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().text().find(c.error), std::string::npos) << d.error().text();
    } else {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->count(), c.want);
    }
  }
}

TEST(ParseDuration, ErrorNamesTheText) {
  auto d = parseDuration(" 5x ");
  ASSERT_FALSE(d);
  // The text quoted in the error is the input with its blanks trimmed.
  EXPECT_EQ(d.error().text(), "时长 \"5x\" 无效: 单位必须是 s、m、h 或 d");
}

TEST(ParseDurationList, Table) {
  auto l = parseDurationList("1m, 5m,15m , 30m, 1h");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<seconds>{seconds(60), seconds(300), seconds(900), seconds(1800), seconds(3600)}));
  auto one = parseDurationList("2s");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<seconds>{seconds(2)});
  // Empty items, a trailing or leading comma, and separators other than a comma are refused;
  // blanks around commas are allowed.
  for (const char* bad : {"", "1m,", "1m,,5m", ", 1m", "1m 5m", "1m;5m"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseDurationList(bad));
  }
}

}  // namespace
}  // namespace pw::config
