// The transaction commands over loopback: listings, RETR of raw and rebuilt
// messages, DELE/RSET/QUIT within and across sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "pop3_harness.h"

namespace pw::test {
namespace {

using Lines = std::vector<std::string>;
// The exact QUIT reply, compared byte for byte, so the UTF-8 text must match what the server
// sends.
const std::string kBye = "+OK 再见，POP3会话已结束";

// A harness with alice's mailbox seeded and one logged-in client.
struct Session {
  // Connects to the plain port, checks the greeting and logs in as alice; these are EXPECTs, so a
  // failed login still lets the test go on and report the commands that follow.
  explicit Session(Pop3Harness& h) : client(h.port()) {
    EXPECT_EQ(client.line(), "+OK POP3 server ready");
    EXPECT_TRUE(client.login(kAlice, kAlicePassword));
  }
  // Reads exactly one reply line, so it suits single-line answers only; using it for a multi-line
  // reply would leave lines unread and shift every later answer by one.
  std::string ask(const std::string& cmd) {
    client.cmd(cmd);
    return client.line();
  }
  // Returns the status line, the body lines and the final "." line, which is why the expected
  // vectors all end in ".".
  Lines askMulti(const std::string& cmd) {
    client.cmd(cmd);
    return client.multiline();
  }
  // Besides the reply text, checks that the server closed the connection after QUIT.
  void quit() {
    EXPECT_EQ(ask("QUIT"), kBye);
    EXPECT_TRUE(client.closed());
  }
  Pop3Client client;
};

// Rebuilt sizes come out as 202, 202 and 206 octets: "three" is two characters longer than "one"
// in both the subject and the body, and 202+202+206 gives the 610 totals used below.
std::vector<store::EmailPtr> threeMessages() {
  return {makeEmail("one", "body one"), makeEmail("two", "body two"), makeEmail("three", "body three")};
}

// Even with no messages, LIST and UIDL send their status line and the "." terminator, and RETR 1
// is refused as a missing message.
TEST(Pop3Transaction, EmptyMailbox) {
  Pop3Harness h;
  Session s(h);
  EXPECT_EQ(s.ask("STAT"), "+OK 0 0");
  EXPECT_EQ(s.askMulti("LIST"), (Lines{"+OK 0 messages (0 octets)", "."}));
  EXPECT_EQ(s.askMulti("UIDL"), (Lines{"+OK UIDL listing follows", "."}));
  EXPECT_EQ(s.ask("RETR 1"), "-ERR No such message");
  EXPECT_EQ(s.ask("RSET"), "+OK Maildrop has 0 messages");
  s.quit();
}

TEST(Pop3Transaction, ListingsAndNumbers) {
  Pop3Harness h;
  auto ids = seed(*h.mailbox(kAlice), kAlice, threeMessages());
  Session s(h);
  // Sizes: the octets of the rebuilt messages.
  EXPECT_EQ(s.ask("STAT"), "+OK 3 610");
  // Messages are numbered from 1 in seeding order, and each line gives the number and the rebuilt
  // size.
  EXPECT_EQ(s.askMulti("LIST"), (Lines{"+OK 3 messages (610 octets)", "1 202", "2 202", "3 206", "."}));
  EXPECT_EQ(s.askMulti("UIDL"), (Lines{"+OK UIDL listing follows", "1 " + ids[0], "2 " + ids[1], "3 " + ids[2], "."}));
  // The argument rules: one leading "+" is accepted ("+3") but "++1" is not; 0 and negative
  // numbers parse and are answered "No such message"; trailing letters and a 20-digit value too
  // large for the number type are "Invalid message number".
  const std::vector<std::pair<std::string, std::string>> table = {
      {"LIST 2", "+OK 2 202"},
      {"LIST +3", "+OK 3 206"},
      {"LIST 4", "-ERR No such message"},
      {"LIST 0", "-ERR No such message"},
      {"LIST x", "-ERR Invalid message number"},
      {"LIST 1x", "-ERR Invalid message number"},
      {"LIST 99999999999999999999", "-ERR Invalid message number"},
      {"UIDL 1", "+OK 1 " + ids[0]},
      {"UIDL -1", "-ERR No such message"},
      {"UIDL ++1", "-ERR Invalid message number"},
      {"RETR 0", "-ERR No such message"},
      {"RETR -1", "-ERR No such message"},
      {"RETR 4", "-ERR No such message"},
      {"RETR x", "-ERR Invalid message number"},
      {"DELE 9", "-ERR No such message"},
      {"DELE one", "-ERR Invalid message number"},
      {"NOOP", "+OK"},
  };
  // Streaming the command into the failure message shows which table row failed.
  for (const auto& [cmd, want] : table) EXPECT_EQ(s.ask(cmd), want) << cmd;
  // RETR accepts the "+" form as well; only the status prefix is checked because its octet count
  // follows from the rebuilt size.
  Lines retr = s.askMulti("RETR +1");
  ASSERT_FALSE(retr.empty());
  EXPECT_TRUE(retr[0].starts_with("+OK message follows (")) << retr[0];
  EXPECT_NE(std::find(retr.begin(), retr.end(), "Subject: one"), retr.end());
  s.quit();
}

// Deleting message 1 keeps messages 2 and 3 at their numbers; the totals drop from 610 to 408,
// which is 202+206.
TEST(Pop3Transaction, DeleKeepsNumbers) {
  Pop3Harness h;
  auto ids = seed(*h.mailbox(kAlice), kAlice, threeMessages());
  Session s(h);
  EXPECT_EQ(s.ask("DELE 1"), "+OK Message marked for deletion");
  EXPECT_EQ(s.askMulti("LIST"), (Lines{"+OK 2 messages (408 octets)", "2 202", "3 206", "."}));
  EXPECT_EQ(s.askMulti("UIDL"), (Lines{"+OK UIDL listing follows", "2 " + ids[1], "3 " + ids[2], "."}));
  EXPECT_EQ(s.ask("STAT"), "+OK 2 408");
  // A number that is marked for deletion is answered like a number that does not exist, for DELE,
  // RETR and LIST alike.
  EXPECT_EQ(s.ask("DELE 1"), "-ERR No such message");
  EXPECT_EQ(s.ask("RETR 1"), "-ERR No such message");
  EXPECT_EQ(s.ask("LIST 1"), "-ERR No such message");
  EXPECT_EQ(s.ask("DELE 2"), "+OK Message marked for deletion");
  // RSET clears both marks, including the one set on message 2 after the first listing.
  EXPECT_EQ(s.ask("RSET"), "+OK Maildrop has 3 messages");
  EXPECT_EQ(s.askMulti("LIST"), (Lines{"+OK 3 messages (610 octets)", "1 202", "2 202", "3 206", "."}));
  s.quit();
  // QUIT came after RSET, so all three messages are still in the store.
  EXPECT_EQ(h.mailbox(kAlice)->GetEmails().size(), 3u);
}

TEST(Pop3Transaction, QuitRemovesMarkedMessagesAndSaves) {
  Pop3Harness h;
  seed(*h.mailbox(kAlice), kAlice, threeMessages());
  {
    Session s(h);
    for (const char* n : {"1", "2", "3"}) EXPECT_EQ(s.ask(std::string("DELE ") + n), "+OK Message marked for deletion");
    s.quit();
  }
  Session again(h);
  EXPECT_EQ(again.ask("STAT"), "+OK 0 0");
  again.quit();
  // The file holds the removal: a fresh mailbox over the same data directory reads none.
  store::Mailbox fresh(h.registry().dataDir());
  // Reads alice's file from the same data directory into a separate Mailbox, so the check covers
  // what was written to disk and not what is held in memory.
  ASSERT_TRUE(fresh.loadFromDisk(std::string(kAlice)));
  EXPECT_TRUE(fresh.GetEmails().empty());
}

TEST(Pop3Transaction, DroppedSessionRemovesNothing) {
  Pop3Harness h;
  auto ids = seed(*h.mailbox(kAlice), kAlice, threeMessages());
  {
    Session s(h);
    EXPECT_EQ(s.ask("DELE 1"), "+OK Message marked for deletion");
  }  // dropped without QUIT
  // Waits until the server has finished with the dropped connection before reconnecting, so the
  // listing is not read while that cleanup is still running.
  ASSERT_TRUE(h.waitIdle());
  Session later(h);
  EXPECT_EQ(later.askMulti("UIDL"),
            (Lines{"+OK UIDL listing follows", "1 " + ids[0], "2 " + ids[1], "3 " + ids[2], "."}));
  later.quit();
  EXPECT_EQ(h.mailbox(kAlice)->GetEmails().size(), 3u);
}

// Two sessions on one mailbox at the same time: a DELE is visible only in the session that made
// it, and RSET and QUIT in one session leave the other's marks alone.
TEST(Pop3Transaction, MarksBelongToTheirSession) {
  Pop3Harness h;
  auto ids = seed(*h.mailbox(kAlice), kAlice, threeMessages());
  Session a(h);
  Session b(h);
  EXPECT_EQ(a.ask("DELE 1"), "+OK Message marked for deletion");
  EXPECT_EQ(b.askMulti("UIDL"), (Lines{"+OK UIDL listing follows", "1 " + ids[0], "2 " + ids[1], "3 " + ids[2], "."}));
  EXPECT_EQ(b.ask("DELE 2"), "+OK Message marked for deletion");
  EXPECT_EQ(b.ask("RSET"), "+OK Maildrop has 3 messages");  // takes back b's mark only
  b.quit();                                                 // removes nothing
  EXPECT_EQ(h.mailbox(kAlice)->GetEmails().size(), 3u);
  // a's view still hides message 1 after b's RSET and QUIT.
  EXPECT_EQ(a.askMulti("UIDL"), (Lines{"+OK UIDL listing follows", "2 " + ids[1], "3 " + ids[2], "."}));
  a.quit();  // removes the message a marked
  auto left = h.mailbox(kAlice)->GetEmails();
  ASSERT_EQ(left.size(), 2u);
  // The two remaining messages keep their original order.
  EXPECT_EQ(left[0]->ID, ids[1]);
  EXPECT_EQ(left[1]->ID, ids[2]);
}

// A message marked deleted in the store (IMAP's \Deleted) keeps its number
// but is never listed; RSET does not bring it back, QUIT removes it.
TEST(Pop3Transaction, StoredDeletedMarkHidesTheMessage) {
  Pop3Harness h;
  auto mb = h.mailbox(kAlice);
  auto ids = seed(*mb, kAlice, threeMessages());
  // updateMarks calls the callback for each stored message; returning true only for the second one
  // changes just that message's deleted mark.
  auto markSecond = [&](bool deleted) {
    ASSERT_TRUE(mb->updateMarks(std::string(kAlice), [&](const store::Email& e, store::MessageMarks& m) {
      if (e.ID != ids[1]) return false;
      m.deleted = deleted;
      return true;
    }));
  };
  markSecond(true);
  Session s(h);
  EXPECT_EQ(s.askMulti("UIDL"), (Lines{"+OK UIDL listing follows", "1 " + ids[0], "3 " + ids[2], "."}));
  // A message that carries the stored deleted mark is refused by RETR, just as a DELE'd one is.
  EXPECT_EQ(s.ask("RETR 2"), "-ERR No such message");
  // The count in the RSET reply includes the hidden message, yet it stays hidden afterwards.
  EXPECT_EQ(s.ask("RSET"), "+OK Maildrop has 3 messages");
  EXPECT_EQ(s.ask("UIDL 2"), "-ERR No such message");
  markSecond(false);
  // Clearing the stored mark while the session is open makes message 2 available again at once, so
  // the mark is checked on each command.
  EXPECT_EQ(s.ask("UIDL 2"), "+OK 2 " + ids[1]);
  markSecond(true);
  s.quit();
  // Setting the mark again before QUIT lets QUIT remove the message, which leaves 2 entries.
  EXPECT_EQ(mb->list().entries.size(), 2u);
}

TEST(Pop3Transaction, QuitThatCannotSaveRemovesNothing) {
  Pop3Harness h;
  auto ids = seed(*h.mailbox(kAlice), kAlice, threeMessages());
  {
    Session s(h);
    EXPECT_EQ(s.ask("DELE 1"), "+OK Message marked for deletion");
    // From here on every write step fails with ENOSPC, so saving the mailbox on QUIT cannot
    // succeed.
    fs::setWriteFaultHook([](fs::WriteStep, const std::string&) { return ENOSPC; });
    // The refusal is answered -ERR, and the connection still closes.
    EXPECT_EQ(s.ask("QUIT"), "-ERR 保存邮箱失败，邮件未删除");
    // Clears the hook before anything else writes, so later saves in this test work normally.
    fs::setWriteFaultHook(nullptr);
    EXPECT_TRUE(s.client.closed());
  }
  EXPECT_EQ(h.mailbox(kAlice)->GetEmails().size(), 3u);
  Session later(h);
  EXPECT_EQ(later.ask("UIDL 1"), "+OK 1 " + ids[0]);
  later.quit();
}

// The sizes are 4294967295 and 2 octets. The LIST total is taken modulo 2^32 and gives 4294967297
// - 4294967296 = 1, while STAT reports the full 4294967297.
TEST(Pop3Transaction, ListTotalWrapsAt32BitsWhileStatDoesNot) {
  Pop3Harness h;
  // A raw file's size is listed without reading it: a sparse one will do.
  const std::string bigFile = (h.dir() / "big.eml").string();
  // Writes one byte and then extends the file to 2^32-1 bytes; on file systems with sparse files
  // this takes no real disk space.
  std::ofstream(bigFile).put('x');
  std::filesystem::resize_file(bigFile, 4294967295u);
  auto big = makeEmail("big", "x");
  big->setRawFile(bigFile);
  // The raw text of this message is the two octets CR LF, which gives the "2 2" line in the
  // listing.
  auto small = makeEmail("small", "y", "\r\n");
  seed(*h.mailbox(kAlice), kAlice, {big, small});
  Session s(h);
  EXPECT_EQ(s.askMulti("LIST"), (Lines{"+OK 2 messages (1 octets)", "1 4294967295", "2 2", "."}));
  EXPECT_EQ(s.ask("STAT"), "+OK 2 4294967297");
  s.quit();
}

// One RETR case: a raw message is sent as stored, while a rebuilt one is put together from the
// fixed header, the content type and the body.
struct RetrCase {
  std::string name;
  std::optional<std::string> raw;  // nullopt: a rebuilt message
  std::string body;
  std::string contentType;
  std::string bodyType;
  Lines expect;  // after the "+OK" line; "<ID>" stands for the message's ID
};

// The header expected on every rebuilt message; the "ID" before "@" is replaced by the stored
// message ID.
const std::string kRebuiltHead =
    "From: sender@remote.test\r\nTo: alice@example.com\r\nSubject: s\r\nDate: Tue, 05 Mar 2024 09:07:03 +0800\r\n"
    "Message-ID: <ID@localhost>\r\n";

// Expected lines are dot-stuffed: ".dot" arrives as "..dot", "..two" as "...two" and a lone "." as
// "..". In the bare-LF case "x\r\r\n" keeps one CR in the line "x\r", because only LF ends a line.
const std::vector<RetrCase> kRetrCases = {
    {"RawWithCRLF",
     "Subject: one\r\n\r\nline1\r\n.dot\r\n..two\r\n.\r\nend\r\n",
     "b",
     "",
     "",
     {"Subject: one", "", "line1", "..dot", "...two", "..", "end", "."}},
    {"RawWithBareLFAndExtraCRs", "A: b\n\nx\r\r\ny\n", "b", "", "", {"A: b", "", "x\r", "y", "."}},
    {"RawWithoutFinalLineFeed", "A: b\r\n\r\n.last", "b", "", "", {"A: b", "", "..last", "."}},
    {"RawEmptyBody", "A: b\r\n\r\n", "", "", "", {"A: b", "", "."}},
    {"RebuiltMultipartNamesTheBodyType",
     std::nullopt,
     "Hello\r\n.hidden\nlast",
     "multipart/alternative",
     "text/html",
     {"From: sender@remote.test", "To: alice@example.com", "Subject: s", "Date: Tue, 05 Mar 2024 09:07:03 +0800",
      "Message-ID: <<ID>@localhost>", "Content-Type: text/html", "", "Hello", "..hidden", "last", "."}},
    {"RebuiltPlainBodyEndingInLineFeed",
     std::nullopt,
     "Hi\r\n",
     "text/plain",
     "",
     {"From: sender@remote.test", "To: alice@example.com", "Subject: s", "Date: Tue, 05 Mar 2024 09:07:03 +0800",
      "Message-ID: <<ID>@localhost>", "Content-Type: text/plain", "", "Hi", "."}},
    {"RebuiltWithoutTypeOrBody",
     std::nullopt,
     "",
     "",
     "",
     {"From: sender@remote.test", "To: alice@example.com", "Subject: s", "Date: Tue, 05 Mar 2024 09:07:03 +0800",
      "Message-ID: <<ID>@localhost>", "", "."}},
};

class RetrTest : public ::testing::TestWithParam<RetrCase> {};

TEST_P(RetrTest, SendsTheMessage) {
  const RetrCase& c = GetParam();
  Pop3Harness h;
  // The third argument, when set, gives the message raw text, so the server sends it as stored
  // instead of rebuilding it.
  auto e = makeEmail("s", c.body, c.raw);
  e->ContentType = c.contentType;
  e->BodyType = c.bodyType;
  auto ids = seed(*h.mailbox(kAlice), kAlice, {e});
  std::string message;
  if (c.raw) {
    message = *c.raw;
  } else {
    message = kRebuiltHead;
    // Replaces only the two characters "ID" and keeps the "@", which gives "<id@localhost>".
    message.replace(message.find("ID@"), 2, ids[0]);
    if (!c.contentType.empty()) {
      // BodyType is used over ContentType when set; with an empty ContentType no Content-Type line
      // is added at all.
      message += "Content-Type: " + (c.bodyType.empty() ? c.contentType : c.bodyType) + "\r\n";
    }
    message += "\r\n" + c.body;
  }
  // The message as it arrives: every line break CR LF, one added at the end
  // when missing.
  std::string sent;
  // Adds a CR before each LF that lacks one. For example, "A: b\n\nx\r\r\ny\n" becomes "A:
  // b\r\n\r\nx\r\r\ny\r\n", and the CR LF already in "x\r\r\n" is left as it is.
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) sent += '\r';
    sent += message[i];
  }
  // A message that does not end in LF gets CR LF added, as ".last" does; an empty string would
  // stay empty.
  if (!sent.empty() && !sent.ends_with("\n")) sent += "\r\n";
  // The size in the RETR status line counts the normalised octets, before dot-stuffing.
  Lines want = {"+OK message follows (" + std::to_string(sent.size()) + " octets)"};
  for (std::string l : c.expect) {
    if (auto p = l.find("<ID>"); p != std::string::npos) l.replace(p, 4, ids[0]);
    want.push_back(l);
  }
  Session s(h);
  // LIST and STAT must report the same octet count as the RETR status line.
  EXPECT_EQ(s.ask("LIST 1"), "+OK 1 " + std::to_string(sent.size()));
  EXPECT_EQ(s.ask("STAT"), "+OK 1 " + std::to_string(sent.size()));
  Lines got = s.askMulti("RETR 1");
  EXPECT_EQ(got, want);
  // The octets received before the "." line, dots unstuffed, are the message.
  std::string received;
  // Skips the status line and the final "." line, removes one stuffed dot and adds back the CR LF
  // that the line reader dropped.
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    received += (got[i].starts_with(".") ? got[i].substr(1) : got[i]) + "\r\n";
  }
  EXPECT_EQ(received, sent);
  // If the server had sent anything after ".", that stray line would be read as the NOOP reply and
  // this check would fail.
  EXPECT_EQ(s.ask("NOOP"), "+OK");  // nothing more was sent
  s.quit();
  // RETR sets the stored read mark on the message.
  EXPECT_TRUE(h.mailbox(kAlice)->list().entries.at(0).marks.read);
}

