// The IMAP engine behind real listeners: the accept loop with a thread per
// connection on every address, STARTTLS, implicit TLS, handshake deadlines,
// the per-address connection limit, and Python's imaplib as a client.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "net/socket.h"
#include "support/net_pair.h"
#include "support/test_certs.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace pw::imap {
namespace {

using namespace std::chrono_literals;
using test::ImapClient;
using testing::FakeStore;

// A server's accept loop, stopped at the end of the test.
class Running {
 public:
  // Listens before the serving thread starts, so port() is known as soon as the constructor
  // returns; a failed listen is recorded, but serve() still runs and its Status lands in result().
  Running(std::shared_ptr<FakeStore> store, ServerOptions options, const std::string& addr = "127.0.0.1:0")
      : server_(std::make_shared<testing::FakeBackend>(std::move(store)), std::move(options)) {
    auto st = server_.listen(addr);
    EXPECT_TRUE(st) << st.error().text();
    // result_ is written only by this thread, so it should be read only after stop() has joined
    // it.
    thread_ = std::thread([this] { result_ = server_.serve(); });
  }
  ~Running() { stop(); }
  // Can be called twice, since the destructor calls it again: once joined, the thread is no longer
  // joinable and the second call returns at once.
  void stop() {
    if (!thread_.joinable()) return;
    // Closing the server ends serve(), which lets the join below return.
    server_.close();
    thread_.join();
  }
  int port() const { return server_.port(); }
  const Status& result() const { return result_; }

