// TLS connections over loopback: each kind of listener, versions, cipher
// suites, deadlines, ends of stream, and the hand-over from plain text.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/buffered.h"
#include "net/socket.h"
#include "raw_client.h"
#include "support/net_pair.h"
#include "support/test_certs.h"
#include "tls/cipher_suites.h"
#include "tls/context.h"
#include "tls_server.h"

namespace pw::tls {
namespace {

using namespace std::chrono_literals;
using testing::GreetServer;
using testing::rawHandshake;
using testing::RawOptions;

// One test CA serves every test in this file, built on first use.
const test::TestCA& ca() {
  static test::TestCA instance;
  return instance;
}

CertificatePtr makeCert(const std::string& name, test::KeyKind kind = test::KeyKind::ECDSA) {
  auto pem = ca().issue({.names = {name}, .key = kind});
  auto cert = x509KeyPair(pem.chain(), pem.key);
  // A parse failure is reported through EXPECT_TRUE with the error text.
  EXPECT_TRUE(cert) << cert.error().text();
  return *cert;
}

ServerConfigPtr fullConfig(test::KeyKind kind = test::KeyKind::ECDSA) {
  // A configuration holding one fixed certificate for mail.test.
  auto cfg = newServerConfig(makeCert("mail.test", kind));
  EXPECT_TRUE(cfg) << cfg.error().text();
  return *cfg;
}

ServerConfigPtr selectingConfig(test::KeyKind kind = test::KeyKind::ECDSA) {
  auto cert = makeCert("mail.test", kind);
  // This configuration picks its certificate per ClientHello. The callback always returns the same
  // mail.test certificate, so the two kinds can be compared on equal terms.
  auto cfg = newSelectingServerConfig([cert](const ClientHello&) -> Result<CertificatePtr> { return cert; });
  EXPECT_TRUE(cfg) << cfg.error().text();
  return *cfg;
}

// Every way of building a server configuration, each of which must carry the
// one server policy.
struct ConfigKind {
  const char* name;
  ServerConfigPtr (*make)(test::KeyKind);
};
// Tests loop over both entries, so each rule checked must hold for either way of building a
// configuration.
constexpr ConfigKind kConfigKinds[] = {{"certificate", fullConfig}, {"selecting", selectingConfig}};

TEST(TlsConnTest, ImplicitTlsWithEachConfigurationAndVersion) {
  for (const auto& kind : kConfigKinds) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(fmt::format("{} {:x}", kind.name, version));
      GreetServer server(kind.make(test::KeyKind::ECDSA));
      auto res = rawHandshake(server.port(),
                              {.sni = "mail.test", .minVersion = version, .maxVersion = version, .send = "ping\r\n"});
      ASSERT_TRUE(res.ok) << res.error;
      EXPECT_EQ(res.version, version);
      EXPECT_EQ(res.line, "hello\r\n");
      EXPECT_EQ(res.peerCN, "mail.test");
      // The client's close_notify is reported by the server as EOF.
      EXPECT_EQ(server.outcome(0), "end: EOF");  // close_notify reads as EOF
      auto info = server.info(0);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->version, version);
      // The server records the same suite id the client negotiated, and the SNI name it received.
      EXPECT_EQ(info->cipherSuite, res.cipher);
      EXPECT_EQ(info->serverName, "mail.test");
    }
  }
}

TEST(TlsConnTest, OldVersionsAreRefused) {
  for (const auto& kind : kConfigKinds) {
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
      SCOPED_TRACE(fmt::format("{} {:x}", kind.name, version));
      GreetServer server(kind.make(test::KeyKind::RSA));
      // The client offers the old version with suites it allows.
      auto res = rawHandshake(server.port(),
                              {.cipherList = "DEFAULT:@SECLEVEL=0", .minVersion = version, .maxVersion = version});
      EXPECT_FALSE(res.ok);
      // The refusal comes from the version check: the outcome names an unsupported protocol, not a
      // missing shared cipher.
      EXPECT_EQ(server.outcome(0), "greet: tls: unsupported protocol");
    }
  }
}

