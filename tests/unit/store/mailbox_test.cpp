// Mailbox operations, saving and loading, and saves that fail or are cut short.
#include "store/mailbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "base/fs.h"
#include "store/journal.h"
#include "store/mailbox_json.h"
#include "store/registry.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

using test::LogCapture;
using test::message;
using test::ScopedFaultHook;

constexpr char kUser[] = "user@example.com";
// What a save of an empty mailbox writes: 35 bytes, the size the save log reports below.
constexpr char kEmptyFile[] = "{\n  \"emails\": [],\n  \"next_uid\": 1\n}";

// Each test gets its own temporary directory; the mail directory under it is not created up front,
// so saves and loads must create it or tests call mkdirs.
class MailboxTest : public ::testing::Test {
 protected:
  std::string dir() const { return (tmp_.path() / "maildata").string(); }
  std::string file() const { return mailboxPath(dir(), kUser); }
  // Names containing the temporary-file infix are what an atomic write left behind, so an empty
  // result means no half-finished save remains.
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    auto names = fs::listDir(dir());
    if (names) {
      for (auto& n : *names) {
        if (n.find(fs::kTempInfix) != std::string::npos) out.push_back(n);
      }
    }
    return out;
  }

  pw::test::TempDir tmp_;
};

// Records without a UID get nextUID in turn (1, then 2); the one with UID 50 keeps it and leaves
// nextUID at 3. Records without an ID get a version 4 UUID, and MessageID is built from the ID in
// both cases.
TEST_F(MailboxTest, AddEmailGivesRisingUIDsAndIdentifiers) {
  Mailbox mb(dir());
  auto a = message("a"), b = message("b"), own = message("own");
  own->UID = 50;
  own->ID = "fixed-id";
  mb.AddEmail(a);
  mb.AddEmail(b);
  mb.AddEmail(own);
  EXPECT_EQ(a->UID, 1u);
  EXPECT_EQ(b->UID, 2u);
  EXPECT_EQ(own->UID, 50u);
  EXPECT_EQ(mb.counts().nextUID, 3u);
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a->ID, uuid)) << a->ID;
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(a->MessageID, "<" + a->ID + "@postwick.local>");
  EXPECT_EQ(own->ID, "fixed-id");
  EXPECT_EQ(own->MessageID, "<fixed-id@postwick.local>");

  ASSERT_TRUE(mb.saveToDisk(kUser));
  std::string bytes = pw::test::readFile(file());
  EXPECT_NE(bytes.find("\"message_id\": \"\\u003c" + a->ID + "@postwick.local\\u003e\""), std::string::npos);
}

// Positions are 1-based over all records, so 0 and 4 are out of range for three records; marking a
// record already marked still succeeds, and marked records are hidden from both listings.
TEST_F(MailboxTest, DeleteEmailCountsMarkedMessagesAndChecksBounds) {
  Mailbox mb(dir());
  for (const char* s : {"1", "2", "3"}) mb.AddEmail(message(s));
  EXPECT_FALSE(mb.DeleteEmail(0));
  EXPECT_FALSE(mb.DeleteEmail(4));
  EXPECT_TRUE(mb.DeleteEmail(1));
  EXPECT_TRUE(mb.DeleteEmail(1));  // already marked: still true
  EXPECT_TRUE(mb.DeleteEmail(3));
  auto visible = mb.GetEmails();
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0]->Subject, "2");
  EXPECT_EQ(mb.ListIMAPEmails().size(), 1u);
}

TEST_F(MailboxTest, MarkAsReadSkipsDeletedMessages) {
  Mailbox mb(dir());
  auto a = message("a");
  mb.AddEmail(a);
  mb.DeleteEmail(1);
  EXPECT_FALSE(mb.MarkAsRead(a->ID));
  EXPECT_FALSE(mb.list().entries[0].marks.read);
  // The callback returns true for each record it changed, and updateMarks returns that count, here
  // 1.
  auto undeleted = mb.updateMarks(kUser, [](const Email&, MessageMarks& m) {
    m.deleted = false;
    return true;
  });
  ASSERT_TRUE(undeleted);
  EXPECT_EQ(*undeleted, 1u);
  EXPECT_TRUE(mb.MarkAsRead(a->ID));
  EXPECT_TRUE(mb.list().entries[0].marks.read);
  EXPECT_FALSE(mb.MarkAsRead("no-such-id"));
}

