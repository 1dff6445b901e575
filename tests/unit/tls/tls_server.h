// A TLS test server: accepts on an implicit-TLS listener, greets each client
// with "hello\r\n" (which runs the handshake), echoes lines, and records how
// each connection went.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"
#include "tls/context.h"

namespace pw::tls::testing {

class GreetServer {
 public:
  explicit GreetServer(ServerConfigPtr cfg, bool dualStack = false,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));
  ~GreetServer();

  int port() const { return port_; }
  // The outcome of the n-th connection (0-based), waiting up to 10 s for it:
  // "greet: <error>" when the greeting (the handshake) failed, otherwise
  // "end: <error that ended the session>", e.g. "end: EOF".
  std::string outcome(std::size_t n);
  // The TLS facts of the n-th connection, once its greeting went out.
  std::optional<net::TlsInfo> info(std::size_t n);

  // Shared with the connection threads, which may outlive the server.
  struct State {
    void record(std::size_t n, std::string outcome, std::optional<net::TlsInfo> info);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<std::string>> outcomes;
    std::vector<std::optional<net::TlsInfo>> infos;
    std::atomic<std::size_t> next{0};
  };

 private:
  net::ListenerPtr ln_;
  int port_ = 0;
  std::future<void> loop_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pw::tls::testing
