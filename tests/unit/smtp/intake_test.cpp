// The SMTP session and DATA intake against a real store in a temporary
// directory: authentication, recipients, delivery, and the refusals.
#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "mime/mail_date.h"
#include "smtp/delivery/intake.h"
#include "smtp/delivery/safe_reader.h"
#include "smtp/delivery/smtp_backend.h"
#include "store/journal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pw::smtp {
namespace {

// Hands out scripted chunks, then the given end (Eof by default).
class ScriptReader : public DataReader {
 public:
  // Chunks are handed out in order, and after the last one every read fails with `end`, so a test
  // can script a clean end of data or a failure partway through, such as a timeout.
  explicit ScriptReader(std::vector<std::string> chunks, Error end = Error("EOF", ErrorKind::Eof))
      : chunks_(std::move(chunks)), end_(std::move(end)) {}
  // Each call copies exactly one whole chunk into `buf` and returns its length, so a test decides
  // precisely where the read boundaries fall.
  Result<std::size_t> read(std::span<char> buf) override {
    // Once the script is used up, every further call returns the same end error.
    if (next_ >= chunks_.size()) return fail(end_);
    const std::string& c = chunks_[next_++];
    std::copy(c.begin(), c.end(), buf.begin());
    return c.size();
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  Error end_;
};

// Each test gets a fresh temporary directory, a store registry rooted at its "maildata"
// subdirectory, delivery settings with two local domains, and every log line captured in `lines_`.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both domains have an "admin" user with different passwords, so the AUTH test can show that a
    // bare name resolves to whichever domain's password matches.
    settings_.users = std::make_shared<const auth::UserTable>(
        auth::UserTable::Domains{{"a.test", {{"alice", "alice-password"}, {"admin", "pw-a"}}},
                                 {"b.test", {{"bob", "bob-password"}, {"admin", "pw-b"}}}});
    // Relaying is off by default, so an external recipient is refused unless a test turns relaying
    // on.
    settings_.relayEnabled = false;
    // The observer lambda captures this fixture, so TearDown clears it; otherwise a later log line
    // would reach a destroyed fixture.
    log::setObserver([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { log::setObserver(nullptr); }
  // A plain substring search over every captured line.
  bool logged(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Each call builds a new session on the shared registry and settings, so stored mail persists
  // across sessions within one test while the envelope state does not.
  SmtpSession session() { return SmtpSession("127.0.0.1:5000", registry_, settings_); }

  test::TempDir dir_;
  // Members initialise in declaration order, so `dir_` exists before this path is built from it.
  store::Registry registry_{(dir_.path() / "maildata").string()};
  DeliverySettings settings_;
  std::vector<std::string> lines_;
};

// Each case runs in its own fresh session. An empty `authUser` means the login must be refused and
// the session must keep no authenticated user.
TEST_F(IntakeTest, AuthPlainAcceptsBareNamesFullAddressesAndNothingElse) {
  struct Case {
    std::string user, password, authUser;  // authUser "" = refused
  } cases[] = {
      {"alice", "alice-password", "alice@a.test"},
      {"alice@a.test", "alice-password", "alice@a.test"},
      {"bob@b.test", "bob-password", "bob@b.test"},
      {"admin", "pw-b", "admin@b.test"},
      {"alice@a.test", "wrong", ""},
      {"alice@b.test", "alice-password", ""},
      {"alice@A.TEST", "alice-password", ""},  // a login names the address exactly
      {"Alice@a.test", "alice-password", ""},
      {"Alice", "alice-password", ""},
      {"alice@a.test@x", "alice-password", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto s = session();
    auto r = s.AuthPlain(c.user, c.password);
    EXPECT_EQ(r.has_value(), !c.authUser.empty()) << c.user;
    if (!r) {
      // Every refusal gives the same text, so a wrong password cannot be told apart from an
      // unknown or misspelt user.
      EXPECT_EQ(r.error().text(), "invalid username or password");
    }
    EXPECT_EQ(s.authUser(), c.authUser) << c.user;
  }
  // No captured line may contain the password, including the lines logged for refused attempts.
  for (const auto& l : lines_) EXPECT_EQ(l.find("alice-password"), std::string::npos) << l;
}

TEST_F(IntakeTest, RcptNeedsExactlyOneAt) {
  auto s = session();
  // Addresses with no "@", with two "@", or empty are refused with the format error before any
  // domain is considered.
  for (const char* bad : {"nobody", "a@b@c", ""}) {
    auto r = s.Rcpt(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "invalid recipient format");
  }
  // a.test is a local domain, so this recipient is taken without authentication.
  EXPECT_TRUE(s.Rcpt("someone@a.test").has_value());
  // Relaying is off: an external recipient is refused for good.
  auto external = s.Rcpt("x@elsewhere.test");
  ASSERT_FALSE(external.has_value());
  EXPECT_EQ(external.error().code(), 550);
  EXPECT_EQ(external.error().text(), "5.7.1 邮件中继服务未启用，不接受外部收件人 <x@elsewhere.test>");
  // The refused external address was not added; only the accepted recipient remains.
  EXPECT_EQ(s.to(), (std::vector<std::string>{"someone@a.test"}));
  EXPECT_TRUE(logged("[SMTP] 外部域名收件人: x@elsewhere.test"));
  // Reset empties the recipient list.
  s.Reset();
  EXPECT_TRUE(s.to().empty());
}

// A local recipient is refused for good when the store could not name its
// mailbox; the message of the same transaction reaches the others only.
TEST_F(IntakeTest, RcptRefusesLocalAddressesTheStoreCannotHold) {
  // "@a.test" is 7 bytes, so `tooLong` is 194 x's plus 7 = 201 bytes and `longest` is 193 + 7 =
  // 200 bytes. This probes a 200-byte limit from both sides.
  const std::string tooLong = std::string(200 - std::string("@a.test").size() + 1, 'x') + "@a.test";
  const std::string longest = std::string(200 - std::string("@a.test").size(), 'x') + "@a.test";
  // Every entry is in a local domain (in either letter case) but unusable as a mailbox name. The
  // entries cover path separators, an empty local part, control bytes, an embedded NUL (the
  // explicit length 11 keeps it in the string), CRLF, and excess length.
  const std::string bad[] = {
      "../x@a.test",
      "a/b@a.test",
      "a\\b@a.test",
      "@a.test",
      "@A.TEST",
      "tab\tbed@a.test",
      std::string("nul\0@a.test", 11),
      "del\x7f@a.test",
      "line\r\n@b.test",
      tooLong,
  };
  // Relaying on, so that external recipients are taken (into a queue that
  // never sends).
  settings_.relayEnabled = true;
  // With a queue directory in the temporary tree, recipients in external domains can be accepted.
  QueueSettings qs;
  qs.dir = (dir_.path() / "queue").string();
  settings_.queue = std::make_shared<OutboundQueue>(qs, nullptr);
  ASSERT_TRUE(settings_.queue->open());
  auto s = session();
  ASSERT_TRUE(s.AuthPlain("alice", "alice-password").has_value());
  ASSERT_TRUE(s.Mail("alice@a.test", {}).has_value());
  for (const auto& to : bad) {
    auto r = s.Rcpt(to);
    ASSERT_FALSE(r.has_value()) << to;
    // The client sees a generic 550 text; the reason and the client address go only to the log, as
    // the next check shows.
    EXPECT_EQ(r.error().code(), 550) << to;
    EXPECT_EQ(r.error().text(), "Bad recipient address syntax") << to;
  }
  EXPECT_TRUE(logged("[SMTP] 拒绝本地收件人: 地址无法用作邮箱名: ../x@a.test, 客户端=127.0.0.1:5000"));
  const auto refusal = [](const std::string& l) { return l.find("[SMTP] 拒绝本地收件人: ") != std::string::npos; };
  // There is exactly one refusal line per bad address, with none duplicated or missing.
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(), refusal), static_cast<std::ptrdiff_t>(std::size(bad)));
  // The same shapes in an external domain are not stored here: queued.
  ASSERT_TRUE(s.Rcpt("a/b@away.test").has_value());
  ASSERT_TRUE(s.Rcpt("alice@a.test").has_value());
  // The 200-byte address sits exactly at the limit and is accepted.
  ASSERT_TRUE(s.Rcpt(longest).has_value());
  EXPECT_EQ(s.to(), (std::vector<std::string>{"a/b@away.test", "alice@a.test", longest}));

  // One DATA stores a copy in each of the two local mailboxes and queues one message for the
  // external recipient.
  ScriptReader reader({"Subject: some refused\r\n\r\nbody\r\n"});
  ASSERT_TRUE(s.Data(reader).has_value());
  ASSERT_EQ(registry_.find("alice@a.test")->GetEmails().size(), 1u);
  ASSERT_EQ(registry_.find(longest)->GetEmails().size(), 1u);
  EXPECT_EQ(settings_.queue->size(), 1u);
  // Nothing was made for a refused address, inside the data directory or out.
  for (const auto& f : std::filesystem::directory_iterator(dir_.path() / "maildata")) {
    const std::string name = f.path().filename().string();
    EXPECT_TRUE(name.starts_with("alice@a.test.") || name.starts_with(longest + ".") || name == "backups") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x@a.test.mailbox.json"));
}

// Domains are matched without regard to letter case: the copy goes to the
// mailbox of the address with the domain as configured, and is not relayed.
TEST_F(IntakeTest, ALocalDomainInAnyLetterCaseIsDeliveredToTheConfiguredMailbox) {
  // With relaying on, a domain wrongly taken as external would be accepted and logged rather than
  // refused, so a misclassification shows up in the log checks at the end.
  settings_.relayEnabled = true;  // an external recipient would be tried, and logged
  auto s = session();
  ASSERT_TRUE(s.Mail("alice@a.test", {}).has_value());
  // "newcomer" has no entry in the user table, yet is accepted and gets a mailbox made at
  // delivery.
  for (const char* r : {"bob@B.TEST", "alice@A.Test", "newcomer@b.TeSt"}) ASSERT_TRUE(s.Rcpt(r).has_value()) << r;
  // The RCPT log keeps the domain exactly as the client typed it.
  EXPECT_TRUE(logged("[SMTP] 本地域名收件人: 用户=bob, 域名=B.TEST"));
  ScriptReader reader({"Subject: loud\r\n\r\nbody\r\n"});
  ASSERT_TRUE(s.Data(reader).has_value());

  for (const char* address : {"bob@b.test", "alice@a.test", "newcomer@b.test"}) {
    SCOPED_TRACE(address);
    auto mailbox = registry_.find(address);
    ASSERT_TRUE(mailbox);
    auto copies = mailbox->GetEmails();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]->Subject, "loud");
    // The stored To list keeps the addresses as typed; only the mailbox key is folded to the
    // configured domain.
    EXPECT_EQ(*copies[0]->To, (std::vector<std::string>{"bob@B.TEST", "alice@A.Test", "newcomer@b.TeSt"}));
  }
  // No second mailbox exists under the mixed-case key, whether in memory or on disk.
  EXPECT_EQ(registry_.find("bob@B.TEST"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "maildata" / "bob@B.TEST.mailbox.json"));
  EXPECT_TRUE(logged("[SMTP] 处理本地收件人: bob@B.TEST (用户=bob, 域名=b.test)"));
  EXPECT_FALSE(logged("外部域名收件人"));
  EXPECT_FALSE(logged("[SMTP] 本地SMTP中继"));
}

// A regular file sits where the data directory's parent should be, so no mailbox can be created.
TEST_F(IntakeTest, AMailboxThatCannotBeHadAsksForARetry) {
  // The data directory cannot be made: its parent is a file.
  test::writeFile(dir_.path() / "occupied", "x");
  store::Registry registry((dir_.path() / "occupied" / "maildata").string());
  settings_.relayEnabled = true;
  SmtpSession s("127.0.0.1:5000", registry, settings_);
  ASSERT_TRUE(s.AuthPlain("alice", "alice-password").has_value());
  ASSERT_TRUE(s.Mail("alice@a.test", {}).has_value());
  // Both recipients pass RCPT; the failure only appears at DATA.
  for (const char* r : {"alice@a.test", "far@away.test"}) ASSERT_TRUE(s.Rcpt(r).has_value());
  ScriptReader reader({"Subject: x\r\n\r\nbody\r\n"});
  auto r = s.Data(reader);
  ASSERT_FALSE(r.has_value());
  // 451 is a transient code, asking the client to send the whole transaction again.
  EXPECT_EQ(r.error().code(), 451);
  EXPECT_EQ(r.error().text(), "保存邮件失败: mailbox unavailable: alice@a.test");
  EXPECT_FALSE(logged("邮件已加入发送队列"));  // the retry queues
}

// `open()` is not called here, unlike the queue set up earlier, so the failure to create the
// directory surfaces while the message is being queued.
TEST_F(IntakeTest, AMessageThatCannotBeQueuedAsksForARetry) {
  // The queue folder cannot be made: its parent is a file.
  test::writeFile(dir_.path() / "occupied", "x");
  QueueSettings qs;
  qs.dir = (dir_.path() / "occupied" / "queue").string();
  settings_.relayEnabled = true;
  settings_.queue = std::make_shared<OutboundQueue>(qs, nullptr);
  auto s = session();
  ASSERT_TRUE(s.AuthPlain("alice", "alice-password").has_value());
  ASSERT_TRUE(s.Mail("alice@a.test", {}).has_value());
  ASSERT_TRUE(s.Rcpt("far@away.test").has_value());
  ScriptReader reader({"Subject: x\r\n\r\nbody\r\n"});
  auto r = s.Data(reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), 451);
  // Only the prefix is fixed; the rest is the underlying filesystem error.
  EXPECT_TRUE(r.error().text().starts_with("无法加入发送队列: ")) << r.error().text();
  EXPECT_EQ(settings_.queue->size(), 0u);
}

TEST_F(IntakeTest, DeliversOneCopyPerLocalRecipientAndSavesIt) {
  auto s = session();
  ASSERT_TRUE(s.Mail("alice@a.test", {}).has_value());
  for (const char* r : {"alice@a.test", "bob@b.test"}) ASSERT_TRUE(s.Rcpt(r).has_value());
  std::string msg =
      "Subject: =?UTF-8?B?5L2g5aW9?=\r\nDate: Mon, 02 Jan 2006 15:04:05 -0700\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n";
  // The split at byte 10 falls inside the Subject header, so intake must join reads before it
  // parses anything.
  ScriptReader reader({msg.substr(0, 10), msg.substr(10)});
  ASSERT_TRUE(s.Data(reader).has_value());

  auto alice = registry_.find("alice@a.test");
  auto bob = registry_.find("bob@b.test");
  ASSERT_TRUE(alice && bob);
  auto a = alice->GetEmails();
  auto b = bob->GetEmails();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Each recipient gets its own copy with its own ID.
  EXPECT_NE(a[0]->ID, b[0]->ID);
  // The encoded word in the Subject is expected to be decoded to this text.
  EXPECT_EQ(a[0]->Subject, "你好");
  // `rfind(x, 0) == 0` is a starts-with test.
  EXPECT_EQ(a[0]->body().rfind("hello", 0), 0u);
  // Size counts the raw bytes as stored, trace fields included.
  EXPECT_EQ(a[0]->Size, a[0]->rawData()->size());
  EXPECT_EQ(*a[0]->To, (std::vector<std::string>{"alice@a.test", "bob@b.test"}));
  EXPECT_TRUE(a[0]->rawData()->ends_with("\r\n" + msg));  // after the trace fields
  // "-0700" is -7 × 3600 = -25200 seconds.
  EXPECT_EQ(a[0]->Date.offset, -7 * 3600);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "maildata" / "alice@a.test.mailbox.json"));
  // A separate Mailbox that loads from disk shows the copy reached the disk and not only the
  // in-memory registry.
  store::Mailbox restarted((dir_.path() / "maildata").string());  // what a restart loads
  ASSERT_TRUE(restarted.loadFromDisk("bob@b.test"));
  auto stored = restarted.GetEmails();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->Subject, "你好");
  EXPECT_TRUE(logged("[SMTP] 邮件处理完成"));
}

