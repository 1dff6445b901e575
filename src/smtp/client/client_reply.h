// SMTP replies as the outbound client reads them (RFC 5321 section 4.2).
//
// Trusts: nothing the remote server sends. Bounds: the bytes of a reply line
// (kMaxClientReplyLine, checked by the reader before a line reaches the
// parser) and the lines of one reply (kMaxClientReplyLines). The parser is
// free of I/O: it is fed one line at a time and says when the reply is whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::smtp {

// One reply line, CR LF included. RFC 5321 allows 512 octets; servers in the
// wild send longer texts, so we take four times that.
inline constexpr std::size_t kMaxClientReplyLine = 2048;
// Lines of one multi-line reply (an EHLO reply has a dozen or two).
inline constexpr std::size_t kMaxClientReplyLines = 100;

struct Reply {
  int code = 0;                    // 100..599
  std::vector<std::string> lines;  // the text of each line after "ddd-" / "ddd "
  // The lines joined with "\n", as an error shows them.
  std::string text() const;
};

// True when `code` matches `expect`, given with one, two or three digits:
// 2 matches 2xx, 25 matches 25x, 250 matches 250 only.
bool codeMatches(int code, int expect);

// The error a reply makes when it is not the one expected: its text is
// "ddd text" and it carries the code.
Error replyError(const Reply& reply);

// Assembles one reply from its lines. Not thread-safe; one reply at a time.
class ReplyParser {
 public:
  // Feeds one line; a trailing "\r\n" or "\n" is removed. Returns true when
  // the line ended the reply (take() then gives it), false when more lines
  // follow. Errors: a line that does not start with a three-digit code
  // followed by " ", "-" or nothing; a continuation line whose code differs
  // from the first; more than kMaxClientReplyLines lines. After an error or
  // a complete reply, call reset() (take() does) before the next reply.
  Result<bool> feed(std::string_view line);

  // The complete reply; resets the parser.
  Reply take();
  void reset();

 private:
  Reply reply_;
};

}  // namespace pw::smtp
