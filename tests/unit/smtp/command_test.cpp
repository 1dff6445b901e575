/*
 * Checks the SMTP command-line helpers. splitCommand breaks a line into an upper-cased verb and a
 * trimmed argument, and stripLineEnding drops a CR LF or LF. parsePathArgument reads the
 * "KEYWORD:<path> params" argument of MAIL and RCPT. parseMailParams turns MAIL parameters into
 * MailOptions, or into a refusal carrying a reply code and text. The mailOptions helper chains the
 * last two the way a MAIL command does.
 */
#include "smtp/server/smtp_command.h"

#include <gtest/gtest.h>

namespace pw::smtp {
namespace {

// Whitespace before the verb is dropped and a tab separates as a space does. Inner double spaces
// in the argument are kept while trailing ones are trimmed. An empty line gives an empty verb and
// argument.
TEST(SplitCommand, VerbUpperCasedArgumentTrimmed) {
  struct Case {
    std::string line, verb, arg;
  } cases[] = {
      {"ehlo client.example", "EHLO", "client.example"},
      {"MAIL FROM:<a@b>  SIZE=10 ", "MAIL", "FROM:<a@b>  SIZE=10"},
      {"  noop", "NOOP", ""},
      {"QUIT", "QUIT", ""},
      {"rcpt\tTO:<x@y>", "RCPT", "TO:<x@y>"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto cmd = splitCommand(c.line);
    EXPECT_EQ(cmd.verb, c.verb) << c.line;
    EXPECT_EQ(cmd.arg, c.arg) << c.line;
  }
}

TEST(StripLineEnding, RemovesCrLfOrLf) {
  EXPECT_EQ(stripLineEnding("NOOP\r\n"), "NOOP");
  EXPECT_EQ(stripLineEnding("NOOP\n"), "NOOP");
  EXPECT_EQ(stripLineEnding("NOOP"), "NOOP");
}

// The keyword matches in any case and a space may follow the colon. "<>" yields an empty address.
// A path without brackets is accepted. A source route before ':' is dropped, leaving the final
// mailbox. A quoted local part may hold '>'. params counts the parameters after the path.
TEST(ParsePathArgument, Accepted) {
  struct Case {
    std::string arg, keyword, address;
    std::size_t params;
  } cases[] = {
      {"FROM:<alice@example.com>", "FROM", "alice@example.com", 0},
      {"from:<alice@example.com>", "FROM", "alice@example.com", 0},
      {"FROM: <alice@example.com>", "FROM", "alice@example.com", 0},
      {"FROM:<>", "FROM", "", 0},
      {"FROM:<a@b> SIZE=100 BODY=8BITMIME", "FROM", "a@b", 2},
      {"FROM:alice@example.com", "FROM", "alice@example.com", 0},
      {"FROM:alice@example.com SIZE=5", "FROM", "alice@example.com", 1},
      {"TO:<@relay.example,@r2.example:bob@example.com>", "TO", "bob@example.com", 0},
      {"TO:<\"odd > name\"@example.com>", "TO", "\"odd > name\"@example.com", 0},
      {"TO:<postmaster>", "TO", "postmaster", 0},
  };
  for (const auto& c : cases) {
    auto p = parsePathArgument(c.arg, c.keyword);
    // ASSERT stops at the first refused case and prints the parser's reason.
    ASSERT_TRUE(p) << c.arg << ": " << p.error().text();
    EXPECT_EQ(p->address, c.address) << c.arg;
    EXPECT_EQ(p->params.size(), c.params) << c.arg;
  }
}

// Each refusal is 501. The causes are a missing or wrong keyword, no colon, an unclosed bracket,
// text after '>', a control byte, an empty or underscored parameter name, and a name repeated in
// another case. A value that itself contains '=' is also refused.
TEST(ParsePathArgument, Refused) {
  struct Case {
    std::string arg, keyword;
    int code;
  } cases[] = {
      {"", "FROM", 501},
      {"FROM", "FROM", 501},
      {"FROM:", "FROM", 501},
      {"TO:<a@b>", "FROM", 501},
      {"FROM <a@b>", "FROM", 501},
      {"FROM:<a@b", "FROM", 501},
      {"FROM:<a@b>x", "FROM", 501},
      {"FROM:<a\x01@b>", "FROM", 501},
      {"FROM:<a@b> =1", "FROM", 501},
      {"FROM:<a@b> SI_ZE=1", "FROM", 501},
      {"FROM:<a@b> SIZE=1 size=2", "FROM", 501},
      {"FROM:<a@b> BODY=a=b", "FROM", 501},
  };
  for (const auto& c : cases) {
    auto p = parsePathArgument(c.arg, c.keyword);
    ASSERT_FALSE(p) << c.arg;
    EXPECT_EQ(p.error().code(), c.code) << c.arg;
  }
}

// The fixed path makes only the parameters vary. max is the size limit, and the 0 case below shows
// that 0 sets no limit.
Result<MailOptions> mailOptions(const std::string& arg, int64_t max = 1000) {
  auto p = parsePathArgument("FROM:<a@b> " + arg, "FROM");
  // Path errors pass through unchanged, so a test sees the parser's own code.
  if (!p) return fail(p.error());
  return parseMailParams(p->params, max);
}

TEST(ParseMailParams, Values) {
  // AUTH is xtext-decoded, so "+2B" becomes '+' and "user+2Bx@..." yields "user+x@...". The BODY
  // value matches in any case.
  auto o = mailOptions("SIZE=1000 BODY=8bitmime AUTH=user+2Bx@example.com");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->size, 1000);
  EXPECT_EQ(o->body, BodyType::EightBitMime);
  ASSERT_TRUE(o->auth.has_value());
  EXPECT_EQ(*o->auth, "user+x@example.com");

  // AUTH=<> gives an engaged optional holding "", unlike a missing AUTH (nullopt, below). A
  // missing SIZE reads as 0.
  o = mailOptions("BODY=7BIT AUTH=<>");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->size, 0);
  EXPECT_EQ(o->body, BodyType::SevenBit);
  EXPECT_EQ(o->auth, std::optional<std::string>(""));