// The raw message of each local copy: <maildata>/<address>.raw/<ID>.eml.
std::filesystem::path rawFileOf(const std::filesystem::path& maildata, const std::string& address,
                                const store::Email& e) {
  // The raw file is named by the email ID, inside a directory named after the address.
  return maildata / (address + ".raw") / (e.ID + ".eml");
}

TEST_F(IntakeTest, LocalCopiesStartWithReturnPathAndReceived) {
  struct Case {
    // `extended` selects EHLO over HELO, and `tls` marks the session as running over TLS.
    bool extended, tls;
    const char* user;  // AUTH PLAIN as this user; "" = not at all
    std::vector<std::string> to;
    std::string received;  // from "by" to the date
  } cases[] = {
      {true, false, "", {"alice@a.test"}, "by mx.a.test with ESMTP\r\n\tfor <alice@a.test>"},
      {false, false, "", {"alice@a.test"}, "by mx.a.test with SMTP\r\n\tfor <alice@a.test>"},
      {true, true, "", {"alice@a.test"}, "by mx.a.test with ESMTPS\r\n\tfor <alice@a.test>"},
      {true, false, "alice", {"alice@a.test"}, "by mx.a.test with ESMTPA\r\n\tfor <alice@a.test>"},
      {true, true, "alice", {"alice@a.test", "bob@b.test"}, "by mx.a.test with ESMTPSA"},
  };
  const std::string msg = "Subject: traced\r\n\r\nbody\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    test::TempDir dir;
    store::Registry registry((dir.path() / "maildata").string());
    SmtpSession s("127.0.0.1:5000", registry, settings_, c.tls);
    // The last argument is the server name that appears after "by".
    s.Hello("client.example", c.extended, "mx.a.test");
    if (*c.user) {
      ASSERT_TRUE(s.AuthPlain(c.user, "alice-password").has_value());
    }
    ASSERT_TRUE(s.Mail("alice@a.test", {}).has_value());
    for (const auto& r : c.to) ASSERT_TRUE(s.Rcpt(r).has_value());
    ScriptReader reader({msg});
    ASSERT_TRUE(s.Data(reader).has_value());

    auto copies = registry.find("alice@a.test")->GetEmails();
    ASSERT_EQ(copies.size(), 1u);
    const std::string stored = test::readFile(rawFileOf(dir.path() / "maildata", "alice@a.test", *copies[0]));
    EXPECT_EQ(copies[0]->Size, stored.size());
    const std::string head =
        "Return-Path: <alice@a.test>\r\nReceived: from client.example ([127.0.0.1])\r\n\t" + c.received + "; ";
    ASSERT_TRUE(stored.starts_with(head)) << stored;
    ASSERT_TRUE(stored.ends_with("\r\n" + msg)) << stored;
    // The date is whatever lies between the head and the CRLF plus message that end the file. That
    // is the total size minus the head, minus the message, minus 2 for the CRLF.
    const std::string date = stored.substr(head.size(), stored.size() - head.size() - msg.size() - 2);
    EXPECT_TRUE(mime::parseMessageDate(date)) << date;
    // The stored file must not hold the password, even for authenticated sessions.
    EXPECT_EQ(stored.find("password"), std::string::npos);
  }
}

