/*
 * Decodes, validates and encodes UTF-8. isValidUtf8 walks a string sequence by sequence with
 * decodeRune, and appendRune is the encoding direction.
 */
#include "base/utf8.h"

namespace pw {

// pos must be below s.size(), since the lead byte is read without a check. Traced for "é" (C3 A9):
// rune starts at 3, becomes (3 << 6) | 0x29 = 0xE9, and the length is 2.
std::size_t decodeRune(std::string_view s, std::size_t pos, char32_t& rune) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // Lead bytes C0, C1 and F5 to FF fall to the else branch, because they can only start overlong
  // or out-of-range sequences.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, rune = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  // min rejects overlong forms, such as E0 80 80 for NUL. Surrogates and values past 0x10FFFF are
  // not scalar values.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool isValidUtf8(std::string_view s) {
  char32_t r;
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes skip the decoder call.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// No range check is made, so the caller must pass a scalar value. 0xE9 gives C3 A9; 0x20AC gives
// E2 82 AC.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace pw
