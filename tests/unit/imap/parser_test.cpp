/*
 * Tests the IMAP command parser, sequence sets and date-time text by feeding raw client bytes and
 * comparing what comes out as short strings. The `events` helper drives a `Parser` the way a
 * connection would: it feeds each chunk, drains events until `NeedMore`, and answers each
 * `Literal` event by keeping, spooling or refusing it according to a policy. Each event becomes
 * one string, and a synchronizing literal that is taken adds a "+". Many tests feed the same input
 * whole, split at every offset and one byte at a time, and expect the same events each time. Other
 * tests check size limits and nesting depth, raw line reading, and `SeqSet` and `DateTime`
 * behaviour.
 */
#include "imap/protocol/parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imap/engine/client_view.h"
#include "imap/protocol/grammar.h"
#include "imap_describe.h"

namespace pw::imap {
namespace {

using testing::describe;

// A spool in memory; `room` bytes, then appends fail.
class MemorySpool final : public LiteralSpool {
 public:
  // `room` defaults to SIZE_MAX, so a spool built without an argument never fills in these tests.
  explicit MemorySpool(std::size_t room = SIZE_MAX) : room_(room) {}
  Status append(std::string_view bytes) override {
    // The bound is written as `room_ - data_.size()` and not as a sum, so the sum cannot overflow;
    // `data_` never grows past `room_`, so the subtraction cannot wrap. With room 4 and an empty
    // spool, a 10-byte append fails whole and writes nothing.
    if (bytes.size() > room_ - data_.size()) return fail("spool full");
    data_.append(bytes);
    return {};
  }
  uint64_t size() const override { return data_.size(); }
  // Reads go through `LiteralData` over the bytes stored so far, so a spooled literal reads back
  // the same way as one kept in memory.
  Result<std::size_t> readAt(uint64_t offset, std::span<char> out) const override {
    return LiteralData(data_).readAt(offset, out);
  }

