// Many threads on one mailbox and one registry: nothing is lost, the file
// always parses, a mailbox is loaded once and never handed out half loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/fs.h"
#include "store/mailbox_json.h"
#include "store/registry.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

constexpr char kUser[] = "user@example.com";

TEST(StoreConcurrency, DeliveriesMarksListsAndReloadsLoseNothing) {
  pw::test::TempDir tmp;
  const std::string dir = (tmp.path() / "maildata").string();
  const std::string file = mailboxPath(dir, kUser);
  constexpr int kDeliverers = 6;
  constexpr int kPerDeliverer = 25;
  constexpr std::size_t kTotal = kDeliverers * kPerDeliverer;
  std::atomic<int> failures{0};
  std::set<std::string> subjects;
  std::set<uint32_t> uids;
  auto collect = [&](const std::vector<Listed>& entries) {
    subjects.clear();
    uids.clear();
    for (const auto& l : entries) {
      subjects.insert(l.email->Subject);
      uids.insert(l.marks.uid);
    }
  };
  {
    Registry reg(dir);
    MailboxPtr mb = reg.getOrCreateMailbox(kUser);
    ASSERT_NE(mb, nullptr);
    std::atomic<int> delivering{kDeliverers};
    std::vector<std::thread> threads;

    for (int t = 0; t < kDeliverers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerDeliverer; ++i) {
          auto subject = fmt::format("t{} m{}", t, i);
          std::string sharedRaw;
          if (!mb->deliver(kUser, test::message(subject), "Subject: " + subject + "\r\n\r\nx\r\n", sharedRaw)) {
            ++failures;
          }
        }
        --delivering;
      });
    }
    // Readers list, read bodies and mark, as POP3 and IMAP do, and fold.
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        while (delivering.load() > 0) {
          auto list = mb->GetEmails();
          // Content needs no lock; the body text is read from wherever it
          // lies while folds and reloads move it.
          for (const auto& e : list) {
            if (e->body() != "body text") ++failures;
          }
          auto toggled = mb->updateMarks(kUser, [](const Email&, MessageMarks& m) {
            m.read = !m.read;
            return true;
          });
          if (!toggled) ++failures;
          if (!list.empty()) (void)mb->MarkAsRead(list.front()->ID);  // false when toggled meanwhile
          if (!mb->saveToDisk(kUser)) ++failures;
        }
      });
    }
    // A reloader, as the IMAP view does every few seconds.
    threads.emplace_back([&] {
      while (delivering.load() > 0) {
        if (!mb->refreshFromFiles(kUser)) ++failures;
      }
    });
    // A reader of the file: it always parses.
    threads.emplace_back([&] {
      while (delivering.load() > 0) {
        auto bytes = fs::readFile(file, kMaxMailboxFileBytes);
        if (!bytes || !decodeMailbox(*bytes)) ++failures;
      }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    auto listing = mb->list();
    collect(listing.entries);
    EXPECT_EQ(subjects.size(), kTotal);
    EXPECT_EQ(uids.size(), kTotal);
    EXPECT_EQ(listing.nextUID, kTotal + 1);
    EXPECT_GT(mb->saveStats().writes, 0u);
    for (const auto& l : listing.entries) EXPECT_TRUE(l.email->hasRawData()) << l.email->Subject;
  }
  // A restart without a last fold: the file and the journal hold every message.
  Registry reg(dir);
  MailboxPtr mb = reg.getOrCreateMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  auto listing = mb->list();
  collect(listing.entries);
  EXPECT_EQ(subjects.size(), kTotal);
  EXPECT_EQ(uids.size(), kTotal);
  EXPECT_EQ(listing.nextUID, kTotal + 1);
  for (const auto& l : listing.entries) EXPECT_TRUE(l.email->rawData()) << l.email->Subject;
  // The file holds them all too (the load folds what the journal held).
  auto decoded = decodeMailbox(pw::test::readFile(file));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->emails.size(), kTotal);
  EXPECT_EQ(decoded->nextUID, kTotal + 1);
}

TEST(StoreConcurrency, ConcurrentSavesAllReturnAfterTheirStateIsOnDisk) {
  pw::test::TempDir tmp;
  const std::string dir = (tmp.path() / "maildata").string();
  Mailbox mb(dir);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto e = test::message(fmt::format("{}-{}", t, i));
        mb.AddEmail(e);
        if (!mb.saveToDisk(kUser)) ++bad;
        // What this thread added must be in the file now.
        auto decoded = decodeMailbox(pw::test::readFile(mailboxPath(dir, kUser)));
        bool found = false;
        if (decoded) {
          for (const auto& d : decoded->emails) found = found || d->ID == e->ID;
        }
        if (!found) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(StoreConcurrency, TheRegistryLoadsEachAddressOnceAndNeverHandsOutAPartialMailbox) {
  pw::test::TempDir tmp;
  const std::string dir = (tmp.path() / "maildata").string();
  ASSERT_TRUE(fs::mkdirs(dir));
  {
    Mailbox seed(dir);
    for (int i = 0; i < 500; ++i) seed.AddEmail(test::message(fmt::format("m{}", i)));
    ASSERT_TRUE(seed.saveToDisk(kUser));
  }
  Registry reg(dir);
  test::LogCapture log;
  constexpr int kThreads = 16;
  std::vector<MailboxPtr> got(kThreads);
  std::vector<std::size_t> seen(kThreads);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Half of them as SMTP/POP3 do, the others as an IMAP login does.
      got[t] = t % 2 ? reg.getOrCreateMailbox(kUser) : reg.initMailbox(kUser);
      if (got[t]) seen[t] = got[t]->counts().emails;
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_NE(got[t], nullptr);
    EXPECT_EQ(got[t], got[0]);
    EXPECT_EQ(seen[t], 500u) << t;
  }
  EXPECT_EQ(log.count("[邮箱] 开始从磁盘加载邮箱: 用户=user@example.com"), 1);
  auto backups = fs::listDir(dir + "/backups");
  ASSERT_TRUE(backups);
  EXPECT_EQ(backups->size(), 1u);

  // Different new addresses load side by side.
  std::vector<std::thread> more;
  std::vector<MailboxPtr> others(8);
  for (int t = 0; t < 8; ++t) {
    more.emplace_back([&, t] { others[t] = reg.getOrCreateMailbox(fmt::format("u{}@example.com", t % 4)); });
  }
  for (auto& th : more) th.join();
  for (int t = 0; t < 8; ++t) {
    ASSERT_NE(others[t], nullptr);
    EXPECT_EQ(others[t], others[t % 4]);
  }
}

}  // namespace
}  // namespace pw::store
