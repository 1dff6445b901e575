/*
 * Runs a test server on an ephemeral port, on loopback or all interfaces, with an async accept
 * loop. Each connection greets, echoes lines, then files an outcome string and TLS info under its
 * index in the shared State. Readers wait on State's condition variable for up to 10 s.
 * Destruction closes the listener, then waits for the loop task.
 */
#include "tls_server.h"

#include <stdexcept>

#include "net/buffered.h"

namespace pw::tls::testing {

GreetServer::GreetServer(ServerConfigPtr cfg, bool dualStack, std::chrono::milliseconds deadline) {
  auto plain = dualStack ? net::listenTCP(":0") : net::listenTCP4("127.0.0.1:0");
  if (!plain) throw std::runtime_error(plain.error().text());
  port_ = (*plain)->port();
  ln_ = wrapListener(std::move(*plain), std::move(cfg));
  loop_ = std::async(std::launch::async, [this, deadline] {
    auto state = state_;
    (void)net::serve(
        *ln_,
        [state, deadline](net::ConnPtr c) {
          // The atomic post-increment gives each handler a distinct 0-based index; the third
          // handler to start gets 2.
          std::size_t n = state->next++;
          c->setDeadline(net::after(deadline));
          if (auto st = c->write("hello\r\n"); !st) {
            state->record(n, "greet: " + st.error().text(), std::nullopt);
            return;
          }
          auto info = c->tlsInfo();
          net::BufferedReader r(c.get());
          for (;;) {
            auto line = r.readLine(1 << 20);
            if (!line) {
              state->record(n, "end: " + line.error().text(), info);
              break;
            }
            if (!c->write(*line)) {
              state->record(n, "end: write failed", info);
              break;
            }
          }
          c->close();
        },
        [](const Error&) {});
  });
}

GreetServer::~GreetServer() {
  ln_->close();
  loop_.wait();
}

void GreetServer::State::record(std::size_t n, std::string outcome, std::optional<net::TlsInfo> info) {
  std::lock_guard lock(mu);
  // Handlers can finish out of order: recording n=3 into empty vectors resizes both to 4, leaving
  // slots 0..2 empty.
  if (outcomes.size() <= n) {
    outcomes.resize(n + 1);
    infos.resize(n + 1);
  }
  outcomes[n] = std::move(outcome);
  infos[n] = std::move(info);
  // Waiters may want different indices, so all of them are woken.
  cv.notify_all();
}

std::string GreetServer::outcome(std::size_t n) {
  std::unique_lock lock(state_->mu);
  bool ok = state_->cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return state_->outcomes.size() > n && state_->outcomes[n].has_value(); });
  return ok ? *state_->outcomes[n] : "no outcome";
}

std::optional<net::TlsInfo> GreetServer::info(std::size_t n) {
  // Waiting first means infos[n] is read after it is recorded or after the timeout.
  outcome(n);
  std::lock_guard lock(state_->mu);
  return n < state_->infos.size() ? state_->infos[n] : std::nullopt;
}

}  // namespace pw::tls::testing