// Each case is named after its name field in the test output.
INSTANTIATE_TEST_SUITE_P(Pop3, RetrTest, ::testing::ValuesIn(kRetrCases), [](const auto& p) { return p.param.name; });

// 5000 lines of growing length; every 97th line (i = 0, 97, 194 and so on) starts with a dot and
// is expected back with a second dot. The raw text already uses CR LF, so its length is the
// advertised size.
TEST(Pop3Transaction, LargeRawMessageArrivesWhole) {
  Pop3Harness h;
  std::string raw = "Subject: big\r\n\r\n";
  Lines want;
  want.push_back("Subject: big");
  want.push_back("");
  for (int i = 0; i < 5000; ++i) {
    std::string l = (i % 97 == 0 ? "." : "") + std::string("line ") + std::to_string(i) + std::string(i % 50, 'z');
    raw += l + "\r\n";
    want.push_back(l.starts_with(".") ? "." + l : l);
  }
  want.push_back(".");
  want.insert(want.begin(), "+OK message follows (" + std::to_string(raw.size()) + " octets)");
  seed(*h.mailbox(kAlice), kAlice, {makeEmail("big", "b", raw)});
  Session s(h);
  EXPECT_EQ(s.askMulti("RETR 1"), want);
  s.quit();
}

TEST(Pop3Transaction, RebuiltMessagesReadTheSameBeforeAndAfterAFold) {
  // Without a raw file a message is rebuilt from its stored body, which lives
  // in memory until a fold writes the mailbox file and then in the file.
  Pop3Harness h;
  store::MailboxPtr mb = h.mailbox(kAlice);
  // The body holds a dot-led line and non-ASCII text, so both the stuffing and the octet count are
  // tested across the fold.
  seed(*mb, kAlice, {makeEmail("filed", "first line\r\n.dotted line\r\nsome <tags> & \"quotes\" \u00e9\u4e2d\r\n")});
  auto fresh = makeEmail("fresh", "delivered after the fold\n.\nend");
  // Added after seeding, so its body is still in memory when the session reads it.
  mb->AddEmail(fresh);
  ASSERT_FALSE(fresh->storedBody()->file);
  Session s(h);
  // Both messages are read before the save, so the replies after it can be compared with these.
  const Lines before1 = s.askMulti("RETR 1"), before2 = s.askMulti("RETR 2");
  ASSERT_TRUE(mb->saveToDisk(std::string(kAlice)));
  ASSERT_TRUE(fresh->storedBody()->file);  // its text left memory for the file
  EXPECT_EQ(s.askMulti("RETR 1"), before1);
  EXPECT_EQ(s.askMulti("RETR 2"), before2);
  // The stored ".dotted line" is stuffed on the way out.
  EXPECT_NE(std::find(before1.begin(), before1.end(), "..dotted line"), before1.end());
  s.quit();
}