// Bare line feeds are stored as the CRLF line ends SMTP means, so that the
// stored size is what POP3 and IMAP send.
TEST_F(IntakeTest, BareLineFeedsAreStoredAsCrlf) {
  auto s = session();
  // No MAIL command is issued; RCPT is accepted without one here.
  ASSERT_TRUE(s.Rcpt("alice@a.test").has_value());
  // LF-only line ends are mixed with a single CRLF, which must not become CR CR LF.
  ScriptReader reader({"Subject: bare\n\nline one\nline two\r\nthree\n"});
  ASSERT_TRUE(s.Data(reader).has_value());
  auto copies = registry_.find("alice@a.test")->GetEmails();
  ASSERT_EQ(copies.size(), 1u);
  const std::string stored = test::readFile(rawFileOf(dir_.path() / "maildata", "alice@a.test", *copies[0]));
  EXPECT_TRUE(stored.ends_with("\r\nSubject: bare\r\n\r\nline one\r\nline two\r\nthree\r\n")) << stored;
  std::size_t bare = 0;
  // This counts every LF not preceded by CR; the `i == 0` test avoids reading before the string.
  for (std::size_t i = 0; i < stored.size(); ++i) bare += stored[i] == '\n' && (i == 0 || stored[i - 1] != '\r');
  EXPECT_EQ(bare, 0u);
  EXPECT_EQ(copies[0]->Size, stored.size());
}

