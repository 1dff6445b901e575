// The TLS 1.2 cipher suites the server's certificate configurations allow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pw::tls {

struct CipherSuite {
  uint16_t id;                   // as in the TLS registry
  std::string_view name;         // the registry's name
  std::string_view opensslName;  // OpenSSL's name for the same suite
};

// In order of preference: ECDHE with AES-256-GCM, AES-128-GCM and
// ChaCha20-Poly1305, the ECDSA variant before the RSA one. TLS 1.3 suites are
// not listed; TLS 1.3 keeps the library's own.
const std::vector<CipherSuite>& secureCipherSuites();

// The suites joined with ':' for SSL_CTX_set_cipher_list.
std::string secureCipherList();

}  // namespace pw::tls
