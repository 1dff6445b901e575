// The IMAP engine against the fake backend: scripted dialogues over a
// loopback connection, one table per group of behaviour.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "base/fs.h"
#include "harness.h"
#include "imap/engine/literal_budget.h"
#include "imap/protocol/sasl.h"
#include "support/temp_dir.h"

namespace pw::test {
namespace {

using imap::testing::FakeStore;

// Fixture messages. kMsg1 has a Date header and a Message-ID, so ENVELOPE and INTERNALDATE have
// values to report. Their sizes show up in RFC822.SIZE and in the literal counts the tests expect.
const std::string kMsg1 =
    "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Hello\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0100\r\nMessage-ID: <1@example.org>\r\n\r\nHi Bob,\r\nsee you.\r\n";
const std::string kMsg2 = "From: carol@example.org\r\nSubject: Second\r\n\r\nBody two\r\n";
const std::string kMsg3 = "From: dave@example.org\r\nSubject: Third\r\n\r\nThird body\r\n";

// The list before login ends in AUTH=PLAIN, and kCapsAfter is the same list without it. Replies
// are compared as whole lines, so a new capability means updating both.
const std::string kCapsBefore =
    "IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE AUTH=PLAIN";
const std::string kCapsAfter = "IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE";

// Three messages, UIDs 1..3; the first one read.
void threeMessages(FakeStore& s) {
  // Delivery order fixes UIDs 1, 2 and 3, and only the first is \Seen, which is why SELECT reports
  // UNSEEN 2.
  s.deliver("INBOX", kMsg1, {"\\Seen"});
  s.deliver("INBOX", kMsg2);
  s.deliver("INBOX", kMsg3);
}

// A successful login returns the capability list in the tagged OK, without the AUTH= entry.
const Step kLogin{"l LOGIN alice secret\r\n", {"l OK [CAPABILITY " + kCapsAfter + "] Logged in"}};
// The full SELECT response for threeMessages: 3 EXISTS, UNSEEN 2 because message 1 is \Seen,
// UIDNEXT 4 after UIDs 1 to 3, and PERMANENTFLAGS with \* because the mailbox is read-write. Other
// tests reuse its expect list.
const Step kSelect3{
    "s SELECT INBOX\r\n",
    {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)", "* 3 EXISTS", "* 0 RECENT",
     "* OK [UNSEEN 2] First unseen",
     "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted",
     "* OK [UIDVALIDITY 1] UIDs valid", "* OK [UIDNEXT 4] Predicted next UID", "s OK [READ-WRITE] SELECT completed"}};

// Renders a string as an IMAP literal: the byte count in braces, CR LF, then the bytes. Example:
// literal("From") gives "{4}\r\nFrom".
std::string literal(const std::string& s) { return fmt::format("{{{}}}\r\n{}", s.size(), s); }

// One scripted session. setup, when set, seeds the store before the client connects, then the
// steps are played in order, and name labels the failures.
struct Dialogue {
  const char* name;
  std::function<void(FakeStore&)> setup;
  std::vector<Step> steps;
};

// Options with the protocol trace on, so a test can read the harness's trace text after finish().
imap::ServerOptions traced() {
  imap::ServerOptions options;
  options.trace = true;
  return options;
}

// Each dialogue gets its own harness and store, so dialogues in one table share no state. setup
// runs before start(), so the session sees the seeded messages from its first command.
void run(const std::vector<Dialogue>& dialogues) {
  for (const Dialogue& d : dialogues) {
    ImapHarness h;
    if (d.setup) d.setup(*h.store);
    ImapClient& c = h.start();
    play(c, d.steps, d.name);
  }
}

TEST(ImapDialogue, AnyStateAndLogin) {
  // "<EOF>" in an expect list stands for the server closing the connection. A {6} literal waits
  // for the continuation before its bytes, while {5+} sends them at once. "Alice" fails where
  // "alice" succeeds, so user names are matched case-sensitively. A tag of "+" is refused with an
  // untagged BAD.
  run({
      {"capability and noop",
       nullptr,
       {{"a CAPABILITY\r\n", {"* CAPABILITY " + kCapsBefore, "a OK CAPABILITY completed"}},
        {"b NOOP\r\n", {"b OK NOOP completed"}},
        {"c ID NIL\r\n", {"* ID (\"name\" \"Postwick\")", "c OK ID completed"}},
        {"d LOGOUT\r\n", {"* BYE Logging out", "d OK LOGOUT completed", "<EOF>"}}}},
      {"login with quoted strings and both literal kinds",
       nullptr,
       {{"a LOGIN \"alice\" {6}\r\n", {"+ Ready for literal data"}},
        {"secret\r\n", {"a OK [CAPABILITY " + kCapsAfter + "] Logged in"}}}},
      {"login with a non-synchronizing literal",
       nullptr,
       {{"a LOGIN {5+}\r\nalice secret\r\n", {"a OK [CAPABILITY " + kCapsAfter + "] Logged in"}},
        {"b CAPABILITY\r\n", {"* CAPABILITY " + kCapsAfter, "b OK CAPABILITY completed"}}}},
      {"wrong password, then right",
       nullptr,
       {{"a LOGIN alice wrong\r\n", {"a NO invalid username or password"}},
        {"b LOGIN Alice secret\r\n", {"b NO invalid username or password"}},
        kLogin}},
      {"refusals by state",
       nullptr,
       {{"a SELECT INBOX\r\n", {"a BAD Command requires authentication"}},
        {"b FETCH 1 FLAGS\r\n", {"b BAD Command requires authentication"}},
        kLogin,
        {"c FETCH 1 FLAGS\r\n", {"c BAD No mailbox selected"}},
        {"d LOGIN alice secret\r\n", {"d BAD Already authenticated"}},
        {"e AUTHENTICATE PLAIN\r\n", {"e BAD Already authenticated"}},
        {"f CLOSE\r\n", {"f BAD No mailbox selected"}},
        {"g UID SEARCH ALL\r\n", {"g BAD No mailbox selected"}}}},
      {"STARTTLS where there is no TLS configuration",
       nullptr,
       {{"a STARTTLS\r\n", {"a BAD STARTTLS is not available"}}, kLogin}},
      {"garbage",
       nullptr,
       {{"\r\n", {}},
        {"hello\r\n", {"hello BAD Missing command"}},
        {"+ x\r\n", {"* BAD Invalid tag"}},
        {"a FROB\r\n", {"a BAD Unknown command"}},
        {"a NOOP junk\r\n", {"a BAD Unexpected extra arguments"}},
        {"a LOGIN \"x\r\n", {"a BAD Invalid character in quoted string"}},
        {"b NOOP\r\n", {"b OK NOOP completed"}}}},
  });
}

// PLAIN credentials are authorization identity, NUL, user, NUL, password. The explicit lengths
// keep the embedded NULs that a C string would cut; for example "\0alice\0secret" is 1 + 5 + 1 + 6
// = 13 bytes.
TEST(ImapDialogue, AuthenticatePlain) {
  const std::string good = encodeBase64(std::string("\0alice\0secret", 13));
  const std::string asSelf = encodeBase64(std::string("alice\0alice\0secret", 18));
  const std::string proxy = encodeBase64(std::string("bob\0alice\0secret", 16));
  const std::string bad = encodeBase64(std::string("\0alice\0nope", 11));
  const std::string ok = "a OK [CAPABILITY " + kCapsAfter + "] Logged in";
  // An authorization identity equal to the user is accepted, and a different one gets NO. A lone
  // "*" cancels with BAD, and undecodable base64 gets BAD, while "=" gets past decoding and fails
  // with NO as unusable credentials. The mechanism name is matched without regard to case.
  run({
      {"initial response", nullptr, {{"a AUTHENTICATE PLAIN " + good + "\r\n", {ok}}}},
      {"authorization identity of the user itself", nullptr, {{"a AUTHENTICATE plain " + asSelf + "\r\n", {ok}}}},
      {"continuation", nullptr, {{"a AUTHENTICATE PLAIN\r\n", {"+ "}}, {good + "\r\n", {ok}}}},
      {"cancelled, bad base64, wrong mechanism, proxy, wrong password",
       nullptr,
       {{"a AUTHENTICATE PLAIN\r\n", {"+ "}},
        {"*\r\n", {"a BAD AUTHENTICATE cancelled"}},
        {"b AUTHENTICATE PLAIN\r\n", {"+ "}},
        {"!!!!\r\n", {"b BAD Invalid base64 data"}},
        {"c AUTHENTICATE CRAM-MD5\r\n", {"c NO Unsupported authentication mechanism"}},
        {"d AUTHENTICATE PLAIN " + proxy + "\r\n", {"d NO Authorization identity not permitted"}},
        {"e AUTHENTICATE PLAIN " + bad + "\r\n", {"e NO invalid username or password"}},
        {"f AUTHENTICATE PLAIN =\r\n", {"f NO Invalid PLAIN credentials"}}}},
  });
}

TEST(ImapDialogue, MailboxCommands) {
  // Expected lines starting with "~" are regular expressions, used where a line's exact text does
  // not matter. EXAMINE opens read-only: PERMANENTFLAGS is empty, and STORE and EXPUNGE get NO. A
  // failed SELECT leaves no mailbox selected, so the next FETCH gets BAD. CLOSE removes \Deleted
  // messages only after a read-write SELECT, so the count drops from 3 to 2 only after the second
  // CLOSE.
  run({
      {"select and examine",
       threeMessages,
       {kLogin,
        kSelect3,
        {"e EXAMINE inbox\r\n",
         {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)", "* 3 EXISTS", "* 0 RECENT",
          "* OK [UNSEEN 2] First unseen", "* OK [PERMANENTFLAGS ()] Flags permitted", "* OK [UIDVALIDITY 1] UIDs valid",
          "* OK [UIDNEXT 4] Predicted next UID", "e OK [READ-ONLY] EXAMINE completed"}},
        {"f STORE 1 +FLAGS (\\Seen)\r\n", {"f NO Mailbox is read-only"}},
        {"g EXPUNGE\r\n", {"g NO Mailbox is read-only"}},
        {"h SELECT Nope\r\n", {"h NO No such mailbox: Nope"}},
        {"i FETCH 1 UID\r\n", {"i BAD No mailbox selected"}}}},
      {"status, list, lsub, namespace",
       [](FakeStore& s) {
         threeMessages(s);
         // LIST sorts Archive before INBOX, and INBOX carries \Noinferiors. LIST with an empty
         // pattern returns only the delimiter under \Noselect. A new subscription shows up in the
         // next LSUB.
         s.addMailbox("Archive");
       },
       {kLogin,
        {"a STATUS inbox (MESSAGES UNSEEN UIDNEXT UIDVALIDITY RECENT)\r\n",
         {"* STATUS INBOX (MESSAGES 3 UNSEEN 2 UIDNEXT 4 UIDVALIDITY 1 RECENT 0)", "a OK STATUS completed"}},
        {"b LIST \"\" *\r\n",
         {"* LIST () \"/\" \"Archive\"", "* LIST (\\Noinferiors) \"/\" \"INBOX\"", "b OK LIST completed"}},
        {"c LIST \"\" \"\"\r\n", {"* LIST (\\Noselect) \"/\" \"\"", "c OK LIST completed"}},
        {"d LIST \"\" inbox\r\n", {"* LIST (\\Noinferiors) \"/\" \"INBOX\"", "d OK LIST completed"}},
        {"e LIST \"\" A%\r\n", {"* LIST () \"/\" \"Archive\"", "e OK LIST completed"}},
        {"f LSUB \"\" *\r\n", {"* LSUB (\\Noinferiors) \"/\" \"INBOX\"", "f OK LSUB completed"}},
        {"g SUBSCRIBE Archive\r\n", {"g OK SUBSCRIBE completed"}},
        {"h LSUB \"\" *\r\n",
         {"* LSUB () \"/\" \"Archive\"", "* LSUB (\\Noinferiors) \"/\" \"INBOX\"", "h OK LSUB completed"}},
        {"i UNSUBSCRIBE Nope\r\n", {"i NO No such mailbox: Nope"}},
        {"j NAMESPACE\r\n", {"* NAMESPACE ((\"\" \"/\")) NIL NIL", "j OK NAMESPACE completed"}},
        {"k STATUS Nope (MESSAGES)\r\n", {"k NO No such mailbox: Nope"}}}},
      {"create, rename, delete",
       nullptr,
       {kLogin,
        {"a CREATE Work\r\n", {"a OK CREATE completed"}},
        {"b CREATE Work\r\n", {"b NO Mailbox exists: Work"}},
        {"c RENAME Work \"Old Work\"\r\n", {"c OK RENAME completed"}},
        {"d LIST \"\" *\r\n",
         {"* LIST (\\Noinferiors) \"/\" \"INBOX\"", "* LIST () \"/\" \"Old Work\"", "d OK LIST completed"}},
        {"e DELETE \"Old Work\"\r\n", {"e OK DELETE completed"}},
        {"f DELETE inbox\r\n", {"f NO Cannot delete INBOX"}}}},
      {"append with flags and date",
       nullptr,
       {kLogin,
        {"a APPEND inbox (\\seen) \"14-Nov-2023 23:13:20 +0100\" {" + std::to_string(kMsg2.size()) + "}\r\n",
         {"+ Ready for literal data"}},
        {kMsg2 + "\r\n", {"a OK [APPENDUID 1 1] APPEND completed"}},
        {"b APPEND inbox {" + std::to_string(kMsg3.size()) + "+}\r\n" + kMsg3 + "\r\n",
         {"b OK [APPENDUID 1 2] APPEND completed"}},
        {"c SELECT INBOX\r\n",
         {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)", "* 2 EXISTS", "* 0 RECENT",
          "* OK [UNSEEN 2] First unseen",
          "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted",
          "* OK [UIDVALIDITY 1] UIDs valid", "* OK [UIDNEXT 3] Predicted next UID",
          "c OK [READ-WRITE] SELECT completed"}},
        {"d FETCH 1:* (FLAGS INTERNALDATE)\r\n",
         {"* 1 FETCH (FLAGS (\\Seen) INTERNALDATE \"14-Nov-2023 23:13:20 +0100\")",
          "* 2 FETCH (FLAGS () INTERNALDATE \"14-Nov-2023 22:13:20 +0000\")", "d OK FETCH completed"}},
        {"e APPEND Nope {1+}\r\nx\r\n", {"e NO No such mailbox: Nope"}},
        // Appending to the selected mailbox is announced before the reply.
        {"f APPEND INBOX {" + std::to_string(kMsg1.size()) + "+}\r\n" + kMsg1 + "\r\n",
         {"* 3 EXISTS", "f OK [APPENDUID 1 3] APPEND completed"}}}},
      {"close expunges, unselect does not",
       threeMessages,
       {kLogin,
        kSelect3,
        {"a STORE 1 +FLAGS.SILENT (\\Deleted)\r\n", {"a OK STORE completed"}},
        {"b UNSELECT\r\n", {"b OK UNSELECT completed"}},
        {"c STATUS INBOX (MESSAGES)\r\n", {"* STATUS INBOX (MESSAGES 3)", "c OK STATUS completed"}},
        {"d EXAMINE INBOX\r\n",
         {"~.*", "* 3 EXISTS", "~.*", "~.*", "~.*", "~.*", "~.*", "d OK [READ-ONLY] EXAMINE completed"}},
        {"e CLOSE\r\n", {"e OK CLOSE completed"}},
        {"f STATUS INBOX (MESSAGES)\r\n", {"* STATUS INBOX (MESSAGES 3)", "f OK STATUS completed"}},
        {"g SELECT INBOX\r\n",
         {"~.*", "* 3 EXISTS", "~.*", "~.*", "~.*", "~.*", "~.*", "g OK [READ-WRITE] SELECT completed"}},
        {"h CLOSE\r\n", {"h OK CLOSE completed"}},
        {"i STATUS INBOX (MESSAGES)\r\n", {"* STATUS INBOX (MESSAGES 2)", "i OK STATUS completed"}}}},
  });
}

