// SASL PLAIN (RFC 4616) for AUTHENTICATE: the split of the decoded message
// into authorization identity, user name and password (base/base64.h decodes).
//
// Pure functions, thread-safe; safe on any input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::imap {

struct PlainCredentials {
  std::string authzid;
  std::string authcid;
  std::string password;
};
// "authzid NUL authcid NUL password"; nullopt when malformed.
std::optional<PlainCredentials> splitPlain(std::string_view message);

}  // namespace pw::imap
