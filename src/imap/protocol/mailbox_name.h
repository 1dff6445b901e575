// Mailbox names on the wire: modified UTF-7 (RFC 3501 5.1.3). The system
// names mailboxes in UTF-8; the parser decodes every name a client sends and
// the engine encodes every name it writes.
//
// Decoding is strict: bytes outside printable ASCII, an "&" not closed by
// "-", characters outside the modified base64 alphabet, bits left over that
// are not zero or not less than a base64 digit, an unpaired UTF-16
// surrogate, and printable ASCII (which must stand for itself) inside an
// "&...-" run are refused, so each name has one wire form. Pure functions,
// thread-safe; work is linear in the input.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::imap {

// The UTF-8 name of a wire name; error "Invalid mailbox name".
Result<std::string> decodeMailboxName(std::string_view wire);
// The wire form of a UTF-8 name (a byte that is not valid UTF-8 is encoded
// as U+FFFD).
std::string encodeMailboxName(std::string_view utf8);

}  // namespace pw::imap
