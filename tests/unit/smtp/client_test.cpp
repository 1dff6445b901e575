// The outbound SMTP client: what it writes, how it reads replies, EHLO and
// HELO, extensions, STARTTLS against a real TLS receiver, bounds, time-outs
// and what a broken stream does to later calls.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "net/socket.h"
#include "smtp/client/client.h"
#include "support/net_pair.h"
#include "support/test_certs.h"
#include "test_receiver.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace pw::smtp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::ScriptedConn;

// A scripted connection whose written bytes stay readable after the client
// took ownership of it.
struct Scripted {
  // take hands owned to the client, and conn still points at the same object, so the test can read
  // what was written after the move.
  explicit Scripted(std::deque<ScriptedConn::Step> script)
      : owned(std::make_unique<ScriptedConn>(std::move(script))), conn(owned.get()) {}
  std::unique_ptr<ScriptedConn> owned;
  ScriptedConn* conn;
  net::ConnPtr take() { return std::move(owned); }
};

// Fails the test if the greeting is refused; every caller scripts a 220 first.
Client startOk(Scripted& s) {
  auto c = Client::start(s.take());
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

TEST(ClientTest, WholeTransactionOnTheWire) {
  // Each step is one read. The EHLO reply arrives as three lines in one step, and every later
  // command gets exactly one reply, including the 251 to RCPT.
  Scripted s({"220 mx.test ESMTP\r\n", "250-mx.test\r\n250-8BITMIME\r\n250 SIZE 100\r\n", "250 ok\r\n",
              "251 will forward\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
  Client c = startOk(s);
  ASSERT_TRUE(c.hello("a.test"));
  EXPECT_TRUE(c.hasExtension("8BITMIME"));
  // Lookup ignores case and matches the first word of an advertised line, so "size" finds "SIZE
  // 100".
  EXPECT_TRUE(c.hasExtension("size"));
  EXPECT_FALSE(c.hasExtension("STARTTLS"));
  // BODY=8BITMIME is added because the EHLO reply advertised 8BITMIME.
  ASSERT_TRUE(c.mail("me@a.test"));
  ASSERT_TRUE(c.rcpt("you@b.test"));  // any 25x
  ASSERT_TRUE(c.data());
  ASSERT_TRUE(c.writeData("Subject: x\n\n"));
  // Stuffing and the LF to CR LF change carry across calls. ".hidden" starts a line because the
  // previous call ended in LF, and endData adds the missing line break before ".".
  ASSERT_TRUE(c.writeData(".hidden\nlast"));
  ASSERT_TRUE(c.endData());
  EXPECT_TRUE(c.quit());
  EXPECT_EQ(s.conn->written(),
            "EHLO a.test\r\n"
            "MAIL FROM:<me@a.test> BODY=8BITMIME\r\n"
            "RCPT TO:<you@b.test>\r\n"
            "DATA\r\n"
            "Subject: x\r\n\r\n..hidden\r\nlast\r\n.\r\n"
            "QUIT\r\n");
}

TEST(ClientTest, GreetingMustBe220) {
  struct Case {
    std::deque<ScriptedConn::Step> script;
    std::string error;
    int code;
  } cases[] = {
      {{"554 go away\r\n"}, "554 go away", 554},
      {{"220-hello\r\n", "421 busy\r\n"}, "unexpected multi-line response: 421 busy", 0},
      {{"hello\r\n"}, "short response: hello", 0},
      {{}, "EOF", 0},
      {{std::string(kMaxClientReplyLine + 10, '2') + "\r\n"}, "smtp: reply line longer than 2048 bytes", 0},
      {{Error("read tcp: connection reset by peer", ErrorKind::Reset)}, "read tcp: connection reset by peer", 0},
  };
  // A refused greeting keeps its reply code. Faults in the stream itself carry code 0: a
  // mismatched continuation, a line that is too short or too long, end of input, or a read error.
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto client = Client::start(std::make_unique<ScriptedConn>(c.script));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), c.error);
    EXPECT_EQ(client.error().code(), c.code);
  }
}

TEST(ClientTest, HeloWhenEhloIsRefused) {
  // The 502 to EHLO makes hello retry with HELO. With no EHLO reply there are no extensions, so
  // MAIL goes out without BODY.
  Scripted s({"220 old\r\n", "502 what\r\n", "250 hi\r\n", "250 ok\r\n"});
  Client c = startOk(s);
  ASSERT_TRUE(c.hello("a.test"));
  EXPECT_FALSE(c.hasExtension("8BITMIME"));
  ASSERT_TRUE(c.mail("me@a.test"));  // no BODY parameter without 8BITMIME
  EXPECT_EQ(s.conn->written(), "EHLO a.test\r\nHELO a.test\r\nMAIL FROM:<me@a.test>\r\n");
}

