// The DataReader that Session::Data reads one message through.
//
// Trusts nothing of the client: the message is bounded by the listener's size
// limit (after that, reads fail with kMessageTooBig and the rest is only
// thrown away); each wait for data is bounded by the read time-out and by
// the wire's read limit (the message's overall deadline). What it
// hands out and how it ends is the contract of DataReader (session_interface.h).
#pragma once

#include <cstdint>
#include <optional>

#include "smtp/server/dot_stuffing.h"
#include "smtp/server/session_interface.h"
#include "smtp/server/wire.h"

namespace pw::smtp {

class MessageReader final : public DataReader {
 public:
  // maxBytes 0: no limit.
  MessageReader(Wire& wire, int64_t maxBytes);

  Result<std::size_t> read(std::span<char> buf) override;

  // Reads and throws away the rest of the message up to its terminating line
  // (no size limit applies). Succeeds when the terminator was reached, else
  // gives the connection's error.
  Status drain();

  // The message passed the size limit.
  bool tooBig() const { return tooBig_; }
  // The bytes of the message handed out so far.
  int64_t size() const { return size_; }

 private:
  // Decodes from the wire into out[0..cap): how many bytes it wrote. Stops at
  // the end of the data or a connection error (which it records).
  std::size_t decode(char* out, std::size_t cap);

  Wire& wire_;
  int64_t maxBytes_;
  DotUnstuffer decoder_;
  int64_t size_ = 0;
  bool tooBig_ = false;
  std::optional<Error> connError_;  // the connection failed before the end
};

}  // namespace pw::smtp