 private:
  Server server_;
  std::thread thread_;
  Status result_;
};

// A self-signed certificate for "localhost", the name the client handshakes in these tests ask
// for.
tls::ServerConfigPtr testConfig() {
  auto pem = test::selfSigned({.names = {"localhost"}});
  auto cert = tls::x509KeyPair(pem.chain(), pem.key);
  EXPECT_TRUE(cert) << cert.error().text();
  auto cfg = tls::newServerConfig(*cert);
  EXPECT_TRUE(cfg) << cfg.error().text();
  return *cfg;
}

ImapClient dialClient(const std::string& addr) {
  auto c = net::dial(addr, 5s);
  EXPECT_TRUE(c) << c.error().text();
  return ImapClient(std::move(*c));
}

// Three INBOX messages, the first already \Seen, and an empty Archive; the next APPEND into INBOX
// therefore gets UID 4.
std::shared_ptr<FakeStore> storeWithMail() {
  auto store = std::make_shared<FakeStore>();
  store->deliver("INBOX", "From: alice@example.org\r\nSubject: Hello\r\n\r\nHi\r\n", {"\\Seen"});
  store->deliver("INBOX", "From: carol@example.org\r\nSubject: Second\r\n\r\nBody two\r\n");
  store->deliver("INBOX", "From: dave@example.org\r\nSubject: Third\r\n\r\nThird body\r\n");
  store->addMailbox("Archive");
  return store;
}

TEST(ImapListener, ConnectionsOnEveryAddressAreServedSideBySide) {
  auto store = storeWithMail();
  Running run(store, {}, ":0");
  ImapClient idle = dialClient(fmt::format("127.0.0.1:{}", run.port()));
  EXPECT_TRUE(idle.line().starts_with("* OK [CAPABILITY IMAP4rev1"));
  idle.send("a LOGIN alice secret\r\nb SELECT INBOX\r\nc IDLE\r\n");
  // Skips the nine lines of the LOGIN and SELECT replies that come before IDLE's continuation.
  for (int i = 0; i < 9; ++i) idle.line();
  EXPECT_EQ(idle.line(), "+ idling");

  // Another client, over IPv6 where the machine has it, works meanwhile.
  auto v6 = net::dial(fmt::format("[::1]:{}", run.port()), 5s);
  // Without IPv6 on the machine the second client falls back to IPv4; either way it runs beside
  // the idling one.
  ImapClient busy = v6 ? ImapClient(std::move(*v6)) : dialClient(fmt::format("127.0.0.1:{}", run.port()));
  EXPECT_TRUE(busy.line().starts_with("* OK [CAPABILITY IMAP4rev1"));
  // The literal {10+} is the ten bytes of "Subject:" plus CRLF; with LITERAL+ no continuation is
  // awaited, and the CRLF after it ends the APPEND line.
  busy.send("a LOGIN alice secret\r\nb APPEND INBOX {10+}\r\nSubject:\r\n\r\nc LOGOUT\r\n");
  EXPECT_TRUE(busy.line().starts_with("a OK"));
  // UIDVALIDITY 1 and UID 4, one past the three stored messages.
  EXPECT_EQ(busy.line(), "b OK [APPENDUID 1 4] APPEND completed");
  EXPECT_EQ(busy.line(), "* BYE Logging out");

  // The idling client learns of the new message.
  EXPECT_EQ(idle.line(10s), "* 4 EXISTS");
  idle.send("DONE\r\nd LOGOUT\r\n");
  EXPECT_EQ(idle.line(), "c OK IDLE terminated");
  run.stop();
  // serve() returning success after close() is the outcome of a normal shutdown.
  EXPECT_TRUE(run.result()) << run.result().error().text();
}

TEST(ImapListener, StartTlsWhereConfigured) {
  ServerOptions options;
  options.tls = testConfig();
  Running run(storeWithMail(), options);
  auto plain = net::dial(fmt::format("127.0.0.1:{}", run.port()), 5s);
  ASSERT_TRUE(plain);
  ImapClient c(std::move(*plain));
  // With a TLS config the greeting advertises STARTTLS and, unlike the next test, no
  // LOGINDISABLED.
  EXPECT_EQ(c.line(),
            "* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE STARTTLS "
            "AUTH=PLAIN] Postwick IMAP4rev1 ready");
  // A command sent in the clear behind STARTTLS is never run.
  c.send("a STARTTLS\r\nb LOGIN alice secret\r\n");
  EXPECT_EQ(c.line(), "a OK Begin TLS negotiation now");
  // release() hands the bare connection over, so the handshake runs on the socket the clear-text
  // lines came through.
  net::ConnPtr raw = c.release();
  auto conn = tls::clientHandshake(raw, "localhost", net::after(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  ImapClient secure(std::move(*conn));
  secure.send("c CAPABILITY\r\n");
  // Over TLS, STARTTLS is gone from the capabilities; this reply coming next shows that "b LOGIN"
  // produced nothing.
  EXPECT_EQ(secure.line(),
            "* CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE AUTH=PLAIN");
  EXPECT_EQ(secure.line(), "c OK CAPABILITY completed");
  secure.send("d STARTTLS\r\ne LOGIN alice secret\r\n");
  // A second STARTTLS on a secured connection is refused.
  EXPECT_EQ(secure.line(), "d BAD STARTTLS is not available");
  EXPECT_TRUE(secure.line().starts_with("e OK [CAPABILITY"));
}

// With logins refused in the clear, LOGIN and AUTHENTICATE wait for the
// connection to be TLS: CAPABILITY says LOGINDISABLED until STARTTLS.
TEST(ImapListener, LoginsWaitForTlsWhenRefusedInTheClear) {
  // Runs the same dialogue with and without a TLS config; only the greeting's STARTTLS and the
  // wording of the refusal differ.
  for (bool withTls : {true, false}) {
    SCOPED_TRACE(withTls ? "STARTTLS offered" : "no TLS configuration");
    ServerOptions options;
    if (withTls) options.tls = testConfig();
    options.allowInsecureAuth = false;
    Running run(storeWithMail(), options);
    auto plain = net::dial(fmt::format("127.0.0.1:{}", run.port()), 5s);
    ASSERT_TRUE(plain);
    ImapClient c(std::move(*plain));
    EXPECT_EQ(
        c.line(),
        fmt::format("* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE "
                    "{}LOGINDISABLED] Postwick IMAP4rev1 ready",
                    withTls ? "STARTTLS " : ""));
    // Three ways in: LOGIN, AUTHENTICATE without an initial response, and AUTHENTICATE with one
    // under SASL-IR; each gets its own tagged refusal and none gets a continuation.
    c.send("a LOGIN alice secret\r\nb AUTHENTICATE PLAIN\r\nc AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\r\n");
    for (const char* tag : {"a", "b", "c"}) {
      EXPECT_EQ(c.line(), fmt::format("{} NO [PRIVACYREQUIRED] Login requires TLS: use {}", tag,
                                      withTls ? "STARTTLS first" : "the IMAPS port"));
    }
    // Without TLS there is no way to upgrade, so this case ends here.
    if (!withTls) continue;
    c.send("d STARTTLS\r\n");
    EXPECT_EQ(c.line(), "d OK Begin TLS negotiation now");
    net::ConnPtr raw = c.release();
    auto conn = tls::clientHandshake(raw, "localhost", net::after(5s));
    ASSERT_TRUE(conn) << conn.error().text();
    ImapClient secure(std::move(*conn));
    secure.send("e CAPABILITY\r\nf LOGIN alice secret\r\n");
    // Once TLS is up, LOGINDISABLED is gone and AUTH=PLAIN is offered instead.
    EXPECT_EQ(secure.line(),
              "* CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE AUTH=PLAIN");
    EXPECT_EQ(secure.line(), "e OK CAPABILITY completed");
    EXPECT_TRUE(secure.line().starts_with("f OK [CAPABILITY"));
  }
}

TEST(ImapListener, ImplicitTls) {
  ServerOptions options;
  options.tls = testConfig();
  // With implicit TLS the client handshakes before any IMAP byte, and the greeting then lacks
  // STARTTLS.
  options.implicitTls = true;
  // A short poll, so that several polls pass during the 350 ms sleep below.
  options.idlePoll = 100ms;
  auto store = storeWithMail();
  Running run(store, options);
  auto plain = net::dial(fmt::format("127.0.0.1:{}", run.port()), 5s);
  ASSERT_TRUE(plain);
  auto conn = tls::clientHandshake(*plain, "localhost", net::after(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  ImapClient c(std::move(*conn));
  EXPECT_EQ(
      c.line(),
      "* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE AUTH=PLAIN] "
      "Postwick IMAP4rev1 ready");
  c.send("a STARTTLS\r\nb LOGIN alice secret\r\nc SELECT INBOX\r\nd IDLE\r\n");
  // STARTTLS on an implicit-TLS connection is refused, just as a second STARTTLS is.
  EXPECT_EQ(c.line(), "a BAD STARTTLS is not available");
  for (int i = 0; i < 9; ++i) c.line();
  EXPECT_EQ(c.line(), "+ idling");
  // IDLE polls under read deadlines; the TLS connection stays usable.
  std::this_thread::sleep_for(350ms);
  store->deliver("INBOX", "Subject: new\r\n\r\nx\r\n");
  EXPECT_EQ(c.line(), "* 4 EXISTS");
  c.send("DONE\r\ne LOGOUT\r\n");
  EXPECT_EQ(c.line(), "d OK IDLE terminated");
  EXPECT_EQ(c.line(), "* BYE Logging out");
}

TEST(ImapListener, TlsHandshakesHaveADeadline) {
  // Covers both the handshake at connect time and the one started by STARTTLS.
  for (bool implicitTls : {true, false}) {
    SCOPED_TRACE(implicitTls ? "implicit TLS" : "STARTTLS");
    ServerOptions options;
    options.tls = testConfig();
    options.implicitTls = implicitTls;
    // The server must drop a connection whose handshake has not begun within 200 ms.
    options.timeouts.tlsHandshake = 200ms;
    Running run(storeWithMail(), options);
    // Connects (and asks for TLS) but never starts the handshake.
    auto silent = net::dial(fmt::format("127.0.0.1:{}", run.port()), 5s);
    ASSERT_TRUE(silent);
    std::string before;
    if (!implicitTls) {
      ImapClient c(std::move(*silent));
      EXPECT_TRUE(c.line().starts_with("* OK [CAPABILITY"));
      c.send("a STARTTLS\r\n");
      EXPECT_EQ(c.line(), "a OK Begin TLS negotiation now");
      *silent = c.release();
    }
    // The server closes without sending anything more, which readToEnd reports as "<EOF>".
    EXPECT_EQ(test::readToEnd(**silent), "<EOF>");
  }
}

TEST(ImapListener, AFloodFromOneAddressIsRefusedWhileOthersAreServed) {
  ServerOptions options;
  // At most three connections from any one address.
  options.limiter = net::ConnectionLimiter::create("IMAP", {.perAddress = 3, .total = 0});
  Running run(storeWithMail(), options);
  auto dialFrom = [&](const std::string& from) {
    auto c = test::dialFrom(from, run.port());
    EXPECT_TRUE(c) << c.error().text();
    return std::make_unique<ImapClient>(std::move(*c));
  };
  std::vector<std::unique_ptr<ImapClient>> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(dialFrom("127.0.0.2"));
    EXPECT_TRUE(flood.back()->line().starts_with("* OK [CAPABILITY"));
  }
  // The fourth and fifth connections from that address get an untagged BYE and are closed by the
  // server.
  for (int i = 0; i < 2; ++i) {
    auto over = dialFrom("127.0.0.2");
    EXPECT_EQ(over->line(), "* BYE [UNAVAILABLE] Too many connections, try again later");
    EXPECT_TRUE(over->closedByServer());
  }
  auto other = dialFrom("127.0.0.3");
  EXPECT_TRUE(other->line().starts_with("* OK [CAPABILITY"));
  other->send("a LOGIN alice secret\r\n");
  EXPECT_TRUE(other->line().starts_with("a OK [CAPABILITY")) << "logged in";

  // Every connection's thread is done (its slot given back) before the test ends.
  flood.clear();
  other.reset();
  // Waits up to 500 × 20 ms = 10 s for the connection threads to give back their slots.
  for (int i = 0; i < 500 && options.limiter->active() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(options.limiter->active(), 0u);
}

TEST(ImapListener, BindFailureIsReturned) {
  auto taken = net::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  Server server(std::make_shared<testing::FakeBackend>(std::make_shared<FakeStore>()), {});
  // Listening on a port that taken already holds fails, and serve() with no listener fails too.
  EXPECT_FALSE(server.listen(fmt::format("127.0.0.1:{}", (*taken)->port())));
  EXPECT_FALSE(server.serve());
  ServerOptions noConfig;
  // Implicit TLS without a TLS config is refused at listen time.
  noConfig.implicitTls = true;
  Server tlsServer(std::make_shared<testing::FakeBackend>(std::make_shared<FakeStore>()), noConfig);
  EXPECT_FALSE(tlsServer.listen("127.0.0.1:0"));
}

// Python's imaplib against the listener: plain, STARTTLS and implicit TLS.
TEST(ImapListener, Imaplib) {
  for (const char* mode : {"plain", "starttls", "tls"}) {
    ServerOptions options;
    // Both TLS modes need a config; only "tls" makes it implicit.
    if (std::string(mode) != "plain") options.tls = testConfig();
    options.implicitTls = std::string(mode) == "tls";
    // Tracing is on only in the plain run, where the trace is checked below.
    options.trace = std::string(mode) == "plain";
    auto trace = std::make_shared<test::TraceCapture>();
    options.traceSink = trace;
    Running run(storeWithMail(), options);
    // "2>&1" folds the script's stderr into the piped output, so a traceback shows up in the
    // failure message.
    const std::string cmd = fmt::format("{} {} {} {} 2>&1", PW_PYTHON, PW_IMAPLIB_SCRIPT, run.port(), mode);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = pclose(p);
    EXPECT_EQ(rc, 0) << mode << ": " << out;
    // The script's whole output must be exactly "ok\n".
    EXPECT_EQ(out, "ok\n") << mode;
    if (options.trace) {
      const std::string t = trace->text();
      // The trace shows LOGIN with the password masked and never the password itself, and server
      // lines carry an "S:" mark.
      EXPECT_NE(t.find(" LOGIN ***"), std::string::npos) << t;
      EXPECT_EQ(t.find("secret"), std::string::npos) << t;
      EXPECT_NE(t.find("] S: * 1 EXPUNGE"), std::string::npos) << t;
    }
  }
}

}  // namespace
}  // namespace pw::imap
