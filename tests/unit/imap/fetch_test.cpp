// FETCH over the store: which messages are answered, the value of every
// item kind, body sections as RFC 3501 defines them for the rebuilt message,
// sizes that match the bytes served, and no mark changed by a fetch.
#include <gtest/gtest.h>

#include "imap/protocol/parser.h"
#include "imap/service/mailbox_view.h"
#include "imap/service/message_content.h"
#include "service_test_util.h"

namespace pw::imap {
namespace {

using test::bytesAt;
using test::DataDir;
using test::FileMessage;
using test::kUser;
using test::LogCapture;
using test::RecordSink;
using test::valueAs;

Command parse(const std::string& line) {
  Parser p(Parser::afterLogin());
  p.feed(line + "\r\n");
  const Parser::Event ev = p.next();
  EXPECT_EQ(ev.kind, Parser::Kind::Command) << line << ": " << ev.text;
  return p.command();
}

std::vector<FetchItem> items(const std::string& text) {
  Command c = parse("a FETCH 1 " + text);
  return std::get<FetchArgs>(c.args).items;
}

SeqSet set(const std::string& text) { return *SeqSet::parse(text); }

store::Email storedMessage() {
  store::Email e;
  e.ID = "0f0e0d0c-0000-4000-8000-000000000001";
  e.From = "alice@example.org";
  e.To = std::vector<std::string>{"user@example.com", "", "bob@example.net"};
  e.Subject = "Hello";
  e.setBody("line one\r\nline two\r\n");
  e.Date = Time::fromCivil(2024, 5, 6, 7, 8, 9, 0, 2 * 3600);
  e.ContentType = "text/plain";
  e.MessageID = "<m1@example.org>";
  return e;
}

class FetchTest : public ::testing::Test {
 protected:
  // Four stored messages, the second marked deleted.
  void SetUp() override {
    data.writeCurrent({{.uid = 10, .subject = "first", .read = true},
                       {.uid = 20, .subject = "gone", .deleted = true},
                       {.uid = 30, .subject = "second", .flags = {"\\Flagged", "\\Seen", "$Label1"}},
                       {.uid = 50, .subject = "third", .body = std::string(150, 'x') + "\xe4\xbd\xa0"}},
                      51);
    mb = data.registry().getOrCreateMailbox(kUser);
    ASSERT_NE(mb, nullptr);
  }

  std::vector<MessageRecord> fetch(bool uid, const std::string& seqs, const std::string& itemText) {
    RecordSink sink;
    auto st = view.ListMessages(uid, set(seqs), items(itemText), sink);
    EXPECT_TRUE(st) << st.error().text();
    return std::move(sink.records);
  }

