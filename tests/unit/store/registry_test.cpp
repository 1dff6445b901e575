// The registry's paths: new address, existing file, older file only,
// unreadable file, refused addresses, and initMailbox for IMAP logins.
#include "store/registry.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "store/mailbox_json.h"
#include "store/raw_files.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

using test::LogCapture;
using test::ScopedFaultHook;

// The one address every test uses. mailboxPath, oldMailboxPath and rawPath derive their names from
// it, and the backup and kept-aside names checked below begin with it.
constexpr char kUser[] = "user@example.com";
// These are the exact bytes a newly saved empty mailbox has: an empty emails list and next_uid 1.
// That is why the first delivered message gets UID 1.
constexpr char kEmptyFile[] = "{\n  \"emails\": [],\n  \"next_uid\": 1\n}";

// Each test gets a fresh temporary directory, and the registry under test owns its maildata
// subfolder. The fixture does not create that folder, so tests that write a file first call
// fs::mkdirs.
class RegistryTest : public ::testing::Test {
 protected:
  std::string dir() const { return (tmp_.path() / "maildata").string(); }
  std::string current() const { return mailboxPath(dir(), kUser); }
  // A directory that cannot be listed, such as one never created, yields an empty list rather than
  // a failure. Checks that nothing was written therefore hold whether or not the folder exists.
  std::vector<std::string> namesIn(const std::string& d) const {
    auto list = fs::listDir(d);
    return list ? *list : std::vector<std::string>{};
  }
  // Returns the names in the mail folder that contain kUnreadableInfix: the files and raw-file
  // folders the registry moved aside after failing to read them.
  std::vector<std::string> keptAside() const {
    std::vector<std::string> out;
    for (auto& n : namesIn(dir())) {
      if (n.find(kUnreadableInfix) != std::string::npos) out.push_back(n);
    }
    return out;
  }

  pw::test::TempDir tmp_;
  // Members initialise in declaration order, so tmp_ exists before the registry is pointed at the
  // same maildata folder that dir() names.
  Registry reg_{(tmp_.path() / "maildata").string()};
};

TEST_F(RegistryTest, UnsafeAddressesGetNoMailboxAndNoFile) {
  // Each entry departs from a plain address in one way. The embedded NUL needs the explicit length
  // 5, since a C string would stop at it.
  const std::string bad[] = {"",
                             "noat",
                             "a@b@c",
                             "@example.com",
                             "a/b@example.com",
                             "a\\b@x",
                             "a\x01@x",
                             "a\x7f@x",
                             std::string("a\0b@x", 5),
                             "a@x\n",
                             std::string(195, 'a') + "@x.com"};
  LogCapture log;
  // Streaming the address on failure makes the report name the entry that got through.
  for (const auto& a : bad) EXPECT_EQ(reg_.getOrCreateMailbox(a), nullptr) << a;
  EXPECT_TRUE(log.has("错误: 请求的邮箱用户名为空"));
  EXPECT_TRUE(log.has("错误: 无效的邮箱格式: a@b@c"));
  // No refused address may leave a file or folder in the mail folder.
  EXPECT_TRUE(namesIn(dir()).empty());
  // initMailbox refuses an unsafe address too.
  EXPECT_EQ(reg_.initMailbox("a/b@x"), nullptr);
}

TEST_F(RegistryTest, ANewAddressGetsTheFourLineFileAndTheSameMailboxAfterwards) {
  LogCapture log;
  auto mb = reg_.getOrCreateMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  // The first call writes the empty mailbox to disk before returning it.
  EXPECT_EQ(pw::test::readFile(current()), kEmptyFile);
  EXPECT_TRUE(log.has("用户 user@example.com 的邮箱不在内存中，正在创建"));
  EXPECT_TRUE(log.has("邮箱文件不存在: " + current()));
  EXPECT_TRUE(log.has("初始化新邮箱: user@example.com"));
  EXPECT_TRUE(log.has("成功创建并保存新邮箱: user@example.com"));
  // A brand-new mailbox has nothing to back up.
  EXPECT_TRUE(namesIn(dir() + "/backups").empty());

  auto msg = test::message("hello");
  ASSERT_TRUE(test::deliver(*mb, kUser, msg, "Subject: hello\r\n\r\nbody text\r\n"));
  EXPECT_EQ(msg->UID, 1u);
  // The file is overwritten with text that is not JSON. A reread would fail or lose the delivered
  // message, so getting the same object and a count of 1 shows the cached mailbox was returned.
  pw::test::writeFile(current(), "changed by other means");
  EXPECT_EQ(reg_.getOrCreateMailbox(kUser), mb);  // not read again
  EXPECT_TRUE(log.has("找到已存在于内存中的邮箱: user@example.com, 邮件数量: 1"));
  EXPECT_EQ(reg_.find(kUser), mb);
  // find returns the registered object, and null for an address never requested.
  EXPECT_EQ(reg_.find("other@example.com"), nullptr);
}

