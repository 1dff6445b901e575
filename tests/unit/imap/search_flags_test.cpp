// SEARCH criteria over the stored fields, the \Deleted question before an
// expunge, and STORE of every flag as the store keeps them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "imap/protocol/grammar.h"
#include "imap/service/mailbox_view.h"
#include "imap/service/search_match.h"
#include "service_test_util.h"
#include "store/journal.h"

namespace pw::imap {
namespace {

using test::DataDir;
using test::kUser;
using test::LogCapture;

// Parses a whole SEARCH line. On a parse error it records the failure and returns a default
// SearchKey, so the table goes on to the next case.
SearchKey criteria(const std::string& text) {
  auto cmd = parseCommand("a SEARCH " + text + "\r\n");
  EXPECT_TRUE(cmd) << text << ": " << cmd.error().text();
  return cmd ? std::get<SearchArgs>(cmd->args).criteria : SearchKey{};
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UID 7 is marked \Deleted, UID 3 is read and carries \Answered and a keyword, and UID 9's
    // 3000-byte body makes it the one large message. The dates are in different zones for the date
    // criteria.
    data.writeCurrent(
        {{.uid = 3,
          .subject = "Quarterly report",
          .body = "Numbers INSIDE the body",
          .date = "2024-01-15T23:30:00-05:00",
          .read = true,
          .flags = {"\\Answered", "work"}},
         {.uid = 5, .subject = "Lunch?", .body = "short", .date = "2024-01-16T08:00:00+08:00"},
         {.uid = 7, .subject = "gone", .body = "deleted one", .date = "2024-01-17T00:00:00Z", .deleted = true},
         {.uid = 9,
          .subject = "日本語の件名",
          .body = std::string(3000, 'z'),
          .date = "2024-02-01T12:00:00Z",
          .flags = {"\\Flagged", "\\Draft"}}},
        10);
    ASSERT_NE(data.registry().getOrCreateMailbox(kUser), nullptr);
  }

  // uid selects the result kind: true gives UIDs, false gives sequence numbers. An error is
  // reported and gives an empty list.
  std::vector<uint32_t> search(bool uid, const std::string& text) {
    auto r = view.SearchMessages(uid, criteria(text));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<uint32_t>{};
  }

