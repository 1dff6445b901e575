// The IMAP service end to end over loopback: the real engine with the
// store's backend, started by NewIMAPServer/ListenAndServe over a data
// directory of its own. Dialogues of the commands a mail client sends, and
// what reaches the disk.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/imap_launch.h"
#include "base/fs.h"
#include "imap/service/imap_server.h"
#include "net/socket.h"
#include "service_client.h"
#include "support/test_certs.h"
#include "tls/context.h"
#include "tls/keypair.h"
#include "unit/imap/service_test_util.h"

namespace pw::imap {
namespace {

using test::DataDir;
using test::kUser;
using test::LineClient;
using test::lineWith;
using test::LogCapture;

// Collects the server's protocol trace; the mutex is needed because connection threads write while
// the test thread reads text().
class TraceText final : public TraceSink {
 public:
  void write(std::string_view lines) override {
    std::lock_guard lock(mu_);
    text_.append(lines);
  }
  // Returns a copy taken under the lock.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two users of example.com; logins must give the full address.
    settings.users = std::make_shared<const auth::UserTable>(
        auth::UserTable::Domains{{"example.com", {{"user", "secret"}, {"other", "pw"}}}});
    // Four messages: only UID 1 is read and UID 3 is already marked deleted; 5 is the UIDNEXT that
    // SELECT reports.
    data.writeCurrent(
        {{.uid = 1, .subject = "First", .body = "Hello there\r\n", .date = "2024-03-01T10:00:00+01:00", .read = true},
         {.uid = 2, .subject = "Second", .body = "Second body text", .date = "2024-03-02T10:00:00Z"},
         {.uid = 3, .subject = "Removed", .date = "2024-03-03T10:00:00Z", .deleted = true},
         {.uid = 4, .subject = "Third", .body = std::string(200, 'y'), .date = "2024-03-04T10:00:00Z"}},
        5);
  }

  // Starts the server; with TLS, IMAPS listens on `tlsPort` (0: any).
  void start(bool withTls = false, int64_t tlsPort = 0) {
    // Issues a certificate for example.com from a test CA and registers it for that domain;
    // tlsPort 0 lets IMAPS take any free port.
    if (withTls) {
      pw::test::TestCA ca;
      auto pem = ca.issue({.names = {"example.com"}});
      auto cert = tls::x509KeyPair(pem.chain(), pem.key);
      ASSERT_TRUE(cert) << cert.error().text();
      auto cfg = tls::newServerConfig(*cert);
      ASSERT_TRUE(cfg) << cfg.error().text();
      auto certs = std::make_shared<tls::CertificateSet>();
      certs->perDomain["example.com"] = *cfg;
      settings.certificates = certs;
      settings.tlsPort = tlsPort;
    }
    IMAPServerDeps deps;
    // After restart() the server runs over the new registry, otherwise over the data directory's
    // own.
    deps.registry = registry != nullptr ? registry : &data.registry();
    deps.traceSink = trace;
    // Records the exit status instead of ending the process; -1 means it was never called.
    deps.exitProcess = [this](int status) { exitStatus = status; };
    deps.idlePoll = idlePoll;
    // ":0" gives the plain listener any free port, which waitPlainPort reads back.
    server = NewIMAPServer(":0", settings, deps);
    runner = std::thread([this] { EXPECT_TRUE(server->ListenAndServe()); });
    port = server->waitPlainPort(std::chrono::seconds(10));
    ASSERT_NE(port, 0);
  }

  void TearDown() override { stop(); }

  // Resetting server lets start() be called again, as restart() does.
  void stop() {
    if (server) server->stop();
    if (runner.joinable()) runner.join();
    server.reset();
  }

  // A restart: the server stopped, then started again over a new registry of
  // the same files.
  void restart() {
    stop();
    // The old registry is shut down before a new one opens the same directory, so whatever the
    // server shows afterwards came from the files.
    data.registry().shutdown();
    restarted = std::make_unique<store::Registry>(data.registry().dataDir());
    registry = restarted.get();
    start();
  }

  LineClient loggedIn(bool select = true) {
    LineClient c = LineClient::dial(port);
    EXPECT_TRUE(c.line().starts_with("* OK"));
    EXPECT_TRUE(c.tagged("LOGIN user@example.com secret").starts_with("t OK"));
    if (select) {
      // SELECT of INBOX must open read-write.
      EXPECT_TRUE(c.tagged("SELECT INBOX").starts_with("t OK [READ-WRITE]"));
    }
    return c;
  }

  // The marks of the stored messages, in list order.
  std::vector<store::MessageMarks> stored() {
    std::vector<store::MessageMarks> out;
    // Read afresh on each call, so index i is the i-th message on disk; before any expunge that is
    // UID i+1.
    for (auto& entry : data.stored().entries) out.push_back(std::move(entry.marks));
    return out;
  }

  // Delivers through the mailbox, the path incoming mail takes, so selected and idling sessions
  // hear of it.
  void deliver(const std::string& subject) {
    store::MailboxPtr mb = data.registry().getOrCreateMailbox(kUser);
    ASSERT_NE(mb, nullptr);
    auto e = std::make_shared<store::Email>();
    e->From = "late@example.org";
    e->To = std::vector<std::string>{kUser};
    e->Subject = subject;
    e->setBody("arrived while selected");
    e->Date = Time::fromCivil(2024, 3, 5, 10, 0, 0, 0, 0);
    e->ContentType = "text/plain";
    const std::string raw = "From: late@example.org\r\nTo: " + std::string(kUser) + "\r\nSubject: " + subject +
                            "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\nContent-Type: text/plain\r\n\r\n" +
                            e->body() + "\r\n";
    // The size is the length of the raw text built here, so it matches what a FETCH of the message
    // serves.
    e->Size = static_cast<uint32_t>(raw.size());
    std::string rawFile;
    ASSERT_TRUE(mb->deliver(kUser, e, raw, rawFile));
  }

