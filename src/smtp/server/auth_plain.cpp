#include "smtp/server/auth_plain.h"

#include <array>

#include "smtp/server/smtp_command.h"

namespace pw::smtp {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int v = 0;
      if (c == '=') {
        // Padding only at the end of the last group.
        if (!last || j < 4 - pad) return fail("invalid base64 padding");
      } else {
        v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) return fail("invalid base64 character");
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    std::size_t bytes = last ? 3 - pad : 3;
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xFF));
  }
  return out;
}

std::string encodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, data.size() - i);
    uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

Result<PlainCredentials> decodePlainResponse(std::string_view base64) {
  auto raw = decodeBase64(base64);
  if (!raw) return fail(replyError(501, "5.5.2 Invalid base64 data"));
  std::string_view s = *raw;
  auto first = s.find('\0');
  auto second = first == std::string_view::npos ? first : s.find('\0', first + 1);
  if (second == std::string_view::npos || s.find('\0', second + 1) != std::string_view::npos) {
    return fail(replyError(501, "5.5.2 Malformed AUTH PLAIN response"));
  }
  PlainCredentials c;
  c.identity = std::string(s.substr(0, first));
  c.username = std::string(s.substr(first + 1, second - first - 1));
  c.password = std::string(s.substr(second + 1));
  return c;
}

}  // namespace pw::smtp
