// How a line announces a literal: it ends in "{n}" or "{n+}" (then CR LF or
// LF). Shared by the parser, which frames a client's commands, and the
// protocol trace, which follows both directions.
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pw::imap {

// The length of the line end that closes `line` ("\r\n" or "\n").
std::size_t lineEndLength(std::string_view line);

struct LiteralAnnounce {
  bool present = false;  // the line ends in "{...}"
  bool nonSync = false;  // "{n+}"
  bool valid = true;     // n is 1 to 10 digits
  uint64_t size = 0;
};

// The announcement at the end of `line` (its line end included).
LiteralAnnounce literalAtEnd(std::string_view line);

// Enough of a line's end to hold any valid announcement: "{" 10 digits "+}" CRLF.
inline constexpr std::size_t kAnnounceTailBytes = 16;

// Appends `more` to `tail`, keeping only the last kAnnounceTailBytes: what
// literalAtEnd needs of a line that arrives in pieces.
void keepTail(std::string& tail, std::string_view more);

}  // namespace pw::imap
