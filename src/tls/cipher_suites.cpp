/*
 * Lists the TLS 1.2 cipher suites the server allows, in preference order, and joins their OpenSSL
 * names into the string that the context policy passes to SSL_CTX_set_cipher_list.
 */
#include "tls/cipher_suites.h"

namespace pw::tls {

const std::vector<CipherSuite>& secureCipherSuites() {
  // A function-local static is built once on first call, and C++ makes that initialisation
  // thread-safe.
  static const std::vector<CipherSuite> suites = {
      {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
  };
  return suites;
}

std::string secureCipherList() {
  std::string list;
  for (const auto& s : secureCipherSuites()) {
    // The separator goes only between names, so the result is
    // "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:…" with no leading or trailing
    // colon.
    if (!list.empty()) list += ':';
    list += s.opensslName;
  }
  return list;
}

}  // namespace pw::tls
