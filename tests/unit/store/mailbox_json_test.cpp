// The mailbox file codec: exact bytes written, and what reading accepts.
#include "store/mailbox_json.h"

#include <gtest/gtest.h>

#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

std::string golden() { return pw::test::readFile(POSTWICK_STORE_TEST_DATA "/golden.mailbox.json"); }

std::string encoded(const EmailList& emails, bool emailsAbsent, uint32_t nextUID) {
  auto out = encodeMailbox(emails, emailsAbsent, nextUID);
  EXPECT_TRUE(out) << out.error().text();
  return out ? *out : std::string();
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// The emailsAbsent flag picks between an empty array and null for the emails member, and nextUID
// is written as given; output uses two-space indentation and ends at the closing brace with no
// newline.
TEST(MailboxJson, EmptyMailboxIsFourLines) {
  EXPECT_EQ(encoded({}, false, 1), "{\n  \"emails\": [],\n  \"next_uid\": 1\n}");
  EXPECT_EQ(encoded({}, true, 3), "{\n  \"emails\": null,\n  \"next_uid\": 3\n}");
}

// A round trip of the reference file: every field must decode as listed, and the encoder must then
// reproduce the input bytes exactly, so absent and empty optional lists have to stay distinct.
TEST(MailboxJson, GoldenFileDecodesAndEncodesByteForByte) {
  std::string bytes = golden();
  auto mb = decodeMailbox(bytes);
  ASSERT_TRUE(mb) << mb.error().text();
  ASSERT_EQ(mb->emails.size(), 4u);
  EXPECT_FALSE(mb->emailsAbsent);
  EXPECT_EQ(mb->nextUID, 11u);

  const Email& a = *mb->emails[0];
  EXPECT_EQ(a.ID, "0b6e7c1e-3f5a-4d2b-9c8e-1a2b3c4d5e6f");
  EXPECT_EQ(a.UID, 7u);
  EXPECT_EQ(items(a.To), (std::vector<std::string>{"bob@example.org", "carol@example.net"}));
  EXPECT_EQ(a.Subject, "Grüße & <news> — 中文");
  // The body holds the raw characters its escapes stand for: control bytes, quotes, a backslash
  // and DEL (0x7f), after the HTML-looking text.
  EXPECT_NE(a.body().find("Line1\nLine2\r\n\t\"quoted\" back\\slash <b>&amp;</b> \x01\x1f\b\f del:\x7f"),
            std::string::npos);
  EXPECT_NE(a.body().find("seps:\u2028\u2029 repl:\ufffd emoji:😀"), std::string::npos);
  // Offsets are seconds east of UTC, 8 * 3600 = 28800 for +08:00; the fraction .1234 is 123400000
  // nanoseconds, and formatting writes it back without trailing zeros.
  EXPECT_EQ(a.Date.offset, 8 * 3600);
  EXPECT_EQ(a.Date.nsec, 123400000);
  EXPECT_EQ(formatRFC3339Nano(a.Date), "2024-03-05T14:07:09.1234+08:00");
  EXPECT_TRUE(a.Read);
  EXPECT_FALSE(a.Deleted);
  // 4294967295 is the largest uint32_t value, so Size reaches its upper bound without wrapping.
  EXPECT_EQ(a.Size, 4294967295u);
  EXPECT_TRUE(a.HasAttach);
  ASSERT_EQ(items(a.Attachments).size(), 2u);
  EXPECT_EQ((*a.Attachments)[0].Filename, "report \"Q1\".pdf");
  EXPECT_EQ((*a.Attachments)[0].Size, 12345u);
  EXPECT_EQ((*a.Attachments)[1].ContentID, "<img1@x>");
  EXPECT_EQ(items(a.Flags), (std::vector<std::string>{"\\Flagged", "$Label1"}));
  EXPECT_EQ(a.MessageID, "<0b6e7c1e-3f5a-4d2b-9c8e-1a2b3c4d5e6f@postwick.local>");
  EXPECT_EQ(a.BodyType, "text/html");
  EXPECT_FALSE(a.hasRawData());

  // Record b has no to, attachments or flags members, so its optional lists stay disengaged;
  // record c below has an empty to list, and the encoder must keep the two apart to match the
  // bytes.
  const Email& b = *mb->emails[1];
  EXPECT_FALSE(b.To.has_value());
  EXPECT_FALSE(b.Attachments.has_value());
  EXPECT_FALSE(b.Flags.has_value());
  EXPECT_TRUE(b.Deleted);
  EXPECT_EQ(b.Date.offset, 0);
  EXPECT_TRUE(b.BodyType.empty());

  const Email& c = *mb->emails[2];
  ASSERT_TRUE(c.To.has_value());
  EXPECT_TRUE(c.To->empty());
  EXPECT_TRUE(c.Date.isZero());

  // -(5 * 3600 + 30 * 60) is -19800 seconds, an offset of -05:30; nsec 1 checks that a single
  // nanosecond survives decoding.
  EXPECT_EQ(mb->emails[3]->Date.offset, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(mb->emails[3]->Date.nsec, 1);

  EXPECT_EQ(encoded(mb->emails, mb->emailsAbsent, mb->nextUID), bytes);
}

// Marks changed after one encode must show in the next, and a copy of the changed record must
// encode the same as the original, so the encoder takes Read, Deleted, UID and Flags from the
// record at each call.
TEST(MailboxJson, MarksAreWrittenAfresh) {
  EmailList list{test::message("s")};
  list[0]->ID = "id1";
  list[0]->MessageID = "<m>";
  std::string first = encoded(list, false, 2);
  list[0]->Read = true;
  list[0]->Deleted = true;
  list[0]->UID = 42;
  list[0]->Flags = std::vector<std::string>{"\\Seen"};
  std::string second = encoded(list, false, 2);
  auto copy = std::make_shared<Email>(*list[0]);
  EXPECT_EQ(encoded({copy}, false, 2), second);
  EXPECT_NE(first, second);
  // The substrings fix the layout: record members sit at six spaces, flag items at eight, and the
  // backslash of \Seen appears escaped once for JSON and once more for the C++ literal.
  EXPECT_NE(second.find("\"uid\": 42,"), std::string::npos);
  EXPECT_NE(second.find("\"read\": true,\n      \"deleted\": true,"), std::string::npos);
  EXPECT_NE(second.find("\"flags\": [\n        \"\\\\Seen\"\n      ],"), std::string::npos);
}

TEST(MailboxJson, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"中文 é 😀", "\"中文 é 😀\""},
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},                        // truncated sequence: each byte
      {"\xc0\x80", "\"\\ufffd\\ufffd\""},                        // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // beyond U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                      // a real U+FFFD stays as it is
  };
  // The input is streamed on failure so the failing case shows in the message.
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

