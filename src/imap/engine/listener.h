// The IMAP engine's listeners: accept connections and run one session per
// connection on its own thread, for ever.
//
// A plain listener listens on every address (IPv4 and IPv6); it may copy
// the protocol to the trace and offers STARTTLS only when given a TLS
// configuration. An implicit-TLS listener wraps every connection in TLS with
// the given configuration and completes the handshake within
// timeouts.tlsHandshake before the session starts. With a limiter, a
// connection over its limits is told "* BYE" and closed (on an implicit-TLS
// listener closed without a word) before any thread serves it. What one
// connection can make the server hold, and for how long, is bounded by the
// session (imap_session.h).
//
// Thread-safe: listen() once, then serve() on one thread; close() from any.
// Sessions keep what they share alive, so they may outlive the Server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "imap/engine/backend_interface.h"
#include "imap/engine/imap_session.h"
#include "imap/engine/literal_budget.h"
#include "imap/engine/trace.h"
#include "imap/protocol/imap_limits.h"
#include "net/conn.h"
#include "net/connection_limiter.h"
#include "tls/context.h"

namespace pw::imap {

struct ServerOptions {
  // With implicitTls: the listener's configuration (required). Without: the
  // configuration STARTTLS uses; null means STARTTLS is neither offered nor
  // accepted.
  tls::ServerConfigPtr tls;
  bool implicitTls = false;
  // Copies the protocol of every connection to `traceSink` (standard output
  // when null), credentials masked.
  bool trace = false;
  TraceSinkPtr traceSink;
  // LOGIN and AUTHENTICATE on connections without TLS (SessionConfig).
  bool allowInsecureAuth = true;
  std::chrono::milliseconds idlePoll = kIdlePollInterval;
  std::string serverName = "Postwick";
  // Where APPEND messages too large to hold in memory are spooled (unnamed
  // files, literal_spool.h); empty: such messages are refused.
  std::string spoolDir;
  // The memory for literals this server's connections share; null: the
  // process's (LiteralBudget::shared).
  std::shared_ptr<LiteralBudget> literalBudget;
  SessionTimeouts timeouts;
  // Counts the connections (per client address, and with its parent in
  // all); null: no limit.
  std::shared_ptr<net::ConnectionLimiter> limiter;
};

class Server {
 public:
  Server(BackendPtr backend, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on "host:port" (an empty host: every address, IPv4
  // and IPv6).
  Status listen(const std::string& addr);
  // Accepts until close(); each connection runs on its own thread. Accept
  // errors are logged and the loop goes on.
  Status serve();
  void close();

  // Runs one connection's session on the calling thread (after the TLS
  // handshake of an implicit-TLS listener's connection).
  void serveConn(net::ConnPtr conn);

  // Whether sessions copy their dialogue to a trace.
  bool tracing() const { return config_->trace != nullptr; }

  // The bound address and port, after listen().
  std::string addr() const;
  int port() const;

 private:
  std::shared_ptr<SessionConfig> config_;
  ServerOptions options_;
  net::ListenerPtr listener_;
};

}  // namespace pw::imap
