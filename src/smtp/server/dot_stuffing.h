// The end and the dot-stuffing of SMTP message data (RFC 5321 section 4.5.2),
// as a push decoder free of I/O.
//
// A line starts at the beginning of the data and after CR LF only. At a line
// start "." CR LF ends the data; any other leading "." is removed. A bare LF
// starts no line: "\n.\n" and "\n.\r\n" are message text (this keeps us from
// ending a message where a server before us did not, the "SMTP smuggling"
// attack). Line endings go out exactly as they came in.
//
// The decoder keeps its place between calls, so the input may be split
// anywhere and gives the same output. Trusts nothing of its input and keeps
// none of it: its state is one of six values.
#pragma once

#include <cstddef>
#include <string_view>

namespace pw::smtp {

class DotUnstuffer {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes used
    std::size_t produced = 0;  // bytes written to out
    bool end = false;          // the terminating line was consumed
  };

  // Decodes from `in` into out[0..cap) until the input is used up, the output
  // is full or the data ends. Must not be called after the end.
  Step feed(std::string_view in, char* out, std::size_t cap);

  bool ended() const { return state_ == State::End; }

 private:
  enum class State {
    LineStart,  // at the start of a line
    Dot,        // a "." at a line start was taken
    DotCr,      // "." CR at a line start were taken
    Text,       // inside a line
    Cr,         // after a CR inside a line
    End,
  };
  State state_ = State::LineStart;
};

}  // namespace pw::smtp
