// The MIME adapter: charsets, encoded words, header blocks, parameters,
// transfer decoding and the walk over top-level parts.
#include "mime/message.h"

#include <gtest/gtest.h>

#include <string>

#include "mime/charset.h"
#include "mime/encoded_words.h"
#include "mime/mime_limits.h"
#include "mime/multipart.h"
#include "mime/quote.h"

namespace pw::mime {
namespace {

// Tests the MIME adapter from the bottom up: charset conversion to UTF-8, quoting for error texts,
// encoded words in header text, header parsing and its size limit, Content-Type and
// Content-Disposition parameters, and transfer decoding. It then tests the walk over top-level
// multipart parts and the delimiter splitter beneath it. Error texts are compared whole, so
// rewording any adapter error breaks these tests. Table rows are tagged with their input so a
// failure names the row. kFffd is the UTF-8 encoding of U+FFFD, the replacement character that
// conversion puts in place of undecodable bytes.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Charset, ConvertsKnownCharsetsToUtf8) {
  struct Case {
    const char* charset;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"iso-8859-1", "caf\xE9", "café"},
      {"ISO-8859-1", "\x80", "€"},  // read as windows-1252, as senders mean it
      {"windows-1252", "\x93quoted\x94", "“quoted”"},
      {"gb2312", "\xC4\xE3\xBA\xC3", "你好"},
      {"GBK", "\x81\x40", "丂"},  // a GBK character outside GB2312
      {"shift_jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", "こんにちは"},
      {"big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"utf-8", "ok \xE2\x9C\x93", "ok ✓"},
      {"US-ASCII", "plain", "plain"},
      {"latin1", "\xFC", "ü"},
  };
  // ASSERT rather than EXPECT, because dereferencing a failed Result on the next line would not be
  // valid.
  for (const Case& c : cases) {
    Result<std::string> got = toUtf8(c.charset, c.in);
    ASSERT_TRUE(got) << c.charset;
    EXPECT_EQ(*got, c.want) << c.charset;
  }
}

TEST(Charset, InvalidBytesBecomeReplacementCharacters) {
  // The lone lead byte \xC3 at the very end has nothing to complete it, so it becomes one
  // replacement, just as \xFF in the middle does.
  EXPECT_EQ(*toUtf8("utf-8",
                    "a\xFF"
                    "b\xC3"),
            "a" + kFffd + "b" + kFffd);
  // Each of the three bytes of the encoded surrogate gets its own replacement, not one for the
  // whole sequence.
  EXPECT_EQ(*toUtf8("utf-8", "\xED\xA0\x80"), kFffd + kFffd + kFffd);  // a surrogate
  // Under a us-ascii label, the valid UTF-8 pair still comes out as é, while the lone \xE9 is
  // replaced.
  EXPECT_EQ(*toUtf8("us-ascii", "\xC3\xA9t\xE9"), "ét" + kFffd);
  EXPECT_EQ(*toUtf8("shift_jis", "\x82\xB1\xFF\x82\xF1"), "こ" + kFffd + "ん");
  EXPECT_EQ(*toUtf8("gb2312", "\xC4\xE3\xC4"), "你" + kFffd);  // truncated at the end
}

// Undecodable bytes never make toUtf8 fail, as the test above shows; an unknown charset name is
// the one case that returns an error.
TEST(Charset, UnknownCharsetIsTheOneRefusal) {
  EXPECT_FALSE(knownCharset("x-no-such-charset"));
  Result<std::string> r = toUtf8("x-no-such-charset", "abc");
  ASSERT_FALSE(r);
  // The outer "unknown charset" prefix wraps the inner message text, and the name appears as
  // quote() renders it.
  EXPECT_EQ(r.error().text(), "unknown charset: message: unhandled charset \"x-no-such-charset\"");
  // Names that could carry converter options are not passed on.
  EXPECT_FALSE(knownCharset("utf-8//IGNORE"));
  EXPECT_FALSE(knownCharset(""));
  // A name one byte over kMaxCharsetNameBytes is refused, even though it consists only of letters.
  EXPECT_FALSE(knownCharset(std::string(kMaxCharsetNameBytes + 1, 'a')));
  EXPECT_TRUE(knownCharset("Windows-1251"));
}

TEST(Quote, EscapesLikeTheErrorTextsNeed) {
  EXPECT_EQ(quote("x-bogus"), "\"x-bogus\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Control characters become \n or \x with two lowercase hex digits, and DEL counts as a control
  // character.
  EXPECT_EQ(quote("a\nb\x01\x7F"), "\"a\\nb\\x01\\x7f\"");
  // Valid UTF-8 such as é is kept as it stands, and only the stray byte is escaped.
  EXPECT_EQ(quote("é\xFF"), "\"é\\xff\"");
  // The two bytes are valid UTF-8 for U+0085, a C1 control, so it is escaped as a code point
  // rather than as bytes.
  EXPECT_EQ(quote("\xC2\x85"), "\"\\u0085\"");
}

TEST(EncodedWords, DecodesHeaderText) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"=?utf-8?B?5L2g5aW9?=", "你好"},
      {"=?UTF-8?Q?caf=C3=A9_au_lait?=", "café au lait"},
      {"=?iso-8859-1?q?caf=E9?=", "café"},
      {"=?gb2312?B?xOO6ww==?=", "你好"},
      {"Re: =?utf-8?B?5L2g?= =?utf-8?B?5aW9?= !", "Re: 你好 !"},  // space between words dropped
      {"=?utf-8?B?5L2!?= x", "=?utf-8?B?5L2!?= x"},               // bad base64 kept
      {"=?utf-8?B?5L2g5Q==?=", "你" + kFffd},                     // an incomplete character
      {"=?utf-8?Q?=E4=BD?= =?utf-8?Q?=A0?=", "你"},               // a character split across words
      {"=?utf-8*en?Q?hi?=", "hi"},                                // RFC 2231 language
      {"a =?utf-8?Q?x?=b", "a xb"},
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"=?utf-8?Q?bad=ZZ?=", "=?utf-8?Q?bad=ZZ?="},
      {"=?utf-8?Q?a?= x =?utf-8?Q?b?=", "a x b"},
      {"raw \xFF", "raw " + kFffd},
  };
  // Rows show the rules: whitespace between adjacent encoded words is dropped. Malformed words
  // (bad base64, unknown encoding letter X, bad Q escape) stay verbatim. Bytes of a character
  // split across two words join up, so decoding works on the concatenated bytes of a run of words.
  for (const Case& c : cases) {
    Result<std::string> got = decodeEncodedWords(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The second argument names the charset for text outside encoded words; without it, raw bytes
  // are read as UTF-8 and bad ones are replaced, as the "raw \xFF" row shows.
  EXPECT_EQ(*decodeEncodedWords("caf\xE9", "iso-8859-1"), "café");
}

TEST(EncodedWords, UnknownCharsetFails) {
  Result<std::string> r = decodeEncodedWords("x =?x-bogus?Q?abc?=");
  ASSERT_FALSE(r);
  // Unlike malformed words, which are kept as text, an unknown charset fails the whole decode.
  EXPECT_EQ(r.error().text(), "unknown charset: message: unhandled charset \"x-bogus\"");
}

TEST(Header, FieldsAreUnfoldedAndTrimmed) {
  const std::string data = "Subject: hello\r\n  world \r\nX-Empty:\r\nFrom : a@b\r\n\tcontinued\r\n\r\nbody\r\n";
  Result<Entity> e = Entity::parse(data);
  ASSERT_TRUE(e);
  // Unfolding removes the CRLF but keeps the continuation's leading spaces, giving "hello" plus "
  // world", and the trailing space is trimmed. Field names match without case, and "From :" with a
  // space before the colon is still read as a field.
  EXPECT_EQ(e->raw("subject").value_or("?"), "hello  world");
  EXPECT_EQ(e->raw("X-EMPTY").value_or("?"), "");
  EXPECT_EQ(e->raw("from").value_or("?"), "a@b\tcontinued");
  EXPECT_FALSE(e->raw("To"));
  // The body begins after the empty line, and that separator belongs to neither part.
  EXPECT_EQ(e->rawBody(), "body\r\n");
}

TEST(Header, BareLineFeedsAndTextWithoutHeader) {
  Result<Entity> lf = Entity::parse("Subject: a\nTo: b\n\nbody\n");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->raw("To").value_or(""), "b");
  EXPECT_EQ(lf->rawBody(), "body\n");

  // A line that is not a field starts the body: nothing is lost.
  Result<Entity> none = Entity::parse("hello world\r\nsecond\r\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->header().fields().empty());
  EXPECT_EQ(none->rawBody(), "hello world\r\nsecond\r\n");

  Result<Entity> mixed = Entity::parse("Subject: a\r\nnot a field\r\n\r\nrest");
  ASSERT_TRUE(mixed);
  // The stray line ends the header, so it and the empty line after it both stay in the body.
  EXPECT_EQ(mixed->rawBody(), "not a field\r\n\r\nrest");

  Result<Entity> only = Entity::parse("Subject: a\r\n");
  ASSERT_TRUE(only);
  // A header with no empty line after it gives an empty body rather than an error.
  EXPECT_EQ(only->rawBody(), "");
}

TEST(Header, SizeLimit) {
  // Worked sizes: "X: " (3 bytes) plus filler plus "\r\n" (2 bytes) equals headerBytes, so the
  // filler is headerBytes - 5. The empty line after the header is not counted, and exactly
  // kMaxHeaderBytes is accepted.
  auto message = [](std::size_t headerBytes) {
    // "X: " + filler + "\r\n" is headerBytes long.
    return "X: " + std::string(headerBytes - 5, 'a') + "\r\n\r\nbody";
  };
  EXPECT_TRUE(Entity::parse(message(kMaxHeaderBytes)));
  Result<Entity> over = Entity::parse(message(kMaxHeaderBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "message: header exceeds maximum size");
  // Folded lines count too, and a header without an empty line after it.
  std::string folded = "X: a\r\n";
  while (folded.size() <= kMaxHeaderBytes) folded += " continued line of the same field\r\n";
  ASSERT_FALSE(Message::parse(folded));
  EXPECT_EQ(Message::parse(folded).error().text(), "message: header exceeds maximum size");
}

TEST(ContentType, MediaTypeAndParameters) {
  // name*0* and name*1* are RFC 2231 continuations: they are joined and percent-decoded in the
  // charset given by the first segment. The media type and disposition are lowercased, parameter
  // names match without case, and values keep their case ("UTF-8").
  Result<Entity> e = Entity::parse(
      "Content-Type: TEXT/HTML; Charset=\"UTF-8\"; name*0*=utf-8''%E6%96%87; name*1*=%E4%BB%B6.html\r\n"
      "Content-Disposition: INLINE; FileName*=iso-8859-1''caf%E9.txt\r\n\r\n");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->contentType());
  EXPECT_EQ(e->contentType()->value, "text/html");
  EXPECT_EQ(e->contentType()->param("charset"), "UTF-8");
  EXPECT_EQ(e->contentType()->param("name"), "文件.html");
  Result<HeaderValue> d = e->contentDisposition();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, "inline");
  EXPECT_EQ(d->param("filename"), "café.txt");

  // An encoded word inside a quoted parameter value is decoded as well.
  Result<Entity> words = Entity::parse("Content-Type: application/pdf; name=\"=?utf-8?B?5paH5Lu2LnBkZg==?=\"\r\n\r\n");
  EXPECT_EQ(words->contentType()->param("name"), "文件.pdf");

  // Malformed media types leave contentType() empty, but the entity itself still parses.
  for (const char* bad : {"text", "text/", "/plain", "te xt/plain", ""}) {
    Result<Entity> b = Entity::parse(std::string("Content-Type: ") + bad + "\r\n\r\n");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->contentType()) << bad;
  }
  EXPECT_FALSE(Entity::parse("Subject: x\r\n\r\n")->contentType());
  EXPECT_FALSE(Entity::parse("Content-Disposition: ;x\r\n\r\n")->contentDisposition());
}

