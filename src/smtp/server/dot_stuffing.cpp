#include "smtp/server/dot_stuffing.h"

namespace pw::smtp {

DotUnstuffer::Step DotUnstuffer::feed(std::string_view in, char* out, std::size_t cap) {
  Step s;
  // Every pass of the loop either consumes a byte or moves to a state that
  // will, so it ends; every pass writes at most one byte.
  while (s.consumed < in.size() && s.produced < cap && state_ != State::End) {
    char c = in[s.consumed];
    switch (state_) {
      case State::LineStart:
        if (c == '.') {
          state_ = State::Dot;
          ++s.consumed;
        } else {
          state_ = State::Text;  // decide c as text
        }
        break;
      case State::Dot:
        if (c == '\r') {
          state_ = State::DotCr;
          ++s.consumed;
        } else {
          state_ = State::Text;  // the leading dot was stuffing: dropped
        }
        break;
      case State::DotCr:
        if (c == '\n') {
          state_ = State::End;
          ++s.consumed;
        } else {
          // "." CR and more on the line: the dot was stuffing, the CR is text.
          out[s.produced++] = '\r';
          state_ = State::Cr;
        }
        break;
      case State::Text:
      case State::Cr:
        out[s.produced++] = c;
        ++s.consumed;
        if (c == '\r') {
          state_ = State::Cr;
        } else if (c == '\n' && state_ == State::Cr) {
          state_ = State::LineStart;
        } else {
          state_ = State::Text;
        }
        break;
      case State::End: break;
    }
  }
  s.end = state_ == State::End;
  return s;
}

}  // namespace pw::smtp
