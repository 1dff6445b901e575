/*
 * Wraps OpenSSL contexts and connections for the mail server. ServerConfigFactory builds each
 * server context under one policy, with either a fixed certificate or a selector called from
 * OpenSSL's certificate callback. TlsListener turns accepted plain connections into server
 * TlsConns without shaking hands; acceptHandshake later runs the handshake under a timeout.
 * serverHandshake and clientHandshake upgrade an existing connection in place and hand the plain
 * connection back to the caller if the handshake fails.
 */
#include "tls/context.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>

#include "tls/cipher_suites.h"
#include "tls/ssl_error.h"
#include "tls/tls_conn.h"

namespace pw::tls {

// The context is created only by ServerConfigFactory; SSL_CTX_free ignores a null pointer, so a
// config whose creation failed is freed without harm.
ServerConfig::~ServerConfig() { SSL_CTX_free(ctx_); }

namespace {

// The one policy of every server context, on every listener and every
// upgrade to TLS: TLS 1.2 at least and TLS 1.3 offered (no maximum); for
// TLS 1.2 only the ECDHE AEAD suites of secureCipherSuites(), in the
// server's order of preference; TLS 1.3 keeps the library's suites, all of
// them AEAD with forward secrecy. No renegotiation, no client certificates.
Status applyServerPolicy(SSL_CTX* ctx) {
  // A maximum of 0 means the highest version the library supports.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
    return fail(takeSslError("cannot set the protocol versions"), ErrorKind::Tls);
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx, secureCipherList().c_str()) != 1) {
    return fail(takeSslError("cannot set the cipher suites"), ErrorKind::Tls);
  }
  return {};
}

}  // namespace

struct ServerConfigFactory {
  static Result<ServerConfigPtr> make(CertificatePtr cert, CertificateSelector select) {
    std::shared_ptr<ServerConfig> cfg(new ServerConfig());
    // The error queue is cleared first so that takeSslError reports only what this build raised.
    clearSslErrors();
    cfg->ctx_ = SSL_CTX_new(TLS_server_method());
    // On any early return, cfg goes out of scope and its destructor frees whatever context was
    // made.
    if (cfg->ctx_ == nullptr) return fail(takeSslError("cannot create a context"), ErrorKind::Tls);
    SSL_CTX* ctx = cfg->ctx_;
    if (auto st = applyServerPolicy(ctx); !st) return fail(std::move(st).error());
    if (cert) {
      if (auto st = useCertificate(ctx, *cert); !st) return fail(std::move(st).error());
      cfg->cert_ = std::move(cert);
    }
    if (select) {
      cfg->selector_ = std::move(select);
      // OpenSSL is given a raw pointer to the config, so the callback is valid only while this
      // ServerConfig lives. The selector is stored before the callback is registered.
      SSL_CTX_set_cert_cb(ctx, &ServerConfigFactory::selectCertificate, cfg.get());
    }
    return ServerConfigPtr(std::move(cfg));
  }

  static Status useCertificate(SSL_CTX* ctx, const Certificate& cert) {
    // The && chain stops at the first failure, skipping the remaining calls. add1 takes its own
    // reference to each intermediate, and the final check confirms the key matches the leaf.
    bool ok = SSL_CTX_use_certificate(ctx, cert.leaf()) == 1 && SSL_CTX_use_PrivateKey(ctx, cert.key()) == 1;
    for (X509* c : cert.intermediates()) ok = ok && SSL_CTX_add1_chain_cert(ctx, c) == 1;
    ok = ok && SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) return fail(takeSslError("cannot use the certificate"), ErrorKind::Tls);
    return {};
  }

  // OpenSSL's certificate callback: runs during each handshake, on the
  // connection's thread, once the client's hello (with its SNI) is known.
  static int selectCertificate(SSL* ssl, void* arg) {
    const auto* cfg = static_cast<const ServerConfig*>(arg);
    auto* conn = static_cast<TlsConn*>(SSL_get_app_data(ssl));
    ClientHello hello;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) hello.serverName = name;
    auto cert = cfg->selector_(hello);
    // A successful result holding a null certificate counts as a failure too. Returning 0 aborts
    // the handshake, and the connection, when attached as app data, records why.
    if (!cert || !*cert) {
      if (conn != nullptr) {
        conn->noteHandshakeError(cert ? Error("tls: no certificate", ErrorKind::Tls) : cert.error());
      }
      return 0;
    }
    const Certificate& c = **cert;
    bool ok = SSL_use_certificate(ssl, c.leaf()) == 1 && SSL_use_PrivateKey(ssl, c.key()) == 1;
    // set1 replaces the chain, should the callback run twice in a handshake.
    STACK_OF(X509)* chain = sk_X509_new_null();
    // With no intermediates the chain is empty, which clears any chain set earlier.
    for (X509* x : c.intermediates()) ok = ok && chain != nullptr && sk_X509_push(chain, x) > 0;
    ok = ok && chain != nullptr && SSL_set1_chain(ssl, chain) == 1;
    sk_X509_free(chain);  // set1 took its own references
    return ok ? 1 : 0;
  }
};

