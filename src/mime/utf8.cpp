/*
 * Repairs UTF-8 by copying valid runs whole and putting U+FFFD in place of each byte that does not
 * decode.
 */
#include "mime/utf8.h"

namespace pw::mime::detail {

void appendValidUtf8(std::string& out, std::string_view s) {
  char32_t r;
  std::size_t clean = 0;  // start of the run of bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = decodeRune(s, i, r);
    if (n != 0) {
      i += n;
      continue;
    }
    // Copies the valid run in front of the bad byte, then resumes copying just after that single
    // byte.
    out.append(s.substr(clean, i - clean));
    out.append(kReplacement);
    clean = ++i;
  }
  out.append(s.substr(clean));
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendValidUtf8(out, s);
  return out;
}

}  // namespace pw::mime::detail
