// Backups: names, contents and the rotation that keeps ten per mailbox file.
#include "store/backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "store/paths.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

// Each test gets a fresh temporary data directory. SetUp makes only that directory, not its
// backups folder, so createMailboxBackup has to create the folder itself.
class BackupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::mkdirs(data())); }
  std::string data() const { return (tmp_.path() / "maildata").string(); }
  std::string backups() const { return data() + "/backups"; }
  // Returns the backups folder's file names, sorted so that tests do not depend on directory
  // order. It returns an empty list when the listing fails, for example before the folder exists.
  std::vector<std::string> names() const {
    auto list = fs::listDir(backups());
    std::vector<std::string> out = list ? *list : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  // The n-th backup time: one day apart, in a fixed zone.
  static Time at(int n) { return Time::fromCivil(2024, 1, 1 + n, 10, 20, 30, 0, 3600); }
  // Sets both the access and the modification time to sec. The rotation tests use it to make the
  // order by modification time differ from the order by name.
  static void setModTime(const std::string& path, int64_t sec) {
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  pw::test::TempDir tmp_;
};

// The backup name is the source file name with a timestamp put in before ".json". at(0) is
// 10:20:30 on 2024-01-01 and gives "20240101-102030". The content is copied byte for byte,
// including the byte 0xff, which is not valid UTF-8.
TEST_F(BackupsTest, NameAndContent) {
  std::string mailbox = data() + "/a@b.com.mailbox.json";
  pw::test::writeFile(mailbox, "content\xff");
  std::string path = createMailboxBackup(mailbox, backups(), at(0));
  EXPECT_EQ(path, backups() + "/a@b.com.mailbox-20240101-102030.json");
  EXPECT_EQ(pw::test::readFile(path), "content\xff");

  // An old-style name without ".mailbox" keeps its whole stem in the same way.
  std::string old = data() + "/a@b.com.json";
  pw::test::writeFile(old, "old");
  EXPECT_EQ(createMailboxBackup(old, backups(), at(0)), backups() + "/a@b.com-20240101-102030.json");
}

// Two backups in the same second share a name, so the second overwrites the first rather than
// being added beside it.
TEST_F(BackupsTest, ABackupInTheSameSecondReplacesItsTwin) {
  std::string mailbox = data() + "/a@b.mailbox.json";
  pw::test::writeFile(mailbox, "one");
  std::string first = createMailboxBackup(mailbox, backups(), at(0));
  pw::test::writeFile(mailbox, "two");
  std::string second = createMailboxBackup(mailbox, backups(), at(0));
  EXPECT_EQ(first, second);
  EXPECT_EQ(pw::test::readFile(second), "two");
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(BackupsTest, TenAreKeptAndTheOldestGoes) {
  std::string mailbox = data() + "/bob@x.com.mailbox.json";
  std::string other = data() + "/bob@x.com.cn.mailbox.json";
  pw::test::writeFile(mailbox, "m");
  pw::test::writeFile(other, "o");
  // Twelve backups of an address that starts with the same text, never rotated by bob@x.com's.
  ASSERT_TRUE(fs::mkdirs(backups()));
  for (int n = 0; n < 12; ++n) {
    // fileTimestamp makes the same stamp that createMailboxBackup uses, so these files look like
    // real backups of the longer address.
    std::string p = backups() + "/bob@x.com.cn.mailbox-" + fileTimestamp(at(n)) + ".json";
    ASSERT_TRUE(fs::writeFileAtomic(p, "o"));
  }
  test::LogCapture log;
  std::vector<std::string> made;
  for (int n = 0; n < 11; ++n) {
    made.push_back(createMailboxBackup(mailbox, backups(), at(n)));
    ASSERT_FALSE(made.back().empty());
    // Each of the eleven backups gets a modification time 100 s later than the one before, so
    // made[0] is the oldest. The eleventh call brings the count back to ten.
    setModTime(made.back(), 1'700'000'000 + n * 100);
  }
  // The eleventh deleted the oldest by modification time.
  EXPECT_FALSE(fs::fileExists(made[0]));
  for (int n = 1; n < 11; ++n) EXPECT_TRUE(fs::fileExists(made[n])) << n;
  EXPECT_TRUE(log.has("已删除旧备份文件: " + made[0]));
  int others = 0;
  // rfind(prefix, 0) == 0 tests for a prefix. All twelve backups of the other address must
  // survive, so rotation must not match on the shared leading text alone.
  for (const auto& n : names()) others += n.rfind("bob@x.com.cn.", 0) == 0;
  EXPECT_EQ(others, 12);
}

// The later the name, the older the file, so with a limit of 2 the survivors are at(0) and at(1).
TEST_F(BackupsTest, RotationGoesByModificationTimeNotName) {
  for (int n = 0; n < 4; ++n) {
    std::string p = backups() + "/u@d.mailbox-" + fileTimestamp(at(n)) + ".json";
    ASSERT_TRUE(fs::mkdirs(backups()));
    ASSERT_TRUE(fs::writeFileAtomic(p, "x"));
    setModTime(p, 1'700'000'000 - n * 100);  // the later the name, the older the file
  }
  // Names that only look alike stay out of the rotation.
  for (const char* odd :
       {"u@d.mailbox-20240101-10203.json", "u@d.mailbox-2024010a-102030.json",
        "u@d.mailbox-20240101-102030.json.tmp-0123456789abcdef", "u@d.mailbox-20240101_102030.json"}) {
    // Each look-alike breaks the exact pattern: a short time, a letter in the date, a temporary
    // suffix, or an underscore in place of the dash.
    ASSERT_TRUE(fs::writeFileAtomic(backups() + "/" + odd, "x"));
  }
  manageBackups(backups(), "u@d.mailbox", 2);
  auto left = names();
  // The two newest real backups plus the four look-alikes make six files.
  EXPECT_EQ(left.size(), 6u);
  EXPECT_TRUE(fs::fileExists(backups() + "/u@d.mailbox-" + fileTimestamp(at(0)) + ".json"));
  EXPECT_TRUE(fs::fileExists(backups() + "/u@d.mailbox-" + fileTimestamp(at(1)) + ".json"));
}

// Each failure returns an empty path or nothing and logs a line whose prefix the test checks.
TEST_F(BackupsTest, FailuresAreLoggedAndGiveNoBackup) {
  test::LogCapture log;
  EXPECT_EQ(createMailboxBackup(data() + "/missing.mailbox.json", backups(), at(0)), "");
  EXPECT_TRUE(log.has("读取源文件失败: "));
  // A regular file stands where a directory is needed, so creating "blocked/sub" fails.
  pw::test::writeFile(data() + "/blocked", "x");
  EXPECT_EQ(createMailboxBackup(data() + "/missing.mailbox.json", data() + "/blocked/sub", at(0)), "");
  EXPECT_TRUE(log.has("创建备份目录失败: "));
  // A backups folder that does not exist is logged as a listing failure.
  manageBackups(data() + "/nowhere", "x", 10);
  EXPECT_TRUE(log.has("查找备份文件失败: "));
}

}  // namespace
}  // namespace pw::store