  DataDir data;
  std::unique_ptr<store::Registry> restarted;
  std::shared_ptr<TraceText> trace = std::make_shared<TraceText>();
  std::shared_ptr<IMAPServer> server;
  std::thread runner;
  int port = 0;
  // Atomic because exitProcess is called from the server's thread while the test polls it.
  std::atomic<int> exitStatus{-1};
  IMAPSettings settings;                // the users of SetUp; TLS as start() sets it
  store::Registry* registry = nullptr;  // null: data's
  // How often IDLE polls; tests that prove notification without polling set it to an hour.
  std::chrono::milliseconds idlePoll{100};
};

TEST_F(ServiceTest, LoginNeedsTheFullAddressInItsExactCase) {
  start();
  LineClient c = LineClient::dial(port);
  const std::string greeting = c.line();
  EXPECT_TRUE(greeting.starts_with("* OK")) << greeting;
  EXPECT_EQ(greeting.find("STARTTLS"), std::string::npos);
  // A bare local part, a wrong-case address and a wrong-case password are each refused.
  EXPECT_EQ(c.tagged("LOGIN user secret"), "t NO invalid username or password");
  EXPECT_EQ(c.tagged("LOGIN User@example.com secret"), "t NO invalid username or password");
  EXPECT_EQ(c.tagged("LOGIN user@example.com Secret"), "t NO invalid username or password");
  // With no certificates, STARTTLS is neither advertised nor accepted.
  EXPECT_TRUE(c.tagged("STARTTLS").starts_with("t BAD"));
  EXPECT_TRUE(c.tagged("LOGIN user@example.com secret").starts_with("t OK"));
  // The trace shows the protocol, never the password.
  const std::string t = trace->text();
  EXPECT_NE(t.find("t LOGIN ***"), std::string::npos) << t;
  EXPECT_EQ(t.find("secret"), std::string::npos);
}

TEST_F(ServiceTest, SelectExamineStatusListAndLsub) {
  start();
  LineClient c = loggedIn(false);
  // The mailbox name matches INBOX whatever its case.
  auto select = c.run("s", "SELECT inbox");
  // All four messages count, UID 3 marked deleted among them; three are recent.
  EXPECT_NE(lineWith(select, "* 4 EXISTS"), "");
  EXPECT_NE(lineWith(select, "* 3 RECENT"), "");
  EXPECT_NE(lineWith(select, "* OK [UIDVALIDITY 1]"), "");
  EXPECT_NE(lineWith(select, "* OK [UIDNEXT 5]"), "");
  EXPECT_TRUE(select.back().starts_with("s OK [READ-WRITE]")) << select.back();
  EXPECT_TRUE(c.tagged("EXAMINE INBOX").starts_with("t OK [READ-ONLY]"));
  auto status = c.run("t", "STATUS INBOX (MESSAGES UNSEEN UIDNEXT UIDVALIDITY RECENT)");
  EXPECT_EQ(status.front(), "* STATUS INBOX (MESSAGES 4 UNSEEN 3 UIDNEXT 5 UIDVALIDITY 1 RECENT 3)");
  auto list = c.run("t", "LIST \"\" \"*\"");
  EXPECT_EQ(list.front(), "* LIST (\\Noinferiors) \"/\" \"INBOX\"");
  EXPECT_EQ(list.size(), 7u);  // INBOX, the five standard folders, the tagged reply
  auto lsub = c.run("t", "LSUB \"\" \"*\"");
  EXPECT_EQ(lsub.front(), "* LSUB (\\Noinferiors) \"/\" \"INBOX\"");
  EXPECT_EQ(c.tagged("SELECT Nowhere"), "t NO 没有这个邮箱: Nowhere");
  EXPECT_TRUE(c.tagged("SUBSCRIBE INBOX").starts_with("t OK"));
}

TEST_F(ServiceTest, FetchOfEveryItemKind) {
  start();
  LineClient c = loggedIn();
  auto r = c.run("t", "FETCH 1 (FLAGS INTERNALDATE RFC822.SIZE ENVELOPE UID)");
  const std::string l = r.front();
  // INTERNALDATE keeps the +01:00 offset of the stored date and pads a one-digit day with a space.
  EXPECT_TRUE(l.starts_with("* 1 FETCH (FLAGS (\\Seen) INTERNALDATE \" 1-Mar-2024 10:00:00 +0100\" RFC822.SIZE ")) << l;
  EXPECT_NE(l.find("ENVELOPE (\"Fri, 01 Mar 2024 10:00:00 +0100\" \"First\" "
                   "((\"sender@example.org\" NIL \"sender\" \"example.org\"))"),
            std::string::npos)
      << l;
  EXPECT_NE(
      l.find("((\"user@example.com\" NIL \"user\" \"example.com\")) NIL NIL NIL \"<id-1-First@example.org>\") UID 1)"),
      std::string::npos)
      << l;

  r = c.run("t", "FETCH 1 (BODY BODYSTRUCTURE)");
  // 13 is the length of "Hello there\r\n" (11 characters plus CRLF), and it is one line.
  EXPECT_EQ(r.front(),
            "* 1 FETCH (BODY (\"text\" \"plain\" (\"charset\" \"UTF-8\") NIL NIL \"7bit\" 13 1) "
            "BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"UTF-8\") NIL NIL \"7bit\" 13 1 NIL NIL NIL NIL))");

  r = c.run("t", "FETCH 2 (BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)] BODY.PEEK[TEXT]<7.4> BODY[1] BODY.PEEK[1.MIME])");
  EXPECT_EQ(
      r.front(),
      "* 2 FETCH (BODY[HEADER.FIELDS (SUBJECT FROM)] {45}\r\nFrom: sender@example.org\r\nSubject: Second\r\n\r\n"
      " BODY[TEXT]<7> {4}\r\nbody BODY[1] {16}\r\nSecond body text"
      " BODY[1.MIME] {76}\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n)");

  r = c.run(
      "t",
      "FETCH 2 (RFC822.HEADER RFC822.TEXT BODY.PEEK[HEADER.FIELDS.NOT (DATE TO MESSAGE-ID CONTENT-TYPE)] BODY[2])");
  EXPECT_NE(r.front().find("RFC822.HEADER {"), std::string::npos);
  EXPECT_NE(r.front().find("RFC822.TEXT {16}\r\nSecond body text"), std::string::npos) << r.front();
  EXPECT_NE(
      r.front().find("{78}\r\nFrom: sender@example.org\r\nSubject: Second\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"),
      std::string::npos)
      << r.front();
  // A one-part message has no part 2, so BODY[2] is NIL.
  EXPECT_NE(r.front().find("BODY[2] NIL"), std::string::npos) << r.front();

  // A partial range past the end, and one that cuts the whole message.
  r = c.run("t", "FETCH 2 (BODY.PEEK[]<10000.5> BODY.PEEK[]<0.5>)");
  // An origin past the end gives an empty literal; the first five bytes of the message are
  // "Date:", its first header.
  EXPECT_EQ(r.front(), "* 2 FETCH (BODY[]<10000> {0}\r\n BODY[]<0> {5}\r\nDate:)");

  // Fetching never marks a message read.
  c.run("t", "FETCH 2 (BODY[] RFC822)");
  // Even BODY[] and RFC822, which are not PEEK, leave the message unread, both in the session and
  // on disk.
  EXPECT_EQ(c.run("t", "FETCH 2 FLAGS").front(), "* 2 FETCH (FLAGS (\\Recent))");
  EXPECT_FALSE(stored()[1].read);
}

TEST_F(ServiceTest, TheSizeIsTheLengthOfTheMessageServed) {
  start();
  LineClient c = loggedIn();
  auto r = c.run("t", "FETCH 1:* (RFC822.SIZE BODY.PEEK[])");
  // Four FETCH lines and the tagged reply.
  ASSERT_EQ(r.size(), 5u);
  static const std::regex shape(R"(RFC822\.SIZE (\d+) BODY\[\] \{(\d+)\}\r\n)");
  for (int i = 0; i < 4; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r[i], m, shape)) << r[i];
    EXPECT_EQ(m[1], m[2]);
    // The literal starts after "}\r\n" and is followed by the one closing ")", so the rest of the
    // line must equal the announced size.
    const std::size_t literal = r[i].find("}\r\n") + 3;
    EXPECT_EQ(r[i].size() - literal - 1, std::stoul(m[2]));  // up to the closing ")"
  }
}

