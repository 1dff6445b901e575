// Test harness of the SMTP engine: one engine connection served on its own
// thread over a loopback TCP pair, and a client that reads whole replies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/buffered.h"
#include "net/conn.h"
#include "smtp/server/smtp_server.h"
#include "support/net_pair.h"
#include "support/smtp_fake_backend.h"
#include "support/test_certs.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace pw::test {

// Reads whole SMTP replies; every wait is bounded so a broken engine fails
// the test instead of hanging it.
class SmtpClient {
 public:
  explicit SmtpClient(net::ConnPtr conn) : conn_(std::move(conn)), in_(conn_.get()) {}

  void send(std::string_view raw) {
    conn_->setWriteDeadline(net::after(std::chrono::seconds(5)));
    auto st = conn_->write(raw);
    ASSERT_TRUE(st) << st.error().text();
  }

  // One reply, its lines joined by "\n" without line endings; an error text
  // in angle brackets ("<EOF>") when the connection ends or times out first.
  std::string reply(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string out;
    for (int i = 0; i < 100; ++i) {
      conn_->setReadDeadline(net::after(wait));
      auto line = in_.readLine(8192);
      if (!line) return out + "<" + line.error().text() + ">";
      std::string_view l = *line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      if (!out.empty()) out += "\n";
      out += l;
      if (l.size() < 4 || l[3] != '-') return out;
    }
    return out + "<too many lines>";
  }

  // True when the server closed the connection (nothing more to read).
  bool closedByServer() {
    conn_->setReadDeadline(net::after(std::chrono::seconds(5)));
    auto line = in_.readLine(8192);
    return !line && line.error().isEof();
  }

  // The client's side of STARTTLS, after the server's 220: a handshake
  // without certificate checks; what was buffered in the clear is dropped.
  Status startTls() {
    auto tls = tls::clientHandshake(conn_, "localhost", net::after(std::chrono::seconds(5)));
    if (!tls) return fail(std::move(tls).error());
    conn_ = std::move(*tls);
    in_.reset(conn_.get());
    return {};
  }

  net::Conn& conn() { return *conn_; }
  void close() { conn_->close(); }

 private:
  net::ConnPtr conn_;
  net::BufferedReader in_;
};

// One engine connection on a thread of its own; finish() closes the client
// end and waits for the engine to return.
class EngineHarness {
 public:
  explicit EngineHarness(smtp::Settings settings) : server_(backend, std::move(settings)) {}
  ~EngineHarness() { finish(); }

  SmtpClient& start() {
    ConnPair pair = tcpPair();
    client_ = std::make_unique<SmtpClient>(std::move(pair.client));
    thread_ = std::thread([this, c = std::move(pair.server)]() mutable { server_.serveConn(std::move(c)); });
    return *client_;
  }

  void finish() {
    if (client_) client_->close();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the engine to end the conversation by itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  FakeSmtpBackend backend;

 private:
  smtp::Server server_;
  std::unique_ptr<SmtpClient> client_;
  std::thread thread_;
};

// The settings of the dialogue tables: small limits so they are easy to reach.
inline smtp::Settings smallSettings() {
  smtp::Settings s;
  s.domain = "localhost";
  s.maxMessageBytes = 100;
  s.maxRecipients = 2;
  s.allowInsecureAuth = true;
  s.readTimeout = std::chrono::seconds(5);
  s.writeTimeout = std::chrono::seconds(5);
  return s;
}

// A configuration with a self-signed certificate for "localhost", chosen per
// handshake as on the SMTP listeners.
inline tls::ServerConfigPtr selectingConfig() {
  auto pem = selfSigned({.names = {"localhost"}});
  auto cert = tls::x509KeyPair(pem.chain(), pem.key);
  EXPECT_TRUE(cert) << cert.error().text();
  tls::CertificatePtr c = *cert;
  auto cfg = tls::newSelectingServerConfig([c](const tls::ClientHello&) -> Result<tls::CertificatePtr> { return c; });
  EXPECT_TRUE(cfg) << cfg.error().text();
  return *cfg;
}

}  // namespace pw::test
