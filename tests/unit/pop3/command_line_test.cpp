/*
 * Tests the POP3 command-line helpers. They cover the character filter, trimming, and splitting
 * into an upper-cased verb and its arguments. They also cover parsing message numbers into int64
 * and the two ways a line is written to the log. The log cases require that nothing after PASS,
 * AUTH or APOP, and no unknown line before login, reaches the log in clear.
 */
#include "pop3/command_line.h"

#include <gtest/gtest.h>

namespace pw::pop3 {
namespace {

TEST(CommandLine, CharacterCheck) {
  struct Case {
    std::string line;
    bool ok;
  };
  // Tab and DEL pass the filter. NUL, other control bytes such as 0x01 and ESC, and any byte above
  // 0x7f fail it, so one such byte refuses the whole line.
  const std::vector<Case> cases = {
      {"USER a@b\r\n", true},  {"USER\ta\n", true},          {"DEL \x7f\r\n", true},
      {"NOOP\x01\r\n", false}, {"USER \xc3\xa9\r\n", false}, {std::string("A\0B\n", 4), false},
      {"\x16\x03\x01", false}, {"~ ok\r\n", true},           {"\x1b[0m\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasOnlyCommandCharacters(c.line), c.ok) << c.line;
}

TEST(CommandLine, TrimAndSplit) {
  EXPECT_EQ(trimCommand(" \t USER x \r\n"), "USER x");
  EXPECT_EQ(trimCommand("\r\n"), "");
  // Runs of spaces and tabs separate the words. Only the verb is upper-cased, so arguments keep
  // their case.
  auto c = splitCommand("uSeR  Alice@Example.COM\t x");
  EXPECT_EQ(c.verb, "USER");
  EXPECT_EQ(c.args, (std::vector<std::string>{"Alice@Example.COM", "x"}));
  EXPECT_EQ(splitCommand("stat").args.size(), 0u);
  EXPECT_EQ(splitCommand("").verb, "");
}

TEST(CommandLine, MessageNumbers) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // One optional sign, leading zeros and exactly the int64 range are accepted. Overflow,
  // surrounding spaces, hex prefixes and non-ASCII digits give nullopt rather than a clamped
  // value.
  const std::vector<Case> cases = {
      {"1", 1},
      {"+1", 1},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
      {"１", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMessageNumber(c.text), c.want) << c.text;
}

TEST(CommandLine, BinaryLinesInTheLogNeverShowPasswords) {
  // For a line that fails the character check, the hex dump stops after a credential verb, so only
  // eight hex digits (four bytes) remain.
  EXPECT_EQ(binaryLineForLog("PASS s\xc3\xa9"
                             "cret\r\n"),
            "50415353");
  EXPECT_EQ(binaryLineForLog("  pass\x01x\r\n"), "70617373");
  EXPECT_EQ(binaryLineForLog("USER \xc3\xa9\n"), "5553455220c3a90a");
  // The dump is bounded: 40 bytes would be 80 hex digits, but only 50 characters come back.
  EXPECT_EQ(binaryLineForLog(std::string(40, '\x16')).size(), 50u);
  EXPECT_EQ(binaryLineForLog("AUTH PLAIN \xc3\xa9"), "41555448");
}

TEST(CommandLine, TheLogNeverShowsCredentials) {
  struct Case {
    const char* line;
    bool beforeLogin;
    const char* logged;
  } cases[] = {
      {"PASS s3cret", true, "PASS"},
      {"\tpass  s3cret \r\n", false, "pass"},
      {"AUTH PLAIN AGFsaWNlAHMzY3JldA==", true, "AUTH"},
      {"auth\tplain\tAGFsaWNlAHMzY3JldA==", false, "auth"},
      {"APOP alice 0123456789abcdef", true, "APOP"},
      {"AGFsaWNlAHMzY3JldA==", true, "***"},  // a response to an AUTH that was refused
      {"s3cret", true, "***"},
      {"USER alice@example.com", true, "USER alice@example.com"},
      {"CAPA", true, "CAPA"},
      {"XYZZY 1", false, "XYZZY 1"},  // after login: no credentials to give away
  };
  // Credential verbs keep only the verb, in the client's own case. Before login an unknown line
  // may be a bare credential, so it becomes ***.
  for (const auto& c : cases) EXPECT_EQ(lineForLog(c.line, c.beforeLogin), c.logged) << c.line;
}

}  // namespace
}  // namespace pw::pop3
