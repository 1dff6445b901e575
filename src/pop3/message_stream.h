// The lines of a message as RETR sends them.
//
// Trusts: nothing in the message; bounds: nothing is copied, the message is
// written from its own memory through the session's writer.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "net/buffered.h"

namespace pw::pop3 {

// Writes `data`, which begins at the start of a line, line by line as it is:
// a line that begins with "." gets one more "." in front, and an LF not
// preceded by CR goes out as CR LF. A last piece without LF is written
// without a line break (writeMessageEnd adds it). Runs of lines that need no
// change are handed to the writer as one piece. Returns the first write
// failure.
Status writeDotStuffed(net::BufferedWriter& out, std::string_view data);

// Ends a message whose last written piece was `last`: CR LF when `last` is
// not empty and does not end in LF, then the terminating "." line.
Status writeMessageEnd(net::BufferedWriter& out, std::string_view last);

// The octets of `data` as the client receives them before the "." line,
// leaving out the stuffed dots: its length, plus one for every LF not
// preceded by CR, plus the line break writeMessageEnd adds when `data` does
// not end in LF.
uint64_t sentOctets(std::string_view data);

}  // namespace pw::pop3
