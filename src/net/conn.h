// Byte streams with absolute deadlines: the one connection type every
// protocol service speaks over.
//
// A Conn is a plain TCP connection or a TLS connection over one. Reads and
// writes block (waiting in poll(), never spinning) until they make progress,
// fail, or pass the deadline set for their direction. Deadlines are absolute
// points on the steady clock; kNoDeadline waits for ever.
//
// Error kinds and texts, which callers classify on:
//   Timeout  "... i/o timeout"
//   Eof      "EOF"
//   Reset    "... connection reset by peer" (also "broken pipe" on write)
//   Closed   "... use of closed network connection"
//   Tls      the TLS layer's own description
//   Other    the system's description
//
// Thread safety: one thread reads and one thread writes at a time; close()
// may be called from any thread and wakes both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// "now plus d", the form in which the protocol rules set deadlines.
inline Deadline after(Clock::duration d) { return Clock::now() + d; }

// What a TLS connection negotiated (numbers as in the TLS registry, e.g. 0x0303).
struct TlsInfo {
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  std::string serverName;  // SNI the client sent, empty when none
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at most buf.size() bytes; returns how many (> 0), or an error
  // (ErrorKind::Eof at the end of the stream).
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Writes all of `data`, or fails.
  virtual Status write(std::string_view data) = 0;
  // Writes `head`, the first `length` bytes of the file open at `fileFd`
  // (from its start, whatever its position), and `tail`, as one stream:
  // straight from the file to the socket where the connection can (plain
  // TCP), under the write deadline. Returns false, having written nothing,
  // where it cannot (TLS): the caller reads the file and writes it. Fails,
  // with part of it written, when the file ends before `length` bytes.
  virtual Result<bool> writeWithFile(std::string_view /*head*/, int /*fileFd*/, uint64_t /*length*/,
                                     std::string_view /*tail*/) {
    return false;
  }

  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  // Switches TCP keep-alive on with the given probe period.
  virtual Status setKeepAlive(std::chrono::seconds period) = 0;

  // Closes the connection; later calls fail with ErrorKind::Closed.
  virtual void close() = 0;

  // The peer's address as "host:port" ("[::1]:port" for IPv6).
  virtual std::string remoteAddr() const = 0;
  virtual bool isTls() const = 0;
  // Set once a TLS connection has finished its handshake.
  virtual std::optional<TlsInfo> tlsInfo() const { return std::nullopt; }
  // The underlying socket, for poll(); -1 when closed.
  virtual int fd() const = 0;
  // True when a read would return bytes that the connection holds already
  // (decrypted, or read from the socket but not yet decrypted), so that
  // poll() on fd() would not show them.
  virtual bool hasBufferedInput() { return false; }
};

// What ended a wait in waitForInputOr.
enum class InputWait { Input, Woken, Timeout };
// Waits until `conn` has input (or an error: the next read reports it), the
// descriptor `wakeFd` (-1: none) is readable, or `deadline` passes. Input comes first
// when both are ready. A connection without a descriptor counts as having
// input.
InputWait waitForInputOr(Conn& conn, int wakeFd, Deadline deadline);

using ConnPtr = std::unique_ptr<Conn>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives. Errors are per accept; the listener
  // stays usable unless it was closed (ErrorKind::Closed).
  virtual Result<ConnPtr> accept() = 0;
  virtual void close() = 0;
  // The bound address as "host:port".
  virtual std::string addr() const = 0;
  virtual int port() const = 0;
};

using ListenerPtr = std::unique_ptr<Listener>;

}  // namespace pw::net