TEST(Content, TransferDecoding) {
  struct Case {
    const char* encoding;
    const char* body;
    std::string want;
  };
  // An empty encoding leaves the body untouched, so "=41" is not decoded. Encoding names are
  // matched without case and trimmed of spaces. Base64 skips line breaks and any other characters
  // outside its alphabet.
  const Case cases[] = {
      {"", "as is=41\r\n", "as is=41\r\n"},
      {"7BIT", "x", "x"},
      {"8bit", "\xC3\xA9", "é"},
      {"Binary", "b", "b"},
      {"quoted-printable", "caf=C3=A9 =\r\nsoft\r\n", "café soft\r\n"},
      {" Base64 ", "aGVs\r\nbG8=\r\n", "hello"},
      {"base64", "aGVs*bG8=", "hello"},  // characters outside the alphabet are skipped
  };
  for (const Case& c : cases) {
    const std::string data = std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n\r\n" + c.body;
    Result<Message> m = Message::parse(data);
    ASSERT_TRUE(m) << c.encoding;
    Result<std::string> got = m->root().content();
    ASSERT_TRUE(got) << c.encoding;
    EXPECT_EQ(*got, c.want) << c.encoding;
  }
}

TEST(Content, CharsetConversionOnlyForText) {
  Result<Message> text = Message::parse(
      "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9");
  ASSERT_TRUE(text);
  // content() applies both transfer decoding and charset conversion; decoded() applies only
  // transfer decoding, so the Latin-1 byte remains.
  EXPECT_EQ(*text->root().content(), "café");
  EXPECT_EQ(*text->root().decoded(), "caf\xE9");

  Result<Message> binary = Message::parse("Content-Type: image/png; charset=x-bogus\r\n\r\n\x89PNG\xFF");
  ASSERT_TRUE(binary);
  // For a non-text type the charset parameter is ignored, even an unknown one, and the bytes pass
  // through unchanged.
  EXPECT_EQ(*binary->root().content(), "\x89PNG\xFF");
}

