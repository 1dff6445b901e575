// The settings of one SMTP listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/connection_limiter.h"
#include "tls/context.h"

namespace pw::smtp {

struct Settings {
  // Where to listen, "host:port"; an empty host is every IPv4 interface.
  std::string addr;
  // The host name in the greeting and the EHLO reply.
  std::string domain = "localhost";
  // How long one command line (or one chunk of message data) may take to
  // arrive, and how long a reply may take to leave.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // How long the whole data of one message may take to arrive, however
  // steadily it comes.
  std::chrono::milliseconds dataTimeout = std::chrono::minutes(10);
  // How long a TLS handshake (an implicit-TLS listener's, STARTTLS's) may take.
  std::chrono::milliseconds tlsHandshakeTimeout = std::chrono::seconds(30);
  // The largest message accepted, in bytes after dot-unstuffing; 0: no limit.
  int64_t maxMessageBytes = 1 << 20;
  // The most recipients per transaction; 0: no limit.
  int maxRecipients = 50;
  // Whether AUTH is offered on a connection without TLS.
  bool allowInsecureAuth = false;
  // The TLS configuration: on an implicit-TLS listener
  // (listenAndServeTLSTCP4) every connection's; on a plain listener the one
  // STARTTLS uses. Null: no TLS, and STARTTLS is neither offered nor accepted.
  tls::ServerConfigPtr tls;
  // Counts the connections of the listener (per client address, and with
  // its parent in all); null: no limit. Listeners of one service share it.
  std::shared_ptr<net::ConnectionLimiter> limiter;
};

}  // namespace pw::smtp