 private:
  std::size_t room_;
  std::string data_;
};

// How a test answers the parser's Literal events.
enum class Answer { Keep, Spool, Refuse };
using Policy = std::function<Answer(const Parser::LiteralInfo&)>;
// The default policy keeps every literal in memory and never spools.
Answer keepAll(const Parser::LiteralInfo&) { return Answer::Keep; }

// Every event the parser gives for `input` fed in the given chunks, as text:
// "+" where the connection sends a continuation, "NO tag: text" for a
// refused command.
std::vector<std::string> events(const std::vector<std::string_view>& chunks,
                                Parser::Limits limits = Parser::afterLogin(), const Policy& policy = keepAll) {
  // A new parser for each call, so no state carries over between cases.
  Parser p(limits);
  std::vector<std::string> out;
  for (std::string_view chunk : chunks) {
    p.feed(chunk);
    // One chunk can finish several commands, or none, so events are drained until the parser asks
    // for more input.
    while (true) {
      Parser::Event e = p.next();
      if (e.kind == Parser::Kind::NeedMore) break;
      switch (e.kind) {
        // The parsed command is read through `command()` right after its `Command` event.
        case Parser::Kind::Command: out.push_back(describe(p.command())); break;
        case Parser::Kind::Literal: {
          bool taken = false;
          switch (policy(e.literal)) {
            // `taken` records what `acceptLiteral` returns; a literal the parser will not take
            // gets no "+".
            case Answer::Keep: taken = p.acceptLiteral(); break;
            case Answer::Spool: taken = p.acceptLiteral(std::make_shared<MemorySpool>()); break;
            // The refusal text becomes the later `Refused` event's text, e.g. "NO a2: refused
            // Junk"; `taken` stays false, so no "+" is sent.
            case Answer::Refuse: p.refuseLiteral("refused " + e.literal.mailbox); break;
          }
          // The connection sends "+" for a synchronizing literal it takes.
          if (taken && !e.literal.nonSync) out.push_back("+");
          break;
        }
        case Parser::Kind::Refused: out.push_back("NO " + e.tag + ": " + e.text); break;
        case Parser::Kind::Bad: out.push_back("BAD " + e.tag + ": " + e.text); break;
        case Parser::Kind::TooBig: out.push_back("TOOBIG " + e.tag); break;
        case Parser::Kind::Fatal: out.push_back("FATAL: " + e.text); break;
        // Any other event kind is left out of the result.
        default: break;
      }
    }
  }
  return out;
}

// Joins the events of a single whole-input run with " | ", e.g. "+ | a2 LOGIN user=[alice] pass=[x
// y]".
std::string one(std::string_view input) {
  auto ev = events({input});
  std::string all;
  for (const auto& e : ev) all += (all.empty() ? "" : " | ") + e;
  return all;
}

// One input and the joined event text it must give.
struct Case {
  const char* input;
  const char* expected;
};

TEST(ImapParser, Commands) {
  // Covers case folding of keywords, INBOX matched in any case while other names keep their case,
  // quoting and escapes, synchronizing and non-synchronizing literals, modified UTF-7 mailbox
  // names shown as UTF-8 bytes, the ALL, FAST and FULL fetch macros, and the BAD text for each
  // kind of malformed command.
  const Case cases[] = {
      {"a1 CAPABILITY\r\n", "a1 CAPABILITY"},
      {"a1 noop\r\n", "a1 NOOP"},
      {"a1 NOOP\n", "a1 NOOP"},
      {"a2 LOGIN alice \"pa ss\\\"w\\\\\"\r\n", "a2 LOGIN user=[alice] pass=[pa ss\"w\\]"},
      {"a2 LOGIN {5}\r\nalice {3+}\r\nx y\r\n", "+ | a2 LOGIN user=[alice] pass=[x y]"},
      {"a3 AUTHENTICATE plain\r\n", "a3 AUTHENTICATE mech=PLAIN ir=-"},
      {"a3 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\r\n", "a3 AUTHENTICATE mech=PLAIN ir=AGFsaWNlAHNlY3JldA=="},
      {"a3 AUTHENTICATE PLAIN =\r\n", "a3 AUTHENTICATE mech=PLAIN ir=="},
      {"s SELECT inbox\r\n", "s SELECT [INBOX]"},
      {"s EXAMINE \"InBoX\"\r\n", "s EXAMINE [INBOX]"},
      {"s SELECT Inbox/Sub\r\n", "s SELECT [Inbox/Sub]"},
      {"r RENAME inbox \"New Name\"\r\n", "r RENAME [INBOX] [New Name]"},
      {"l LIST \"\" *\r\n", "l LIST [] [*]"},
      {"l LSUB \"\" %/x]\r\n", "l LSUB [] [%/x]]"},
      {"l LIST (special-use) \"\" *\r\n", "l LIST [] [*] special-use"},
      {"l LIST () \"\" * RETURN (SPECIAL-USE CHILDREN)\r\n", "l LIST [] [*]"},
      {"l LIST (SUBSCRIBED RECURSIVEMATCH) \"\" %\r\n", "l LIST [] [%] subscribed"},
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
      {"x uid expunge 3:1,7\r\n", "x UID EXPUNGE 3:1,7"},
      {"x EXPUNGE\r\n", "x EXPUNGE"},
      {"m UID MOVE 1:2 Archive/&AOQ-rger\r\n", "m UID MOVE 1:2 [Archive/\xc3\xa4rger]"},
      {"m MOVE 3 \"Tom &- Jerry\"\r\n", "m MOVE 3 [Tom & Jerry]"},
      {"r RENAME &ZeVnLIqe- INBOX\r\n", "r RENAME [\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e] [INBOX]"},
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
      {"a1 SELECT &AOQ\r\n", "BAD a1: Invalid mailbox name"},
      {"a1 LIST (FOO) \"\" *\r\n", "BAD a1: Unknown LIST option"},
      {"a1 LIST \"\" &Jjo\r\n", "BAD a1: Invalid mailbox name"},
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
  // On failure the input is printed, so the failing case can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(one(c.input), c.expected) << c.input;
  }
}

// The same input split at any point gives the same events.
TEST(ImapParser, EverySplitPointGivesTheSameResult) {
  // Mixes a synchronizing and a non-synchronizing literal, a blank line, an unknown command, a
  // bare LF line end and literals inside APPEND and SEARCH.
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
  // The 11 events: "+", a1, a2, a3, BAD a4, "+", a5, "+", a6, a7 and a8. The blank line gives no
  // event.
  ASSERT_EQ(whole.size(), 11u);
  // `k` runs up to and including the input size, so an empty first chunk and an empty last chunk
  // are both tried.
  for (std::size_t k = 0; k <= input.size(); ++k) {
    std::string_view v(input);
    EXPECT_EQ(events({v.substr(0, k), v.substr(k)}), whole) << "split at " << k;
  }
  // And one byte at a time.
  std::vector<std::string_view> bytes;
  // Every chunk is a single byte, so every token and every literal count is cut at each of its
  // points.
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
  // After login: a literal kept in memory is bounded; APPEND's message,
  // which may be spooled, is bounded far higher. Here nothing is spooled.
  struct Limit {
    std::string input;
    std::string expected;
  };
  // `over` is one byte past the in-memory literal bound after login, and `huge` is one byte past
  // the bound on APPEND's message.
  const std::string over = std::to_string(kMaxLiteralAfterLogin + 1);
  const std::string huge = std::to_string(kMaxMessageLiteral + 1);
  // For the non-synchronizing APPEND case the client sends its bytes anyway, so the data and the
  // CRLF must follow before the refusal can be reported.
  const std::string data(kMaxLiteralAfterLogin + 1, 'x');
  const Limit after[] = {
      {"a1 SEARCH TEXT {" + over + "}\r\n", "TOOBIG a1"},
      {"a1 SEARCH TEXT {" + over + "+}\r\n", "FATAL: Literal too big"},
      {"a1 APPEND INBOX {" + over + "}\r\n", "NO a1: [TOOBIG] Literal too big"},
      {"a1 APPEND INBOX {" + over + "+}\r\n" + data + "\r\n", "NO a1: [TOOBIG] Literal too big"},
      {"a1 APPEND INBOX {" + huge + "}\r\n", "TOOBIG a1"},
      {"a1 APPEND INBOX {" + huge + "+}\r\n", "FATAL: Literal too big"},
  };
  // Each input gives exactly one event, and a synchronizing literal that is refused gives no "+".
  for (const Limit& c : after) {
    EXPECT_EQ(events({c.input}), std::vector<std::string>{c.expected}) << c.input.substr(0, 40);
  }
  // The whole command is bounded too, also when each literal is small.
  std::string many = "a1 SEARCH";
  // Ten literals of 8000 bytes make 80000 bytes in one command, well past the whole-command bound,
  // though each literal alone is small.
  for (int i = 0; i < 10; ++i) many += " TEXT {8000+}\r\n" + std::string(8000, 'x');
  many += "\r\n";
  const auto ev = events({many}, Parser::beforeLogin());
  ASSERT_FALSE(ev.empty());
  // Only the first event is checked, since the session ends at the fatal one.
  EXPECT_EQ(ev.front(), "FATAL: Literal too big");
}

TEST(ImapParser, LiteralDataIsNeverTakenForCommands) {
  // The literal holds what looks like a command; it stays data, also when
  // the command it belongs to is bad.
  EXPECT_EQ(one("a1 LOGIN {10+}\r\nb1 LOGOUT x y\r\na2 NOOP\r\n"), "BAD a1: Missing argument | a2 NOOP");
  // `{9+}` takes the 9 bytes "b LOGOUT\r", so the following LF ends a1's line. The blank line that
  // follows is skipped, and only a2 is parsed as a command.
  EXPECT_EQ(one("a1 FROB {9+}\r\nb LOGOUT\r\n\r\na2 NOOP\r\n"), "BAD a1: Unknown command | a2 NOOP");
}

// APPEND's message to INBOX goes to a spool, to Junk it is refused; other
// literals are kept.
Answer spoolInboxRefuseJunk(const Parser::LiteralInfo& l) {
  // Only APPEND's message literal is spooled or refused; mailbox names and other literals stay in
  // memory.
  if (!l.appendMessage) return Answer::Keep;
  // The check relies on the mailbox in `LiteralInfo` being in normalized form: a4 gives its name
  // as the literal "inbox" and is still spooled.
  return l.mailbox == "INBOX" ? Answer::Spool : Answer::Refuse;
}

// Spooled, refused and dropped literals give the same events, and the same
// bytes in the spools, however the input is split.
TEST(ImapParser, SpooledAndRefusedLiteralsAtEverySplitPoint) {
  // The message holds a literal header and a line that looks like a command; both must reach the
  // spool as plain bytes.
  const std::string message = "Subject: x\r\n\r\n{3}\r\nb LOGOUT\r\n";
  // a1's literal count is taken from the message length, so the data always matches its header.
  const std::string input = "a1 APPEND INBOX (\\Seen) {" + std::to_string(message.size()) + "}\r\n" + message +
                            "\r\n"
                            "a2 APPEND Junk {12+}\r\nb0 LOGOUT\r\nx\r\n"
                            "a3 APPEND Junk {5}\r\n"
                            "a4 APPEND {5}\r\ninbox {4+}\r\nabcd\r\n"
                            "a5 APPEND Junk {3+}\r\nabc {2+}\r\nxy\r\n"
                            "a6 APPEND INBOX {2+}\r\nab extra\r\n"
                            "a7 NOOP\r\n";
  // Only the synchronizing literals that are taken (a1's message, a4's mailbox) give "+". a3's
  // refused literal sends no data, so a4 follows it directly. In a5, the second literal after the
  // refused message is still read as data. a6's spooled message is thrown away when its line has
  // extra arguments.
  const std::vector<std::string> want = {
      "+",
      "a1 APPEND [INBOX] flags=[\\Seen] date=- msg=spooled[" + message + "]",
      "NO a2: refused Junk",
      "NO a3: refused Junk",
      "+",
      "a4 APPEND [INBOX] flags=[] date=- msg=spooled[abcd]",
      "NO a5: refused Junk",
      "BAD a6: Unexpected extra arguments",
      "a7 NOOP",
  };
  const Parser::Limits limits = Parser::afterLogin();
  EXPECT_EQ(events({input}, limits, spoolInboxRefuseJunk), want);
  // Each split must give the same events. Spooled content appears inside "msg=spooled[...]" in the
  // event text, so the spool bytes are checked too.
  for (std::size_t k = 0; k <= input.size(); ++k) {
    std::string_view v(input);
    EXPECT_EQ(events({v.substr(0, k), v.substr(k)}, limits, spoolInboxRefuseJunk), want) << "split at " << k;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t k = 0; k < input.size(); ++k) bytes.push_back(std::string_view(input).substr(k, 1));
  EXPECT_EQ(events(bytes, limits, spoolInboxRefuseJunk), want);
}

// What the parser tells of a literal: which ones are APPEND's message, and
// for which mailbox.
TEST(ImapParser, LiteralContext) {
  // Each input ends where a literal's count has just been read; `expected` is the mailbox when
  // that literal is APPEND's message, and "-" otherwise.
  const Case cases[] = {
      {"a APPEND INBOX {5}\r\n", "INBOX"},
      {"a append inbox (\\Seen) \"14-Nov-2023 23:13:20 +0100\" {5+}\r\n", "INBOX"},
      {"a APPEND \"My Box\" () {0}\n", "My Box"},
      {"a APPEND {5}\r\nWork! {7}\r\n", "Work!"},
      {"a APPEND {5}\r\n", "-"},                     // the mailbox's literal
      {"a APPEND INBOX {5}\r\nhello {3}\r\n", "-"},  // after the message
      {"a APPEND INBOX (\\Seen {5}\r\n", "-"},
      {"a LOGIN {5}\r\n", "-"},
      {"a UID APPEND INBOX {5}\r\n", "-"},
  };
  for (const Case& c : cases) {
    // `literalContext` works from the command text alone, without a `Parser`.
    const LiteralContext ctx = literalContext(c.input);
    EXPECT_EQ(ctx.appendMessage ? ctx.mailbox : "-", c.expected) << c.input;
  }
}

// A refused non-synchronizing literal is read and dropped: the parser holds
// no more than the command's first line while megabytes go by.
TEST(ImapParser, RefusedLiteralIsDroppedNotHeld) {
  // The limits after login let a 1 MiB APPEND literal be announced, so the parser asks about it
  // rather than rejecting it as too big.
  Parser p(Parser::afterLogin());
  const std::string head = "a APPEND Junk {1048576+}\r\n";
  p.feed(head);
  Parser::Event e = p.next();
  ASSERT_EQ(e.kind, Parser::Kind::Literal);
  EXPECT_TRUE(e.literal.appendMessage);
  EXPECT_TRUE(e.literal.nonSync);
  EXPECT_EQ(e.literal.size, 1048576u);
  p.refuseLiteral("no");
  // Sixteen 64 KiB chunks make exactly the 1048576 announced bytes.
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) {
    p.feed(chunk);
    ASSERT_EQ(p.next().kind, Parser::Kind::NeedMore);
    // Bytes of a refused literal are counted and dropped, so the buffer never holds more than the
    // command's first line.
    EXPECT_LE(p.held(), head.size());
  }
  // The CRLF after the literal ends a's command; only then is the refusal reported, with the text
  // given to `refuseLiteral`.
  p.feed("\r\nb NOOP\r\n");
  e = p.next();
  EXPECT_EQ(e.kind, Parser::Kind::Refused);
  EXPECT_EQ(e.tag, "a");
  EXPECT_EQ(e.text, "no");
  // `frame()` still gives the command's first line, as it was before the literal.
  EXPECT_EQ(p.frame(), head);
  ASSERT_EQ(p.next().kind, Parser::Kind::Command);
  EXPECT_EQ(describe(p.command()), "b NOOP");
}

// A spool that fails refuses the command; the rest of it is dropped.
TEST(ImapParser, FailingSpoolRefusesTheCommand) {
  // Runs once with a synchronizing literal and once with a non-synchronizing one.
  for (const char* open : {"{10}", "{10+}"}) {
    Parser p(Parser::afterLogin());
    p.feed(std::string("a APPEND INBOX ") + open + "\r\n");
    ASSERT_EQ(p.next().kind, Parser::Kind::Literal);
    // Room for 4 bytes against a 10-byte literal, so the first append to the spool fails;
    // `acceptLiteral` still returns true.
    ASSERT_TRUE(p.acceptLiteral(std::make_shared<MemorySpool>(4)));
    // After the failure, the rest of a's command, including the `{3+}` literal "b X", is read as
    // data and dropped, so "b X" is never parsed as a command.
    p.feed("0123456789 {3+}\r\nb X\r\nc NOOP\r\n");
    Parser::Event e = p.next();
    EXPECT_EQ(e.kind, Parser::Kind::Refused) << open;
    EXPECT_EQ(e.text, "spool full");
    ASSERT_EQ(p.next().kind, Parser::Kind::Command) << open;
    EXPECT_EQ(describe(p.command()), "c NOOP");
  }
}

TEST(ImapParser, OverlongLineIsSkippedToItsEnd) {
  Parser p(Parser::beforeLogin());
  // The line is 9 bytes longer than `kMaxLineLength` before its end arrives.
  std::string longLine = "a1 LOGIN " + std::string(kMaxLineLength, 'x');
  p.feed(longLine.substr(0, 5000));
  EXPECT_EQ(p.next().kind, Parser::Kind::NeedMore);
  p.feed(longLine.substr(5000));
  // No event comes until the line end is seen, however much of the line has arrived.
  EXPECT_EQ(p.next().kind, Parser::Kind::NeedMore);
  p.feed(" more\r\na2 NOOP\r\n");
  Parser::Event e = p.next();
  // The BAD carries the tag a1, taken from the start of the line that was too long.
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
  // One hundred NOT operators nest past the depth bound, just as one hundred parentheses do below.
  for (int i = 0; i < 100; ++i) deep += "NOT ";
  deep += "ALL\r\n";
  EXPECT_EQ(one(deep), "BAD a: Search criteria nested too deeply");
  std::string parens = "a SEARCH " + std::string(100, '(') + "ALL" + std::string(100, ')') + "\r\n";
  EXPECT_EQ(one(parens), "BAD a: Search criteria nested too deeply");
  std::string ok = "a SEARCH " + std::string(10, '(') + "ALL" + std::string(10, ')') + "\r\n";
  // The described criteria are wrapped in one more pair of parentheses, so ten nested pairs show
  // as eleven.
  EXPECT_EQ(one(ok), "a SEARCH charset=- (((((((((((ALL)))))))))))");
}

TEST(ImapParser, RawLines) {
  Parser p;
  // Raw lines are read with `nextLine` and not parsed as commands; a bare LF also ends a line, and
  // `next()` can pick up from the same buffer afterwards.
  p.feed("dGVzdA==\r\nDONE\na3 NOOP\r\n");
  std::string line;
  ASSERT_EQ(p.nextLine(line), Parser::LineKind::Line);
  EXPECT_EQ(line, "dGVzdA==");
  ASSERT_EQ(p.nextLine(line), Parser::LineKind::Line);
  EXPECT_EQ(line, "DONE");
  ASSERT_EQ(p.next().kind, Parser::Kind::Command);
  EXPECT_EQ(describe(p.command()), "a3 NOOP");
  EXPECT_EQ(p.nextLine(line), Parser::LineKind::NeedMore);
  // A raw line past `kMaxLineLength` gives `TooLong` only once its end arrives; the line after it
  // is read as normal.
  p.feed(std::string(kMaxLineLength + 10, 'A'));
  EXPECT_EQ(p.nextLine(line), Parser::LineKind::NeedMore);
  p.feed("\r\nDONE\r\n");
  EXPECT_EQ(p.nextLine(line), Parser::LineKind::TooLong);
  ASSERT_EQ(p.nextLine(line), Parser::LineKind::Line);
  EXPECT_EQ(line, "DONE");
}

TEST(ImapParser, DiscardBufferedDropsPipelinedBytes) {
  Parser p;
  // The second command was already buffered when STARTTLS was parsed.
  p.feed("a1 STARTTLS\r\na2 LOGIN injected x\r\n");
  ASSERT_EQ(p.next().kind, Parser::Kind::Command);
  // Dropping the buffered bytes means a2 is never returned as a command.
  p.discardBuffered();
  EXPECT_EQ(p.next().kind, Parser::Kind::NeedMore);
}

TEST(ImapSeqSet, ParseAndContains) {
  // Sets keep their written order, including reversed ranges such as 9:7, when turned back into
  // text.
  auto s = SeqSet::parse("1,3:5,9:7,20:*");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->toString(), "1,3:5,9:7,20:*");
  for (uint32_t n : {1u, 3u, 4u, 5u, 7u, 8u, 9u}) EXPECT_TRUE(s->contains(n, 10)) << n;
  for (uint32_t n : {2u, 6u}) EXPECT_FALSE(s->contains(n, 10)) << n;
  // A range ending in * includes the last message even when the other end is larger.
  EXPECT_TRUE(s->contains(10, 10));
  // With 12 messages, `20:*` covers 12 through 20, so 10 is not in it.
  EXPECT_FALSE(s->contains(10, 12));
  auto star = SeqSet::parse("100:*");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->contains(50, 50));
  EXPECT_FALSE(star->contains(49, 50));
  // With zero messages `*` matches nothing, so even `100:*` contains no number.
  EXPECT_FALSE(star->contains(1, 0));
  // Empty text, zero, open ends, empty items, a value past uint32 and a three-part range are each
  // rejected.
  for (const char* bad : {"", "0", "1:", ":1", "1,,2", "4294967296", "a", "1:2:3"}) {
    EXPECT_FALSE(SeqSet::parse(bad)) << bad;
  }
  // `fromNumbers` sorts, removes the repeated 3, and merges runs into ranges.
  EXPECT_EQ(SeqSet::fromNumbers({5, 1, 2, 3, 3, 9, 10}).toString(), "1:3,5,9:10");
}

