#include "imap/protocol/parser.h"

#include <cctype>

#include "imap/protocol/grammar.h"
#include "imap/protocol/lexer.h"

namespace pw::imap {
namespace {

// The length of the line end that closes `line` ("\r\n" or "\n").
std::size_t lineEndLength(std::string_view line) {
  return line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1;
}

struct LiteralAnnounce {
  bool present = false;
  bool nonSync = false;
  bool valid = true;
  uint64_t size = 0;
};

// A line that ends in "{n}" or "{n+}" announces a literal of n bytes.
LiteralAnnounce literalAtEnd(std::string_view line) {
  LiteralAnnounce a;
  line.remove_suffix(lineEndLength(line));
  if (line.empty() || line.back() != '}') return a;
  std::size_t i = line.size() - 1;
  if (i > 0 && line[i - 1] == '+') {
    a.nonSync = true;
    --i;
  }
  std::size_t digitsEnd = i;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(line[i - 1]))) --i;
  if (i == 0 || line[i - 1] != '{') return a;
  a.present = true;
  if (i == digitsEnd || digitsEnd - i > 10) {
    a.valid = false;
    return a;
  }
  for (std::size_t k = i; k < digitsEnd; ++k) {
    a.size = a.size * 10 + static_cast<uint64_t>(line[k] - '0');
  }
  return a;
}

}  // namespace

std::string leadingTag(std::string_view frame) {
  Lexer lx(frame);
  auto t = lx.tag();
  if (!t || !(lx.peek(' ') || lx.atEnd())) return {};
  return std::string(*t);
}

void Parser::feed(std::string_view bytes) {
  compact();
  buf_.append(bytes);
}

void Parser::compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

void Parser::discardBuffered() {
  buf_.clear();
  pos_ = 0;
}

Parser::Event Parser::error(Kind kind, std::string text) {
  Event e;
  e.kind = kind;
  e.tag = leadingTag(frame_);
  e.text = std::move(text);
  lastFrame_ = std::move(frame_);
  frame_.clear();
  lineStart_ = 0;
  literals_ = 0;
  state_ = State::Line;
  return e;
}

Parser::Event Parser::next() {
  lastFrame_.clear();
  while (true) {
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    if (state_ == State::Literal) {
      const std::size_t take = std::min(literalLeft_, avail.size());
      frame_.append(avail.substr(0, take));
      pos_ += take;
      literalLeft_ -= take;
      if (literalLeft_ > 0) return Event{};
      state_ = State::Line;
      lineStart_ = frame_.size();
      continue;
    }
    if (state_ == State::Skip) {
      const std::size_t nl = avail.find('\n');
      if (nl == std::string_view::npos) {
        pos_ = buf_.size();
        return Event{};
      }
      pos_ += nl + 1;
      state_ = State::Line;
      if (rawSkip_) {
        // Reported by nextLine(), which the caller is looping on.
        continue;
      }
      Event e;
      e.kind = Kind::Bad;
      e.tag = std::move(skipTag_);
      e.text = std::move(skipText_);
      lastFrame_ = std::move(frame_);
      frame_.clear();
      lineStart_ = 0;
      literals_ = 0;
      return e;
    }
    // State::Line: find the end of the current line.
    const std::size_t nl = avail.find('\n');
    const std::size_t lineSoFar = frame_.size() - lineStart_;
    if (nl == std::string_view::npos) {
      if (lineSoFar + avail.size() > limits_.maxLine) {
        skipTag_ = leadingTag(frame_.empty() ? avail : std::string_view(frame_));
        skipText_ = "Command line too long";
        rawSkip_ = false;
        frame_.append(avail.substr(0, limits_.maxLine > lineSoFar ? limits_.maxLine - lineSoFar : 0));
        pos_ = buf_.size();
        state_ = State::Skip;
        return Event{};
      }
      frame_.append(avail);
      pos_ = buf_.size();
      return Event{};
    }
    if (lineSoFar + nl + 1 > limits_.maxLine) {
      if (frame_.empty()) frame_.append(avail.substr(0, std::min<std::size_t>(nl, 256)));
      pos_ += nl + 1;
      return error(Kind::Bad, "Command line too long");
    }
    frame_.append(avail.substr(0, nl + 1));
    pos_ += nl + 1;
    const std::string_view line = std::string_view(frame_).substr(lineStart_);
    if (frame_.size() > limits_.maxCommand) return error(Kind::Bad, "Command too long");
    const LiteralAnnounce lit = literalAtEnd(line);
    if (!lit.present) {
      if (frame_ == "\r\n" || frame_ == "\n") {
        // An empty line is no command; clients send one now and then.
        frame_.clear();
        continue;
      }
      return finishFrame();
    }
    if (!lit.valid) return error(Kind::Bad, "Invalid literal");
    if (lit.size > limits_.maxLiteral || frame_.size() + lit.size > limits_.maxCommand ||
        literals_ + 1 > kMaxLiteralsPerCommand) {
      if (lit.nonSync) return error(Kind::Fatal, "Literal too big");
      return error(Kind::TooBig, "Literal too big");
    }
    ++literals_;
    literalLeft_ = static_cast<std::size_t>(lit.size);
    state_ = State::Literal;
    if (!lit.nonSync) {
      Event e;
      e.kind = Kind::Continue;
      return e;
    }
  }
}

Parser::Event Parser::finishFrame() {
  lastFrame_ = std::move(frame_);
  frame_.clear();
  lineStart_ = 0;
  literals_ = 0;
  Event e;
  auto cmd = parseCommand(lastFrame_);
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
    if (state_ == State::Skip) {
      const std::size_t nl = avail.find('\n');
      if (nl == std::string_view::npos) {
        pos_ = buf_.size();
        return LineKind::NeedMore;
      }
      pos_ += nl + 1;
      state_ = State::Line;
      frame_.clear();
      if (rawSkip_) return LineKind::TooLong;
      continue;
    }
    const std::size_t nl = avail.find('\n');
    if (nl == std::string_view::npos) {
      if (frame_.size() + avail.size() > limits_.maxLine) {
        rawSkip_ = true;
        frame_.clear();
        pos_ = buf_.size();
        state_ = State::Skip;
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
    out.assign(lastFrame_, 0, lastFrame_.size() - lineEndLength(lastFrame_));
    return LineKind::Line;
  }
}

}  // namespace pw::imap