TEST_F(ServiceTest, StoreReachesTheDiskAndExpungeRemoves) {
  start();
  LineClient c = loggedIn();
  auto r = c.run("t", "STORE 2 +FLAGS (\\Seen)");
  // The echo shows the new flag; stored() index 1 is UID 2.
  EXPECT_EQ(r.front(), "* 2 FETCH (FLAGS (\\Seen))");
  EXPECT_TRUE(stored()[1].read);

  r = c.run("t", "UID STORE 4 +FLAGS.SILENT (\\Deleted)");
  // With .SILENT only the tagged reply comes back.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(stored()[3].deleted);
  EXPECT_EQ(c.run("t", "UID SEARCH DELETED").front(), "* SEARCH 3 4");

  r = c.run("t", "EXPUNGE");
  ASSERT_EQ(r.size(), 3u);
  // Expunges arrive highest sequence number first, so each number is still valid when the client
  // applies it.
  EXPECT_EQ(r[0], "* 4 EXPUNGE");
  EXPECT_EQ(r[1], "* 3 EXPUNGE");  // the one marked before the session went too
  EXPECT_TRUE(r.back().starts_with("t OK"));
  auto f = stored();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].uid, 1u);
  EXPECT_EQ(f[1].uid, 2u);
  // Two messages are left, plus the tagged reply.
  EXPECT_EQ(c.run("t", "FETCH 1:* UID").size(), 3u);
}

// A full disk: a change that cannot be written is refused, and what the
// client is told, what the server holds and what the disk holds agree.
TEST_F(ServiceTest, ChangesThatCannotBeWrittenAreRefusedAndUndone) {
  start();
  LineClient c = loggedIn();
  ASSERT_TRUE(c.tagged("UID STORE 4 +FLAGS.SILENT (\\Deleted)").starts_with("t OK"));
  // The NOOP reports the mark, so the client's view and the server's agree before the fault
  // starts.
  ASSERT_TRUE(c.tagged("NOOP").starts_with("t OK"));  // the client has heard of the mark
  const auto before = stored();
  // Every append step of a file write fails with ENOSPC, and other steps go through.
  fs::setWriteFaultHook(
      [](fs::WriteStep step, const std::string&) { return step == fs::WriteStep::Append ? ENOSPC : 0; });
  auto r = c.run("t", "EXPUNGE");
  // Only the tagged NO comes back, with no EXPUNGE line, since nothing was removed.
  EXPECT_EQ(r.size(), 1u) << r.front();  // nothing reported as expunged
  EXPECT_TRUE(r.back().starts_with("t NO")) << r.back();
  r = c.run("t", "STORE 1 -FLAGS (\\Seen)");
  EXPECT_EQ(r.size(), 1u) << r.front();
  EXPECT_TRUE(r.back().starts_with("t NO")) << r.back();
  fs::setWriteFaultHook(nullptr);
  // With the hook cleared, UID 1 is still \Seen: the refused -FLAGS left the session unchanged.
  EXPECT_EQ(c.run("t", "FETCH 1 FLAGS").front(), "* 1 FETCH (FLAGS (\\Seen))");
  auto after = stored();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].read, before[i].read) << i;
    EXPECT_EQ(after[i].deleted, before[i].deleted) << i;
  }
  EXPECT_TRUE(c.tagged("EXPUNGE").starts_with("t OK"));
  EXPECT_EQ(stored().size(), before.size() - 2);  // UIDs 3 and 4, marked before
}

