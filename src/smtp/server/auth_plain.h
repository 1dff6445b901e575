// The SASL PLAIN mechanism (RFC 4616) as AUTH PLAIN carries it (RFC 4954).
//
// Trusts nothing in the response; never logs it (it holds a password).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::smtp {

struct PlainCredentials {
  std::string identity;  // authorization identity, empty when not given
  std::string username;  // authentication identity
  std::string password;
};

// Decodes a PLAIN response: base64 of identity NUL username NUL password.
// Fails with a reply-ready error (501) when the base64 or the layout is bad.
Result<PlainCredentials> decodePlainResponse(std::string_view base64);

}  // namespace pw::smtp
