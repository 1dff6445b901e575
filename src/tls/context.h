// Server TLS configurations and the three ways a connection becomes TLS.
//
// Every server configuration has one policy, whichever listener or upgrade
// uses it: TLS 1.2 and 1.3 only (1.3 offered), for TLS 1.2 only the ECDHE
// AEAD suites of secureCipherSuites() in that order of preference, no client
// certificate requested, no renegotiation. A configuration is immutable once
// built and is shared by every connection that uses it (thread-safe).
//
// A TLS connection is a net::Conn over another Conn (a TCP connection, or a
// TLS connection for STLS inside TLS) with the same deadlines and error kinds:
// its reads and writes move records under the deadlines set on it, and
// errors of the connection below (time-outs, EOF, resets) come through
// unchanged. Failures of TLS itself have ErrorKind::Tls and read "tls: ...".
// A peer that closes without close_notify reads as EOF. A failed handshake
// fails every later read and write at once. One thread may read while
// another writes; close() from any thread wakes both.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "tls/keypair.h"

namespace pw::tls {

// What the client's hello told the certificate choice.
struct ClientHello {
  std::string serverName;  // SNI, empty when the client sent none
};

// Picks the certificate of one handshake; an error fails that handshake with
// the error's text.
using CertificateSelector = std::function<Result<CertificatePtr>(const ClientHello&)>;

class ServerConfig {
 public:
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  // The certificate presented to every client; null when it is chosen per
  // handshake by a selector.
  const CertificatePtr& certificate() const { return cert_; }

 private:
  friend struct ServerConfigFactory;
  ServerConfig() = default;

  SSL_CTX* ctx_ = nullptr;
  CertificatePtr cert_;
  CertificateSelector selector_;
};

using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// The server policy with `cert` presented to every client.
Result<ServerConfigPtr> newServerConfig(CertificatePtr cert);
// The server policy with the certificate chosen per handshake by `select`
// (called on the connection's thread).
Result<ServerConfigPtr> newSelectingServerConfig(CertificateSelector select);

// Passed as a handshake deadline: run under the deadlines already set on the
// connection (the read deadline bounds the handshake's reads, the write
// deadline its writes).
inline constexpr net::Deadline kKeepDeadlines = net::Deadline::min();

// Implicit TLS: every accepted connection is a TLS Conn whose server
// handshake runs on its first read or write, under that operation's
// deadlines. addr()/port()/close() are the plain listener's.
net::ListenerPtr wrapListener(net::ListenerPtr plain, ServerConfigPtr cfg);

// Implicit TLS: runs the server handshake of a connection that wrapListener
// handed out, now and within `timeout`, so that a client that never starts
// it cannot hold the connection. Both deadlines are unset (kNoDeadline)
// afterwards, for the protocol to arm its own. On failure every later read
// and write of the connection fails with the same error. A connection that
// is not TLS passes unchanged; one whose handshake already ran gives that
// handshake's result.
Status acceptHandshake(net::Conn& conn, std::chrono::milliseconds timeout);

// Server handshake now, on an open connection (STLS / STARTTLS). Unless
// `deadline` is kKeepDeadlines, both deadlines of the connection are set to it
// first (and stay set). On success `plain` is taken (left null) and the TLS
// connection returned; on failure `plain` keeps the connection, which can
// still carry a plain-text reply (its stream position is undefined).
// The caller must drop any plaintext it buffered before the handshake
// (BufferedReader::discardBuffered / reset).
Result<net::ConnPtr> serverHandshake(net::ConnPtr& plain, ServerConfigPtr cfg, net::Deadline deadline);

// Client handshake without certificate verification, with SNI = serverName
// (not sent when empty or an IP address); minimum TLS 1.2. Ownership and
// deadlines as serverHandshake.
Result<net::ConnPtr> clientHandshake(net::ConnPtr& plain, const std::string& serverName, net::Deadline deadline);

}  // namespace pw::tls
