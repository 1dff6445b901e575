/*
 * The hash-or-clear-text decision rests only on a known crypt(3) prefix.
 */
#include "base/crypt_format.h"

namespace pw {

bool isCryptHash(std::string_view value) {
  for (std::string_view prefix : {"$y$", "$6$", "$5$", "$2b$", "$2y$"}) {
    if (value.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace pw
