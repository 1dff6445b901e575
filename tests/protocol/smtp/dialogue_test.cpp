// Scripted dialogues with the SMTP engine over loopback, against the fake
// backend: what the client sends, the replies it must get (each expected
// text is a prefix of one whole reply, multi-line replies joined by "\n"),
// and, where it matters, the calls the session must (not) have seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "harness.h"
#include "smtp/server/auth_plain.h"

namespace pw::smtp {
namespace {

using test::EngineHarness;

// All the bytes in send go out in one write; then one reply is read for each entry in expect, and
// only its start is compared.
struct Exchange {
  std::string send;                 // raw bytes, sent at once (pipelined)
  std::vector<std::string> expect;  // one prefix per reply, in order
};

// events lists the backend calls in order; an empty list means the dialogue does not check them.
struct Dialogue {
  const char* name;
  std::vector<Exchange> steps;
  std::vector<std::string> events;  // the backend calls, exactly; empty: not checked
};

// The SASL PLAIN response is the identity, user and password joined by NUL bytes and
// base64-encoded; with an empty identity it starts with a NUL.
std::string plain(const std::string& identity, const std::string& user, const std::string& pass) {
  return encodeBase64(identity + '\0' + user + '\0' + pass);
}

// Valid credentials for alice with no separate authorization identity.
const std::string kAlice = plain("", "alice", "secret");
// The fixed start of a 554 reply for a failed DATA; the tests add the backend's text after it.
const std::string kBlameIt = "554 5.0.0 Error: transaction failed, blame it on the weather: ";

// In the small settings the size limit is 100 octets, shown as "SIZE 100" in the EHLO test, and
// the recipient limit is two. So 98 x's plus CR LF is exactly 100 octets and is accepted, 150 x's
// is refused with 552, and the third RCPT gets 452.
std::vector<Dialogue> dialogues() {
  // The "Data ok" numbers count the octets handed to the session. "Subject: hi\r\n\r\nbody\r\n" is
  // 13+2+6 = 21. In the LF . LF case the bytes up to the final "." are 3+1+2+20+15+6+10 = 57,
  // which shows that the smuggled commands stayed message text. Each EHLO makes a new "NewSession"
  // event, and RSET or a finished DATA gives "Reset".
  return {
      {"plain transaction",
       {{"EHLO client.example\r\n", {"250-localhost Hello client.example"}},
        {"MAIL FROM:<a@example.com>\r\n", {"250 2.1.0"}},
        {"RCPT TO:<b@example.com>\r\n", {"250 2.1.5"}},
        {"DATA\r\n", {"354 "}},
        {"Subject: hi\r\n\r\nbody\r\n.\r\n", {"250 2.0.0 OK: queued"}},
        {"QUIT\r\n", {"221 2.0.0"}}},
       {"NewSession 127.0.0.1", "Mail a@example.com size=0", "Rcpt b@example.com", "Data ok 21", "Reset", "Logout"}},

      {"pipelined commands answered in order",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<bad>\r\nDATA\r\n",
         {"250-localhost", "250 2.1.0", "250 2.1.5", "451 4.0.0 invalid recipient format", "354 "}},
        {"x\r\n.\r\nRSET\r\nNOOP\r\nMAIL FROM:<>\r\nQUIT\r\n",
         {"250 2.0.0 OK: queued", "250 2.0.0", "250 2.0.0", "250 2.1.0", "221 "}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt c@d", "Rcpt bad", "Data ok 3", "Reset", "Reset",
        "Mail  size=0", "Logout"}},

      {"AUTH PLAIN with initial response, once per connection",
       {{"EHLO c\r\n", {"250-"}},
        {"AUTH PLAIN " + kAlice + "\r\n", {"235 2.0.0 Authentication succeeded"}},
        {"AUTH PLAIN " + kAlice + "\r\n", {"503 5.5.1 Already authenticated"}},
        {"EHLO again\r\n", {"250-"}},
        {"AUTH PLAIN " + kAlice + "\r\n", {"503 5.5.1 Already authenticated"}},
        {"RSET\r\nAUTH PLAIN " + kAlice + "\r\n", {"250 ", "503 5.5.1 Already authenticated"}}},
       {"NewSession 127.0.0.1", "AuthPlain alice", "NewSession 127.0.0.1", "Reset"}},

      {"AUTH PLAIN after a 334 challenge",
       {{"EHLO c\r\n", {"250-"}}, {"AUTH PLAIN\r\n", {"334 "}}, {kAlice + "\r\n", {"235 2.0.0"}}},
       {}},

      {"AUTH PLAIN mechanism name in lower case, pipelined response",
       {{"EHLO c\r\nauth plain\r\n" + kAlice + "\r\n", {"250-", "334 ", "235 2.0.0"}}},
       {}},

      {"AUTH cancelled with *",
       {{"EHLO c\r\n", {"250-"}},
        {"AUTH PLAIN\r\n", {"334 "}},
        {"*\r\n", {"501 5.0.0 Authentication cancelled"}},
        {"AUTH PLAIN " + kAlice + "\r\n", {"235 "}}},
       {"NewSession 127.0.0.1", "AuthPlain alice"}},

      {"wrong password, then the right one",
       {{"EHLO c\r\n", {"250-"}},
        {"AUTH PLAIN " + plain("", "alice", "wrong") + "\r\n", {"535 5.7.8 invalid username or password"}},
        {"AUTH PLAIN " + plain("", "down", "x") + "\r\n", {"454 4.7.0 user table unavailable"}},
        {"AUTH PLAIN " + kAlice + "\r\n", {"235 "}}},
       {}},

      {"another authorization identity is refused before the session",
       {{"EHLO c\r\n", {"250-"}},
        {"AUTH PLAIN " + plain("bob", "alice", "secret") + "\r\n", {"454 4.7.0 identities not supported"}},
        {"AUTH PLAIN " + plain("alice", "alice", "secret") + "\r\n", {"235 "}}},
       {"NewSession 127.0.0.1", "AuthPlain alice"}},

      {"malformed and misplaced AUTH",
       {{"AUTH PLAIN " + kAlice + "\r\n", {"503 5.5.1"}},
        {"EHLO c\r\n", {"250-"}},
        {"AUTH PLAIN not-base64!\r\n", {"501 5.5.2"}},
        {"AUTH PLAIN " + encodeBase64("alice") + "\r\n", {"501 5.5.2"}},
        {"AUTH PLAIN =\r\n", {"501 5.5.2"}},
        {"AUTH LOGIN\r\n", {"504 5.5.4"}},
        {"AUTH CRAM-MD5 abc\r\n", {"504 5.5.4"}},
        {"AUTH\r\n", {"501 5.5.4"}},
        {"MAIL FROM:<a@b>\r\n", {"250 "}},
        {"AUTH PLAIN " + kAlice + "\r\n", {"503 5.5.1"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0"}},

      {"declared SIZE over the limit refused before Mail",
       {{"EHLO c\r\n", {"250-"}},
        {"MAIL FROM:<a@b> SIZE=101\r\n", {"552 5.3.4 Max message size exceeded"}},
        {"MAIL FROM:<a@b> SIZE=abc\r\n", {"501 5.5.4"}},
        {"MAIL FROM:<a@b> SIZE=100 BODY=8BITMIME AUTH=alice+40x\r\n", {"250 2.1.0"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=100 body=8BITMIME auth=alice@x"}},

      {"recipient limit",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\n", {"250-", "250 "}},
        {"RCPT TO:<1@x>\r\nRCPT TO:<2@x>\r\nRCPT TO:<3@x>\r\n", {"250 ", "250 ", "452 4.5.3"}},
        {"RSET\r\nMAIL FROM:<a@b>\r\nRCPT TO:<4@x>\r\n", {"250 ", "250 ", "250 "}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt 1@x", "Rcpt 2@x", "Reset", "Mail a@b size=0", "Rcpt 4@x"}},

      {"failed recipients do not count against the limit",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\n", {"250-", "250 "}},
        {"RCPT TO:<x>\r\nRCPT TO:<a@@b>\r\nRCPT TO:<1@x>\r\nRCPT TO:<2@x>\r\n",
         {"451 4.0.0 invalid recipient format", "451 4.0.0 invalid recipient format", "250 ", "250 "}}},
       {}},

      {"a recipient refused for good is answered 550 and not counted; the rest go on",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\n", {"250-", "250 "}},
        {"RCPT TO:<../x@d>\r\nRCPT TO:<1@x>\r\nRCPT TO:<a/b@d>\r\nRCPT TO:<u@denied.test>\r\nRCPT TO:<2@x>\r\n"
         "DATA\r\n",
         {"550 5.1.3 Bad recipient address syntax", "250 2.1.5", "550 5.1.3 Bad recipient address syntax",
          "550 5.7.1 relay denied", "250 2.1.5", "354 "}},
        {"x\r\n.\r\n", {"250 2.0.0 OK: queued"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt ../x@d", "Rcpt 1@x", "Rcpt a/b@d", "Rcpt u@denied.test",
        "Rcpt 2@x", "Data ok 3", "Reset"}},

      {"message over the size limit fails inside the reader; the session stays in step",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", {"250-", "250 ", "250 ", "354 "}},
        {std::string(150, 'x') + "\r\n.\r\nNOOP\r\n", {"552 5.3.4 Max message size exceeded", "250 "}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt c@d", "Data error 552 5.3.4 Max message size exceeded",
        "Reset"}},

      {"message of exactly the limit",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", {"250-", "250 ", "250 ", "354 "}},
        {std::string(98, 'x') + "\r\n.\r\n", {"250 2.0.0 OK: queued"}}},
       {}},

      {"out of sequence",
       {{"MAIL FROM:<a@b>\r\n", {"503 5.5.1"}},
        {"RCPT TO:<a@b>\r\n", {"503 5.5.1"}},
        {"DATA\r\n", {"503 5.5.1"}},
        {"HELO c\r\n", {"250 localhost Hello c"}},
        {"RCPT TO:<a@b>\r\n", {"503 5.5.1 Error: need MAIL command"}},
        {"DATA\r\n", {"503 5.5.1 Error: need MAIL command"}},
        {"MAIL FROM:<a@b>\r\n", {"250 "}},
        {"MAIL FROM:<a@b>\r\n", {"503 5.5.1 Error: nested MAIL command"}},
        {"DATA\r\n", {"503 5.5.1 Error: need RCPT command"}},
        {"RCPT TO:<nodomain>\r\n", {"451 "}},
        {"DATA\r\n", {"503 5.5.1 Error: need RCPT command"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt nodomain"}},

      {"unknown, unimplemented and malformed commands",
       {{"FOO\r\n", {"500 5.5.2 Error: command not recognized"}},
        {"\r\n", {"500 5.5.2"}},
        {"EXPN list\r\n", {"502 5.5.1"}},
        {"STARTTLS\r\n", {"502 5.5.1"}},
        {"BDAT 10 LAST\r\n", {"502 5.5.1"}},
        {"EHLO\r\n", {"501 5.5.4"}},
        {"EHLO c\r\n", {"250-"}},
        {"MAIL\r\n", {"501 5.5.4"}},
        {"MAIL TO:<a@b>\r\n", {"501 5.5.4"}},
        {"MAIL FROM:<a@b> RET=HDRS\r\n", {"555 5.5.4"}},
        {"MAIL FROM:<a@b>\r\n", {"250 "}},
        {"RCPT TO:<>\r\n", {"501 5.1.3"}},
        {"RCPT TO:<c@d> NOTIFY=NEVER\r\n", {"555 5.5.4"}},
        {"RCPT TO:<c@d>\r\n", {"250 "}},
        {"DATA now\r\n", {"501 5.5.4"}},
        {"VRFY alice\r\nHELP\r\nnoop\n", {"252 2.5.0", "214 2.0.0", "250 2.0.0"}}},
       {}},

      {"over-long command line answered 500 and skipped to its end",
       {{std::string(5000, 'A') + "\r\nNOOP\r\n", {"500 5.5.2 Error: line too long", "250 "}},
        {"EHLO " + std::string(5000, 'h') + "\r\nEHLO c\r\n", {"500 5.5.2 Error: line too long", "250-"}},
        {"AUTH PLAIN\r\n" + std::string(5000, 'Q') + "\r\nNOOP\r\n",
         {"334 ", "500 5.5.2 Error: line too long", "250 "}}},
       {"NewSession 127.0.0.1"}},

      {"dot-stuffing removed, line endings kept",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", {"250-", "250 ", "250 ", "354 "}},
        {"..a\r\n.b\r\nc.\r\nbare\nend\r\n.\r\n", {"250 2.0.0 OK: queued"}}},
       {}},

      {"smuggling: LF . LF is message text",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", {"250-", "250 ", "250 ", "354 "}},
        {"a\r\n\n.\nMAIL FROM:<evil@x>\r\nRCPT TO:<v@x>\r\nDATA\r\nsmuggled\r\n.\r\nNOOP\r\n",
         {"250 2.0.0 OK: queued", "250 2.0.0 OK"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt c@d", "Data ok 57", "Reset"}},

      {"smuggling: LF . CR LF is message text",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", {"250-", "250 ", "250 ", "354 "}},
        {"a\n.\r\nMAIL FROM:<evil@x>\r\n.\r\nNOOP\r\n", {"250 2.0.0 OK: queued", "250 2.0.0 OK"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt c@d", "Data ok 25", "Reset"}},

      {"empty message goes to the session",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n.\r\n",
         {"250-", "250 ", "250 ", "354 ", "250 2.0.0 OK: queued"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt c@d", "Data ok 0", "Reset"}},

      {"Data error with code 451 asks the client to retry",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", {"250-", "250 ", "250 ", "354 "}},
        {"X-Fail: 451\r\n.\r\n", {"451 4.3.0 could not save a local copy"}}},
       {}},

      {"Data error text cannot break the reply",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", {"250-", "250 ", "250 ", "354 "}},
        {"X-Fail: 554\r\n.\r\nNOOP\r\n", {kBlameIt + "message refused  250 fake", "250 2.0.0 OK"}}},
       {}},

      {"second EHLO starts a new session and drops the transaction",
       {{"EHLO c\r\nMAIL FROM:<a@b>\r\nEHLO d\r\nRCPT TO:<c@d>\r\n",
         {"250-", "250 ", "250-localhost Hello d", "503 5.5.1 Error: need MAIL command"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "NewSession 127.0.0.1"}},

      {"several transactions on one connection",
       {{"HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", {"250 ", "250 ", "250 ", "354 "}},
        {"one\r\n.\r\nMAIL FROM:<e@f>\r\nRCPT TO:<g@h>\r\nDATA\r\n", {"250 2.0.0 OK", "250 ", "250 ", "354 "}},
        {"two\r\n.\r\n", {"250 2.0.0 OK"}}},
       {"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt c@d", "Data ok 5", "Reset", "Mail e@f size=0", "Rcpt g@h",
        "Data ok 5", "Reset"}},
  };
}

// Each dialogue gets a new harness, so state and backend events never carry over from one dialogue
// to the next; SCOPED_TRACE names the dialogue in any failure.
TEST(SmtpDialogue, Table) {
  for (const Dialogue& d : dialogues()) {
    SCOPED_TRACE(d.name);
    EngineHarness h(test::smallSettings());
    auto& client = h.start();
    ASSERT_EQ(client.reply(), "220 localhost ESMTP Service Ready");
    for (const Exchange& x : d.steps) {
      client.send(x.send);
      for (const std::string& want : x.expect) {
        std::string got = client.reply();
        // When a reply is shorter than the expected prefix, substr returns the whole reply, and
        // the mismatch shows the full text.
        EXPECT_EQ(got.substr(0, want.size()), want) << "after sending " << x.send.substr(0, 60);
      }
    }
    // The backend events are read only after finish, so calls made when the connection ends are
    // included.
    h.finish();
    // A dialogue with an empty events list is checked only on its replies.
    if (!d.events.empty()) {
      auto events = h.backend.events();
      // Logout comes when the connection ends; the tables leave it out
      // unless the dialogue ended with QUIT.
      if (!events.empty() && events.back() == "Logout" && d.events.back() != "Logout") events.pop_back();
      EXPECT_EQ(events, d.events);
    }
  }
}

// Only dot-unstuffing and removal of the final CR LF . CR LF change the data; bare LFs, LF . LF,
// NUL and high bytes reach the session unchanged.
TEST(SmtpDialogue, MessagesReachTheSessionAsSent) {
  struct Case {
    std::string wire, message;
  } cases[] = {
      {"..a\r\n.b\r\nc.\r\nbare\nend\r\n.\r\n", ".a\r\nb\r\nc.\r\nbare\nend\r\n"},
      {"a\r\n\n.\nX\r\n.\r\n", "a\r\n\n.\nX\r\n"},
      {"a\n.\r\nX\r\n.\r\n", "a\n.\r\nX\r\n"},
      {std::string("\x01\x00\xff\r\n.\r\n", 8), std::string("\x01\x00\xff\r\n", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EngineHarness h(test::smallSettings());
    auto& client = h.start();
    // The greeting is read and ignored.
    client.reply();
    client.send("EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
    // Four replies: EHLO (one reply, its lines joined), MAIL, RCPT and DATA's 354.
    for (int i = 0; i < 4; ++i) client.reply();
    client.send(c.wire);
    EXPECT_EQ(client.reply().substr(0, 3), "250");
    h.finish();
    auto got = h.backend.delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, c.message);
    EXPECT_EQ(got[0].from, "a@b");
    EXPECT_EQ(got[0].to, std::vector<std::string>{"c@d"});
  }
}

// The SIZE value is the limit used by the size dialogues above; AUTH PLAIN appears because the
// small settings allow it in the clear.
TEST(SmtpDialogue, EhloAnnouncesExtensions) {
  EngineHarness h(test::smallSettings());
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\n");
  EXPECT_EQ(client.reply(),
            "250-localhost Hello c\n250-PIPELINING\n250-8BITMIME\n250-ENHANCEDSTATUSCODES\n250-SIZE 100\n"
            "250-AUTH PLAIN\n250 HELP");
}

TEST(SmtpDialogue, MessageCutAtTheLimitIsNeverConfirmed) {
  // Even a session that ignores the reader's error gets no 250 from the engine.
  EngineHarness h(test::smallSettings());
  h.backend.acceptDespiteReadError = true;
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) client.reply();
  client.send(std::string(150, 'x') + "\r\n.\r\nNOOP\r\n");
  // The client gets 552 even though the session accepted the data.
  EXPECT_EQ(client.reply(), "552 5.3.4 Max message size exceeded");
  // The NOOP is answered as a command, so the engine skipped the rest of the message up to the "."
  // line.
  EXPECT_EQ(client.reply(), "250 2.0.0 OK");
  h.finish();
  // The fake backend still records the message as delivered, but the client never got a 250 for
  // it.
  EXPECT_EQ(h.backend.delivered().size(), 1u);
}

// With insecure AUTH turned off, EHLO does not offer AUTH, AUTH PLAIN is answered 538, and the
// backend never sees a login.
TEST(SmtpDialogue, NoAuthInClearUnlessAllowed) {
  auto settings = test::smallSettings();
  settings.allowInsecureAuth = false;
  EngineHarness h(settings);
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\n");
  EXPECT_EQ(client.reply().find("AUTH"), std::string::npos);
  client.send("AUTH PLAIN " + kAlice + "\r\n");
  EXPECT_EQ(client.reply().substr(0, 4), "538 ");
  h.finish();
  EXPECT_EQ(h.backend.count("AuthPlain"), 0);
}

TEST(SmtpDialogue, SessionReturningEarlyLeavesTheRestUnread) {
  auto settings = test::smallSettings();
  // A 1 MiB limit keeps the message of about 30000 octets under the size limit, so any failure
  // here comes from how unread data is handled and not from the size check.
  settings.maxMessageBytes = 1 << 20;
  EngineHarness h(settings);
  h.backend.dataReadLimit = 1;  // one 8 KiB chunk, then return
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) client.reply();
  // The rest of the message must not be taken for commands.
  std::string message;
  while (message.size() < 30000) message += "QUIT\r\nRSET\r\n";
  client.send(message + ".\r\nNOOP\r\n");
  // The session stopped after 8192 octets ("Data ok 8192" below), and the engine still read on to
  // the "." line before it replied.
  EXPECT_EQ(client.reply(), "250 2.0.0 OK: queued");
  EXPECT_EQ(client.reply(), "250 2.0.0 OK");
  h.finish();
  EXPECT_EQ(h.backend.events(), (std::vector<std::string>{"NewSession 127.0.0.1", "Mail a@b size=0", "Rcpt c@d",
                                                          "Data ok 8192", "Reset", "Logout"}));
}

// A QUIT before any HELO or EHLO: the NOOP after it is never answered, and since no session was
// made there is no Logout event.
TEST(SmtpDialogue, QuitEndsTheConnection) {
  EngineHarness h(test::smallSettings());
  auto& client = h.start();
  client.reply();
  client.send("QUIT\r\nNOOP\r\n");
  EXPECT_EQ(client.reply(), "221 2.0.0 Bye");
  EXPECT_TRUE(client.closedByServer());
  // join is used here instead of finish, because the server has already closed the connection.
  h.join();
  EXPECT_EQ(h.backend.count("Logout"), 0);  // no session was made
}

}  // namespace
}  // namespace pw::smtp