TEST(Message, ContentErrorsRefuseASinglePartMessage) {
  // For a single-part message, content errors are reported by Message::parse itself rather than
  // later.
  Result<Message> cs = Message::parse("Content-Type: text/plain; charset=\"x-bogus\"\r\n\r\nhi");
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().text(), "unknown charset: message: unhandled charset \"x-bogus\"");

  Result<Message> enc = Message::parse("Content-Transfer-Encoding: X-UUencode\r\n\r\nhi");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().text(), "encoding error: unhandled encoding \"X-UUencode\"");

  // A multipart body is never decoded, so its encoding field does not matter.
  EXPECT_TRUE(Message::parse("Content-Type: multipart/mixed; boundary=b\r\nContent-Transfer-Encoding: x\r\n\r\n"));
}

std::string multipart(const std::string& boundaryParam, const std::string& body) {
  return "Content-Type: multipart/mixed" + boundaryParam + "\r\n\r\n" + body;
}

TEST(Walk, TopLevelPartsInOrder) {
  // The preamble and the epilogue are ignored, and so are "--b1" lines after the closing
  // delimiter. Trailing spaces after a delimiter ("--b1  ") are accepted. A nested multipart stays
  // one part holding its raw body.
  const std::string raw = multipart("; boundary=\"b1\"",
                                    "preamble\r\n"
                                    "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                                    "--b1  \r\nContent-Type: multipart/alternative; boundary=b2\r\n\r\n"
                                    "--b2\r\nContent-Type: text/plain\r\n\r\ninner\r\n--b2--\r\n"
                                    "--b1\r\n\r\nno header\r\n"
                                    "--b1--\r\nepilogue\r\n--b1\r\nnot a part\r\n");
  Result<Message> m = Message::parse(raw);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->isMultipart());
  PartWalk w = m->parts();
  EXPECT_FALSE(w.error);
  ASSERT_EQ(w.parts.size(), 3u);
  EXPECT_EQ(*w.parts[0].entity.content(), "hello");
  EXPECT_EQ(w.parts[1].entity.contentType()->value, "multipart/alternative");
  // The nested raw body ends at "--b2--" without its CRLF, because the line break before the next
  // outer delimiter belongs to that delimiter.
  EXPECT_EQ(w.parts[1].entity.rawBody(), "--b2\r\nContent-Type: text/plain\r\n\r\ninner\r\n--b2--");
  EXPECT_FALSE(w.parts[2].entity.contentType());
  EXPECT_EQ(w.parts[2].entity.rawBody(), "no header");
}