TEST(TlsConnTest, DualStackImplicitTlsListenerWithOwnClient) {
  // dualStack makes the server listen on both IPv4 and IPv6.
  GreetServer server(fullConfig(), /*dualStack=*/true);
  for (auto host : {"127.0.0.1", "[::1]"}) {
    auto plain = net::dial(fmt::format("{}:{}", host, server.port()), 2s);
    // IPv6 is skipped when dialing it fails, on hosts without it.
    if (!plain && std::string(host) == "[::1]") continue;  // no IPv6 here
    ASSERT_TRUE(plain) << plain.error().text();
    auto conn = clientHandshake(*plain, "mail.test", net::after(10s));
    ASSERT_TRUE(conn) << conn.error().text();
    // clientHandshake takes over the plain connection, leaving *plain null.
    EXPECT_EQ(*plain, nullptr);
    net::BufferedReader r(conn->get());
    EXPECT_EQ(*r.readLine(100), "hello\r\n");
    ASSERT_TRUE((*conn)->write("echo me\r\n"));
    // The greeting server echoes each line back after its greeting.
    EXPECT_EQ(*r.readLine(100), "echo me\r\n");
    auto info = (*conn)->tlsInfo();
    ASSERT_TRUE(info);
    // With no version limits on either side, the two ends negotiate TLS 1.3.
    EXPECT_EQ(info->version, TLS1_3_VERSION);
    (*conn)->close();
  }
}

TEST(TlsConnTest, TLS12CipherListIsExactlyTheSixSuites) {
  auto cfg = fullConfig();
  std::vector<uint16_t> offered;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(cfg->ctx());
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
    uint16_t id = SSL_CIPHER_get_protocol_id(c);
    if ((id >> 8) == 0x13) continue;  // TLS 1.3 suites: the library's own
    offered.push_back(id);
  }
  // These are exactly the six ids, in the server's order of preference. AES-256-GCM comes before
  // AES-128-GCM, which comes before ChaCha20-Poly1305, and each ECDSA suite precedes its RSA twin.
  EXPECT_EQ(offered, (std::vector<uint16_t>{0xC02C, 0xC030, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8}));
  ASSERT_EQ(secureCipherSuites().size(), 6u);
  EXPECT_EQ(secureCipherSuites()[0].name, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
}

