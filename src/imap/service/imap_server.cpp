/*
 * Runs the IMAP service's listeners: one protocol engine for the plain address and, when a TLS
 * configuration was taken, a second for implicit TLS, each with its own IMAPBackend over the same
 * registry, users and throttle. ListenAndServe spawns a task per listener and waits on changed_
 * until stop(). Under mu_, the tasks record that they listen and their bound ports, which waitPort
 * reads. They check stopped_ before and after listening, so a stop during start-up still closes
 * them.
 */
#include "imap/service/imap_server.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "imap/service/imap_backend.h"
#include "net/socket.h"

namespace pw::imap {
namespace {

void endProcess(int status) {
  // _Exit skips the flushing of standard streams, so buffered log lines are flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

IMAPServer::IMAPServer(const IMAPSettings& settings, IMAPServerDeps deps)
    : users_(settings.users),
      throttle_(settings.throttle),
      deps_(std::move(deps)),
      timeouts_(settings.timeouts),
      limiter_(settings.limiter) {
  // Defaults are filled in so later code calls both without null checks.
  if (!deps_.registry) deps_.registry = &store::mailboxes();
  if (!deps_.exitProcess) deps_.exitProcess = endProcess;
}

std::shared_ptr<IMAPServer> NewIMAPServer(const std::string& addr, const IMAPSettings& settings, IMAPServerDeps deps) {
  auto s = std::make_shared<IMAPServer>(settings, deps);
  s->addr = addr;
  s->tlsPort = settings.tlsPort;
  if (settings.certificates && !settings.certificates->perDomain.empty()) {
    // Each per-domain configuration holds its own domain's certificate only:
    // IMAPS presents that one to every client.
    s->tlsConfig = settings.certificates->perDomain.begin()->second;
    s->useHTTPS = s->tlsConfig != nullptr;
  }
  ServerOptions options;
  options.tls = s->tlsConfig;  // STARTTLS, with the certificate IMAPS presents
  options.trace = settings.trace;
  options.traceSink = deps.traceSink;
  options.allowInsecureAuth = settings.allowInsecureAuth;
  options.idlePoll = deps.idlePoll;
  // A null registry resolves the same way the constructor resolves it.
  options.spoolDir = (deps.registry ? deps.registry : &store::mailboxes())->dataDir();
  options.timeouts = settings.timeouts;
  options.limiter = settings.limiter;
  s->server = std::make_unique<Server>(std::make_shared<IMAPBackend>(settings.users, deps.registry, settings.throttle),
                                       options);
  if (s->tlsConfig && s->useHTTPS) {
    LOG("SSL/TLS support enabled for IMAP server (仅限IMAPS专用端口)");
  } else {
    LOG("IMAP server will run without SSL/TLS support (已完全禁用TLS)");
  }
  return s;
}

Status IMAPServer::ListenAndServe() {
  // The shared pointer keeps the server alive while the spawned tasks run; it needs ownership by a
  // shared_ptr, as NewIMAPServer gives.
  auto self = shared_from_this();
  net::spawn("imap", [self] { self->runPlain(); });
  if (useHTTPS) {
    const std::string tlsAddr = fmt::format(":{}", tlsPort);
    // Trace and insecure-login settings are not set here, so the IMAPS engine keeps ServerOptions'
    // defaults for them.
    ServerOptions options;
    options.tls = tlsConfig;
    options.implicitTls = true;
    options.idlePoll = deps_.idlePoll;
    options.spoolDir = deps_.registry->dataDir();
    options.timeouts = timeouts_;
    options.limiter = limiter_;
    {
      // Assigned under mu_ because stop() reads tlsServer_ from another thread.
      std::lock_guard lock(mu_);
      tlsServer_ = std::make_unique<Server>(std::make_shared<IMAPBackend>(users_, deps_.registry, throttle_), options);
    }
    LOG("Starting IMAPS server on {} (SSL)", tlsAddr);
    net::spawn("imaps", [self, tlsAddr] { self->runTls(tlsAddr); });
  }
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return stopped_; });
  return {};
}

void IMAPServer::runPlain() {
  LOG("Starting IMAP server on {} (standard protocol)", addr);
  if (server->tracing()) LOG("[IMAP服务器] 调试模式已启用，将显示IMAP协议详细通信");
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (auto st = server->listen(addr); !st) {
    LOG("IMAP server error: {}", st.error());
    deps_.exitProcess(1);
    return;
  }
  {
    std::lock_guard lock(mu_);
    plainListening_ = true;
    plainPort_ = server->port();
    changed_.notify_all();
    // A stop() that ran between listen and here saw plainListening_ false and closed nothing, so
    // the close is done here.
    if (stopped_) server->close();
  }
  if (auto st = server->serve(); !st) {
    LOG("IMAP server error: {}", st.error());
    deps_.exitProcess(1);
    return;
  }
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
  }
  // Serving that ended with stopped_ set was closed by stop(): a normal end.
  if (!stopped) {
    // Serving ended without stop(): the service is gone for good.
    LOG("IMAP server error: {}", "listener closed");
    deps_.exitProcess(1);
  }
}

void IMAPServer::runTls(std::string tlsAddr) {
  Server* listener = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    listener = tlsServer_.get();
  }
  if (auto st = listener->listen(tlsAddr); !st) {
    LOG("Error creating IMAPS listener: {}", st.error());
    // Unlike the plain listener this does not end the process; tlsPort_ stays 0, so waitTlsPort
    // gives 0 after its limit.
    return;
  }
  {
    std::lock_guard lock(mu_);
    tlsListening_ = true;
    tlsPort_ = listener->port();
    changed_.notify_all();
    if (stopped_) listener->close();
  }
  const Status served = listener->serve();
  listener->close();
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
  }
  if (!served || !stopped) {
    // A serve that returned success without stop() is reported as a closed listener.
    LOG("IMAPS server error: {}", served ? Error("listener closed") : served.error());
    deps_.exitProcess(1);
  }
}

void IMAPServer::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (plainListening_) server->close();
  if (tlsListening_ && tlsServer_) tlsServer_->close();
  changed_.notify_all();
}

int IMAPServer::waitPort(const int& port, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The port is a reference to the member, so the predicate rereads it under mu_ on each wake; the
  // result is 0 after the limit or after a stop before listening.
  changed_.wait_for(lock, limit, [&] { return port != 0 || stopped_; });
  return port;
}

int IMAPServer::waitPlainPort(std::chrono::milliseconds limit) { return waitPort(plainPort_, limit); }

int IMAPServer::waitTlsPort(std::chrono::milliseconds limit) { return waitPort(tlsPort_, limit); }

}  // namespace pw::imap
