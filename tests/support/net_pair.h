// Connected loopback TCP pairs and scripted fake connections for tests.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <variant>

#include "base/error.h"
#include "net/conn.h"

namespace pw::test {

// Two ends of one loopback TCP connection (127.0.0.1).
struct ConnPair {
  net::ConnPtr client;  // the dialling end
  net::ConnPtr server;  // the accepted end
};
ConnPair tcpPair();

// Connects to 127.0.0.1:port from the local address `from` (any address of
// 127.0.0.0/8 is this machine's, so tests can play several clients).
Result<net::ConnPtr> dialFrom(const std::string& from, int port);

// Everything the peer sends until it closes, then "<EOF>" (or "<reset>");
// "<i/o timeout>"-like error text when `wait` passes first.
std::string readToEnd(net::Conn& conn, std::chrono::milliseconds wait = std::chrono::seconds(10));

// A Conn that reads from a script of chunks and errors, and records what is
// written. After the script ends reads fail with Eof. Writes fail (with
// `writeError`) once `failWritesAfter` writes have succeeded.
class ScriptedConn final : public net::Conn {
 public:
  using Step = std::variant<std::string, Error>;
  explicit ScriptedConn(std::deque<Step> script = {}) : script_(std::move(script)) {}

  void push(Step s);
  std::string written() const;
  int failWritesAfter = -1;  // -1: never
  Error writeError = Error("write tcp fake: broken pipe", ErrorKind::Reset);

  Result<std::size_t> read(std::span<char> buf) override;
  Status write(std::string_view data) override;
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  Status setKeepAlive(std::chrono::seconds) override { return {}; }
  void close() override { closed_ = true; }
  std::string remoteAddr() const override { return "192.0.2.1:4321"; }
  bool isTls() const override { return false; }
  int fd() const override { return -1; }

 private:
  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::string written_;
  int writes_ = 0;
  bool closed_ = false;
};

}  // namespace pw::test
