// Random identifiers: UUID version 4 from the operating system's CSPRNG (via
// OpenSSL's RAND_bytes). Thread-safe.
#pragma once

#include <string>

namespace pw {

// A new random UUID (version 4, RFC 4122 variant) in canonical lower-case form:
// 8-4-4-4-12 hexadecimal digits with hyphens, 36 characters.
// Never fails: when OpenSSL cannot deliver random bytes, getrandom(2) does;
// when neither can, the process cannot make safe identifiers and aborts.
std::string newUUIDv4();

}  // namespace pw
