// The shared message builder (POP3 RETR, IMAP FETCH) and header sections.
#include "mime/rebuild.h"

#include <gtest/gtest.h>

#include <string>

#include "mime/sections.h"

namespace pw::mime {
namespace {

// Fields shared by the tests below: the date is 08:30 at a +8 hour offset, so every expected Date
// line carries +0800, and the body is two CRLF-ended lines of 10 bytes each.
StoredFields sample() {
  StoredFields f;
  f.from = "alice@example.com";
  f.to = {"bob@example.com", "carol@example.com"};
  f.subject = "Hello";
  f.date = Time::fromCivil(2024, 12, 10, 8, 30, 0, 0, 8 * 3600);
  f.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  f.messageId = "<0f8fad5b-d9cb-469f-a165-70867728950e@mail.local>";
  f.contentType = "text/plain";
  f.body = "line one\r\nline two\r\n";
  return f;
}

// The POP3 header puts From, To, Subject, Date, Message-ID and Content-Type in that order and
// joins recipients with ", ". Its Message-ID is built from the id with @localhost, not taken from
// the stored messageId.
TEST(Pop3Header, ExactBytes) {
  StoredFields f = sample();
  EXPECT_EQ(pop3Header(f),
            "From: alice@example.com\r\n"
            "To: bob@example.com, carol@example.com\r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 10 Dec 2024 08:30:00 +0800\r\n"
            "Message-ID: <0f8fad5b-d9cb-469f-a165-70867728950e@localhost>\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n");
  // With no content type the Content-Type line is left out altogether, while an empty recipient
  // list still gives a "To: " line with nothing after it.
  f.contentType.clear();
  f.to.clear();
  EXPECT_EQ(pop3Header(f),
            "From: alice@example.com\r\n"
            "To: \r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 10 Dec 2024 08:30:00 +0800\r\n"
            "Message-ID: <0f8fad5b-d9cb-469f-a165-70867728950e@localhost>\r\n"
            "\r\n");
}

// A multipart stored type gives way to the body type, or to text/plain when that is empty. A
// non-multipart stored type is kept as it is, and an empty stored type stays empty even when a
// body type is given.
TEST(RebuiltMediaType, NeverMultipart) {
  EXPECT_EQ(rebuiltMediaType("multipart/mixed", "text/html"), "text/html");
  EXPECT_EQ(rebuiltMediaType("multipart/alternative", "text/plain"), "text/plain");
  EXPECT_EQ(rebuiltMediaType("multipart/mixed", ""), "text/plain");
  EXPECT_EQ(rebuiltMediaType("text/html", ""), "text/html");
  EXPECT_EQ(rebuiltMediaType("", "text/html"), "");
  // pop3Header applies the same rule, so a multipart message is announced with its body's type.
  StoredFields f = sample();
  f.contentType = "multipart/alternative";
  f.bodyType = "text/html";
  EXPECT_NE(pop3Header(f).find("Content-Type: text/html\r\n"), std::string::npos);
}

// CR and LF in a value are each replaced by one space, so "hi\r\nBcc..." becomes "hi  Bcc..." with
// two spaces and stays on the Subject line.
TEST(ValuesCannotAddHeaderLines, LineBreaksBecomeSpaces) {
  StoredFields f = sample();
  f.subject = "hi\r\nBcc: victim@example.com";
  EXPECT_NE(pop3Header(f).find("Subject: hi  Bcc: victim@example.com\r\n"), std::string::npos);
  // The IMAP rendering follows the same rule: asking it for a Bcc field finds none and yields only
  // the blank line that ends a header section.
  ImapMessage m(f);
  EXPECT_EQ(selectHeaderFields(m.whole(), {"Bcc"}, false), "\r\n");
}

// The IMAP header differs from the POP3 one: Date comes first, Message-ID is the stored value,
// charset=UTF-8 is appended to the type and a transfer encoding line is added.
TEST(ImapMessage, ExactBytesAndStructure) {
  ImapMessage m(sample());
  const std::string header =
      "Date: Tue, 10 Dec 2024 08:30:00 +0800\r\n"
      "From: alice@example.com\r\n"
      "To: bob@example.com, carol@example.com\r\n"
      "Subject: Hello\r\n"
      "Message-ID: <0f8fad5b-d9cb-469f-a165-70867728950e@mail.local>\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n";
  EXPECT_EQ(m.header(), header);
  EXPECT_EQ(m.text(), "line one\r\nline two\r\n");
  EXPECT_EQ(m.whole(), header + "line one\r\nline two\r\n");
  EXPECT_EQ(m.size(), m.whole().size());
  const BodyStructure& s = m.structure();
  EXPECT_EQ(s.type, "text");
  EXPECT_EQ(s.subtype, "plain");
  EXPECT_EQ(s.charset, "UTF-8");
  EXPECT_EQ(s.encoding, "7bit");
  // 20 is the body's byte count ("line one\r\n" and "line two\r\n", 10 bytes each) and 2 its line
  // count.
  EXPECT_EQ(s.size, 20u);
  EXPECT_EQ(s.lines, 2u);
}

// Empty messageId and contentType fall back to a Message-ID built from the id and to text/plain;
// the non-ASCII body switches the encoding from 7bit to 8bit.
TEST(ImapMessage, DefaultsAndEightBit) {
  StoredFields f = sample();
  f.messageId.clear();
  f.contentType.clear();
  f.body = "你好\r\nlast line without break";
  ImapMessage m(f);
  EXPECT_EQ(m.header(),
            "Date: Tue, 10 Dec 2024 08:30:00 +0800\r\n"
            "From: alice@example.com\r\n"
            "To: bob@example.com, carol@example.com\r\n"
            "Subject: Hello\r\n"
            "Message-ID: <0f8fad5b-d9cb-469f-a165-70867728950e@postwick.local>\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n");
  EXPECT_EQ(m.structure().encoding, "8bit");
  // Two lines although the last one has no line break: a trailing unterminated line is counted
  // too.
  EXPECT_EQ(m.structure().lines, 2u);

  // A multipart type with body type text/html gives text/html; an empty body has zero lines and
  // empty text.
  f.contentType = "multipart/mixed";
  f.bodyType = "text/html";
  f.body = "";
  ImapMessage html(f);
  EXPECT_NE(html.header().find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_EQ(html.structure().subtype, "html");
  EXPECT_EQ(html.structure().lines, 0u);
  EXPECT_EQ(html.text(), "");
}

// A body in the placeholder form is replaced by a fixed notice that repeats the size digits and
// the stored content type.
TEST(ImapMessage, PlaceholderBodyIsRewritten) {
  StoredFields f = sample();
  f.contentType = "image/png";
  f.body = "[包含 2048 字节的数据，无法显示]";
  ImapMessage m(f);
  EXPECT_TRUE(m.placeholder().found);
  EXPECT_EQ(m.placeholder().sizeText, "2048");
  EXPECT_EQ(m.text(),
            "此邮件内容无法正确显示。\r\n\r\n原始邮件大小: 2048 字节\r\n格式: image/png\r\n\r\n请联系管理员获取帮助。");

  // A placeholder without digits is still found, with empty sizeText, and in that case the stored
  // body is left untouched.
  EXPECT_FALSE(findPlaceholder("no placeholder").found);
  Placeholder noSize = findPlaceholder("[包含字节的数据]");
  EXPECT_TRUE(noSize.found);
  EXPECT_EQ(noSize.sizeText, "");
  f.body = "[包含字节的数据]";
  EXPECT_EQ(ImapMessage(f).text(), "[包含字节的数据]");  // no size text: the stored body
}

// headerSection runs up to and including the first empty line and textSection is everything after
// it. A message with no empty line is all header and no text, and bare LF line ends also end the
// header.
TEST(Sections, HeaderAndText) {
  const std::string msg = "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore";
  EXPECT_EQ(headerSection(msg), "A: 1\r\nB: 2\r\n\r\n");
  EXPECT_EQ(textSection(msg), "body\r\n\r\nmore");
  EXPECT_EQ(headerSection("A: 1\r\n"), "A: 1\r\n");
  EXPECT_EQ(textSection("A: 1\r\n"), "");
  EXPECT_EQ(headerSection("A: 1\n\nx"), "A: 1\n\n");
}

// Field names match without regard to case, folded continuation lines go with their field, a line
// without a colon is never returned, a space before the colon is allowed, and nothing after the
// blank line is looked at.
TEST(Sections, HeaderFields) {
  const std::string msg =
      "From: a@b\r\n"
      "Subject: folded\r\n"
      "  continuation\r\n"
      "X-Other: x\r\n"
      "subject: second\r\n"
      "not a field\r\n"
      "To : c@d\r\n"
      "\r\n"
      "Subject: in the body\r\n";
  struct Case {
    std::vector<std::string> names;
    bool exclude;
    std::string want;
  };
  // Every result ends with the blank line, so a selection matching nothing is just "\r\n"; an
  // empty name list selects nothing, while excluding an empty list keeps every field.
  const Case cases[] = {
      {{"SUBJECT"}, false, "Subject: folded\r\n  continuation\r\nsubject: second\r\n\r\n"},
      {{"from", "to"}, false, "From: a@b\r\nTo : c@d\r\n\r\n"},
      {{"Date"}, false, "\r\n"},
      {{}, false, "\r\n"},
      {{"subject", "x-other"}, true, "From: a@b\r\nTo : c@d\r\n\r\n"},
      {{}, true, "From: a@b\r\nSubject: folded\r\n  continuation\r\nX-Other: x\r\nsubject: second\r\nTo : c@d\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(selectHeaderFields(msg, c.names, c.exclude), c.want);
  // A last field without a line break still ends its line.
  EXPECT_EQ(selectHeaderFields("A: 1\r\nB: 2", {"b"}, false), "B: 2\r\n\r\n");
}

}  // namespace
}  // namespace pw::mime
