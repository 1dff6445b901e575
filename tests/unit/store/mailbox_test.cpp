// Mailbox operations, saving and loading, and saves that fail or are cut short.
#include "store/mailbox.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "base/fs.h"
#include "store/mailbox_json.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

using test::LogCapture;
using test::message;
using test::ScopedFaultHook;

constexpr char kUser[] = "user@example.com";
constexpr char kEmptyFile[] = "{\n  \"emails\": [],\n  \"next_uid\": 1\n}";

class MailboxTest : public ::testing::Test {
 protected:
  std::string dir() const { return (tmp_.path() / "maildata").string(); }
  std::string file() const { return mailboxPath(dir(), kUser); }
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
  EXPECT_EQ(mb.NextUID, 3u);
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
  EXPECT_FALSE(a->Read);
  a->Deleted = false;
  EXPECT_TRUE(mb.MarkAsRead(a->ID));
  EXPECT_TRUE(a->Read);
  EXPECT_FALSE(mb.MarkAsRead("no-such-id"));
}

TEST_F(MailboxTest, ExpungeWithNothingMarkedWritesNothing) {
  Mailbox mb(dir());
  mb.AddEmail(message("a"));
  int writes = 0;
  ScopedFaultHook hook([&](fs::WriteStep step, const std::string&) {
    if (step == fs::WriteStep::Create) ++writes;
    return 0;
  });
  LogCapture log;
  EXPECT_EQ(mb.ExpungeDeletedEmails(kUser), 0);
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(fs::fileExists(file()));
  EXPECT_TRUE(log.has("没有邮件需要从邮箱中移除: 用户=user@example.com"));
}

TEST_F(MailboxTest, ExpungeRemovesMarkedMessagesAndSaves) {
  Mailbox mb(dir());
  for (const char* s : {"1", "2", "3"}) mb.AddEmail(message(s));
  auto handedOut = mb.GetEmails();
  mb.DeleteEmail(1);
  mb.DeleteEmail(3);
  LogCapture log;
  EXPECT_EQ(mb.ExpungeDeletedEmails(kUser), 2);
  EXPECT_EQ(handedOut.size(), 3u);
  EXPECT_EQ(handedOut[0]->Subject, "1");  // still valid after the expunge
  EXPECT_TRUE(log.has("从邮箱中移除了 2 封已删除的邮件: 用户=user@example.com"));
  EXPECT_TRUE(log.has("邮箱已更新: 用户=user@example.com, 剩余邮件=1"));
  auto decoded = decodeMailbox(pw::test::readFile(file()));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->emails.size(), 1u);
  EXPECT_EQ(decoded->emails[0]->Subject, "2");

  // Removing the last message leaves an empty list, not an absent one.
  mb.DeleteEmail(1);
  EXPECT_EQ(mb.ExpungeDeletedEmails(kUser), 1);
  EXPECT_EQ(pw::test::readFile(file()), "{\n  \"emails\": [],\n  \"next_uid\": 4\n}");
}

TEST_F(MailboxTest, SaveLogsAndRefusesAnEmptyName) {
  Mailbox mb(dir());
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

TEST_F(MailboxTest, MarksChangedInPlaceReachTheFile) {
  Mailbox mb(dir());
  auto a = message("a");
  mb.AddEmail(a);
  ASSERT_TRUE(mb.saveToDisk(kUser));
  {
    std::lock_guard lock(mb.mu);
    a->Read = true;
    a->Flags = std::vector<std::string>{"\\Seen"};
    ASSERT_TRUE(mb.saveToDiskLocked(kUser));
  }
  auto decoded = decodeMailbox(pw::test::readFile(file()));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->emails[0]->Read);
  EXPECT_EQ(items(decoded->emails[0]->Flags), std::vector<std::string>{"\\Seen"});
}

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
  EXPECT_EQ(mb.NextUID, 1u);  // absent next_uid reads as 1
  EXPECT_FALSE(fs::fileExists(file()));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_TRUE(fs::fileExists(file()));
  EXPECT_EQ(pw::test::readFile(old), oldBytes);
}

TEST_F(MailboxTest, LoadFromDiskCreatesAMissingMailbox) {
  Mailbox mb(dir());
  LogCapture log;
  ASSERT_TRUE(mb.loadFromDisk(kUser));
  EXPECT_TRUE(log.has("[邮箱] 邮箱文件不存在，初始化新邮箱: user@example.com"));
  EXPECT_EQ(pw::test::readFile(file()), kEmptyFile);
}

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