TEST(Walk, ContentErrorsSkipOnlyThatPart) {
  const std::string raw = multipart("; boundary=b",
                                    "--b\r\nContent-Type: text/plain; charset=x-bogus\r\n\r\nx\r\n"
                                    "--b\r\nContent-Transfer-Encoding: rot13\r\n\r\ny\r\n"
                                    "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n\xE9\r\n--b--\r\n");
  // Per-part content errors are stored on that part while the walk goes on, so w.error stays
  // empty.
  PartWalk w = Message::parse(raw)->parts();
  ASSERT_EQ(w.parts.size(), 3u);
  ASSERT_TRUE(w.parts[0].error);
  EXPECT_EQ(w.parts[0].error->text(), "unknown charset: message: unhandled charset \"x-bogus\"");
  ASSERT_TRUE(w.parts[1].error);
  EXPECT_EQ(w.parts[1].error->text(), "encoding error: unhandled encoding \"rot13\"");
  EXPECT_FALSE(w.parts[2].error);
  EXPECT_EQ(*w.parts[2].entity.content(), "é");
  EXPECT_FALSE(w.error);
}

TEST(Walk, BrokenStructureEndsTheWalk) {
  struct Case {
    std::string raw;
    std::size_t parts;
    const char* error;
  };
  // The walk keeps the parts finished before the structure broke. For example, in the third row
  // the second part has no delimiter after it, so only "one" is kept and the count is 1.
  const Case cases[] = {
      {multipart("", "--b\r\n\r\nx\r\n--b--\r\n"), 0, "multipart: missing boundary parameter"},
      {multipart("; boundary=\"\"", "--\r\n\r\nx\r\n----\r\n"), 0, "multipart: empty boundary parameter"},
      {multipart("; boundary=b", "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n"), 1, "multipart: missing closing boundary"},
      {multipart("; boundary=b", "--b\r\n\r\none\r\n--b\r\nContent-Type: text/pl"), 1,
       "multipart: missing closing boundary"},
      {multipart("; boundary=b", "no delimiter at all\r\n"), 0, "multipart: missing closing boundary"},
  };
  for (const Case& c : cases) {
    Result<Message> m = Message::parse(c.raw);
    ASSERT_TRUE(m) << c.raw;
    PartWalk w = m->parts();
    EXPECT_EQ(w.parts.size(), c.parts) << c.raw;
    ASSERT_TRUE(w.error) << c.raw;
    EXPECT_EQ(w.error->text(), c.error);
  }
}