TEST(ClientTest, HelloFailsWhenHeloIsRefusedToo) {
  // When HELO is refused too, hello returns that second reply as its error.
  Scripted s({"220 old\r\n", "502 what\r\n", "501 no\r\n"});
  Client c = startOk(s);
  auto r = c.hello("a.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "501 no");
}

TEST(ClientTest, RefusalsKeepTheClientUsable) {
  // A 5xx or 4xx reply fails only its command. The stream stays in step, so the next RCPT and DATA
  // are sent and read normally.
  Scripted s({"220 mx\r\n", "250 mx\r\n", "250 ok\r\n", "550 5.1.1 no such user\r\n", "250 ok\r\n", "452 later\r\n"});
  Client c = startOk(s);
  ASSERT_TRUE(c.hello("a.test"));
  ASSERT_TRUE(c.mail("me@a.test"));
  auto r = c.rcpt("nobody@b.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "550 5.1.1 no such user");
  EXPECT_EQ(r.error().code(), 550);
  EXPECT_TRUE(c.rcpt("you@b.test"));
  auto d = c.data();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "452 later");
}

TEST(ClientTest, BrokenStreamFailsEveryLaterCall) {
  // The script ends after the EHLO reply, so MAIL reads end of input. From then on every call
  // fails, and nothing more is written.
  Scripted s({"220 mx\r\n", "250 mx\r\n"});
  Client c = startOk(s);
  ASSERT_TRUE(c.hello("a.test"));
  auto r = c.mail("me@a.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEof());
  const std::string before = s.conn->written();
  auto again = c.rcpt("you@b.test");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isEof());
  EXPECT_EQ(s.conn->written(), before);  // nothing more was sent
  EXPECT_FALSE(c.data());
  EXPECT_FALSE(c.writeData("x"));
  EXPECT_FALSE(c.endData());
  EXPECT_FALSE(c.quit());
}

TEST(ClientTest, WriteFailureBreaksTheClient) {
  Scripted s({"220 mx\r\n", "250 mx\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"});
  // Four writes succeed, one per command, so writeData hits the failure, and endData returns that
  // same error.
  s.conn->failWritesAfter = 4;  // EHLO, MAIL, RCPT, DATA
  Client c = startOk(s);
  ASSERT_TRUE(c.hello("a.test"));
  ASSERT_TRUE(c.mail("me@a.test"));
  ASSERT_TRUE(c.rcpt("you@b.test"));
  ASSERT_TRUE(c.data());
  auto w = c.writeData("hello\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write tcp fake: broken pipe");
  auto e = c.endData();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "write tcp fake: broken pipe");
}

TEST(ClientTest, LinesThatWouldBreakACommandAreRefused) {
  Scripted s({"220 mx\r\n", "250 mx\r\n"});
  Client c = startOk(s);
  // A CR LF in the hello name is refused before anything is sent. The script holds only the
  // greeting and one more reply, which the next hello consumes.
  EXPECT_FALSE(c.hello("a.test\r\nMAIL FROM:<x>"));
  ASSERT_TRUE(c.hello("a.test"));
  const std::string before = s.conn->written();
  // CR, LF, NUL and DEL in an address each refuse both MAIL and RCPT, and the written bytes stay
  // unchanged.
  for (const std::string& bad : {"me@a.test>\r\nRCPT TO:<x@y"s, "a\nb@c"s, "a\0b@c"s, "a\x7f@b"s}) {
    auto r = c.mail(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "smtp: a command line must not contain control characters");
    EXPECT_FALSE(c.rcpt(bad));
  }
  EXPECT_EQ(s.conn->written(), before);
}

TEST(ClientTest, ReplyTimeOut) {
  // The server end never writes, so waiting for the greeting runs into the 200 ms reply limit.
  auto pair = test::tcpPair();  // the server end never answers
  ClientTimeouts t;
  t.reply = 200ms;
  auto c = Client::start(std::move(pair.client), t);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().isTimeout()) << c.error().text();
}

