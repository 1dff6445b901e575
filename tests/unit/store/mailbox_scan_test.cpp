// Loading a mailbox file as a stream: the scanner at every split point, body
// literals left in the file and read back, and what fails the load.
#include "store/mailbox_scan.h"

#include <gtest/gtest.h>

#include "store/mailbox_json.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

std::string golden() { return pw::test::readFile(POSTWICK_STORE_TEST_DATA "/golden.mailbox.json"); }

// Everything the scanner hands over, as text.
struct Recorder : MailboxScanner::Sink {
  // One line per callback in call order, so two scans compare equal only if the scanner made the
  // same calls with the same text.
  std::string events;
  Status root(std::string_view json) override {
    events += "root " + std::string(json) + "\n";
    return {};
  }
  Status emails(bool array, std::string_view json) override {
    // std::to_string on the bool writes 1 for an array and 0 otherwise, before the member's raw
    // JSON.
    events += "emails " + std::to_string(array) + " " + std::string(json) + "\n";
    return {};
  }
  Status element(std::string_view json, const std::optional<BodySpan>& body) override {
    events += "element " + std::string(json);
    if (body) {
      // A span prints as offset+length, the decoded byte count or ? when it is unknown, and
      // whether the literal is canonical.
      events += fmt::format(" body@{}+{} bytes={} canonical={}", body->offset, body->length,
                            body->textBytes ? std::to_string(*body->textBytes) : "?", body->canonical);
    }
    events += "\n";
    return {};
  }
  Status member(std::string_view name, std::string_view json) override {
    events += "member " + std::string(name) + "=" + std::string(json) + "\n";
    return {};
  }
};

// Feeds the input in pieces that end at each cut and then at the end, then calls finish; cuts must
// ascend and stay within the input, because each piece is substr(at, cut - at). Bodies are not
// kept, so element events carry body spans.
Result<std::string> scan(std::string_view input, std::vector<std::size_t> cuts) {
  Recorder r;
  MailboxScanner scanner(r, /*keepBodies=*/false);
  std::size_t at = 0;
  // Adding the input size as the last cut makes the final piece run to the end; an empty cut list
  // feeds everything at once.
  cuts.push_back(input.size());
  for (std::size_t cut : cuts) {
    if (auto st = scanner.feed(input.substr(at, cut - at)); !st) return fail(std::move(st).error());
    at = cut;
  }
  if (auto st = scanner.finish(); !st) return fail(std::move(st).error());
  return r.events;
}

// Writes the bytes into a fresh temporary directory and loads them through decodeMailboxFile, the
// streaming path, rather than decodeMailbox on a string in memory.
struct FileOnDisk {
  pw::test::TempDir dir;
  std::string path = dir.str() + "/m.json";
  explicit FileOnDisk(std::string_view bytes) { EXPECT_TRUE(fs::writeFileAtomic(path, bytes)); }
  Result<DecodedMailbox> load() const {
    auto file = fs::ReadOnlyFile::open(path);
    if (!file) return fail(std::move(file).error());
    // The count of bytes read is filled in by the decoder and not checked here.
    uint64_t read = 0;
    return decodeMailboxFile(std::shared_ptr<const fs::ReadOnlyFile>(std::move(*file)), read);
  }
};

// Trailing whitespace is added so cuts inside it are tried too; every cut from 0 (an empty first
// piece) to size (an empty last piece), and a feed of one byte at a time, must give exactly the
// events of one whole feed.
TEST(MailboxScan, EverySplitPointGivesTheSameRecords) {
  const std::string bytes = golden() + "  \n";
  auto whole = scan(bytes, {});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_NE(whole->find("body@"), std::string::npos);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    auto split = scan(bytes, {cut});
    ASSERT_TRUE(split) << "cut at " << cut << ": " << split.error().text();
    ASSERT_EQ(*split, *whole) << "cut at " << cut;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < bytes.size(); ++i) everyByte.push_back(i);
  auto bytewise = scan(bytes, everyByte);
  ASSERT_TRUE(bytewise) << bytewise.error().text();
  EXPECT_EQ(*bytewise, *whole);
}