TEST_F(RegistryTest, AnExistingFileIsBackedUpLoadedAndValidated) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  // The file has three entries: 'a' has an empty subject, 'b' an empty body, and the third is
  // null. The logs below show 'a' is kept with a warning while 'b' and the null are removed,
  // leaving 1 valid of 3.
  std::string bytes = R"({"emails": [{"id": "a", "uid": 1, "subject": "", "body": "kept"},
      {"id": "b", "uid": 2, "subject": "empty", "body": ""}, null], "next_uid": 3})";
  pw::test::writeFile(current(), bytes);
  LogCapture log;
  auto mb = reg_.getOrCreateMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  EXPECT_TRUE(log.has("找到现有邮箱文件: " + current()));
  // The backup path is the backups folder, the address, '.mailbox-' and a suffix this test does
  // not pin down.
  EXPECT_TRUE(log.has("已创建邮箱备份: " + dir() + "/backups/user@example.com.mailbox-"));
  EXPECT_TRUE(log.has("警告: 发现无主题邮件，ID=a"));
  EXPECT_TRUE(log.has("警告: 发现空内容邮件，ID=b"));
  EXPECT_TRUE(log.has("修复邮箱: 移除了 2 封无效邮件"));
  EXPECT_TRUE(log.has("成功从磁盘加载邮箱，总邮件: 3, 有效邮件: 1"));
  auto listing = mb->list();
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].email->ID, "a");
  // next_uid is taken from the file as it is, not recomputed from the surviving entries.
  EXPECT_EQ(listing.nextUID, 3u);
  // The repair happens only in memory. The file keeps its original bytes, removed entries
  // included.
  EXPECT_EQ(pw::test::readFile(current()), bytes);  // nothing saved on this path
  auto backups = namesIn(dir() + "/backups");
  ASSERT_EQ(backups.size(), 1u);
  // The backup is a byte-for-byte copy of the file as it was before loading.
  EXPECT_EQ(pw::test::readFile(dir() + "/backups/" + backups[0]), bytes);
}

TEST_F(RegistryTest, TheOlderFileIsLoadedWhenItIsTheOnlyOne) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  // Only the older-layout file exists here.
  std::string old = oldMailboxPath(dir(), kUser);
  pw::test::writeFile(old, R"({"emails": [{"id": "o", "subject": "s", "body": "b", "uid": 4}], "next_uid": 5})");
  auto mb = reg_.getOrCreateMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(mb->counts().emails, 1u);
  // Loading from the older file does not create the current file.
  EXPECT_FALSE(fs::fileExists(current()));
  auto backups = namesIn(dir() + "/backups");
  ASSERT_EQ(backups.size(), 1u);
  // The backup of an older file is named from the address followed by '-', not '.mailbox-'.
  EXPECT_EQ(backups[0].rfind("user@example.com-", 0), 0u);
}

TEST_F(RegistryTest, AnUnreadableFileIsKeptAsideAndTheMailboxStartsEmpty) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  const std::string garbage = "{\"emails\": [ this is not json";
  pw::test::writeFile(current(), garbage);
  LogCapture log;
  auto mb = reg_.getOrCreateMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(mb->counts().emails, 0u);
  EXPECT_TRUE(log.has("加载邮箱时出错: "));
  // The backup just made holds the same garbage, so restoring from it fails as well.
  EXPECT_TRUE(log.has("尝试从备份恢复: "));
  EXPECT_TRUE(log.has("从备份恢复失败: 解析邮箱JSON数据失败: "));
  EXPECT_TRUE(log.has("初始化新邮箱: user@example.com"));
  // After both failures the mailbox starts empty and is saved over the current path.
  EXPECT_EQ(pw::test::readFile(current()), kEmptyFile);

  auto aside = keptAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].rfind("user@example.com.mailbox.json.unreadable-", 0), 0u);
  // The kept name is the file name, '.unreadable-' and a 15-character suffix.
  EXPECT_EQ(aside[0].size(), std::string("user@example.com.mailbox.json.unreadable-").size() + 15);
  // The unreadable bytes survive under the new name before the empty mailbox replaces the file.
  EXPECT_EQ(pw::test::readFile(dir() + "/" + aside[0]), garbage);
  EXPECT_TRUE(log.has("警告: 无法读取的邮箱文件已另存为: " + dir() + "/" + aside[0]));
  auto backups = namesIn(dir() + "/backups");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(pw::test::readFile(dir() + "/backups/" + backups[0]), garbage);
}

