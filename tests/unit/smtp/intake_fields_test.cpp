// The parsing half of SMTP DATA: fields, body choice, attachments, log lines,
// and the empty-body treatment.
#include "smtp/delivery/intake_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "mime/mime_limits.h"

namespace pw::smtp {
namespace {

// Collects the message part of every log line written during its life.
class LogCapture {
 public:
  LogCapture() {
    // Keeps only the text after the ": " that follows the first ".cpp:", and drops one trailing
    // newline.
    pw::log::setObserver([this](std::string_view line) {
      std::string_view l = line;
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      // "2006/01/02 15:04:05 file.cpp:12: message"
      const std::size_t cpp = l.find(".cpp:");
      // With no ".cpp:" in the line, sep stays npos and the whole line is kept.
      const std::size_t sep = cpp == std::string_view::npos ? cpp : l.find(": ", cpp);
      lines.emplace_back(sep == std::string_view::npos ? l : l.substr(sep + 2));
    });
  }
  // Clears the observer. The loop in UnreadableDatesUseTheArrivalTime builds a new capture per
  // case, so each sees only its own lines.
  ~LogCapture() { pw::log::setObserver(nullptr); }
  // Matches a whole message exactly, not a substring.
  bool has(std::string_view want) const {
    for (const std::string& l : lines) {
      if (l == want) return true;
    }
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;
};

const std::vector<std::string> kRcpt = {"bob@example.com", "eve@other.org"};

// The client address, sender and kRcpt reappear in the expected log lines below.
Result<IntakeResult> parse(const std::string& raw) {
  return parseIntake(raw, "127.0.0.1:5000", "alice@example.com", kRcpt);
}

// Turns every LF into CR LF, so an input "\r\n" would become "\r\r\n". The tests therefore write
// raw text with bare LFs.
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(Intake, PlainMessageWithDate) {
  LogCapture log;
  const std::string raw = crlf(
      "From: alice@example.com\nSubject: =?utf-8?B?5L2g5aW9?= world\n"
      "Date: Tue, 10 Dec 2024 08:30:00 +0800\n\nHello\nthere\n");
  Result<IntakeResult> r = parse(raw);
  ASSERT_TRUE(r);
  // The encoded-word Subject is decoded to UTF-8 and joined to the plain word after it.
  EXPECT_EQ(r->subject, "你好 world");
  EXPECT_EQ(r->contentType, "text/plain");
  // The parsed date keeps its +0800 offset rather than being shifted to UTC.
  EXPECT_EQ(formatRFC3339(r->date), "2024-12-10T08:30:00+08:00");
  EXPECT_EQ(r->body, "Hello\r\nthere\r\n");
  // A single-part message leaves bodyType empty, while a body chosen from multipart parts sets it.
  EXPECT_EQ(r->bodyType, "");
  EXPECT_FALSE(r->hasAttachments);
  // The logged size is the byte count after CR LF conversion.
  const std::string size = std::to_string(raw.size());
  EXPECT_TRUE(log.has(
      "[SMTP] 邮件信息: 发件人=alice@example.com, 收件人=[bob@example.com eve@other.org], 主题=你好 world, 大小=" +
      size + "字节, 客户端=127.0.0.1:5000"))
      << log.dump();
  EXPECT_TRUE(log.has("[SMTP] 邮件内容类型: text/plain"));
  EXPECT_TRUE(log.has("[SMTP] 邮件日期=2024-12-10T08:30:00+08:00"));
  EXPECT_TRUE(
      log.has("[SMTP] 创建邮件对象: ID=[新生成], 发件人=alice@example.com, 收件人=[bob@example.com eve@other.org], "
              "主题=你好 world, 日期=2024-12-10T08:30:00+08:00, 大小=" +
              size + "字节, 内容类型=text/plain, 有附件=false"))
      << log.dump();
}

// A trailing "(CST)" and a one-digit day both fail to parse, and a missing header logs an empty
// value. Each falls back to the arrival time, checked as not earlier than `before`.
TEST(Intake, UnreadableDatesUseTheArrivalTime) {
  struct Case {
    const char* header;
    const char* logged;
  };
  const Case cases[] = {
      {"Date: Tue, 10 Dec 2024 08:30:00 +0800 (CST)\n",
       "[SMTP] 无法解析邮件日期=Tue, 10 Dec 2024 08:30:00 +0800 (CST), 使用当前时间"},
      {"Date: Tue, 3 Dec 2024 08:30:00 +0800\n",
       "[SMTP] 无法解析邮件日期=Tue, 3 Dec 2024 08:30:00 +0800, 使用当前时间"},
      {"", "[SMTP] 无法解析邮件日期=, 使用当前时间"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const Time before = Time::now();
    Result<IntakeResult> r = parse(crlf(std::string("Subject: x\n") + c.header + "\nbody\n"));
    ASSERT_TRUE(r);
    EXPECT_GE(r->date, before);
    EXPECT_TRUE(log.has(c.logged)) << log.dump();
  }
  // A Date header that cannot be decoded.
  LogCapture log;
  // A Date that cannot even be decoded takes a different log line. Only its prefix is checked
  // because the line ends with the current time.
  Result<IntakeResult> r = parse(crlf("Date: =?x-bogus?Q?x?=\n\nbody\n"));
  ASSERT_TRUE(r);
  bool found = false;
  for (const std::string& l : log.lines) found |= l.starts_with("[SMTP] 邮件未提供日期, 使用当前时间=");
  EXPECT_TRUE(found) << log.dump();
}

TEST(Intake, CharsetsOfSinglePartMessages) {
  struct Case {
    std::string raw;
    std::string body;
  };
  // Each body is converted from its declared charset to UTF-8. The base64 case has no CR LF
  // because its decoded bytes hold none. A byte that is invalid UTF-8 becomes U+FFFD (EF BF BD).
  const Case cases[] = {
      {"Content-Type: text/plain; charset=iso-8859-1\n\ncaf\xE9\n", "café\r\n"},
      {"Content-Type: text/plain; charset=windows-1252\n\n\x93hi\x94\n", "“hi”\r\n"},
      {"Content-Type: text/plain; charset=gb2312\nContent-Transfer-Encoding: base64\n\nxOO6ww==\n", "你好"},
      {"Content-Type: text/plain; charset=Shift_JIS\n\n\x82\xB1\x82\xF1\n", "こん\r\n"},
      {"Content-Type: text/plain; charset=utf-8\n\nbad \xFF byte\n", "bad \xEF\xBF\xBD byte\r\n"},
  };
  for (const Case& c : cases) {
    Result<IntakeResult> r = parse(crlf(c.raw));
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->body, c.body) << c.raw;
  }
}

// On a single-part message an unknown charset refuses the whole message, with the error logged
// along with the client. In BadPartsAreSkipped, by contrast, a multipart only skips the part.
TEST(Intake, UnknownCharsetRefusesTheMessage) {
  LogCapture log;
  Result<IntakeResult> r = parse(crlf("Subject: x\nContent-Type: text/plain; charset=x-klingon\n\nqapla'\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown charset: message: unhandled charset \"x-klingon\"");
  EXPECT_TRUE(log.has(
      "[SMTP] 解析邮件失败: 错误=unknown charset: message: unhandled charset \"x-klingon\", 客户端=127.0.0.1:5000"))
      << log.dump();
}

TEST(Intake, HeaderSizeLimitRefusesTheMessage) {
  // One header line of 1 MiB exceeds the header size limit.
  Result<IntakeResult> r = parse("X-Big: " + std::string(1'048'576, 'a') + "\r\n\r\nbody\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "message: header exceeds maximum size");
}

// HTML is preferred over plain text. Its quoted-printable and iso-8859-1 are decoded to UTF-8, and
// both angle-bracket pairs are stripped from Content-ID. size counts the decoded bytes.
TEST(Intake, MultipartPrefersHtmlAndRecordsAttachments) {
  LogCapture log;
  const std::string raw = crlf(
      "Subject: report\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n"
      "--XX\nContent-Type: text/plain; charset=utf-8\n\nplain text\n"
      "--XX\nContent-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n<p>caf=E9</p>\n"
      "--XX\nContent-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment; filename=\"Q3 report.pdf\"\n"
      "Content-Transfer-Encoding: base64\nContent-ID: <<part1@example.com>>\n\nJVBERi0xLjQK\n"
      "--XX--\n");
  Result<IntakeResult> r = parse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contentType, "multipart/mixed");
  EXPECT_EQ(r->body, "<p>café</p>");
  EXPECT_EQ(r->bodyType, "text/html");
  ASSERT_TRUE(r->hasAttachments);
  ASSERT_EQ(r->attachments.size(), 1u);
  EXPECT_EQ(r->attachments[0].filename, "Q3 report.pdf");
  EXPECT_EQ(r->attachments[0].contentType, "application/pdf");
  EXPECT_EQ(r->attachments[0].contentId, "part1@example.com");
  EXPECT_EQ(r->attachments[0].size, 9u);  // "%PDF-1.4\n"
  // "plain text" is 10 bytes, and "<p>café</p>" is 12 because é takes two bytes in UTF-8.
  for (const char* want : {
           "[SMTP] 多部分MIME邮件: 边界=multipart/mixed; boundary=\"XX\"",
           "[SMTP] 提取到纯文本部分: 10 字节",
           "[SMTP] 提取到HTML部分: 12 字节",
           "发现附件: 文件名=Q3 report.pdf, 类型=application/pdf, 大小=9字节",
           "[SMTP] 使用HTML部分作为正文: 12 字节",
           "[SMTP] 附件数量: 1",
           "[SMTP] 附件 #1: 名称=Q3 report.pdf, 类型=application/pdf, 大小=9字节, 内容ID=part1@example.com",
       }) {
    EXPECT_TRUE(log.has(want)) << want << "\n" << log.dump();
  }
}

// A part becomes an attachment when it has a name or an attachment disposition. "inline" with a
// filename counts too, while "inline" without one supplies the body. name* and filename* are
// decoded from their declared charsets. A nameless attachment is named "attachment-" plus its
// position among attachments, and a part with no Content-Type keeps an empty contentType.
TEST(Intake, AttachmentNames) {
  const std::string raw = crlf(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment\n\nfirst\n"
      "--b\nContent-Type: image/png; name*=utf-8''%E5%9B%BE.png\n\npng\n"
      "--b\nContent-Type: text/plain\nContent-Disposition: inline; filename=\"notes.txt\"\n\nnotes\n"
      "--b\nContent-Type: text/plain\nContent-Disposition: inline\n\nbody text\n"
      "--b\nContent-Disposition: attachment\n\nno type\n"
      "--b\nContent-Type: application/zip\nContent-Disposition: attachment; filename*=iso-8859-1''r%E9sum%E9.zip\n\nzip\n"
      "--b--\n");
  Result<IntakeResult> r = parse(raw);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->attachments.size(), 5u);
  EXPECT_EQ(r->attachments[0].filename, "attachment-1");
  EXPECT_EQ(r->attachments[0].size, 5u);
  EXPECT_EQ(r->attachments[1].filename, "图.png");
  EXPECT_EQ(r->attachments[2].filename, "notes.txt");
  EXPECT_EQ(r->attachments[3].filename, "attachment-4");
  EXPECT_EQ(r->attachments[3].contentType, "");
  EXPECT_EQ(r->attachments[4].filename, "résumé.zip");
  EXPECT_EQ(r->body, "body text");
  EXPECT_EQ(r->bodyType, "text/plain");
}

TEST(Intake, NamelessAttachmentAfterTwoRecordedOnesIsNumberedThree) {
  const std::string raw = crlf(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nhi\n"
      "--b\nContent-Disposition: attachment; filename=a.bin\n\na\n"
      "--b\nContent-Disposition: attachment\n\nb\n"
      "--b\nContent-Disposition: attachment\n\nc\n"
      "--b--\n");
  Result<IntakeResult> r = parse(raw);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->attachments.size(), 3u);
  EXPECT_EQ(r->attachments[1].filename, "attachment-2");
  EXPECT_EQ(r->attachments[2].filename, "attachment-3");
}

// In a multipart, a part with an unknown charset is logged and skipped, and the next part still
// supplies the body.
TEST(Intake, BadPartsAreSkipped) {
  LogCapture log;
  const std::string raw = crlf(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain; charset=x-bogus\n\nskipped\n"
      "--b\nContent-Type: text/plain; charset=iso-8859-1\n\nt\xE9l\xE9\n"
      "--b--\n");
  Result<IntakeResult> r = parse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "télé");
  EXPECT_TRUE(log.has("解析MIME部分时出错: unknown charset: message: unhandled charset \"x-bogus\"")) << log.dump();
}

// An empty HTML part still beats the plain one and leaves body and bodyType empty. The warning
// about it logs the raw size, and no placeholder is filled here.
TEST(Intake, EmptyHtmlPartWinsAndLeavesTheBodyEmpty) {
  LogCapture log;
  const std::string raw = crlf(
      "Content-Type: multipart/alternative; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nplain\n"
      "--b\nContent-Type: text/html\n\n\n"
      "--b--\n");
  Result<IntakeResult> r = parse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->bodyType, "");
  EXPECT_TRUE(log.has("[SMTP] 使用HTML部分作为正文: 0 字节"));
  EXPECT_TRUE(
      log.has("[SMTP] 警告: 无法从多部分邮件中提取任何文本内容, 原始大小=" + std::to_string(raw.size()) + "字节"));
}

