// The outbound client's reply parser: single and multi-line replies, the
// codes it matches, and the lines it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/client/client_reply.h"

namespace pw::smtp {
namespace {

// Records how feeding stopped. consumed counts the completing or failing line too, so it shows
// that later lines were never fed.
struct Parsed {
  bool ok = false;
  Reply reply;
  std::string error;
  std::size_t consumed = 0;  // lines fed
};

// feed returns an error, false while the reply needs more lines, or true once it is complete. take
// then hands the reply over.
Parsed parse(const std::vector<std::string>& lines) {
  ReplyParser p;
  Parsed out;
  for (const auto& line : lines) {
    ++out.consumed;
    auto r = p.feed(line);
    if (!r) {
      out.error = r.error().text();
      return out;
    }
    if (*r) {
      out.ok = true;
      out.reply = p.take();
      return out;
    }
  }
  return out;
}

TEST(ClientReplyTest, AssemblesReplies) {
  struct Case {
    std::vector<std::string> lines;
    int code;
    std::vector<std::string> texts;
    std::size_t consumed;
  } cases[] = {
      {{"220 mx.test ESMTP\r\n"}, 220, {"mx.test ESMTP"}, 1},
      {{"250\r\n"}, 250, {""}, 1},
      {{"250 \r\n"}, 250, {""}, 1},
      {{"354 go\n"}, 354, {"go"}, 1},  // bare LF tolerated
      {{"250-mx.test\r\n", "250-8BITMIME\r\n", "250-STARTTLS\r\n", "250 SIZE 1000\r\n", "250 extra\r\n"},
       250,
       {"mx.test", "8BITMIME", "STARTTLS", "SIZE 1000"},
       4},
      {{"250-first\r\n", "250\r\n"}, 250, {"first", ""}, 2},
      {{"550 5.1.1 no\rsuch user\r\n"}, 550, {"5.1.1 no\rsuch user"}, 1},
  };
  // The five-line case stops at its fourth line, because the first line with a space after the
  // code ends the reply, so "250 extra" is never fed. Only the separator is cut from the text; an
  // inner CR stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    auto got = parse(c.lines);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.reply.code, c.code);
    EXPECT_EQ(got.reply.lines, c.texts);
    EXPECT_EQ(got.consumed, c.consumed);
  }
}

TEST(ClientReplyTest, RefusesMalformedLines) {
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  } cases[] = {
      {{"\r\n"}, "short response: "},
      {{"25\r\n"}, "short response: 25"},
      {{"250x\r\n"}, "short response: 250x"},
      {{"2a0 hi\r\n"}, "invalid response code: 2a0 hi"},
      {{"650 hi\r\n"}, "invalid response code: 650 hi"},
      {{"050 hi\r\n"}, "invalid response code: 050 hi"},
      {{"250-a\r\n", "251 b\r\n"}, "unexpected multi-line response: 251 b"},
      {{"250-a\r\n", "garbage\r\n"}, "short response: garbage"},
  };
  // A line is a short response when it has fewer than three digits or a fourth byte other than
  // space or dash. A code starting with 0 or 6, or holding a letter, is invalid. A continuation
  // must repeat the first line's code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    auto got = parse(c.lines);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(ClientReplyTest, BoundsTheLinesOfOneReply) {
  // kMaxClientReplyLines continuation lines plus a final line exceed the bound by one, so the
  // error comes on the last line fed. Dropping one line leaves exactly the bound, which is
  // accepted.
  std::vector<std::string> lines(kMaxClientReplyLines, "250-x\r\n");
  lines.push_back("250 last\r\n");
  auto got = parse(lines);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "smtp: reply of more than 100 lines");
  EXPECT_EQ(got.consumed, kMaxClientReplyLines + 1);

  lines.erase(lines.begin());  // exactly the bound
  EXPECT_TRUE(parse(lines).ok);
}

TEST(ClientReplyTest, ParserIsReusableAfterReset) {
  ReplyParser p;
  // The first feed leaves a reply in progress. reset discards it, so "354 go" starts a new reply
  // instead of being checked as a continuation of 250.
  ASSERT_FALSE(p.feed("250-a\r\n").value());
  p.reset();
  auto r = p.feed("354 go\r\n");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(p.take().lines, std::vector<std::string>{"go"});
}

TEST(ClientReplyTest, CodesMatchByTheirDigits) {
  // The expected value matches as a prefix of the code's digits: 25 takes 251 but not 261, and 2
  // takes 299 but not 354.
  EXPECT_TRUE(codeMatches(250, 250));
  EXPECT_FALSE(codeMatches(251, 250));
  EXPECT_TRUE(codeMatches(251, 25));
  EXPECT_FALSE(codeMatches(261, 25));
  EXPECT_TRUE(codeMatches(299, 2));
  EXPECT_FALSE(codeMatches(354, 2));
}

TEST(ClientReplyTest, ErrorShowsCodeAndLines) {
  Reply r{550, {"5.1.1 unknown", "see the docs"}};
  auto e = replyError(r);
  // The text joins the code and the first line with a space and later lines with a newline, and
  // code() keeps the reply code.
  EXPECT_EQ(e.text(), "550 5.1.1 unknown\nsee the docs");
  EXPECT_EQ(e.code(), 550);
}

}  // namespace
}  // namespace pw::smtp