TEST_F(ServiceTest, MailDeliveredWhileSelectedIsReportedByNoop) {
  start();
  LineClient c = loggedIn();
  deliver("Late");
  auto r = c.run("t", "NOOP");
  // The delivery grew the mailbox to five messages, and NOOP reports it.
  EXPECT_EQ(r.front(), "* 5 EXISTS");
  r = c.run("t", "UID FETCH 5 (FLAGS ENVELOPE)");
  EXPECT_NE(r.front().find("* 5 FETCH (UID 5 FLAGS (\\Recent) ENVELOPE"), std::string::npos) << r.front();
  EXPECT_NE(r.front().find("\"Late\""), std::string::npos);
}

// IDLE learns of changes from the store: with a poll interval far longer
// than the test, a delivery and another session's flag changes and expunge
// still arrive.
TEST_F(ServiceTest, IdleHearsOfChangesWithoutPolling) {
  // With an hour's poll, every notification below must come from the store rather than from a
  // poll.
  idlePoll = std::chrono::hours(1);
  start();
  LineClient c = loggedIn();
  c.send("i IDLE\r\n");
  EXPECT_EQ(c.line(), "+ idling");
  deliver("While idle");
  EXPECT_EQ(c.line(), "* 5 EXISTS");
  LineClient other = loggedIn();
  ASSERT_TRUE(other.tagged("UID STORE 2 +FLAGS.SILENT (\\Flagged $label1)").starts_with("t OK"));
  // Another session's change reaches the idling one as an untagged FETCH with the full flag list.
  EXPECT_EQ(c.line(), "* 2 FETCH (FLAGS (\\Recent \\Flagged $label1))");
  ASSERT_TRUE(other.tagged("UID STORE 1 +FLAGS.SILENT (\\Deleted)").starts_with("t OK"));
  EXPECT_EQ(c.line(), "* 1 FETCH (FLAGS (\\Seen \\Deleted))");
  ASSERT_TRUE(other.tagged("UID EXPUNGE 1").starts_with("t OK"));
  // UID 1 is sequence 1, so its expunge reads "* 1 EXPUNGE".
  EXPECT_EQ(c.line(), "* 1 EXPUNGE");
  c.send("DONE\r\n");
  EXPECT_EQ(c.line(), "i OK IDLE terminated");
}

// Copies, moves and appends reach a folder's IDLE at once, and a move out of
// INBOX reaches INBOX's; APPEND refuses the flags STORE refuses.
TEST_F(ServiceTest, IdleHearsCopyMoveAndAppendWithoutPolling) {
  idlePoll = std::chrono::hours(1);
  start();
  LineClient archive = loggedIn(false);
  ASSERT_TRUE(archive.tagged("SELECT Archive").starts_with("t OK"));
  archive.send("i IDLE\r\n");
  EXPECT_EQ(archive.line(), "+ idling");
  LineClient inbox = loggedIn();
  inbox.send("j IDLE\r\n");
  EXPECT_EQ(inbox.line(), "+ idling");

  LineClient other = loggedIn();
  // Archive starts empty, so the first copy makes it one message.
  EXPECT_TRUE(other.tagged("UID COPY 1 Archive").starts_with("t OK [COPYUID "));
  EXPECT_EQ(archive.line(), "* 1 EXISTS");
  EXPECT_EQ(other.run("t", "UID MOVE 2 Archive").back(), "t OK MOVE completed");
  EXPECT_EQ(archive.line(), "* 2 EXISTS");
  // UID 2 is INBOX's second message, so moving it out shows as "* 2 EXPUNGE" there.
  EXPECT_EQ(inbox.line(), "* 2 EXPUNGE");
  const std::string message = "Subject: Appended\r\n\r\nBody\r\n";
  // "{{{}+}}" formats to "{N+}", a LITERAL+ literal of the message's length; $Junk and $JUNK end
  // up as one keyword, as the FETCH below shows.
  EXPECT_TRUE(other.tagged(fmt::format("APPEND Archive ($Junk $JUNK) {{{}+}}\r\n{}", message.size(), message))
                  .starts_with("t OK [APPENDUID "));
  EXPECT_EQ(archive.line(), "* 3 EXISTS");
  EXPECT_EQ(other.tagged(fmt::format("APPEND Archive (\\Unknown) {{{}+}}\r\n{}", message.size(), message)),
            "t NO 不支持的系统标记: \\Unknown");

  archive.send("DONE\r\n");
  EXPECT_EQ(archive.line(), "i OK IDLE terminated");
  // Only one keyword is kept for the pair that differs only in case.
  EXPECT_EQ(archive.run("t", "FETCH 3 FLAGS").front(), "* 3 FETCH (FLAGS (\\Recent $Junk))");
  inbox.send("DONE\r\n");
  EXPECT_EQ(inbox.line(), "j OK IDLE terminated");
}

