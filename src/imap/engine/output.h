// The connection's outgoing side: a buffer in front of the Conn that copies
// what it sends to the protocol trace when there is one.
//
// Small writes collect in the buffer and go out once it holds
// kOutputBufferSize or at flush(); a bulk value of at least that size goes
// straight to the connection after the buffer, so a large body is never
// copied on its way. The buffer starts small (kOutputIdleBuffer) and grows
// with a large response; trim() gives the memory back between commands.
// Every write to the Conn runs under a write deadline (kWriteTimeout), so a
// client that stops reading cannot hold a thread for ever. The first failure
// sticks: later writes do nothing and report it.
//
// Used by one thread at a time (the connection's, or the FETCH writer's while
// the connection's thread waits for it).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace pw::imap {

class ConnTrace;

class Output {
 public:
  Output(net::Conn* conn, ConnTrace* trace);

  // Points at another connection (after STARTTLS); the buffer must be empty.
  void setConn(net::Conn* conn) { conn_ = conn; }

  // Appends to the buffer, writing it out once it holds kOutputBufferSize.
  Status write(std::string_view data);
  // For large values: after the buffer, straight to the connection.
  Status writeBulk(std::string_view data);
  // The buffer, for formatters that append in place; call commit() after.
  std::string& buffer() { return buf_; }
  Status commit();
  Status flush();
  // Called with the buffer flushed, before waiting for the client: a buffer
  // grown past kOutputIdleBuffer is given back, so an idle connection holds
  // a small one.
  void trim();

  const Status& status() const { return status_; }

 private:
  Status send(std::string_view data);

  net::Conn* conn_;
  ConnTrace* trace_;
  std::string buf_;
  Status status_;
};

}  // namespace pw::imap
