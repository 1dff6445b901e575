// FETCH, SEARCH and EXPUNGE of messages kept whole in raw files: the bytes as
// received after a restart and after the view's reload, the real MIME
// structure (parts, sections, BODYSTRUCTURE), the envelope from the header,
// orphan raw files removed by the reload, and messages without a raw file
// served rebuilt as before.
#include <gtest/gtest.h>

#include <filesystem>

#include "imap/protocol/parser.h"
#include "imap/service/envelope_cache.h"
#include "imap/service/mailbox_view.h"
#include "imap/service/message_content.h"
#include "service_test_util.h"
#include "store/raw_files.h"

namespace pw::imap {
namespace {

using test::bytesAt;
using test::DataDir;
using test::FileMessage;
using test::kUser;
using test::LogCapture;
using test::RecordSink;
using test::valueAs;

// Turns bare LF line ends into CRLF by putting '\r' before every '\n'. A "\r\n" already in the
// input would become "\r\r\n", so fixtures are written with LF only. For example, "a\nb" becomes
// "a\r\nb".
std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Body of the attachment part exactly as stored, with its own CRLF inside. It is what BODY[2] must
// return, and its length is the part's size in BODYSTRUCTURE.
const std::string kPdfBase64 = "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK\r\nJSVFT0YK";

// The header has a group in To, an encoded word and a comment in Cc, and an In-Reply-To, which the
// envelope and search tests need. The body is a preamble, a text part and a base64 part.
// kPdfBase64 is joined outside crlf(), because passing it through would double its CR.
const std::string kPdfMessage = crlf(
                                    "From: \"Alice Example\" <alice@example.org>\n"
                                    "To: user@example.com, Team: a@x.org, Bob <b@y.org>;\n"
                                    "Cc: =?UTF-8?B?5L2g5aW9?= <c@example.net> (a comment)\n"
                                    "Subject: =?UTF-8?B?5L2g5aW9?= report\n"
                                    "Date: Mon, 02 Jan 2006 15:04:05 -0700\n"
                                    "Message-ID: <pdf-1@example.org>\n"
                                    "In-Reply-To: <prev@example.org>\n"
                                    "MIME-Version: 1.0\n"
                                    "Content-Type: multipart/mixed; boundary=\"XYZ\"\n"
                                    "\n"
                                    "preamble\n"
                                    "--XYZ\n"
                                    "Content-Type: text/plain; charset=utf-8\n"
                                    "\n"
                                    "See the attached report.\n"
                                    "--XYZ\n"
                                    "Content-Type: application/pdf; name=\"report.pdf\"\n"
                                    "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                                    "Content-Transfer-Encoding: base64\n"
                                    "\n") +
                                kPdfBase64 + crlf("\n--XYZ--\n");

// multipart/mixed { text/plain, message/rfc822 { multipart/alternative { text/plain, text/html } } }
const std::string kNestedMessage = crlf(
    "Subject: nested\n"
    "Content-Type: multipart/mixed; boundary=outer\n"
    "\n"
    "--outer\n"
    "Content-Type: text/plain\n"
    "\n"
    "first\n"
    "--outer\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: inner\n"
    "From: x@example.org\n"
    "Content-Type: multipart/alternative; boundary=inner\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain\n"
    "\n"
    "plain text\n"
    "--inner\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>html</p>\n"
    "--inner--\n"
    "\n"
    "--outer--\n");

// A message with no multipart: its whole body is part 1. X-Other is there so HEADER.FIELDS.NOT has
// a second field to drop.
const std::string kSingleMessage = crlf(
    "Subject: single\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "Content-Transfer-Encoding: 7bit\n"
    "X-Other: y\n"
    "\n"
    "just text\n");

// Parses a whole FETCH line in the logged-in state, so tests write items as a client sends them.
// Only the item list is returned, and the sequence set in the line is ignored. A parse failure is
// reported together with the item text and the parser's message.
std::vector<FetchItem> items(const std::string& text) {
  Parser p(Parser::afterLogin());
  p.feed("a FETCH 1 " + text + "\r\n");
  const Parser::Event ev = p.next();
  EXPECT_EQ(ev.kind, Parser::Kind::Command) << text << ": " << ev.text;
  return std::get<FetchArgs>(p.command().args).items;
}

class RawFetchTest : public ::testing::Test {
 protected:
  // UID 1: the PDF message, 2: the nested one, 3: single part, 4: no raw file.
  void SetUp() override {
    // Only UID 1 gets a stored size, set to its raw file's length, so RFC822.SIZE and the LARGER
    // search agree with the raw bytes.
    data.writeCurrent({{.uid = 1, .subject = "pdf", .size = static_cast<uint32_t>(kPdfMessage.size())},
                       {.uid = 2, .subject = "nested"},
                       {.uid = 3, .subject = "single"},
                       {.uid = 4, .subject = "rebuilt"}},
                      5);
    // UID 4 gets no raw file, so it is served from its record alone.
    writeRaw("id-1-pdf", kPdfMessage);
    writeRaw("id-2-nested", kNestedMessage);
    writeRaw("id-3-single", kSingleMessage);
    // As a restart finds it: the registry's first load.
    mb = data.registry().getOrCreateMailbox(kUser);
    // The later tests reach the mailbox through this pointer, so a failed load stops the test
    // here.
    ASSERT_NE(mb, nullptr);
  }
  // Uses the same path helpers as the store, so tests write and check files where the store looks
  // for them.
  std::string rawFile(const std::string& id) const { return store::rawPath(data.dir(), kUser, id); }
  // The raw directory is created first, because a fresh data directory may not have it.
  void writeRaw(const std::string& id, const std::string& bytes) {
    std::filesystem::create_directories(store::rawDir(data.dir(), kUser));
    pw::test::writeFile(rawFile(id), bytes);
  }
  // Runs ListMessages in UID mode and collects the records through a RecordSink. A failing status
  // is reported, and whatever records arrived are still returned.
  std::vector<MessageRecord> fetch(const std::string& uids, const std::string& itemText) {
    RecordSink sink;
    auto st = view.ListMessages(true, *SeqSet::parse(uids), items(itemText), sink);
    EXPECT_TRUE(st) << st.error().text();
    return std::move(sink.records);
  }

