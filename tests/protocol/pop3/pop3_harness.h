// A POP3 server on loopback listeners over a temporary data directory, a
// line client for it, and seeded mailboxes: the fixture of the POP3
// protocol tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/user_table.h"
#include "net/buffered.h"
#include "net/conn.h"
#include "pop3/pop3_server.h"
#include "store/registry.h"
#include "support/temp_dir.h"

namespace pw::test {

// Configured users: alice@example.com and bob@example.com.
inline constexpr std::string_view kAlice = "alice@example.com";
inline constexpr std::string_view kAlicePassword = "Al1ce-pw!x";
inline constexpr std::string_view kBob = "bob@example.com";
inline constexpr std::string_view kBobPassword = "b0b-pw";
// The POP3S port the replies name (nothing listens there).
inline constexpr int kNamedTLSPort = 2995;

class Pop3Harness {
 public:
  // alice and bob of example.com, carol of other.test.
  static auth::UserTable::Domains defaultUsers();

  // Builds the server over a registry in a temporary directory with `users`,
  // the POP3S port kNamedTLSPort and TLS when asked, and serves the plain
  // listener (and the implicit-TLS one with TLS) on loopback ports.
  // `adjust` may change the settings before the server is built.
  explicit Pop3Harness(bool withTLS = false, const auth::UserTable::Domains& users = defaultUsers(),
                       const std::function<void(pop3::POP3Settings&)>& adjust = {});
  ~Pop3Harness();  // closes the listeners and waits for the sessions to end

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  store::Registry& registry() { return *registry_; }
  pop3::POP3Server& server() { return *server_; }
  const TempDir& dir() const { return dir_; }

  store::MailboxPtr mailbox(std::string_view address) { return registry_->getOrCreateMailbox(std::string(address)); }
  // Waits until no session runs (after clients have closed or been closed).
  bool waitIdle() { return server_->waitForIdle(std::chrono::seconds(10)); }

 private:
  TempDir dir_;
  std::unique_ptr<store::Registry> registry_;
  std::shared_ptr<pop3::POP3Server> server_;
  net::ListenerPtr plain_;
  net::ListenerPtr tls_;
  std::thread plainThread_;
  std::thread tlsThread_;
  int port_ = 0;
  int tlsPort_ = 0;
};

// A message for a seeded mailbox. With `raw` the record carries raw bytes.
store::EmailPtr makeEmail(const std::string& subject, const std::string& body,
                          std::optional<std::string> raw = std::nullopt);
// Appends the messages to the user's mailbox and saves it; returns their IDs.
std::vector<std::string> seed(store::Mailbox& mb, std::string_view user, std::vector<store::EmailPtr> emails);

// A client of one connection. Every read waits at most 10 seconds.
class Pop3Client {
 public:
  explicit Pop3Client(int port);
  // Connects from the local address `from` (one of 127.0.0.0/8).
  Pop3Client(int port, const std::string& from);
  // Sends bytes as they are.
  void send(std::string_view raw);
  // Sends a command line ended by CR LF.
  void cmd(std::string_view line) { send(std::string(line) + "\r\n"); }
  // The next line without its CR LF; "<closed>" at the end of the stream,
  // "<error: ...>" on another failure.
  std::string line();
  // Lines up to and including the terminating "." (dot-unstuffing not done).
  std::vector<std::string> multiline();
  // True when the server has closed the connection (reads end of stream).
  bool closed();
  // Client TLS handshake on the connection (after STLS, or for POP3S).
  void startTLS();
  // Logs in as `user`; true on "+OK Password accepted".
  bool login(std::string_view user, std::string_view password);
  net::Conn& conn() { return *conn_; }

 private:
  net::ConnPtr conn_;
  std::unique_ptr<net::BufferedReader> reader_;
};

// Every log line written since the process started (the observer is set
// before any test runs).
std::vector<std::string> logLines();

}  // namespace pw::test
