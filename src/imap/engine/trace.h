// The protocol trace: every line a connection receives and sends, copied to
// standard output (not through the log or its filter), one output line per
// protocol line, prefixed with the connection's number and direction:
//
//   [IMAP#12] C: a1 LOGIN alice ***
//   [IMAP#12] S: a1 OK LOGIN completed
//
// Credentials never reach the trace: the engine hands received commands to
// it masked (maskCredentials) and masks AUTHENTICATE responses itself.
// Control characters from the client are shown as \xNN, so client bytes
// cannot drive the terminal or forge lines.
//
// Threads: a ConnTrace belongs to one connection (used by one thread at a
// time); TraceSink::write is called concurrently by all of them and writes
// each batch of whole lines at once, so lines never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pw::imap {

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Writes whole lines ("...\n"), atomically with respect to other calls.
  virtual void write(std::string_view lines) = 0;
};
using TraceSinkPtr = std::shared_ptr<TraceSink>;

// The process's standard output.
TraceSinkPtr stdoutTraceSink();

class ConnTrace {
 public:
  ConnTrace(TraceSinkPtr sink, uint64_t connId);

  // A complete received command or line (line ends included or not).
  void received(std::string_view bytes);
  // Bytes sent; whole lines reach the sink at flushSent().
  void sent(std::string_view bytes);
  void flushSent();
  // A line of the engine's own ("connection closed").
  void note(std::string_view text);

 private:
  void appendLines(std::string& out, std::string_view prefix, std::string_view bytes, std::string* partial);

  TraceSinkPtr sink_;
  std::string clientPrefix_;
  std::string serverPrefix_;
  std::string notePrefix_;
  std::string pending_;  // formatted sent lines not yet written
  std::string partial_;  // the sent line begun but not ended
};

// A received command as the trace shows it: LOGIN keeps its user name and
// masks the password, AUTHENTICATE masks an initial response. Other commands
// are returned as they are.
std::string maskCredentials(std::string_view frame);

}  // namespace pw::imap