  DataDir data;
  store::MailboxPtr mb;
  // Declared after data, so data is built first; the view keeps a pointer to its registry.
  IMAPMailbox view{kUser, &data.registry()};
};

TEST_F(RawFetchTest, AnAttachmentIsServedAsReceivedAfterARestartAndAReload) {
  // The same checks run twice: first on the state the registry loaded, then after loadUserEmails
  // reads the changed file again.
  for (const char* when : {"after the restart", "after a reload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after a reload") {
      DataDir::setMTime(data.currentFile(), 12345);  // changed on disk: the reload reads it
      LogCapture log;
      ASSERT_TRUE(view.loadUserEmails());
      // The reload's log line shows the file was really read again, not skipped as unchanged.
      ASSERT_TRUE(log.has("[IMAP] 加载邮箱文件: "));
    }
    // Each result's index follows the item order: 0 RFC822.SIZE, 1 BODY[], 2 BODYSTRUCTURE, 3
    // BODY[2], 4 BODY[1], 5 BODY[2.MIME], 6 RFC822.
    auto r = fetch("1", "(RFC822.SIZE BODY.PEEK[] BODYSTRUCTURE BODY.PEEK[2] BODY.PEEK[1] BODY.PEEK[2.MIME] RFC822)");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(valueAs<Size>(r[0], 0)->octets, kPdfMessage.size());
    EXPECT_EQ(bytesAt(r[0], 1), kPdfMessage);
    // The CRLF before "--XYZ--" belongs to the boundary line, so the part content ends without it.
    EXPECT_EQ(bytesAt(r[0], 3), kPdfBase64);
    EXPECT_EQ(bytesAt(r[0], 4), "See the attached report.");
    // The MIME header of a part includes the blank line that ends it.
    EXPECT_EQ(bytesAt(r[0], 5), crlf("Content-Type: application/pdf; name=\"report.pdf\"\n"
                                     "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                                     "Content-Transfer-Encoding: base64\n\n"));
    EXPECT_EQ(bytesAt(r[0], 6), kPdfMessage);

    auto s = *valueAs<std::shared_ptr<const BodyStructure>>(r[0], 2);
    ASSERT_EQ(s->type, "multipart");
    EXPECT_EQ(s->subtype, "mixed");
    ASSERT_EQ(s->parts.size(), 2u);
    EXPECT_EQ(s->parts[0].type, "text");
    // The one-line text part counts as one line even though its final CRLF goes to the boundary.
    EXPECT_EQ(s->parts[0].lines, 1u);
    const BodyStructure& pdf = s->parts[1];
    EXPECT_EQ(pdf.type + "/" + pdf.subtype, "application/pdf");
    EXPECT_EQ(pdf.params, (std::vector<std::pair<std::string, std::string>>{{"name", "report.pdf"}}));
    EXPECT_EQ(pdf.encoding, "base64");
    // The size is the encoded length of the base64 text, not the decoded size.
    EXPECT_EQ(pdf.size, kPdfBase64.size());
    ASSERT_TRUE(pdf.disposition);
    EXPECT_EQ(pdf.disposition->type, "attachment");
    EXPECT_EQ(pdf.disposition->params, (std::vector<std::pair<std::string, std::string>>{{"filename", "report.pdf"}}));
  }
}

TEST_F(RawFetchTest, TheEnvelopeComesFromTheHeaderAsSent) {
  // The envelope fields are taken from the raw header as written. Encoded words are not decoded
  // and the date is not reformatted.
  auto r = fetch("1", "ENVELOPE");
  ASSERT_EQ(r.size(), 1u);
  const Envelope& e = **valueAs<std::shared_ptr<const Envelope>>(r[0], 0);
  EXPECT_EQ(e.date, "Mon, 02 Jan 2006 15:04:05 -0700");
  EXPECT_EQ(e.subject, "=?UTF-8?B?5L2g5aW9?= report");
  // addr and flat turn addresses into tuples, so whole lists compare with one EXPECT_EQ and show
  // readable diffs.
  auto addr = [](std::optional<std::string> name, std::optional<std::string> mailbox, std::optional<std::string> host) {
    return std::make_tuple(name, mailbox, host);
  };
  auto flat = [](const std::vector<Address>& list) {
    std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>> out;
    for (const Address& a : list) out.emplace_back(a.name, a.mailbox, a.host);
    return out;
  };
  using List = decltype(flat(e.from));
  const List alice = {addr("Alice Example", "alice", "example.org")};
  EXPECT_EQ(flat(e.from), alice);
  EXPECT_EQ(flat(e.sender), alice);   // defaults to From
  EXPECT_EQ(flat(e.replyTo), alice);  // defaults to From
  // The group "Team:" gives an address with its name in mailbox and no host. The group's members
  // follow it, and the closing ";" gives an all-NIL address.
  EXPECT_EQ(flat(e.to), (List{addr(std::nullopt, "user", "example.com"), addr(std::nullopt, "Team", std::nullopt),
                              addr(std::nullopt, "a", "x.org"), addr("Bob", "b", "y.org"),
                              addr(std::nullopt, std::nullopt, std::nullopt)}));
  // The display name keeps its encoded word, and the trailing comment is dropped.
  EXPECT_EQ(flat(e.cc), (List{addr("=?UTF-8?B?5L2g5aW9?=", "c", "example.net")}));
  // No Bcc header, so the list is empty rather than holding an all-NIL entry.
  EXPECT_TRUE(e.bcc.empty());
  EXPECT_EQ(e.inReplyTo, "<prev@example.org>");
  EXPECT_EQ(e.messageId, "<pdf-1@example.org>");
}

TEST_F(RawFetchTest, SizeAndEnvelopeAloneComeFromTheFilesHeadAndSize) {
  // A header longer than one read, its Subject last, and a large body.
  std::string header;
  // Each filler line is about 75 bytes, so the loop stops once the header passes 40,000 bytes.
  // That puts Subject after all of them.
  for (int i = 0; header.size() < 40'000; ++i)
    header += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  const std::string big = header + "Subject: far down\r\n\r\n" + std::string(300'000, 'b');
  // This replaces UID 3's raw file but not its record, which has no size. An RFC822.SIZE equal to
  // big.size() therefore shows the size is read from the file.
  writeRaw("id-3-single", big);
  // The second list adds BODY[HEADER] and puts ENVELOPE first, so the size and envelope have other
  // indexes in the result.
  for (const char* itemText : {"(RFC822.SIZE ENVELOPE)", "(ENVELOPE RFC822.SIZE BODY.PEEK[HEADER])"}) {
    auto r = fetch("1,3", itemText);
    ASSERT_EQ(r.size(), 2u) << itemText;
    // sizeAt is 0 when RFC822.SIZE comes first and 1 otherwise; the envelope sits at the other
    // index.
    const std::size_t sizeAt = std::string_view(itemText).starts_with("(RFC822") ? 0 : 1;
    EXPECT_EQ(valueAs<Size>(r[0], sizeAt)->octets, kPdfMessage.size()) << itemText;
    EXPECT_EQ(valueAs<Size>(r[1], sizeAt)->octets, big.size()) << itemText;
    EXPECT_EQ((*valueAs<std::shared_ptr<const Envelope>>(r[0], 1 - sizeAt))->subject, "=?UTF-8?B?5L2g5aW9?= report");
    EXPECT_EQ((*valueAs<std::shared_ptr<const Envelope>>(r[1], 1 - sizeAt))->subject, "far down") << itemText;
  }
}

// Envelopes are parsed once per version of the raw file: a file replaced
// (by hand, or by a restore from a backup) is parsed afresh.
TEST_F(RawFetchTest, AReplacedRawFileGetsItsEnvelopeParsedAfresh) {
  // Returns nullopt when no record came back, so the test fails on the count check rather than on
  // a crash.
  auto subjectOf3 = [&] {
    auto r = fetch("3", "(ENVELOPE)");
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? std::optional<std::string>() : (*valueAs<std::shared_ptr<const Envelope>>(r[0], 0))->subject;
  };
  const auto first = subjectOf3();
  // A second fetch of the unchanged file gives the same subject.
  EXPECT_EQ(subjectOf3(), first);
  // Replacing the file through writeFileAtomic gives it a new file version, so the envelope kept
  // for the old version must not be used.
  ASSERT_TRUE(fs::writeFileAtomic(rawFile("id-3-single"), crlf("Subject: changed\n\nbody\n")));
  EXPECT_EQ(subjectOf3(), "changed");
}

TEST(EnvelopeCache, FindsOnlyTheVersionItWasGivenAndStartsOverWhenFull) {
  // Bounded at two entries and 1 MiB of bytes, so here the entry count is the bound that fills.
  EnvelopeCache cache(2, std::size_t{1} << 20);
  auto env = [](std::string subject) {
    auto e = std::make_shared<Envelope>();
    e->subject = std::move(subject);
    return std::shared_ptr<const Envelope>(std::move(e));
  };
  // v2 differs from v1 only in ctimeNs, and that alone is enough for a lookup to miss.
  const fs::FileVersion v1{.dev = 1, .ino = 7, .size = 100, .mtimeNs = 5, .ctimeNs = 5};
  fs::FileVersion v2 = v1;
  v2.ctimeNs = 6;
  cache.put("a", v1, env("a1"));
  EXPECT_EQ(cache.find("a", v1)->subject, "a1");
  EXPECT_EQ(cache.find("a", v2), nullptr);
  EXPECT_EQ(cache.find("b", v1), nullptr);
  cache.put("a", v2, env("a2"));  // a new version replaces the old one
  EXPECT_EQ(cache.find("a", v1), nullptr);
  EXPECT_EQ(cache.find("a", v2)->subject, "a2");
  cache.put("b", v1, env("b"));
  EXPECT_EQ(cache.size(), 2u);
  // A third key in a cache of two clears every entry and then stores the new one, so the size is
  // 1, not 2. No single old entry is evicted.
  cache.put("c", v1, env("c"));  // full: starts over
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("c", v1)->subject, "c");
  EXPECT_EQ(cache.find("a", v2), nullptr);
}

TEST(EnvelopeCache, IsBoundedInBytes) {
  // The entry bound of 1000 is never reached; only the 64 KiB byte bound acts here.
  EnvelopeCache cache(1000, 64 * 1024);
  // Each envelope carries about 20 KiB of strings: a 10 KiB subject and a 10 KiB name. Three fit
  // in 64 KiB (about 60 KiB) and four would not (about 80 KiB), hence size < 4 at the end.
  auto env = [](std::size_t subjectBytes) {
    auto e = std::make_shared<Envelope>();
    e->subject = std::string(subjectBytes, 's');
    e->to.push_back(Address{std::string(subjectBytes, 'n'), std::nullopt, "m", "h"});
    return std::shared_ptr<const Envelope>(std::move(e));
  };
  const fs::FileVersion v{.dev = 1, .ino = 7, .size = 100, .mtimeNs = 5, .ctimeNs = 5};
  for (int i = 0; i < 100; ++i) {
    cache.put("f" + std::to_string(i), v, env(10 * 1024));
    EXPECT_LE(cache.bytes(), 64u * 1024);
    EXPECT_NE(cache.find("f" + std::to_string(i), v), nullptr);  // the newest is always kept
  }
  EXPECT_LT(cache.size(), 4u);
  // About 200 KiB in one envelope is more than the whole bound, so it is not stored and the bytes
  // already held stay within 64 KiB.
  cache.put("huge", v, env(100 * 1024));  // larger than the whole bound: not kept
  EXPECT_EQ(cache.find("huge", v), nullptr);
  EXPECT_LE(cache.bytes(), 64u * 1024);
}

// For UID 2, part 2 is the message/rfc822. Its HEADER and TEXT belong to the embedded message, and
// 2.1 and 2.2 are the parts of its multipart body. A number past the last part, a subpart of a
// text leaf, or HEADER on a part that is not a message gives NIL. For UID 3, with no multipart,
// part 1 is the whole body, trailing CRLF included, because no boundary follows it.
// HEADER.FIELDS.NOT matches field names whatever their case.
TEST_F(RawFetchTest, PartNumbersAddressTheRealStructure) {
  struct Case {
    std::string uid, section;
    std::optional<std::string> content;  // nullopt: NIL
  } cases[] = {
      {"2", "1", "first"},
      {"2", "2.HEADER",
       crlf("Subject: inner\nFrom: x@example.org\nContent-Type: multipart/alternative; boundary=inner\n\n")},
      {"2", "2.HEADER.FIELDS (SUBJECT)", crlf("Subject: inner\n\n")},
      {"2", "2.1", "plain text"},
      {"2", "2.2", "<p>html</p>"},
      {"2", "2.2.MIME", crlf("Content-Type: text/html\n\n")},
      {"2", "2.TEXT",
       crlf("--inner\nContent-Type: text/plain\n\nplain text\n--inner\nContent-Type: text/html\n\n"
            "<p>html</p>\n--inner--\n")},
      {"2", "3", std::nullopt},
      {"2", "1.1", std::nullopt},
      {"2", "1.HEADER", std::nullopt},
      {"3", "1", crlf("just text\n")},
      {"3", "TEXT", crlf("just text\n")},
      {"3", "1.MIME", crlf("Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n")},
      {"3", "HEADER.FIELDS.NOT (SUBJECT X-OTHER)",
       crlf("Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n")},
      {"3", "2", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = fetch(c.uid, "BODY.PEEK[" + c.section + "]");
    ASSERT_EQ(r.size(), 1u) << c.section;
    // A null Bytes pointer means the section was answered with NIL.
    const Bytes* b = valueAs<Bytes>(r[0], 0);
    if (!c.content) {
      EXPECT_EQ(b, nullptr) << c.uid << " " << c.section;
    } else {
      ASSERT_NE(b, nullptr) << c.uid << " " << c.section;
      EXPECT_EQ(std::string(b->view()), *c.content) << c.uid << " " << c.section;
    }
  }
  auto r = fetch("2", "BODYSTRUCTURE");
  auto s = *valueAs<std::shared_ptr<const BodyStructure>>(r[0], 0);
  ASSERT_EQ(s->parts.size(), 2u);
  const BodyStructure& inner = s->parts[1];
  EXPECT_EQ(inner.type + "/" + inner.subtype, "message/rfc822");
  ASSERT_TRUE(inner.envelope && inner.message);
  EXPECT_EQ(inner.envelope->subject, "inner");
  EXPECT_EQ(inner.message->subtype, "alternative");
  EXPECT_EQ(inner.message->parts.size(), 2u);
  // The first part's Content-Type names no charset, yet the structure reports charset us-ascii: a
  // default is filled in.
  EXPECT_EQ(s->parts[0].params, (std::vector<std::pair<std::string, std::string>>{{"charset", "us-ascii"}}));
}

TEST_F(RawFetchTest, AMessageWithoutARawFileIsRebuiltAsBefore) {
  // UID 4 has no raw file, so its content is built from the record, with a UTF-8 text/plain header
  // and the record's body text.
  auto r = fetch("4", "(BODY.PEEK[] BODYSTRUCTURE ENVELOPE)");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(bytesAt(r[0], 0).find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_TRUE(bytesAt(r[0], 0).ends_with("\r\n\r\nbody text"));
  EXPECT_EQ((*valueAs<std::shared_ptr<const Envelope>>(r[0], 2))->subject, "rebuilt");
  // A raw file that vanished: rebuilt as well.
  std::filesystem::remove(rawFile("id-3-single"));
  r = fetch("3", "BODY.PEEK[]");
  EXPECT_TRUE(bytesAt(r[0], 0).ends_with("\r\n\r\nbody text"));
}

TEST_F(RawFetchTest, SearchLooksAtTheRawMessage) {
  struct Case {
    std::string criteria;
    std::vector<uint32_t> uids;
  } cases[] = {
      {"BODY \"attached report\"", {1}},
      {"TEXT JVBERi0x", {1}},
      {"HEADER In-Reply-To prev@example.org", {1}},
      {"BODY \"body text\"", {4}},
      {"LARGER " + std::to_string(kPdfMessage.size() - 1), {1}},
      {"SMALLER " + std::to_string(kSingleMessage.size() + 1), {3}},
  };
  // BODY and TEXT search the raw bytes: the base64 attachment matches as text, not decoded. HEADER
  // reads the raw In-Reply-To. LARGER uses kPdfMessage.size() - 1, so UID 1 is larger by exactly
  // one byte. SMALLER uses kSingleMessage.size() + 1, so UID 3 is smaller by exactly one.
  for (const Case& c : cases) {
    Parser p(Parser::afterLogin());
    p.feed("a UID SEARCH " + c.criteria + "\r\n");
    ASSERT_EQ(p.next().kind, Parser::Kind::Command) << c.criteria;
    const auto& args = std::get<SearchArgs>(p.command().args);
    auto found = view.SearchMessages(true, args.criteria);
    ASSERT_TRUE(found) << c.criteria;
    EXPECT_EQ(*found, c.uids) << c.criteria;
  }
}

TEST_F(RawFetchTest, ExpungeRemovesTheRawFileAndAReloadRemovesOrphans) {
  // A raw file that no record refers to.
  writeRaw("orphan", "Subject: crashed before its save\r\n\r\n");
  DataDir::setMTime(data.currentFile(), 12345);  // changed on disk: the reload reads it
  ASSERT_TRUE(view.loadUserEmails());            // the reload, holding off deliveries
  // The reload deleted the orphan but kept the raw files that records still name.
  EXPECT_FALSE(std::filesystem::exists(rawFile("orphan")));
  EXPECT_TRUE(std::filesystem::exists(rawFile("id-1-pdf")));
  // UID 1 must be marked \Deleted before Expunge removes it; its raw file goes with it.
  ASSERT_TRUE(view.UpdateMessagesFlags(true, SeqSet({{1, 1}}), FlagOp::Add, {"\\Deleted"}));
  ASSERT_TRUE(view.Expunge());
  EXPECT_FALSE(std::filesystem::exists(rawFile("id-1-pdf")));
  EXPECT_TRUE(std::filesystem::exists(rawFile("id-2-nested")));
  // Four messages minus the expunged one leaves three.
  EXPECT_EQ(mb->GetEmails().size(), 3u);
}

}  // namespace
}  // namespace pw::imap
