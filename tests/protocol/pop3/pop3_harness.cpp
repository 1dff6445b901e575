/*
 * Builds a POP3 server over a store registry in a temporary directory, serves it from background
 * threads on loopback listeners, and gives tests a blocking line client plus helpers that fill
 * mailboxes. The constructor fills the settings, then builds the registry and server, and only
 * then opens the listeners and starts a serving thread for each. The destructor reverses this: it
 * closes each listener so its serve call returns, joins the thread, then checks that no session is
 * left running. A global test environment copies every log line into a vector under a mutex, which
 * logLines hands out as a copy.
 */
#include "pop3_harness.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "base/log.h"
#include "net/socket.h"
#include "support/net_pair.h"
#include "support/test_certs.h"
#include "tls/certificates.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace pw::test {

namespace {

// Guards g_logLines, which the observer appends to from server threads while logLines reads it
// from the test thread.
std::mutex g_logMu;
std::vector<std::string> g_logLines;

class LogCapture : public ::testing::Environment {
 public:
  // Runs once before any test, so the observer sees every log line the process writes.
  void SetUp() override {
    log::setOutput(log::Output::Filtered);  // only failure lines on the console
    log::setObserver([](std::string_view line) {
      std::lock_guard lock(g_logMu);
      g_logLines.emplace_back(line);
    });
  }
};

// The call at static initialization registers the environment; gtest takes ownership of it. Only
// the registration's side effect matters, hence [[maybe_unused]].
[[maybe_unused]] auto* const g_logCapture = ::testing::AddGlobalTestEnvironment(new LogCapture);

// The first call builds one self-signed "localhost" configuration, and every later harness reuses
// it. Any failure throws, so a test cannot run with a broken TLS setup.
tls::ServerConfigPtr testTLSConfig() {
  static const tls::ServerConfigPtr cfg = [] {
    PemPair pem = selfSigned({.names = {"localhost"}});
    auto cert = tls::x509KeyPair(pem.chain(), pem.key);
    if (!cert) throw std::runtime_error(cert.error().text());
    auto c = tls::newServerConfig(*cert);
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }();
  return cfg;
}

// Port 0 lets the system pick a free port, which the caller reads back through port().
net::ListenerPtr listenLoopback() {
  auto ln = net::listenTCP4("127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().text());
  return std::move(*ln);
}

}  // namespace

// Returns a copy taken under the lock, so the caller can iterate it while server threads keep
// logging.
std::vector<std::string> logLines() {
  std::lock_guard lock(g_logMu);
  return g_logLines;
}

auth::UserTable::Domains Pop3Harness::defaultUsers() {
  auth::UserTable::Domains users;
  users["example.com"]["alice"] = std::string(kAlicePassword);
  users["example.com"]["bob"] = std::string(kBobPassword);
  users["other.test"]["carol"] = "carol-pw";
  return users;
}

// The adjust callback runs last, so it can override the users, the named TLS port or the
// certificates set above.
Pop3Harness::Pop3Harness(bool withTLS, const auth::UserTable::Domains& users,
                         const std::function<void(pop3::POP3Settings&)>& adjust) {
  pop3::POP3Settings settings;
  settings.users = std::make_shared<const auth::UserTable>(users);
  settings.tlsPort = kNamedTLSPort;
  if (withTLS) {
    settings.certificates = std::make_shared<const tls::CertificateSet>(tls::CertificateSet{{}, testTLSConfig()});
  }
  if (adjust) adjust(settings);

  registry_ = std::make_unique<store::Registry>((dir_ / "maildata").string());
  // The address given here is not listened on; the harness passes its own listeners to the serve
  // calls below.
  server_ = pop3::NewPOP3Server(":0", settings, registry_.get());

  plain_ = listenLoopback();
  port_ = plain_->port();
  // The serve result is discarded; the call returns once the destructor closes plain_.
  plainThread_ = std::thread([this] { (void)server_->servePlain(*plain_); });
  if (withTLS) {
    // The implicit-TLS listener takes the server's own TLS configuration, which comes from the
    // certificates set when withTLS is true.
    tls_ = tls::wrapListener(listenLoopback(), server_->tlsConfig);
    tlsPort_ = tls_->port();
    tlsThread_ = std::thread([this] { (void)server_->serveImplicitTLS(*tls_); });
  }
}

// Listeners are closed before the joins, since each serving thread only returns once its listener
// is closed.
Pop3Harness::~Pop3Harness() {
  plain_->close();
  plainThread_.join();
  if (tls_) {
    tls_->close();
    tlsThread_.join();
  }
  // Reported as a test failure rather than thrown, because a destructor must not throw.
  EXPECT_TRUE(waitIdle()) << "sessions still running";
}

// Without raw bytes, Size is the body length plus 200. For example, "body 1" is 6 bytes, giving
// 206, which is the per-message size the LIST checks expect. With raw bytes, Size is the raw
// length, read before the string is moved into the record.
store::EmailPtr makeEmail(const std::string& subject, const std::string& body, std::optional<std::string> raw) {
  auto e = std::make_shared<store::Email>();
  e->From = "sender@remote.test";
  e->To = std::vector<std::string>{"alice@example.com"};
  e->Subject = subject;
  e->setBody(body);
  e->Date = Time::fromCivil(2024, 3, 5, 9, 7, 3, 0, 8 * 3600);
  e->ContentType = "text/plain";
  e->Flags = std::vector<std::string>{};
  if (raw) {
    e->Size = static_cast<uint32_t>(raw->size());
    e->setRawData(std::make_shared<const std::string>(std::move(*raw)));
  } else {
    e->Size = static_cast<uint32_t>(body.size() + 200);
  }
  return e;
}

// IDs are read after AddEmail, which sets them. A failed save throws, so a test never runs on a
// mailbox that was only half stored.
std::vector<std::string> seed(store::Mailbox& mb, std::string_view user, std::vector<store::EmailPtr> emails) {
  std::vector<std::string> ids;
  for (auto& e : emails) {
    mb.AddEmail(e);
    ids.push_back(e->ID);
  }
  if (auto st = mb.saveToDisk(std::string(user)); !st) throw std::runtime_error(st.error().text());
  return ids;
}

// Dialing gives up after 5 seconds; the connection deadline of 10 seconds keeps a silent server
// from hanging the test.
Pop3Client::Pop3Client(int port) {
  auto c = net::dial("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  if (!c) throw std::runtime_error(c.error().text());
  conn_ = std::move(*c);
  conn_->setDeadline(net::after(std::chrono::seconds(10)));
  reader_ = std::make_unique<net::BufferedReader>(conn_.get());
}

// Binds the local end to `from`, so the server sees that address; the limit tests use this to act
// as separate clients.
Pop3Client::Pop3Client(int port, const std::string& from) {
  auto c = dialFrom(from, port);
  if (!c) throw std::runtime_error(c.error().text());
  conn_ = std::move(*c);
  conn_->setDeadline(net::after(std::chrono::seconds(10)));
  reader_ = std::make_unique<net::BufferedReader>(conn_.get());
}

// A failed write is recorded with ADD_FAILURE instead of throwing, so the test goes on and the
// following reads report what the server did.
void Pop3Client::send(std::string_view raw) {
  conn_->setWriteDeadline(net::after(std::chrono::seconds(10)));
  if (auto st = conn_->write(raw); !st) ADD_FAILURE() << "client write: " << st.error().text();
}

// Lines are capped at 1 << 20 bytes. LF and then CR are stripped, so bare-LF replies come back the
// same as CR LF ones. End of stream or a reset maps to "<closed>", the marker the dialogues
// expect.
std::string Pop3Client::line() {
  conn_->setReadDeadline(net::after(std::chrono::seconds(10)));
  auto l = reader_->readLine(1 << 20);
  if (!l) {
    if (l.error().isEof() || l.error().is(ErrorKind::Reset)) return "<closed>";
    return "<error: " + l.error().text() + ">";
  }
  std::string s = std::move(*l);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

// Stops at "." or at a "<closed>" or "<error: ...>" marker, and after at most 100000 lines.
std::vector<std::string> Pop3Client::multiline() {
  std::vector<std::string> out;
  for (int i = 0; i < 100000; ++i) {
    out.push_back(line());
    if (out.back() == "." || out.back().starts_with("<")) break;
  }
  return out;
}

// Consumes the line it reads, so it is only meaningful when no further reply is due.
bool Pop3Client::closed() { return line() == "<closed>"; }

// Both the connection and the buffered reader are replaced, so any server bytes still buffered in
// the old reader are dropped. It must be called before reading anything that should come over TLS.
void Pop3Client::startTLS() {
  auto t = tls::clientHandshake(conn_, "localhost", net::after(std::chrono::seconds(10)));
  if (!t) throw std::runtime_error("client handshake: " + t.error().text());
  conn_ = std::move(*t);
  reader_ = std::make_unique<net::BufferedReader>(conn_.get());
}

// Returns false without sending PASS when USER is not accepted.
bool Pop3Client::login(std::string_view user, std::string_view password) {
  cmd("USER " + std::string(user));
  if (line() != "+OK User accepted") return false;
  cmd("PASS " + std::string(password));
  return line() == "+OK Password accepted";
}

}  // namespace pw::test
