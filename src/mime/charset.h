// Conversion of text in a declared charset to UTF-8.
//
// Any charset that the system's converter (iconv, with GMime's table of alias
// names) knows is converted; bytes that are not valid in that charset become
// U+FFFD, so nothing vanishes silently. A name that no converter knows is the
// one refusal, with the error text "unknown charset: message: unhandled
// charset %q". Some labels are read as the superset that senders really mean
// (gb2312 as GB18030, iso-8859-1 as windows-1252, euc-kr as CP949).
//
// Thread-safe: every call opens its own converter.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::mime {

// The refusal for a charset that no converter knows.
Error unknownCharsetError(std::string_view charset);

// True when text in `charset` can be converted.
bool knownCharset(std::string_view charset);

// `bytes` in `charset` converted to UTF-8, or the unknown-charset error.
// UTF-8 and US-ASCII input is only repaired (invalid bytes become U+FFFD).
Result<std::string> toUtf8(std::string_view charset, std::string_view bytes);

}  // namespace pw::mime