// LogCapture is separate from the fixture's `lines_`. It checks that the message object is logged
// once per delivery, not once per recipient or per chunk.
TEST_F(IntakeTest, OneDeliveryLogsTheMessageObjectOnce) {
  test::LogCapture log;
  auto s = session();
  ASSERT_TRUE(s.Rcpt("alice@a.test").has_value());
  ScriptReader reader({"Subject: x\r\n\r\nbody\r\n"});
  ASSERT_TRUE(s.Data(reader).has_value());
  EXPECT_EQ(log.count("[SMTP] 创建邮件对象: "), 1);
}

// Every case fails before anything is delivered, so no mailbox is ever created.
TEST_F(IntakeTest, RefusesEmptyUnreadableAndGuardedData) {
  struct Case {
    std::vector<std::string> chunks;
    Error end;
    std::string error;
  } cases[] = {
      {{}, Error("EOF", ErrorKind::Eof), "empty message data"},
      {{"Subject: x\r\n"},
       Error("read tcp a->b: i/o timeout", ErrorKind::Timeout),
       "error reading message data: read tcp a->b: i/o timeout"},
      {{"Subject: x\r\n"},
       Error(kMessageTooBig, ErrorKind::Other, 552),
       std::string("error reading message data: ") + kMessageTooBig},
      {{"\x16\x03\x01\x02\x00"},
       Error("EOF", ErrorKind::Eof),
       "error reading message data: SSL handshake detected on non-SSL connection"},
      {{"Subject: \x01\x02 hi\r\n\r\nx"},
       Error("EOF", ErrorKind::Eof),
       "error reading message data: suspicious binary data in SMTP stream"},
  };
  for (auto& c : cases) {
    auto s = session();
    ASSERT_TRUE(s.Rcpt("alice@a.test").has_value());
    ScriptReader reader(c.chunks, c.end);
    auto r = s.Data(reader);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The mailbox is only created by a delivery, so its absence proves that all five cases stored
  // nothing.
  EXPECT_EQ(registry_.find("alice@a.test"), nullptr);  // nothing was delivered
}

TEST_F(IntakeTest, ControlBytesAreAcceptedAfterAMimeHeaderName) {
  auto s = session();
  ASSERT_TRUE(s.Rcpt("alice@a.test").has_value());
  // Control bytes after a MIME header name are accepted, unlike those inside the Subject value in
  // the previous test.
  ScriptReader reader({"Content-Type:\x01 text/plain\r\n\r\nbody\r\n"});
  EXPECT_TRUE(s.Data(reader).has_value());
}

TEST_F(IntakeTest, AFailedSaveTakesTheCopyBackAndAsksForARetry) {
  // The mailbox is created before the fault hook is installed, so its own setup writes succeed.
  auto mailbox = registry_.getOrCreateMailbox("alice@a.test");
  ASSERT_TRUE(mailbox);
  // Every later write of a file fails as on a full disk.
  fs::setWriteFaultHook([](fs::WriteStep step, const std::string&) {
    return step == fs::WriteStep::Write || step == fs::WriteStep::Append ? ENOSPC : 0;
  });

  auto s = session();
  ASSERT_TRUE(s.Rcpt("alice@a.test").has_value());
  ScriptReader reader({"Subject: x\r\n\r\nbody\r\n"});
  auto r = s.Data(reader);
  // The hook is cleared before any ASSERT, so a failing assertion cannot leave it installed for
  // later tests.
  fs::setWriteFaultHook(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), 451);
  // The copy added in memory was taken back when its save failed.
  EXPECT_TRUE(mailbox->GetEmails().empty());
}