// A message marked \Deleted stays, flagged and counted, until EXPUNGE, UID
// EXPUNGE or CLOSE removes it; taking the mark away brings it back.
TEST_F(ServiceTest, DeletedMessagesStayUntilExpunged) {
  start();
  LineClient c = loggedIn();
  auto r = c.run("t", "STORE 1 +FLAGS (\\Deleted)");
  ASSERT_EQ(r.size(), 2u);  // no EXPUNGE for a mark
  EXPECT_EQ(r[0], "* 1 FETCH (FLAGS (\\Seen \\Deleted))");
  // The marked message is still counted: four FETCH lines plus the tagged reply.
  EXPECT_EQ(c.run("t", "FETCH 1:* FLAGS").size(), 5u);
  EXPECT_EQ(c.run("t", "SEARCH DELETED").front(), "* SEARCH 1 3");
  // STATUS still counts four messages while the mark is set.
  EXPECT_EQ(c.run("t", "STATUS INBOX (MESSAGES UNSEEN)").front(), "* STATUS INBOX (MESSAGES 4 UNSEEN 3)");
  r = c.run("t", "UID STORE 1 -FLAGS (\\Deleted)");
  // The UID form of STORE adds the UID to the echoed FETCH.
  EXPECT_EQ(r.front(), "* 1 FETCH (FLAGS (\\Seen) UID 1)");
  EXPECT_FALSE(stored()[0].deleted);
  // UID EXPUNGE of 1:2 removes nothing (none of them is marked); of 3, the one marked.
  EXPECT_EQ(c.run("t", "UID EXPUNGE 1:2").size(), 1u);
  r = c.run("t", "UID EXPUNGE 3:*");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "* 3 EXPUNGE");
  EXPECT_EQ(stored().size(), 3u);
  // CLOSE removes what is marked without a word; the next SELECT counts the rest.
  ASSERT_TRUE(c.tagged("STORE 3 +FLAGS.SILENT (\\Deleted)").starts_with("t OK"));
  r = c.run("t", "CLOSE");
  // Only the tagged reply comes back, because CLOSE sends no EXPUNGE lines.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.front().starts_with("t OK")) << r.front();
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_NE(lineWith(c.run("t", "SELECT INBOX"), "* 2 EXISTS"), "");
}

// Every flag is kept: in the file, for another connection, after a restart.
TEST_F(ServiceTest, FlagsAreKeptAcrossConnectionsAndARestart) {
  start();
  LineClient c = loggedIn();
  auto r = c.run("t", "STORE 2 +FLAGS (\\Flagged \\Answered $Forwarded $label1)");
  // Keywords keep the case they were given and follow the system flags in the order stored.
  EXPECT_EQ(r.front(), "* 2 FETCH (FLAGS (\\Recent \\Flagged \\Answered $Forwarded $label1))");
  ASSERT_TRUE(c.tagged("UID STORE 4 +FLAGS.SILENT (\\Draft $Junk)").starts_with("t OK"));
  EXPECT_EQ(c.tagged("STORE 2 +FLAGS (\\Unknown)"), "t NO 不支持的系统标记: \\Unknown");
  // KEYWORD matches $Forwarded whatever its case.
  EXPECT_EQ(c.run("t", "SEARCH FLAGGED KEYWORD $FORWARDED").front(), "* SEARCH 2");
  EXPECT_EQ(c.run("t", "SEARCH OR DRAFT ANSWERED").front(), "* SEARCH 2 4");
  // Messages 1 and 3 have none of these flags, while 4 has \Draft and $Junk and 2 has \Flagged and
  // \Answered.
  EXPECT_EQ(c.run("t", "SEARCH UNFLAGGED UNDRAFT UNANSWERED UNKEYWORD $Junk").front(), "* SEARCH 1 3");
  EXPECT_EQ(store::items(stored()[1].flags),
            (std::vector<std::string>{"\\Flagged", "\\Answered", "$Forwarded", "$label1"}));

  LineClient other = loggedIn(false);
  auto select = other.run("s", "SELECT INBOX");
  // A new session's FLAGS list names every keyword in use in the mailbox, after the system flags.
  EXPECT_NE(lineWith(select, "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded $label1 $Junk)"), "")
      << select.front();
  // "\*" lets clients create new keywords.
  EXPECT_NE(lineWith(select, "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)]"), "");
  EXPECT_EQ(other.run("t", "UID FETCH 4 FLAGS").front(), "* 4 FETCH (UID 4 FLAGS (\\Recent \\Draft $Junk))");

  // After the restart the flags come from the files alone.
  restart();
  LineClient after = loggedIn();
  r = after.run("t", "FETCH 1:* FLAGS");
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1], "* 2 FETCH (FLAGS (\\Recent \\Flagged \\Answered $Forwarded $label1))");
  EXPECT_EQ(r[2], "* 3 FETCH (FLAGS (\\Recent \\Deleted))");
  EXPECT_EQ(r[3], "* 4 FETCH (FLAGS (\\Recent \\Draft $Junk))");
  stop();
}