// In BODYSTRUCTURE, 19 and 2 are body1's size and line count: "Hi Bob,\r\n" is 9 bytes plus "see
// you.\r\n" at 10 bytes, over 2 lines. In sequence sets, 3:2 means 2:3, and UID 100:* still
// matches UID 3 because * is the highest UID. A missing number or UID yields no FETCH, and 0 is
// invalid.
TEST(ImapDialogue, FetchItems) {
  // kMsg1's ENVELOPE: date and subject, then from, sender and reply-to, which all repeat the From
  // address because kMsg1 has neither Sender nor Reply-To. Next come to, then NIL for cc, bcc and
  // in-reply-to, then the message-id.
  const std::string env1 =
      "ENVELOPE (\"Tue, 14 Nov 2023 22:13:20 +0100\" \"Hello\" ((\"Alice\" NIL \"alice\" \"example.org\")) "
      "((\"Alice\" NIL \"alice\" \"example.org\")) ((\"Alice\" NIL \"alice\" \"example.org\")) "
      "((NIL NIL \"bob\" \"example.org\")) NIL NIL NIL \"<1@example.org>\")";
  // body1 is the text after the blank line, and header1 is everything before it, blank line
  // included, so header1 + body1 equals kMsg1.
  const std::string body1 = "Hi Bob,\r\nsee you.\r\n";
  const std::string header1 = kMsg1.substr(0, kMsg1.size() - body1.size());
  // The INTERNALDATE the fake store reports for kMsg1, shared by several expected FETCH lines.
  const std::string date = "INTERNALDATE \"14-Nov-2023 23:13:20 +0100\"";
  // Partial fetches count from 0: TEXT<3.4> is bytes 3 to 6 of body1, "Bob,". An origin past the
  // end gives {0}. A single-part message's BODY[1] is its text, BODY[2] is NIL, and BODY[1.MIME]
  // is a made-up Content-Type header. HEADER.FIELDS names are upper-cased in the reply, and fields
  // come in message order, not request order.
  run({
      {"simple items and macros",
       threeMessages,
       {kLogin,
        kSelect3,
        {"a FETCH 1 (FLAGS UID RFC822.SIZE INTERNALDATE)\r\n",
         {fmt::format("* 1 FETCH (FLAGS (\\Seen) UID 1 RFC822.SIZE {} {})", kMsg1.size(), date),
          "a OK FETCH completed"}},
        {"b FETCH 1 ENVELOPE\r\n", {"* 1 FETCH (" + env1 + ")", "b OK FETCH completed"}},
        {"c FETCH 1 fast\r\n",
         {fmt::format("* 1 FETCH (FLAGS (\\Seen) {} RFC822.SIZE {})", date, kMsg1.size()), "c OK FETCH completed"}},
        {"d FETCH 1 ALL\r\n",
         {fmt::format("* 1 FETCH (FLAGS (\\Seen) {} RFC822.SIZE {} {})", date, kMsg1.size(), env1),
          "d OK FETCH completed"}},
        {"e FETCH 1 FULL\r\n",
         {fmt::format("* 1 FETCH (FLAGS (\\Seen) {} RFC822.SIZE {} {} BODY (\"text\" \"plain\" (\"charset\" "
                      "\"utf-8\") NIL NIL \"7bit\" 19 2))",
                      date, kMsg1.size(), env1),
          "e OK FETCH completed"}},
        {"f FETCH 1 BODYSTRUCTURE\r\n",
         {"* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 19 2 NIL NIL NIL "
          "NIL))",
          "f OK FETCH completed"}}}},
      {"body sections and partial fetches",
       threeMessages,
       {kLogin,
        kSelect3,
        {"a FETCH 1 BODY[]\r\n", {"* 1 FETCH (BODY[] " + literal(kMsg1) + ")", "a OK FETCH completed"}},
        {"b FETCH 1 (BODY.PEEK[HEADER] BODY.PEEK[TEXT])\r\n",
         {"* 1 FETCH (BODY[HEADER] " + literal(header1) + " BODY[TEXT] " + literal(body1) + ")",
          "b OK FETCH completed"}},
        {"c FETCH 1 BODY.PEEK[HEADER.FIELDS (subject FROM)]\r\n",
         {"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT FROM)] " +
              literal("From: Alice <alice@example.org>\r\nSubject: Hello\r\n\r\n") + ")",
          "c OK FETCH completed"}},
        {"d FETCH 2 BODY.PEEK[HEADER.FIELDS.NOT (From)]\r\n",
         {"* 2 FETCH (BODY[HEADER.FIELDS.NOT (FROM)] " + literal("Subject: Second\r\n\r\n") + ")",
          "d OK FETCH completed"}},
        {"e FETCH 1 (BODY.PEEK[]<0.4> BODY[TEXT]<3.4> BODY[1]<0.2>)\r\n",
         {"* 1 FETCH (BODY[]<0> " + literal("From") + " BODY[TEXT]<3> " + literal("Bob,") + " BODY[1]<0> " +
              literal("Hi") + ")",
          "e OK FETCH completed"}},
        {"f FETCH 1 BODY[]<9999.10>\r\n", {"* 1 FETCH (BODY[]<9999> {0}\r\n)", "f OK FETCH completed"}},
        {"g FETCH 1 (RFC822.HEADER RFC822.TEXT)\r\n",
         {"* 1 FETCH (RFC822.HEADER " + literal(header1) + " RFC822.TEXT " + literal(body1) + ")",
          "g OK FETCH completed"}},
        {"h FETCH 2 RFC822\r\n", {"* 2 FETCH (RFC822 " + literal(kMsg2) + ")", "h OK FETCH completed"}},
        {"i FETCH 1 (BODY[2] BODY[1.MIME])\r\n",
         {"* 1 FETCH (BODY[2] NIL BODY[1.MIME] " + literal("Content-Type: text/plain\r\n\r\n") + ")",
          "i OK FETCH completed"}}}},
      {"sequence sets",
       threeMessages,
       {kLogin,
        kSelect3,
        {"a FETCH * UID\r\n", {"* 3 FETCH (UID 3)", "a OK FETCH completed"}},
        {"b FETCH 3:2 UID\r\n", {"* 2 FETCH (UID 2)", "* 3 FETCH (UID 3)", "b OK FETCH completed"}},
        {"c FETCH 1,3 UID\r\n", {"* 1 FETCH (UID 1)", "* 3 FETCH (UID 3)", "c OK FETCH completed"}},
        {"d FETCH 7 UID\r\n", {"d OK FETCH completed"}},
        {"e UID FETCH 100:* FLAGS\r\n", {"* 3 FETCH (UID 3 FLAGS ())", "e OK UID FETCH completed"}},
        {"f UID FETCH 2:1 (UID FLAGS)\r\n",
         {"* 1 FETCH (UID 1 FLAGS (\\Seen))", "* 2 FETCH (UID 2 FLAGS ())", "f OK UID FETCH completed"}},
        {"g UID FETCH 50 FLAGS\r\n", {"g OK UID FETCH completed"}},
        {"h FETCH 0:1 UID\r\n", {"h BAD Invalid sequence set"}}}},
      {"an empty mailbox",
       nullptr,
       {kLogin,
        {"s SELECT INBOX\r\n",
         {"~.*", "* 0 EXISTS", "~.*", "~.*", "~.*", "* OK [UIDNEXT 1] Predicted next UID",
          "s OK [READ-WRITE] SELECT completed"}},
        {"a FETCH 1:* FLAGS\r\n", {"a OK FETCH completed"}},
        {"b UID FETCH 1:* FLAGS\r\n", {"b OK UID FETCH completed"}},
        {"c SEARCH ALL\r\n", {"* SEARCH", "c OK SEARCH completed"}}}},
  });
}

