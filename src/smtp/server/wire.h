// The connection as the SMTP engine uses it: buffered input and output under
// the listener's time-outs.
//
// Bounds: a command line by the caller's maximum; what is buffered by the
// reader's buffer. Every read that would wait first sends the replies
// waiting in the output buffer (so pipelined commands are answered together,
// and no reply is held back while the client waits for it), then sets the
// read deadline to now plus the read time-out, or to the read limit when
// that comes first. Every write sets the write deadline to now plus the
// write time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/buffered.h"
#include "net/conn.h"

namespace pw::smtp {

class Wire {
 public:
  Wire(net::Conn& conn, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout);

  // Carries on over `conn` (the TLS form of the connection after STARTTLS).
  // Drops what was buffered of the input: bytes that came in the clear
  // behind the STARTTLS line are never taken as commands. The output must
  // have been flushed.
  void upgrade(net::Conn& conn);

  // The next line, line ending included; a longer line than maxLen is skipped
  // to its end and fails with ErrorKind::TooLong.
  Result<std::string> readLine(std::size_t maxLen);

  // What is buffered of the input, reading from the connection when nothing
  // is (never empty on success). Consume what was used with consume().
  Result<std::string_view> input();
  // Drops the first n bytes of input() (n at most its size).
  void consume(std::size_t n);

  // Queues a reply; it leaves at the next flush or when the buffer fills.
  Status send(std::string_view data);
  Status flush();
  // A write failed (the client may not be reading): nothing more is sent.
  bool writeFailed() const { return writeFailed_; }

  // A point no read waits past (a message's overall deadline);
  // net::kNoDeadline lifts it.
  void setReadLimit(net::Deadline limit) { readLimit_ = limit; }

  net::Conn& conn() { return *conn_; }
  const net::Conn& conn() const { return *conn_; }

 private:
  void armRead();

  net::Conn* conn_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::milliseconds writeTimeout_;
  net::Deadline readLimit_ = net::kNoDeadline;
  net::BufferedReader in_;
  net::BufferedWriter out_;
  bool writeFailed_ = false;
};

}  // namespace pw::smtp
