/*
 * Splits a decoded SASL PLAIN response at its NUL bytes into identity, username and password, and
 * refuses with a 501 reply error any base64 that does not decode or any layout without exactly two
 * NULs.
 */
#include "smtp/server/auth_plain.h"

#include "base/base64.h"
#include "smtp/server/smtp_command.h"

namespace pw::smtp {

Result<PlainCredentials> decodePlainResponse(std::string_view base64) {
  auto raw = decodeBase64(base64);
  if (!raw) return fail(replyError(501, "5.5.2 Invalid base64 data"));
  std::string_view s = *raw;
  auto first = s.find('\0');
  auto second = first == std::string_view::npos ? first : s.find('\0', first + 1);
  // For example, "\0bob\0pw" gives first 0 and second 4, so identity is "", username "bob" and
  // password "pw"; a third NUL fails.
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