// A user whose mailbox cannot be loaded: STAT and RSET report an empty maildrop, LIST, UIDL and
// RETR answer "No mailbox for user", and DELE answers "No such message".
TEST(Pop3Transaction, MissingMailboxIsAnsweredPerCommand) {
  auto users = Pop3Harness::defaultUsers();
  // The users map goes from domain to local part to password; the "/" keeps this user from having
  // a mailbox file.
  users["example.com"]["bad/name"] = "pw";  // an address that cannot name a file
  Pop3Harness h(false, users);
  Pop3Client c(h.port());
  ASSERT_EQ(c.line(), "+OK POP3 server ready");
  ASSERT_TRUE(c.login("bad/name@example.com", "pw"));
  const std::vector<std::pair<std::string, std::string>> table = {
      {"STAT", "+OK 0 0"},
      {"LIST", "-ERR No mailbox for user"},
      {"UIDL 1", "-ERR No mailbox for user"},
      {"RETR 1", "-ERR No mailbox for user"},
      {"DELE 1", "-ERR No such message"},
      {"RSET", "+OK Maildrop has 0 messages"},
      {"QUIT", kBye},
  };
  for (const auto& [cmd, want] : table) {
    c.cmd(cmd);
    EXPECT_EQ(c.line(), want) << cmd;
  }
  EXPECT_TRUE(c.closed());
}

}  // namespace
}  // namespace pw::test