TEST(MailboxScan, AFileLoadsAsItDecodesInMemoryWithBodiesLeftInTheFile) {
  const std::string bytes = golden();
  FileOnDisk file(bytes);
  auto streamed = file.load();
  ASSERT_TRUE(streamed) << streamed.error().text();
  auto inMemory = decodeMailbox(bytes);
  ASSERT_TRUE(inMemory);
  ASSERT_EQ(streamed->emails.size(), inMemory->emails.size());
  EXPECT_EQ(streamed->nextUID, inMemory->nextUID);
  for (std::size_t i = 0; i < inMemory->emails.size(); ++i) {
    const Email& s = *streamed->emails[i];
    const Email& m = *inMemory->emails[i];
    EXPECT_TRUE(s.sameContent(m)) << i;
    EXPECT_EQ(s.UID, m.UID);
    EXPECT_EQ(items(s.Flags), items(m.Flags));
    // In the reference file every non-empty body must stay in the file and be canonical; an empty
    // body has nothing to point at.
    if (!m.body().empty()) {
      ASSERT_TRUE(s.storedBody() && s.storedBody()->file) << "body kept in memory: " << i;
      EXPECT_TRUE(s.storedBody()->canonical) << i;
    }
    EXPECT_EQ(s.body(), m.body()) << i;
    EXPECT_EQ(s.bodySize(), m.body().size()) << i;
    EXPECT_EQ(s.bodyEmpty(), m.body().empty()) << i;
    EXPECT_TRUE(m.body().starts_with(s.bodyHead(5))) << i;
  }
  // A file loaded as a stream writes back byte for byte, its bodies copied.
  auto again = encodeMailbox(streamed->emails, streamed->emailsAbsent, streamed->nextUID);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, bytes);
}

TEST(MailboxScan, BodyLiteralsAreMeasuredAndCopiedOnlyWhenWrittenOurWay) {
  struct Case {
    std::string literal;
    std::string text;
    bool canonical;
    bool lengthKnown;
  };
  const Case cases[] = {
      {R"("plain\r\nline")", "plain\r\nline", true, true},
      {R"("\u003ca\u0026b\u003e \u0001 \b")", "<a&b> \x01 \b", true, true},
      {"\"\\u2028 \xe2\x80\x94 \xe4\xb8\xad\"", "\u2028 \u2014 \u4e2d", true, true},
      {R"("a\/b")", "a/b", false, true},
      {R"("\u003C")", "<", false, true},
      {R"("<raw>")", "<raw>", false, true},
      {R"("\u00e9")", "\u00e9", false, true},
      {R"("\u0008")", "\b", false, true},
      {R"("\ud83d\ude00")", "\U0001F600", false, true},
      {"\"\xe2\x80\xa8\"", "\u2028", false, true},
      {R"("\ufffd")", "\ufffd", false, true},
      {"\"a\xff"
       "b\"",
       "a\ufffd"
       "b",
       false, false},
      {R"("")", "", true, true},
  };
  for (const auto& c : cases) {
    // The size member is 3 whatever the body, showing that Size is read from the file and not from
    // the body length.
    const std::string doc = R"({"emails": [{"id": "x", "body": )" + c.literal + R"(, "size": 3}], "next_uid": 2})";
    FileOnDisk file(doc);
    auto mb = file.load();
    ASSERT_TRUE(mb) << c.literal << ": " << mb.error().text();
    const Email& e = *mb->emails[0];
    auto stored = e.storedBody();
    if (c.text.empty()) {
      EXPECT_FALSE(stored);  // an empty text needs no place
    } else {
      ASSERT_TRUE(stored && stored->file) << c.literal;
      EXPECT_EQ(stored->canonical, c.canonical) << c.literal;
      EXPECT_EQ(stored->textBytes.has_value(), c.lengthKnown) << c.literal;
    }
    EXPECT_EQ(e.body(), c.text) << c.literal;
    EXPECT_EQ(e.bodySize(), c.text.size()) << c.literal;
    EXPECT_EQ(e.Size, 3u);
    // Decoding in memory reads the same text.
    auto inMemory = decodeMailbox(doc);
    ASSERT_TRUE(inMemory) << c.literal;
    EXPECT_EQ(inMemory->emails[0]->body(), c.text) << c.literal;
    // Written out, the literal is the encoder's form of the text.
    auto written = encodeMailbox(mb->emails, false, 2);
    ASSERT_TRUE(written);
    std::string expected;
    appendJsonString(expected, c.text);
    EXPECT_NE(written->find("\"body\": " + expected + ","), std::string::npos) << c.literal;
  }
}