// Without .SILENT, STORE reports the new flags in an untagged FETCH, and UID STORE adds the UID to
// it. EXPUNGE reports the highest number first, so each number is still valid when the client
// reads it: removing 1 and 3 gives "* 3 EXPUNGE" then "* 1 EXPUNGE". STORE to a missing number is
// OK with no output.
TEST(ImapDialogue, StoreAndExpunge) {
  // UID EXPUNGE removes only \Deleted messages inside its UID set, so UID 1 keeps its \Deleted
  // flag until it is named. Plain EXPUNGE takes no argument.
  run({
      {"store with and without .SILENT",
       threeMessages,
       {kLogin,
        kSelect3,
        {"a STORE 2 +FLAGS (\\seen \\Flagged)\r\n", {"* 2 FETCH (FLAGS (\\Seen \\Flagged))", "a OK STORE completed"}},
        {"b STORE 1:2 -FLAGS.SILENT (\\Seen)\r\n", {"b OK STORE completed"}},
        {"c UID STORE 2:3 FLAGS (\\Draft)\r\n",
         {"* 2 FETCH (FLAGS (\\Draft) UID 2)", "* 3 FETCH (FLAGS (\\Draft) UID 3)", "c OK UID STORE completed"}},
        {"d FETCH 1:* FLAGS\r\n",
         {"* 1 FETCH (FLAGS ())", "* 2 FETCH (FLAGS (\\Draft))", "* 3 FETCH (FLAGS (\\Draft))",
          "d OK FETCH completed"}},
        {"e STORE * FLAGS.SILENT \\Seen \\Answered\r\n", {"e OK STORE completed"}},
        {"f FETCH 3 FLAGS\r\n", {"* 3 FETCH (FLAGS (\\Seen \\Answered))", "f OK FETCH completed"}},
        {"g STORE 9 +FLAGS (\\Seen)\r\n", {"g OK STORE completed"}}}},
      {"expunge reports highest first",
       threeMessages,
       {kLogin,
        kSelect3,
        {"a STORE 1,3 +FLAGS.SILENT (\\Deleted)\r\n", {"a OK STORE completed"}},
        {"b EXPUNGE\r\n", {"* 3 EXPUNGE", "* 1 EXPUNGE", "b OK EXPUNGE completed"}},
        {"c FETCH 1:* UID\r\n", {"* 1 FETCH (UID 2)", "c OK FETCH completed"}},
        {"d EXPUNGE\r\n", {"d OK EXPUNGE completed"}}}},
      {"uid expunge removes the marked messages among its UIDs",
       threeMessages,
       {kLogin,
        kSelect3,
        {"a STORE 1,3 +FLAGS.SILENT (\\Deleted)\r\n", {"a OK STORE completed"}},
        {"b UID EXPUNGE 2:*\r\n", {"* 3 EXPUNGE", "b OK UID EXPUNGE completed"}},
        {"c FETCH 1:* (UID FLAGS)\r\n",
         {"* 1 FETCH (UID 1 FLAGS (\\Seen \\Deleted))", "* 2 FETCH (UID 2 FLAGS ())", "c OK FETCH completed"}},
        {"d UID EXPUNGE 1\r\n", {"* 1 EXPUNGE", "d OK UID EXPUNGE completed"}},
        {"e EXPUNGE 1\r\n", {"e BAD Unexpected extra arguments"}}}},
  });
}

