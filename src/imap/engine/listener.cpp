#include "imap/engine/listener.h"

#include <fmt/format.h>

#include <atomic>

#include "base/log.h"
#include "net/socket.h"

namespace pw::imap {
namespace {

// Numbers connections across all listeners, for the trace.
std::atomic<uint64_t> nextConnId{1};

// Dead peers are noticed even though idle clients are never timed out.
constexpr std::chrono::seconds kKeepAlive{180};

}  // namespace

Server::Server(BackendPtr backend, ServerOptions options)
    : config_(std::make_shared<SessionConfig>()), options_(std::move(options)) {
  config_->backend = std::move(backend);
  config_->idlePoll = options_.idlePoll;
  config_->serverName = options_.serverName;
  config_->spoolDir = options_.spoolDir;
  config_->literalBudget = options_.literalBudget ? options_.literalBudget : LiteralBudget::shared();
  if (options_.trace) config_->trace = options_.traceSink ? options_.traceSink : stdoutTraceSink();
  if (options_.tls && !options_.implicitTls) {
    tls::ServerConfigPtr cfg = options_.tls;
    config_->startTls = [cfg](net::ConnPtr& plain, net::Deadline deadline) {
      return tls::serverHandshake(plain, cfg, deadline);
    };
  }
}

Server::~Server() = default;

Status Server::listen(const std::string& addr) {
  if (options_.implicitTls && !options_.tls) return fail("implicit TLS without a TLS configuration");
  auto ln = net::listenTCP(addr);
  if (!ln) return fail(ln.error());
  listener_ = options_.implicitTls ? tls::wrapListener(std::move(*ln), options_.tls) : std::move(*ln);
  return {};
}

Status Server::serve() {
  if (!listener_) return fail("IMAP server is not listening");
  std::shared_ptr<const SessionConfig> config = config_;
  return net::serve(
      *listener_,
      [config](net::ConnPtr conn) {
        (void)conn->setKeepAlive(kKeepAlive);
        auto session = std::make_unique<Session>(config, std::move(conn), nextConnId++);
        session->run();
      },
      [](const Error& e) { LOG("[IMAP] accept error: {}", e.text()); });
}

void Server::serveConn(net::ConnPtr conn) {
  auto session = std::make_unique<Session>(config_, std::move(conn), nextConnId++);
  session->run();
}

void Server::close() {
  if (listener_) listener_->close();
}

std::string Server::addr() const { return listener_ ? listener_->addr() : std::string(); }

int Server::port() const { return listener_ ? listener_->port() : 0; }

}  // namespace pw::imap