// The raw files of the messages in an unreadable file are their only whole
// copies: they stay, paired with the kept file, when later loads remove the
// live folder's orphans.
TEST_F(RegistryTest, TheRawFilesOfAnUnreadableFileAreKeptWithIt) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string raw = "Subject: kept\r\n\r\nwhole message\r\n";
  // A raw message file for the id that the broken JSON refers to. The JSON breaks off after the
  // first entry, so it cannot be parsed.
  ASSERT_TRUE(writeRawFile(rawPath(dir(), kUser, id), raw));
  pw::test::writeFile(current(), R"({"emails": [{"id": ")" + id + R"(", "subject": "kept", "body": "b"} broken)");
  LogCapture log;
  ASSERT_NE(reg_.getOrCreateMailbox(kUser), nullptr);
  // The kept file and the kept folder carry the same suffix.
  const std::string fileStart = std::string(kUser) + ".mailbox.json";
  std::vector<std::string> files, folders;
  // Kept names that begin with the mailbox file name are files. The rest are raw-file folders.
  for (auto& n : keptAside()) (n.rfind(fileStart, 0) == 0 ? files : folders).push_back(n);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(folders.size(), 1u);
  // The kept folder is rawDir plus the suffix the kept file has after '.mailbox.json', which is
  // what pairs the two.
  const std::string keepDir = rawDir(dir(), kUser) + files[0].substr(fileStart.size());
  EXPECT_EQ(dir() + "/" + folders[0], keepDir);
  EXPECT_TRUE(log.has("警告: 无法读取的邮箱文件中的邮件原文已另存于: " + keepDir + " (1 个文件)"));

  // A restart: the (now empty) mailbox loads, and its folder's orphan goes.
  Registry again(dir());
  ASSERT_NE(again.getOrCreateMailbox(kUser), nullptr);
  EXPECT_FALSE(fs::fileExists(rawPath(dir(), kUser, id)));
  // The live raw file, now an orphan, is gone, but its copy in the kept folder remains whole.
  EXPECT_EQ(pw::test::readFile(keepDir + "/" + id + ".eml"), raw);
}

TEST_F(RegistryTest, AnUnreadableFileThatCannotBeKeptAsideIsLeftUntouched) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  const std::string garbage = "not json at all";
  pw::test::writeFile(current(), garbage);
  {
    ScopedFaultHook hook(
        [](fs::WriteStep step, const std::string&) { return step == fs::WriteStep::RenameAside ? EIO : 0; });
    LogCapture log;
    // When the file cannot be moved aside, the call returns null and registers nothing, and the
    // file below keeps its bytes.
    EXPECT_EQ(reg_.getOrCreateMailbox(kUser), nullptr);
    EXPECT_TRUE(log.has("错误: 无法保留无法读取的邮箱文件 " + current()));
    EXPECT_EQ(pw::test::readFile(current()), garbage);
    EXPECT_EQ(reg_.find(kUser), nullptr);
  }
  // Once it can be kept, the next call goes the usual way.
  auto mb = reg_.getOrCreateMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(keptAside().size(), 1u);
  EXPECT_EQ(pw::test::readFile(current()), kEmptyFile);
}

TEST_F(RegistryTest, AnUnreadableOlderFileIsNeverTouched) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  std::string old = oldMailboxPath(dir(), kUser);
  pw::test::writeFile(old, "[broken");
  auto mb = reg_.getOrCreateMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  // A broken older file is neither moved aside nor rewritten. The empty mailbox goes to the
  // current path only.
  EXPECT_EQ(pw::test::readFile(old), "[broken");
  EXPECT_EQ(pw::test::readFile(current()), kEmptyFile);
  EXPECT_TRUE(keptAside().empty());
}

TEST_F(RegistryTest, InitMailboxRegistersOnlyWhatItCouldSave) {
  {
    ScopedFaultHook hook(
        [](fs::WriteStep step, const std::string&) { return step == fs::WriteStep::Write ? ENOSPC : 0; });
    LogCapture log;
    EXPECT_EQ(reg_.initMailbox(kUser), nullptr);
    EXPECT_TRUE(log.has("Error saving initial mailbox for user@example.com: "));
    // A mailbox whose save failed is not registered, so the next call can try again.
    EXPECT_EQ(reg_.find(kUser), nullptr);
  }
  LogCapture log;
  auto mb = reg_.initMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  EXPECT_TRUE(log.has("Initialized new mailbox for user user@example.com"));
  EXPECT_EQ(pw::test::readFile(current()), kEmptyFile);
  EXPECT_EQ(reg_.find(kUser), mb);
  // Once registered, repeated initMailbox and getOrCreateMailbox calls return the same object
  // without writing again.
  EXPECT_EQ(reg_.initMailbox(kUser), mb);
  EXPECT_EQ(reg_.getOrCreateMailbox(kUser), mb);
}

TEST_F(RegistryTest, InitMailboxNeverOverwritesAFileThatExists) {
  ASSERT_TRUE(fs::mkdirs(dir()));
  std::string bytes = R"({"emails": [{"id": "a", "subject": "s", "body": "b", "uid": 1}], "next_uid": 2})";
  pw::test::writeFile(current(), bytes);
  // initMailbox loads the existing file instead of saving an empty one over it.
  auto mb = reg_.initMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(mb->counts().emails, 1u);
  EXPECT_EQ(pw::test::readFile(current()), bytes);
}

}  // namespace
}  // namespace pw::store