TEST(TlsConnTest, TLS12ClientsOfferingOtherSuitesAreRefused) {
  struct Case {
    test::KeyKind key;
    std::string offer;
    bool ok;
    uint16_t chosen;
  } cases[] = {
      // Suites without ECDHE, or with CBC: refused.
      {test::KeyKind::RSA, "AES128-GCM-SHA256:AES256-SHA:DHE-RSA-AES128-GCM-SHA256", false, 0},
      {test::KeyKind::RSA, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", false, 0},
      {test::KeyKind::ECDSA, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", false, 0},
      // Each of the six is accepted with a certificate of its kind.
      {test::KeyKind::RSA, "ECDHE-RSA-CHACHA20-POLY1305", true, 0xCCA8},
      {test::KeyKind::ECDSA, "ECDHE-ECDSA-CHACHA20-POLY1305", true, 0xCCA9},
      {test::KeyKind::RSA, "ECDHE-RSA-AES128-GCM-SHA256", true, 0xC02F},
      {test::KeyKind::ECDSA, "ECDHE-ECDSA-AES128-GCM-SHA256", true, 0xC02B},
      // The server's order of preference decides.
      {test::KeyKind::RSA, "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", true, 0xC030},
      {test::KeyKind::ECDSA, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384", true, 0xC02C},
  };
  for (const auto& kind : kConfigKinds) {
    // Both certificate kinds are built once per configuration kind and reused across cases. Each
    // case gets its own server.
    auto rsa = kind.make(test::KeyKind::RSA);
    auto ecdsa = kind.make(test::KeyKind::ECDSA);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", kind.name, c.offer));
      GreetServer server(c.key == test::KeyKind::RSA ? rsa : ecdsa);
      // Capping at TLS 1.2 makes cipherList alone decide which suites are offered.
      auto res = rawHandshake(server.port(), {.cipherList = c.offer, .maxVersion = TLS1_2_VERSION});
      EXPECT_EQ(res.ok, c.ok) << res.error;
      if (c.ok) {
        // In the preference cases the client lists other suites first, yet the server picks its
        // own first choice among those offered.
        EXPECT_EQ(res.cipher, c.chosen);
      } else {
        // A refused offer shows up on the server as no shared cipher.
        EXPECT_EQ(server.outcome(0), "greet: tls: no shared cipher");
      }
    }
  }
}

TEST(TlsConnTest, ClientThatNeverSendsItsHelloTimesOut) {
  // The server is given a 300 ms handshake deadline. The client connects and never sends a byte.
  GreetServer server(fullConfig(), false, 300ms);
  auto silent = net::dial(fmt::format("127.0.0.1:{}", server.port()), 2s);
  ASSERT_TRUE(silent);
  auto outcome = server.outcome(0);
  // The outcome reads like a network read timeout on the hello.
  EXPECT_EQ(outcome.rfind("greet: read tcp 127.0.0.1:", 0), 0u) << outcome;
  EXPECT_NE(outcome.find("i/o timeout"), std::string::npos) << outcome;
}

TEST(TlsConnTest, FailedHandshakeFailsEveryLaterOperationAtOnce) {
  auto ln = net::listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->port();
  // The wrapped listener's accept returns before any handshake. Here the first write starts it,
  // and it times out because the client stays silent.
  auto tlsLn = wrapListener(std::move(*ln), fullConfig());
  auto client = net::dial(fmt::format("127.0.0.1:{}", port), 2s);
  ASSERT_TRUE(client);
  auto conn = tlsLn->accept();
  ASSERT_TRUE(conn);
  (*conn)->setDeadline(net::after(200ms));
  auto first = (*conn)->write("+OK POP3 SSL server ready\r\n");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().isTimeout());
  (*conn)->setDeadline(net::after(10s));
  auto start = net::Clock::now();
  auto again = (*conn)->write("-ERR\r\n");
  char buf[8];
  auto read = (*conn)->read(buf);
  EXPECT_LT(net::Clock::now() - start, 5s);  // no new wait for a dead handshake
  ASSERT_FALSE(again);
  ASSERT_FALSE(read);
  EXPECT_EQ(again.error().text(), first.error().text());
  EXPECT_EQ(read.error().text(), first.error().text());
  // No handshake completed, so there is no TLS information.
  EXPECT_FALSE((*conn)->tlsInfo());
}

TEST(TlsConnTest, PeerClosingWithoutCloseNotifyReadsAsEof) {
  GreetServer server(fullConfig());
  // The client drops the connection without close_notify, and the server reports the same EOF as
  // for a clean close.
  auto res = rawHandshake(server.port(), {.closeNotify = false});
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(server.outcome(0), "end: EOF");
}

TEST(TlsConnTest, PlainTextInsteadOfHelloFailsWithTlsError) {
  GreetServer server(fullConfig());
  auto c = net::dial(fmt::format("127.0.0.1:{}", server.port()), 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write("EHLO example.org\r\n"));
  auto outcome = server.outcome(0);
  // Plain text where a ClientHello should be fails the greeting stage with a TLS error.
  EXPECT_EQ(outcome.rfind("greet: tls: ", 0), 0u) << outcome;
}

// STLS: the server reads the command, the client has pipelined plaintext
// behind it; that plaintext must never be read as a command after the switch.
TEST(TlsConnTest, ServerHandshakeOnOpenConnectionDropsPipelinedPlaintext) {
  auto p = test::tcpPair();
  auto cfg = fullConfig();
  auto server = std::async(std::launch::async, [&]() -> std::string {
    net::BufferedReader r(p.server.get());
    net::BufferedWriter w(p.server.get());
    auto cmd = r.readLine(512);
    if (!cmd || *cmd != "STLS\r\n") return "no STLS";
    if (!w.write("+OK Begin TLS negotiation\r\n") || !w.flush()) return "write failed";
    // This drops the pipelined USER line and any other bytes read past STLS before the handshake
    // takes over the socket.
    r.discardBuffered();
    auto tls = serverHandshake(p.server, cfg, tls::kKeepDeadlines);
    if (!tls) return "handshake: " + tls.error().text();
    // A successful serverHandshake takes the plain connection, leaving p.server null.
    if (p.server) return "plain connection not taken";
    // The reader is repointed at the TLS connection, so the next line comes through TLS.
    r.reset(tls->get());
    auto next = r.readLine(512);
    return next ? *next : next.error().text();
  });
  // Both lines go out in one write, so the server can receive the second together with the first.
  ASSERT_TRUE(p.client->write("STLS\r\nUSER injected\r\n"));
  net::BufferedReader cr(p.client.get());
  EXPECT_EQ(*cr.readLine(512), "+OK Begin TLS negotiation\r\n");
  // The injected line reached the server's buffer before the handshake; the
  // server dropped it, so its TLS layer only ever sees the client's records.
  std::this_thread::sleep_for(50ms);
  auto tls = clientHandshake(p.client, "mail.test", net::after(10s));
  ASSERT_TRUE(tls) << tls.error().text();
  ASSERT_TRUE((*tls)->write("USER real\r\n"));
  // The server's first line after the switch is the one sent over TLS, not the injected plaintext.
  EXPECT_EQ(server.get(), "USER real\r\n");
}

TEST(TlsConnTest, FailedServerHandshakeLeavesThePlainConnection) {
  auto p = test::tcpPair();
  ASSERT_TRUE(p.client->write("USER not-tls\r\n"));
  // The client sent plain text, so the server handshake fails with a Tls error.
  auto tls = serverHandshake(p.server, fullConfig(), net::after(5s));
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().is(ErrorKind::Tls)) << tls.error().text();
  // On failure the plain connection stays with the caller and can still carry a plaintext reply.
  ASSERT_NE(p.server, nullptr);
  ASSERT_TRUE(p.server->write("-ERR TLS failed\r\n"));
  net::BufferedReader r(p.client.get());
  p.client->setReadDeadline(net::after(5s));
  // The failed handshake may have sent an alert record first.
  std::string all;
  // Reads line by line until the reply appears or a read fails. Any alert bytes ahead of it land
  // in all and are ignored.
  for (;;) {
    auto line = r.readLine(4096);
    if (!line) break;
    all += *line;
    if (all.find("-ERR TLS failed\r\n") != std::string::npos) break;
  }
  EXPECT_NE(all.find("-ERR TLS failed\r\n"), std::string::npos);
}

