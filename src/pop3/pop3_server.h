// The POP3 service: the plain listener (with STLS), the implicit-TLS
// listener, one session per connection.
//
// RFC 1939 (USER, PASS, STAT, LIST, UIDL, RETR, DELE, NOOP, RSET, QUIT),
// RFC 2449 CAPA and RFC 2595 STLS; no APOP, TOP or AUTH. Sessions work on the
// shared mailboxes of the store's registry, which hands every session of a
// user the same Mailbox.
//
// A POP3Server is built once at start-up and never changed afterwards; it is
// shared by every session (each holds a reference to it), so it lives as long
// as the last of them. Everything it works with comes from its POP3Settings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "auth/login_throttle.h"
#include "auth/user_table.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/connection_limiter.h"
#include "store/registry.h"
#include "tls/certificates.h"
#include "tls/context.h"

namespace pw::pop3 {

// What NewPOP3Server builds a server from.
struct POP3Settings {
  // Who may log in (PASS checks the full address). Never null.
  std::shared_ptr<const auth::UserTable> users = std::make_shared<const auth::UserTable>();
  // The loaded certificates; null or empty: no TLS.
  tls::CertificateSetPtr certificates;
  // The implicit-TLS listener's port, also named in the reply to a TLS
  // handshake on the plain port.
  int64_t tlsPort = 0;
  // How long a TLS handshake (the implicit-TLS listener's, STLS's) may take.
  std::chrono::milliseconds tlsHandshakeTimeout = std::chrono::seconds(30);
  // Counts the connections of both listeners (per client address, and with
  // its parent in all); null: no limit.
  std::shared_ptr<net::ConnectionLimiter> limiter;
  // The failed-login throttle every service shares; null: no throttling.
  std::shared_ptr<auth::LoginThrottle> throttle;
  // USER and PASS on a connection without TLS; when false they are refused
  // until STLS (or on the implicit-TLS listener).
  bool allowInsecureAuth = true;
};

class POP3Server : public std::enable_shared_from_this<POP3Server> {
 public:
  // ---- fixed at creation ----
  std::string addr;                              // plain listener, e.g. ":2110" (every IPv4 interface)
  tls::ServerConfigPtr tlsConfig;                // for STLS and the implicit-TLS listener; null: no TLS
  bool useHTTPS = false;                         // true exactly when tlsConfig is set: the implicit-TLS listener runs
  std::string Domain = "localhost";              // the host part of Message-IDs in rebuilt messages
  store::Registry* registry = nullptr;           // where PASS finds mailboxes; outlives every session
  std::shared_ptr<const auth::UserTable> users;  // who may log in; never null
  int64_t tlsPort = 0;                           // the implicit-TLS listener's port
  std::chrono::milliseconds tlsHandshakeTimeout = std::chrono::seconds(30);  // see POP3Settings
  std::shared_ptr<net::ConnectionLimiter> limiter;                           // see POP3Settings; null: no limit
  std::shared_ptr<auth::LoginThrottle> throttle;                             // see POP3Settings; null: none
  bool allowInsecureAuth = true;                                             // see POP3Settings

  // Opens the plain listener (IPv4 only) on `addr` and serves it for ever;
  // first starts listenTLS on ":<tlsPort>" on a thread of its own when
  // useHTTPS is set. Returns the error when the plain listener cannot be
  // opened (the implicit-TLS listener is then not started either), or when
  // the listener is closed.
  Status ListenAndServe();

  // Opens the implicit-TLS listener (IPv4 only) on `tlsAddr` and serves it for
  // ever. Logs and returns when there is no TLS configuration or the listener
  // cannot be opened.
  void listenTLS(const std::string& tlsAddr);

  // Accept loops over listeners opened by the caller (ListenAndServe,
  // listenTLS, tests). Each connection is served on its own thread; one over
  // the limiter's limits is told "-ERR" and closed (on the implicit-TLS
  // listener closed without a word). They return when the listener is closed.
  Status servePlain(net::Listener& ln);
  // `ln` must hand out TLS connections: tls::wrapListener(plain, tlsConfig).
  Status serveImplicitTLS(net::Listener& ln);

  // Sessions running now; and a wait (at most `limit`) until none runs.
  int activeSessions() const { return active_.load(); }
  bool waitForIdle(std::chrono::milliseconds limit) const;

  // Used by sessions.
  void sessionStarted();
  void sessionEnded();

 private:
  std::atomic<int> active_{0};
  mutable std::mutex idleMu_;
  mutable std::condition_variable idleCv_;
};

// Builds the server for the plain listening address `addr` (":" and the port).
// Takes the default configuration of settings.certificates, else that of its
// first domain by name, else none (each choice logged). Mailboxes come from
// store::mailboxes(), or from `registry` when given (it must outlive every
// session).
std::shared_ptr<POP3Server> NewPOP3Server(const std::string& addr, const POP3Settings& settings,
                                          store::Registry* registry = nullptr);

}  // namespace pw::pop3
