// The SMTP engine behind real listeners: the accept loop with a thread per
// connection, implicit TLS and its handshake deadline, the per-address
// connection limit, bind errors, and Python's smtplib as a client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "net/socket.h"
#include "tls/context.h"

namespace pw::smtp {
namespace {

using namespace std::chrono_literals;
using test::FakeSmtpBackend;
using test::SmtpClient;

// A server's accept loop on a loopback listener, stopped at the end of the test.
class Running {
 public:
  // The port is read and the accept loop started from the constructor, so connections can be
  // dialled as soon as the object exists; serve's Status is kept in result_ for the test to check
  // after stop().
  Running(FakeSmtpBackend& backend, Settings settings, net::ListenerPtr ln)
      : server_(backend, std::move(settings)), ln_(std::move(ln)) {
    // Taken here on the test's thread, before the serving thread starts, so port() never touches
    // the listener while the loop is using it.
    port_ = ln_->port();
    thread_ = std::thread([this] { result_ = server_.serve(*ln_); });
  }
  ~Running() { stop(); }
  // Closing the listener is what makes serve return; joining then guarantees result_ is written
  // before result() reads it. A second call finds the thread no longer joinable and does nothing,
  // which lets the destructor call it after an explicit stop().
  void stop() {
    if (!thread_.joinable()) return;
    ln_->close();
    thread_.join();
  }
  int port() const { return port_; }
  const Status& result() const { return result_; }

 private:
  Server server_;
  net::ListenerPtr ln_;
  int port_ = 0;
  std::thread thread_;
  Status result_;
};

// Port 0 lets the system pick a free port, read back through port().
net::ListenerPtr loopbackListener() {
  auto ln = net::listenTCP4("127.0.0.1:0");
  EXPECT_TRUE(ln) << ln.error().text();
  return std::move(*ln);
}

SmtpClient dialClient(int port) {
  auto c = net::dial(fmt::format("127.0.0.1:{}", port), 5s);
  EXPECT_TRUE(c) << c.error().text();
  return SmtpClient(std::move(*c));
}

TEST(SmtpListener, ConnectionsAreServedSideBySide) {
  FakeSmtpBackend backend;
  Running run(backend, test::smallSettings(), loopbackListener());

  // The first client greets and then sits idle, keeping its connection open while the second is
  // served.
  SmtpClient idle = dialClient(run.port());
  EXPECT_EQ(idle.reply(), "220 localhost ESMTP Service Ready");
  idle.send("EHLO idle\r\n");
  EXPECT_EQ(idle.reply().substr(0, 4), "250-");

  // A second client is served while the first one waits.
  SmtpClient busy = dialClient(run.port());
  EXPECT_EQ(busy.reply(), "220 localhost ESMTP Service Ready");
  // Everything is pipelined in one write; replies come back in order: EHLO (only its first line is
  // compared), MAIL, RCPT, DATA's 354, the end of data, QUIT.
  busy.send("EHLO busy\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nhello\r\n.\r\nQUIT\r\n");
  for (const char* want : {"250-", "250 ", "250 ", "354 ", "250 ", "221 "}) {
    EXPECT_EQ(busy.reply().substr(0, 4), want);
  }
  idle.send("QUIT\r\n");
  EXPECT_EQ(idle.reply().substr(0, 4), "221 ");

  // Sessions end on their own threads after the 221, so the test waits for both Logout events
  // before stopping; only then is the delivered count final.
  EXPECT_TRUE(backend.waitFor("Logout", 2, 5s));
  run.stop();
  EXPECT_TRUE(run.result()) << run.result().error().text();
  EXPECT_EQ(backend.delivered().size(), 1u);
}

TEST(SmtpListener, ImplicitTlsBeforeAnySmtp) {
  FakeSmtpBackend backend;
  auto settings = test::smallSettings();
  settings.tls = test::selectingConfig();
  Running run(backend, settings, tls::wrapListener(loopbackListener(), settings.tls));

  auto plain = net::dial(fmt::format("127.0.0.1:{}", run.port()), 5s);
  ASSERT_TRUE(plain);
  // The TLS handshake comes before any SMTP, so the greeting is read over TLS.
  auto conn = tls::clientHandshake(*plain, "localhost", net::after(5s));
  ASSERT_TRUE(conn) << conn.error().text();
  SmtpClient client(std::move(*conn));
  EXPECT_EQ(client.reply(), "220 localhost ESMTP Service Ready");
  client.send("EHLO c\r\n");
  std::string ehlo = client.reply();
  EXPECT_NE(ehlo.find("AUTH PLAIN"), std::string::npos);
  // STARTTLS is not offered on a connection that is already encrypted, while AUTH PLAIN is.
  EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos);
  client.send("QUIT\r\n");
  EXPECT_EQ(client.reply().substr(0, 4), "221 ");
  EXPECT_TRUE(backend.waitFor("Logout", 1, 5s));
  EXPECT_EQ(backend.events().front(), "NewSession 127.0.0.1 tls");
}

TEST(SmtpListener, ImplicitTlsHandshakeHasADeadline) {
  FakeSmtpBackend backend;
  auto settings = test::smallSettings();
  settings.tls = test::selectingConfig();
  settings.tlsHandshakeTimeout = 200ms;
  Running run(backend, settings, tls::wrapListener(loopbackListener(), settings.tls));
  // Connects and never starts the handshake.
  auto silent = net::dial(fmt::format("127.0.0.1:{}", run.port()), 5s);
  ASSERT_TRUE(silent);
  // With a 200 ms handshake deadline the server closes without sending anything, and no session
  // reaches the backend.
  EXPECT_EQ(test::readToEnd(**silent), "<EOF>");
  EXPECT_TRUE(backend.events().empty());
}

SmtpClient dialFrom(const std::string& from, int port) {
  auto c = test::dialFrom(from, port);
  EXPECT_TRUE(c) << c.error().text();
  return SmtpClient(std::move(*c));
}

TEST(SmtpListener, AFloodFromOneAddressIsRefusedWhileOthersAreServed) {
  FakeSmtpBackend backend;
  auto settings = test::smallSettings();
  settings.limiter = net::ConnectionLimiter::create("SMTP", {.perAddress = 3, .total = 0});
  Running run(backend, settings, loopbackListener());
  std::vector<SmtpClient> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(dialFrom("127.0.0.2", run.port()));
    EXPECT_EQ(flood.back().reply(), "220 localhost ESMTP Service Ready");
  }
  for (int i = 0; i < 2; ++i) {
    SmtpClient over = dialFrom("127.0.0.2", run.port());
    EXPECT_EQ(over.reply(), "421 4.7.0 localhost Too many connections, try again later");
    EXPECT_TRUE(over.closedByServer());
  }
  SmtpClient other = dialFrom("127.0.0.3", run.port());
  EXPECT_EQ(other.reply(), "220 localhost ESMTP Service Ready");
  other.send("EHLO other\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\nQUIT\r\n");
  EXPECT_EQ(other.reply().substr(0, 4), "250-");
  EXPECT_EQ(other.reply(), "235 2.0.0 Authentication succeeded");
  EXPECT_EQ(other.reply().substr(0, 4), "221 ");
  // Only the three accepted flood connections hold slots; the two refused ones released theirs.
  EXPECT_EQ(settings.limiter->activeFrom("127.0.0.2:0"), 3u);