// The hook counts file creations and appends; with nothing marked the expunge must make neither,
// so no mailbox file or journal appears.
TEST_F(MailboxTest, ExpungeWithNothingMarkedWritesNothing) {
  Mailbox mb(dir());
  mb.AddEmail(message("a"));
  int writes = 0;
  ScopedFaultHook hook([&](fs::WriteStep step, const std::string&) {
    if (step == fs::WriteStep::Create || step == fs::WriteStep::Append) ++writes;
    return 0;
  });
  LogCapture log;
  auto removed = mb.ExpungeDeletedEmails(kUser);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(fs::fileExists(file()));
  EXPECT_FALSE(fs::fileExists(journalPath(dir(), kUser)));
  EXPECT_TRUE(log.has("没有邮件需要从邮箱中移除: 用户=user@example.com"));
}

// The expunge records the removal in the journal, leaving the mailbox file's bytes as saved, and
// records handed out earlier stay usable because the list holds shared pointers.
TEST_F(MailboxTest, ExpungeRemovesMarkedMessagesDurably) {
  {
    Mailbox mb(dir());
    for (const char* s : {"1", "2", "3"}) mb.AddEmail(message(s));
    ASSERT_TRUE(mb.saveToDisk(kUser));
    const std::string saved = pw::test::readFile(file());
    auto handedOut = mb.GetEmails();
    mb.DeleteEmail(1);
    mb.DeleteEmail(3);
    LogCapture log;
    auto removed = mb.ExpungeDeletedEmails(kUser);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(handedOut.size(), 3u);
    EXPECT_EQ(handedOut[0]->Subject, "1");  // still valid after the expunge
    EXPECT_TRUE(log.has("从邮箱中移除了 2 封已删除的邮件: 用户=user@example.com"));
    EXPECT_TRUE(log.has("邮箱已更新: 用户=user@example.com, 剩余邮件=1"));
    EXPECT_EQ(pw::test::readFile(file()), saved);  // the journal holds the removal
  }
  // A later load replays the journal over the file.
  Mailbox mb(dir());
  ASSERT_TRUE(mb.loadFromDisk(kUser));
  auto left = mb.GetEmails();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->Subject, "2");

  // Removing the last message leaves an empty list, not an absent one.
  ASSERT_TRUE(mb.DeleteEmail(1));
  auto removed = mb.ExpungeDeletedEmails(kUser);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_EQ(pw::test::readFile(file()), "{\n  \"emails\": [],\n  \"next_uid\": 4\n}");
}

TEST_F(MailboxTest, SaveLogsAndRefusesAnEmptyName) {
  Mailbox mb(dir());
  // An empty user name is refused by save and load alike, with the same error text.
  auto st = mb.saveToDisk("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "用户名不能为空");
  EXPECT_EQ(mb.loadFromDisk("").error().text(), "用户名不能为空");
  LogCapture log;
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_EQ(pw::test::readFile(file()), kEmptyFile);
  EXPECT_TRUE(log.has("[邮箱] 开始保存邮箱到磁盘: 用户=user@example.com, 邮件数量=0"));
  EXPECT_TRUE(log.has("[邮箱] 保存邮箱到文件: " + file()));
  EXPECT_TRUE(log.has("[邮箱] 成功保存邮箱到磁盘: 用户=user@example.com, 文件大小=35字节"));
}

TEST_F(MailboxTest, ChangedMarksReachTheFile) {
  Mailbox mb(dir());
  auto a = message("a");
  mb.AddEmail(a);
  ASSERT_TRUE(mb.saveToDisk(kUser));
  auto changed = mb.updateMarks(kUser, [](const Email&, MessageMarks& m) {
    m.read = true;
    m.flags = std::vector<std::string>{"\\Seen"};
    // After the save the file still has UID 1, so only read and flags were taken from the
    // callback.
    m.uid = 99;  // not a mark: ignored
    return true;
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1u);
  ASSERT_TRUE(mb.saveToDisk(kUser));
  auto decoded = decodeMailbox(pw::test::readFile(file()));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->emails[0]->Read);
  EXPECT_EQ(decoded->emails[0]->UID, 1u);
  EXPECT_EQ(items(decoded->emails[0]->Flags), std::vector<std::string>{"\\Seen"});
}

// The current file is missing, so the older path is read; the log and counts show nextUID 1 even
// though the record has UID 3, because the file has no next_uid. The load does not create the
// current file, the save does, and the older file keeps its bytes.
TEST_F(MailboxTest, LoadFromDiskReadsTheOlderFileAndSavesUnderTheCurrentName) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  std::string old = oldMailboxPath(dir(), kUser);
  std::string oldBytes = R"({"emails": [{"id": "o1", "uid": 3, "subject": "old", "body": "b"}]})";
  pw::test::writeFile(old, oldBytes);
  Mailbox mb(dir());
  LogCapture log;
  ASSERT_TRUE(mb.loadFromDisk(kUser));
  EXPECT_TRUE(log.has("[邮箱] 新格式文件不存在，尝试旧格式: " + old));
  EXPECT_TRUE(log.has("[邮箱] 成功从磁盘加载邮箱: 用户=user@example.com, 邮件数量=1, 下一个UID=1"));
  EXPECT_EQ(mb.counts().nextUID, 1u);  // absent next_uid reads as 1
  EXPECT_FALSE(fs::fileExists(file()));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_TRUE(fs::fileExists(file()));
  EXPECT_EQ(pw::test::readFile(old), oldBytes);
}