Result<ServerConfigPtr> newServerConfig(CertificatePtr cert) {
  if (!cert) return fail("tls: no certificate", ErrorKind::Tls);
  return ServerConfigFactory::make(std::move(cert), nullptr);
}

Result<ServerConfigPtr> newSelectingServerConfig(CertificateSelector select) {
  if (!select) return fail("tls: no certificate selector", ErrorKind::Tls);
  return ServerConfigFactory::make(nullptr, std::move(select));
}

namespace {

class TlsListener final : public net::Listener {
 public:
  TlsListener(net::ListenerPtr plain, ServerConfigPtr cfg) : plain_(std::move(plain)), cfg_(std::move(cfg)) {}

  Result<net::ConnPtr> accept() override {
    auto c = plain_->accept();
    // Accept errors pass through unchanged. No handshake runs here; acceptHandshake performs it
    // later.
    if (!c) return c;
    clearSslErrors();
    SSL* ssl = SSL_new(cfg_->ctx());
    if (ssl == nullptr) return fail(takeSslError("cannot create a connection"), ErrorKind::Tls);
    // cfg_ is passed to each connection along with its SSL object.
    return net::ConnPtr(std::make_unique<TlsConn>(std::move(*c), ssl, TlsConn::Role::Server, cfg_));
  }
  void close() override { plain_->close(); }
  std::string addr() const override { return plain_->addr(); }
  int port() const override { return plain_->port(); }

 private:
  net::ListenerPtr plain_;
  ServerConfigPtr cfg_;
};

// The one client context: no verification (the outbound relay delivers to
// whatever the recipient's mail exchanger presents), TLS 1.2 at least.
SSL_CTX* clientContext() {
  // The context is built once on first call; if creation failed it stays null, and clientHandshake
  // checks for that.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c != nullptr) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
      SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    }
    return c;
  }();
  return ctx;
}

bool isIPAddress(const std::string& s) {
  // The buffer is sized for an IPv6 address, which also fits the smaller IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<net::ConnPtr> handshakeOn(net::ConnPtr& plain, SSL* ssl, TlsConn::Role role, ServerConfigPtr cfg,
                                 net::Deadline deadline) {
  // kKeepDeadlines leaves whatever deadline the plain connection already has.
  if (deadline != kKeepDeadlines) plain->setDeadline(deadline);
  auto conn = std::make_unique<TlsConn>(std::move(plain), ssl, role, std::move(cfg));
  if (auto st = conn->handshake(); !st) {
    // On failure the inner connection is moved back into the caller's plain pointer, so the caller
    // still owns it.
    plain = conn->releaseInner();
    return fail(std::move(st).error());
  }
  return net::ConnPtr(std::move(conn));
}

}  // namespace

net::ListenerPtr wrapListener(net::ListenerPtr plain, ServerConfigPtr cfg) {
  return std::make_unique<TlsListener>(std::move(plain), std::move(cfg));
}

Status acceptHandshake(net::Conn& conn, std::chrono::milliseconds timeout) {
  auto* tlsConn = dynamic_cast<TlsConn*>(&conn);
  // A connection that is not a TlsConn has nothing to negotiate and reports success.
  if (tlsConn == nullptr) return {};
  conn.setDeadline(net::after(timeout));
  Status st = tlsConn->handshake();
  // The deadline is cleared whether or not the handshake succeeded.
  conn.setDeadline(net::kNoDeadline);
  return st;
}

// The caller's plain is consumed only on success; on a failed handshake it is handed back through
// the reference.
Result<net::ConnPtr> serverHandshake(net::ConnPtr& plain, ServerConfigPtr cfg, net::Deadline deadline) {
  if (!plain) return fail("tls: no connection", ErrorKind::Tls);
  if (!cfg) return fail("tls: no configuration", ErrorKind::Tls);
  clearSslErrors();
  SSL* ssl = SSL_new(cfg->ctx());
  if (ssl == nullptr) return fail(takeSslError("cannot create a connection"), ErrorKind::Tls);
  return handshakeOn(plain, ssl, TlsConn::Role::Server, std::move(cfg), deadline);
}

Result<net::ConnPtr> clientHandshake(net::ConnPtr& plain, const std::string& serverName, net::Deadline deadline) {
  if (!plain) return fail("tls: no connection", ErrorKind::Tls);
  clearSslErrors();
  SSL_CTX* ctx = clientContext();
  SSL* ssl = ctx == nullptr ? nullptr : SSL_new(ctx);
  if (ssl == nullptr) return fail(takeSslError("cannot create a connection"), ErrorKind::Tls);
  // SNI is sent only for host names, never for empty names or IP literals.
  if (!serverName.empty() && !isIPAddress(serverName)) {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
  }
  return handshakeOn(plain, ssl, TlsConn::Role::Client, nullptr, deadline);
}

}  // namespace pw::tls
