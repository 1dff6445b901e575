// The lines of a message as RETR sends them.
//
// Trusts: nothing in the message; bounds: nothing is copied, the message is
// written from its own memory through the session's writer.
#pragma once

#include <string_view>

#include "base/error.h"
#include "net/buffered.h"

namespace pw::pop3 {

// Writes `data` split at every LF. Each piece (the one after a final LF
// included, so data ending in LF are followed by one empty line) loses every
// CR at its end, gets one more "." in front when it begins with ".", and is
// sent followed by CR LF. Runs of lines that need no change are handed to the
// writer as one piece. Returns the first write failure.
Status writeDotStuffed(net::BufferedWriter& out, std::string_view data);

}  // namespace pw::pop3
