/*
 * Turns the thread's OpenSSL error queue into one "tls: ..." text.
 */
#include "tls/ssl_error.h"

#include <openssl/err.h>

#include <fmt/format.h>

namespace pw::tls {

// Uses the oldest entry and discards the rest; an unknown reason prints as eight hex digits.
std::string takeSslError(const char* fallback) {
  unsigned long first = ERR_get_error();
  clearSslErrors();
  if (first == 0) return fmt::format("tls: {}", fallback);
  const char* reason = ERR_reason_error_string(first);
  if (reason == nullptr) return fmt::format("tls: error {:08X}", first);
  return fmt::format("tls: {}", reason);
}

void clearSslErrors() { ERR_clear_error(); }

}  // namespace pw::tls