// UNSEEN gives 2 3 because message 1 is \Seen. SUBJECT matches without regard to case, so "hello"
// finds "Hello". An unsupported CHARSET gets NO with BADCHARSET listing the accepted ones.
TEST(ImapDialogue, SearchAndCopy) {
  // NOT 2:3 is the complement, 1. The last search mixes a date, a size and a UID set, all of which
  // must hold.
  run({
      {"search",
       threeMessages,
       {kLogin,
        kSelect3,
        {"a SEARCH UNSEEN\r\n", {"* SEARCH 2 3", "a OK SEARCH completed"}},
        {"b SEARCH FROM carol\r\n", {"* SEARCH 2", "b OK SEARCH completed"}},
        {"c SEARCH OR SUBJECT hello SUBJECT third\r\n", {"* SEARCH 1 3", "c OK SEARCH completed"}},
        {"d SEARCH NOT 2:3\r\n", {"* SEARCH 1", "d OK SEARCH completed"}},
        {"e UID SEARCH 2:*\r\n", {"* SEARCH 2 3", "e OK UID SEARCH completed"}},
        {"f SEARCH CHARSET UTF-8 BODY \"third\"\r\n", {"* SEARCH 3", "f OK SEARCH completed"}},
        {"g SEARCH CHARSET KOI8-R ALL\r\n", {"g NO [BADCHARSET (US-ASCII UTF-8)] Unsupported charset"}},
        {"h SEARCH SINCE 1-Jan-2023 LARGER 10 UID 1:2\r\n", {"* SEARCH 1 2", "h OK SEARCH completed"}},
        {"i SEARCH BOGUS\r\n", {"i BAD Unknown search criterion"}}}},
      {"copy",
       [](FakeStore& s) {
         threeMessages(s);
         // COPYUID gives UIDVALIDITY, the source UIDs, then the new UIDs. Archive starts empty, so
         // 2:3 become 1:2 and UID 1 becomes 3, and STATUS then shows 3 messages and UIDNEXT 4. The
         // MOVE's copies therefore get 4:5. A missing target gets TRYCREATE.
         s.addMailbox("Archive");
       },
       {kLogin,
        kSelect3,
        {"a COPY 2:3 Archive\r\n", {"a OK [COPYUID 1 2:3 1:2] COPY completed"}},
        {"b UID COPY 1 Archive\r\n", {"b OK [COPYUID 1 1 3] COPY completed"}},
        {"c COPY 1 Nope\r\n", {"c NO [TRYCREATE] No such mailbox: Nope"}},
        {"d STATUS Archive (MESSAGES UIDNEXT)\r\n",
         {"* STATUS Archive (MESSAGES 3 UIDNEXT 4)", "d OK STATUS completed"}},
        // MOVE: the copies' UIDs first, then the expunges, then the reply.
        {"e UID MOVE 2:3 Archive\r\n",
         {"* OK [COPYUID 1 2:3 4:5] Moved", "* 3 EXPUNGE", "* 2 EXPUNGE", "e OK MOVE completed"}},
        {"f MOVE 1 Nope\r\n", {"f NO [TRYCREATE] No such mailbox: Nope"}},
        // Names travel in modified UTF-7 and reach the backend in UTF-8.
        {"g CREATE &AOQ-rger\r\n", {"g OK CREATE completed"}},
        {"h LIST \"\" &AOQ-*\r\n", {"* LIST () \"/\" \"&AOQ-rger\"", "h OK LIST completed"}},
        {"i STATUS &AOQ-rger (MESSAGES)\r\n", {"* STATUS &AOQ-rger (MESSAGES 0)", "i OK STATUS completed"}}}},
  });
}

