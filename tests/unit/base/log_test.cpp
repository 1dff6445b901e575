/*
 * Tests logging. By default LogFilter shows only lines carrying a warning or error marker, and the
 * capitalized English words count but lower case does not; verbose shows every line. formatLine
 * writes the date, the time, the base name of the source file, the line number and the message,
 * with CR and LF escaped. The observer receives every logged line, even under filtered output.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace pw {
namespace {

TEST(LogFilter, ShowsOnlyMarkedLinesUnlessVerbose) {
  struct Case {
    std::string line;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"加载配置...", false},
      {"警告: 域名 a.test 没有对应的配置部分", true},
      {"加载配置失败: 配置错误: x", true},
      {"Error accepting connection: x", true},
      {"Warning: something", true},
      {"error in lower case", false},
      {"warning in lower case", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter{}.shows(c.line), c.shown) << c.line;
    EXPECT_TRUE(LogFilter{.verbose = true}.shows(c.line)) << c.line;
  }
}

TEST(LogLine, HasDateFileLineAndEscapedBreaks) {
  std::string out;
  log::formatLine(out, "/some/dir/server.cpp", 123, "a\r\nb");
  // The expected line has only the file's base name, the CR and LF as literal backslash sequences,
  // and exactly one newline at the end.
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} server\.cpp:123: a\\r\\nb\n$)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(LogLine, ObserverSeesEveryLine) {
  std::vector<std::string> seen;
  log::setObserver([&](std::string_view l) { seen.emplace_back(l); });
  auto before = log::output();
  // Under filtered output this unmarked line is not shown, yet the observer must still receive it;
  // the old output and observer are restored afterwards.
  log::setOutput(log::Output::Filtered);
  LOG("plain line {}", 1);
  log::setOutput(before);
  log::setObserver(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("log_test.cpp:"), std::string::npos);
  EXPECT_NE(seen[0].find(": plain line 1\n"), std::string::npos);
}

}  // namespace
}  // namespace pw