// Invalid bytes are replaced in every string the encoder writes, including attachment names, and
// the replacement decodes back as a real U+FFFD character rather than escape text.
TEST(MailboxJson, InvalidUtf8IsReplacedInEveryField) {
  auto e = test::message("sub\xff", "bo\xc3");
  e->ID = "i\x80";
  e->From = "f\xfe";
  // The brace order here is filename, content type, content id, size, then a fifth string left
  // empty.
  e->Attachments = std::vector<EmailAttachment>{{"n\xff", "t", "", 1, ""}};
  std::string out = encoded({e}, false, 2);
  EXPECT_NE(out.find("\"id\": \"i\\ufffd\""), std::string::npos);
  EXPECT_NE(out.find("\"from\": \"f\\ufffd\""), std::string::npos);
  EXPECT_NE(out.find("\"subject\": \"sub\\ufffd\""), std::string::npos);
  EXPECT_NE(out.find("\"body\": \"bo\\ufffd\""), std::string::npos);
  EXPECT_NE(out.find("\"filename\": \"n\\ufffd\""), std::string::npos);
  auto back = decodeMailbox(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->emails[0]->Subject, "sub\ufffd");
}

// The decoder also accepts raw invalid bytes inside a file's string literal and turns each into
// U+FFFD.
TEST(MailboxJson, RawInvalidUtf8InAFileReadsAsReplacementCharacter) {
  std::string file =
      "{\"emails\": [{\"subject\": \"a\xff"
      "b\", \"body\": \"x\"}], \"next_uid\": 2}";
  auto mb = decodeMailbox(file);
  ASSERT_TRUE(mb) << mb.error().text();
  EXPECT_EQ(mb->emails[0]->Subject,
            "a\ufffd"
            "b");
}

