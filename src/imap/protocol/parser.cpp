/*
 * Frames IMAP commands out of fed bytes with a state machine, and parses each complete frame.
 * feed() appends to buf_, and next() loops over the handler for state_; each handler takes bytes
 * from buf_ at pos_ and either returns an event or leaves a new state for the loop to go on in.
 * Command bytes, including literals kept in the frame, accumulate in frame_ until finishFrame()
 * hands them to parseCommand(). After a Literal event, exactly one of the accept or refuse calls
 * is expected before next(). After an error, dropping_ makes the rest of the command go by, and
 * ended() reports it once its end is seen.
 */
#include "imap/protocol/parser.h"

#include <optional>

#include "imap/protocol/grammar.h"
#include "imap/protocol/lexer.h"
#include "imap/protocol/literal_announce.h"

namespace pw::imap {

// An empty result means the error event goes out untagged; this happens when no tag can be read,
// or when the tag is followed by something other than a space or the end of the frame.
std::string leadingTag(std::string_view frame) {
  Lexer lx(frame);
  auto t = lx.tag();
  if (!t || !(lx.peek(' ') || lx.atEnd())) return {};
  return std::string(*t);
}

void Parser::feed(std::string_view bytes) {
  // Compacting before appending keeps buf_ from growing with bytes already taken; pos_ goes back
  // to 0, so views into buf_ from earlier calls are no longer valid.
  compact();
  buf_.append(bytes);
}

void Parser::compact() {
  // When every byte has been taken, a clear is enough; otherwise the untaken bytes are shifted to
  // the front.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

// Only the unframed input is dropped; a partly read frame_ and state_ stay as they were.
void Parser::discardBuffered() {
  buf_.clear();
  pos_ = 0;
}

// Leaves state_, buf_, pos_, lastFrame_, literalLeft_ and announced_ alone, so each caller sets
// state_ itself.
void Parser::resetFrame() {
  frame_.clear();
  spooled_.clear();
  lineStart_ = 0;
  literals_ = 0;
  spool_.reset();
  dropping_ = false;
  tail_.clear();
}

Parser::Event Parser::error(Kind kind, std::string text) {
  Event e;
  e.kind = kind;
  // The tag must be read before frame_ is moved into lastFrame_ for the trace.
  e.tag = leadingTag(frame_);
  e.text = std::move(text);
  lastFrame_ = std::move(frame_);
  resetFrame();
  state_ = State::Line;
  return e;
}

void Parser::startDropping(Kind kind, std::string text) {
  dropping_ = true;
  endKind_ = kind;
  // The tag is taken now because ended() reports it later. While dropping, frame_ is not appended
  // to, so it still holds the trace of what was kept.
  endTag_ = leadingTag(frame_);
  endText_ = std::move(text);
  // A spool in progress is released, so the rest of its literal is not stored.
  spool_.reset();
  tail_.clear();
}

Parser::Event Parser::ended() {
  Event e;
  e.kind = endKind_;
  e.tag = std::move(endTag_);
  e.text = std::move(endText_);
  lastFrame_ = std::move(frame_);
  resetFrame();
  state_ = State::Line;
  return e;
}

// A valid `{n+}` at the end of the failed line means the client sends n bytes without waiting.
// Those bytes are skipped in State::Literal and then dropLine() takes over, so they are never read
// as commands. With no literal, or a synchronizing one, nothing more is coming and the error is
// reported at once.
std::optional<Parser::Event> Parser::errorAfter(Kind kind, std::string text, std::string_view line) {
  const LiteralAnnounce lit = literalAtEnd(line);
  if (!lit.present || !lit.valid || !lit.nonSync) return error(kind, std::move(text));
  startDropping(kind, std::move(text));
  literalLeft_ = static_cast<std::size_t>(lit.size);
  state_ = State::Literal;
  return std::nullopt;
}

Parser::Event Parser::next() {
  // frame() describes only the event this call returns.
  lastFrame_.clear();
  // A Literal event left unanswered is refused here, so next() never stalls in Announced.
  if (state_ == State::Announced) refuseLiteral("Literal refused");
  while (true) {
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    std::optional<Event> e;
    switch (state_) {
      case State::Line: e = dropping_ ? dropLine(avail) : readLine(avail); break;
      case State::Literal: e = readLiteral(avail); break;
      case State::Ended: return ended();
      case State::Announced:  // answered above
      case State::SkipRaw: {
        // An over-long raw line that nextLine() reported; the rest goes by.
        const std::size_t nl = avail.find('\n');
        if (nl == std::string_view::npos) {
          pos_ = buf_.size();
          return Event{};
        }
        pos_ += nl + 1;
        frame_.clear();
        state_ = State::Line;
        break;
      }
    }
    // A handler returns nullopt to go on looping in its new state; a default Event{} is NeedMore.
    if (e) return std::move(*e);
  }
}

std::optional<Parser::Event> Parser::readLiteral(std::string_view avail) {
  // Takes what has arrived, up to the literal's end. For example, with literalLeft_ 10 and 4 bytes
  // available, 4 are taken, 6 are left, and NeedMore is returned.
  const std::size_t take = std::min(literalLeft_, avail.size());
  const std::string_view bytes = avail.substr(0, take);
  pos_ += take;
  literalLeft_ -= take;
  if (!dropping_ && !bytes.empty()) {
    if (!spool_) {
      frame_.append(bytes);
    } else if (auto st = spool_->append(bytes); !st) {
      // A failing spool turns the command into a Refused one; the remaining literal bytes are
      // still taken, but dropped.
      startDropping(Kind::Refused, st.error().text());
    }
  }
  if (literalLeft_ > 0) return Event{};
  // The spool is recorded with the offset in frame_ where its bytes would have been, so
  // parseCommand() can place it.
  if (spool_) spooled_.push_back(SpooledLiteral{frame_.size(), std::move(spool_)});
  spool_.reset();
  state_ = State::Line;
  // The line limit counts from here, so a kept literal's bytes do not count against the line that
  // follows it.
  lineStart_ = frame_.size();
  return std::nullopt;
}

std::optional<Parser::Event> Parser::readLine(std::string_view avail) {
  const std::size_t nl = avail.find('\n');
  const std::size_t lineSoFar = frame_.size() - lineStart_;
  if (nl == std::string_view::npos) {
    // With no line end yet, the limit counts the part held from earlier chunks too. For example,
    // with maxLine 100, lineSoFar 90 and 30 bytes available, 10 more bytes are kept and the line
    // is dropped from here on; tail_ keeps its end to look for a literal.
    if (lineSoFar + avail.size() > limits_.maxLine) {
      // The trace shows the line up to the limit; the rest goes by.
      frame_.append(avail.substr(0, limits_.maxLine > lineSoFar ? limits_.maxLine - lineSoFar : 0));
      startDropping(Kind::Bad, "Command line too long");
      keepTail(tail_, avail);
      pos_ = buf_.size();
      return Event{};
    }
    frame_.append(avail);
    pos_ = buf_.size();
    return Event{};
  }
  if (lineSoFar + nl + 1 > limits_.maxLine) {
    // The end of the too-long line is rebuilt in tail from the held bytes plus this chunk, so
    // errorAfter() can see a `{n+}` it ends with. An empty frame_ keeps the first 256 bytes for
    // the trace and the tag.
    std::string tail(std::string_view(frame_).substr(lineStart_));
    keepTail(tail, avail.substr(0, nl + 1));
    if (frame_.empty()) frame_.append(avail.substr(0, std::min<std::size_t>(nl, 256)));
    pos_ += nl + 1;
    return errorAfter(Kind::Bad, "Command line too long", tail);
  }
  frame_.append(avail.substr(0, nl + 1));
  pos_ += nl + 1;
  const std::string_view line = std::string_view(frame_).substr(lineStart_);
  // maxCommand bounds the whole frame, literals kept in it included.
  if (frame_.size() > limits_.maxCommand) return errorAfter(Kind::Bad, "Command too long", line);
  const LiteralAnnounce lit = literalAtEnd(line);
  if (!lit.present) {
    // Only a frame that is nothing but a line end is ignored; a line end that follows a literal
    // leaves other bytes in frame_.
    if (frame_ == "\r\n" || frame_ == "\n") {
      // An empty line is no command; clients send one now and then.
      frame_.clear();
      return std::nullopt;
    }
    return finishFrame();
  }
  // A malformed announcement gives no size to skip, so the error is reported at once, without
  // dropping.
  if (!lit.valid) return error(Kind::Bad, "Invalid literal");
  LiteralContext ctx = literalContext(frame_, spooled_);
  LiteralInfo info;
  info.size = lit.size;
  info.nonSync = lit.nonSync;
  info.appendMessage = ctx.appendMessage;
  info.mailbox = std::move(ctx.mailbox);
  // Both limits apply. For example, with maxCommand 1000, a 900-byte frame and a 200-byte literal,
  // fitsInFrame is false.
  info.fitsInFrame = lit.size <= limits_.maxLiteral && frame_.size() + lit.size <= limits_.maxCommand;
  const bool allowed =
      literals_ < kMaxLiteralsPerCommand && (info.appendMessage ? lit.size <= limits_.maxMessage : info.fitsInFrame);
  // A non-synchronizing literal's bytes are already on their way and cannot be refused, so it is
  // Fatal; a synchronizing one is TooBig, because the client waits for "+".
  if (!allowed) return error(lit.nonSync ? Kind::Fatal : Kind::TooBig, "Literal too big");
  Event e;
  e.kind = Kind::Literal;
  e.tag = leadingTag(frame_);
  e.literal = info;
  announced_ = std::move(info);
  state_ = State::Announced;
  return e;
}

std::optional<Parser::Event> Parser::dropLine(std::string_view avail) {
  const std::size_t nl = avail.find('\n');
  const std::string_view part = nl == std::string_view::npos ? avail : avail.substr(0, nl + 1);
  // Only the tail of each dropped line is kept, so memory stays bounded; at the line end it shows
  // whether a `{n+}` follows.
  keepTail(tail_, part);
  pos_ += part.size();
  if (nl == std::string_view::npos) return Event{};
  const LiteralAnnounce lit = literalAtEnd(tail_);
  tail_.clear();
  if (lit.present && lit.valid && lit.nonSync) {
    literalLeft_ = static_cast<std::size_t>(lit.size);
    state_ = State::Literal;
    return std::nullopt;
  }
  // A line without a literal, or with one the client waits to be asked for,
  // ends the command.
  return ended();
}

bool Parser::acceptLiteral() {
  if (state_ != State::Announced) return false;
  if (!announced_.fitsInFrame) {
    refuseLiteral("[TOOBIG] Literal too big");
    return false;
  }
  ++literals_;
  literalLeft_ = static_cast<std::size_t>(announced_.size);
  // Reserving space lets the frame grow once for the whole literal.
  frame_.reserve(frame_.size() + literalLeft_);
  state_ = State::Literal;
  return true;
}

bool Parser::acceptLiteral(LiteralSpoolPtr spool) {
  if (state_ != State::Announced) return false;
  // A spool is accepted only for APPEND's message; a null spool also refuses.
  if (!announced_.appendMessage || !spool) {
    refuseLiteral("[TOOBIG] Literal too big");
    return false;
  }
  ++literals_;
  literalLeft_ = static_cast<std::size_t>(announced_.size);
  spool_ = std::move(spool);
  state_ = State::Literal;
  return true;
}

void Parser::refuseLiteral(std::string text) {
  // Outside Announced this does nothing, so a second answer is ignored.
  if (state_ != State::Announced) return;
  startDropping(Kind::Refused, std::move(text));
  // A non-synchronizing literal's bytes come anyway and are read and dropped, and dropLine() then
  // finds the command's end. A synchronizing one is never sent, so Ended reports the refusal on
  // the next call of next().
  if (announced_.nonSync) {
    literalLeft_ = static_cast<std::size_t>(announced_.size);
    state_ = State::Literal;
  } else {
    state_ = State::Ended;
  }
}

Parser::Event Parser::finishFrame() {
  // frame_ and spooled_ are taken before resetFrame() clears them; parseCommand() reads the moved
  // copies.
  lastFrame_ = std::move(frame_);
  const std::vector<SpooledLiteral> spooled = std::move(spooled_);
  resetFrame();
  Event e;
  auto cmd = parseCommand(lastFrame_, spooled);
  if (!cmd) {
    e.kind = Kind::Bad;
    e.tag = leadingTag(lastFrame_);
    e.text = cmd.error().text();
    return e;
  }
  command_ = std::move(*cmd);
  e.kind = Kind::Command;
  e.tag = command_.tag;
  return e;
}

Parser::LineKind Parser::nextLine(std::string& out) {
  lastFrame_.clear();
  while (true) {
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    // An over-long raw line without a line end answers NeedMore until its end arrives; TooLong is
    // reported then.
    if (state_ == State::SkipRaw) {
      const std::size_t nl = avail.find('\n');
      if (nl == std::string_view::npos) {
        pos_ = buf_.size();
        return LineKind::NeedMore;
      }
      pos_ += nl + 1;
      state_ = State::Line;
      frame_.clear();
      return LineKind::TooLong;
    }
    const std::size_t nl = avail.find('\n');
    if (nl == std::string_view::npos) {
      // The partial line is held in frame_, which is why these calls are meant only between
      // commands.
      if (frame_.size() + avail.size() > limits_.maxLine) {
        frame_.clear();
        pos_ = buf_.size();
        state_ = State::SkipRaw;
        return LineKind::NeedMore;
      }
      frame_.append(avail);
      pos_ = buf_.size();
      return LineKind::NeedMore;
    }
    if (frame_.size() + nl + 1 > limits_.maxLine) {
      frame_.clear();
      pos_ += nl + 1;
      return LineKind::TooLong;
    }
    frame_.append(avail.substr(0, nl + 1));
    pos_ += nl + 1;
    lastFrame_ = std::move(frame_);
    frame_.clear();
    // lastFrame_ keeps the line end for the trace; out gets the line without it.
    out.assign(lastFrame_, 0, lastFrame_.size() - lineEndLength(lastFrame_));
    return LineKind::Line;
  }
}

}  // namespace pw::imap
