// Buffered reading and writing over a Conn.
//
// BufferedReader holds at most its buffer size (4096 bytes by default) plus
// what one bounded line read asks for; a line longer than its bound fails with
// ErrorKind::TooLong after the rest of the line has been skipped, so the
// stream stays in step with the peer's commands and memory never grows with
// what a client sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace pw::net {

class BufferedReader {
 public:
  explicit BufferedReader(Conn* conn, std::size_t bufferSize = 4096);

  // Reads up to and including the next '\n' (kept in the result). A line of
  // more than maxLen bytes (the '\n' included) is consumed up to its '\n' and
  // fails with ErrorKind::TooLong. At the end of the stream: Eof, also when an
  // unterminated partial line came before it.
  Result<std::string> readLine(std::size_t maxLen);

  // The next byte without consuming it; reads from the connection when the
  // buffer is empty.
  Result<char> peekByte();

  // Reads exactly n bytes (for literals and the like).
  Result<std::string> readExact(std::size_t n);

  // Reads whatever is available: first the buffer, else one read of the
  // connection. Returns at most max bytes (> 0) or an error.
  Result<std::size_t> readSome(char* out, std::size_t max);

  // Bytes received but not yet consumed.
  std::size_t buffered() const { return end_ - begin_; }
  std::string_view bufferedView() const;
  // Drops every buffered byte: called after a switch to TLS so that plaintext
  // sent before the handshake is never taken as a command.
  void discardBuffered();
  // Points the reader at another connection (after a TLS upgrade); drops
  // every buffered byte as discardBuffered() does.
  void reset(Conn* conn);

 private:
  Status fill();

  Conn* conn_;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(Conn* conn, std::size_t bufferSize = 4096);

  // Appends to the buffer, writing it out whenever it fills.
  Status write(std::string_view data);
  // Writes out what is buffered. After a failed write the buffer is dropped
  // (part of it may have gone out; the stream is broken).
  Status flush();
  std::size_t buffered() const { return buf_.size(); }
  // Points the writer at another connection; drops unwritten bytes.
  void reset(Conn* conn);

 private:
  Conn* conn_;
  std::size_t capacity_;
  std::string buf_;
};

}  // namespace pw::net
