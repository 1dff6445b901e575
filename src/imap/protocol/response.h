// Formatting of IMAP response data into a string: strings as atoms, quoted
// strings or literals chosen by content, NIL, flag lists, dates.
//
// Pure functions, thread-safe. They append to `out` and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::imap {

// Longest string written as a quoted string; longer ones become literals.
inline constexpr std::size_t kMaxQuotedLength = 1024;

// True when `s` can be written as a quoted string: 7-bit, no NUL, CR or LF,
// at most kMaxQuotedLength bytes.
bool quotable(std::string_view s);
// True when `s` is a non-empty run of ATOM-CHAR (and `]` when astring).
bool isAtom(std::string_view s, bool astring = false);

// A string: quoted when quotable, else a literal "{n}\r\n" + bytes.
void appendString(std::string& out, std::string_view s);
// An astring: an atom when possible, else as appendString.
void appendAString(std::string& out, std::string_view s);
// An nstring: NIL when absent.
void appendNString(std::string& out, const std::optional<std::string>& s);
// A quoted string; `s` must be quotable.
void appendQuoted(std::string& out, std::string_view s);
// A literal header "{n}\r\n" (the bytes follow separately).
void appendLiteralHeader(std::string& out, std::size_t n);
// "(\Seen \Deleted foo)": flags are atoms (system flags with their backslash).
void appendFlagList(std::string& out, const std::vector<std::string>& flags);

}  // namespace pw::imap