// A missing file is created on load with the bytes of an empty save.
TEST_F(MailboxTest, LoadFromDiskCreatesAMissingMailbox) {
  Mailbox mb(dir());
  LogCapture log;
  ASSERT_TRUE(mb.loadFromDisk(kUser));
  EXPECT_TRUE(log.has("[邮箱] 邮箱文件不存在，初始化新邮箱: user@example.com"));
  EXPECT_EQ(pw::test::readFile(file()), kEmptyFile);
}

// uid -1 fails the decode, so both loads fail and the record added before stays; a missing path
// gets its own error naming the path.
TEST_F(MailboxTest, FailedLoadsLeaveTheMailboxUnchanged) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  pw::test::writeFile(file(), R"({"emails": [{"uid": -1}]})");
  Mailbox mb(dir());
  mb.AddEmail(message("kept"));
  LogCapture log;
  EXPECT_FALSE(mb.loadFromDisk(kUser));
  EXPECT_TRUE(log.has("[邮箱] 解析邮箱JSON数据失败: "));
  auto st = mb.loadFromFile(file());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("解析邮箱JSON数据失败: ", 0), 0u);
  EXPECT_EQ(mb.GetEmails().size(), 1u);

  std::string missing = dir() + "/nobody@x.json";
  EXPECT_EQ(mb.loadFromFile(missing).error().text(), "邮箱文件不存在: " + missing);
}

// Null records are dropped, and a file with only nulls is refused; an empty array is accepted,
// with next_uid 0 raised to 1, and nulls around one record leave that record and next_uid 7.
TEST_F(MailboxTest, LoadFromFileDropsNullsAndRefusesAFileOfNullsOnly) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  std::string path = dir() + "/f.json";
  Mailbox mb(dir());
  pw::test::writeFile(path, R"({"emails": [null, null], "next_uid": 5})");
  EXPECT_EQ(mb.loadFromFile(path).error().text(), "加载的邮箱没有有效邮件");
  pw::test::writeFile(path, R"({"emails": [], "next_uid": 0})");
  ASSERT_TRUE(mb.loadFromFile(path));
  EXPECT_EQ(mb.counts().emails, 0u);
  EXPECT_EQ(mb.counts().nextUID, 1u);
  pw::test::writeFile(path, R"({"emails": [null, {"id": "a", "body": "x"}, null], "next_uid": 7})");
  LogCapture log;
  ASSERT_TRUE(mb.loadFromFile(path));
  EXPECT_TRUE(log.has("成功从文件加载邮箱，有效邮件数量: 1"));
  EXPECT_EQ(mb.counts().emails, 1u);
  EXPECT_EQ(mb.counts().nextUID, 7u);
}