TEST(TlsConnTest, ClientHandshakeAgainstPlainServerFailsAndKeepsConnection) {
  auto p = test::tcpPair();
  ASSERT_TRUE(p.server->write("220 not really TLS\r\n"));
  auto tls = clientHandshake(p.client, "mx.example", net::after(5s));
  ASSERT_FALSE(tls);
  // As on the server side, a failed client handshake leaves p.client in place.
  EXPECT_NE(p.client, nullptr);
}

// STLS on a connection that is already TLS nests a second TLS inside it.
TEST(TlsConnTest, HandshakeInsideTls) {
  auto p = test::tcpPair();
  auto cfg = fullConfig();
  auto server = std::async(std::launch::async, [&]() -> std::string {
    auto outer = serverHandshake(p.server, cfg, net::after(10s));
    if (!outer) return outer.error().text();
    // The second handshake runs over the first TLS connection, using it as its transport.
    auto inner = serverHandshake(*outer, cfg, net::after(10s));
    if (!inner) return inner.error().text();
    net::BufferedReader r(inner->get());
    auto line = r.readLine(100);
    return line ? *line : line.error().text();
  });
  auto outer = clientHandshake(p.client, "mail.test", net::after(10s));
  ASSERT_TRUE(outer) << outer.error().text();
  auto inner = clientHandshake(*outer, "mail.test", net::after(10s));
  ASSERT_TRUE(inner) << inner.error().text();
  ASSERT_TRUE((*inner)->write("deep\r\n"));
  EXPECT_EQ(server.get(), "deep\r\n");
}

TEST(TlsConnTest, CloseWakesBlockedReaderAndPeerSeesEof) {
  auto p = test::tcpPair();
  auto cfg = fullConfig();
  auto serverSide = std::async(std::launch::async, [&] { return serverHandshake(p.server, cfg, net::after(10s)); });
  auto client = clientHandshake(p.client, "mail.test", net::after(10s));
  ASSERT_TRUE(client);
  auto server = serverSide.get();
  ASSERT_TRUE(server);
  // This read blocks on the server side until close.
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return (*server)->read(buf);
  });
  // Gives the read time to block before close is called.
  std::this_thread::sleep_for(50ms);
  (*server)->close();
  auto r = reader.get();
  ASSERT_FALSE(r);
  // close wakes the blocked read with a Closed error whose text reads like that of a closed
  // socket.
  EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().text();
  EXPECT_NE(r.error().text().find("use of closed network connection"), std::string::npos);
  char buf[16];
  (*client)->setReadDeadline(net::after(5s));
  // The peer sees a clean end of stream rather than an error.
  auto e = (*client)->read(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().isEof()) << e.error().text();
}