TEST_F(IntakeTest, EachCopyKeepsTheRawMessageOnDiskBeforeItsSave) {
  const auto maildata = dir_.path() / "maildata";
  // When a delivery's record is written, every raw file of this delivery is there.
  std::vector<std::string> rawSeenAtSave;
  // At each journal append, the hook lists the raw files of both mailboxes and returns 0, so
  // nothing fails.
  fs::setWriteFaultHook([&](fs::WriteStep step, const std::string& path) {
    if (step == fs::WriteStep::Append && path.ends_with(store::kJournalSuffix)) {
      for (const char* a : {"alice@a.test", "bob@b.test"}) {
        std::error_code ec;
        // The error_code overload yields no entries for a raw directory not yet made, instead of
        // throwing.
        for (const auto& f : std::filesystem::directory_iterator(maildata / (std::string(a) + ".raw"), ec)) {
          rawSeenAtSave.push_back(f.path().filename().string());
        }
      }
    }
    return 0;
  });
  auto s = session();
  ASSERT_TRUE(s.Mail("alice@a.test", {}).has_value());
  for (const char* r : {"alice@a.test", "bob@b.test"}) ASSERT_TRUE(s.Rcpt(r).has_value());
  // A line starting with a dot must be stored exactly as the reader delivered it.
  const std::string msg = "Subject: kept\r\n\r\nline 1\r\n.dot\r\n";
  ScriptReader reader({msg});
  auto r = s.Data(reader);
  fs::setWriteFaultHook(nullptr);
  ASSERT_TRUE(r.has_value());

  auto a = registry_.find("alice@a.test")->GetEmails();
  auto b = registry_.find("bob@b.test")->GetEmails();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  const auto fa = rawFileOf(maildata, "alice@a.test", *a[0]);
  const auto fb = rawFileOf(maildata, "bob@b.test", *b[0]);
  const std::string stored = test::readFile(fa);
  EXPECT_TRUE(stored.ends_with("\r\n" + msg));  // after the trace fields
  EXPECT_EQ(test::readFile(fb), stored);
  // Both copies share one file on disk through a hard link.
  EXPECT_EQ(std::filesystem::hard_link_count(fa), 2u);  // one file, two names
  // The email keeps no bytes in memory; `rawData()` reads the file.
  EXPECT_FALSE(a[0]->holdsRawBytes());                  // read from the file when needed
  EXPECT_EQ(*a[0]->rawData(), stored);
  // Alice's raw file existed at her save; both at Bob's.
  EXPECT_NE(std::find(rawSeenAtSave.begin(), rawSeenAtSave.end(), a[0]->ID + ".eml"), rawSeenAtSave.end());
  // At least one, because the hook runs at every append and Bob's file can be seen at more than
  // one of them.
  EXPECT_GE(std::count(rawSeenAtSave.begin(), rawSeenAtSave.end(), b[0]->ID + ".eml"), 1);
  // The mailbox file knows nothing of raw files.
  EXPECT_EQ(test::readFile(maildata / "alice@a.test.mailbox.json").find(".eml"), std::string::npos);
}