// Without a boundary parameter nothing is extracted. With no closing boundary, parts read before
// the cut are kept and the cut HTML is lost. Both messages are still accepted.
TEST(Intake, BrokenStructures) {
  struct Case {
    std::string raw;
    std::string body;
    const char* logged;
  };
  const Case cases[] = {
      {crlf("Content-Type: multipart/mixed\n\n--b\nContent-Type: text/plain\n\nlost\n--b--\n"), "",
       "解析MIME部分时出错: multipart: missing boundary parameter"},
      {crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nkept\n"
            "--b\nContent-Type: text/html\n\n<p>cut"),
       "kept", "解析MIME部分时出错: multipart: missing closing boundary"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Result<IntakeResult> r = parse(c.raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(log.has(c.logged)) << log.dump();
  }
}

// The inner alternatives are read before the outer attachment. The base64 plain part decodes to 5
// bytes, and HTML still wins.
TEST(Intake, NestedMultipartsAreWalkedDepthFirst) {
  LogCapture log;
  // As desktop clients send it: text and HTML as alternatives, then a file.
  const std::string raw = crlf(
      "Subject: minutes\nContent-Type: multipart/mixed; boundary=\"mixed\"\n\n"
      "--mixed\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
      "--alt\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\nY2Fmw6k=\n"
      "--alt\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
      "<p>caf=C3=A9</p>\n"
      "--alt--\n"
      "--mixed\nContent-Type: application/pdf; name=\"minutes.pdf\"\n"
      "Content-Disposition: attachment; filename=\"minutes.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"
      "--mixed--\n");
  Result<IntakeResult> r = parse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<p>café</p>");
  EXPECT_EQ(r->bodyType, "text/html");
  ASSERT_TRUE(r->hasAttachments);
  ASSERT_EQ(r->attachments.size(), 1u);
  EXPECT_EQ(r->attachments[0].filename, "minutes.pdf");
  EXPECT_EQ(r->attachments[0].size, 9u);
  for (const char* want :
       {"[SMTP] 提取到纯文本部分: 5 字节", "[SMTP] 提取到HTML部分: 12 字节", "[SMTP] 使用HTML部分作为正文: 12 字节"}) {
    EXPECT_TRUE(log.has(want)) << want << "\n" << log.dump();
  }
}

TEST(Intake, NestingDepthIsBounded) {
  // One text part at the bottom of `levels` nested multiparts.
  auto nested = [](int levels) {
    std::string head, tail;
    for (int i = 0; i < levels; ++i) {
      head += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
      tail = "\n--b" + std::to_string(i) + "--" + tail;
    }
    return crlf(head + "Content-Type: text/plain\n\ndeep text" + tail + "\n");
  };
  struct Case {
    int levels;
    const char* body;
  };
  // At exactly kMaxStructureDepth levels the text is reached. One level deeper gives an empty
  // body, yet the message is still accepted.
  for (const Case& c : {Case{mime::kMaxStructureDepth, "deep text"}, Case{mime::kMaxStructureDepth + 1, ""}}) {
    Result<IntakeResult> r = parse(nested(c.levels));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.body) << c.levels;
  }
}