TEST_F(MailboxTest, LoadFromFileDropsNullsAndRefusesAFileOfNullsOnly) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  std::string path = dir() + "/f.json";
  Mailbox mb(dir());
  pw::test::writeFile(path, R"({"emails": [null, null], "next_uid": 5})");
  EXPECT_EQ(mb.loadFromFile(path).error().text(), "加载的邮箱没有有效邮件");
  pw::test::writeFile(path, R"({"emails": [], "next_uid": 0})");
  ASSERT_TRUE(mb.loadFromFile(path));
  EXPECT_TRUE(mb.Emails.empty());
  EXPECT_EQ(mb.NextUID, 1u);
  pw::test::writeFile(path, R"({"emails": [null, {"id": "a", "body": "x"}, null], "next_uid": 7})");
  LogCapture log;
  ASSERT_TRUE(mb.loadFromFile(path));
  EXPECT_TRUE(log.has("成功从文件加载邮箱，有效邮件数量: 1"));
  ASSERT_EQ(mb.Emails.size(), 1u);
  EXPECT_EQ(mb.NextUID, 7u);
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
  changed.replace(changed.find("\"subject\": \"b\""), 14, "\"subject\": \"B\"");
  changed.replace(changed.find("\"read\": false"), 13, "\"read\": true");
  pw::test::writeFile(file(), changed);
  auto handedOut = mb.GetEmails();
  ASSERT_TRUE(mb.loadFromFile(file()));
  ASSERT_EQ(mb.Emails.size(), 2u);
  EXPECT_EQ(mb.Emails[0], a);  // same record, marks from the file, raw message kept
  EXPECT_TRUE(a->Read);
  EXPECT_TRUE(a->hasRawData());
  EXPECT_NE(mb.Emails[1], b);  // changed content: a new record
  EXPECT_EQ(mb.Emails[1]->Subject, "B");
  EXPECT_EQ(handedOut[1]->Subject, "b");
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_EQ(pw::test::readFile(file()), changed);
}

TEST_F(MailboxTest, AFullDiskLosesNothingAlreadySaved) {
  Mailbox mb(dir());
  mb.AddEmail(message("first"));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  std::string before = pw::test::readFile(file());

  mb.AddEmail(message("second"));
  {
    ScopedFaultHook hook([](fs::WriteStep step, const std::string&) { return step == fs::WriteStep::Write ? ENOSPC : 0; });
    LogCapture log;
    auto st = mb.saveToDisk(kUser);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("no space left on device"), std::string::npos) << st.error().text();
    EXPECT_TRUE(log.has("[邮箱] 写入邮箱文件失败: "));
    EXPECT_EQ(pw::test::readFile(file()), before);
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(mb.GetEmails().size(), 2u);  // memory keeps the message
  }
  ASSERT_TRUE(mb.saveToDisk(kUser));
  auto decoded = decodeMailbox(pw::test::readFile(file()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->emails.size(), 2u);
}

TEST_F(MailboxTest, FailuresAtEveryStepLeaveTheOldFile) {
  Mailbox mb(dir());
  ASSERT_TRUE(mb.saveToDisk(kUser));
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
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0].rfind(std::string(kUser) + ".mailbox.json.tmp-", 0), 0u);
  EXPECT_FALSE(leftovers[0].ends_with(".json"));
  Mailbox reloaded(dir());
  ASSERT_TRUE(reloaded.loadFromDisk(kUser));
  ASSERT_EQ(reloaded.Emails.size(), 1u);
  EXPECT_EQ(reloaded.Emails[0]->Subject, "first");
}

TEST_F(MailboxTest, RemoveDeletedLockedLeavesAnAbsentListWhenNothingRemains) {
  Mailbox mb(dir());
  mb.AddEmail(message("a"));
  mb.DeleteEmail(1);
  std::lock_guard lock(mb.mu);
  auto state = mb.stateLocked();
  EXPECT_EQ(mb.removeDeletedLocked(), 1);
  EXPECT_TRUE(mb.emailsAbsent);
  ASSERT_TRUE(mb.saveToDiskLocked(kUser));
  EXPECT_EQ(pw::test::readFile(file()), "{\n  \"emails\": null,\n  \"next_uid\": 2\n}");
  mb.restoreLocked(state);
  EXPECT_EQ(mb.Emails.size(), 1u);
}

// The file's identity follows this mailbox's own saves and loads; any other
// writer, or a load that replaced the list, makes it unknown again.
TEST_F(MailboxTest, FileUnchangedOnlyForTheFileLastSavedOrLoaded) {
  Mailbox mb(dir());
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
  // save: the list matches no file any more, until the next save.
  ASSERT_TRUE(mb.loadFromFile(file()));
  {
    std::lock_guard lock(mb.mu);
    mb.restoreLocked(mb.stateLocked());
  }
  EXPECT_FALSE(mb.fileUnchanged(file()));
  ASSERT_TRUE(mb.loadFromFile(file()));
  {
    std::lock_guard lock(mb.mu);
    mb.Emails.front()->Deleted = true;
    EXPECT_EQ(mb.removeDeletedLocked(), 1);
  }
  EXPECT_FALSE(mb.fileUnchanged(file()));
  ASSERT_TRUE(mb.saveToDisk(kUser));
  EXPECT_TRUE(mb.fileUnchanged(file()));
}

}  // namespace
}  // namespace pw::store
