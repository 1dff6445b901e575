// Listeners of the POP3 service. Trusts: nothing from peers; bounds: each
// connection by its session's limits (pop3_limits.h).
#include "pop3/pop3_server.h"

#include <fmt/format.h>

#include "base/log.h"
#include "net/socket.h"
#include "pop3/pop3_limits.h"
#include "pop3/pop3_session.h"

namespace pw::pop3 {

namespace {

// The certificates' default configuration, else that of the first domain
// that has one, else null.
tls::ServerConfigPtr chooseTLSConfig(const tls::CertificateSet& certs) {
  // A default configuration wins over every per-domain one. With neither, the caller leaves
  // tlsConfig null, so useHTTPS stays false and no implicit-TLS listener starts.
  if (certs.defaultConfig) {
    LOG("POP3服务器: 使用默认TLS配置");
    return certs.defaultConfig;
  }
  // Entries with a null configuration are skipped, so the first domain in perDomain's iteration
  // order that has one is chosen.
  for (const auto& [domain, tlsCfg] : certs.perDomain) {
    if (!tlsCfg) continue;
    LOG("POP3服务器: 使用域名 {} 的TLS配置", domain);
    return tlsCfg;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<POP3Server> NewPOP3Server(const std::string& addr, const POP3Settings& settings,
                                          store::Registry* registry) {
  auto s = std::make_shared<POP3Server>();
  s->addr = addr;
  // A null registry falls back to the process-wide store::mailboxes() and a null user table to an
  // empty one, so the server's registry and users are never null.
  s->registry = registry ? registry : &store::mailboxes();
  s->users = settings.users ? settings.users : std::make_shared<const auth::UserTable>();
  s->tlsPort = settings.tlsPort;
  s->tlsHandshakeTimeout = settings.tlsHandshakeTimeout;
  s->limiter = settings.limiter;
  s->throttle = settings.throttle;
  s->allowInsecureAuth = settings.allowInsecureAuth;
  if (settings.certificates) s->tlsConfig = chooseTLSConfig(*settings.certificates);
  // useHTTPS is set exactly when a TLS configuration was chosen. It decides whether ListenAndServe
  // starts the implicit-TLS listener.
  s->useHTTPS = s->tlsConfig != nullptr;
  s->Domain = "localhost";
  return s;
}

Status POP3Server::ListenAndServe() {
  auto ln = net::listenTCP4(addr);
  if (!ln) return fail(std::move(ln).error());
  LOG("POP3 server listening on {} (standard protocol)", addr);
  // The implicit-TLS listener runs on its own thread and holds a shared reference to the server.
  // If it cannot open, it only logs, and the plain listener keeps serving. Its address is only the
  // port: tlsPort 995 gives ":995".
  if (useHTTPS) {
    std::string tlsAddr = fmt::format(":{}", tlsPort);
    LOG("Starting POP3 SSL server on {}", tlsAddr);
    net::spawn("pop3s-listen", [self = shared_from_this(), tlsAddr] { self->listenTLS(tlsAddr); });
  }
  // Blocks until serving the plain listener fails or the listener is closed. The listener is
  // closed afterwards either way, and the serve result is returned.
  Status st = servePlain(**ln);
  (*ln)->close();
  return st;
}

void POP3Server::listenTLS(const std::string& tlsAddr) {
  if (!tlsConfig) {
    LOG("无法启动POP3 SSL服务器：未找到TLS配置");
    return;
  }
  auto plain = net::listenTCP4(tlsAddr);
  if (!plain) {
    LOG("Error creating TLS listener on {}: {}", tlsAddr, plain.error());
    return;
  }
  // The plain listener is moved into the wrapper, so only the wrapped listener is served and
  // closed afterwards.
  net::ListenerPtr ln = tls::wrapListener(std::move(*plain), tlsConfig);
  LOG("POP3 SSL server listening on {}", tlsAddr);
  (void)serveImplicitTLS(*ln);
  ln->close();
}

namespace {

constexpr std::string_view kTooManyConnections = "-ERR Too many connections, try again later\r\n";

// Runs one session to its end on the calling (connection) thread.
void runSession(std::shared_ptr<POP3Server> server, net::ConnPtr conn, bool isSSL) {
  // The count rises before the session is built and falls only after its scope ends. So
  // waitForIdle sees zero only once every session object has been destroyed.
  server->sessionStarted();
  {
    POP3Session session(server, std::move(conn), isSSL);
    session.handle();
  }
  server->sessionEnded();
}

}  // namespace

Status POP3Server::servePlain(net::Listener& ln) {
  auto self = shared_from_this();
  // The limiter's refusal here is the "-ERR" line. serveImplicitTLS passes an empty refusal, so
  // connections over the limit are closed without a word.
  return net::serve(
      ln,
      [self](net::ConnPtr conn) {
        LOG("New POP3 connection from {}", conn->remoteAddr());
        runSession(self, std::move(conn), false);
      },
      [](const Error& e) { LOG("Error accepting connection: {}", e); },
      {.limiter = limiter, .refusal = std::string(kTooManyConnections)});
}

Status POP3Server::serveImplicitTLS(net::Listener& ln) {
  auto self = shared_from_this();
  return net::serve(
      ln,
      [self](net::ConnPtr conn) {
        LOG("New POP3 SSL connection from {}", conn->remoteAddr());
        // A keep-alive failure is only logged; the connection is still served.
        if (auto st = conn->setKeepAlive(kKeepAlivePeriod); !st) {
          LOG("Error enabling keep-alive for {}: {}", conn->remoteAddr(), st.error());
        }
        // No session for a client that does not complete the handshake in time.
        if (auto st = tls::acceptHandshake(*conn, self->tlsHandshakeTimeout); !st) {
          // End of stream during the handshake is not logged. Any handshake failure closes the
          // connection before runSession, so the active-session count never sees it.
          if (!st.error().isEof()) LOG("TLS handshake failed for {}: {}", conn->remoteAddr(), st.error());
          conn->close();
          return;
        }
        runSession(self, std::move(conn), true);
      },
      [](const Error& e) { LOG("Error accepting TLS connection: {}", e); }, {.limiter = limiter, .refusal = {}});
}

void POP3Server::sessionStarted() { active_.fetch_add(1); }

void POP3Server::sessionEnded() {
  {
    // The decrement is made under idleMu_, so a waiter cannot test the predicate between the
    // decrement and the notify and then sleep past the notify.
    std::lock_guard lock(idleMu_);
    active_.fetch_sub(1);
  }
  idleCv_.notify_all();
}

bool POP3Server::waitForIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(idleMu_);
  // True as soon as no session runs, at once if none runs at the call. False when `limit` elapses
  // with sessions still active.
  return idleCv_.wait_for(lock, limit, [this] { return active_.load() == 0; });
}

}  // namespace pw::pop3
