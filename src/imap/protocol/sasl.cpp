/*
 * Splits a decoded SASL PLAIN message at its two NUL separators into authorization identity, user
 * name and password.
 */
#include "imap/protocol/sasl.h"

namespace pw::imap {

std::optional<PlainCredentials> splitPlain(std::string_view message) {
  const std::size_t a = message.find('\0');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = message.find('\0', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // A third NUL makes the message malformed.
  if (message.find('\0', b + 1) != std::string_view::npos) return std::nullopt;
  PlainCredentials c;
  c.authzid = std::string(message.substr(0, a));
  c.authcid = std::string(message.substr(a + 1, b - a - 1));
  c.password = std::string(message.substr(b + 1));
  // The authorization identity and the password may be empty; the user name may not.
  if (c.authcid.empty()) return std::nullopt;
  return c;
}

}  // namespace pw::imap