// Changes made behind the engine's back reach the client as RFC 3501 allows.
TEST(ImapDialogue, UnsolicitedUpdates) {
  ImapHarness h;
  threeMessages(*h.store);
  ImapClient& c = h.start();
  play(c, {kLogin, kSelect3}, "select");
  // The delivery behind the engine's back becomes UID 4 and is announced as 4 EXISTS at the next
  // NOOP.
  h.store->deliver("INBOX", kMsg2);
  play(c, {{"a NOOP\r\n", {"* 4 EXISTS", "a OK NOOP completed"}}}, "new mail");
  // After message 2 is removed elsewhere, FETCH 2:3 returns only 3, and SEARCH still answers in
  // the client's numbering, 1 3 4. CHECK reports "* 2 EXPUNGE", after which UID 3 is message 2.
  h.store->removeExternally("INBOX", 2);
  // No EXPUNGE during FETCH: the numbers stay as the client knows them.
  play(c,
       {{"b FETCH 2:3 UID\r\n", {"* 3 FETCH (UID 3)", "b OK FETCH completed"}},
        {"c SEARCH ALL\r\n", {"* SEARCH 1 3 4", "c OK SEARCH completed"}},
        {"d STORE 3 +FLAGS (\\Flagged)\r\n", {"* 3 FETCH (FLAGS (\\Flagged))", "d OK STORE completed"}},
        {"e CHECK\r\n", {"* 2 EXPUNGE", "e OK CHECK completed"}},
        {"f FETCH 2 UID\r\n", {"* 2 FETCH (UID 3)", "f OK FETCH completed"}}},
       "expunged elsewhere");
  // UID FETCH of a message that just arrived announces it first.
  const uint32_t uid = h.store->deliver("INBOX", kMsg3);
  // The new message gets UID 5, since 1 to 4 were used, and number 4, since one message was
  // expunged. EXISTS therefore goes from 3 to 4 before the FETCH line.
  play(c,
       {{"g UID FETCH " + std::to_string(uid) + " UID\r\n",
         {"* 4 EXISTS", "* 4 FETCH (UID 5)", "g OK UID FETCH completed"}}},
       "uid fetch of new mail");
}

// The store's way: STORE \Deleted hides a message at once.
TEST(ImapDialogue, DeletedMessagesHiddenByTheBackend) {
  ImapHarness h;
  threeMessages(*h.store);
  // With hiding on, STORE \Deleted sends no flag report, yet the numbering stays until EXPUNGE:
  // FETCH 3 still finds UID 3.
  h.store->setHideDeleted(true);
  ImapClient& c = h.start();
  // After "* 2 EXPUNGE" the client's numbering catches up, and UID 3 becomes message 2.
  play(c,
       {kLogin,
        kSelect3,
        {"a STORE 2 +FLAGS (\\Deleted)\r\n", {"a OK STORE completed"}},
        {"b FETCH 3 UID\r\n", {"* 3 FETCH (UID 3)", "b OK FETCH completed"}},
        {"c EXPUNGE\r\n", {"* 2 EXPUNGE", "c OK EXPUNGE completed"}},
        {"d FETCH 1:* UID\r\n", {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "d OK FETCH completed"}}},
       "hidden");
}

TEST(ImapDialogue, Idle) {
  ImapHarness h;
  threeMessages(*h.store);
  ImapClient& c = h.start();
  // IDLE answers "+ idling" and then sends only untagged updates. A step with empty input just
  // waits for its expected lines.
  play(c, {kLogin, kSelect3, {"i IDLE\r\n", {"+ idling"}}}, "idle");
  h.store->deliver("INBOX", kMsg2);
  play(c, {{"", {"* 4 EXISTS"}}}, "new mail in idle");
  // Inside IDLE an external removal is reported at once as EXPUNGE, not held back until a later
  // command.
  h.store->removeExternally("INBOX", 1);
  play(c, {{"", {"* 1 EXPUNGE"}}, {"DONE\r\n", {"i OK IDLE terminated"}}}, "expunge in idle");
  // DONE ends IDLE in any case ("done" works below). Any other line gets BAD and ends the IDLE,
  // and the session keeps going.
  play(c,
       {{"j IDLE\r\n", {"+ idling"}}, {"NOPE\r\n", {"j BAD Expected DONE"}}, {"k NOOP\r\n", {"k OK NOOP completed"}}},
       "bad idle end");
  // IDLE in the authenticated state.
  play(c,
       {{"l UNSELECT\r\n", {"l OK UNSELECT completed"}},
        {"m IDLE\r\n", {"+ idling"}},
        {"done\r\n", {"m OK IDLE terminated"}}},
       "idle without mailbox");
}

