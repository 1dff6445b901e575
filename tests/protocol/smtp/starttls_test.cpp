// STARTTLS on a plain SMTP listener: offered only with a TLS configuration
// and only in the clear, plaintext pipelined behind it never runs, the
// conversation starts over after the handshake (AUTH then offered as over
// implicit TLS), and the handshake has its deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "harness.h"

namespace pw::smtp {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

const std::string kAlice = encodeBase64(std::string("\0alice\0secret", 13));

// The EHLO reply under startTlsSettings(), `keyword` (when given) before HELP.
std::string ehloReply(const std::string& keyword) {
  return "250-localhost Hello c\n250-PIPELINING\n250-8BITMIME\n250-ENHANCEDSTATUSCODES\n250-SIZE 100\n" +
         (keyword.empty() ? std::string() : "250-" + keyword + "\n") + "250 HELP";
}

Settings startTlsSettings() {
  auto s = test::smallSettings();
  s.tls = test::selectingConfig();
  s.allowInsecureAuth = false;
  return s;
}

TEST(SmtpStartTls, InjectedPlaintextIsDroppedAndTheSessionStartsOver) {
  EngineHarness h(startTlsSettings());
  auto& client = h.start();
  EXPECT_EQ(client.reply(), "220 localhost ESMTP Service Ready");
  client.send("EHLO c\r\n");
  EXPECT_EQ(client.reply(), ehloReply("STARTTLS"));
  // The classic injection: commands behind STARTTLS in the same packet.
  client.send("STARTTLS\r\nEHLO evil\r\nMAIL FROM:<evil@attacker.test>\r\n");
  EXPECT_EQ(client.reply(), "220 2.0.0 Ready to start TLS");
  ASSERT_TRUE(client.startTls());

  // Nothing of the clear conversation is left: neither the greeting nor
  // the injected transaction.
  client.send("RCPT TO:<b@example.com>\r\n");
  EXPECT_EQ(client.reply(), "503 5.5.1 Error: send HELO/EHLO first");
  client.send("EHLO c\r\n");
  EXPECT_EQ(client.reply(), ehloReply("AUTH PLAIN"));
  client.send("STARTTLS\r\n");
  EXPECT_EQ(client.reply(), "503 5.5.1 Error: TLS already active");
  client.send("AUTH PLAIN " + kAlice + "\r\nMAIL FROM:<a@example.com>\r\nQUIT\r\n");
  EXPECT_EQ(client.reply(), "235 2.0.0 Authentication succeeded");
  EXPECT_EQ(client.reply().substr(0, 4), "250 ");
  EXPECT_EQ(client.reply().substr(0, 4), "221 ");
  h.finish();
  EXPECT_EQ(h.backend.events(), (std::vector<std::string>{"NewSession 127.0.0.1", "NewSession 127.0.0.1 tls",
                                                          "AuthPlain alice", "Mail a@example.com size=0", "Logout"}));
}

TEST(SmtpStartTls, AuthenticationInTheClearIsForgotten) {
  auto settings = startTlsSettings();
  settings.allowInsecureAuth = true;
  EngineHarness h(settings);
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\nAUTH PLAIN " + kAlice + "\r\nSTARTTLS\r\n");
  EXPECT_EQ(client.reply().substr(0, 4), "250-");
  EXPECT_EQ(client.reply(), "235 2.0.0 Authentication succeeded");
  EXPECT_EQ(client.reply(), "220 2.0.0 Ready to start TLS");
  ASSERT_TRUE(client.startTls());
  // A new connection state: AUTH is taken again rather than "already".
  client.send("EHLO c\r\nAUTH PLAIN " + kAlice + "\r\n");
  EXPECT_EQ(client.reply().substr(0, 4), "250-");
  EXPECT_EQ(client.reply(), "235 2.0.0 Authentication succeeded");
  h.finish();
  EXPECT_EQ(h.backend.count("AuthPlain alice"), 2);
}

TEST(SmtpStartTls, RefusedOutOfPlace) {
  struct Case {
    const char* name;
    bool withTls;
    std::string send;                 // after the greeting, pipelined
    std::vector<std::string> expect;  // the replies, each a prefix
  } cases[] = {
      {"no certificate: neither offered nor accepted",
       false,
       "EHLO c\r\nSTARTTLS\r\nHELP\r\n",
       {ehloReply(""), "502 5.5.1 Error: command not implemented", "214 2.0.0 Commands: HELO EHLO AUTH MAIL"}},
      {"before the greeting",
       true,
       "STARTTLS\r\nHELP\r\n",
       {"503 5.5.1 Error: send HELO/EHLO first", "214 2.0.0 Commands: HELO EHLO STARTTLS AUTH MAIL"}},
      {"with an argument", true, "EHLO c\r\nSTARTTLS now\r\n", {"250-", "501 5.5.4 Syntax: STARTTLS"}},
      {"inside a transaction",
       true,
       "EHLO c\r\nMAIL FROM:<a@b>\r\nSTARTTLS\r\n",
       {"250-", "250 2.1.0", "503 5.5.1 Error: MAIL transaction in progress"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = startTlsSettings();
    if (!c.withTls) settings.tls = nullptr;
    EngineHarness h(settings);
    auto& client = h.start();
    client.reply();
    client.send(c.send);
    for (const auto& want : c.expect) {
      std::string got = client.reply();
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
    }
    // Still in the clear and in step.
    client.send("NOOP\r\n");
    EXPECT_EQ(client.reply(), "250 2.0.0 OK");
  }
}

TEST(SmtpStartTls, HandshakeHasADeadline) {
  auto settings = startTlsSettings();
  settings.tlsHandshakeTimeout = 200ms;
  EngineHarness h(settings);
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\nSTARTTLS\r\n");
  client.reply();
  EXPECT_EQ(client.reply(), "220 2.0.0 Ready to start TLS");
  // The client never starts the handshake: the server gives up and closes.
  EXPECT_TRUE(client.closedByServer());
  h.join();
}

}  // namespace
}  // namespace pw::smtp