  // Every connection's thread is done (its slot given back) before the
  // server and the backend go.
  flood.clear();
  other.close();
  // Slots are returned asynchronously as each connection's thread ends, so the count is polled for
  // up to 500 × 20 ms = 10 s.
  for (int i = 0; i < 500 && settings.limiter->active() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(settings.limiter->active(), 0u);
}

TEST(SmtpListener, BindFailureIsReturned) {
  FakeSmtpBackend backend;
  auto taken = loopbackListener();
  auto settings = test::smallSettings();
  settings.addr = fmt::format("127.0.0.1:{}", taken->port());
  Server server(backend, settings);
  // The port is still held by `taken`, so both the plain and the TLS listen fail.
  EXPECT_FALSE(listenAndServeTCP4(server));

  settings.tls = test::selectingConfig();
  Server tlsServer(backend, settings);
  EXPECT_FALSE(listenAndServeTLSTCP4(tlsServer));

  settings.tls = nullptr;
  settings.addr = "127.0.0.1:0";
  Server noTls(backend, settings);
  // A free address but no TLS configuration: the TLS variant still returns a failure.
  EXPECT_FALSE(listenAndServeTLSTCP4(noTls));
}

// Runs the smtplib script; returns what it printed (and its status).
std::string runSmtplib(int port, bool useTls) {
  // stderr is merged so a script error shows up in the compared output; the empty alternative adds
  // no argument because it is unquoted.
  std::string cmd = fmt::format("'{}' '{}' {} {} 2>&1", PW_PYTHON, PW_SMTPLIB_SCRIPT, port, useTls ? "tls" : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose gives the raw wait status, so a clean exit reads "status 0".
  int status = ::pclose(p);
  return out + fmt::format("status {}", status);
}

TEST(SmtpListener, PythonSmtplibSendsAMessage) {
  for (bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "implicit TLS" : "plain");
    FakeSmtpBackend backend;
    auto settings = test::smallSettings();
    // Raised to 1 << 20 bytes since the 100-byte limit of smallSettings would reject smtplib's
    // message.
    settings.maxMessageBytes = 1 << 20;
    net::ListenerPtr ln = loopbackListener();
    if (useTls) {
      settings.tls = test::selectingConfig();
      ln = tls::wrapListener(std::move(ln), settings.tls);
    }
    Running run(backend, settings, std::move(ln));

    EXPECT_EQ(runSmtplib(run.port(), useTls), "ok ['no-domain']\nstatus 0");
    ASSERT_TRUE(backend.waitFor("Logout", 1, 5s));
    auto got = backend.delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to, std::vector<std::string>{"b@example.com"});
    // The delivered data keeps lines starting with a dot, a line holding only a dot, and non-ASCII
    // bytes.
    EXPECT_NE(got[0].data.find("\r\n.a line that starts with a dot\r\nGrüße aus dem Test\r\n.\r\nlast line\r\n"),
              std::string::npos)
        << got[0].data;
    // smtplib declares the size, since the server offers SIZE.
    auto events = backend.events();
    // The declared size must equal the byte count of the stored data.
    EXPECT_NE(std::find(events.begin(), events.end(),
                        fmt::format("Mail a@example.com size={} body=8BITMIME", got[0].data.size())),
              events.end())
        << testing::PrintToString(events);
  }
}

}  // namespace
}  // namespace pw::smtp
