// The INBOX view's loading rules (file choice, conversion, UID and NextUID
// repair, gap warning, placeholder bodies), its reload and its simple
// operations, over a real data directory.
#include <gtest/gtest.h>

#include "imap/service/mailbox_view.h"
#include "service_test_util.h"
#include "store/mailbox_json.h"

namespace pw::imap {
namespace {

using test::DataDir;
using test::FileMessage;
using test::kUser;
using test::LogCapture;

std::vector<uint32_t> uidsOf(const store::Mailbox& mb) {
  std::vector<uint32_t> out;
  for (const auto& entry : mb.list().entries) out.push_back(entry.marks.uid);
  return out;
}

std::vector<std::string> subjectsOf(const store::Mailbox& mb) {
  std::vector<std::string> out;
  for (const auto& entry : mb.list().entries) out.push_back(entry.email->Subject);
  return out;
}

uint32_t nextUidOf(const store::Mailbox& mb) { return mb.list().nextUID; }

store::DecodedMailbox decodeFile(const std::string& path) {
  auto decoded = store::decodeMailbox(pw::test::readFile(path));
  EXPECT_TRUE(decoded) << decoded.error().text();
  return decoded ? std::move(*decoded) : store::DecodedMailbox{};
}

// Registers the user's mailbox as a login would, then loads it with the view.
store::MailboxPtr loadWithView(DataDir& data, Status* result = nullptr) {
  store::MailboxPtr mb = data.registry().getOrCreateMailbox(kUser);
  EXPECT_NE(mb, nullptr);
  IMAPMailbox view(kUser, &data.registry());
  Status st = view.loadUserEmails();
  if (result) {
    *result = st;
  } else {
    EXPECT_TRUE(st) << st.error().text();
  }
  return mb;
}

TEST(MailboxLoad, AnOlderFileAloneIsLoadedAndWrittenUnderTheCurrentName) {
  DataDir data;
  data.writeOld({{.uid = 1, .subject = "one"}, {.uid = 2, .subject = "two"}}, 3);
  const std::string oldBytes = pw::test::readFile(data.oldFile());
  LogCapture log;
  store::MailboxPtr mb = loadWithView(data);
  EXPECT_TRUE(log.has("[IMAP] 只存在旧格式文件，使用旧格式"));
  EXPECT_TRUE(log.has("[IMAP] 将旧格式转换为新格式"));
  EXPECT_TRUE(log.has("[IMAP] 已保存为新格式: " + data.currentFile()));
  EXPECT_EQ(subjectsOf(*mb), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(fs::fileExists(data.currentFile()));
  auto file = decodeFile(data.currentFile());
  ASSERT_EQ(file.emails.size(), 2u);
  EXPECT_EQ(file.emails[1]->Subject, "two");
  EXPECT_EQ(file.nextUID, 3u);
  EXPECT_EQ(pw::test::readFile(data.oldFile()), oldBytes);  // left in place
}

TEST(MailboxLoad, TheFileIsChosenByModificationTime) {
  struct Case {
    int currentTime, oldTime;
    const char* loaded;
    const char* logLine;
  };
  const Case cases[] = {
      {100, 200, "older", "[IMAP] 旧格式文件更新，使用旧格式"},
      {200, 200, "older", "[IMAP] 旧格式文件更新，使用旧格式"},
      {201, 200, "current", "[IMAP] 新格式文件更新，使用新格式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loaded);
    DataDir data;
    data.writeCurrent({{.uid = 1, .subject = "current"}}, 2);
    data.writeOld({{.uid = 1, .subject = "older"}, {.uid = 2, .subject = "older 2"}}, 3);
    DataDir::setMTime(data.currentFile(), c.currentTime);
    DataDir::setMTime(data.oldFile(), c.oldTime);
    LogCapture log;
    store::MailboxPtr mb = loadWithView(data);
    EXPECT_TRUE(log.has(c.logLine));
    EXPECT_EQ(subjectsOf(*mb).front(), c.loaded);
    // An older file that won is written over the current one.
    EXPECT_EQ(decodeFile(data.currentFile()).emails.front()->Subject, c.loaded);
  }
}

TEST(MailboxLoad, MissingUidsAreRenumberedByDateAndSaved) {
  DataDir data;
  data.writeCurrent({{.uid = 0, .subject = "third", .date = "2024-03-03T00:00:00Z"},
                     {.uid = 0, .subject = "first", .date = "2024-01-01T00:00:00Z"},
                     {.uid = 0, .subject = "second", .date = "2024-02-02T00:00:00+05:00"}},
                    2);
  LogCapture log;
  store::MailboxPtr mb = loadWithView(data);
  EXPECT_TRUE(log.has("[IMAP] 发现无效的UID分配，进行修复"));
  EXPECT_TRUE(log.has("[IMAP] 修复邮件UID: first, 旧UID=0, 新UID=1"));
  EXPECT_TRUE(log.has("[IMAP] 修正NextUID: 旧值=2, 新值=4"));
  EXPECT_TRUE(log.has("[IMAP] 成功保存修复后的邮箱: NextUID=4, 邮件数量=3"));
  EXPECT_EQ(subjectsOf(*mb), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(uidsOf(*mb), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(nextUidOf(*mb), 4u);
  auto file = decodeFile(data.currentFile());
  ASSERT_EQ(file.emails.size(), 3u);
  EXPECT_EQ(file.emails[0]->Subject, "first");
  EXPECT_EQ(file.emails[2]->UID, 3u);
  EXPECT_EQ(file.nextUID, 4u);
}

TEST(MailboxLoad, UidRulesTable) {
  struct Case {
    std::vector<uint32_t> uids;
    uint32_t next;
    std::vector<uint32_t> wantUids;
    uint32_t wantNext;
    bool saved;
    const char* gap;  // the gap warning's list, "" for none
  };
  const Case cases[] = {
      {{1, 2, 5}, 6, {1, 2, 5}, 6, false, "[3 4]"},
      {{3, 7}, 7, {3, 7}, 8, true, "[1 2 4 5 6]"},
      {{3, 7}, 9, {3, 7}, 9, false, "[1 2 4 5 6]"},
      {{5, 5, 7}, 8, {5, 5, 7}, 8, false, "[1 2 3 4 6]"},
      {{1, 1, 1}, 2, {1, 2, 3}, 4, true, ""},
      {{2, 0}, 3, {1, 2}, 3, true, ""},  // renumbered; max stays 2
      {{1, 2}, 0, {1, 2}, 3, true, ""},
      {{4294967295u}, 5, {4294967295u}, 4294967295u, true, "[1 2 3 4 5 6 7 8 9 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.uids));
    DataDir data;
    std::vector<FileMessage> messages;
    int day = 1;
    for (uint32_t u : c.uids) {
      messages.push_back(
          {.uid = u, .subject = fmt::format("m{}", day), .date = fmt::format("2024-01-{:02}T00:00:00Z", day)});
      ++day;
    }
    data.writeCurrent(messages, c.next);
    const std::string before = pw::test::readFile(data.currentFile());
    LogCapture log;
    store::MailboxPtr mb = loadWithView(data);
    EXPECT_EQ(uidsOf(*mb), c.wantUids);
    EXPECT_EQ(nextUidOf(*mb), c.wantNext);
    EXPECT_EQ(pw::test::readFile(data.currentFile()) != before, c.saved);
    const std::string gap = log.find("[IMAP] 警告: UID序列不连续，缺少: ");
    if (std::string_view(c.gap).empty()) {
      EXPECT_EQ(gap, "");
    } else {
      EXPECT_NE(gap.find(std::string("缺少: ") + c.gap), std::string::npos) << gap;
    }
  }
}

TEST(MailboxLoad, AHugeGapIsListedInPart) {
  DataDir data;
  data.writeCurrent({{.uid = 1}, {.uid = 4000000000u}}, 4000000001u);
  LogCapture log;
  loadWithView(data);
  const std::string gap = log.find("[IMAP] 警告: UID序列不连续，缺少: [2 3 4 ");
  ASSERT_NE(gap, "");
  EXPECT_NE(gap.find(" 1001 ...]"), std::string::npos) << gap.substr(gap.size() - 40);
  EXPECT_EQ(gap.find(" 1002"), std::string::npos);
}

TEST(MailboxLoad, EmptyBodiesOfMessagesThatHadContentGetANotice) {
  DataDir data;
  data.writeCurrent({{.uid = 1, .body = "", .size = 300, .contentType = "image/png"},
                     {.uid = 2, .body = "", .size = 0},
                     {.uid = 3, .body = "kept"}},
                    4);
  LogCapture log;
  store::MailboxPtr mb = loadWithView(data);
  const std::string notice =
      "此邮件内容无法正确显示。\r\n\r\n原始邮件大小: 300 字节\r\n格式: image/png\r\n\r\n请联系管理员获取帮助。";
  EXPECT_TRUE(log.has("[IMAP] 发现空正文但有大小的邮件: ID=id-1-subject, 大小=300"));
  EXPECT_TRUE(log.has("[IMAP] 邮箱数据已修复，准备保存到磁盘"));
  const store::Listing listing = mb->list();
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[0].email->body(), notice);
  EXPECT_EQ(listing.entries[1].email->body(), "");
  EXPECT_EQ(listing.entries[2].email->body(), "kept");
  EXPECT_EQ(decodeFile(data.currentFile()).emails[0]->body(), notice);
}

TEST(MailboxLoad, WithoutAnyFileAnEmptyOneIsWritten) {
  DataDir data;
  store::MailboxPtr mb = data.registry().initMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  ASSERT_TRUE(fs::removeFile(data.currentFile()));
  LogCapture log;
  IMAPMailbox view(kUser, &data.registry());
  ASSERT_TRUE(view.loadUserEmails());
  EXPECT_TRUE(log.has("[IMAP] 找不到邮箱文件: "));
  EXPECT_TRUE(log.has("[IMAP] 已创建新的空邮箱文件: " + data.currentFile()));
  EXPECT_TRUE(log.has("[IMAP] 成功加载邮箱: 用户=user@example.com, 邮件数量=0, 下一个UID=1"));
  EXPECT_TRUE(fs::fileExists(data.currentFile()));
}

TEST(MailboxView, AFailedReloadKeepsTheListInMemory) {
  DataDir data;
  data.writeCurrent({{.uid = 1}, {.uid = 2}}, 3);
  store::MailboxPtr mb = loadWithView(data);
  pw::test::writeFile(data.currentFile(), "{not json");
  LogCapture log;
  IMAPMailbox view(kUser, &data.registry());
  auto status = view.Status({StatusItem::Messages});
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("解析邮箱JSON数据失败"), std::string::npos) << status.error().text();
  EXPECT_TRUE(log.has("[IMAP] 刷新邮箱失败，使用内存中的数据: "));
  EXPECT_EQ(uidsOf(*mb), (std::vector<uint32_t>{1, 2}));
}

TEST(MailboxView, WithoutARegisteredMailboxEveryOperationFails) {
  DataDir data;
  IMAPMailbox view(kUser, &data.registry());
  LogCapture log;
  auto status = view.Status({});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "邮箱不存在");
  EXPECT_TRUE(log.has("[IMAP] 邮箱不存在: user@example.com"));
  EXPECT_FALSE(view.Expunge());
  EXPECT_FALSE(view.VisibleUids());
}

TEST(MailboxView, OperationsWithinTheReloadIntervalLoadTheFileOnce) {
  DataDir data;
  data.writeCurrent({{.uid = 1}}, 2);
  loadWithView(data);
  IMAPMailbox view(kUser, &data.registry());
  LogCapture log;
  ASSERT_TRUE(view.Status({}));
  ASSERT_TRUE(view.Status({}));
  EXPECT_EQ(log.count("[IMAP] 刷新邮箱数据: user@example.com"), 1);
}

TEST(MailboxView, StatusCountsEveryMessageAndTheUnseenOnes) {
  DataDir data;
  data.writeCurrent({{.uid = 1, .read = false, .deleted = true}, {.uid = 2, .read = true}, {.uid = 3}}, 4);
  loadWithView(data);
  IMAPMailbox view(kUser, &data.registry());
  LogCapture log;
  auto st = view.Status({StatusItem::Messages, StatusItem::Unseen});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "INBOX");
  EXPECT_EQ(st->messages, 3u);  // the deleted-marked one too, until expunged
  EXPECT_EQ(st->unseen, 2u);
  EXPECT_EQ(st->uidValidity, 1u);
  EXPECT_EQ(st->uidNext, 4u);
  EXPECT_EQ(st->recent, 2u);  // as many as FETCH reports \Recent for
  EXPECT_EQ(st->items, (std::vector<StatusItem>{StatusItem::Messages, StatusItem::Unseen}));
  EXPECT_TRUE(log.has("[IMAP] Status: 未读邮件数=2"));
  EXPECT_EQ(*view.VisibleUids(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(MailboxView, ExpungeRemovesDeletedMessagesAndSaves) {
  DataDir data;
  data.writeCurrent({{.uid = 1, .deleted = true}, {.uid = 2}, {.uid = 3, .deleted = true}}, 4);
  store::MailboxPtr mb = loadWithView(data);
  IMAPMailbox view(kUser, &data.registry());
  ASSERT_TRUE(view.Expunge());
  EXPECT_EQ(uidsOf(*mb), (std::vector<uint32_t>{2}));
  const store::Listing stored = data.stored();
  ASSERT_EQ(stored.entries.size(), 1u);
  EXPECT_EQ(stored.entries[0].marks.uid, 2u);
}

TEST(MailboxView, NameInfoAndLimits) {
  DataDir data;
  IMAPMailbox view(kUser, &data.registry());
  EXPECT_EQ(view.Name(), "INBOX");
  const MailboxInfo info = view.Info();
  EXPECT_EQ(info.attributes, std::vector<std::string>{"\\Noinferiors"});
  EXPECT_EQ(info.delimiter, "/");
  EXPECT_EQ(info.name, "INBOX");
  EXPECT_TRUE(view.SetSubscribed(true));
  EXPECT_TRUE(view.Check());
  // No mailbox registered for the user (no login): nothing to copy from or append to.
  auto copy = view.CopyMessages(true, SeqSet({{1, 1}}), "Archive");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "邮箱不存在");
  EXPECT_EQ(view.CheckAppend(20).error().text(), "邮箱不存在");
  ASSERT_TRUE(data.registry().getOrCreateMailbox(kUser));
  EXPECT_TRUE(view.CheckAppend(20));
  auto big = view.CheckAppend(kMaxAppendBytes + 1);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().text().starts_with("[TOOBIG]")) << big.error().text();
}

}  // namespace
}  // namespace pw::imap