TEST(ImapDialogue, LimitsAndSessionEnd) {
  // Before login, a synchronizing literal over the limit gets NO [TOOBIG] and the session
  // continues. A non-synchronizing one, whose bytes follow without waiting, ends the session with
  // BYE. After login, 20000 bytes are accepted. A line of 70000 bytes gets BAD, and the next
  // command still works.
  run({
      {"a synchronizing literal over the limit before login",
       nullptr,
       {{"a LOGIN {9000}\r\n", {"a NO [TOOBIG] Literal too big"}}, {"b NOOP\r\n", {"b OK NOOP completed"}}}},
      {"a non-synchronizing literal over the limit ends the session",
       nullptr,
       {{"a LOGIN {9000+}\r\n", {"* BYE Literal too big", "<EOF>"}}}},
      {"after login a large literal is fine",
       nullptr,
       {kLogin,
        {"a APPEND INBOX {20000}\r\n", {"+ Ready for literal data"}},
        {std::string(20000, 'x') + "\r\n", {"a OK [APPENDUID 1 1] APPEND completed"}}}},
      {"an over-long line",
       nullptr,
       {{"a NOOP " + std::string(70000, 'x') + "\r\n", {"a BAD Command line too long"}},
        {"b NOOP\r\n", {"b OK NOOP completed"}}}},
  });
  // Too many bad commands in a row.
  {
    ImapHarness h;
    ImapClient& c = h.start();
    std::string junk;
    // kMaxBadCommands unknown commands in a row: the last one still gets its BAD, then come BYE
    // and end of connection, so kMaxBadCommands + 2 lines are read.
    for (int i = 0; i < imap::kMaxBadCommands; ++i) junk += "x FROB\r\n";
    c.send(junk);
    auto got = c.lines(imap::kMaxBadCommands + 2);
    EXPECT_EQ(got[imap::kMaxBadCommands - 1], "x BAD Unknown command");
    EXPECT_EQ(got[imap::kMaxBadCommands], "* BYE Too many invalid commands");
    EXPECT_EQ(got[imap::kMaxBadCommands + 1], "<EOF>");
  }
  // Too many failed logins.
  {
    ImapHarness h;
    ImapClient& c = h.start();
    // The first kMaxAuthFailures - 1 failures only get NO. The next failure gets its NO, then BYE
    // and the connection closes.
    for (int i = 1; i < imap::kMaxAuthFailures; ++i) {
      play(c, {{"a LOGIN alice x\r\n", {"a NO invalid username or password"}}}, "failed login");
    }
    play(c, {{"a LOGIN alice x\r\n", {"a NO invalid username or password", "* BYE Too many failed logins", "<EOF>"}}},
         "last failed login");
  }
}

// A message whose lines look like commands and literal announcements.
std::string messageOf(std::size_t size) {
  // The loop adds whole lines until the text reaches size, and resize then cuts it to exactly
  // size, possibly mid-line. Example: size 20 keeps the 16-byte header plus "z LO". Any server
  // that read message bytes as commands or literal announcements would show it.
  std::string m = "Subject: big\r\n\r\n";
  while (m.size() < size) m += "z LOGOUT {5}\r\n" + std::to_string(m.size()) + "\r\n";
  m.resize(size);
  return m;
}

// The last message of the mailbox, as the fake backend stored it.
std::string lastMessage(FakeStore& s, const std::string& mailbox) {
  // The fake store's fields are read directly, so its mutex is held. A mailbox without messages
  // gives an empty string.
  std::lock_guard<std::mutex> lock(s.mu);
  const auto& messages = s.mailboxes[mailbox].messages;
  return messages.empty() ? std::string() : *messages.back().raw;
}

// A literal the backend would refuse is refused before the client sends it:
// no continuation for a synchronizing one; a non-synchronizing one is read
// and dropped.
TEST(ImapDialogue, LiteralsOfRefusedAppendsAreNotTaken) {
  // big is larger than kMaxLiteralAfterLogin, and its lines contain "z LOGOUT", which the trace
  // check below searches for.
  const std::string big = messageOf(300000);
  // failNext arms a single failure: the first APPEND gets NO without a continuation, and the
  // second gets its continuation and succeeds. Two refused non-synchronizing literals in a row are
  // both skipped, and NOOP still works.
  run({
      {"no such mailbox",
       nullptr,
       {kLogin, {"a APPEND Nope {5}\r\n", {"a NO No such mailbox: Nope"}}, {"b NOOP\r\n", {"b OK NOOP completed"}}}},
      {"the backend refuses the message",
       [](FakeStore& s) { s.failNext("CheckAppend"); },
       {kLogin,
        {"a APPEND INBOX (\\Seen) {5}\r\n", {"a NO fake failure: CheckAppend"}},
        {"b APPEND INBOX {5}\r\n", {"+ Ready for literal data"}},
        {"hello\r\n", {"b OK [APPENDUID 1 1] APPEND completed"}}}},
      {"a non-synchronizing literal is dropped",
       nullptr,
       {kLogin,
        {"a APPEND Nope {300000+}\r\n" + big + "\r\n", {"a NO No such mailbox: Nope"}},
        {"b APPEND Nope {3+}\r\nabc {2+}\r\nxy\r\n", {"b NO No such mailbox: Nope"}},
        {"c NOOP\r\n", {"c OK NOOP completed"}}}},
  });
  // What is dropped is never held: not even the trace, which shows every
  // command as it was framed, saw it.
  ImapHarness h(traced());
  ImapClient& c = h.start();
  play(c,
       {kLogin,
        {"a APPEND Nope {300000+}\r\n" + big + "\r\n", {"a NO No such mailbox: Nope"}},
        {"b LOGOUT\r\n", {"* BYE Logging out", "b OK LOGOUT completed"}}},
       "traced");
  h.finish();
  // The trace shows the command line but none of the dropped literal's bytes, and the store never
  // got a CreateMessage call.
  const std::string t = h.trace->text();
  EXPECT_NE(t.find("] C: a APPEND Nope {300000+}\n"), std::string::npos) << t.substr(0, 2000);
  EXPECT_EQ(t.find("z LOGOUT"), std::string::npos);
  for (const std::string& call : h.store->calls()) EXPECT_FALSE(call.starts_with("CreateMessage")) << call;
}