  DataDir data;
  IMAPMailbox view{kUser, &data.registry()};
};

TEST_F(SearchTest, CriteriaOverTheStoredFields) {
  struct Case {
    const char* text;
    std::vector<uint32_t> uids;  // UID mode
  };
  // Top-level criteria are joined by AND. In "(UNSEEN SUBJECT lunch) OR UID 3 UID 9", the group
  // matches only 5 and the OR only 3 or 9, so nothing matches both. For ON 15-Jan-2024, UID 3 was
  // sent at 23:30 -05:00, which is 04:30 UTC on the 16th, yet it matches the 15th. In "2:3",
  // sequence 3 is the deleted-marked UID 7, and "*" is the last message, UID 9.
  const Case cases[] = {
      {"ALL", {3, 5, 7, 9}},
      {"UNDELETED", {3, 5, 9}},
      {"DELETED", {7}},
      {"SEEN", {3}},
      {"UNSEEN UNDELETED", {5, 9}},
      {"NEW UNDELETED", {5, 9}},
      {"RECENT UNDELETED", {5, 9}},
      {"OLD", {3}},
      {"ANSWERED", {3}},
      {"UNANSWERED UNDELETED", {5, 9}},
      {"FLAGGED", {9}},
      {"DRAFT", {9}},
      {"KEYWORD work", {3}},
      {"UNKEYWORD work UNDELETED", {5, 9}},
      {"FROM SENDER@EXAMPLE.ORG UNDELETED", {3, 5, 9}},
      {"FROM nobody", {}},
      {"TO user@example", {3, 5, 7, 9}},
      {"CC user", {}},
      {"BCC user", {}},
      {"SUBJECT REPORT", {3}},
      {"CHARSET UTF-8 SUBJECT {6+}\r\n件名", {9}},
      {"BODY inside", {3}},
      {"TEXT quarterly", {3}},
      {"TEXT \"charset=UTF-8\" UNDELETED", {3, 5, 9}},
      {"HEADER Subject lunch", {5}},
      {"HEADER Message-ID \"\" UNDELETED", {3, 5, 9}},
      {"HEADER X-Missing \"\"", {}},
      {"BEFORE 16-Jan-2024", {3}},
      {"ON 15-Jan-2024", {3}},  // the day in the message's own zone
      {"SINCE 17-Jan-2024", {7, 9}},
      {"SENTON 16-Jan-2024", {5}},
      {"SENTBEFORE 1-Feb-2024 SENTSINCE 16-Jan-2024", {5, 7}},
      {"LARGER 1000", {9}},
      {"SMALLER 1000 UNDELETED", {3, 5}},
      {"UID 4:8", {5, 7}},
      {"UID 8:*", {9}},
      {"OR SEEN FLAGGED", {3, 9}},
      {"NOT SEEN UNDELETED", {5, 9}},
      {"(UNSEEN SUBJECT lunch) OR UID 3 UID 9", {}},
      {"(UNSEEN SUBJECT lunch)", {5}},
      {"2:3", {5, 7}},  // sequence numbers: deleted-marked messages counted
      {"*", {9}},
  };
  // Every case runs in UID mode against the same four messages.
  for (const Case& c : cases) EXPECT_EQ(search(true, c.text), c.uids) << c.text;
}

TEST_F(SearchTest, SequenceNumbersCountDeletedMarkedMessages) {
  // The deleted-marked UID 7 keeps sequence 3, so it shifts nothing.
  EXPECT_EQ(search(false, "ALL"), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(search(false, "DELETED"), std::vector<uint32_t>{3});
  EXPECT_EQ(search(false, "UNSEEN"), (std::vector<uint32_t>{2, 3, 4}));
}

TEST_F(SearchTest, TheDeletedQuestionBeforeAnExpungeFindsTheMarkedMessages) {
  // Built by hand instead of parsed, as a caller asks before an expunge.
  SearchKey deleted;
  deleted.kind = SearchKey::Kind::Deleted;
  auto r = view.SearchMessages(true, deleted);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<uint32_t>{7});
}

TEST(SearchMatch, HeaderFieldsAndCaseFolding) {
  const std::string header =
      "Subject: Hello\r\n World\r\nX-Tag: one\r\nX-Tag: Two\r\nBroken line\r\n\r\nX-Tag: body\r\n";
  // Folded continuation lines belong to their field. Each repeated field is checked, and names and
  // values match in any case.
  EXPECT_TRUE(headerFieldContains(header, "subject", "WORLD"));
  EXPECT_TRUE(headerFieldContains(header, "X-TAG", "two"));
  // The search stops at the blank line, so a field-like line in the body is not seen.
  EXPECT_FALSE(headerFieldContains(header, "X-Tag", "body"));
  // An empty needle matches any field that is present. A line without a colon is not a field, even
  // when asked for by its whole text.
  EXPECT_TRUE(headerFieldContains(header, "x-tag", ""));
  EXPECT_FALSE(headerFieldContains(header, "Broken line", ""));
  // Folding applies to ASCII letters here: "STRA" is found in "Straße". An empty needle always
  // matches, and a needle longer than the text never does.
  EXPECT_TRUE(containsNoCase("Straße", "STRA"));
  EXPECT_TRUE(containsNoCase("abc", ""));
  EXPECT_FALSE(containsNoCase("ab", "abc"));
  EXPECT_TRUE(containsNoCase("xxAbC", "aBc"));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UID 2 starts deleted-marked and UID 4 starts read.
    data.writeCurrent({{.uid = 1}, {.uid = 2, .deleted = true}, {.uid = 3}, {.uid = 4, .read = true}}, 5);
    mb = data.registry().getOrCreateMailbox(kUser);
    ASSERT_NE(mb, nullptr);
  }
  // flags defaults to empty, so {read, deleted} alone compares against messages with no other
  // flags.
  struct Marks {
    bool read, deleted;
    std::vector<std::string> flags = {};
    bool operator==(const Marks&) const = default;
  };
  static std::vector<Marks> marksOf(const store::Listing& listing) {
    std::vector<Marks> out;
    for (const auto& entry : listing.entries) {
      out.push_back({entry.marks.read, entry.marks.deleted, store::items(entry.marks.flags)});
    }
    return out;
  }
  std::vector<Marks> marks() { return marksOf(mb->list()); }
  // The marks a server started now would load.
  std::vector<Marks> storedMarks() { return marksOf(data.stored()); }
  // Counts the records written to change journals while it lives.
  struct JournalRecords {
    JournalRecords() {
      // The hook sees each file write step. It counts only Append steps on journal files and
      // returns 0 every time. The destructor removes the hook so later tests are not counted.
      fs::setWriteFaultHook([this](fs::WriteStep step, const std::string& path) {
        if (step == fs::WriteStep::Append && path.ends_with(store::kJournalSuffix)) ++count;
        return 0;
      });
    }
    ~JournalRecords() { fs::setWriteFaultHook(nullptr); }
    std::atomic<int> count{0};
  };
  // The sequence set text must parse, because the result is dereferenced without a check.
  Status store(bool uid, const std::string& seqs, FlagOp op, std::vector<std::string> flags) {
    return view.UpdateMessagesFlags(uid, *SeqSet::parse(seqs), op, flags);
  }