TEST_F(ServiceTest, UidCommandsAndSearchWithSeveralCriteria) {
  start();
  LineClient c = loggedIn();
  auto r = c.run("t", "UID FETCH 1:* (FLAGS)");
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], "* 1 FETCH (UID 1 FLAGS (\\Seen))");
  EXPECT_EQ(r[2], "* 3 FETCH (UID 3 FLAGS (\\Recent \\Deleted))");
  EXPECT_EQ(r[3], "* 4 FETCH (UID 4 FLAGS (\\Recent))");
  // The highest UID is 4, so "100:*" is the range 4:100 and matches UID 4.
  EXPECT_EQ(c.run("t", "UID FETCH 100:* UID").front(), "* 4 FETCH (UID 4)");
  EXPECT_EQ(c.run("t", "SEARCH UNSEEN").front(), "* SEARCH 2 3 4");
  EXPECT_EQ(c.run("t", "UID SEARCH UNSEEN UNDELETED").front(), "* SEARCH 2 4");
  // Only UID 4 is dated on or after 3 March, unread, not deleted and over 100 bytes, since its
  // body is 200 bytes.
  EXPECT_EQ(c.run("t", "SEARCH UNSEEN UNDELETED SINCE 3-Mar-2024 LARGER 100").front(), "* SEARCH 4");
  EXPECT_EQ(c.run("t", "SEARCH OR SUBJECT first FROM nobody NOT DELETED").front(), "* SEARCH 1");
  // BODY matches "body TEXT" against message 2's body whatever the case.
  EXPECT_EQ(c.run("t", "SEARCH HEADER SUBJECT Second BODY \"body TEXT\"").front(), "* SEARCH 2");
  EXPECT_EQ(c.run("t", "UID SEARCH 2:3").front(), "* SEARCH 2 3");
  EXPECT_EQ(c.run("t", "SEARCH SEEN").front(), "* SEARCH 1");
  auto store = c.run("t", "UID STORE 2 -FLAGS (\\Seen)");
  EXPECT_TRUE(store.back().starts_with("t OK")) << store.back();
}

// A folder's life as a desktop client lives it, with a restart in between.
TEST_F(ServiceTest, FolderLifeCycleAcrossARestart) {
  start();
  std::string sentValidity, archiveValidity, folderValidity;
  {
    LineClient c = loggedIn(false);
    // Every user has the standard folders, marked for what they are for.
    EXPECT_EQ(c.run("t", "LIST \"\" \"*\""),
              (std::vector<std::string>{
                  "* LIST (\\Noinferiors) \"/\" \"INBOX\"", "* LIST (\\HasNoChildren \\Archive) \"/\" \"Archive\"",
                  "* LIST (\\HasNoChildren \\Drafts) \"/\" \"Drafts\"",
                  "* LIST (\\HasNoChildren \\Junk) \"/\" \"Junk\"", "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\"",
                  "* LIST (\\HasNoChildren \\Trash) \"/\" \"Trash\"", "t OK LIST completed"}));
    EXPECT_EQ(c.run("t", "LIST (SPECIAL-USE) \"\" \"S*\" RETURN (SPECIAL-USE)"),
              (std::vector<std::string>{"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\"", "t OK LIST completed"}));
    // The name is in IMAP's modified UTF-7; creating it also makes the parent "Projects", which
    // then has children.
    EXPECT_EQ(c.tagged("CREATE \"Projects/&AOQ-rger\""), "t OK CREATE completed");
    EXPECT_EQ(c.tagged("SUBSCRIBE \"Projects/&AOQ-rger\""), "t OK SUBSCRIBE completed");
    // "%" lists one level, so only Projects shows, marked \HasChildren.
    EXPECT_EQ(lineWith(c.run("t", "LIST \"\" %"), "Projects"), "* LIST (\\HasChildren) \"/\" \"Projects\"");
    EXPECT_EQ(c.run("t", "LSUB \"Projects/\" %").front(), "* LSUB (\\HasNoChildren) \"/\" \"Projects/&AOQ-rger\"");
    std::smatch m;
    // Sent's UIDVALIDITY is kept to check APPENDUID against and to compare with the other folders.
    const std::string sent = c.run("t", "STATUS Sent (UIDVALIDITY)").front();
    ASSERT_TRUE(std::regex_match(sent, m, std::regex(R"(\* STATUS Sent \(UIDVALIDITY (\d+)\))"))) << sent;
    sentValidity = m[1];
    const std::string message = "From: user@example.com\r\nSubject: Sent copy\r\n\r\nKept whole.\r\n";
    // APPEND with flags and an INTERNALDATE; the first message in Sent gets UID 1.
    EXPECT_EQ(c.tagged(fmt::format("APPEND Sent (\\Seen $Forwarded) \" 5-Mar-2024 10:00:00 +0100\" {{{}+}}\r\n{}",
                                   message.size(), message)),
              "t OK [APPENDUID " + sentValidity + " 1] APPEND completed");

    EXPECT_TRUE(c.tagged("SELECT INBOX").starts_with("t OK"));
    const std::string copied = c.tagged("COPY 1:2 \"Projects/&AOQ-rger\"");
    // INBOX's UIDs 1 and 2 become UIDs 1 and 2 of the new folder.
    ASSERT_TRUE(std::regex_match(copied, m, std::regex(R"(t OK \[COPYUID (\d+) 1:2 1:2\] COPY completed)"))) << copied;
    folderValidity = m[1];
    // Each folder has its own UIDVALIDITY.
    EXPECT_NE(folderValidity, sentValidity);
    auto moved = c.run("t", "UID MOVE 4 Archive");
    ASSERT_EQ(moved.size(), 3u);
    ASSERT_TRUE(std::regex_match(moved[0], m, std::regex(R"(\* OK \[COPYUID (\d+) 4 1\] Moved)"))) << moved[0];
    archiveValidity = m[1];
    EXPECT_EQ(moved[1], "* 4 EXPUNGE");  // UID 4 is the fourth: UID 3, marked \Deleted, stays
    EXPECT_EQ(moved[2], "t OK MOVE completed");
    // A missing target gets TRYCREATE, so the client can create it and retry.
    EXPECT_EQ(c.tagged("COPY 1 Nowhere"), "t NO [TRYCREATE] 没有这个邮箱: Nowhere");
  }
  restart();
  LineClient c = loggedIn(false);
  // After the restart, message counts and each UIDVALIDITY are what they were before.
  EXPECT_EQ(c.run("t", "STATUS \"Projects/&AOQ-rger\" (MESSAGES UIDVALIDITY)").front(),
            "* STATUS Projects/&AOQ-rger (MESSAGES 2 UIDVALIDITY " + folderValidity + ")");
  EXPECT_EQ(c.run("t", "STATUS Archive (MESSAGES UIDVALIDITY)").front(),
            "* STATUS Archive (MESSAGES 1 UIDVALIDITY " + archiveValidity + ")");
  // Three messages remain in INBOX after the move.
  EXPECT_EQ(c.run("t", "STATUS INBOX (MESSAGES)").front(), "* STATUS INBOX (MESSAGES 3)");
  EXPECT_TRUE(c.tagged("SELECT Sent").starts_with("t OK"));
  // 59 is the message's length; the flags and internal date are kept as APPEND gave them.
  EXPECT_EQ(c.run("t", "FETCH 1 (FLAGS INTERNALDATE BODY.PEEK[])").front(),
            "* 1 FETCH (FLAGS (\\Seen $Forwarded) INTERNALDATE \" 5-Mar-2024 10:00:00 +0100\" BODY[] {59}\r\n"
            "From: user@example.com\r\nSubject: Sent copy\r\n\r\nKept whole.\r\n)");
  EXPECT_TRUE(c.tagged("SELECT Archive").starts_with("t OK"));
  EXPECT_NE(c.run("t", "FETCH 1 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])").front().find("Third"), std::string::npos);

  // Renaming the parent carries the child and its subscription along.
  EXPECT_EQ(c.tagged("RENAME Projects Old"), "t OK RENAME completed");
  EXPECT_EQ(c.run("t", "LIST \"\" Old*"),
            (std::vector<std::string>{"* LIST (\\HasChildren) \"/\" \"Old\"",
                                      "* LIST (\\HasNoChildren) \"/\" \"Old/&AOQ-rger\"", "t OK LIST completed"}));
  EXPECT_EQ(c.run("t", "STATUS \"Old/&AOQ-rger\" (MESSAGES UIDVALIDITY)").front(),
            "* STATUS Old/&AOQ-rger (MESSAGES 2 UIDVALIDITY " + folderValidity + ")");
  EXPECT_EQ(c.run("t", "LSUB \"\" Old*").front(), "* LSUB (\\HasNoChildren) \"/\" \"Old/&AOQ-rger\"");
  // A folder with children cannot be deleted.
  EXPECT_EQ(c.tagged("DELETE Old"), "t NO 邮箱含有子邮箱，不能删除: Old");
  EXPECT_EQ(c.tagged("DELETE \"Old/&AOQ-rger\""), "t OK DELETE completed");
  // The reply shows the name in UTF-8 rather than in its encoded form.
  EXPECT_EQ(c.tagged("SELECT \"Old/&AOQ-rger\""), "t NO 没有这个邮箱: Old/\xc3\xa4rger");
  EXPECT_EQ(c.tagged("DELETE INBOX"), "t NO 不能删除收件箱");
  EXPECT_EQ(c.tagged("RENAME INBOX Old2"), "t NO 不能重命名收件箱");
  // The path levels "." and ".." are refused.
  EXPECT_EQ(c.tagged("CREATE \"a/../b\""), "t NO 邮箱名无效: a/../b (level . or ..)");
  // Folders are kept as files under "<user>.folders", where a "/" in a name is written as %2F; the
  // deleted folder's files are gone.
  const std::string folders = data.registry().dataDir() + "/" + kUser + ".folders";
  EXPECT_TRUE(fs::fileExists(folders + "/Sent.mailbox.json"));
  EXPECT_TRUE(fs::fileExists(folders + "/Old.mailbox.json"));
  EXPECT_FALSE(fs::fileExists(folders + "/Old%2F\xc3\xa4rger.mailbox.json"));
  EXPECT_FALSE(fs::fileExists(folders + "/Old%2F\xc3\xa4rger.raw"));
}