TEST(TlsConnTest, ReadAndWriteOnTwoThreadsAtOnce) {
  auto p = test::tcpPair();
  auto cfg = fullConfig();
  auto serverSide = std::async(std::launch::async, [&] { return serverHandshake(p.server, cfg, net::after(10s)); });
  auto client = clientHandshake(p.client, "mail.test", net::after(30s));
  ASSERT_TRUE(client);
  auto server = serverSide.get();
  ASSERT_TRUE(server);
  (*server)->setDeadline(net::after(30s));
  // 4 MiB each way is enough that a writer would stall if the other side were not reading at the
  // same time.
  constexpr std::size_t kTotal = 4 << 20;
  // Both sides write 4 MiB while reading what the other writes.
  auto pump = [](net::Conn* c, char fill) {
    auto writer = std::async(std::launch::async, [c, fill] {
      std::string chunk(50000, fill);
      for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        // The last chunk is cut to what remains. 4194304 bytes make 83 full chunks of 50000 plus
        // one of 44304.
        if (!c->write(std::string_view(chunk).substr(0, std::min(chunk.size(), kTotal - sent)))) return false;
      }
      return true;
    });
    std::size_t got = 0;
    bool clean = true;
    char buf[8192];
    while (got < kTotal) {
      auto n = c->read(buf);
      if (!n) return false;
      // Each side writes its own letter, so any byte equal to it means a side read back its own
      // data.
      for (std::size_t i = 0; i < *n; ++i) clean = clean && buf[i] != fill;
      got += *n;
    }
    return writer.get() && clean;
  };
  // The server pumps on another thread while the client pumps on this one.
  auto a = std::async(std::launch::async, pump, server->get(), 'S');
  EXPECT_TRUE(pump(client->get(), 'C'));
  EXPECT_TRUE(a.get());
}

TEST(KeyPairTest, LoadsEveryKeyFormAndReportsBadInput) {
  // With traditionalKey the RSA and EC keys come in their algorithm-specific PEM forms, as the
  // BEGIN lines checked below show. Ed25519 uses PKCS#8.
  auto rsa = ca().issue({.names = {"a.test"}, .key = test::KeyKind::RSA, .traditionalKey = true});
  auto ec = ca().issue({.names = {"b.test"}, .key = test::KeyKind::ECDSA, .traditionalKey = true});
  auto ed = ca().issue({.names = {"c.test"}, .key = test::KeyKind::Ed25519});
  auto other = ca().issue({.names = {"d.test"}});
  EXPECT_NE(rsa.key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ec.key.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  struct Case {
    const char* name;
    std::string cert, key;
    std::string error;  // empty: loads
  } cases[] = {
      {"rsa pkcs1", rsa.chain(), rsa.key, ""},
      {"ec sec1", ec.chain(), ec.key, ""},
      {"ed25519 pkcs8", ed.cert, ed.key, ""},
      {"combined", other.combined(), other.combined(), ""},
      {"switched", other.key, other.cert,
       "tls: failed to find certificate PEM data in certificate input, but did "
       "find a private key; PEM inputs may have been switched"},
      {"cert as key", other.cert, other.cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no pem", "hello", other.key, "tls: failed to find any PEM data in certificate input"},
      {"empty key", other.cert, "", "tls: failed to find any PEM data in key input"},
      {"mismatch", other.cert, ec.key, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = x509KeyPair(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(cert) << cert.error().text();
      // Every form that loads also yields a server configuration.
      EXPECT_TRUE(newServerConfig(*cert));
    } else {
      ASSERT_FALSE(cert);
      EXPECT_EQ(cert.error().text(), c.error);
    }
  }
  auto missing = loadX509KeyPair("no-such-dir/x.pem", "no-such-dir/x.key");
  ASSERT_FALSE(missing);
  // A missing file gives an open error naming the certificate path.
  EXPECT_EQ(missing.error().text(), "open no-such-dir/x.pem: no such file or directory");
  auto chain = x509KeyPair(other.chain(), other.key);
  ASSERT_TRUE(chain);
  // chain() carries one intermediate after the leaf, and the loaded pair keeps it apart from the
  // leaf.
  EXPECT_EQ((*chain)->intermediates().size(), 1u);
}

}  // namespace
}  // namespace pw::tls