// A leap day with a half second: .5 is written with no trailing zeros, the -7 hour offset is
// written as -07:00 instead of being converted to UTC, and the decoded time compares equal.
TEST(MailboxJson, DatesKeepTheirOffset) {
  auto e = test::message("s");
  e->Date = Time::fromCivil(2020, 2, 29, 23, 0, 0, 500000000, -7 * 3600);
  std::string out = encoded({e}, false, 1);
  EXPECT_NE(out.find("\"date\": \"2020-02-29T23:00:00.5-07:00\""), std::string::npos);
  auto back = decodeMailbox(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->emails[0]->Date.offset, -7 * 3600);
  EXPECT_EQ(back->emails[0]->Date, e->Date);
}

// With BodyType empty the record ends at message_id with no trailing comma; once set, body_type
// follows message_id as the record's last member.
TEST(MailboxJson, BodyTypeIsWrittenLastAndOnlyWhenSet) {
  auto e = test::message("s");
  e->ID = "x";
  e->MessageID = "<x>";
  std::string plain = encoded({e}, false, 1);
  EXPECT_EQ(plain.find("body_type"), std::string::npos);
  EXPECT_NE(plain.find("\"message_id\": \"\\u003cx\\u003e\"\n    }"), std::string::npos);
  auto h = std::make_shared<Email>(*e);
  h->ContentType = "multipart/alternative";
  h->BodyType = "text/html";
  std::string html = encoded({h}, false, 1);
  EXPECT_NE(html.find("\"message_id\": \"\\u003cx\\u003e\",\n      \"body_type\": \"text/html\"\n    }"),
            std::string::npos);
}

// Member names match regardless of case, including Content_Type, HAS_ATTACHMENTS and Next_UID;
// unknown members, even ones holding nested arrays and objects, are skipped, and a RawData member
// gives no raw message.
TEST(MailboxJson, MemberNamesMatchInAnyCaseAndUnknownMembersAreIgnored) {
  std::string file = R"({"EMAILS": [{"ID": "a", "Uid": 5, "SUBJECT": "s", "Body": "b", "DATE": "2024-01-02T03:04:05Z",
    "Read": true, "DELETED": true, "Size": 9, "Content_Type": "text/html", "HAS_ATTACHMENTS": true,
    "Attachments": [{"FileName": "f", "CONTENT_TYPE": "a/b", "Content_ID": "c", "SIZE": 3, "extra": [1, {}]}],
    "Flags": ["x"], "Message_ID": "<m>", "Body_Type": "text/plain", "RawData": "ignored", "unknown": {"a": 1},
    "To": ["t"], "FROM": "f@x"}], "Next_UID": 6, "other": null})";
  auto mb = decodeMailbox(file);
  ASSERT_TRUE(mb) << mb.error().text();
  ASSERT_EQ(mb->emails.size(), 1u);
  const Email& e = *mb->emails[0];
  EXPECT_EQ(e.ID, "a");
  EXPECT_EQ(e.UID, 5u);
  EXPECT_EQ(e.Subject, "s");
  EXPECT_EQ(e.From, "f@x");
  EXPECT_TRUE(e.Read);
  EXPECT_TRUE(e.Deleted);
  EXPECT_EQ(e.Size, 9u);
  EXPECT_EQ(e.ContentType, "text/html");
  EXPECT_TRUE(e.HasAttach);
  EXPECT_EQ((*e.Attachments)[0], (EmailAttachment{"f", "a/b", "c", 3, ""}));
  EXPECT_EQ(items(e.Flags), std::vector<std::string>{"x"});
  EXPECT_EQ(e.MessageID, "<m>");
  EXPECT_EQ(e.BodyType, "text/plain");
  EXPECT_FALSE(e.hasRawData());
  EXPECT_EQ(mb->nextUID, 6u);
}

