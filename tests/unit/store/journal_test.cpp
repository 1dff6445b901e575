// The change journal: its record format (torn tails told from corruption),
// replay onto the mailbox file, folds, and failures of the disk at every
// write, each leaving memory, replies and disk in agreement.
#include "store/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "store/fair_shared_mutex.h"
#include "store/mailbox_json.h"
#include "store/registry.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

constexpr char kUser[] = "user@example.com";

// Builds one encoded record from a one-letter kind cast to JournalKind. The tests use 'A' and 'M'.
std::string rec(char kind, std::string_view payload) {
  return encodeJournalRecord(static_cast<JournalKind>(kind), payload);
}

// Each case gives the bytes, the number of leading records that parse, and how the parse ends.
// Clean means only whole records; Torn means a bad tail that nothing follows; Corrupt means a bad
// record followed by more data.
TEST(JournalFormat, TornTailsAreToldFromCorruption) {
  const std::string a = rec('A', "{\"emails\": [], \"next_uid\": 2}");
  const std::string m = rec('M', "{\"emails\": [], \"next_uid\": 0}");
  std::string badCrc = m;
  // The length still fits, but the record's check no longer matches.
  badCrc[badCrc.size() - 3] ^= 1;  // a payload byte
  using End = ParsedJournal::End;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t records;
    End end;
  } cases[] = {
      {"empty", "", 0, End::Clean},
      {"whole records", a + m, 2, End::Clean},
      {"header cut short", a + m.substr(0, 5), 1, End::Torn},
      {"payload cut short", a + m.substr(0, m.size() - 4), 1, End::Torn},
      {"last record damaged", a + badCrc, 1, End::Torn},
      {"zeros after the last record", a + std::string(40, '\0'), 1, End::Torn},
      {"damaged record before others", badCrc + a, 0, End::Corrupt},
      {"garbage line before others", "hello world\n" + a, 0, End::Corrupt},
      {"length past the end", a + "J M 999999 00000000\n{}\n", 1, End::Torn},
      {"header not as written", "J M 0" + m.substr(4) + a, 0, End::Corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedJournal p = parseJournal(c.bytes);
    EXPECT_EQ(p.records.size(), c.records);
    EXPECT_EQ(p.end, c.end);
    // validBytes covers the accepted records only. Every case with one record starts with a, so
    // that case gives a.size().
    EXPECT_EQ(p.validBytes, c.records == 2 ? a.size() + m.size() : c.records * a.size());
  }
}

// Runs a mailbox over a temporary data directory. The journal lives beside the mailbox file.
class JournalTest : public ::testing::Test {
 protected:
  std::string dir() const { return (tmp_.path() / "maildata").string(); }
  std::string file() const { return mailboxPath(dir(), kUser); }
  std::string journal() const { return journalPath(dir(), kUser); }

  // A mailbox as the server has it: registered, loaded, its file written.
  MailboxPtr open() {
    registry_ = std::make_unique<Registry>(dir());
    return registry_->getOrCreateMailbox(kUser);
  }
  // What a fresh process loads from the disk.
  Listing reload() {
    Registry fresh(dir());
    auto mb = fresh.getOrCreateMailbox(kUser);
    EXPECT_NE(mb, nullptr);
    return mb ? mb->list() : Listing{};
  }
  Result<Mailbox::Delivered> deliver(Mailbox& mb, const std::string& subject) {
    std::string shared;
    return mb.deliver(kUser, test::message(subject), "Subject: " + subject + "\r\n\r\nhi\r\n", shared);
  }
  static std::vector<std::string> subjects(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.email->Subject);
    return out;
  }
  // Changes only the message with that subject. The callback returns whether it changed the marks.
  static Result<std::size_t> setRead(Mailbox& mb, const std::string& subject, bool read) {
    return mb.updateMarks(kUser, [&](const Email& e, MessageMarks& m) {
      if (e.Subject != subject) return false;
      m.read = read;
      return true;
    });
  }

  pw::test::TempDir tmp_;
  std::unique_ptr<Registry> registry_;
};

