/*
 * Checks the IMAP wire encoders and small protocol helpers by calling them directly on hand-built
 * input and comparing the exact text. This covers string forms, ENVELOPE and BODYSTRUCTURE output,
 * partial ranges, the client view's mapping between sequence numbers and UIDs across syncs, LIST
 * pattern matching, and SASL PLAIN splitting. It also covers the connection trace: hiding
 * credentials, splitting its output into lines, replacing large literals and escaping control
 * bytes. The trace tests feed ConnTrace through sent or received and read what reaches a
 * TraceSink; sent text appears only after flushSent.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "imap/engine/client_view.h"
#include "imap/engine/fetch_format.h"
#include "imap/engine/fetch_response.h"
#include "imap/engine/trace.h"
#include "imap/protocol/imap_limits.h"
#include "imap/protocol/mailbox_pattern.h"
#include "imap/protocol/response.h"
#include "imap/protocol/sasl.h"

namespace pw::imap {
namespace {

// Returns what appendString appends to an empty string.
std::string str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// Plain text is quoted, with quote and backslash escaped. CR, LF, NUL, any byte above 0x7f, or
// more than kMaxQuotedLength bytes forces a literal. "Grüße" is 7 bytes in UTF-8, so it becomes
// {7}; "two\r\nlines" is 10 bytes.
TEST(ImapResponse, StringsChosenByContent) {
  EXPECT_EQ(str("plain"), "\"plain\"");
  EXPECT_EQ(str(""), "\"\"");
  EXPECT_EQ(str("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\"");
  EXPECT_EQ(str("two\r\nlines"), "{10}\r\ntwo\r\nlines");
  EXPECT_EQ(str("Grüße"), "{7}\r\nGrüße");
  EXPECT_EQ(str(std::string(1, '\0')), std::string("{1}\r\n\0", 6));
  // One byte over kMaxQuotedLength gives {1025}, so the bound is 1024.
  EXPECT_EQ(str(std::string(kMaxQuotedLength + 1, 'a')).substr(0, 7), "{1025}\r");
  std::string a;
  appendAString(a, "INBOX");
  appendAString(a, " ");
  appendAString(a, "a]b");
  appendAString(a, "a b");
  // The values are appended with no separator. INBOX and a]b are written bare, so ']' is allowed
  // in an atom here. " " and "a b" are quoted because of their space.
  EXPECT_EQ(a, "INBOX\" \"a]b\"a b\"");
  std::string n;
  appendNString(n, std::nullopt);
  appendNString(n, std::string("NIL"));
  // nullopt is written as NIL, while the text "NIL" is quoted so a client can tell the two apart.
  EXPECT_EQ(n, "NIL\"NIL\"");
  std::string f;
  appendFlagList(f, {"\\Seen", "$Junk", "bad flag", "\\"});
  // Flags that are not valid atoms, such as "bad flag" with its space or a lone backslash, are
  // dropped rather than sent.
  EXPECT_EQ(f, "(\\Seen $Junk)");
}

TEST(ImapResponse, Envelope) {
  Envelope e;
  e.date = "Tue, 14 Nov 2023 22:13:20 +0100";
  e.subject = "Grüße";
  e.from = {Address{std::string("A \"Q\""), std::nullopt, std::string("a"), std::string("x.org")}};
  e.to = {Address{std::nullopt, std::nullopt, std::string("b"), std::string("y.org")},
          Address{std::nullopt, std::nullopt, std::string("c"), std::nullopt}};
  e.replyTo = {Address{std::nullopt, std::nullopt, std::string("r"), std::string("z.org")}};
  e.messageId = "<1@x>";
  std::string out;
  // Sender is empty, so the From address is written in its place; Reply-To keeps its own value.
  // The non-ASCII subject is sent as a literal.
  appendEnvelope(out, e);
  EXPECT_EQ(out,
            "(\"Tue, 14 Nov 2023 22:13:20 +0100\" {7}\r\nGrüße ((\"A \\\"Q\\\"\" NIL \"a\" \"x.org\")) "
            "((\"A \\\"Q\\\"\" NIL \"a\" \"x.org\")) ((NIL NIL \"r\" \"z.org\")) "
            "((NIL NIL \"b\" \"y.org\")(NIL NIL \"c\" NIL)) NIL NIL NIL \"<1@x>\")");
  out.clear();
  appendEnvelope(out, Envelope{});
  // An empty envelope is ten NILs, one for each field.
  EXPECT_EQ(out, "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)");
}

TEST(ImapResponse, BodyStructure) {
  BodyStructure text;
  text.params = {{"charset", "utf-8"}};
  text.encoding = "quoted-printable";
  text.size = 120;
  text.lines = 4;
  BodyStructure pdf;
  pdf.type = "application";
  pdf.subtype = "pdf";
  pdf.params = {{"name", "a.pdf"}};
  pdf.encoding = "base64";
  pdf.size = 4000;
  pdf.disposition = Disposition{"attachment", {{"filename", "a.pdf"}}};
  BodyStructure inner;
  inner.size = 10;
  inner.lines = 1;
  BodyStructure msg;
  msg.type = "message";
  msg.subtype = "rfc822";
  msg.size = 200;
  msg.lines = 8;
  msg.envelope = std::make_shared<Envelope>();
  msg.message = std::make_shared<BodyStructure>(inner);
  BodyStructure mixed;
  mixed.type = "multipart";
  mixed.subtype = "mixed";
  mixed.params = {{"boundary", "xyz"}};
  mixed.parts = {text, pdf, msg};

  std::string body;
  // The basic form (false) has no extension data: each leaf ends at its size or line count, and a
  // multipart ends at its subtype. Default-built parts come out as text/plain with 7bit. The
  // message/rfc822 part is written with its envelope, its inner body and then its line count.
  appendBodyStructure(body, mixed, false);
  EXPECT_EQ(body,
            "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 120 4)"
            "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 4000)"
            "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 200 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
            "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1) 8) \"mixed\")");
  std::string ext;
  // The extended form adds four NIL-or-value fields to each leaf: MD5, disposition, language and
  // location. The multipart also gets its parameters, which the basic form leaves out.
  appendBodyStructure(ext, mixed, true);
  EXPECT_EQ(ext,
            "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 120 4 NIL NIL NIL NIL)"
            "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 4000 NIL "
            "(\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL)"
            "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 200 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
            "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL) 8 NIL NIL NIL NIL) "
            "\"mixed\" (\"boundary\" \"xyz\") NIL NIL NIL)");

  // A structure deeper than the bound is cut into an opaque leaf, still valid.
  BodyStructure deep;
  deep.size = 1;
  // This builds kMaxBodyDepth + 5 nested multiparts, each holding the previous one.
  for (int i = 0; i < kMaxBodyDepth + 5; ++i) {
    BodyStructure outer;
    outer.type = "multipart";
    outer.subtype = "mixed";
    outer.parts = {deep};
    deep = outer;
  }
  std::string d;
  appendBodyStructure(d, deep, false);
  // Balanced parentheses show the cut output is still one well-formed list. The octet-stream leaf
  // stands where the deeper levels were.
  EXPECT_EQ(std::count(d.begin(), d.end(), '('), std::count(d.begin(), d.end(), ')'));
  EXPECT_NE(d.find("\"application\" \"octet-stream\""), std::string::npos);
}

TEST(ImapResponse, PartialRanges) {
  // The Partial is an offset and a length. A range past the end is cut at the end, so {4, 10}
  // gives "ef", and an offset at or after the end gives an empty string.
  EXPECT_EQ(applyPartial("abcdef", std::nullopt), "abcdef");
  EXPECT_EQ(applyPartial("abcdef", Partial{0, 3}), "abc");
  EXPECT_EQ(applyPartial("abcdef", Partial{4, 10}), "ef");
  EXPECT_EQ(applyPartial("abcdef", Partial{6, 1}), "");
  EXPECT_EQ(applyPartial("abcdef", Partial{100, 1}), "");
}

TEST(ImapClientView, NumbersAndChanges) {
  ClientView v;
  // Sequence numbers start at 1. Reading an unknown number or UID returns 0.
  v.reset({3, 5, 9});
  EXPECT_EQ(v.uidAt(2), 5u);
  EXPECT_EQ(v.uidAt(4), 0u);
  EXPECT_EQ(v.seqOf(9), 3u);
  EXPECT_EQ(v.seqOf(4), 0u);
  EXPECT_EQ(v.uidsOf(*SeqSet::parse("2:*")).toString(), "5,9");
  // A reversed range is read like the forward one, "2:*" runs to the last message, and a range
  // wholly past the end gives nothing.
  EXPECT_EQ(v.uidsOf(*SeqSet::parse("5:2")).toString(), "5,9");
  EXPECT_TRUE(v.uidsOf(*SeqSet::parse("4:7")).empty());

  // 5 went away, 11 and 12 arrived: without expunges only the arrivals count.
  auto c = v.sync({3, 9, 11, 12}, false);
  EXPECT_TRUE(c.expunged.empty());
  EXPECT_TRUE(c.exists);
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(v.seqOf(5), 2u);
  // Now the expunge, and nothing new.
  c = v.sync({3, 9, 11, 12}, true);
  // UID 5 at sequence 2 is now reported, and the later numbers move down by one.
  EXPECT_EQ(c.expunged, std::vector<uint32_t>{2});
  EXPECT_FALSE(c.exists);
  EXPECT_EQ(v.seqOf(12), 4u);
  // Several at once, highest first; a UID below the highest seen (un-deleted
  // elsewhere) waits for the next SELECT.
  c = v.sync({4, 11}, true);
  // 12, 9 and 3 leave at sequences 4, 2 and 1. They are listed highest first, so each number is
  // still right when a client applies them in turn. UID 4 is not added, leaving only 11.
  EXPECT_EQ(c.expunged, (std::vector<uint32_t>{4, 2, 1}));
  EXPECT_FALSE(c.exists);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.uidAt(1), 11u);
  // Repeated or unordered UIDs from a damaged store never break the view.
  v.reset({7, 3, 3});
  EXPECT_EQ(v.seqOf(3), 2u);
  EXPECT_EQ(v.seqOf(7), 1u);
}

TEST(ImapMailboxPattern, Wildcards) {
  struct Case {
    const char* ref;
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"", "*", "INBOX", true},         {"", "%", "INBOX", true},     {"", "inbox", "INBOX", true},
      {"", "InBox", "INBOX", true},     {"", "%", "a/b", false},      {"", "*", "a/b", true},
      {"", "a/%", "a/b", true},         {"", "a/%", "a/b/c", false},  {"a/", "%", "a/b", true},
      {"", "A*", "Archive", true},      {"", "a*", "Archive", false}, {"", "*e", "Archive", true},
      {"", "Arch", "Archive", false},   {"", "%/%", "a/b", true},     {"", "*%*%", "x", true},
      {"", "inbox/x", "INBOX/x", true},
  };
  for (const Case& c : cases) {
    // With "/" as delimiter, % stops at the delimiter and * crosses it. INBOX matches in any case,
    // also as the first level of "inbox/x". Other names match case-sensitively. listPattern puts
    // the reference in front of the pattern, as with "a/" and "%".
    EXPECT_EQ(matchesPattern(listPattern(c.ref, c.pattern), c.name, "/"), c.match)
        << c.ref << "|" << c.pattern << " vs " << c.name;
  }
}

TEST(ImapSasl, Plain) {
  // The fields are split at NUL bytes: authzid, authcid and then the password, which may contain
  // spaces.
  auto c = splitPlain(std::string("z\0u\0p w", 7));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->authzid, "z");
  EXPECT_EQ(c->authcid, "u");
  EXPECT_EQ(c->password, "p w");
  // Input is refused when it has no NUL, an empty authcid, or more than two NULs.
  EXPECT_FALSE(splitPlain("no nul"));
  EXPECT_FALSE(splitPlain(std::string("\0\0p", 3)));
  EXPECT_FALSE(splitPlain(std::string("a\0b\0c\0d", 7)));
}

// A table of odd and malformed lines with a secret in them: the secret
// never reaches the trace, whatever the engine made of the line.
TEST(ImapTrace, CredentialsNeverShow) {
  struct Case {
    std::string frame;
    bool parsed;  // the engine parsed it as a command
    bool beforeLogin;
    std::string shown;  // what the trace copies
  } cases[] = {
      {"a LOGIN alice s3cret\r\n", true, true, "a LOGIN ***\r\n"},
      {"a login \"al ice\" {6}\r\ns3cret\r\n", true, true, "a login ***\r\n"},
      {"a\tLOGIN alice@alpha.test s3cret\r\n", false, true, "a\tLOGIN ***\r\n"},
      {"a+b LOGIN alice s3cret\r\n", false, true, "a+b LOGIN ***\r\n"},
      {"* LOGIN alice s3cret\r\n", false, true, "* LOGIN ***\r\n"},
      {"a LOGIN\x01alice s3cret\r\n", false, true, "a LOGIN ***\r\n"},
      {"a LOGIN \"broken s3cret\r\n", false, true, "a LOGIN ***\r\n"},
      {"a UID LOGIN alice s3cret\r\n", false, false, "a UID LOGIN ***\r\n"},  // anywhere in the line
      {"a AUTHENTICATE PLAIN AGFsaWNlAHMzY3JldA==\r\n", true, true, "a AUTHENTICATE ***\r\n"},
      {"a authenticate\tplain AGFsaWNlAHMzY3JldA==\r\n", false, true, "a authenticate ***\r\n"},
      {"a AUTH=PLAIN AGFsaWNlAHMzY3JldA==\r\n", false, true, "a AUTH ***\r\n"},
      {"AGFsaWNlAHMzY3JldA==\r\n", false, true, "***\r\n"},  // a stray AUTHENTICATE response
      {"s3cret\r\n", false, true, "***\r\n"},
      {"a NOOP s3cret\r\n", false, true, "***\r\n"},  // before login, unparsed: all of it
      {"a SELECT INBOX\r\n", true, false, "a SELECT INBOX\r\n"},
      {"a CAPABILITY\r\n", true, true, "a CAPABILITY\r\n"},
      {"a FOO bar\r\n", false, false, "a FOO bar\r\n"},  // after login there are no credentials to hide
  };
  // Everything from the LOGIN or AUTHENTICATE word onward is masked, wherever the word stands, and
  // "AUTH=PLAIN" is cut at "AUTH". Before login, a line that was not parsed and has no such word
  // is masked whole. Parsed commands without credentials pass unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(maskCredentials(c.frame, c.parsed, c.beforeLogin), c.shown) << c.frame;
  }
}

TEST(ImapTrace, MaskingAndLines) {
  struct Sink : TraceSink {
    std::string text;
    void write(std::string_view lines) override { text.append(lines); }
  };
  auto sink = std::make_shared<Sink>();
  ConnTrace t(sink, 7);
  // The literal announced as {5} has only two bytes so far, so the flush writes only the lines
  // before it.
  t.sent("* OK ready\r\n* 1 FETCH (BODY[] {5}\r\nab");
  t.flushSent();
  EXPECT_EQ(sink->text, "[IMAP#7] S: * OK ready\n[IMAP#7] S: * 1 FETCH (BODY[] {5}\n");
  // The rest of the literal joins the same trace line, "abc" plus ESC and "[", then the text after
  // it. ESC is shown as \x1b. received writes at once, without a flush.
  t.sent("c\x1b[2J)\r\n");
  t.flushSent();
  t.received("x NOOP\r\n");
  EXPECT_EQ(sink->text,
            "[IMAP#7] S: * OK ready\n[IMAP#7] S: * 1 FETCH (BODY[] {5}\n"
            "[IMAP#7] S: abc\\x1b[2J)\n[IMAP#7] C: x NOOP\n");
}

// The data of a literal over 1 KiB is one placeholder line, in both
// directions, however the bytes are split; a smaller one is copied.
TEST(ImapTrace, LargeLiteralsAreAPlaceholder) {
  struct Sink : TraceSink {
    std::string text;
    void write(std::string_view lines) override { text.append(lines); }
  };
  const std::string body(2000, 'm');
  // The data is exactly 1024 bytes: "line one\r\n" is 10 and "{99999}\r\n" is 9, and 1024 - 19 =
  // 1005 's'. At 1024 it is copied, not replaced. The "{99999}" inside literal data is not read as
  // a new literal.
  const std::string small = "line one\r\n{99999}\r\n" + std::string(1024 - 19, 's');
  ASSERT_EQ(small.size(), 1024u);
  const std::string stream = "* 1 FETCH (UID 4 BODY[] {2000}\r\n" + body + " FLAGS (\\Seen))\r\n" +
                             "* 2 FETCH (BODY[] {1024}\r\n" + small + ")\r\na OK done\r\n";
  const std::string want =
      "[IMAP#1] S: * 1 FETCH (UID 4 BODY[] {2000}\n"
      "[IMAP#1] S: (literal data, 2000 bytes, not shown)\n"
      "[IMAP#1] S:  FLAGS (\\Seen))\n"
      "[IMAP#1] S: * 2 FETCH (BODY[] {1024}\n"
      "[IMAP#1] S: line one\n"
      "[IMAP#1] S: {99999}\n"
      "[IMAP#1] S: " +
      std::string(1005, 's') +
      ")\n"
      "[IMAP#1] S: a OK done\n";
  // Cutting the stream every 7 bytes puts breaks inside the literal headers, the literal data and
  // the CRLFs. Every cut must give the same trace.
  for (std::size_t split = 0; split <= stream.size(); split += 7) {
    auto sink = std::make_shared<Sink>();
    ConnTrace t(sink, 1);
    t.sent(std::string_view(stream).substr(0, split));
    t.flushSent();
    t.sent(std::string_view(stream).substr(split));
    t.flushSent();
    ASSERT_EQ(sink->text, want) << "split at " << split;
  }
  auto sink = std::make_shared<Sink>();
  ConnTrace t(sink, 2);
  // A non-synchronizing {1025+} literal is replaced too. The CRLF after the data ends the command
  // line, which leaves an empty C: line.
  t.received("a APPEND INBOX {1025+}\r\n" + std::string(1025, 'x') + "\r\n");
  EXPECT_EQ(sink->text,
            "[IMAP#2] C: a APPEND INBOX {1025+}\n"
            "[IMAP#2] C: (literal data, 1025 bytes, not shown)\n"
            "[IMAP#2] C: \n");
}

// Control characters (tab aside) and DEL are escaped wherever they sit in a
// line, in the long stretches passed eight bytes at a time and in the tails.
TEST(ImapTrace, EscapesAtEveryPosition) {
  struct Sink : TraceSink {
    std::string text;
    void write(std::string_view lines) override { text.append(lines); }
  };
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123";
  // Tab, space and bytes 0x80 and up are copied as they are. Bytes below 0x20 other than tab, and
  // 0x7f, become \x followed by two lowercase hex digits.
  for (int c : {0x00, 0x01, 0x1b, 0x1f, 0x7f, 0x09, 0x20, 0x80, 0xff}) {
    const bool escaped = (c < 0x20 && c != '\t') || c == 0x7f;
    // The 30-byte base is three 8-byte stretches plus a 6-byte tail, so the byte is tried at every
    // position in both paths.
    for (std::size_t pos = 0; pos < base.size(); ++pos) {
      std::string line = base;
      line[pos] = static_cast<char>(c);
      auto sink = std::make_shared<Sink>();
      ConnTrace(sink, 1).received(line + "\r\n");
      std::string want = base;
      want.replace(pos, 1, escaped ? fmt::format("\\x{:02x}", c) : std::string(1, static_cast<char>(c)));
      EXPECT_EQ(sink->text, "[IMAP#1] C: " + want + "\n") << "byte " << int(c) << " at " << pos;
    }
  }
}

}  // namespace
}  // namespace pw::imap
