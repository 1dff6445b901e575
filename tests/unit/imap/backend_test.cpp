// Login (full address only, exact comparisons), the registry entry made at
// login through the store's single-load path, and the user's one mailbox.
#include <gtest/gtest.h>

#include "base/text.h"

#include "imap/service/imap_backend.h"
#include "imap/service/mailbox_view.h"
#include "service_test_util.h"

namespace pw::imap {
namespace {

using test::DataDir;
using test::kUser;
using test::LogCapture;

class LoginTest : public ::testing::Test {
 protected:
  const std::shared_ptr<const auth::UserTable> users = std::make_shared<const auth::UserTable>(auth::UserTable::Domains{
      {"example.com", {{"user", "secret"}, {"Mixed", "pw2"}, {"a@b", "at"}}},
      {"other.org", {{"user", "elsewhere"}}},
  });
};

TEST_F(LoginTest, OnlyTheFullAddressWithTheExactPasswordLogsIn) {
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  };
  const Case cases[] = {
      {"user@example.com", "secret", true},
      {"user@other.org", "elsewhere", true},
      {"user@other.org", "secret", false},    // another domain's password
      {"user", "secret", false},              // bare local name
      {"USER@example.com", "secret", false},  // letter case of the name
      {"user@EXAMPLE.COM", "secret", false},  // letter case of the domain
      {"Mixed@example.com", "pw2", true},
      {"mixed@example.com", "pw2", false},
      {"user@example.com", "Secret", false},
      {"user@example.com", "secret ", false},
      {"user@example.net", "secret", false},  // domain not configured
      {"@example.com", "", false},
      {"a@b@example.com", "at", true},  // a local name with "@"
      {"xuser@example.com", "secret", false},
      {"userexample.com", "secret", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(users->checkAddress(c.user, c.password), c.ok) << c.user << " / " << c.password;
  }
}

TEST_F(LoginTest, AFailedLoginIsLoggedWithoutThePassword) {
  DataDir data;
  IMAPBackend backend(users, &data.registry());
  LogCapture log;
  auto user = backend.Login({"192.0.2.7:5555", false}, "user@example.com", "wrong-password");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().text(), "invalid username or password");
  EXPECT_TRUE(log.has("[IMAP] 用户尝试登录: 用户=user@example.com, 客户端=192.0.2.7:5555"));
  EXPECT_TRUE(log.has("[IMAP] 用户登录失败: 用户=user@example.com, 密码不匹配"));
  EXPECT_FALSE(log.has("wrong-password"));
  EXPECT_EQ(data.registry().find(kUser), nullptr);
  EXPECT_FALSE(fs::fileExists(data.currentFile()));
}

TEST_F(LoginTest, AnExistingFileIsLoadedIntoTheRegistryAtLogin) {
  DataDir data;
  data.writeCurrent({{.uid = 1, .subject = "a"}, {.uid = 2, .subject = "b"}}, 3);
  IMAPBackend backend(users, &data.registry());
  LogCapture log;
  auto user = backend.Login({"127.0.0.1:1", false}, kUser, "secret");
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ((*user)->Username(), kUser);
  EXPECT_TRUE(log.has("[IMAP] 找到现有邮箱文件(新格式): " + data.currentFile()));
  EXPECT_TRUE(log.has("[IMAP] 用户邮件预加载成功: user@example.com"));
  EXPECT_TRUE(log.has("[IMAP] 用户登录成功: 用户=user@example.com"));
  // Registered complete: any service that takes it sees the file's messages.
  store::MailboxPtr mb = data.registry().find(kUser);
  ASSERT_NE(mb, nullptr);
  const auto counts = mb->counts();
  EXPECT_EQ(counts.emails, 2u);
  EXPECT_EQ(counts.nextUID, 3u);
}

TEST_F(LoginTest, ASecondLoginFindsTheMailboxInMemory) {
  DataDir data;
  IMAPBackend backend(users, &data.registry());
  ASSERT_TRUE(backend.Login({}, kUser, "secret"));
  LogCapture log;
  ASSERT_TRUE(backend.Login({}, kUser, "secret"));
  EXPECT_TRUE(log.has("[IMAP] 用户邮箱已在内存中: user@example.com"));
}

TEST_F(LoginTest, AUserWithoutAFileGetsAnEmptyOne) {
  DataDir data;
  IMAPBackend backend(users, &data.registry());
  LogCapture log;
  ASSERT_TRUE(backend.Login({}, kUser, "secret"));
  EXPECT_TRUE(log.has("[IMAP] 创建新邮箱: 用户=user@example.com"));
  EXPECT_TRUE(fs::fileExists(data.currentFile()));
  EXPECT_NE(data.registry().find(kUser), nullptr);
}

TEST_F(LoginTest, AUserWithOnlyAnOlderFileEndsWithACurrentOne) {
  DataDir data;
  data.writeOld({{.uid = 1, .subject = "old"}}, 2);
  IMAPBackend backend(users, &data.registry());
  LogCapture log;
  ASSERT_TRUE(backend.Login({}, kUser, "secret"));
  EXPECT_TRUE(log.has("[IMAP] 找到现有邮箱文件(旧格式): " + data.oldFile()));
  EXPECT_TRUE(fs::fileExists(data.currentFile()));
}

TEST_F(LoginTest, AnUnloadableFileDoesNotStopTheLogin) {
  DataDir data;
  pw::test::writeFile(data.oldFile(), "[not a mailbox");
  IMAPBackend backend(users, &data.registry());
  LogCapture log;
  // The registry starts an empty mailbox (the file survives in a backup); the
  // view then prefers the older file, dated in the future, which fails to load.
  DataDir::setMTime(data.oldFile(), 1'000'000'000);
  auto user = backend.Login({}, kUser, "secret");
  ASSERT_TRUE(user);
  EXPECT_TRUE(log.has("[IMAP] 加载用户邮件失败，但允许继续登录: "));
  EXPECT_TRUE(log.has("[IMAP] 用户登录成功: 用户=user@example.com"));
}

TEST_F(LoginTest, TheUserHasInboxAndTheStandardFolders) {
  DataDir data;
  IMAPUser user(kUser, &data.registry());
  auto list = user.ListMailboxes(true);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& mb : *list) names.push_back(mb->Name() + " " + goList(mb->Info().attributes));
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX [\\Noinferiors]", "Archive [\\HasNoChildren \\Archive]",
                                             "Drafts [\\HasNoChildren \\Drafts]", "Junk [\\HasNoChildren \\Junk]",
                                             "Sent [\\HasNoChildren \\Sent]", "Trash [\\HasNoChildren \\Trash]"}));
  EXPECT_TRUE(user.GetMailbox("INBOX"));
  EXPECT_TRUE(user.GetMailbox("Sent"));
  auto other = user.GetMailbox("Other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "没有这个邮箱: Other");
  EXPECT_EQ(user.DeleteMailbox("INBOX").error().text(), "不能删除收件箱");
  EXPECT_EQ(user.RenameMailbox("INBOX", "x").error().text(), "不能重命名收件箱");
  EXPECT_TRUE(user.Logout());
}

}  // namespace
}  // namespace pw::imap