  DataDir data;
  store::MailboxPtr mb;
  IMAPMailbox view{kUser, &data.registry()};
};

TEST_F(StoreTest, SeenOnAllMessagesIsOneRecord) {
  LogCapture log;
  JournalRecords records;
  // UID 4 is already read, so three messages change. All three are saved in one journal record.
  ASSERT_TRUE(store(false, "1:*", FlagOp::Add, {"\\Seen"}));
  EXPECT_TRUE(log.has("[IMAP] UpdateMessagesFlags: 更新了 3 封邮件的标记，保存到磁盘"));
  EXPECT_EQ(records.count.load(), 1);
  const std::vector<Marks> want = {{true, false}, {true, true}, {true, false}, {true, false}};
  EXPECT_EQ(marks(), want);
  EXPECT_EQ(storedMarks(), want);
}

TEST_F(StoreTest, SequenceNumbersCountDeletedMarkedMessages) {
  ASSERT_TRUE(store(false, "2", FlagOp::Add, {"\\Seen"}));
  EXPECT_EQ(marks()[1], (Marks{true, true}));
  EXPECT_EQ(marks()[2], (Marks{false, false}));
}

TEST_F(StoreTest, AddingAMarkThatIsSetChangesNothingButSettingCounts) {
  LogCapture log;
  JournalRecords records;
  // Adding a flag that is already set changes nothing, so nothing is saved.
  ASSERT_TRUE(store(false, "4", FlagOp::Add, {"\\Seen"}));
  EXPECT_TRUE(log.has("[IMAP] UpdateMessagesFlags: 没有邮件标记被更新"));
  EXPECT_EQ(records.count.load(), 0);
  log.clear();
  // A FLAGS store is counted as an update even when it sets the same value.
  ASSERT_TRUE(store(false, "4", FlagOp::Set, {"\\Seen"}));
  EXPECT_TRUE(log.has("[IMAP] UpdateMessagesFlags: 更新了 1 封邮件的标记，保存到磁盘"));
}

TEST_F(StoreTest, EveryFlagIsKeptAndFlagsReplacesThemAll) {
  LogCapture log;
  ASSERT_TRUE(store(false, "1", FlagOp::Add, {"\\Flagged", "$Junk", "\\Seen"}));
  // "$junk" matches the stored "$Junk" whatever the case, so the first spelling stays. \Seen lands
  // in the read field, not in flags.
  ASSERT_TRUE(store(false, "1", FlagOp::Add, {"$junk", "\\Answered", "$label1"}));  // keywords in any case
  EXPECT_EQ(marks()[0], (Marks{true, false, {"\\Flagged", "$Junk", "\\Answered", "$label1"}}));
  EXPECT_EQ(storedMarks()[0], marks()[0]);
  ASSERT_TRUE(store(true, "1", FlagOp::Remove, {"$JUNK", "\\Flagged", "\\Recent"}));
  // \Recent cannot be stored: it is skipped with a log line while the other removals go ahead.
  EXPECT_TRUE(log.has("[IMAP] UpdateMessagesFlags: 跳过未知标记: \\Recent"));
  EXPECT_EQ(marks()[0], (Marks{true, false, {"\\Answered", "$label1"}}));
  // FLAGS replaces every flag, \Seen and \Deleted included.
  ASSERT_TRUE(store(true, "2", FlagOp::Set, {"\\Draft", "$NotJunk"}));
  // Replacing all flags also cleared UID 2's deleted mark.
  EXPECT_EQ(marks()[1], (Marks{false, false, {"\\Draft", "$NotJunk"}}));
  ASSERT_TRUE(store(true, "2", FlagOp::Set, {"\\Deleted"}));
  EXPECT_EQ(marks()[1], (Marks{false, true, {}}));
  EXPECT_EQ(storedMarks(), marks());
  SearchKey flagged;
  flagged.kind = SearchKey::Kind::Answered;
  // A \Answered stored as a flag is found by SEARCH.
  EXPECT_EQ(*view.SearchMessages(true, flagged), std::vector<uint32_t>{1});
}

