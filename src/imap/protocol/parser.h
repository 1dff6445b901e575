// The IMAP command parser: bytes in; need-more, a command, or an error out.
//
// No I/O: the connection feeds whatever it read and then calls next() until
// it answers NeedMore. The parser frames commands (lines and the literals
// they announce, `{n}` synchronizing and `{n+}` non-synchronizing), asks the
// connection about every literal before it takes one, and parses a complete
// frame into a Command (grammar.h).
//
// Literals: each announced literal within the limits is reported (Kind::
// Literal) before any of its bytes are taken, and the connection answers
// with one of
//   acceptLiteral()       keep it in the frame (the connection sends "+ "
//                         for a synchronizing one);
//   acceptLiteral(spool)  hand its bytes to `spool` as they arrive, keeping
//                         none (APPEND's message only, literal.h);
//   refuseLiteral(text)   refuse the command: the connection answers NO with
//                         `text` on the Refused event. A synchronizing
//                         literal is refused at once (its bytes will not come);
//                         a non-synchronizing one is read and dropped, with the
//                         rest of its command, and Refused comes at its end.
//
// Trusts nothing it is fed; bounds: one line (kMaxLineLength), one literal
// kept in the frame and the frame (smaller before login, see Limits),
// APPEND's message, literals per command. After an error it resynchronises
// at the end of the command and never takes literal data for commands: a
// refused synchronizing literal is never sent by the client, the data of a
// non-synchronizing one is dropped, and one over the limit ends the session
// (Fatal). Memory held: the frame within its limits plus one fed chunk;
// a dropped command holds nothing more than it held when it was refused.
//
// Not thread-safe; one per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/protocol/command.h"
#include "imap/protocol/imap_limits.h"
#include "imap/protocol/literal.h"

namespace pw::imap {

class Parser {
 public:
  struct Limits {
    std::size_t maxLine = kMaxLineLength;
    std::size_t maxLiteral = kMaxLiteralBeforeLogin;  // one literal kept in the frame
    std::size_t maxCommand = kMaxCommandBeforeLogin;  // the frame
    std::size_t maxMessage = kMaxLiteralBeforeLogin;  // APPEND's message, kept or spooled
  };
  static Limits beforeLogin() { return Limits{}; }
  static Limits afterLogin() {
    return Limits{kMaxLineLength, kMaxLiteralAfterLogin, kMaxCommandAfterLogin, kMaxMessageLiteral};
  }

  enum class Kind {
    NeedMore,  // feed more bytes
    Command,   // command() holds a parsed command
    Literal,   // a literal is announced (Event::literal): answer it, then go on
    Refused,   // the command whose literal was refused has gone by: answer NO
    Bad,       // syntax or framing error: answer BAD (tag may be empty: untagged)
    TooBig,    // a synchronizing literal over the limit: refuse it, no "+"
    Fatal,     // a non-synchronizing literal over the limit: BYE and close
  };
  struct LiteralInfo {
    uint64_t size = 0;
    bool nonSync = false;        // `{n+}`: its bytes follow at once
    bool appendMessage = false;  // the message of an APPEND (may be spooled)
    std::string mailbox;         // appendMessage: the APPEND's target (INBOX canonical)
    bool fitsInFrame = true;     // within the limits of a literal kept in the frame
  };
  struct Event {
    Kind kind = Kind::NeedMore;
    std::string tag;      // Refused, Bad, TooBig: the tag when one could be read; Literal: same
    std::string text;     // Refused, Bad, TooBig, Fatal: what went wrong
    LiteralInfo literal;  // Literal
  };

  explicit Parser(Limits limits = beforeLogin()) : limits_(limits) {}

  // Takes effect for the next command framed.
  void setLimits(const Limits& limits) { limits_ = limits; }

  void feed(std::string_view bytes);
  Event next();

  // The answers to a Literal event; exactly one of them before next() (which
  // refuses a literal left unanswered, "Literal refused"). The accepts are
  // true when the literal is taken (send "+" for a synchronizing one); they
  // refuse it instead ("[TOOBIG] Literal too big") when acceptLiteral() is
  // given one that does not fit in the frame, or acceptLiteral(spool) one
  // that is not APPEND's message. A spool whose append fails refuses the
  // command with the error's text; the rest of it is dropped.
  bool acceptLiteral();
  bool acceptLiteral(LiteralSpoolPtr spool);
  void refuseLiteral(std::string text);

  // The command of the last Command event.
  Command& command() { return command_; }
  // The bytes of the command (or failed command) of the last event, for the
  // protocol trace, without the bytes of spooled or dropped literals; valid
  // until the next call of next() or nextLine().
  std::string_view frame() const { return lastFrame_; }
  // Bytes held for the command being read (its frame so far).
  std::size_t held() const { return frame_.size(); }

  // A raw line (AUTHENTICATE responses, DONE after IDLE), without its line
  // end. Only between commands.
  enum class LineKind { NeedMore, Line, TooLong };
  LineKind nextLine(std::string& out);

  // Drops every byte fed and not yet framed (after STARTTLS).
  void discardBuffered();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  enum class State {
    Line,       // reading a line of the command
    Literal,    // reading a literal's bytes
    Announced,  // a literal reported, waiting for its answer
    Ended,      // a refused command is over: report it
    SkipRaw,    // skipping an over-long raw line (nextLine)
  };
  // The state handlers: an event to return (NeedMore included), or none to
  // go on in the state they left.
  std::optional<Event> readLine(std::string_view avail);
  std::optional<Event> dropLine(std::string_view avail);
  std::optional<Event> readLiteral(std::string_view avail);
  Event finishFrame();
  // Ends the command with an event of `kind` at once.
  Event error(Kind kind, std::string text);
  // Ends the command with an event of `kind` once its rest has gone by: the
  // bytes of a non-synchronizing literal announced by the line just read
  // (and any further lines and such literals) are dropped first.
  std::optional<Event> errorAfter(Kind kind, std::string text, std::string_view line);
  // Drops the rest of the command; its end is reported as `kind`.
  void startDropping(Kind kind, std::string text);
  Event ended();
  void resetFrame();
  void compact();

  Limits limits_;
  std::string buf_;                      // fed, not yet taken
  std::size_t pos_ = 0;                  // first byte of buf_ not taken
  std::string frame_;                    // the command being assembled
  std::vector<SpooledLiteral> spooled_;  // its literals held in spools
  std::string lastFrame_;
  std::size_t lineStart_ = 0;  // where the current line begins in frame_
  std::size_t literalLeft_ = 0;
  std::size_t literals_ = 0;
  LiteralSpoolPtr spool_;  // State::Literal: where the bytes go (null: the frame)
  LiteralInfo announced_;  // State::Announced
  State state_ = State::Line;
  // Dropping the rest of a failed command: literal bytes and lines go by
  // unkept; only the end of the current line is kept, to see whether it
  // announces a literal. Its end is reported as endKind_ with endText_.
  bool dropping_ = false;
  std::string tail_;
  Kind endKind_ = Kind::Bad;
  std::string endTag_;
  std::string endText_;
  Command command_;
};

// The tag at the start of `frame`, when it has a valid one followed by a space
// or a line end; else empty.
std::string leadingTag(std::string_view frame);

}  // namespace pw::imap
