/*
 * Checks the queue envelope text format and the bounce report builder. `sample()` builds one
 * envelope with a recipient in each of five states. Its replies include a newline, a tab, a
 * literal "%20", an empty reply and a "-" address, which are the cases the line format must
 * escape. RoundTrip encodes that envelope and parses it back to an equal value.
 * DamagedFilesAreErrors feeds truncated, reordered, malformed and oversized texts to
 * `parseEnvelope` and checks each error prefix. The Bounce tests cover how the enhanced status is
 * picked from a reply and what `makeBounce` writes.
 */
#include "smtp/client/queue_envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "smtp/client/bounce.h"

namespace pw::smtp {
namespace {

QueueEnvelope sample() {
  QueueEnvelope env;
  env.id = "0068f1a2b3c4d5e6f708192a3b";
  env.from = "alice@a.local";
  env.created = 1766000000;
  // Each recipient lists address, state, two numbers and the last reply, in the order the encoded
  // "rcpt" line uses after its state word.
  env.rcpts = {
      {"bob@b.test", RecipientState::Pending, 2, 1766000300, "451 4.7.1 try later\nsecond line"},
      {"carol@c.test", RecipientState::Delivered, 1, 1766000000, "250"},
      {"dave@d.test", RecipientState::Failed, 1, 1766000000, "550 5.1.1 no such user"},
      {"-", RecipientState::Expired, 9, 0, "%20 not an escape, tab\there"},
      {"erin@e.test", RecipientState::Bounced, 0, 0, ""},
  };
  return env;
}

TEST(QueueEnvelope, RoundTrip) {
  const QueueEnvelope env = sample();
  const std::string text = encodeEnvelope(env);
  // Spaces, tabs and newlines in replies are percent-escaped, so no raw tab appears and each
  // recipient stays on one line.
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_TRUE(text.starts_with("postwick-queue 1\nid 0068f1a2b3c4d5e6f708192a3b\ncreated 1766000000\n"));
  EXPECT_NE(text.find("\nrcpt pending 2 1766000300 bob@b.test 451%204.7.1%20try%20later%0Asecond%20line\n"),
            std::string::npos);
  // An empty reply is written as "-"; the recipient whose address is "-" must still round-trip.
  EXPECT_NE(text.find("\nrcpt bounced 0 0 erin@e.test -\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nend\n"));
  auto back = parseEnvelope(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, env);

  // An empty sender must survive encoding and parsing.
  QueueEnvelope noSender = env;
  noSender.from = "";
  auto again = parseEnvelope(encodeEnvelope(noSender));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->from, "");
}

TEST(QueueEnvelope, DamagedFilesAreErrors) {
  const std::string good = encodeEnvelope(sample());
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "envelope: cut short (no end line)"},
      {"other file", "hello\n", "envelope: not a queue envelope (line 1)"},
      {"cut in a line", good.substr(0, good.size() - 10), "envelope: line without end"},
      {"cut at a line", good.substr(0, good.find("rcpt ")), "envelope: cut short (no end line)"},
      {"after the end", good + "rcpt pending 0 0 x@y -\n", "envelope: data after the end"},
      {"bad state", "postwick-queue 1\nid a1\ncreated 1\nfrom x@y\nrcpt sleeping 0 0 z@w -\nend\n",
       "envelope: bad recipient (line 5)"},
      {"negative count", "postwick-queue 1\nid a1\ncreated 1\nfrom x@y\nrcpt pending -1 0 z@w -\nend\n",
       "envelope: bad recipient (line 5)"},
      {"bad escape", "postwick-queue 1\nid a1\ncreated 1\nfrom x%4\nrcpt pending 0 0 z@w -\nend\n",
       "envelope: bad sender (line 4)"},
      {"id with a slash", "postwick-queue 1\nid ../x\ncreated 1\nfrom x@y\nrcpt pending 0 0 z@w -\nend\n",
       "envelope: bad id (line 2)"},
      {"two ids", "postwick-queue 1\nid a1\nid a2\n", "envelope: unexpected line (line 3)"},
      {"no recipients", "postwick-queue 1\nid a1\ncreated 1\nfrom x@y\nend\n", "envelope: no recipients"},
      {"no sender", "postwick-queue 1\nid a1\ncreated 1\nrcpt pending 0 0 z@w -\nend\n",
       "envelope: id, created time or sender missing"},
      {"huge time", "postwick-queue 1\nid a1\ncreated 99999999999999\nfrom x@y\n", "envelope: bad created time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = parseEnvelope(c.text);
    ASSERT_FALSE(env);
    // Only prefixes are compared, since some errors carry more detail after them.
    EXPECT_TRUE(env.error().text().starts_with(c.error)) << env.error().text();
  }
  // Input one byte over `kMaxEnvelopeFile` is refused whatever it contains.
  EXPECT_FALSE(parseEnvelope(std::string(kMaxEnvelopeFile + 1, 'x')));
}