TEST_F(MailboxTest, ReloadKeepsUnchangedRecordsAndPicksUpChangedOnes) {
  Mailbox mb(dir());
  auto a = message("a"), b = message("b");
  a->setRawData(std::make_shared<const std::string>("raw a"));
  mb.AddEmail(a);
  mb.AddEmail(b);
  ASSERT_TRUE(mb.saveToDisk(kUser));
  std::string saved = pw::test::readFile(file());
  // Another writer changes message b's subject and a's read mark in the file.
  std::string changed = saved;
  // 14 is the length of "subject": "b" with its quotes, and 13 that of "read": false; the first
  // "read": false found belongs to message a, the first record.
  changed.replace(changed.find("\"subject\": \"b\""), 14, "\"subject\": \"B\"");
  changed.replace(changed.find("\"read\": false"), 13, "\"read\": true");
  pw::test::writeFile(file(), changed);
  auto handedOut = mb.GetEmails();
  ASSERT_TRUE(mb.loadFromFile(file()));
  auto listed = mb.list().entries;
  ASSERT_EQ(listed.size(), 2u);
  // A record whose content matches the file is kept as the same object with the file's marks and
  // its raw data; a changed one is replaced, while copies handed out before keep the old subject.
  EXPECT_EQ(listed[0].email, a);  // same record, marks from the file, raw message kept
  EXPECT_TRUE(listed[0].marks.read);
  EXPECT_TRUE(a->hasRawData());
  EXPECT_NE(listed[1].email, b);  // changed content: a new record
  EXPECT_EQ(listed[1].email->Subject, "B");
  EXPECT_EQ(handedOut[1]->Subject, "b");
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_EQ(pw::test::readFile(file()), changed);
}

TEST_F(MailboxTest, BodiesLeaveMemoryAtAFoldAndStayTheSame) {
  Mailbox mb(dir());
  // The texts cover a short body, an empty one, characters the encoder escapes, and a 300000-byte
  // body.
  const std::string texts[] = {"plain", "", "quotes \" <tags> & \u2028 \u00e9\r\n", std::string(300000, 'x')};
  EmailList added;
  for (const auto& t : texts) {
    added.push_back(message("s", t));
    mb.AddEmail(added.back());
  }
  ASSERT_TRUE(mb.saveToDisk(kUser));
  const std::string file1 = pw::test::readFile(file());
  for (std::size_t i = 0; i < added.size(); ++i) {
    auto b = added[i]->storedBody();
    // An empty body has nothing stored in the file, so it is skipped.
    if (texts[i].empty()) continue;
    ASSERT_TRUE(b && b->file) << i;  // no text kept in memory
    EXPECT_TRUE(b->text.empty());
    EXPECT_EQ(added[i]->body(), texts[i]);
  }
  // Loaded again, the bodies stay in the file, and a fold copies them over
  // byte for byte.
  Mailbox again(dir());
  ASSERT_TRUE(again.loadFromDisk(kUser));
  auto listed = again.list().entries;
  ASSERT_EQ(listed.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(listed[i].email->body(), added[i]->body()) << i;
  ASSERT_TRUE(again.saveToDisk(kUser));
  // Saving the reloaded mailbox copies every body from the loaded file and must give the same
  // bytes as the first save.
  EXPECT_TRUE(pw::test::readFile(file()) == file1);
}

TEST_F(MailboxTest, AFileReplacedByAnotherWriterServesItsOwnBodiesAfterAReload) {
  Mailbox mb(dir());
  mb.AddEmail(message("a", "text of a"));
  mb.AddEmail(message("b", "text of b"));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  const auto handedOut = mb.GetEmails();
  // Another writer puts a new file in place (a rename): bodies of different
  // lengths, so every offset moves.
  std::string changed = pw::test::readFile(file());
  changed.replace(changed.find("text of a"), 9, "the longer new text of a");
  changed.replace(changed.find("text of b"), 9, "b, shorter");
  ASSERT_TRUE(fs::writeFileAtomic(file(), changed));
  // Records handed out before still read the file they came from.
  EXPECT_EQ(handedOut[1]->body(), "text of b");
  ASSERT_TRUE(mb.loadFromFile(file(), kUser));
  auto listed = mb.list().entries;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].email->body(), "the longer new text of a");
  EXPECT_EQ(listed[1].email->body(), "b, shorter");
  // The same again for a writer that rewrites the file in place.
  changed.replace(changed.find("b, shorter"), 10, "b rewritten in place, longer");
  pw::test::writeFile(file(), changed);
  ASSERT_TRUE(mb.loadFromFile(file(), kUser));
  listed = mb.list().entries;
  EXPECT_EQ(listed[0].email->body(), "the longer new text of a");
  EXPECT_EQ(listed[1].email->body(), "b rewritten in place, longer");
}

