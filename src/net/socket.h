// TCP listeners, dialling, and the threads that serve connections.
//
// Addresses are "host:port" texts. When listening, an empty host means every
// local interface; when dialling, an empty host means this system (loopback).
// Errors read like "listen tcp4 :2525: bind: address already in use" or
// "dial tcp 127.0.0.1:1: connect: connection refused"; a dial that runs out of
// time fails with ErrorKind::Timeout and "... i/o timeout".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "net/conn.h"
#include "net/connection_limiter.h"

namespace pw::net {

// Listens on IPv4 only. "host:port"; an empty host is every IPv4 interface.
Result<ListenerPtr> listenTCP4(const std::string& addr);
// Listens on IPv4 and IPv6. An empty host (or "0.0.0.0", "::") is one
// dual-stack socket on every address (IPv4 only where the system lacks IPv6);
// any other host binds that one address.
Result<ListenerPtr> listenTCP(const std::string& addr);

// Connects to "host:port"; the host may be a name (resolved with the system
// resolver, which the time-out does not bound). The addresses found are tried
// in turn within `timeout` overall.
Result<ConnPtr> dial(const std::string& addr, std::chrono::milliseconds timeout);

// A move-only void() callable: lets a spawned thread own a ConnPtr.
class Task {
 public:
  Task() = default;
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Task> && std::is_invocable_v<F&>) Task(F&& f)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// The stack of every spawned thread: modest, so that thousands of idle
// connections stay cheap (larger under sanitizers, which need the room).
extern const std::size_t kThreadStackSize;

// Gives the pages of the calling thread's stack below its current frame
// (less a page of margin) back to the system, so that a thread about to wait
// long holds only the stack it uses now; they read as zeros when the stack
// grows into them again. Costs a system call: for waits, not for every read.
void releaseUnusedStack();

// Runs fn on a new detached thread named `name` (cut to 15 bytes). If the
// system refuses a thread, the failure is logged and fn is destroyed unrun
// (a connection it owns is then closed).
void spawn(const std::string& name, Task fn);

// Which connections an accept loop serves.
struct Admission {
  // Each connection first takes a slot here, held until its handler returns;
  // null: every connection is served.
  std::shared_ptr<ConnectionLimiter> limiter;
  // What a refused connection is told (the protocol's whole greeting line,
  // CR LF included) before it is closed. It is written on the accept loop's
  // thread without waiting for the client, and only in the clear: a TLS
  // connection is closed without it, so that no handshake ever runs there.
  std::string refusal;
};

// Accept loop: accepts for ever; each connection's handler runs on its own
// spawned thread. Accept errors are passed to onError (the caller logs) and
// the loop goes on; returns (success) when the listener is closed.
Status serve(Listener& ln, const std::function<void(ConnPtr)>& handle, const std::function<void(const Error&)>& onError,
             Admission admission = {});

}  // namespace pw::net
