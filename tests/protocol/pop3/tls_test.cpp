// STLS and the implicit-TLS listener, with test certificates.
#include <gtest/gtest.h>

#include "pop3_harness.h"
#include "support/net_pair.h"

namespace pw::test {
namespace {

const std::string kBye = "+OK 再见，POP3会话已结束";

TEST(Pop3TLS, StlsUpgradesAndKeepsTheUser) {
  Pop3Harness h(/*withTLS=*/true);
  Pop3Client c(h.port());
  ASSERT_EQ(c.line(), "+OK POP3 server ready");
  c.cmd("USER alice@example.com");
  EXPECT_EQ(c.line(), "+OK User accepted");
  c.cmd("STLS");
  ASSERT_EQ(c.line(), "+OK Begin TLS negotiation");
  c.startTLS();
  c.cmd("PASS " + std::string(kAlicePassword));
  EXPECT_EQ(c.line(), "+OK Password accepted");
  c.cmd("STAT");
  EXPECT_EQ(c.line(), "+OK 0 0");
  c.cmd("QUIT");
  EXPECT_EQ(c.line(), kBye);
  EXPECT_TRUE(c.closed());
}

TEST(Pop3TLS, LoginsWaitForTlsWhenRefusedInTheClear) {
  Pop3Harness h(/*withTLS=*/true, Pop3Harness::defaultUsers(),
                [](pop3::POP3Settings& s) { s.allowInsecureAuth = false; });
  Pop3Client c(h.port());
  ASSERT_EQ(c.line(), "+OK POP3 server ready");
  c.cmd("CAPA");
  EXPECT_EQ(c.multiline(), (std::vector<std::string>{"+OK Capability list follows", "UIDL", "RESP-CODES",
                                                     "AUTH-RESP-CODE", "STLS", "IMPLEMENTATION Postwick", "."}));
  for (const std::string& cmd : {std::string("USER alice@example.com"), "PASS " + std::string(kAlicePassword)}) {
    c.cmd(cmd);
    EXPECT_EQ(c.line(), "-ERR [AUTH] Login requires TLS: use STLS first");
  }
  c.cmd("STLS");
  ASSERT_EQ(c.line(), "+OK Begin TLS negotiation");
  c.startTLS();
  EXPECT_TRUE(c.login(kAlice, kAlicePassword));

  // On the implicit-TLS listener logins go ahead at once.
  Pop3Client s(h.tlsPort());
  s.startTLS();
  ASSERT_EQ(s.line(), "+OK POP3 SSL server ready");
  EXPECT_TRUE(s.login(kAlice, kAlicePassword));
}

TEST(Pop3TLS, PlaintextSentAfterStlsIsDropped) {
  Pop3Harness h(true);
  Pop3Client c(h.port());
  ASSERT_EQ(c.line(), "+OK POP3 server ready");
  // A command injected behind STLS in the same packet must not run inside TLS.
  c.send("STLS\r\nUSER mallory@example.com\r\n");
  ASSERT_EQ(c.line(), "+OK Begin TLS negotiation");
  c.startTLS();
  // Inside TLS, STLS is neither offered nor accepted.
  c.cmd("CAPA");
  EXPECT_EQ(c.multiline(), (std::vector<std::string>{"+OK Capability list follows", "USER", "UIDL", "RESP-CODES",
                                                     "AUTH-RESP-CODE", "IMPLEMENTATION Postwick", "."}));
  c.cmd("STLS");
  EXPECT_EQ(c.line(), "-ERR Command not permitted when TLS active");
  c.cmd("QUIT");
  EXPECT_EQ(c.line(), kBye);
}

TEST(Pop3TLS, FailedHandshakeAnswersInPlainText) {
  Pop3Harness h(true);
  Pop3Client c(h.port());
  ASSERT_EQ(c.line(), "+OK POP3 server ready");
  c.cmd("STLS");
  ASSERT_EQ(c.line(), "+OK Begin TLS negotiation");
  c.send("this is not a TLS record\r\n");
  // A TLS alert may come first on the same line.
  std::string reply = c.line();
  EXPECT_NE(reply.find("-ERR "), std::string::npos) << reply;
}

TEST(Pop3TLS, ImplicitTLSGreetsAndServes) {
  Pop3Harness h(true);
  auto ids = seed(*h.mailbox(kAlice), kAlice, {makeEmail("tls", "over tls\r\n")});
  Pop3Client c(h.tlsPort());
  c.startTLS();
  ASSERT_EQ(c.line(), "+OK POP3 SSL server ready");
  c.cmd("CAPA");
  EXPECT_EQ(c.multiline(), (std::vector<std::string>{"+OK Capability list follows", "USER", "UIDL", "RESP-CODES",
                                                     "AUTH-RESP-CODE", "IMPLEMENTATION Postwick", "."}));
  ASSERT_TRUE(c.login(kAlice, kAlicePassword));
  c.cmd("UIDL 1");
  EXPECT_EQ(c.line(), "+OK 1 " + ids[0]);
  c.cmd("RETR 1");
  auto msg = c.multiline();
  ASSERT_GE(msg.size(), 3u);
  EXPECT_EQ(msg[msg.size() - 2], "over tls");
  // The 0x16 check runs inside TLS too; a failure there names the TLS layer.
  c.send("\x16hello\r\n");
  EXPECT_EQ(c.line(), "-ERR SSL negotiation failed");
}

TEST(Pop3TLS, StlsInsideImplicitTLS) {
  Pop3Harness h(true);
  Pop3Client c(h.tlsPort());
  c.startTLS();
  ASSERT_EQ(c.line(), "+OK POP3 SSL server ready");
  c.cmd("STLS");
  EXPECT_EQ(c.line(), "-ERR Command not permitted when TLS active");
  c.cmd("USER alice@example.com");
  EXPECT_EQ(c.line(), "+OK User accepted");
  c.cmd("QUIT");
  EXPECT_EQ(c.line(), kBye);
}

TEST(Pop3TLS, PlainClientOnTheTLSPortIsClosedAfterFailures) {
  Pop3Harness h(true);
  Pop3Client c(h.tlsPort());
  c.send("USER alice@example.com\r\n");
  // The handshake fails, and the connection is closed without a session.
  for (int i = 0; i < 100; ++i) {
    if (c.line().starts_with("<")) break;
  }
  EXPECT_TRUE(h.waitIdle());
}

TEST(Pop3TLS, HandshakesHaveADeadline) {
  using namespace std::chrono_literals;
  Pop3Harness h(true, Pop3Harness::defaultUsers(),
                [](pop3::POP3Settings& s) { s.tlsHandshakeTimeout = std::chrono::milliseconds(200); });
  // On the implicit-TLS port: connects and never starts the handshake.
  Pop3Client silent(h.tlsPort());
  EXPECT_EQ(readToEnd(silent.conn()), "<EOF>");

  // After STLS: the client is answered in plain text, and closed.
  Pop3Client c(h.port());
  ASSERT_EQ(c.line(), "+OK POP3 server ready");
  c.cmd("STLS");
  ASSERT_EQ(c.line(), "+OK Begin TLS negotiation");
  EXPECT_EQ(readToEnd(c.conn()), "-ERR Server error\r\n<EOF>");
  EXPECT_TRUE(h.waitIdle());
}

}  // namespace
}  // namespace pw::test
