/*
 * Text helpers: a duration printed in Go's style (goDuration), lower-case hex, and ASCII-only
 * whitespace trimming, case folding, a CRLF/dot check and splitting. The trim and fold functions
 * build on isSpace and toLowerAscii, so bytes outside ASCII are never changed or matched as
 * letters.
 */
#include "base/text.h"

namespace pw {

namespace {

// ".5" for frac=5 of prec=1; "" when frac is 0; trailing zeros dropped.
std::string fraction(uint64_t frac, int prec) {
  if (frac == 0) return {};
  // Digits are filled from the right and zero-padded to prec; callers pass a remainder below
  // 10^prec, so a non-zero frac keeps a non-zero digit for find_last_not_of. Example: frac=500,
  // prec=3 gives "500", then ".5".
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

}  // namespace

std::string goDuration(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  // Negate in unsigned arithmetic so that the minimum value stays defined.
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out = v < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Zero returns before the sign is used, so it never prints as "-0s".
    if (u == 0) return "0s";
    if (u < 1'000) return out + fmt::format("{}ns", u);
    // Example: 1'500'000 ns is at least 1'000'000, so it gives "1" plus fraction(500000, 6), which
    // is ".5", for "1.5ms".
    if (u < 1'000'000) return out + fmt::format("{}{}µs", u / 1'000, fraction(u % 1'000, 3));
    return out + fmt::format("{}{}ms", u / 1'000'000, fraction(u % 1'000'000, 6));
  }
  const uint64_t secs = u / kSecond;
  const std::string s = fmt::format("{}{}s", secs % 60, fraction(u % kSecond, 9));
  const uint64_t minutes = secs / 60 % 60;
  // Hours are not wrapped into days. Example: 3725.5 s gives secs=3725, s="5.5s", minutes=2,
  // hours=1, for "1h2m5.5s".
  const uint64_t hours = secs / 3600;
  if (hours > 0) return out + fmt::format("{}h{}m{}", hours, minutes, s);
  if (minutes > 0) return out + fmt::format("{}m{}", minutes, s);
  return out + s;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps c >> 4 within 0 to 15 for bytes of 0x80 and above.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) { return trimRight(trimLeft(s)); }

char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  // An empty needle matches at i=0, so the result is true even for an empty haystack.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equalFold(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool passesDotTransferUnchanged(std::string_view data) {
  if (!data.empty() && data.front() == '.') return false;
  for (std::size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    // True only when every LF follows a CR and no line starts with '.'.
    if (nl == 0 || data[nl - 1] != '\r') return false;
    if (nl + 1 < data.size() && data[nl + 1] == '.') return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  // n separators always give n+1 pieces, so "a,,b" gives "a", "", "b" and "" gives one empty
  // piece.
  for (;;) {
    auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

std::vector<std::string> splitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (auto piece : split(s, sep)) {
    piece = trimSpace(piece);
    // Pieces that are empty after trimming are dropped, so " a , ,b" gives "a", "b".
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

}  // namespace pw
