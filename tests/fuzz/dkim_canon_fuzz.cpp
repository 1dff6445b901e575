// The DKIM header splitter and relaxed canonicalization on arbitrary bytes:
// split, then canonicalize every field and the body; the canonical forms
// keep their promises (one line end each, no tabs, no doubled or trailing
// blanks, lower-case names) and the body form is a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dkim/canon.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkBody(const std::string& b) {
  check(b.empty() || b.ends_with("\r\n"));
  check(!b.ends_with("\r\n\r\n") && b != "\r\n");
  check(b.find('\t') == std::string::npos);
  check(b.find("  ") == std::string::npos);
  check(b.find(" \r\n") == std::string::npos);
  check(pw::dkim::relaxedBody(b) == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkBody(pw::dkim::relaxedBody(text));

  auto split = pw::dkim::splitMessage(text);
  if (!split) return 0;
  check(split->fields.size() <= pw::dkim::kMaxHeaderFields);
  for (const auto& field : split->fields) {
    check(field.text.size() <= pw::dkim::kMaxFieldBytes);
    const std::string h = pw::dkim::relaxedHeader(field);
    check(h.ends_with("\r\n"));
    check(h.find('\n') == h.size() - 1);
    check(h.find('\t') == std::string::npos);
    check(h.find("  ") == std::string::npos);
    check(h.size() < 3 || h[h.size() - 3] != ' ');
    const std::size_t colon = h.find(':');
    check(colon != std::string::npos && colon > 0);
    for (std::size_t i = 0; i < colon; ++i) check(h[i] < 'A' || h[i] > 'Z');
  }
  checkBody(pw::dkim::relaxedBody(split->body));
  return 0;
}
