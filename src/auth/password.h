// Checking a password against its stored form, and making a stored hash.
//
// A stored value is either a crypt(3) hash (base/crypt_format.h says which
// values are), verified with libxcrypt's crypt_r, or a clear-text password,
// compared in constant time: both sides are hashed with SHA-256 and the
// digests compared with CRYPTO_memcmp, so neither the position of the first
// difference nor the length of the stored password shows in the time taken.
//
// A hash is slow on purpose (yescrypt takes tens of milliseconds of CPU):
// callers verify outside any lock. Nothing here logs.
//
// Thread-safe: every call works on its own state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::auth {

// True when `given` is the password that `stored` holds. A password with a
// NUL byte never matches a hash (crypt(3) would read it only up to the NUL).
bool passwordMatches(std::string_view stored, std::string_view given);

// A new yescrypt hash of `password` ("$y$..."), with a fresh random salt and
// the library's default cost. Fails for a password with a NUL byte, or when
// the library cannot hash.
Result<std::string> hashPassword(std::string_view password);

}  // namespace pw::auth