// fillEmptyBody searches the raw data for text to use as the body. When it finds none, or 10 bytes
// or fewer, the body becomes a placeholder built from the raw size and the content type. The
// warning is always logged, and a success line is logged only when text was recovered.
TEST(FillEmptyBody, PlaceholderAndRecovery) {
  struct Case {
    std::string raw;
    const char* contentType;
    std::string body;  // "" means: the placeholder
    std::string bodyType;
  };
  const std::string nested = crlf(
      "Content-Type: multipart/mixed; boundary=outer\n\n"
      "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
      "--inner\nContent-Type: text/plain\n\ninner plain text\n"
      "--inner\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<p>inner=20html</p>\n--inner--\n"
      "--outer--\n");
  const Case cases[] = {
      // HTML first, verbatim (still encoded), up to the next "--".
      {nested, "multipart/mixed", "<p>inner=20html</p>\r\n", "text/html"},
      // Recovered text of 10 bytes or fewer keeps the placeholder.
      {crlf("Content-Type: multipart/mixed\n\n--b\nContent-Type: text/plain\n\nshort\n--b--\n"), "multipart/mixed", "",
       ""},
      // A marker at the very first byte does not count.
      {crlf("Content-Type: text/plain\n\n"), "text/plain", "", ""},
      {"X: y\r\nContent-Type: text/plain\r\n\r\nno dashes, to the end", "text/plain", "no dashes, to the end",
       "text/plain"},
      // The blank line must come after the marker's first byte, with CRLFs.
      {"X: y\nContent-Type: text/plain\n\nbare line feeds only here", "text/plain", "", ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // "subj" only appears in the warning line checked below.
    FilledBody f = fillEmptyBody(c.raw, "subj", c.contentType);
    const std::string placeholder = "[邮件数据 " + std::to_string(c.raw.size()) + " 字节，格式: " + c.contentType +
                                    "]\n\n请联系管理员查看原始邮件内容。";
    EXPECT_EQ(f.body, c.body.empty() ? placeholder : c.body) << c.raw;
    EXPECT_EQ(f.bodyType, c.bodyType);
    EXPECT_TRUE(
        log.has("[SMTP] 警告: 邮件正文为空，但原始数据大小为 " + std::to_string(c.raw.size()) + " 字节，主题: subj"))
        << log.dump();
    // The success line is logged exactly when a real body was recovered, and it gives that body's
    // size.
    EXPECT_EQ(log.has("[SMTP] 成功从原始数据中提取正文: " + std::to_string(f.body.size()) + " 字节"), !c.body.empty());
  }
}

}  // namespace
}  // namespace pw::smtp
