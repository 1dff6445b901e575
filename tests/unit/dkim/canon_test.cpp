/*
 * Tests DKIM relaxed canonicalization: splitMessage divides a message into header fields and body,
 * relaxedHeader turns one field into its relaxed form, and relaxedBody does the same for the body.
 * splitMessage also refuses malformed headers and limits the number and size of fields. Line ends
 * may be CRLF or bare LF, and a bare CR is treated as ordinary text.
 */
#include "dkim/canon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw::dkim {
namespace {

// Splits the message and canonicalizes each header field; a failed split fails the test and yields
// an empty list.
std::vector<std::string> relaxedHeaders(std::string_view message) {
  auto split = splitMessage(message);
  EXPECT_TRUE(split) << split.error().text();
  std::vector<std::string> out;
  if (split) {
    for (const auto& f : split->fields) out.push_back(relaxedHeader(f));
  }
  return out;
}

TEST(DkimCanon, ExampleOfTheStandard) {
  // The body keeps a leading blank as one space, compresses inner runs of blanks and drops
  // trailing empty lines.
  const std::string message = "A: X\r\nB : Y\t\r\n\tZ  \r\n\r\n C \r\nD \t E\r\n\r\n\r\n";
  EXPECT_EQ(relaxedHeaders(message), (std::vector<std::string>{"a:X\r\n", "b:Y Z\r\n"}));
  auto split = splitMessage(message);
  ASSERT_TRUE(split);
  EXPECT_EQ(relaxedBody(split->body), " C\r\nD E\r\n");
}

// Names are lowercased, blanks around the colon removed, folded lines joined, runs of blanks
// compressed to one space and trailing blanks dropped; every result ends in CRLF.
TEST(DkimCanon, HeaderFields) {
  struct Case {
    std::string field;
    std::string want;
  };
  const Case cases[] = {
      {"Subject: Hello", "subject:Hello\r\n"},
      {"SUBJECT \t:  a  b \t", "subject:a b\r\n"},
      {"To: a,\r\n\tb", "to:a, b\r\n"},
      {"To: a,\n  b", "to:a, b\r\n"},                // bare LF line end
      {"X:", "x:\r\n"},                              // empty value
      {"X: \r\n  y", "x:y\r\n"},                     // value starts on the next line
      {"X: a\r\n \r\n b", "x:a b\r\n"},              // a continuation line of blanks only
      {"X-Y:a\rb", "x-y:a\rb\r\n"},                  // a bare CR is text
      {"Message-ID:<a@b>", "message-id:<a@b>\r\n"},  // no blank after the colon
  };
  for (const auto& c : cases)
    EXPECT_EQ(relaxedHeaders(c.field + "\r\n\r\n"), std::vector<std::string>{c.want}) << c.field;
}

TEST(DkimCanon, Bodies) {
  struct Case {
    std::string body;
    std::string want;
  };
  // An empty body, or one of empty lines only, canonicalizes to nothing, and a last line without a
  // line end gains CRLF.
  const Case cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"\r\n\r\n \t\r\n", ""},
      {"a", "a\r\n"},  // a last line without line end
      {"a \t b \r\n", "a b\r\n"},
      {"a\n\nb\n\n\n", "a\r\n\r\nb\r\n"},  // bare LF; empty lines inside kept, at the end removed
      {"  \r\n x\r\n", "\r\n x\r\n"},      // a line of blanks inside becomes empty
      {"a\rb\r\n", "a\rb\r\n"},            // a bare CR is text
      {"a\r\r\n", "a\r\r\n"},
      {"\tx\t\r\n", " x\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(relaxedBody(c.body), c.want) << testing::PrintToString(c.body);
}

// The empty line between header and body is consumed while the body keeps its own line ends;
// without an empty line the whole message is header, and a leading line end means no header fields
// at all.
TEST(DkimCanon, SplitsHeaderFromBody) {
  struct Case {
    std::string message;
    std::vector<std::string> names;
    std::string body;
  };
  const Case cases[] = {
      {"A: 1\r\nB: 2\r\n\r\nbody\r\n", {"A", "B"}, "body\r\n"},
      {"A: 1\nB: 2\n  more\n\nbody\n", {"A", "B"}, "body\n"},
      {"A: 1\r\n", {"A"}, ""},  // no empty line: all header
      {"A: 1", {"A"}, ""},      // not even a line end
      {"A: 1\r\n\r\n", {"A"}, ""},
      {"\r\nbody", {}, "body"},  // no header at all
      {"A : 1\r\n\r\n", {"A"}, ""},
  };
  for (const auto& c : cases) {
    auto split = splitMessage(c.message);
    ASSERT_TRUE(split) << c.message;
    std::vector<std::string> names;
    for (const auto& f : split->fields) names.emplace_back(f.name);
    EXPECT_EQ(names, c.names) << c.message;
    EXPECT_EQ(split->body, c.body) << c.message;
  }
}

TEST(DkimCanon, RefusesMalformedAndOversizedHeaders) {
  struct Case {
    std::string message;
    std::string error;
  };
  std::string manyFields;
  // i runs up to kMaxHeaderFields inclusive, giving one field over the limit.
  for (std::size_t i = 0; i <= kMaxHeaderFields; ++i) manyFields += "X: 1\r\n";
  const std::string longField = "X: " + std::string(kMaxFieldBytes, 'a') + "\r\n\r\n";
  std::string longFolded = "X: a\r\n";
  while (longFolded.size() <= kMaxFieldBytes) longFolded += " " + std::string(70, 'b') + "\r\n";
  const Case cases[] = {
      {" A: 1\r\n\r\n", "header starts with a continuation line"},
      {"A: 1\r\nno colon here\r\n\r\n", "header line without a colon"},
      {": 1\r\n\r\n", "header field without a name"},
      {"A B: 1\r\n\r\n", "header field name with a byte that is not printable ASCII"},
      {"A\x01: 1\r\n\r\n", "header field name with a byte that is not printable ASCII"},
      {manyFields + "\r\n", "more than 1000 header fields"},
      {longField, "header field longer than 65536 bytes"},
      {longFolded + "\r\n", "header field longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto split = splitMessage(c.message);
    ASSERT_FALSE(split) << c.message.substr(0, 40);
    EXPECT_EQ(split.error().text(), c.error);
  }
}

}  // namespace
}  // namespace pw::dkim
