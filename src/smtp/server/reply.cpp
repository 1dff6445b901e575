/*
 * Builds SMTP reply lines. Each text is cut to kMaxReplyText bytes without splitting a UTF-8
 * character, and its control bytes become spaces, so no text can break the CR LF framing.
 */
#include "smtp/server/reply.h"

#include <fmt/format.h>

#include "smtp/server/smtp_limits.h"

namespace pw::smtp {

std::string replyText(std::string_view text) {
  if (text.size() > kMaxReplyText) {
    std::size_t cut = kMaxReplyText;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

std::string formatReply(int code, std::string_view text) { return fmt::format("{} {}\r\n", code, replyText(text)); }

std::string formatMultiline(int code, std::span<const std::string> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every line but the last uses "code-" and the last uses "code ", for example "250-first" and
    // then "250 last".
    char sep = i + 1 < lines.size() ? '-' : ' ';
    out += fmt::format("{}{}{}\r\n", code, sep, replyText(lines[i]));
  }
  return out;
}

}  // namespace pw::smtp