// A message over kMaxLiteralAfterLogin goes to a spool file on its way to
// the backend, which gets it byte for byte; nothing stays in the folder.
TEST(ImapDialogue, LargeMessagesAreSpooled) {
  // Each case gives the literal size, whether it is non-synchronizing, and the store call it must
  // produce.
  struct Case {
    std::size_t size;
    bool nonSync;
    const char* call;
  };
  // A literal of exactly kMaxLiteralAfterLogin (262144) bytes is held in memory, and one byte more
  // goes through a spool file.
  const Case cases[] = {
      {1000, false, "CreateMessage INBOX 1000 bytes"},
      {imap::kMaxLiteralAfterLogin, true, "CreateMessage INBOX 262144 bytes"},
      {imap::kMaxLiteralAfterLogin + 1, true, "CreateMessage INBOX 262145 bytes from a spool"},
      {3000000, false, "CreateMessage INBOX 3000000 bytes from a spool"},
  };
  // All cases share one spool folder, and each checks that it is empty again after its session.
  TempDir spool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    imap::ServerOptions options;
    options.spoolDir = spool.str();
    ImapHarness h(options);
    ImapClient& client = h.start();
    const std::string message = messageOf(c.size);
    // The doubled braces print literal braces: a size of 1000 gives "a APPEND INBOX {1000}\r\n",
    // and the non-synchronizing form ends in "+}".
    const std::string head = fmt::format("a APPEND INBOX {{{}{}}}\r\n", c.size, c.nonSync ? "+" : "");
    // A non-synchronizing literal goes in the same send as the command, while a synchronizing one
    // waits for the continuation first.
    if (c.nonSync) {
      play(client, {kLogin, {head + message + "\r\n", {"a OK [APPENDUID 1 1] APPEND completed"}}}, c.call);
    } else {
      play(
          client,
          {kLogin, {head, {"+ Ready for literal data"}}, {message + "\r\n", {"a OK [APPENDUID 1 1] APPEND completed"}}},
          c.call);
    }
    h.finish();
    const auto calls = h.store->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.call), calls.end());
    EXPECT_TRUE(lastMessage(*h.store, "INBOX") == message);
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
  }
  // Without a spool folder such a message is refused before it is sent.
  ImapHarness h;
  ImapClient& client = h.start();
  // 300000 bytes is over kMaxLiteralAfterLogin, and with no spoolDir it gets TOOBIG instead of a
  // continuation.
  play(client, {kLogin, {"a APPEND INBOX {300000}\r\n", {"a NO [TOOBIG] Literal too big"}}}, "no spool");
}

// A spool that cannot be written refuses the APPEND; the session goes on.
TEST(ImapDialogue, FailingSpoolRefusesTheAppend) {
  TempDir spool;
  imap::ServerOptions options;
  options.spoolDir = spool.str();
  const std::string dir = spool.str();
  // The hook returns ENOSPC for the Write step on exactly the spool folder's path and 0 for
  // everything else. It is cleared only after finish(), so the whole session runs under it and
  // later tests run without it.
  fs::setWriteFaultHook([dir](fs::WriteStep step, const std::string& path) {
    return step == fs::WriteStep::Write && path == dir ? ENOSPC : 0;
  });
  ImapHarness h(options);
  ImapClient& c = h.start();
  // The continuation still comes, because the literal goes to the spool. The write failure shows
  // only once the bytes have arrived, as NO [UNAVAILABLE], and the next command works.
  play(c,
       {kLogin,
        {"a APPEND INBOX {300000}\r\n", {"+ Ready for literal data"}},
        {messageOf(300000) + "\r\n", {"a NO [UNAVAILABLE] Cannot store the message now; try again later"}},
        {"b NOOP\r\n", {"b OK NOOP completed"}}},
       "failing spool");
  h.finish();
  fs::setWriteFaultHook(nullptr);
}

// Literals held in memory share one budget: a literal that does not fit is
// refused before it is sent, and may be sent again once there is room.
TEST(ImapDialogue, LiteralBudgetIsSharedAndRefusalsMayBeRetried) {
  // Two sessions share one budget of 100000 bytes. The first reserves 60000 while its bytes are
  // pending, so the second's 60000 does not fit: the synchronizing form gets NO without a
  // continuation, and the non-synchronizing one is read and refused. Once the first completes, the
  // retry fits, and at the end nothing remains reserved.
  auto budget = std::make_shared<imap::LiteralBudget>(100000);
  imap::ServerOptions options;
  options.literalBudget = budget;
  ImapHarness h1(options);
  ImapHarness h2(options);
  ImapClient& a = h1.start();
  ImapClient& b = h2.start();
  const std::string message = messageOf(60000);
  const std::string busy = "NO [UNAVAILABLE] Too many literals in transit; try again later";
  play(a, {kLogin, {"a APPEND INBOX {60000}\r\n", {"+ Ready for literal data"}}}, "first holds its literal");
  // The reservation is counted from the announcement, before any literal byte has been sent.
  EXPECT_EQ(budget->used(), 60000u);
  play(b,
       {kLogin,
        {"b APPEND INBOX {60000}\r\n", {"b " + busy}},
        {"c APPEND INBOX {60000+}\r\n" + message + "\r\n", {"c " + busy}},
        {"d NOOP\r\n", {"d OK NOOP completed"}}},
       "second is refused");
  play(a, {{message + "\r\n", {"a OK [APPENDUID 1 1] APPEND completed"}}}, "first done");
  play(b,
       {{"e APPEND INBOX {60000}\r\n", {"+ Ready for literal data"}},
        {message + "\r\n", {"e OK [APPENDUID 1 1] APPEND completed"}}},
       "second retries");
  h1.finish();
  h2.finish();
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_TRUE(lastMessage(*h2.store, "INBOX") == message);
}

TEST(ImapDialogue, BackendErrorsBecomeNo) {
  // Each case arms one backend failure just before the command that calls that operation. The NO
  // carries the fake's text, and the NOOP after it shows the session survived.
  const std::vector<std::pair<const char*, Step>> cases = {
      {"Status", {"a STATUS INBOX (MESSAGES)\r\n", {"a NO fake failure: Status"}}},
      {"ListMessages", {"a FETCH 1 FLAGS\r\n", {"a NO fake failure: ListMessages"}}},
      {"SearchMessages", {"a SEARCH ALL\r\n", {"a NO fake failure: SearchMessages"}}},
      {"UpdateMessagesFlags", {"a STORE 1 +FLAGS (\\Seen)\r\n", {"a NO fake failure: UpdateMessagesFlags"}}},
      {"Expunge", {"a EXPUNGE\r\n", {"a NO fake failure: Expunge"}}},
      {"Check", {"a CHECK\r\n", {"a NO fake failure: Check"}}},
      {"CopyMessages", {"a COPY 1 INBOX\r\n", {"a NO fake failure: CopyMessages"}}},
      {"ListMailboxes", {"a LIST \"\" *\r\n", {"a NO fake failure: ListMailboxes"}}},
  };
  // Each case gets its own harness, so an armed failure cannot reach a later case.
  for (const auto& [op, step] : cases) {
    ImapHarness h;
    threeMessages(*h.store);
    ImapClient& c = h.start();
    play(c, {kLogin, kSelect3}, op);
    h.store->failNext(op);
    play(c, {step, {"z NOOP\r\n", {"z OK NOOP completed"}}}, op);
  }
}

