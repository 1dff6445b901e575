/*
 * Converts mailbox names between UTF-8 and the modified UTF-7 wire form. Encoding gathers
 * consecutive non-printable code points as UTF-16 units and writes each group as one "&...-" run
 * through appendBase64Run. Printable ASCII stands for itself, with "&" written as "&-". Decoding
 * copies printable characters, rebuilds 16-bit units from the 6-bit digits of each run through
 * kValues, and pairs surrogates before appending UTF-8.
 */
#include "imap/protocol/mailbox_name.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace pw::imap {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// This is the reverse of kAlphabet: each byte maps to its 6-bit value, or to -1 when it is outside
// the alphabet.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

bool printable(char32_t c) { return c >= 0x20 && c <= 0x7E; }

void appendBase64Run(std::string& out, const std::vector<uint16_t>& units) {
  out.push_back('&');
  uint32_t bits = 0;
  int count = 0;
  for (uint16_t u : units) {
    // Only the low bits matter here; bits pushed past 32 were already emitted.
    bits = (bits << 16) | u;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  // Leftover bits are padded with zeros. One unit is 16 bits, two digits take 12, and the last 4
  // go out as a third digit shifted left by 2.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  out.push_back('-');
}

}  // namespace

Result<std::string> decodeMailboxName(std::string_view wire) {
  const auto invalid = [] { return fail("Invalid mailbox name"); };
  std::string out;
  out.reserve(wire.size());
  for (std::size_t i = 0; i < wire.size();) {
    const char c = wire[i];
    if (!printable(static_cast<unsigned char>(c))) return invalid();
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return invalid();
    // "&-" is a literal ampersand.
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    char32_t high = 0;  // a high surrogate waiting for its pair
    for (std::size_t k = i + 1; k < end; ++k) {
      const int8_t v = kValues[static_cast<unsigned char>(wire[k])];
      if (v < 0) return invalid();
      bits = (bits << 6) | static_cast<uint32_t>(v);
      count += 6;
      if (count < 16) continue;
      count -= 16;
      // For example, "&AOk-" has the digits 0, 14 and 36, which give the 18-bit value 932. At
      // count 18, the unit is 932 >> 2 = 0xE9 and the two remaining bits are zero, so U+00E9 is
      // appended.
      const char32_t unit = (bits >> count) & 0xFFFF;
      bits &= (1u << count) - 1;
      if (high != 0) {
        if (unit < 0xDC00 || unit > 0xDFFF) return invalid();
        appendRune(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        high = unit;
      } else if ((unit >= 0xDC00 && unit <= 0xDFFF) || printable(unit)) {
        return invalid();
      } else {
        appendRune(out, unit);
      }
    }
    // A high surrogate without its pair, a whole unused digit, or non-zero padding makes the run
    // invalid.
    if (high != 0 || count >= 6 || bits != 0) return invalid();
    i = end + 1;
  }
  return out;
}

std::string encodeMailboxName(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::vector<uint16_t> run;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t r = 0;
    std::size_t n = decodeRune(utf8, i, r);
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    i += n;
    if (printable(r)) {
      if (!run.empty()) {
        appendBase64Run(out, run);
        run.clear();
      }
      // '&' is escaped as "&-" because a bare one would open a run.
      out += r == '&' ? "&-" : std::string(1, static_cast<char>(r));
      continue;
    }
    // Code points above U+FFFF become a surrogate pair; for example, U+1F600 becomes D83D DE00.
    if (r >= 0x10000) {
      run.push_back(static_cast<uint16_t>(0xD800 + ((r - 0x10000) >> 10)));
      run.push_back(static_cast<uint16_t>(0xDC00 + ((r - 0x10000) & 0x3FF)));
    } else {
      run.push_back(static_cast<uint16_t>(r));
    }
  }
  if (!run.empty()) appendBase64Run(out, run);
  return out;
}

}  // namespace pw::imap
