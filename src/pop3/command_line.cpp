/*
 * Checks, trims and splits one POP3 command line, parses message numbers and builds the form of a
 * line that goes to the log. lineForLog and binaryLineForLog build on trimCommand and
 * carriesSecret. lineForLog also uses splitCommand's upper-cased verb to tell known commands from
 * other text before login. No function keeps state between calls.
 */
#include "pop3/command_line.h"

#include <charconv>

#include "base/text.h"
#include "pop3/pop3_limits.h"

namespace pw::pop3 {

namespace {

bool isCommandSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isWordSeparator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool hasOnlyCommandCharacters(std::string_view line) {
  for (char ch : line) {
    // The cast makes bytes 128 to 255 compare as large values rather than negative ones, so they
    // fail the test below; DEL (127) passes.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 32 || c > 127) return false;
  }
  return true;
}

std::string_view trimCommand(std::string_view line) {
  while (!line.empty() && isCommandSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isCommandSpace(line.back())) line.remove_suffix(1);
  return line;
}

CommandLine splitCommand(std::string_view line) {
  CommandLine out;
  std::size_t i = 0;
  bool first = true;
  while (i < line.size()) {
    while (i < line.size() && (isWordSeparator(line[i]) || isCommandSpace(line[i]))) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !isWordSeparator(line[i]) && !isCommandSpace(line[i])) ++i;
    std::string_view word = line.substr(start, i - start);
    if (first) {
      out.verb.reserve(word.size());
      // ASCII only: "rEtR" becomes "RETR", while every byte outside a to z is copied as it is.
      for (char c : word) out.verb.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      first = false;
    } else {
      out.args.emplace_back(word);
    }
  }
  return out;
}

std::optional<int64_t> parseMessageNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign with no digits after it, such as "-", is refused here.
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that -9223372036854775808 fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars fails on a magnitude above 2^64-1, such as twenty nines, so such a number is
  // refused rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // "-9223372036854775808" gives magnitude 2^63; negating that as an int64 would overflow, so it
  // maps straight to INT64_MIN.
  if (magnitude == kMaxPositive + 1) return INT64_MIN;
  return -static_cast<int64_t>(magnitude);
}

bool carriesSecret(std::string_view line) {
  const std::string_view t = trimCommand(line);
  return hasPrefixFold(t, "PASS") || hasPrefixFold(t, "AUTH") || hasPrefixFold(t, "APOP");
}

bool isKnownVerb(std::string_view verb) {
  static constexpr std::string_view kVerbs[] = {"USER", "PASS", "APOP", "AUTH", "STLS", "CAPA", "QUIT", "STAT",
                                                "LIST", "UIDL", "RETR", "DELE", "NOOP", "RSET", "TOP"};
  for (std::string_view v : kVerbs) {
    if (v == verb) return true;
  }
  return false;
}

std::string lineForLog(std::string_view line, bool beforeLogin) {
  const std::string_view t = trimCommand(line);
  // The letter case the client used is kept: "  pass x" logs as "pass".
  if (carriesSecret(t)) return std::string(t.substr(0, 4));
  if (beforeLogin && !isKnownVerb(splitCommand(t).verb)) return kHiddenLine;
  return std::string(t);
}

std::string binaryLineForLog(std::string_view line) {
  std::string hex = hexLower(carriesSecret(line) ? trimCommand(line).substr(0, 4) : line);
  if (hex.size() > kBinaryLogHexChars) hex.resize(kBinaryLogHexChars);
  return hex;
}

}  // namespace pw::pop3
