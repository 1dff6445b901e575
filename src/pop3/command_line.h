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
// characters of its lower-case hexadecimal form. For a PASS line (isPassLine)
// only the word PASS is shown, so a password never reaches the log.
std::string binaryLineForLog(std::string_view line);

// True when the line, white space aside, begins with PASS in any letter case:
// such a line is logged as the word PASS only, whatever follows.
bool isPassLine(std::string_view line);

}  // namespace pw::pop3
