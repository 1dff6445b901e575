// Message data on the wire: CR LF line ends, dot-stuffing, the terminating
// line, and the same output for the data split at any point.
#include <gtest/gtest.h>

#include <string>

#include "smtp/client/dot_encoder.h"

namespace pw::smtp {
namespace {

using namespace std::string_literals;

std::string encodeWhole(std::string_view in) {
  DotEncoder e;
  std::string out;
  e.encode(in, out);
  e.finish(out);
  return out;
}

struct Case {
  std::string in;
  std::string out;
};

const Case kCases[] = {
    {"", ".\r\n"},
    {"a\r\n", "a\r\n.\r\n"},
    {"a", "a\r\n.\r\n"},
    {"a\nb\n", "a\r\nb\r\n.\r\n"},          // bare LF becomes CR LF
    {"a\r\nb\nc", "a\r\nb\r\nc\r\n.\r\n"},  // mixed
    {"\n\n", "\r\n\r\n.\r\n"},
    {".\r\n", "..\r\n.\r\n"},                        // a lone dot line
    {".a\r\n..b\r\n", "..a\r\n...b\r\n.\r\n"},       // every leading dot doubled
    {"a.b\r\n", "a.b\r\n.\r\n"},                     // dots inside a line untouched
    {"x\n.\n", "x\r\n..\r\n.\r\n"},                  // the smuggling form is stuffed
    {"x\r\n.\rmore\r\n", "x\r\n..\rmore\r\n.\r\n"},  // bare CR stays text
    {"a\rb", "a\rb\r\n.\r\n"},
    {"a\r", "a\r\r\n.\r\n"},  // a trailing bare CR stays as it is
    {"\r\r\n", "\r\r\n.\r\n"},
    {"caf\xc3\xa9 \xff\x00\n"s, "caf\xc3\xa9 \xff\x00\r\n.\r\n"s},  // 8-bit and NUL bytes pass
};

TEST(DotEncoderTest, EncodesWholeData) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(encodeWhole(c.in), c.out);
  }
}

TEST(DotEncoderTest, SameOutputForEverySplit) {
  for (const auto& c : kCases) {
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE(testing::PrintToString(c.in) + " cut at " + std::to_string(cut));
      DotEncoder e;
      std::string out;
      e.encode(std::string_view(c.in).substr(0, cut), out);
      e.encode(std::string_view(c.in).substr(cut), out);
      e.finish(out);
      EXPECT_EQ(out, c.out);
    }
    // One byte at a time.
    DotEncoder e;
    std::string out;
    for (char ch : c.in) e.encode(std::string_view(&ch, 1), out);
    e.finish(out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(DotEncoderTest, FinishStartsAfresh) {
  DotEncoder e;
  std::string out;
  e.encode("a", out);
  e.finish(out);
  e.encode(".b\n", out);
  e.finish(out);
  EXPECT_EQ(out, "a\r\n.\r\n..b\r\n.\r\n");
}

}  // namespace
}  // namespace pw::smtp