// The first case makes the sync of the raw .eml file fail; the second makes the sync of the
// journal record fail.
TEST_F(IntakeTest, ACopyWhoseRawFileOrSaveFailsIsNotDeliveredAndLeavesNoRawFile) {
  struct Case {
    const char* name;
    std::string_view failingSuffix;  // the file whose write fails
  } cases[] = {{"raw file", ".eml"}, {"journal record", store::kJournalSuffix}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    store::Registry registry((dir.path() / "maildata").string());
    auto mailbox = registry.getOrCreateMailbox("alice@a.test");
    ASSERT_TRUE(mailbox);
    std::string suffix(c.failingSuffix);
    fs::setWriteFaultHook([&](fs::WriteStep step, const std::string& path) {
      // Only sync steps fail, so the writes themselves succeed and the failure comes at the
      // durability step.
      const bool sync = step == fs::WriteStep::Sync || step == fs::WriteStep::AppendSync;
      return sync && path.ends_with(suffix) ? EIO : 0;
    });
    SmtpSession s("127.0.0.1:5000", registry, settings_);
    ASSERT_TRUE(s.Rcpt("alice@a.test").has_value());
    ScriptReader reader({"Subject: x\r\n\r\nbody\r\n"});
    auto r = s.Data(reader);
    fs::setWriteFaultHook(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), 451);
    EXPECT_TRUE(mailbox->GetEmails().empty());
    std::error_code ec;
    auto rawDir = dir.path() / "maildata" / "alice@a.test.raw";
    // The raw directory is either absent or empty, so no orphan raw file outlives the failed save.
    EXPECT_TRUE(!std::filesystem::exists(rawDir) || std::filesystem::is_empty(rawDir, ec));
  }
}

// Errors count as connection errors by their Eof kind or by these connection phrases. The too-big
// error and unrelated text do not count.
TEST(IsConnectionError, RecognisesConnectionWordsOnly) {
  EXPECT_TRUE(isConnectionError(Error("EOF", ErrorKind::Eof)));
  EXPECT_TRUE(isConnectionError(Error("read tcp x: i/o timeout")));
  EXPECT_TRUE(isConnectionError(Error("write: broken pipe")));
  EXPECT_TRUE(isConnectionError(Error("read: connection reset by peer")));
  EXPECT_TRUE(isConnectionError(Error("use of closed network connection")));
  EXPECT_TRUE(isConnectionError(Error("unexpected EOF")));
  EXPECT_FALSE(isConnectionError(Error(kMessageTooBig)));
  EXPECT_FALSE(isConnectionError(Error("something else")));
}

}  // namespace
}  // namespace pw::smtp
