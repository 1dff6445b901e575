// The SMTP engine: one listener's settings and backend, its accept loop, and
// the serve functions that bind it.
//
// RFC 5321 with AUTH PLAIN (RFC 4954, also without TLS when the settings
// allow it), SIZE (RFC 1870), PIPELINING (RFC 2920), 8BITMIME and
// ENHANCEDSTATUSCODES, and STARTTLS (RFC 3207) on a plain listener whose
// settings carry a TLS configuration. The engine knows nothing of mailboxes: it calls the
// Backend/Session interface of session_interface.h. One thread per connection; a
// Server is immutable once serving and may serve several listeners.
//
// Trusts nothing of the network: each connection is bounded as
// connection.h says, a TLS handshake by settings().tlsHandshakeTimeout,
// and the number of connections by settings().limiter (when set): one over
// its limits is answered 421 and closed (on an implicit-TLS listener closed
// without a word) before any thread serves it.
#pragma once

#include "base/error.h"
#include "net/conn.h"
#include "smtp/server/session_interface.h"
#include "smtp/server/smtp_settings.h"

namespace pw::smtp {

class Server {
 public:
  // `backend` must outlive the server and every connection it serves.
  Server(Backend& backend, Settings settings);

  const Settings& settings() const { return settings_; }

  // Serves one accepted connection on the calling thread to its end, then
  // closes it; a TLS connection from an implicit-TLS listener first completes
  // its handshake. A connection error that ended it is logged once.
  void serveConn(net::ConnPtr conn) const;

  // Accepts on `ln` for ever, each connection on its own thread; accept
  // errors are logged and the loop goes on. Returns when `ln` is closed.
  Status serve(net::Listener& ln) const;

 private:
  Backend& backend_;
  Settings settings_;
};

// Listens on IPv4 only at settings().addr and serves there; returns the bind
// error, or what serving returns. Blocks while serving.
Status listenAndServeTCP4(const Server& s);
// The same with implicit TLS: every accepted connection starts with a TLS
// handshake with settings().tls before any SMTP traffic.
Status listenAndServeTLSTCP4(const Server& s);

}  // namespace pw::smtp