TEST_F(MailboxTest, AFullDiskLosesNothingAlreadySaved) {
  Mailbox mb(dir());
  mb.AddEmail(message("first"));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  std::string before = pw::test::readFile(file());

  mb.AddEmail(message("second"));
  {
    ScopedFaultHook hook(
        [](fs::WriteStep step, const std::string&) { return step == fs::WriteStep::Write ? ENOSPC : 0; });
    LogCapture log;
    auto st = mb.saveToDisk(kUser);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("no space left on device"), std::string::npos) << st.error().text();
    EXPECT_TRUE(log.has("[邮箱] 写入邮箱文件失败: "));
    EXPECT_EQ(pw::test::readFile(file()), before);
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(mb.GetEmails().size(), 2u);  // memory keeps the message
  }
  // Once the hook is gone the same mailbox saves both messages.
  ASSERT_TRUE(mb.saveToDisk(kUser));
  auto decoded = decodeMailbox(pw::test::readFile(file()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->emails.size(), 2u);
}

TEST_F(MailboxTest, FailuresAtEveryStepLeaveTheOldFile) {
  Mailbox mb(dir());
  ASSERT_TRUE(mb.saveToDisk(kUser));
  // Each pass adds a message so there is always something new to save; whichever step fails with
  // EIO, the file keeps its empty-save bytes and no temporary file is left.
  for (auto failing : {fs::WriteStep::Create, fs::WriteStep::Write, fs::WriteStep::Sync, fs::WriteStep::Rename}) {
    mb.AddEmail(message("x"));
    ScopedFaultHook hook([&](fs::WriteStep step, const std::string&) { return step == failing ? EIO : 0; });
    EXPECT_FALSE(mb.saveToDisk(kUser));
    EXPECT_EQ(pw::test::readFile(file()), kEmptyFile);
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(MailboxTest, ASaveCutShortAfterTheTemporaryFileLeavesTheOldFile) {
  Mailbox mb(dir());
  mb.AddEmail(message("first"));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  std::string before = pw::test::readFile(file());

  // The child works on its own copy of the mailbox; it exits with 0 at the rename step and with 1
  // if the save returns without reaching it, so status 0 in the parent means the temporary file
  // was written.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The process dies once the temporary file is written and flushed.
    fs::setWriteFaultHook([](fs::WriteStep step, const std::string&) {
      if (step == fs::WriteStep::Rename) ::_exit(0);
      return 0;
    });
    mb.AddEmail(message("second"));
    (void)mb.saveToDisk(kUser);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(pw::test::readFile(file()), before);
  auto leftovers = tempFiles();
  // The one leftover starts with the user name and .mailbox.json.tmp- and does not end in .json,
  // and the reload still sees only the first message.
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0].rfind(std::string(kUser) + ".mailbox.json.tmp-", 0), 0u);
  EXPECT_FALSE(leftovers[0].ends_with(".json"));
  Mailbox reloaded(dir());
  ASSERT_TRUE(reloaded.loadFromDisk(kUser));
  auto list = reloaded.GetEmails();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Subject, "first");
}

// An expunge whose record cannot be written, or not flushed, removes
// nothing: the records stay, in memory and for a later load.
TEST_F(MailboxTest, AFailedExpungeRemovesNothing) {
  Mailbox mb(dir());
  for (const char* s : {"1", "2", "3"}) mb.AddEmail(message(s));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  const auto before = mb.GetEmails();
  ASSERT_TRUE(mb.DeleteEmail(2));
  // Failing the append or its sync makes expunge return false; the three records stay as the same
  // objects with the second still marked deleted.
  for (auto failing : {fs::WriteStep::Append, fs::WriteStep::AppendSync}) {
    ScopedFaultHook hook([&](fs::WriteStep step, const std::string&) { return step == failing ? EIO : 0; });
    EXPECT_FALSE(mb.expunge(kUser)) << static_cast<int>(failing);
    auto listed = mb.list().entries;
    ASSERT_EQ(listed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i].email, before[i]) << i;  // in their places
    EXPECT_TRUE(listed[1].marks.deleted);
  }
  // A fresh load must find all three records in order, with the deleted mark on the second only.
  Mailbox reloaded(dir());
  ASSERT_TRUE(reloaded.loadFromDisk(kUser));
  auto listed = reloaded.list().entries;
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listed[i].email->ID, before[i]->ID) << i;  // in their places, UIDs still rising
    EXPECT_EQ(listed[i].marks.deleted, i == 1) << i;
  }
}

