// Checking and splitting one POP3 command line, and reading message numbers.
//
// Trusts: nothing in the line; bounds: the line itself was bounded by the
// reader (kMaxCommandLine). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::pop3 {

// True when every byte is a tab, LF, CR or in 32..127 (DEL included). Any other
// control character or any byte >= 128 makes the line binary data.
bool hasOnlyCommandCharacters(std::string_view line);

// The line without space, tab, CR and LF at both ends.
std::string_view trimCommand(std::string_view line);

struct CommandLine {
  std::string verb;               // the first word in upper case (ASCII)
  std::vector<std::string> args;  // the other words, case kept
};

// Splits a line at runs of spaces and tabs. An argument never holds white
// space, so "PASS a b" has two arguments.
CommandLine splitCommand(std::string_view line);

// A message number: an optional "+" or "-" and decimal digits, nothing else,
// within the 64-bit range. nullopt for anything else.
std::optional<int64_t> parseMessageNumber(std::string_view s);

// The log form of a line refused as binary data: the first kBinaryLogHexChars
// characters of its lower-case hexadecimal form. For a line that carries a
// secret (carriesSecret) only its first four characters are shown.
std::string binaryLineForLog(std::string_view line);

// True when the line, white space aside, begins with PASS, AUTH or APOP in
// any letter case: its arguments are never logged, whatever follows.
bool carriesSecret(std::string_view line);

// True for the command words POP3 clients send (upper case): those this
// server serves and those it refuses by name (AUTH, APOP, TOP).
bool isKnownVerb(std::string_view verb);

// What the log shows of a command line: the line trimmed; only its first
// four characters when it carries a secret; and before login, kHiddenLine
// for a line that does not begin with a known command word (it may be the
// base64 credentials of a client that went on with AUTH regardless).
inline constexpr const char* kHiddenLine = "***";
std::string lineForLog(std::string_view line, bool beforeLogin);

}  // namespace pw::pop3
