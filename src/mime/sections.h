// Header sections of a whole message text (rebuilt or as received), as IMAP
// BODY[HEADER], BODY[TEXT], BODY[HEADER.FIELDS (...)] and
// BODY[HEADER.FIELDS.NOT (...)] return them (RFC 3501 6.4.5).
//
// The header block runs to the first empty line (CRLF CRLF, or a bare LF
// pair); a message without one is all header. Trusts nothing in the text; the
// work is linear in its size. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pw::mime {

// The header block with the empty line that ends it.
std::string_view headerSection(std::string_view message);
// Everything after the header block.
std::string_view textSection(std::string_view message);

// The header fields whose names are in `names` (ASCII case-insensitive), or,
// with `exclude`, those whose names are not; each field with its folded
// continuation lines exactly as written, in message order, followed by one
// empty line (CRLF). Lines that are not fields are never returned.
std::string selectHeaderFields(std::string_view message, const std::vector<std::string>& names, bool exclude);

}  // namespace pw::mime