// The IMAP view's expunge leaves an absent list when nothing remains.
TEST_F(MailboxTest, ExpungeLeavesAnAbsentListWhenNothingRemains) {
  Mailbox mb(dir());
  mb.AddEmail(message("a"));
  mb.AddEmail(message("b"));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  ASSERT_TRUE(mb.DeleteEmail(1));
  // The expunge is given b's ID while only a carries the deleted mark; the test expects both
  // records removed, and the save then writes null for emails with next_uid 3.
  const std::string bID = mb.list().entries[1].email->ID;
  auto removed = mb.expunge(kUser, {bID});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 2u);
  EXPECT_EQ(mb.counts().emails, 0u);
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_EQ(pw::test::readFile(file()), "{\n  \"emails\": null,\n  \"next_uid\": 3\n}");
}

// The file's identity follows this mailbox's own saves and loads; any other
// writer, or a load that replaced the list, makes it unknown again.
TEST_F(MailboxTest, FileUnchangedOnlyForTheFileLastSavedOrLoaded) {
  Mailbox mb(dir());
  // A path never saved or loaded by this mailbox, or a different path, is not reported unchanged.
  EXPECT_FALSE(mb.fileUnchanged(file()));  // nothing written or read yet
  mb.AddEmail(message("one"));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_TRUE(mb.fileUnchanged(file()));
  EXPECT_FALSE(mb.fileUnchanged(file() + ".other"));

  // Another writer (here a second mailbox object on the same file).
  Mailbox other(dir());
  ASSERT_TRUE(other.loadFromFile(file()));
  other.AddEmail(message("two"));
  ASSERT_TRUE(other.saveToDisk(kUser));
  EXPECT_FALSE(mb.fileUnchanged(file()));
  EXPECT_TRUE(other.fileUnchanged(file()));

  ASSERT_TRUE(mb.loadFromFile(file()));
  EXPECT_TRUE(mb.fileUnchanged(file()));
  EXPECT_EQ(mb.GetEmails().size(), 2u);

  // Rewritten in place with the same size: the change time moves on.
  auto bytes = fs::readFile(file(), 1 << 20);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(fs::writeFileAtomic(file(), *bytes));
  EXPECT_FALSE(mb.fileUnchanged(file()));

  // A failed reload puts the old list back, and records dropped without a
  // save: the list matches no file any more, until the next save. (The
  // reload fails on a damaged older file that is newer than the current one.)
  ASSERT_TRUE(mb.loadFromFile(file()));
  ASSERT_TRUE(mb.fileUnchanged(file()));
  const std::string old = oldMailboxPath(dir(), kUser);
  pw::test::writeFile(old, "[damaged");
  auto newer = fs::modTime(file());
  ASSERT_TRUE(newer);
  // Index 0 is the access time and 1 the modification time; both are set 10 seconds after the
  // current file's so the refresh reads the damaged older file and fails.
  timespec times[2] = {{newer->sec + 10, 0}, {newer->sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  EXPECT_FALSE(mb.refreshFromFiles(kUser));
  EXPECT_EQ(mb.GetEmails().size(), 2u);
  EXPECT_FALSE(mb.fileUnchanged(file()));
  ASSERT_TRUE(fs::removeFile(old));

  other.AddEmail(message("empty", ""));
  ASSERT_TRUE(other.saveToDisk(kUser));
  ASSERT_TRUE(mb.loadFromFile(file()));
  ASSERT_TRUE(mb.fileUnchanged(file()));
  // validateMailbox returns 2 here and leaves the list matching no file, until the next save
  // records the file again.
  EXPECT_EQ(validateMailbox(&mb), 2);
  EXPECT_FALSE(mb.fileUnchanged(file()));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_TRUE(mb.fileUnchanged(file()));
}

}  // namespace
}  // namespace pw::store