TEST_F(ServiceTest, ImapsServesTheSameMailboxOverTls) {
  LogCapture log;
  idlePoll = std::chrono::hours(1);  // IDLE must not need a poll
  start(/*withTls=*/true);
  // The log line that marks TLS as available only on the dedicated IMAPS port.
  EXPECT_TRUE(log.has("SSL/TLS support enabled for IMAP server (仅限IMAPS专用端口)"));
  // Waits up to ten seconds for the IMAPS port.
  const int tlsPort = server->waitTlsPort(std::chrono::seconds(10));
  ASSERT_NE(tlsPort, 0);
  auto plain = net::dial(fmt::format("127.0.0.1:{}", tlsPort), std::chrono::seconds(5));
  ASSERT_TRUE(plain);
  auto conn = tls::clientHandshake(*plain, "example.com", net::after(std::chrono::seconds(10)));
  ASSERT_TRUE(conn) << conn.error().text();
  LineClient c(std::move(*conn));
  EXPECT_TRUE(c.line().starts_with("* OK"));
  EXPECT_TRUE(c.tagged("LOGIN user@example.com secret").starts_with("t OK"));
  EXPECT_NE(lineWith(c.run("t", "SELECT INBOX"), "* 4 EXISTS"), "");
  // IDLE over TLS hears a delivery too, and DONE sent in one write with
  // the next command (buffered by TLS, not seen by poll()) is answered.
  c.send("i IDLE\r\n");
  EXPECT_EQ(c.line(), "+ idling");
  deliver("Over TLS");
  EXPECT_EQ(c.line(), "* 5 EXISTS");
  // DONE and NOOP in one write: the NOOP must be answered from what TLS buffered after DONE.
  c.send("DONE\r\nn NOOP\r\n");
  EXPECT_EQ(c.line(), "i OK IDLE terminated");
  EXPECT_EQ(c.line(), "n OK NOOP completed");
  c.send("j IDLE\r\n");  // two records, likely read from the socket at once
  c.send("DONE\r\n");
  EXPECT_EQ(c.line(), "+ idling");
  EXPECT_EQ(c.line(), "j OK IDLE terminated");
  // The IMAPS listener has no trace; the plain one's trace saw nothing of it.
  EXPECT_EQ(trace->text().find("LOGIN"), std::string::npos);
}