TEST(ClientTest, ReplyToTheEndOfDataHasItsOwnTimeOut) {
  auto pair = test::tcpPair();
  ASSERT_TRUE(pair.server->write("220 mx\r\n"));
  ClientTimeouts t;
  t.reply = 10s;
  // The server sends every reply except the one to the end of data. Only endData waits, and it
  // times out on the 200 ms dataEnd limit rather than the 10 s reply limit.
  t.dataEnd = 200ms;
  auto c = Client::start(std::move(pair.client), t);
  ASSERT_TRUE(c);
  ASSERT_TRUE(pair.server->write("250 mx\r\n250 ok\r\n250 ok\r\n354 go\r\n"));
  ASSERT_TRUE(c->hello("a.test"));
  ASSERT_TRUE(c->mail("me@a.test"));
  ASSERT_TRUE(c->rcpt("you@b.test"));
  ASSERT_TRUE(c->data());
  ASSERT_TRUE(c->writeData("hi\n"));
  auto e = c->endData();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().isTimeout()) << e.error().text();
}

tls::ServerConfigPtr receiverTls() {
  // One CA is kept across calls, and the receiver's certificate is issued for mx.b.test.
  static test::TestCA ca;
  auto pem = ca.issue({.names = {"mx.b.test"}});
  auto cert = tls::x509KeyPair(pem.chain(), pem.key);
  EXPECT_TRUE(cert) << cert.error().text();
  auto cfg = tls::newServerConfig(*cert);
  EXPECT_TRUE(cfg) << cfg.error().text();
  return *cfg;
}

TEST(ClientTest, StartTlsThenTheTransaction) {
  auto rx = test::TestReceiver::start("127.0.0.1:0", {.tls = receiverTls()});
  ASSERT_TRUE(rx) << rx.error().text();
  {
    auto conn = net::dial((*rx)->addr(), 5s);
    ASSERT_TRUE(conn);
    auto c = Client::start(std::move(*conn));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->hello("a.test"));
    ASSERT_TRUE(c->hasExtension("STARTTLS"));
    // After the handshake the client sends EHLO again, so the extensions now come from that reply,
    // which no longer lists STARTTLS.
    auto t = c->startTLS("b.test");
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_TRUE(c->isTls());
    EXPECT_FALSE(c->hasExtension("STARTTLS"));  // from the EHLO after the handshake
    EXPECT_TRUE(c->hasExtension("8BITMIME"));
    ASSERT_TRUE(c->mail("me@a.test"));
    ASSERT_TRUE(c->rcpt("you@b.test"));
    ASSERT_TRUE(c->data());
    ASSERT_TRUE(c->writeData("x\n"));
    ASSERT_TRUE(c->endData());
    EXPECT_TRUE(c->quit());
  }
  // The receiver records a message before it answers the end of the data.
  auto msgs = (*rx)->messages();
  // The receiver recorded the server name given to startTLS and the data without its "." line,
  // with the bare LF sent as CR LF.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].tls);
  EXPECT_EQ(msgs[0].serverName, "b.test");
  EXPECT_EQ(msgs[0].helo, "EHLO a.test");
  EXPECT_EQ(msgs[0].mailLine, "MAIL FROM:<me@a.test> BODY=8BITMIME");
  EXPECT_EQ(msgs[0].wire, "x\r\n");
}

TEST(ClientTest, RefusedStartTlsLeavesTheConnectionInClear) {
  // The 454 becomes startTLS's error, and the 250 that follows shows MAIL still works on the plain
  // connection.
  Scripted s({"220 mx\r\n", "250-mx\r\n250 STARTTLS\r\n", "454 4.7.0 not now\r\n", "250 ok\r\n"});
  Client c = startOk(s);
  ASSERT_TRUE(c.hello("a.test"));
  auto t = c.startTLS("b.test");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "454 4.7.0 not now");
  EXPECT_FALSE(c.isTls());
  EXPECT_TRUE(c.mail("me@a.test"));
}

TEST(ClientTest, FailedHandshakeBreaksTheClient) {
  auto pair = test::tcpPair();
  // The "220 go" answers STARTTLS. The plain text and the close that follow make the handshake
  // fail.
  ASSERT_TRUE(pair.server->write("220 mx\r\n250-mx\r\n250 STARTTLS\r\n220 go\r\n"));
  auto c = Client::start(std::move(pair.client));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->hello("a.test"));
  // Not TLS: plain text where the server's hello should be, then the end.
  ASSERT_TRUE(pair.server->write("this is not TLS\r\n"));
  pair.server->close();
  auto t = c->startTLS("b.test");
  ASSERT_FALSE(t);
  // After a failed handshake the client stays broken, and MAIL fails with the handshake's own
  // error text.
  auto m = c->mail("me@a.test");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), t.error().text());
}

}  // namespace
}  // namespace pw::smtp
