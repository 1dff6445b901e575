#include "imap/protocol/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/protocol/grammar.h"
#include "imap_describe.h"

namespace pw::imap {
namespace {

using testing::describe;

// Every event the parser gives for `input` fed in the given chunks, as text.
std::vector<std::string> events(const std::vector<std::string_view>& chunks,
                                Parser::Limits limits = Parser::afterLogin()) {
  Parser p(limits);
  std::vector<std::string> out;
  for (std::string_view chunk : chunks) {
    p.feed(chunk);
    while (true) {
      Parser::Event e = p.next();
      if (e.kind == Parser::Kind::NeedMore) break;
      switch (e.kind) {
        case Parser::Kind::Command: out.push_back(describe(p.command())); break;
        case Parser::Kind::Continue: out.push_back("+"); break;
        case Parser::Kind::Bad: out.push_back("BAD " + e.tag + ": " + e.text); break;
        case Parser::Kind::TooBig: out.push_back("TOOBIG " + e.tag); break;
        case Parser::Kind::Fatal: out.push_back("FATAL: " + e.text); break;
        default: break;
      }
    }
  }
  return out;
}

std::string one(std::string_view input) {
  auto ev = events({input});
  std::string all;
  for (const auto& e : ev) all += (all.empty() ? "" : " | ") + e;
  return all;
}

struct Case {
  const char* input;
  const char* expected;
};

TEST(ImapParser, Commands) {
  const Case cases[] = {
      {"a1 CAPABILITY\r\n", "a1 CAPABILITY"},
      {"a1 noop\r\n", "a1 NOOP"},
      {"a1 NOOP\n", "a1 NOOP"},
      {"a2 LOGIN alice \"pa ss\\\"w\\\\\"\r\n", "a2 LOGIN user=[alice] pass=[pa ss\"w\\]"},
      {"a2 LOGIN {5}\r\nalice {3+}\r\nx y\r\n", "+ | a2 LOGIN user=[alice] pass=[x y]"},
      {"a3 AUTHENTICATE plain\r\n", "a3 AUTHENTICATE mech=PLAIN ir=-"},
      {"a3 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\r\n",
       "a3 AUTHENTICATE mech=PLAIN ir=AGFsaWNlAHNlY3JldA=="},
      {"a3 AUTHENTICATE PLAIN =\r\n", "a3 AUTHENTICATE mech=PLAIN ir=="},
      {"s SELECT inbox\r\n", "s SELECT [INBOX]"},
      {"s EXAMINE \"InBoX\"\r\n", "s EXAMINE [INBOX]"},
      {"s SELECT Inbox/Sub\r\n", "s SELECT [Inbox/Sub]"},
      {"r RENAME inbox \"New Name\"\r\n", "r RENAME [INBOX] [New Name]"},
      {"l LIST \"\" *\r\n", "l LIST [] [*]"},
      {"l LSUB \"\" %/x]\r\n", "l LSUB [] [%/x]]"},
      {"t STATUS inbox (messages UIDNEXT unseen)\r\n", "t STATUS [INBOX] MESSAGES UIDNEXT UNSEEN"},
      {"p APPEND inbox (\\seen foo) \" 7-Feb-1994 21:52:25 -0800\" {5}\r\nHello\r\n",
       "+ | p APPEND [INBOX] flags=[\\Seen,foo] date= 7-Feb-1994 21:52:25 -0800 msg=[Hello]"},
      {"p APPEND inbox {0+}\r\n\r\n", "p APPEND [INBOX] flags=[] date=- msg=[]"},
      {"i ID (\"name\" \"x\" \"version\" NIL)\r\n", "i ID name=x version=NIL"},
      {"i ID NIL\r\n", "i ID"},
      {"f FETCH 1:* ALL\r\n", "f FETCH 1:* FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
      {"f FETCH 1 fast\r\n", "f FETCH 1 FLAGS INTERNALDATE RFC822.SIZE"},
      {"f FETCH 1 FULL\r\n", "f FETCH 1 FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY"},
      {"f FETCH 5:2,* (flags uid body.peek[header.fields (from Subject)] body[]<0.100>)\r\n",
       "f FETCH 5:2,* FLAGS UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)] BODY[]<0.100>"},
      {"f FETCH 1 (BODY[1.2.MIME] BODY[2.TEXT] BODY[3] BODY[HEADER.FIELDS.NOT (X-A)] BODYSTRUCTURE)\r\n",
       "f FETCH 1 BODY[1.2.MIME] BODY[2.TEXT] BODY[3] BODY[HEADER.FIELDS.NOT (X-A)] BODYSTRUCTURE"},
      {"f FETCH 1 (RFC822 RFC822.HEADER RFC822.TEXT RFC822.SIZE INTERNALDATE ENVELOPE)\r\n",
       "f FETCH 1 RFC822 RFC822.HEADER RFC822.TEXT RFC822.SIZE INTERNALDATE ENVELOPE"},
      {"u UID FETCH 100:* (FLAGS)\r\n", "u UID FETCH 100:* FLAGS"},
      {"u uid store 1,3 +flags.silent (\\deleted)\r\n", "u UID STORE 1,3 +FLAGS.SILENT [\\Deleted]"},
      {"u STORE 2 -FLAGS \\Seen \\Flagged\r\n", "u STORE 2 -FLAGS [\\Seen,\\Flagged]"},
      {"u STORE 2 FLAGS ()\r\n", "u STORE 2 FLAGS []"},
      {"c UID COPY 1:2 inbox\r\n", "c UID COPY 1:2 [INBOX]"},
      {"s SEARCH UNSEEN\r\n", "s SEARCH charset=- (UNSEEN)"},
      {"s SEARCH CHARSET utf-8 OR FROM alice (SUBJECT \"hi there\" 1:3) NOT UID 4:*\r\n",
       "s SEARCH charset=UTF-8 (OR FROM \"alice\" (SUBJECT \"hi there\" 1:3) NOT UID 4:*)"},
      {"s UID SEARCH SINCE 1-Feb-1994 BEFORE \"15-Mar-2020\" LARGER 10 HEADER x-spam yes\r\n",
       "s UID SEARCH charset=- (SINCE 1-Feb-1994 BEFORE 15-Mar-2020 LARGER 10 HEADER X-SPAM \"yes\")"},
      {"s SEARCH TEXT {3}\r\na b KEYWORD $Junk\r\n", "+ | s SEARCH charset=- (TEXT \"a b\" KEYWORD $Junk)"},
      {"x IDLE\r\n", "x IDLE"},
      {"x UNSELECT\r\nx NAMESPACE\r\n", "x UNSELECT | x NAMESPACE"},
      // Refusals: BAD with the tag when there is one.
      {"a1 FROB\r\n", "BAD a1: Unknown command"},
      {"a1 UID LOGIN a b\r\n", "BAD a1: Unknown UID command"},
      {"a1\r\n", "BAD a1: Missing command"},
      {"+x NOOP\r\n", "BAD : Invalid tag"},
      {"a1 NOOP extra\r\n", "BAD a1: Unexpected extra arguments"},
      {"a1 LOGIN alice\r\n", "BAD a1: Missing argument"},
      {"a1 FETCH 0 FLAGS\r\n", "BAD a1: Invalid sequence set"},
      {"a1 FETCH 1 (FLAGS\r\n", "BAD a1: Missing argument"},
      {"a1 FETCH 1 BODY[FOO]\r\n", "BAD a1: Invalid section"},
      {"a1 FETCH 1 BODY[]<0.0>\r\n", "BAD a1: Expected a non-zero number"},
      {"a1 FETCH 1 (ALL)\r\n", "BAD a1: Invalid fetch item"},
      {"a1 SEARCH FOO\r\n", "BAD a1: Unknown search criterion"},
      {"a1 SEARCH SINCE 31-Foo-2020\r\n", "BAD a1: Invalid date"},
      {"a1 STORE 1 FLAGZ (\\Seen)\r\n", "BAD a1: Invalid STORE item"},
      {"a1 LOGIN \"a\rb\" c\r\n", "BAD a1: Invalid character in quoted string"},
      {"a1 APPEND inbox \"31-Feb-2020 00:00:00 +0000\" {1+}\r\nx\r\n", "BAD a1: Invalid date-time"},
      // An empty line is skipped.
      {"\r\na1 NOOP\r\n", "a1 NOOP"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(one(c.input), c.expected) << c.input;
  }
}

// The same input split at any point gives the same events.
TEST(ImapParser, EverySplitPointGivesTheSameResult) {
  const std::string input =
      "a1 LOGIN {5}\r\nalice {6+}\r\nsecret\r\n"
      "a2 SELECT \"INBOX\"\r\n"
      "\r\n"
      "a3 UID FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.512>)\r\n"
      "a4 BOGUS\r\n"
      "a5 APPEND inbox (\\Seen) {12}\r\nline1\r\nline2\r\n"
      "a6 SEARCH OR (FROM x) {2}\r\nab NOT 2:4\r\n"
      "a7 STORE 1 +FLAGS.SILENT \\Deleted\n"
      "a8 LOGOUT\r\n";
  const auto whole = events({input});
  ASSERT_EQ(whole.size(), 11u);
  for (std::size_t k = 0; k <= input.size(); ++k) {
    std::string_view v(input);
    EXPECT_EQ(events({v.substr(0, k), v.substr(k)}), whole) << "split at " << k;
  }
  // And one byte at a time.
  std::vector<std::string_view> bytes;
  for (std::size_t k = 0; k < input.size(); ++k) bytes.push_back(std::string_view(input).substr(k, 1));
  EXPECT_EQ(events(bytes), whole);
}

TEST(ImapParser, LiteralLimits) {
  // Before login a synchronizing literal over the limit is refused without
  // "+"; the client sends no data, and the next line is the next command.
  EXPECT_EQ(events({"a1 LOGIN {9000}\r\n", "a2 NOOP\r\n"}, Parser::beforeLogin()),
            (std::vector<std::string>{"TOOBIG a1", "a2 NOOP"}));
  // A non-synchronizing one ends the session.
  EXPECT_EQ(events({"a1 LOGIN {9000+}\r\nxxxx"}, Parser::beforeLogin()),
            (std::vector<std::string>{"FATAL: Literal too big"}));
  // After login the same literal is fine.
  EXPECT_EQ(events({"a1 LOGIN {9000}\r\n"}, Parser::afterLogin()), (std::vector<std::string>{"+"}));
  // The whole command is bounded too, also when each literal is small.
  std::string many = "a1 SEARCH";
  for (int i = 0; i < 10; ++i) many += " TEXT {8000+}\r\n" + std::string(8000, 'x');
  many += "\r\n";
  const auto ev = events({many}, Parser::beforeLogin());
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front(), "FATAL: Literal too big");
}

TEST(ImapParser, LiteralDataIsNeverTakenForCommands) {
  // The literal holds what looks like a command; it stays data, also when
  // the command it belongs to is bad.
  EXPECT_EQ(one("a1 LOGIN {10+}\r\nb1 LOGOUT x y\r\na2 NOOP\r\n"),
            "BAD a1: Missing argument | a2 NOOP");
  EXPECT_EQ(one("a1 FROB {9+}\r\nb LOGOUT\r\n\r\na2 NOOP\r\n"), "BAD a1: Unknown command | a2 NOOP");
}

TEST(ImapParser, OverlongLineIsSkippedToItsEnd) {
  Parser p(Parser::beforeLogin());
  std::string longLine = "a1 LOGIN " + std::string(kMaxLineLength, 'x');
  p.feed(longLine.substr(0, 5000));
  EXPECT_EQ(p.next().kind, Parser::Kind::NeedMore);
  p.feed(longLine.substr(5000));
  EXPECT_EQ(p.next().kind, Parser::Kind::NeedMore);
  p.feed(" more\r\na2 NOOP\r\n");
  Parser::Event e = p.next();
  EXPECT_EQ(e.kind, Parser::Kind::Bad);
  EXPECT_EQ(e.tag, "a1");
  EXPECT_EQ(e.text, "Command line too long");
  ASSERT_EQ(p.next().kind, Parser::Kind::Command);
  EXPECT_EQ(describe(p.command()), "a2 NOOP");
  // Whole in one chunk.
  EXPECT_EQ(one(longLine + "\r\na3 NOOP\r\n"), "BAD a1: Command line too long | a3 NOOP");
}

TEST(ImapParser, NestingIsBounded) {
  std::string deep = "a SEARCH ";
  for (int i = 0; i < 100; ++i) deep += "NOT ";
  deep += "ALL\r\n";
  EXPECT_EQ(one(deep), "BAD a: Search criteria nested too deeply");
  std::string parens = "a SEARCH " + std::string(100, '(') + "ALL" + std::string(100, ')') + "\r\n";
  EXPECT_EQ(one(parens), "BAD a: Search criteria nested too deeply");
  std::string ok = "a SEARCH " + std::string(10, '(') + "ALL" + std::string(10, ')') + "\r\n";
  EXPECT_EQ(one(ok), "a SEARCH charset=- (((((((((((ALL)))))))))))");
}

TEST(ImapParser, RawLines) {
  Parser p;
  p.feed("dGVzdA==\r\nDONE\na3 NOOP\r\n");
  std::string line;
  ASSERT_EQ(p.nextLine(line), Parser::LineKind::Line);
  EXPECT_EQ(line, "dGVzdA==");
  ASSERT_EQ(p.nextLine(line), Parser::LineKind::Line);
  EXPECT_EQ(line, "DONE");
  ASSERT_EQ(p.next().kind, Parser::Kind::Command);
  EXPECT_EQ(describe(p.command()), "a3 NOOP");
  EXPECT_EQ(p.nextLine(line), Parser::LineKind::NeedMore);
  p.feed(std::string(kMaxLineLength + 10, 'A'));
  EXPECT_EQ(p.nextLine(line), Parser::LineKind::NeedMore);
  p.feed("\r\nDONE\r\n");
  EXPECT_EQ(p.nextLine(line), Parser::LineKind::TooLong);
  ASSERT_EQ(p.nextLine(line), Parser::LineKind::Line);
  EXPECT_EQ(line, "DONE");
}

TEST(ImapParser, DiscardBufferedDropsPipelinedBytes) {
  Parser p;
  p.feed("a1 STARTTLS\r\na2 LOGIN injected x\r\n");
  ASSERT_EQ(p.next().kind, Parser::Kind::Command);
  p.discardBuffered();
  EXPECT_EQ(p.next().kind, Parser::Kind::NeedMore);
}

TEST(ImapSeqSet, ParseAndContains) {
  auto s = SeqSet::parse("1,3:5,9:7,20:*");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->toString(), "1,3:5,9:7,20:*");
  for (uint32_t n : {1u, 3u, 4u, 5u, 7u, 8u, 9u}) EXPECT_TRUE(s->contains(n, 10)) << n;
  for (uint32_t n : {2u, 6u}) EXPECT_FALSE(s->contains(n, 10)) << n;
  // A range ending in * includes the last message even when the other end is larger.
  EXPECT_TRUE(s->contains(10, 10));
  EXPECT_FALSE(s->contains(10, 12));
  auto star = SeqSet::parse("100:*");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->contains(50, 50));
  EXPECT_FALSE(star->contains(49, 50));
  EXPECT_FALSE(star->contains(1, 0));
  for (const char* bad : {"", "0", "1:", ":1", "1,,2", "4294967296", "a", "1:2:3"}) {
    EXPECT_FALSE(SeqSet::parse(bad)) << bad;
  }
  EXPECT_EQ(SeqSet::fromNumbers({5, 1, 2, 3, 3, 9, 10}).toString(), "1:3,5,9:10");
}

TEST(ImapDateTime, FormatAndParse) {
  DateTime t{808712665, -420};
  EXPECT_EQ(formatDateTime(t), "17-Aug-1995 19:24:25 -0700");
  auto p = parseDateTime("17-Aug-1995 19:24:25 -0700");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t);
  EXPECT_EQ(formatDateTime(DateTime{0, 0}), " 1-Jan-1970 00:00:00 +0000");
  EXPECT_EQ(formatDateTime(DateTime{951868800 - 3600, 60}), " 1-Mar-2000 00:00:00 +0100");
  EXPECT_FALSE(parseDateTime("29-Feb-2021 00:00:00 +0000"));
  EXPECT_TRUE(parseDateTime("29-Feb-2020 00:00:00 +0000"));
  EXPECT_FALSE(parseDateTime("1-Jan-2020 24:00:00 +0000"));
}

}  // namespace
}  // namespace pw::imap
