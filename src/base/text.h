// Small text helpers, and values printed the way the log lines show them.
//
// The log prints a list as its elements between square brackets separated by
// one space ("[a b c]"), a boolean as true or false and a duration in hours,
// minutes and seconds with unit letters ("1m0s", "1.5s", "500ms").
// Everything here is pure and thread-safe. Case-insensitive helpers fold ASCII
// letters only; other bytes (UTF-8 included) compare exactly.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pw {

// "[a b c]": each element as fmt's "{}" prints it, one space between them.
// An empty range prints "[]".
template <typename Range>
std::string goList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", item);
  }
  out.push_back(']');
  return out;
}

inline const char* goBool(bool b) { return b ? "true" : "false"; }

// A duration as "1h0m0s", "1m0s", "30s", "1.5s", "500ms", "1.5µs", "100ns",
// "0s", with a leading "-" when negative. Fractions drop trailing zeros.
std::string goDuration(std::chrono::nanoseconds d);

template <typename Rep, typename Period>
std::string goDuration(std::chrono::duration<Rep, Period> d) {
  return goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Lower-case hexadecimal of every byte ("\x01\xab" -> "01ab").
std::string hexLower(std::string_view bytes);

// ASCII white space: space, \t, \n, \v, \f, \r.
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);
std::string_view trimLeft(std::string_view s);
std::string_view trimRight(std::string_view s);

char toLowerAscii(char c);
std::string toLowerAscii(std::string_view s);
// ASCII case-insensitive equality and substring search.
bool equalFold(std::string_view a, std::string_view b);
bool containsFold(std::string_view haystack, std::string_view needle);
bool hasPrefixFold(std::string_view s, std::string_view prefix);

// True when `data` passes through a dot-terminated transfer (SMTP DATA, POP3
// RETR) exactly as it is: no line begins with "." and every LF follows a CR.
// A last piece without LF passes too (the transfer's end adds the break).
bool passesDotTransferUnchanged(std::string_view data);

// Splits at every `sep`; "a,,b" gives {"a", "", "b"}, "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep);
// Splits at every `sep`, trims each piece and drops pieces left empty.
std::vector<std::string> splitTrimmed(std::string_view s, char sep);

}  // namespace pw
