// IMAPServer: the IMAP service's listeners around the protocol engine. The
// plain listener (every address, IPv4 and IPv6; LOGIN allowed without TLS
// unless IMAPSettings say otherwise; unless switched off, the protocol trace
// copied to standard output) and, when a per-domain TLS configuration exists,
// the IMAPS listener with implicit TLS on ":" + IMAPSettings::tlsPort and
// STARTTLS on the plain listener, both with that configuration. Each listener
// has its own engine instance
// and its own IMAPBackend over the same registry and user table.
//
// Network-facing through the engine (engine/listener.h says what it bounds);
// this file trusts only its IMAPSettings, fixed when NewIMAPServer is called.
//
// Threads: NewIMAPServer on the start-up thread; ListenAndServe on a thread
// of its own, which it blocks; each listener serves on a further thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "auth/login_throttle.h"
#include "auth/user_table.h"
#include "base/error.h"
#include "imap/engine/listener.h"
#include "imap/engine/trace.h"
#include "store/registry.h"
#include "tls/certificates.h"
#include "tls/context.h"

namespace pw::imap {

// What the service serves with.
struct IMAPSettings {
  // Who may log in (LOGIN and AUTHENTICATE check the full address). Never null.
  std::shared_ptr<const auth::UserTable> users = std::make_shared<const auth::UserTable>();
  // The loaded certificates; null or without per-domain configurations: no IMAPS.
  tls::CertificateSetPtr certificates;
  int64_t tlsPort = 0;  // the IMAPS listener's port
  // How long sessions wait for their clients and for TLS handshakes.
  SessionTimeouts timeouts;
  // Counts the connections of both listeners (per client address, and with
  // its parent in all); null: no limit.
  std::shared_ptr<net::ConnectionLimiter> limiter;
  // The failed-login throttle every service shares; null: no throttling.
  std::shared_ptr<auth::LoginThrottle> throttle;
  // LOGIN and AUTHENTICATE on the plain listener before TLS; when false
  // they are refused and CAPABILITY shows LOGINDISABLED.
  bool allowInsecureAuth = true;
  // The plain listener copies its dialogue to the trace (IMAPServerDeps).
  bool trace = true;
};

// What the server is wired to; the defaults are the running server's.
struct IMAPServerDeps {
  store::Registry* registry = nullptr;  // store::mailboxes() when null; outlives every session
  TraceSinkPtr traceSink;               // the plain listener's trace; standard output when null
  // Ends the process after a listener failed for good (default: flush
  // standard output and end at once with the status).
  std::function<void(int status)> exitProcess;
  // How often IDLE looks for new mail (tests shorten it).
  std::chrono::milliseconds idlePoll = kIdlePollInterval;
};

class IMAPServer : public std::enable_shared_from_this<IMAPServer> {
 public:
  // ---- fixed at creation ----
  std::unique_ptr<Server> server;  // the plain listener's engine instance
  std::string addr;                // ":" + imap_port
  tls::ServerConfigPtr tlsConfig;  // IMAPS's and STARTTLS's configuration, or null
  bool useHTTPS = false;           // true exactly when tlsConfig is set
  int64_t tlsPort = 0;             // the IMAPS listener's port

  // Starts the plain listener's task and, with useHTTPS, the IMAPS
  // listener's, then blocks until stop() (in the running server: for ever).
  // A plain listener that cannot be opened, or whose serving fails, ends the
  // process with status 1 ("IMAP server error: ..."); an IMAPS listener that
  // cannot be opened is logged and left out ("Error creating IMAPS listener:
  // ..."), one whose serving fails ends the process ("IMAPS server error: ...").
  // Returns success after stop().
  Status ListenAndServe();

  // Closes both listeners and lets ListenAndServe return. Sessions already
  // running go on to their end.
  void stop();

  // The listeners' bound ports, once they listen: waits at most `limit`;
  // 0 when not listening by then.
  int waitPlainPort(std::chrono::milliseconds limit);
  int waitTlsPort(std::chrono::milliseconds limit);

  // Used by NewIMAPServer.
  IMAPServer(const IMAPSettings& settings, IMAPServerDeps deps);

 private:
  void runPlain();
  void runTls(std::string tlsAddr);
  int waitPort(const int& port, std::chrono::milliseconds limit);

  std::shared_ptr<const auth::UserTable> users_;
  std::shared_ptr<auth::LoginThrottle> throttle_;
  IMAPServerDeps deps_;
  const SessionTimeouts timeouts_;
  const std::shared_ptr<net::ConnectionLimiter> limiter_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool plainListening_ = false;
  bool tlsListening_ = false;
  int plainPort_ = 0;
  int tlsPort_ = 0;
  std::unique_ptr<Server> tlsServer_;  // made by ListenAndServe with useHTTPS
};

// Builds the server for the plain address `addr` (":" and imap_port), not yet
// listening. Takes one per-domain TLS configuration of settings.certificates
// for IMAPS when there is any (the first domain by name), and logs whether
// IMAPS will run.
std::shared_ptr<IMAPServer> NewIMAPServer(const std::string& addr, const IMAPSettings& settings,
                                          IMAPServerDeps deps = {});

}  // namespace pw::imap