  o = mailOptions("");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->auth.has_value());
  EXPECT_EQ(o->body, BodyType::None);

  o = mailOptions("SIZE=999999999", 0);  // no limit
  ASSERT_TRUE(o);
  EXPECT_EQ(o->size, 999999999);
}

// SIZE=1001 against max 1000 is 552. An overflowing, negative, non-digit or missing SIZE value
// shares one 501 text. An unsupported BODY and a malformed AUTH get their own 501 texts, and an
// unknown parameter gets 555.
TEST(ParseMailParams, Refusals) {
  struct Case {
    std::string arg;
    int code;
    std::string text;
  } cases[] = {
      {"SIZE=1001", 552, "5.3.4 Max message size exceeded"},
      {"SIZE=99999999999999999999999", 501, "5.5.4 Unable to parse SIZE as an integer"},
      {"SIZE=-1", 501, "5.5.4 Unable to parse SIZE as an integer"},
      {"SIZE=12a", 501, "5.5.4 Unable to parse SIZE as an integer"},
      {"SIZE", 501, "5.5.4 Unable to parse SIZE as an integer"},
      {"BODY=BINARYMIME", 501, "5.5.4 Unsupported BODY value"},
      {"AUTH", 501, "5.5.4 Malformed AUTH parameter"},
      {"AUTH=a+0Ab", 501, "5.5.4 Malformed AUTH parameter"},
      {"AUTH=a+4", 501, "5.5.4 Malformed AUTH parameter"},
      {"RET=FULL", 555, "5.5.4 Unsupported parameter RET"},
  };
  for (const auto& c : cases) {
    auto o = mailOptions(c.arg);
    ASSERT_FALSE(o) << c.arg;
    EXPECT_EQ(o.error().code(), c.code) << c.arg;
    EXPECT_EQ(o.error().text(), c.text) << c.arg;
  }
}

// "+" must be followed by two hex digits, so a cut-off pair or "G0" fails, as does a space.
// value_or("?") exposes the decoded text.
TEST(DecodeXtext, HexPairs) {
  EXPECT_EQ(decodeXtext("plain").value_or("?"), "plain");
  EXPECT_EQ(decodeXtext("a+2Bb+3Dc").value_or("?"), "a+b=c");
  EXPECT_FALSE(decodeXtext("a+"));
  EXPECT_FALSE(decodeXtext("a+G0"));
  EXPECT_FALSE(decodeXtext("a b"));
}

}  // namespace
}  // namespace pw::smtp