TEST(MailboxScan, TheLastBodyMemberCountsWhateverItsSpelling) {
  struct Case {
    std::string members;
    std::string text;
  };
  // The last body member wins whatever its case or escaping, null clears it, and a longer name or
  // a body member nested in another value does not count.
  const Case cases[] = {
      {R"("body": "one", "BODY": "two")", "two"},         {R"("body": "one", "Body": null)", ""},
      {R"("b\u006fdy": "escaped name")", "escaped name"}, {R"("body": "one", "b\u006fdy": "two")", "two"},
      {R"("bodyx": "no", "x": {"body": "nested"})", ""},
  };
  for (const auto& c : cases) {
    const std::string doc = R"({"emails": [{)" + c.members + R"(}]})";
    FileOnDisk file(doc);
    auto mb = file.load();
    ASSERT_TRUE(mb) << c.members << ": " << mb.error().text();
    EXPECT_EQ(mb->emails[0]->body(), c.text) << c.members;
  }
}

TEST(MailboxScan, BrokenFilesFailTheLoad) {
  // Each input must fail both the streaming load and the in-memory decode: an unterminated string,
  // a raw control byte, bad or short escapes, a lone or unpaired surrogate, missing commas or
  // colons, an unquoted name, a trailing comma or trailing text, and an unclosed array.
  const char* bad[] = {
      R"({"emails": [{"body": "a)",
      "{\"emails\": [{\"body\": \"a\x01\"}]}",
      R"({"emails": [{"body": "\x"}]})",
      R"({"emails": [{"body": "\u12"}]})",
      R"({"emails": [{"body": "\ud800"}]})",
      R"({"emails": [{"body": "\udc00"}]})",
      R"({"emails": [{"body": "\ud800\u0041"}]})",
      R"({"emails": [{"body": "ok"} {"body": "ok"}]})",
      R"({"emails": [{"body": "ok"}], "next_uid": 2 "x": 1})",
      R"({"emails": [{"body": "ok"}]} trailing)",
      R"({"emails" [])",
      R"({emails: []})",
      R"({"emails": [{"body": "ok", }]})",
      R"({"emails": [], "other": [1, 2)",
  };
  for (const char* text : bad) {
    FileOnDisk file(text);
    auto mb = file.load();
    EXPECT_FALSE(mb) << "accepted: " << text;
    EXPECT_FALSE(decodeMailbox(std::string_view(text))) << "accepted in memory: " << text;
  }
}

TEST(MailboxScan, AFileOfAnySizeStreamsThrough) {
  // Bodies larger than the pieces a file is read in, and literals cut at
  // piece boundaries, load with their lengths known.
  EmailList list;
  for (int i = 0; i < 3; ++i) {
    auto e = std::make_shared<Email>();
    e->ID = "id" + std::to_string(i);
    std::string text;
    while (text.size() < (std::size_t{3} << 20) / (i + 1)) text += "Zeile mit Umlauten äöü und \"Zitat\" — 中文\r\n";
    e->setBody(text);
    list.push_back(e);
  }
  auto bytes = encodeMailbox(list, false, 4);
  ASSERT_TRUE(bytes);
  FileOnDisk file(*bytes);
  auto mb = file.load();
  ASSERT_TRUE(mb) << mb.error().text();
  ASSERT_EQ(mb->emails.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mb->emails[i]->bodySize(), list[i]->body().size());
    EXPECT_TRUE(mb->emails[i]->storedBody()->canonical);
    EXPECT_EQ(mb->emails[i]->body(), list[i]->body());
  }
}

}  // namespace
}  // namespace pw::store