TEST(QueueEnvelope, KeptReplyIsCutAtACharacterBoundary) {
  EXPECT_EQ(keptReply("451 short"), "451 short");
  // "550 " plus kMaxKeptReply − 5 x's is kMaxKeptReply − 1 bytes. The 3-byte character would cross
  // the limit, so it is dropped whole rather than cut mid-sequence.
  std::string longReply = "550 " + std::string(kMaxKeptReply - 5, 'x') + "退信";
  auto kept = keptReply(longReply);
  EXPECT_EQ(kept.size(), kMaxKeptReply - 1);  // the 3-byte character does not fit whole
  EXPECT_TRUE(kept.ends_with("x"));
}

TEST(Bounce, EnhancedStatus) {
  // Only a three-part numeric code after the reply number is taken; two or four parts, or none,
  // fall back to the default.
  EXPECT_EQ(enhancedStatus("550 5.1.1 no such user", "5.0.0"), "5.1.1");
  EXPECT_EQ(enhancedStatus("554 5.7.123 policy", "5.0.0"), "5.7.123");
  EXPECT_EQ(enhancedStatus("550 no such user", "5.0.0"), "5.0.0");
  EXPECT_EQ(enhancedStatus("550 5.1 x", "5.0.0"), "5.0.0");
  EXPECT_EQ(enhancedStatus("550 5.1.1.1 x", "5.0.0"), "5.0.0");
  EXPECT_EQ(enhancedStatus("无法连接到任何 x 的邮件服务器", "5.0.0"), "5.0.0");
}

TEST(Bounce, ReportNamesRecipientsAndReplies) {
  BounceInput in;
  in.sender = "alice@a.local";
  in.queueId = "q1";
  in.arrival = Time::withOffset(1766000000, 0, 0);
  in.now = Time::withOffset(1766003600, 0, 0);
  in.hostName = "mx.a.local";
  // For the recipient whose flag is true, the status is 4.4.7 rather than taken from its reply.
  in.rcpts = {{"bob@b.test", false, "550 5.1.1 no such user\nsecond line"}, {"carol@c.test", true, "451 4.7.1 later"}};
  in.original = "Subject: hello\nFrom: alice@a.local\n\nbody that is not bounced\n";
  const std::string b = makeBounce(in);
  EXPECT_TRUE(b.starts_with("From: MAILER-DAEMON@a.local\r\nTo: <alice@a.local>\r\n"));
  EXPECT_NE(b.find("Content-Type: multipart/report; report-type=delivery-status;"), std::string::npos);
  EXPECT_NE(b.find("Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.a.local\r\n"),
            std::string::npos);
  // A multi-line reply is joined into one line with a space.
  EXPECT_NE(b.find("Final-Recipient: rfc822; bob@b.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
                   "Diagnostic-Code: smtp; 550 5.1.1 no such user second line\r\n"),
            std::string::npos);
  EXPECT_NE(b.find("Final-Recipient: rfc822; carol@c.test\r\nAction: failed\r\nStatus: 4.4.7\r\n"
                   "Diagnostic-Code: smtp; 451 4.7.1 later\r\n"),
            std::string::npos);
  // Only the original's header section is included, rewritten with CRLF line ends; its body is
  // left out.
  EXPECT_NE(b.find("Content-Type: text/rfc822-headers\r\n\r\nSubject: hello\r\nFrom: alice@a.local\r\n"),
            std::string::npos);
  EXPECT_EQ(b.find("body that is not bounced"), std::string::npos);
  // Every line ends in CRLF.
  for (std::size_t i = b.find('\n'); i != std::string::npos; i = b.find('\n', i + 1)) ASSERT_EQ(b[i - 1], '\r');
}

}  // namespace
}  // namespace pw::smtp
