// The IMAP command parser: bytes in; need-more, a command, or an error out.
//
// No I/O: the connection feeds whatever it read and then calls next() until
// it answers NeedMore. The parser frames commands (lines and the literals
// they announce, `{n}` synchronizing and `{n+}` non-synchronizing), tells the
// connection when to send the "+ " continuation, and parses a complete frame
// into a Command (grammar.h).
//
// Trusts nothing it is fed; bounds: one line (kMaxLineLength), one literal
// and one whole command (smaller before login, see Limits), literals per
// command. After an error it resynchronises at the next line end and never
// takes literal data for commands: a refused synchronizing literal is never
// sent by the client, and an over-long non-synchronizing one ends the session
// (Fatal). Memory held: one command within its limits plus one fed chunk.
//
// Not thread-safe; one per connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "imap/protocol/command.h"
#include "imap/protocol/imap_limits.h"

namespace pw::imap {

class Parser {
 public:
  struct Limits {
    std::size_t maxLine = kMaxLineLength;
    std::size_t maxLiteral = kMaxLiteralBeforeLogin;
    std::size_t maxCommand = kMaxCommandBeforeLogin;
  };
  static Limits beforeLogin() { return Limits{}; }
  static Limits afterLogin() {
    return Limits{kMaxLineLength, kMaxLiteralAfterLogin, kMaxCommandAfterLogin};
  }

  enum class Kind {
    NeedMore,  // feed more bytes
    Command,   // command() holds a parsed command
    Continue,  // a synchronizing literal is announced: send "+ ..." and go on
    Bad,       // syntax or framing error: answer BAD (tag may be empty: untagged)
    TooBig,    // a synchronizing literal over the limit: refuse it, no "+"
    Fatal,     // a non-synchronizing literal over the limit: BYE and close
  };
  struct Event {
    Kind kind = Kind::NeedMore;
    std::string tag;   // Bad, TooBig: the tag when one could be read
    std::string text;  // Bad, TooBig, Fatal: what went wrong
  };

  explicit Parser(Limits limits = beforeLogin()) : limits_(limits) {}

  // Takes effect for the next command framed.
  void setLimits(const Limits& limits) { limits_ = limits; }

  void feed(std::string_view bytes);
  Event next();
  // The command of the last Command event.
  Command& command() { return command_; }
  // The bytes of the command (or failed command) of the last event, for the
  // protocol trace; valid until the next call of next() or nextLine().
  std::string_view frame() const { return lastFrame_; }

  // A raw line (AUTHENTICATE responses, DONE after IDLE), without its line
  // end. Only between commands.
  enum class LineKind { NeedMore, Line, TooLong };
  LineKind nextLine(std::string& out);

  // Drops every byte fed and not yet framed (after STARTTLS).
  void discardBuffered();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  enum class State { Line, Literal, Skip };
  Event finishFrame();
  Event error(Kind kind, std::string text);
  void compact();

  Limits limits_;
  std::string buf_;       // fed, not yet taken
  std::size_t pos_ = 0;   // first byte of buf_ not taken
  std::string frame_;     // the command being assembled
  std::string lastFrame_;
  std::size_t lineStart_ = 0;  // where the current line begins in frame_
  std::size_t literalLeft_ = 0;
  std::size_t literals_ = 0;
  State state_ = State::Line;
  bool rawSkip_ = false;       // the skipped line was a raw line
  std::string skipTag_;
  std::string skipText_;
  Command command_;
};

// The tag at the start of `frame`, when it has a valid one followed by a space
// or a line end; else empty.
std::string leadingTag(std::string_view frame);

}  // namespace pw::imap
