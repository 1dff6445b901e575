/*
 * Builds the SessionConfig that all sessions of one server share from ServerOptions, opens a TCP
 * listener (wrapped for implicit TLS when asked), and serves each accepted connection with a
 * Session through net::serve. listen() must succeed before serve(). Accepted connections get TCP
 * keep-alive, and the limiter's refusals are answered with an untagged BYE. STARTTLS is set up
 * only when a TLS configuration is given without implicit TLS; serveConn runs a session on a
 * connection the caller supplies.
 */
#include "imap/engine/listener.h"

#include <fmt/format.h>

#include <atomic>

#include "base/log.h"
#include "net/socket.h"

namespace pw::imap {
namespace {

// Numbers connections across all listeners, for the trace.
std::atomic<uint64_t> nextConnId{1};

// Dead peers are noticed before the idle time-outs would end their sessions.
constexpr std::chrono::seconds kKeepAlive{180};

// Sent as the whole reply to a connection the limiter turns away, before any session exists.
constexpr std::string_view kTooManyConnections = "* BYE [UNAVAILABLE] Too many connections, try again later\r\n";

// Runs a connection's session; an implicit-TLS connection first completes
// its handshake, or ends without a session.
void runSession(const std::shared_ptr<const SessionConfig>& config, net::ConnPtr conn) {
  // A failed handshake closes the connection without a session; a peer that just hung up (EOF) is
  // not logged.
  if (auto st = tls::acceptHandshake(*conn, config->timeouts.tlsHandshake); !st) {
    if (!st.error().isEof()) LOG("[IMAP] TLS handshake failed: {}", st.error().text());
    conn->close();
    return;
  }
  // The id comes from the counter shared by all listeners.
  auto session = std::make_unique<Session>(config, std::move(conn), nextConnId++);
  session->run();
}

}  // namespace

Server::Server(BackendPtr backend, ServerOptions options)
    : config_(std::make_shared<SessionConfig>()), options_(std::move(options)) {
  config_->backend = std::move(backend);
  config_->idlePoll = options_.idlePoll;
  config_->serverName = options_.serverName;
  config_->spoolDir = options_.spoolDir;
  // Without a budget of its own the server draws on LiteralBudget::shared().
  config_->literalBudget = options_.literalBudget ? options_.literalBudget : LiteralBudget::shared();
  config_->timeouts = options_.timeouts;
  config_->allowInsecureAuth = options_.allowInsecureAuth;
  // Tracing asked for without a sink writes to stdout.
  if (options_.trace) config_->trace = options_.traceSink ? options_.traceSink : stdoutTraceSink();
  // Implicit-TLS connections are TLS from the start, so startTls stays empty and STARTTLS is
  // neither offered nor accepted.
  if (options_.tls && !options_.implicitTls) {
    tls::ServerConfigPtr cfg = options_.tls;
    config_->startTls = [cfg](net::ConnPtr& plain, net::Deadline deadline) {
      return tls::serverHandshake(plain, cfg, deadline);
    };
  }
}

Server::~Server() = default;

Status Server::listen(const std::string& addr) {
  // Implicit TLS needs a TLS configuration; the check is made here, before any socket is opened.
  if (options_.implicitTls && !options_.tls) return fail("implicit TLS without a TLS configuration");
  auto ln = net::listenTCP(addr);
  if (!ln) return fail(ln.error());
  listener_ = options_.implicitTls ? tls::wrapListener(std::move(*ln), options_.tls) : std::move(*ln);
  return {};
}

Status Server::serve() {
  if (!listener_) return fail("IMAP server is not listening");
  // The handler captures its own reference to the config, which keeps it alive for every session
  // it starts.
  std::shared_ptr<const SessionConfig> config = config_;
  return net::serve(
      *listener_,
      [config](net::ConnPtr conn) {
        (void)conn->setKeepAlive(kKeepAlive);
        runSession(config, std::move(conn));
      },
      [](const Error& e) { LOG("[IMAP] accept error: {}", e.text()); },
      {.limiter = options_.limiter, .refusal = std::string(kTooManyConnections)});
}

void Server::serveConn(net::ConnPtr conn) { runSession(config_, std::move(conn)); }

void Server::close() {
  if (listener_) listener_->close();
}

std::string Server::addr() const { return listener_ ? listener_->addr() : std::string(); }

int Server::port() const { return listener_ ? listener_->port() : 0; }

}  // namespace pw::imap
