// SASL PLAIN (RFC 4616) for AUTHENTICATE: base64 decoding and the split into
// authorization identity, user name and password.
//
// Pure functions, thread-safe; safe on any input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::imap {

// Strict base64 (RFC 4648, padding required, no white space); nullopt when
// the text is not valid base64.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

struct PlainCredentials {
  std::string authzid;
  std::string authcid;
  std::string password;
};
// "authzid NUL authcid NUL password"; nullopt when malformed.
std::optional<PlainCredentials> splitPlain(std::string_view message);

}  // namespace pw::imap
