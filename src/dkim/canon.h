// The message as a DKIM signer sees it: the header split into fields, and the
// "relaxed" canonical forms of a header field and of the body.
//
// Line ends: a line ends at LF, and a CR just before that LF belongs to the
// line end; this matches the wire form the relay sends (bare LF goes out as
// CR LF, a bare CR elsewhere is text). The header ends at the first empty
// line; a message without one is all header with an empty body.
//
// Trusts nothing: the message comes from a client. Bounds: at most
// kMaxHeaderFields fields of at most kMaxFieldBytes each; more is an error
// (the caller sends the message unsigned). Work is linear in the input.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::dkim {

inline constexpr std::size_t kMaxHeaderFields = 1000;
inline constexpr std::size_t kMaxFieldBytes = 64 * 1024;  // one field with its continuation lines

struct HeaderField {
  std::string_view name;  // as written, before the colon, without trailing blanks
  std::string_view text;  // the whole field (name, colon, value, inner line ends), without its final line end
};

struct SplitMessage {
  std::vector<HeaderField> fields;  // in message order
  std::string_view body;            // after the empty line that ends the header
};

// Splits `message` (which must outlive the result) into header fields and
// body. Errors: a header that starts with a continuation line, a header line
// without a colon, a name that is empty or holds a byte other than printable
// ASCII (blanks and control bytes included), too many fields, a field too
// long.
Result<SplitMessage> splitMessage(std::string_view message);

// The relaxed form of one field: lower-case name, ":", the value unfolded,
// each run of blanks as one space, no blanks at its start or end, then CR LF.
std::string relaxedHeader(const HeaderField& field);

// The relaxed form of a body: each line without trailing blanks and with each
// run of blanks as one space, ended by CR LF; empty lines at the end removed.
// An empty body stays empty.
std::string relaxedBody(std::string_view body);

}  // namespace pw::dkim
