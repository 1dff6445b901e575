// A session's message numbers stay bound to the same messages while other
// sessions, IMAP expunges and reloads of the mailbox file change the list.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/fs.h"
#include "pop3_harness.h"
#include "store/mailbox_json.h"
#include "store/paths.h"

namespace pw::test {
namespace {

using Lines = std::vector<std::string>;
// The reply to QUIT.
const std::string kBye = "+OK 再见，POP3会话已结束";

// Message k has the body "body k". makeEmail gives each the size 6 + 200 = 206 for k below 10,
// which the LIST totals below rely on.
std::vector<store::EmailPtr> numbered(int n) {
  std::vector<store::EmailPtr> v;
  for (int i = 1; i <= n; ++i) v.push_back(makeEmail("subject " + std::to_string(i), "body " + std::to_string(i)));
  return v;
}

// Returns the client by value; its greeting and login are checked with EXPECT, so a failed login
// shows up in later replies.
Pop3Client loggedIn(Pop3Harness& h) {
  Pop3Client c(h.port());
  EXPECT_EQ(c.line(), "+OK POP3 server ready");
  EXPECT_TRUE(c.login(kAlice, kAlicePassword));
  return c;
}

// Reads only the first reply line, so it is meant for commands whose reply is a single line.
std::string ask(Pop3Client& c, const std::string& cmd) {
  c.cmd(cmd);
  return c.line();
}

// The body line of RETR n ("body k"), or the error reply.
std::string retrBody(Pop3Client& c, int n) {
  c.cmd("RETR " + std::to_string(n));
  Lines m = c.multiline();
  if (m.empty() || !m[0].starts_with("+OK")) return m.empty() ? "<none>" : m[0];
  for (const auto& l : m) {
    if (l.starts_with("body ")) return l;
  }
  return "<no body>";
}

// IDs in the order of the shared list's entries, which is the order the final checks compare.
std::vector<std::string> storedIDs(const store::Mailbox& mb) {
  std::vector<std::string> out;
  for (const auto& entry : mb.list().entries) out.push_back(entry.email->ID);
  return out;
}

// Reloads the file in place, replacing the shared list.
void reloadFromFile(Pop3Harness& h, store::Mailbox& mb) {
  ASSERT_TRUE(mb.loadFromFile(store::mailboxPath(h.registry().dataDir(), kAlice), std::string(kAlice)));
}

// After b's QUIT removes message 2, a's number 2 is gone while 3 still names ids[2]. LIST counts
// three messages of 206 octets, 3 × 206 = 618, and a's QUIT leaves ids 0, 3 and 4.
TEST(Pop3StableNumbers, AnotherSessionsQuitDoesNotShiftNumbers) {
  Pop3Harness h;
  auto mb = h.mailbox(kAlice);
  auto ids = seed(*mb, kAlice, numbered(5));
  Pop3Client a = loggedIn(h);
  {
    Pop3Client b = loggedIn(h);
    EXPECT_EQ(ask(b, "DELE 2"), "+OK Message marked for deletion");
    EXPECT_EQ(ask(b, "QUIT"), kBye);
  }
  EXPECT_EQ(ask(a, "UIDL 2"), "-ERR No such message");
  EXPECT_EQ(ask(a, "UIDL 3"), "+OK 3 " + ids[2]);
  EXPECT_EQ(retrBody(a, 3), "body 3");
  EXPECT_EQ(ask(a, "DELE 3"), "+OK Message marked for deletion");
  a.cmd("LIST");
  EXPECT_EQ(a.multiline(), (Lines{"+OK 3 messages (618 octets)", "1 206", "4 206", "5 206", "."}));
  EXPECT_EQ(ask(a, "QUIT"), kBye);
  EXPECT_EQ(storedIDs(*mb), (std::vector<std::string>{ids[0], ids[3], ids[4]}));
}

// Marking ids[0] deleted and expunging it removes a's message 1 without renumbering the others.
// DELE 4 then leaves ids[1] and ids[2].
TEST(Pop3StableNumbers, ImapExpungeDoesNotShiftNumbers) {
  Pop3Harness h;
  auto mb = h.mailbox(kAlice);
  auto ids = seed(*mb, kAlice, numbered(4));
  Pop3Client a = loggedIn(h);
  ASSERT_TRUE(mb->updateMarks(std::string(kAlice), [&](const store::Email& e, store::MessageMarks& m) {
    if (e.ID != ids[0]) return false;
    m.deleted = true;
    return true;
  }));
  auto removed = mb->expunge(std::string(kAlice));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 1u);
  EXPECT_EQ(ask(a, "LIST 1"), "-ERR No such message");
  EXPECT_EQ(ask(a, "UIDL 2"), "+OK 2 " + ids[1]);
  EXPECT_EQ(retrBody(a, 2), "body 2");
  EXPECT_EQ(ask(a, "DELE 4"), "+OK Message marked for deletion");
  EXPECT_EQ(ask(a, "QUIT"), kBye);
  EXPECT_EQ(storedIDs(*mb), (std::vector<std::string>{ids[1], ids[2]}));
}

// The rewritten file drops the second record and appends one whose UID is the file's nextUID, with
// nextUID + 1 stored next. After the reload, a's numbers 1 and 3 to 5 keep their messages, and the
// new one becomes 6.
TEST(Pop3StableNumbers, ReloadFindsMessagesByID) {
  Pop3Harness h;
  auto mb = h.mailbox(kAlice);
  auto ids = seed(*mb, kAlice, numbered(5));
  Pop3Client a = loggedIn(h);
  // Another writer of the file removes message 2 and adds a message; the
  // shared mailbox then reloads the file, replacing every record.
  const std::string path = store::mailboxPath(h.registry().dataDir(), kAlice);
  const std::string added = "6a1f0c4e-0000-4000-8000-000000000006";
  {
    auto text = fs::readFile(path, store::kMaxMailboxFileBytes);
    ASSERT_TRUE(text);
    auto file = store::decodeMailbox(*text);
    ASSERT_TRUE(file);
    file->emails.erase(file->emails.begin() + 1);
    auto e = makeEmail("subject 6", "body 6");
    e->ID = added;
    e->UID = file->nextUID;
    file->emails.push_back(e);
    ASSERT_TRUE(fs::writeFileAtomic(path, *store::encodeMailbox(file->emails, false, file->nextUID + 1)));
  }
  reloadFromFile(h, *mb);
  a.cmd("UIDL");
  EXPECT_EQ(a.multiline(), (Lines{"+OK UIDL listing follows", "1 " + ids[0], "3 " + ids[2], "4 " + ids[3],
                                  "5 " + ids[4], "6 " + added, "."}));
  EXPECT_EQ(retrBody(a, 4), "body 4");
  EXPECT_EQ(retrBody(a, 6), "body 6");
  EXPECT_EQ(ask(a, "DELE 4"), "+OK Message marked for deletion");
  EXPECT_EQ(ask(a, "QUIT"), kBye);
  EXPECT_EQ(storedIDs(*mb), (std::vector<std::string>{ids[0], ids[2], ids[4], added}));
}

// A message added after login takes the number after the last one, here 3.
TEST(Pop3StableNumbers, DeliveriesGetTheNextNumbers) {
  Pop3Harness h;
  auto mb = h.mailbox(kAlice);
  auto ids = seed(*mb, kAlice, numbered(2));
  Pop3Client a = loggedIn(h);
  auto late = makeEmail("subject 3", "body 3");
  mb->AddEmail(late);
  EXPECT_EQ(ask(a, "UIDL 3"), "+OK 3 " + late->ID);
  EXPECT_EQ(retrBody(a, 3), "body 3");
  EXPECT_EQ(ask(a, "QUIT"), kBye);
}

// One session checks its numbers while others remove messages through POP3
// and the mailbox is reloaded from its file, all at once.
TEST(Pop3StableNumbers, HoldUnderConcurrentRemovalsAndReloads) {
  // 40 messages: the disturber removes the 20 odd-numbered ones while a checks every number, and
  // at the end a removes the 20 even ones, leaving the store empty.
  constexpr int kMessages = 40;
  Pop3Harness h;
  auto mb = h.mailbox(kAlice);
  auto ids = seed(*mb, kAlice, numbered(kMessages));
  Pop3Client a = loggedIn(h);

  // The disturber removes every odd message, one per POP3 session, and
  // reloads the file after each removal.
  std::atomic<bool> done{false};
  std::atomic<int> disturberFailures{0};
  std::thread disturber([&] {
    for (int k = 1; k <= kMessages; k += 2) {
      Pop3Client b(h.port());
      if (b.line() != "+OK POP3 server ready" || !b.login(kAlice, kAlicePassword)) {
        ++disturberFailures;
        break;
      }
      b.cmd("UIDL");
      std::string number;
      for (const auto& l : b.multiline()) {
        auto sp = l.find(' ');
        // UIDL lines read "number id"; the current number of ids[k - 1] is looked up by its ID
        // instead of assuming k.
        if (sp != std::string::npos && l.substr(sp + 1) == ids[k - 1]) number = l.substr(0, sp);
      }
      if (number.empty() || ask(b, "DELE " + number) != "+OK Message marked for deletion" || ask(b, "QUIT") != kBye) {
        ++disturberFailures;
        break;
      }
      // Writes the shared list to the file before reloading it, so the reload starts from the
      // current records.
      if (!mb->saveToDisk(std::string(kAlice))) ++disturberFailures;
      reloadFromFile(h, *mb);
    }
    done = true;
  });

  int checks = 0;
  // Round 0 always runs; later rounds stop once the disturber is done, with at most 200 rounds in
  // all.
  for (int round = 0; round < 200 && !(done && round > 0); ++round) {
    for (int n = 1; n <= kMessages; ++n) {
      std::string uidl = ask(a, "UIDL " + std::to_string(n));
      // A number either still names its original ID or has vanished, and only an odd message may
      // vanish.
      if (uidl != "-ERR No such message") {
        ASSERT_EQ(uidl, "+OK " + std::to_string(n) + " " + ids[n - 1]);
      } else {
        ASSERT_EQ(n % 2, 1) << "an even message vanished: " << n;
      }
      if (n % 2 == 0) {
        ASSERT_EQ(retrBody(a, n), "body " + std::to_string(n));
        ++checks;
      }
    }
  }
  disturber.join();
  EXPECT_EQ(disturberFailures.load(), 0);
  EXPECT_GT(checks, 0);

  for (int n = 2; n <= kMessages; n += 2) {
    EXPECT_EQ(ask(a, "DELE " + std::to_string(n)), "+OK Message marked for deletion");
  }
  // Every odd message was removed by the disturber, so DELE finds none of them.
  for (int n = 1; n <= kMessages; n += 2) EXPECT_EQ(ask(a, "DELE " + std::to_string(n)), "-ERR No such message");
  EXPECT_EQ(ask(a, "QUIT"), kBye);
  EXPECT_TRUE(storedIDs(*mb).empty());
}

}  // namespace
}  // namespace pw::test