// Deliveries, mark changes and an expunge only append to the journal, and the mailbox file keeps
// the bytes it had after open.
TEST_F(JournalTest, ChangesReachTheJournalAndALaterLoadReplaysThem) {
  auto mb = open();
  ASSERT_NE(mb, nullptr);
  const std::string folded = pw::test::readFile(file());
  ASSERT_TRUE(deliver(*mb, "one"));
  ASSERT_TRUE(deliver(*mb, "two"));
  ASSERT_TRUE(deliver(*mb, "three"));
  ASSERT_TRUE(setRead(*mb, "two", true));
  ASSERT_TRUE(mb->updateMarks(kUser, [](const Email& e, MessageMarks& m) {
    m.deleted = e.Subject == "one";
    return m.deleted;
  }));
  ASSERT_TRUE(mb->expunge(kUser));
  // Nothing was rewritten: the changes are in the journal alone.
  EXPECT_EQ(pw::test::readFile(file()), folded);
  EXPECT_GT(fs::fileSize(journal()).value(), 0u);

  Listing l = reload();  // replays, then folds
  // one, two and three got UIDs 1 to 3. one was marked deleted and expunged, and two was marked
  // read. So two and three remain, three keeps UID 3, and nextUID is 4.
  EXPECT_EQ(subjects(l), (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(l.entries[0].marks.read);
  EXPECT_FALSE(l.entries[1].marks.read);
  EXPECT_EQ(l.entries[1].marks.uid, 3u);
  EXPECT_EQ(l.nextUID, 4u);
  // The fold emptied the journal.
  EXPECT_EQ(fs::fileSize(journal()).value(), 0u);
  // The fold wrote the file exactly as the codec lays out that list.
  auto decoded = decodeMailbox(pw::test::readFile(file()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(encodeMailbox(decoded->emails, false, 4).value(), pw::test::readFile(file()));
  EXPECT_EQ(decoded->emails.size(), 2u);
}

// The records are replayed a second time onto a file that already holds their effect. The listing
// must not change, and the file must keep the same bytes.
TEST_F(JournalTest, ReplayingAJournalTheFileAlreadyHoldsChangesNothing) {
  auto mb = open();
  ASSERT_TRUE(deliver(*mb, "one"));
  ASSERT_TRUE(deliver(*mb, "two"));
  ASSERT_TRUE(setRead(*mb, "one", true));
  ASSERT_TRUE(mb->updateMarks(kUser, [](const Email& e, MessageMarks& m) {
    m.deleted = e.Subject == "two";
    return m.deleted;
  }));
  ASSERT_TRUE(mb->expunge(kUser));
  ASSERT_TRUE(deliver(*mb, "three"));
  // The records are captured before the fold empties the journal.
  const std::string records = pw::test::readFile(journal());
  ASSERT_TRUE(mb->saveToDisk(kUser));  // the fold: file written, journal emptied
  EXPECT_EQ(fs::fileSize(journal()).value(), 0u);
  const std::string folded = pw::test::readFile(file());
  registry_.reset();

  // A crash between the fold's rename and the journal's cut leaves both.
  ASSERT_TRUE(fs::writeFileAtomic(journal(), records));
  Listing l = reload();
  EXPECT_EQ(subjects(l), (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(l.entries[0].marks.read);
  EXPECT_EQ(l.nextUID, 4u);
  EXPECT_EQ(pw::test::readFile(file()), folded);
}

// Half a record is appended after the last whole one. It must be dropped with a warning, and later
// deliveries must still load.
TEST_F(JournalTest, ATornLastRecordIsDroppedWithAWarningAndTheJournalGoesOn) {
  auto mb = open();
  ASSERT_TRUE(deliver(*mb, "kept"));
  registry_.reset();
  {
    // A crash inside the write of the next record.
    std::string torn = rec('A', "{\"emails\": [{\"id\": \"x\"}], \"next_uid\": 9}");
    auto f = fs::AppendFile::open(journal());
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append(torn.substr(0, torn.size() / 2)));
  }
  test::LogCapture log;
  auto again = open();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(log.has("警告: 邮箱日志末尾的记录不完整"));
  EXPECT_EQ(subjects(again->list()), (std::vector<std::string>{"kept"}));
  ASSERT_TRUE(deliver(*again, "after"));
  registry_.reset();
  // The delivery made after the torn tail is found again on the next load.
  EXPECT_EQ(subjects(reload()), (std::vector<std::string>{"kept", "after"}));
}

TEST_F(JournalTest, ADamagedRecordBeforeTheEndIsKeptAsideAndWhatCameBeforeLoads) {
  auto mb = open();
  ASSERT_TRUE(deliver(*mb, "first"));
  // The journal's size after the first delivery marks where the second record starts.
  const uint64_t firstEnd = fs::fileSize(journal()).value();
  ASSERT_TRUE(deliver(*mb, "second"));
  ASSERT_TRUE(deliver(*mb, "third"));
  registry_.reset();
  std::string bytes = pw::test::readFile(journal());
  // A third record follows, so the parse ends Corrupt. Only "first" loads, and the whole journal
  // is kept aside, unchanged, under a ".unreadable-" name.
  bytes[firstEnd + 40] ^= 0x20;  // inside the second record's payload
  ASSERT_TRUE(fs::writeFileAtomic(journal(), bytes));

  test::LogCapture log;
  Listing l = reload();
  EXPECT_EQ(subjects(l), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(log.has("错误: 邮箱日志在偏移"));
  bool aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(std::string(kUser) + ".mailbox.journal.unreadable-", 0) == 0) {
      aside = true;
      EXPECT_EQ(pw::test::readFile(entry.path().string()), bytes);
    }
  }
  EXPECT_TRUE(aside);
}

// Every Append step fails with ENOSPC. A delivery, a mark change and an expunge must each fail.
// Afterwards the marks, the journal size and the raw file count must match what they were before.
TEST_F(JournalTest, AFullDiskFailsTheChangeAndLeavesNothingHalfDone) {
  auto mb = open();
  ASSERT_TRUE(deliver(*mb, "one"));
  ASSERT_TRUE(mb->updateMarks(kUser, [](const Email&, MessageMarks& m) {
    m.deleted = true;
    return true;
  }));
  const uint64_t size = fs::fileSize(journal()).value();
  const std::string rawDirPath = dir() + "/" + kUser + ".raw";
  // Counts the entries in the user's raw folder. A failed delivery must remove the raw file it
  // wrote.
  const auto rawCount = [&] {
    return std::distance(std::filesystem::directory_iterator(rawDirPath), std::filesystem::directory_iterator{});
  };
  const auto rawBefore = rawCount();
  {
    test::ScopedFaultHook full(
        [](fs::WriteStep step, const std::string&) { return step == fs::WriteStep::Append ? ENOSPC : 0; });
    auto d = deliver(*mb, "two");
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().text().find("no space left on device"), std::string::npos);
    EXPECT_FALSE(setRead(*mb, "one", true));
    EXPECT_FALSE(mb->expunge(kUser));
  }
  Listing l = mb->list();
  ASSERT_EQ(subjects(l), (std::vector<std::string>{"one"}));
  EXPECT_FALSE(l.entries[0].marks.read);
  EXPECT_TRUE(l.entries[0].marks.deleted);
  EXPECT_EQ(fs::fileSize(journal()).value(), size);
  EXPECT_EQ(rawCount(), rawBefore);  // the failed delivery's raw file is gone

  // A flush that fails takes the delivery back out as well, whether the
  // journal or the folder of the raw files could not be flushed.
  for (auto failing : {fs::WriteStep::AppendSync, fs::WriteStep::SyncDir}) {
    // The hook fails every AppendSync, or fails SyncDir only for the raw folder. Either way the
    // delivery must fail and leave no raw file behind.
    test::ScopedFaultHook broken([&](fs::WriteStep step, const std::string& path) {
      return step == failing && (failing != fs::WriteStep::SyncDir || path == rawDirPath) ? EIO : 0;
    });
    EXPECT_FALSE(deliver(*mb, "three")) << static_cast<int>(failing);
    EXPECT_EQ(rawCount(), rawBefore);
  }
  EXPECT_EQ(subjects(mb->list()), (std::vector<std::string>{"one"}));
  registry_.reset();
  EXPECT_EQ(subjects(reload()), (std::vector<std::string>{"one"}));
}

// Writing the mailbox file fails with ENOSPC, so foldNow fails. The journal stays non-empty, and a
// reload still shows the read mark from it.
TEST_F(JournalTest, AFoldThatCannotWriteKeepsTheJournal) {
  auto mb = open();
  ASSERT_TRUE(deliver(*mb, "one"));
  ASSERT_TRUE(setRead(*mb, "one", true));
  {
    test::ScopedFaultHook full(
        [](fs::WriteStep step, const std::string&) { return step == fs::WriteStep::Write ? ENOSPC : 0; });
    EXPECT_FALSE(mb->foldNow(kUser));
  }
  EXPECT_GT(fs::fileSize(journal()).value(), 0u);
  registry_.reset();
  Listing l = reload();
  ASSERT_EQ(subjects(l), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(l.entries[0].marks.read);
}

// The hook fires once, at the first write of the mailbox file during the fold, and marks "two" as
// read at that moment. The fold's snapshot was taken before this, so the change must remain as the
// journal's only record, a Marks record.
TEST_F(JournalTest, ChangesMadeWhileAFoldWritesStayInTheJournal) {
  auto mb = open();
  ASSERT_TRUE(deliver(*mb, "one"));
  ASSERT_TRUE(deliver(*mb, "two"));
  bool changed = false;
  {
    // The fold's snapshot is taken; a STORE arrives while the file is written.
    test::ScopedFaultHook during([&](fs::WriteStep step, const std::string& path) {
      if (step == fs::WriteStep::Write && path == file() && !changed) {
        changed = true;
        EXPECT_TRUE(setRead(*mb, "two", true));
      }
      return 0;
    });
    ASSERT_TRUE(mb->foldNow(kUser));
  }
  ASSERT_TRUE(changed);
  ParsedJournal left = parseJournal(pw::test::readFile(journal()));
  ASSERT_EQ(left.records.size(), 1u);
  EXPECT_EQ(left.records[0].kind, JournalKind::Marks);
  EXPECT_EQ(left.end, ParsedJournal::End::Clean);
  ASSERT_TRUE(deliver(*mb, "three"));  // appends to the journal that took its place
  registry_.reset();
  Listing l = reload();
  ASSERT_EQ(subjects(l), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(l.entries[1].marks.read);
}

TEST_F(JournalTest, ALoadSweepsLeftoversOfInterruptedFileWrites) {
  ASSERT_TRUE(open());
  registry_.reset();
  const std::string leftover = file() + ".tmp-0123456789abcdef";
  ASSERT_TRUE(fs::writeFileAtomic(leftover, "{\"emails\": ["));
  ASSERT_TRUE(open());
  EXPECT_FALSE(fs::fileExists(leftover));
}

// Four readers keep taking the shared lock, each holding it for 200 µs. Once they have done 50
// rounds, twenty exclusive acquisitions must each get through. The test passes by finishing.
TEST(FairSharedMutexTest, AnExclusiveOwnerGetsInWhileSharedOwnersKeepComing) {
  FairSharedMutex m;
  std::atomic<bool> stop{false};
  std::atomic<int> sharedRounds{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock l(m);
        ++sharedRounds;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  while (sharedRounds < 50) std::this_thread::yield();
  // With a reader-preferring lock this would wait for as long as the readers run.
  for (int i = 0; i < 20; ++i) std::unique_lock l(m);
  stop = true;
  for (auto& t : readers) t.join();
  SUCCEED();
}

}  // namespace
}  // namespace pw::store