// What the backend is asked: INBOX canonical, items upper-cased and expanded,
// the flag report only without .SILENT, the EXPUNGE question.
TEST(ImapDialogue, BackendCalls) {
  ImapHarness h;
  threeMessages(*h.store);
  ImapClient& c = h.start();
  // "iNbOx" must give exactly the INBOX response. clearCalls drops the login and select calls, so
  // only the calls of the commands below are compared.
  play(c, {kLogin, {"s SELECT iNbOx\r\n", kSelect3.expect}}, "select");
  h.store->clearCalls();
  play(c,
       {{"a FETCH 1 (flags body.peek[header.fields (from)]<0.10> rfc822.header)\r\n",
         {"~\\* 1 FETCH [\\s\\S]*", "a OK FETCH completed"}},
        {"b STORE 1 +FLAGS.SILENT (\\SEEN)\r\n", {"b OK STORE completed"}},
        {"c UID STORE 1 -FLAGS (\\seen)\r\n", {"* 1 FETCH (FLAGS () UID 1)", "c OK UID STORE completed"}},
        {"d EXPUNGE\r\n", {"d OK EXPUNGE completed"}}},
       "calls");
  // The backend sees items upper-cased, RFC822.HEADER as BODY.PEEK[HEADER], the partial range
  // kept, and the flag canonical as \Seen. The -FLAGS without .SILENT adds a ListMessages for
  // FLAGS UID to build its report. EXPUNGE first searches for DELETED, then expunges INBOX.
  const std::vector<std::string> want = {
      "ListMessages UID 1 [FLAGS BODY.PEEK[HEADER.FIELDS (FROM)]<0.10> BODY.PEEK[HEADER]]",
      "UpdateMessagesFlags UID 1 +FLAGS [\\Seen]",
      "UpdateMessagesFlags UID 1 -FLAGS [\\Seen]",
      "ListMessages UID 1 [FLAGS UID]",
      "SearchMessages UID DELETED",
      "Expunge INBOX",
  };
  EXPECT_EQ(h.store->calls(), want);
  play(c, {{"e LOGOUT\r\n", {"* BYE Logging out", "e OK LOGOUT completed", "<EOF>"}}}, "logout");
  h.finish();
  // After LOGOUT and finish(), Logout is the last call the backend got.
  EXPECT_EQ(h.store->calls().back(), "Logout alice");
}

TEST(ImapDialogue, TraceMasksCredentials) {
  // Three ways of sending a password: LOGIN with a literal, AUTHENTICATE with a continuation, and
  // an initial response. In the trace, LOGIN and AUTHENTICATE lines keep their tag and command and
  // show *** for the rest, and a continuation line from the client is *** as a whole.
  ImapHarness h(traced());
  ImapClient& c = h.start();
  const std::string ir = encodeBase64(std::string("\0alice\0secret", 13));
  play(c,
       {{"a LOGIN alice {6}\r\n", {"+ Ready for literal data"}},
        {"secret\r\n", {"~a OK .*"}},
        {"b LOGOUT\r\n", {"* BYE Logging out", "b OK LOGOUT completed"}}},
       "login");
  ImapHarness h2(traced());
  ImapClient& c2 = h2.start();
  play(c2,
       {{"a AUTHENTICATE PLAIN\r\n", {"+ "}},
        {ir + "\r\n", {"~a OK .*"}},
        {"b LOGOUT\r\n", {"* BYE Logging out", "b OK LOGOUT completed"}}},
       "authenticate");
  ImapHarness h3(traced());
  ImapClient& c3 = h3.start();
  // After an initial-response login, a LOGIN is still masked though it is refused, and the control
  // character in its quoted password does not stop the masking.
  play(c3,
       {{"a AUTHENTICATE PLAIN " + ir + "\r\n", {"~a OK .*"}},
        {"b LOGIN x \"secret\x01\"\r\n", {"b BAD Already authenticated"}}},
       "sasl-ir");
  h.finish();
  h2.finish();
  h3.finish();
  for (const std::string& t : {h.trace->text(), h2.trace->text(), h3.trace->text()}) {
    EXPECT_EQ(t.find("secret"), std::string::npos) << t;
    EXPECT_EQ(t.find("AGFsaWNlAHNlY3JldA"), std::string::npos) << t;
  }
  // Client lines are traced after "] C: " and server lines after "] S: ", each written as a line
  // of its own.
  const std::string t = h.trace->text();
  EXPECT_NE(t.find("] C: a LOGIN ***\n"), std::string::npos) << t;
  EXPECT_NE(t.find("] S: + Ready for literal data\n"), std::string::npos) << t;
  EXPECT_NE(t.find("] S: b OK LOGOUT completed\n"), std::string::npos) << t;
  EXPECT_NE(h2.trace->text().find("] C: a AUTHENTICATE ***\n"), std::string::npos);
  EXPECT_NE(h2.trace->text().find("] C: ***\n"), std::string::npos);
  EXPECT_NE(h3.trace->text().find("] C: a AUTHENTICATE ***\n"), std::string::npos);
  EXPECT_NE(h3.trace->text().find("] C: b LOGIN ***\n"), std::string::npos);
}

// Odd and malformed lines that carry a password, in one session before
// login: none of it reaches the trace, whatever the parser made of the line.
TEST(ImapDialogue, TraceHidesPasswordsInOddLines) {
  ImapHarness h(traced());
  ImapClient& c = h.start();
  const std::string b64 = encodeBase64(std::string("\0alice\0secret", 13));
  // A tab as separator, a "+" in the tag, "*" as tag, an unclosed quote, a control character, and
  // a refused AUTHENTICATE followed by raw credentials and a bare password: each line must still
  // get some reply.
  const std::string lines[] = {
      "a\tLOGIN alice secret\r\n",
      "a+b LOGIN alice secret\r\n",
      "* LOGIN alice secret\r\n",
      "a LOGIN alice \"secret\r\n",
      "a LOGIN\x01alice secret\r\n",
      "a AUTHENTICATE LOGIN\r\n",  // refused: the client may send its credentials all the same
      b64 + "\r\n",
      "secret\r\n",
      "a NOOP secret\r\n",
  };
  // Each line is sent alone and its reply read before the next, so the lines are handled one at a
  // time in order.
  for (const std::string& line : lines) {
    c.send(line);
    const std::string reply = c.line();
    EXPECT_FALSE(reply.empty()) << line;
  }
  h.finish();
  const std::string t = h.trace->text();
  // A 12-character prefix of the encoded credentials must not appear either, so even part of them
  // does not reach the trace.
  EXPECT_EQ(t.find("secret"), std::string::npos) << t;
  EXPECT_EQ(t.find(b64.substr(0, 12)), std::string::npos) << t;
  // A tab-separated LOGIN is masked with its tab kept.
  EXPECT_NE(t.find("] C: a\tLOGIN ***\n"), std::string::npos) << t;
  EXPECT_NE(t.find("] C: ***\n"), std::string::npos) << t;
  EXPECT_NE(t.find("] S: *** BAD Missing command\n"), std::string::npos) << t;  // the reply hides the "tag"
}

}  // namespace
}  // namespace pw::test