TEST_F(ServiceTest, ThePlainListenerOffersStartTlsWithCertificates) {
  start(/*withTls=*/true);
  LineClient c = LineClient::dial(port);
  EXPECT_TRUE(c.line().starts_with(
      "* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE STARTTLS "));
  // A login pipelined in the clear behind STARTTLS is dropped, never run.
  c.send("a STARTTLS\r\nb LOGIN user@example.com secret\r\n");
  EXPECT_EQ(c.line(), "a OK Begin TLS negotiation now");
  // startTls drops whatever was buffered in the clear.
  ASSERT_TRUE(c.startTls("example.com"));
  const auto caps = c.run("c", "CAPABILITY");
  EXPECT_EQ(caps.front(),
            "* CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE AUTH=PLAIN");
  EXPECT_EQ(caps.back(), "c OK CAPABILITY completed");
  EXPECT_TRUE(c.tagged("LOGIN user@example.com secret").starts_with("t OK"));
  EXPECT_NE(lineWith(c.run("t", "SELECT INBOX"), "* 4 EXISTS"), "");
  const std::string t = trace->text();
  // The dropped "b LOGIN" never reached the trace, and the login after TLS did, masked.
  EXPECT_EQ(t.find("b LOGIN"), std::string::npos) << t;
  EXPECT_NE(t.find("t LOGIN ***"), std::string::npos) << t;
}

TEST_F(ServiceTest, WithoutCertificatesOnlyThePlainListenerRuns) {
  LogCapture log;
  start();
  EXPECT_TRUE(log.has("IMAP server will run without SSL/TLS support (已完全禁用TLS)"));
  EXPECT_TRUE(log.has("Starting IMAP server on :0 (standard protocol)"));
  EXPECT_TRUE(log.has("[IMAP服务器] 调试模式已启用，将显示IMAP协议详细通信"));
  // No IMAPS listener is started without certificates.
  EXPECT_FALSE(log.has("Starting IMAPS server"));
}

TEST_F(ServiceTest, APlainListenerThatCannotOpenEndsTheProcess) {
  auto taken = net::listenTCP(":0");
  ASSERT_TRUE(taken);
  LogCapture log;
  IMAPServerDeps deps;
  deps.registry = &data.registry();
  deps.traceSink = trace;
  deps.exitProcess = [this](int status) { exitStatus = status; };
  // The plain port is already held by taken, so ListenAndServe cannot open it.
  server = NewIMAPServer(fmt::format(":{}", (*taken)->port()), settings, deps);
  runner = std::thread([this] { (void)server->ListenAndServe(); });
  // Polls up to 1000 × 10 ms = 10 s for exitProcess to be called.
  for (int i = 0; i < 1000 && exitStatus.load() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The failure reaches exitProcess with status 1.
  EXPECT_EQ(exitStatus.load(), 1);
  EXPECT_TRUE(log.has("IMAP server error: "));
}

TEST_F(ServiceTest, AnImapsListenerThatCannotOpenIsLeftOut) {
  auto taken = net::listenTCP(":0");
  ASSERT_TRUE(taken);
  LogCapture log;
  // IMAPS is given a port that is already held, while the plain port is free.
  start(/*withTls=*/true, (*taken)->port());
  for (int i = 0; i < 1000 && !log.has("Error creating IMAPS listener: "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.has("Error creating IMAPS listener: "));
  // Only the IMAPS listener is left out, and the process is not ended.
  EXPECT_EQ(exitStatus.load(), -1);
  LineClient c = loggedIn();  // plain IMAP goes on
}

TEST_F(ServiceTest, LaunchChecksThePortFirst) {
  // The port is held on IPv4; launchIMAP's check of it fails and it returns null without starting
  // a server.
  auto taken = net::listenTCP4(":0");
  ASSERT_TRUE(taken);
  LogCapture log;
  const int busy = (*taken)->port();
  EXPECT_EQ(app::launchIMAP(busy, settings, {&data.registry(), trace, nullptr}), nullptr);
  EXPECT_TRUE(log.has(fmt::format("正在启动IMAP服务器，地址: :{}", busy)));
  EXPECT_TRUE(log.has(fmt::format("警告: IMAP端口 {} 不可用: ", busy)));
}

TEST_F(ServiceTest, TheProbeReadsTheGreeting) {
  LogCapture log;
  start();
  // The probe connects to the running server and logs once it reads the greeting.
  app::probeIMAP(port);
  EXPECT_TRUE(log.has("IMAP服务器正在运行并接受连接"));
}

TEST_F(ServiceTest, PythonImaplibAsARealClient) {
  start();
  deliver("From SMTP");
  const std::string cmd =
      fmt::format("{} {} {} > {} 2>&1", PW_PYTHON, PW_SERVICE_IMAPLIB_SCRIPT, port, (data.dir() + "/imaplib.out"));
  // The output goes to a file in the data directory, so it can be shown on failure.
  const int rc = std::system(cmd.c_str());
  const std::string out = pw::test::readFile(data.dir() + "/imaplib.out");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  // The script's STORE of \Seen on the second message reached the disk.
  EXPECT_TRUE(stored()[1].read);  // STORE \Seen by the client
}

}  // namespace
}  // namespace pw::imap
