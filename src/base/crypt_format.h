// Telling a stored password hash from a clear-text password.
//
// A password value of config.ini is a crypt(3) hash when it begins with the
// prefix of one of the methods the server verifies: "$y$" (yescrypt), "$6$"
// (SHA-512-crypt), "$5$" (SHA-256-crypt), "$2b$" or "$2y$" (bcrypt). Any other
// value is a clear-text password. The prefix alone decides, so a mistyped
// hash is still a hash (one that matches no password) and never turns into a
// clear-text password anyone could type.
//
// Pure and thread-safe.
#pragma once

#include <string_view>

namespace pw {

bool isCryptHash(std::string_view value);

}  // namespace pw