TEST_F(StoreTest, FlagsBeyondTheBoundsAreRefused) {
  struct Case {
    std::vector<std::string> flags;
    const char* error;
  };
  std::vector<std::string> tooMany;
  // Makes kMaxStoredFlags + 1 distinct keywords, one more than the bound.
  for (std::size_t i = 0; i <= kMaxStoredFlags; ++i) tooMany.push_back(fmt::format("k{}", i));
  const Case cases[] = {
      {{"\\Unknown"}, "不支持的系统标记: \\Unknown"},
      {{"\\*"}, "不支持的系统标记: \\*"},
      {{std::string(kMaxFlagBytes + 1, 'k')}, "标记过长: 最多 128 个字节"},
      {tooMany, "标记过多: 每封邮件最多 64 个标记"},
  };
  const auto before = marks();
  // Each refusal is the same for Add and Set, and it leaves every message as it was.
  for (const Case& c : cases) {
    for (FlagOp op : {FlagOp::Add, FlagOp::Set}) {
      Status st = store(true, "1:*", op, c.flags);
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  EXPECT_EQ(marks(), before);
  // A message at the bound takes no more, and the STORE changes nothing.
  tooMany.pop_back();
  ASSERT_TRUE(store(true, "1", FlagOp::Add, tooMany));
  for (bool uid : {true, false}) {
    // Message 1 is full, so the whole STORE fails and message 2 is not changed even though it has
    // room. This holds in UID and sequence mode.
    Status st = store(uid, "1:2", FlagOp::Add, {"one-more"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "标记过多: 每封邮件最多 64 个标记");
    EXPECT_EQ(marks()[0].flags, tooMany);
    EXPECT_EQ(marks()[1].flags, std::vector<std::string>{});
  }
  // "K0" matches the stored "k0" whatever the case, so no new flag is added and the full message
  // accepts it.
  ASSERT_TRUE(store(true, "1", FlagOp::Add, {"K0"}));  // already there, in another case
}

TEST_F(StoreTest, UidsReachDeletedMarkedMessages) {
  // A deleted-marked message is still reached by its UID, and its \Deleted mark can be removed.
  ASSERT_TRUE(store(true, "2", FlagOp::Add, {"\\Seen"}));
  EXPECT_EQ(marks()[1], (Marks{true, true}));
  ASSERT_TRUE(store(true, "2", FlagOp::Remove, {"\\Deleted"}));
  EXPECT_EQ(marks()[1], (Marks{true, false}));
  EXPECT_EQ(*view.VisibleUids(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(StoreTest, DeletedStaysVisibleUntilExpunged) {
  LogCapture log;
  ASSERT_TRUE(store(false, "1", FlagOp::Add, {"\\Deleted"}));
  EXPECT_TRUE(log.has("[IMAP] UpdateMessagesFlags: 邮件 UID=1 删除标记已更改: false -> true"));
  // A deleted-marked message still counts as visible and in STATUS until it is expunged.
  EXPECT_EQ(*view.VisibleUids(), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(view.Status({})->messages, 4u);
  EXPECT_EQ(storedMarks()[0], (Marks{false, true}));
  // Only deleted-marked messages inside the given UID set go. UID 1 is marked but lies outside
  // 2:4, so it stays.
  ASSERT_TRUE(view.ExpungeMessages(*SeqSet::parse("2:4")));  // UID EXPUNGE: UID 2 only
  EXPECT_EQ(*view.VisibleUids(), (std::vector<uint32_t>{1, 3, 4}));
  ASSERT_TRUE(view.Expunge());
  // The plain Expunge then removes UID 1, leaving two records on disk.
  EXPECT_EQ(storedMarks().size(), 2u);
}

}  // namespace
}  // namespace pw::imap