  DataDir data;
  store::MailboxPtr mb;
  IMAPMailbox view{kUser, &data.registry()};
};

TEST_F(FetchTest, TheSetSelectsMessagesByTheirNumbers) {
  struct Case {
    bool uid;
    const char* set;
    std::vector<uint32_t> seqs;
  };
  const Case cases[] = {
      {false, "1:*", {1, 2, 3, 4}},
      {false, "*", {4}},
      {false, "2", {2}},
      {false, "3:1", {1, 2, 3}},
      {false, "5:*", {4}},
      {false, "5", {}},
      {true, "1:*", {1, 2, 3, 4}},
      {true, "100:*", {4}},
      {true, "20", {2}},  // deleted-marked
      {true, "30", {3}},
      {true, "11:49", {2, 3}},
      {true, "*", {4}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> seqs;
    for (const MessageRecord& r : fetch(c.uid, c.set, "FLAGS")) seqs.push_back(r.seq);
    EXPECT_EQ(seqs, c.seqs) << (c.uid ? "UID " : "") << c.set;
  }
}

TEST_F(FetchTest, FlagsShowSeenOrRecentDeletedAndTheStoredKeywords) {
  auto records = fetch(false, "1:*", "(UID FLAGS)");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].uid, 10u);
  EXPECT_EQ(valueAs<Flags>(records[0], 1)->list, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(valueAs<Flags>(records[1], 1)->list, (std::vector<std::string>{"\\Recent", "\\Deleted"}));
  EXPECT_EQ(valueAs<Flags>(records[2], 1)->list, (std::vector<std::string>{"\\Recent", "\\Flagged", "$Label1"}));
  EXPECT_EQ(valueAs<Flags>(records[3], 1)->list, std::vector<std::string>{"\\Recent"});
}

TEST_F(FetchTest, SizeIsTheLengthOfTheWholeMessageServed) {
  auto records = fetch(true, "1:*", "(RFC822.SIZE BODY.PEEK[] RFC822 BODY.PEEK[HEADER] BODY.PEEK[TEXT])");
  ASSERT_EQ(records.size(), 4u);
  for (const MessageRecord& r : records) {
    const std::string whole = bytesAt(r, 1);
    EXPECT_EQ(valueAs<Size>(r, 0)->octets, whole.size());
    EXPECT_EQ(bytesAt(r, 2), whole);
    EXPECT_EQ(bytesAt(r, 3) + bytesAt(r, 4), whole);
    EXPECT_TRUE(bytesAt(r, 3).ends_with("\r\n\r\n"));
  }
}

TEST_F(FetchTest, FetchingNeverMarksAMessageRead) {
  fetch(false, "1:*", "(BODY[] RFC822 BODY[TEXT])");
  const store::Listing listing = mb->list();
  EXPECT_FALSE(listing.entries[2].marks.read);
  EXPECT_FALSE(listing.entries[3].marks.read);
}

TEST_F(FetchTest, AClientThatGoesAwayStopsTheListing) {
  RecordSink sink;
  sink.limit = 1;
  ASSERT_TRUE(view.ListMessages(false, set("1:*"), items("FLAGS"), sink));
  EXPECT_EQ(sink.records.size(), 1u);
}

TEST_F(FetchTest, TheDetailLogRepeatsAtMostAHundredCharacters) {
  LogCapture log;
  fetch(false, "4", "BODY.PEEK[]");
  const std::string line = log.find("[IMAP详细] - 正文前100字符: ");
  ASSERT_NE(line, "");
  EXPECT_NE(line.find(std::string(100, 'x') + "...\n"), std::string::npos);
  EXPECT_TRUE(log.has("[IMAP详细]   - 完整邮件: "));
  EXPECT_TRUE(log.has("[IMAP] ListMessages: 处理特殊Body请求: BODY[], 区段: "));
  EXPECT_TRUE(log.has("[IMAP] ListMessages: 已发送邮件 #4 到客户端: UID=50, 主题=third"));
  for (const std::string& l : log.lines()) EXPECT_LT(l.size(), 400u) << l;
}

TEST(MessageContent, SectionsOfTheRebuiltMessage) {
  const store::Email e = storedMessage();
  auto c = MessageContent::rebuilt(e);
  const std::string header = std::string(c->header());
  EXPECT_EQ(header,
            "Date: Mon, 06 May 2024 07:08:09 +0200\r\n"
            "From: alice@example.org\r\n"
            "To: user@example.com, , bob@example.net\r\n"
            "Subject: Hello\r\n"
            "Message-ID: <m1@example.org>\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n");
  EXPECT_EQ(c->text(), e.body());
  EXPECT_EQ(c->size(), header.size() + e.body().size());

  struct Case {
    std::string item;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"BODY[]", header + e.body()},
      {"BODY[HEADER]", header},
      {"BODY[TEXT]", e.body()},
      {"BODY[HEADER.FIELDS (SUBJECT FROM)]", "From: alice@example.org\r\nSubject: Hello\r\n\r\n"},
      {"BODY[HEADER.FIELDS (X-NONE)]", "\r\n"},
      {"BODY[HEADER.FIELDS.NOT (DATE FROM TO SUBJECT MESSAGE-ID)]",
       "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"},
      {"BODY[1]", e.body()},
      {"BODY[1.MIME]", "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"},
      {"BODY[2]", std::nullopt},
      {"BODY[1.1]", std::nullopt},
      {"BODY[1.HEADER]", std::nullopt},
      {"BODY[1.TEXT]", std::nullopt},
  };
  for (const Case& k : cases) {
    const std::vector<FetchItem> parsed = items(k.item);
    ASSERT_EQ(parsed.size(), 1u) << k.item;
    std::optional<Bytes> got = c->section(parsed[0].section);
    ASSERT_EQ(got.has_value(), k.content.has_value()) << k.item;
    if (got) {
      EXPECT_EQ(got->view(), *k.content) << k.item;
    }
  }
}

TEST(MessageContent, BodyStructureDescribesTheSinglePart) {
  store::Email e = storedMessage();
  e.setBody("caf\xc3\xa9\r\nsecond line");
  e.ContentType = "multipart/alternative";
  e.BodyType = "text/html";
  auto c = MessageContent::rebuilt(e);
  const BodyStructure& b = *c->structure();
  EXPECT_EQ(b.type, "text");
  EXPECT_EQ(b.subtype, "html");
  EXPECT_EQ(b.params, (std::vector<std::pair<std::string, std::string>>{{"charset", "UTF-8"}}));
  EXPECT_EQ(b.encoding, "8bit");
  EXPECT_EQ(b.size, e.body().size());
  EXPECT_EQ(b.lines, 2u);
  EXPECT_TRUE(b.parts.empty());
  // The header never declares multipart without a boundary.
  EXPECT_NE(c->header().find("Content-Type: text/html; charset=UTF-8\r\n"), std::string_view::npos);
  EXPECT_NE(c->header().find("Content-Transfer-Encoding: 8bit\r\n"), std::string_view::npos);
}

TEST(MessageContent, AnEmptyContentTypeIsPlainText) {
  store::Email e = storedMessage();
  e.ContentType = "";
  auto c = MessageContent::rebuilt(e);
  EXPECT_NE(c->header().find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string_view::npos);
  EXPECT_EQ(c->structure()->subtype, "plain");
}

TEST(MessageContent, APlaceholderBodyIsServedAsANotice) {
  store::Email e = storedMessage();
  e.setBody("[包含 2048 字节的数据]");
  e.ContentType = "image/png";
  auto c = MessageContent::rebuilt(e);
  EXPECT_EQ(c->text(),
            "此邮件内容无法正确显示。\r\n\r\n原始邮件大小: 2048 字节\r\n格式: image/png\r\n\r\n请联系管理员获取帮助。");
  EXPECT_EQ(e.body(), "[包含 2048 字节的数据]");
}

TEST(MessageContent, EnvelopeAndInternalDateComeFromTheStoredFields) {
  store::Email e = storedMessage();
  auto env = envelopeOf(e);
  EXPECT_EQ(env->date, "Mon, 06 May 2024 07:08:09 +0200");
  EXPECT_EQ(env->subject, "Hello");
  ASSERT_EQ(env->from.size(), 1u);
  EXPECT_EQ(env->from[0].name, "alice@example.org");
  EXPECT_EQ(env->from[0].mailbox, "alice");
  EXPECT_EQ(env->from[0].host, "example.org");
  ASSERT_EQ(env->to.size(), 2u);  // the empty recipient is left out
  EXPECT_EQ(env->to[1].mailbox, "bob");
  EXPECT_EQ(env->messageId, "<m1@example.org>");
  EXPECT_TRUE(env->cc.empty());
  const DateTime t = internalDateOf(e);
  EXPECT_EQ(formatDateTime(t), " 6-May-2024 07:08:09 +0200");

  e.MessageID.clear();
  EXPECT_EQ(envelopeOf(e)->messageId, "<0f0e0d0c-0000-4000-8000-000000000001@postwick.local>");
  EXPECT_NE(MessageContent::rebuilt(e)->header().find(
                "Message-ID: <0f0e0d0c-0000-4000-8000-000000000001@postwick.local>\r\n"),
            std::string_view::npos);
}

TEST(MessageContent, AddressesFromStoredTexts) {
  struct Case {
    const char* text;
    const char* mailbox;
    const char* host;
  };
  const Case cases[] = {{"a@b.c", "a", "b.c"}, {"plain", "plain", ""}, {"x@y@z", "x", "y"}, {"@h", "", "h"}};
  for (const Case& c : cases) {
    const Address a = addressOf(c.text);
    EXPECT_EQ(a.name, c.text);
    EXPECT_EQ(a.mailbox, c.mailbox) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_FALSE(a.adl);
  }
}

TEST(MessageContent, FlagsLeaveOutTheMarksShownApart) {
  EXPECT_EQ(flagsOf(true, false, {"\\seen", "\\Deleted", "\\Recent", "\\Answered", "work"}),
            (std::vector<std::string>{"\\Seen", "\\Answered", "work"}));
  EXPECT_EQ(flagsOf(false, true, {}), (std::vector<std::string>{"\\Recent", "\\Deleted"}));
}

}  // namespace
}  // namespace pw::imap