TEST(Walk, PartCountIsBounded) {
  std::string body;
  // There are kMaxParts + 5 parts; the walk keeps the first kMaxParts and then reports the limit
  // as its error.
  for (std::size_t i = 0; i < kMaxParts + 5; ++i) body += "--b\r\n\r\nx\r\n";
  body += "--b--\r\n";
  PartWalk w = Message::parse(multipart("; boundary=b", body))->parts();
  EXPECT_EQ(w.parts.size(), kMaxParts);
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->text(), "multipart: too many parts");
}

TEST(Multipart, DelimiterLinesOnly) {
  // "--b" followed by other text is content, and the line break before a
  // delimiter belongs to the delimiter.
  MultipartSplit s = splitMultipart("--b\nline\n--bx\n--b-\n\n--b--", "b", 10);
  EXPECT_FALSE(s.error);
  ASSERT_EQ(s.parts.size(), 1u);
  // Tracing the input, "--bx" and "--b-" are ordinary content lines. Of the two line feeds after
  // "--b-", the first stays in the part and the second goes with "--b--".
  EXPECT_EQ(s.parts[0], "line\n--bx\n--b-\n");
  // Two delimiters in a row produce an empty part between them.
  MultipartSplit empty = splitMultipart("--b\r\n--b\r\n--b--\r\n", "b", 10);
  ASSERT_EQ(empty.parts.size(), 2u);
  EXPECT_EQ(empty.parts[0], "");
}

}  // namespace
}  // namespace pw::mime
