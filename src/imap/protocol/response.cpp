/*
 * Writes IMAP response values into a string, choosing the form from the content. appendAString()
 * writes an atom when it can and falls back to appendString(), which writes a quoted string when
 * quotable() allows it and otherwise a literal, a `{n}` header followed by the bytes.
 * appendNString() adds NIL for an absent value, and appendFlagList() leaves out names that cannot
 * be written as flags.
 */
#include "imap/protocol/response.h"

#include <fmt/format.h>

#include "imap/protocol/lexer.h"

namespace pw::imap {

bool quotable(std::string_view s) {
  if (s.size() > kMaxQuotedLength) return false;
  for (unsigned char c : s) {
    // Quote and backslash pass because appendQuoted() escapes them; a byte of 0x80 or above, as in
    // UTF-8 text, forces a literal.
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  }
  return true;
}

bool isAtom(std::string_view s, bool astring) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // An astring also admits `]` besides ATOM-CHAR.
    if (!isAtomChar(c) && !(astring && c == ']')) return false;
  }
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Doubled braces are literal braces in fmt, so n = 5 gives "{5}\r\n".
void appendLiteralHeader(std::string& out, std::size_t n) { fmt::format_to(std::back_inserter(out), "{{{}}}\r\n", n); }

void appendString(std::string& out, std::string_view s) {
  if (quotable(s)) {
    appendQuoted(out, s);
  } else {
    appendLiteralHeader(out, s.size());
    out.append(s);
  }
}

void appendAString(std::string& out, std::string_view s) {
  if (isAtom(s, true)) {
    out.append(s);
  } else {
    appendString(out, s);
  }
}

void appendNString(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "NIL";
  } else {
    appendString(out, *s);
  }
}

void appendFlagList(std::string& out, const std::vector<std::string>& flags) {
  out.push_back('(');
  bool first = true;
  for (const std::string& f : flags) {
    // A flag that is no atom (a backend's stored keyword with a space, say)
    // cannot be written as a flag at all; leaving it out keeps the list valid.
    std::string_view name = f;
    // A system flag such as "\Seen" is checked without its backslash; "\*" passes by its own
    // exception.
    if (!name.empty() && name[0] == '\\') name.remove_prefix(1);
    if (!isAtom(name) && f != "\\*") continue;
    if (!first) out.push_back(' ');
    first = false;
    out += f;
  }
  out.push_back(')');
}

}  // namespace pw::imap
