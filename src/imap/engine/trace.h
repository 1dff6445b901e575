// The protocol trace: every line a connection receives and sends, copied to
// standard output (not through the log or its filter), one output line per
// protocol line, prefixed with the connection's number and direction:
//
//   [IMAP#12] C: a1 LOGIN ***
//   [IMAP#12] S: a1 OK LOGIN completed
//
// Credentials never reach the trace: the engine hands received commands to
// it masked (maskCredentials), and masks every line of an AUTHENTICATE
// exchange itself. Mail does not either: the data of a literal over
// kMaxTracedLiteral bytes, in either direction (a message body, APPEND's
// message), is shown as one placeholder line with its size. Control
// characters are shown as \xNN, so client bytes cannot drive the terminal or
// forge lines.
//
// Threads: a ConnTrace belongs to one connection (used by one thread at a
// time); TraceSink::write is called concurrently by all of them and writes
// each batch of whole lines at once, so lines never interleave.
#pragma once

#include <cstddef>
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

// The largest literal whose data the trace copies.
inline constexpr std::size_t kMaxTracedLiteral = 1024;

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
  // The next sent line that begins with `tag` and a space shows "***" in its
  // place: the reply to a line hidden as a whole, whose "tag" may be the
  // credentials a client sent.
  void hideTagOfNextReply(std::string tag) { hiddenTag_ = std::move(tag); }

 private:
  // Where one direction's bytes are: in a line, or in a literal's data.
  struct Stream {
    std::string partial;       // the line begun and not yet ended
    std::string tail;          // the last bytes of that line's protocol text
    uint64_t literalLeft = 0;  // bytes of literal data still to come
    bool literalHidden = false;
  };
  void append(std::string& out, std::string_view prefix, std::string_view bytes, Stream& st);
  // Splits `text` into lines (cut at kMaxTraceLine); true when it ended one.
  bool appendText(std::string& out, std::string_view prefix, std::string_view text, Stream& st);

  TraceSinkPtr sink_;
  std::string clientPrefix_;
  std::string serverPrefix_;
  std::string notePrefix_;
  std::string pending_;  // formatted sent lines not yet written
  Stream sent_;
  std::string hiddenTag_;
};

// A received command as the trace shows it. After a word LOGIN, AUTHENTICATE
// or AUTH anywhere in it (any letter case; words are runs of letters),
// everything is replaced by "***". Before login, a frame the engine could not
// parse as a command (`parsed` false) is "***" as a whole: it may be
// credentials sent in a form nobody can tell apart. Anything else is
// returned as it is.
std::string maskCredentials(std::string_view frame, bool parsed, bool beforeLogin);

}  // namespace pw::imap
