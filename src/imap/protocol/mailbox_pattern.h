// LIST and LSUB patterns (RFC 3501 section 6.3.8): the reference joined with
// the pattern, `*` matching anything and `%` anything but the hierarchy
// delimiter. INBOX matches in any letter case.
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace pw::imap {

// The pattern LIST applies: reference and pattern joined, with a leading
// INBOX in upper case.
std::string listPattern(std::string_view reference, std::string_view pattern);
// True when `name` matches `pattern` (from listPattern). `delimiter` is empty
// for a flat namespace.
bool matchesPattern(std::string_view pattern, std::string_view name, std::string_view delimiter);

}  // namespace pw::imap