// A null scalar leaves its default, a null list stays disengaged, a null flag item reads as an
// empty string, a null record stays a null pointer in the list, and a missing next_uid reads as 0.
TEST(MailboxJson, NullAndMissingMembersLeaveFieldsEmpty) {
  auto mb = decodeMailbox(std::string(R"({"emails": [{"id": null, "uid": null, "date": null, "read": null,
      "to": null, "to2": 1, "size": null, "flags": ["a", null]}, null]})"));
  ASSERT_TRUE(mb) << mb.error().text();
  EXPECT_EQ(mb->nextUID, 0u);
  ASSERT_EQ(mb->emails.size(), 2u);
  EXPECT_EQ(mb->emails[1], nullptr);
  const Email& e = *mb->emails[0];
  EXPECT_TRUE(e.ID.empty());
  EXPECT_EQ(e.UID, 0u);
  EXPECT_TRUE(e.Date.isZero());
  EXPECT_FALSE(e.To.has_value());
  EXPECT_FALSE(e.Attachments.has_value());
  EXPECT_EQ(items(e.Flags), (std::vector<std::string>{"a", ""}));

  // An object without emails sets emailsAbsent, and a document that is just null decodes to no
  // records.
  auto empty = decodeMailbox(std::string("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->emailsAbsent);
  auto nullDoc = decodeMailbox(std::string(" null "));
  ASSERT_TRUE(nullDoc);
  EXPECT_TRUE(nullDoc->emails.empty());
}

// One bad value anywhere rejects the whole file: a wrong type, a sign, a fraction or exponent
// (even 1.0 and 1e2), a number past the uint32_t range (4294967296 is one past it), a date that is
// not full RFC 3339, or trailing text and commas.
TEST(MailboxJson, BadFilesFailTheWholeDecode) {
  const char* bad[] = {
      "",
      "{",
      "{\"emails\": []} x",
      "{\"emails\": [],}",
      "[]",
      "42",
      "\"text\"",
      "{\"emails\": {}}",
      "{\"emails\": [42]}",
      "{\"emails\": [\"x\"]}",
      "{\"next_uid\": -1}",
      "{\"next_uid\": 1.5}",
      "{\"next_uid\": 1.0}",
      "{\"next_uid\": 1e2}",
      "{\"next_uid\": 4294967296}",
      "{\"next_uid\": 18446744073709551615}",
      "{\"next_uid\": \"1\"}",
      "{\"emails\": [{\"uid\": -1}]}",
      "{\"emails\": [{\"uid\": 0.5}]}",
      "{\"emails\": [{\"uid\": 4294967296}]}",
      "{\"emails\": [{\"size\": -3}]}",
      "{\"emails\": [{\"size\": true}]}",
      "{\"emails\": [{\"date\": \"2024-01-02\"}]}",
      "{\"emails\": [{\"date\": \"2024-01-02 03:04:05Z\"}]}",
      "{\"emails\": [{\"date\": \"2024-13-02T03:04:05Z\"}]}",
      "{\"emails\": [{\"date\": \"\"}]}",
      "{\"emails\": [{\"date\": 1700000000}]}",
      "{\"emails\": [{\"subject\": 5}]}",
      "{\"emails\": [{\"read\": \"true\"}]}",
      "{\"emails\": [{\"read\": 1}]}",
      "{\"emails\": [{\"to\": \"a@b\"}]}",
      "{\"emails\": [{\"to\": [1]}]}",
      "{\"emails\": [{\"flags\": {}}]}",
      "{\"emails\": [{\"attachments\": {}}]}",
      "{\"emails\": [{\"attachments\": [1]}]}",
      "{\"emails\": [{\"attachments\": [{\"size\": -1}]}]}",
      "{\"emails\": [{\"attachments\": [{\"filename\": 1}]}]}",
      "{\"emails\": [{\"body_type\": 1}]}",
      "{\"emails\": [{\"message_id\": []}]}",
  };
  for (const char* text : bad) {
    auto mb = decodeMailbox(std::string(text));
    EXPECT_FALSE(mb) << "accepted: " << text;
  }
}

// 4294967295 is accepted for both uid and next_uid, so together with the rejected 4294967296 above
// the bound is pinned exactly.
TEST(MailboxJson, LargestNumbersAreAccepted) {
  auto mb = decodeMailbox(std::string(R"({"emails": [{"uid": 4294967295, "size": 0}], "next_uid": 4294967295})"));
  ASSERT_TRUE(mb) << mb.error().text();
  EXPECT_EQ(mb->emails[0]->UID, 4294967295u);
  EXPECT_EQ(mb->nextUID, 4294967295u);
}

// Decoding from a string_view must match decoding from a string; emailsAbsent can be passed as
// false because the reference file has an emails array.
TEST(MailboxJson, StringViewInputIsCopiedForTheParser) {
  std::string bytes = golden();
  auto mb = decodeMailbox(std::string_view(bytes));
  ASSERT_TRUE(mb);
  EXPECT_EQ(encoded(mb->emails, false, mb->nextUID), bytes);
}

}  // namespace
}  // namespace pw::store
