// A certificate chain with its private key, loaded from PEM text.
//
// Trusts: nothing in the files (they are parsed by OpenSSL); bounds: a PEM
// file of at most kMaxPemFileSize bytes.
//
// PEM content: one or more CERTIFICATE blocks (the leaf first, then any
// intermediates) and one private-key block ("PRIVATE KEY" in PKCS #8, "RSA
// PRIVATE KEY" in PKCS #1, "EC PRIVATE KEY" in SEC 1; RSA, ECDSA or Ed25519).
// Other blocks are skipped. The key must belong to the leaf. A Certificate
// is immutable and may be shared between threads.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::tls {

inline constexpr std::size_t kMaxPemFileSize = 1024 * 1024;

class Certificate {
 public:
  Certificate(std::vector<X509*> chain, EVP_PKEY* key);  // takes ownership
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* leaf() const { return chain_.front(); }
  // The certificates after the leaf.
  std::vector<X509*> intermediates() const { return {chain_.begin() + 1, chain_.end()}; }
  EVP_PKEY* key() const { return key_; }
  // The leaf's not-after time (seconds since the Unix epoch, UTC), or an
  // error when the leaf's validity cannot be read.
  Result<int64_t> notAfter() const;

 private:
  std::vector<X509*> chain_;
  EVP_PKEY* key_;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// Builds a certificate from PEM text: every CERTIFICATE block of certPem and
// the first private-key block of keyPem (the same text may be given twice).
// Errors read "tls: ..." as the cause of a failed load.
Result<CertificatePtr> x509KeyPair(std::string_view certPem, std::string_view keyPem);

// Reads a whole PEM file of at most kMaxPemFileSize bytes. Errors:
// "open <path>: <reason>", "read <path>: file larger than N bytes".
Result<std::string> readPemFile(const std::string& path);

// Reads both files and calls x509KeyPair. A file that cannot be read fails
// with "open <path>: <reason>".
Result<CertificatePtr> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace pw::tls