namespace pw::store {
namespace {

// Records picked by UID: ranges in any order and direction, `*` as the
// highest visible UID, deleted-marked records only when asked for, numbers
// that follow deleted marks; the same whether UIDs rise with the position
// (looked up by range) or not (a damaged file: every record is tested).
TEST_F(MailboxTest, RecordsArePickedByUIDWhateverTheirOrder) {
  // Each pass uses its own directory; the second adds UIDs out of order, so lookups cannot rely on
  // UIDs rising with position.
  for (const bool rising : {true, false}) {
    SCOPED_TRACE(rising ? "UIDs rise" : "UIDs out of order");
    Mailbox mb(dir() + (rising ? "/rising" : "/mixed"), kUser);
    const std::vector<uint32_t> uids =
        rising ? std::vector<uint32_t>{2, 4, 5, 9, 12} : std::vector<uint32_t>{9, 2, 12, 4, 5};
    for (uint32_t u : uids) {
      auto e = message(fmt::format("m{}", u));
      e->UID = u;
      mb.AddEmail(e);
    }
    // Only records whose deleted mark was set report a change, and the call must succeed.
    ASSERT_TRUE(mb.updateMarks(kUser, [](const Email& e, MessageMarks& m) {
      m.deleted = e.Subject == "m12" || e.Subject == "m4";
      return m.deleted;
    }));
    // Returns the UIDs of the listed records in list order.
    auto picked = [&](std::vector<UIDSet::Range> ranges) {
      std::vector<uint32_t> out;
      for (const auto& l : mb.list(UIDSet(std::move(ranges))).entries) out.push_back(l.marks.uid);
      return out;
    };
    auto inListOrder = [&](std::vector<uint32_t> want) {
      std::vector<uint32_t> out;
      for (uint32_t u : uids) {
        if (std::find(want.begin(), want.end(), u) != want.end()) out.push_back(u);
      }
      return out;
    };
    constexpr uint32_t kStar = UIDSet::kStar;
    // Deleted-marked records are picked like the others: * is 12.
    EXPECT_EQ(picked({{10, kStar}}), inListOrder({12}));
    EXPECT_EQ(picked({{kStar, kStar}}), inListOrder({12}));
    // Ranges may run backwards and overlap: {12, 3} covers 3 to 12, giving 4, 5, 9 and 12, and {5,
    // 5} and {4, 6} add nothing new.
    EXPECT_EQ(picked({{12, 3}, {5, 5}, {4, 6}}), inListOrder({4, 5, 9, 12}));
    // Ranges past the highest UID, such as 13 to 100, pick nothing; * is not stretched to fill
    // them.
    EXPECT_EQ(picked({{6, 8}, {13, 100}}), std::vector<uint32_t>{});
    const Listing all = mb.list(UIDSet({{1, 100}}));
    EXPECT_EQ(all.messages, 5u);
    EXPECT_EQ(all.maxUID, 12u);
    for (const auto& l : all.entries) {
      const auto at = std::find(uids.begin(), uids.end(), l.marks.uid) - uids.begin();
      // position is the 1-based place of the record in list order, not its place in the UID order.
      EXPECT_EQ(l.position, static_cast<uint32_t>(at + 1));
    }
    EXPECT_EQ(mb.uids(), uids);

    // Marks changed by UID; a deleted mark changes no number.
    auto changed = mb.updateMarks(kUser, UIDSet({{12, kStar}}), [](const Email&, MessageMarks& m, uint32_t) {
      m.deleted = false;
      return true;
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1u);
    EXPECT_EQ(mb.uids(), uids);
    EXPECT_EQ(mb.summary().messages, 5u);
    EXPECT_EQ(mb.summary().maxUID, 12u);
  }
}

// A watch wakes at every kind of change, once per clear, and stops waking
// when it is gone.
TEST_F(MailboxTest, AWatchWakesAtEveryChange) {
  auto mb = std::make_shared<Mailbox>(dir(), kUser);
  // Polls the watch descriptor with a zero timeout, then clears it, so each call reports only
  // changes since the last one.
  auto fired = [](Mailbox::Watch& w) {
    pollfd p{w.fd(), POLLIN, 0};
    const bool ready = ::poll(&p, 1, 0) == 1;
    w.clear();
    return ready;
  };
  auto watch = Mailbox::watch(mb);
  ASSERT_TRUE(watch) << watch.error().text();
  Mailbox::Watch& w = **watch;
  EXPECT_FALSE(fired(w));
  std::string shared;
  ASSERT_TRUE(mb->deliver(kUser, message("a"), "Subject: a\r\n\r\nx\r\n", shared));
  EXPECT_TRUE(fired(w));
  EXPECT_FALSE(fired(w));  // cleared
  auto flag = [](const Email&, MessageMarks& m) {
    m.flags = std::vector<std::string>{"$Junk"};
    return true;
  };
  // Starting from UINT64_MAX, the first call returns nothing and only sets since; the next call
  // reports the one record whose flags changed, and a call after that reports none.
  uint64_t since = UINT64_MAX;
  EXPECT_TRUE(mb->marksChangedSince(since).entries.empty());  // only sets `since`
  ASSERT_TRUE(mb->updateMarks(kUser, flag));
  EXPECT_TRUE(fired(w));
  const Listing changed = mb->marksChangedSince(since);
  ASSERT_EQ(changed.entries.size(), 1u);
  EXPECT_EQ(items(changed.entries[0].marks.flags), std::vector<std::string>{"$Junk"});
  EXPECT_TRUE(mb->marksChangedSince(since).entries.empty());
  ASSERT_TRUE(mb->updateMarks(kUser, [](const Email&, MessageMarks& m) { return m.deleted = true; }));
  ASSERT_TRUE(mb->expunge(kUser));
  EXPECT_TRUE(fired(w));
  ASSERT_TRUE(mb->loadFromDisk(kUser));
  EXPECT_TRUE(fired(w));
  // With the watch gone, a delivery must still succeed; the shared string is reset before it is
  // passed again.
  watch->reset();
  ASSERT_TRUE(mb->deliver(kUser, message("b"), "Subject: b\r\n\r\nx\r\n", shared = {}));
}

// UID EXPUNGE: only the deleted-marked records among the UIDs go.
TEST_F(MailboxTest, ExpungeByUIDRemovesOnlyMarkedRecordsInTheSet) {
  Mailbox mb(dir(), kUser);
  for (const char* s : {"a", "b", "c", "d"}) mb.AddEmail(message(s));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  // UIDs 1 to 4 are given to a, b, c and d, and every record except c is marked deleted.
  ASSERT_TRUE(mb.updateMarks(kUser, [](const Email& e, MessageMarks& m) { return m.deleted = e.Subject != "c"; }));
  // Of UIDs 2 and 3, only 2 (b) is marked, so b alone goes and 1 and 4 stay despite their marks; a
  // fresh load sees the same UIDs.
  auto removed = mb.expunge(kUser, UIDSet({{2, 3}}));
  ASSERT_TRUE(removed) << removed.error().text();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(removed->front()->Subject, "b");
  EXPECT_EQ(mb.uids(), (std::vector<uint32_t>{1, 3, 4}));
  Mailbox again(dir(), kUser);
  ASSERT_TRUE(again.loadFromDisk(kUser));
  EXPECT_EQ(again.uids(), (std::vector<uint32_t>{1, 3, 4}));
}

TEST_F(MailboxTest, KeywordsInUseAreListedOnceInAnyCase) {
  Mailbox mb(dir(), kUser);
  auto a = message("a"), b = message("b");
  a->Flags = std::vector<std::string>{"\\Flagged", "$Junk", "$label1"};
  b->Flags = std::vector<std::string>{"$junk", "\\Answered", "Work"};
  mb.AddEmail(a);
  mb.AddEmail(b);
  // Flags starting with a backslash are left out, $Junk and $junk count once under the first
  // spelling seen, keywords appear in first-seen order, and the argument caps how many are
  // returned.
  EXPECT_EQ(mb.keywords(10), (std::vector<std::string>{"$Junk", "$label1", "Work"}));
  EXPECT_EQ(mb.keywords(1), (std::vector<std::string>{"$Junk"}));
}

}  // namespace
}  // namespace pw::store