// The normal form of a set merges what its text repeats, overlaps or joins,
// after `*` is resolved; the compacted form keeps `*`. Membership is the same
// in every form, and so is what a client's sequence set names in the view.
TEST(ImapSeqSet, NormalAndCompactedForms) {
  // One set text, the value of `*` for resolving it, and the two expected forms.
  struct SetCase {
    const char* text;
    uint32_t max;  // the value of `*` for resolved()
    const char* resolved;
    const char* compacted;
  };
  // For example, "5:*,*" with max 3 resolves to 3:5 and 3, which merge to "3:5"; compacted, `*` is
  // dropped because `5:*` always includes it. In "2:*,7:*,4:*,1", `4:*` is dropped because `2:*`
  // and `7:*` together cover it for any value of `*`.
  const SetCase cases[] = {
      {"1", 10, "1", "1"},
      {"3:5,1,2", 10, "1:5", "1:5"},
      {"1:2,3:4", 4, "1:4", "1:4"},
      {"9:7,1:3,4,8", 10, "1:4,7:9", "1:4,7:9"},
      {"1,3,5", 5, "1,3,5", "1,3,5"},
      {"1:4294967295,1:*,1:4294967295,1:*", 3000, "1:4294967295", "1:4294967295,1:*"},
      {"5:*,*", 3, "3:5", "5:*"},
      {"*,*", 4, "4", "*"},
      {"*", 0, "", "*"},
      {"2:*,7:*,4:*,1", 5, "1:7", "1,2:*,7:*"},
      {"4294967295,4294967294,1", 0, "1,4294967294:4294967295", "1,4294967294:4294967295"},
  };
  // The probes include the values around each test's `*` and the top of the uint32 range.
  const uint32_t probes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2999, 3000, 3001, 4294967294, 4294967295};
  for (const SetCase& c : cases) {
    auto set = SeqSet::parse(c.text);
    ASSERT_TRUE(set) << c.text;
    const SeqSet normal = set->resolved(c.max);
    EXPECT_EQ(normal.toString(), c.resolved) << c.text;
    EXPECT_TRUE(normal.isNormal()) << c.text;
    EXPECT_EQ(set->compacted().toString(), c.compacted) << c.text;
    // Membership must agree for several values of `*`, not only the one each case resolves with.
    for (uint32_t max : {0u, 1u, 5u, 8u, 3000u, c.max}) {
      const SeqSet resolved = set->resolved(max);
      const SeqSet compacted = set->compacted();
      for (uint32_t n : probes) {
        EXPECT_EQ(resolved.contains(n, max), set->contains(n, max)) << c.text << " max " << max << " n " << n;
        EXPECT_EQ(compacted.contains(n, max), set->contains(n, max)) << c.text << " max " << max << " n " << n;
      }
    }
    // The UIDs a sequence set names in a view of 10 messages (UIDs 10..100).
    ClientView view;
    std::vector<uint32_t> uids;
    // Sequence number n maps to UID n*10 in this view.
    for (uint32_t i = 1; i <= 10; ++i) uids.push_back(i * 10);
    view.reset(uids);
    std::vector<uint32_t> named;
    for (uint32_t seq = 1; seq <= 10; ++seq) {
      if (set->contains(seq, 10)) named.push_back(seq * 10);
    }
    // `uidsOf` must name exactly the UIDs of the sequence numbers the set contains among 10
    // messages.
    EXPECT_EQ(view.uidsOf(*set), SeqSet::fromNumbers(named)) << c.text;
  }
  // The text's length does not matter once resolved.
  std::string text = "1:4294967295,1:*";
  // 3801 pairs of the same two ranges, a long text that covers only one span.
  for (int i = 0; i < 3800; ++i) text += ",1:4294967295,1:*";
  auto hostile = SeqSet::parse(text);
  ASSERT_TRUE(hostile);
  // Once resolved, all the copies merge into a single range.
  EXPECT_EQ(hostile->resolved(3000).ranges().size(), 1u);
  // Compacting keeps one `1:4294967295` and one `1:*`, since neither contains the other for every
  // value of `*`.
  EXPECT_EQ(hostile->compacted().ranges().size(), 2u);
  ClientView view;
  view.reset({7, 8, 9});
  // In a view of three messages the set names them all.
  EXPECT_EQ(view.uidsOf(*hostile).toString(), "7:9");
}

TEST(ImapDateTime, FormatAndParse) {
  // The second field is the zone offset in minutes, so -420 is shown as -0700.
  DateTime t{808712665, -420};
  EXPECT_EQ(formatDateTime(t), "17-Aug-1995 19:24:25 -0700");
  auto p = parseDateTime("17-Aug-1995 19:24:25 -0700");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t);
  // A day below 10 is padded with a space, not a zero.
  EXPECT_EQ(formatDateTime(DateTime{0, 0}), " 1-Jan-1970 00:00:00 +0000");
  // The instant plus the +60 minute offset gives local midnight on 1 March 2000, which checks the
  // leap-year day count.
  EXPECT_EQ(formatDateTime(DateTime{951868800 - 3600, 60}), " 1-Mar-2000 00:00:00 +0100");
  // 2021 is not a leap year, so 29 February is rejected, while the same date in 2020 is accepted.
  EXPECT_FALSE(parseDateTime("29-Feb-2021 00:00:00 +0000"));
  EXPECT_TRUE(parseDateTime("29-Feb-2020 00:00:00 +0000"));
  // Hour 24 is out of range.
  EXPECT_FALSE(parseDateTime("1-Jan-2020 24:00:00 +0000"));
}

}  // namespace
}  // namespace pw::imap
