// The bounds of the SMTP engine, in one place.
#pragma once

#include <cstddef>

namespace pw::smtp {

// A command line, CR LF included: well above the 512 octets of RFC 5321 so
// that AUTH PLAIN with an initial response and long addresses fit. A longer
// line is skipped to its end and answered 500.
inline constexpr std::size_t kMaxCommandLine = 4096;

// The text of one reply line after "ddd " (RFC 5321 allows 512 octets per
// line in all); longer texts, such as a session error quoting its cause, are
// cut at a character boundary.
inline constexpr std::size_t kMaxReplyText = 480;

// What the engine reads from the connection at a time while it throws away
// the rest of a message.
inline constexpr std::size_t kDrainChunk = 8192;

}  // namespace pw::smtp
