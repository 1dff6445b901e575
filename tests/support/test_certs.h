// Test certificates made at test time: a throw-away CA and leaf certificates
// for given names, key types and validity windows, as PEM text.
//
//   pw::test::TestCA ca;
//   auto leaf = ca.issue({.names = {"mail.test"}});
//   pw::test::writeFile(dir / "certs/mail.test.pem", leaf.cert);
//   pw::test::writeFile(dir / "certs/mail.test.key", leaf.key);
//
// Failures throw std::runtime_error (test code only). Thread-safe once built.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pw::test {

enum class KeyKind { ECDSA, RSA, Ed25519 };

struct CertSpec {
  std::vector<std::string> names = {"localhost"};                // DNS names; the first is also the CN
  std::chrono::seconds notBefore = -std::chrono::hours(1);       // relative to now
  std::chrono::seconds notAfter = std::chrono::hours(24 * 365);  // relative to now
  KeyKind key = KeyKind::ECDSA;
  // Key block as "RSA PRIVATE KEY" / "EC PRIVATE KEY" instead of PKCS #8
  // "PRIVATE KEY" (not for Ed25519).
  bool traditionalKey = false;
};

struct PemPair {
  std::string cert;                                    // the leaf certificate alone
  std::string key;                                     // its private key
  std::string caCert;                                  // the issuing CA's certificate
  std::string chain() const { return cert + caCert; }  // leaf, then CA
  std::string combined() const { return chain() + key; }
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "Postwick Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  PemPair issue(const CertSpec& spec) const;
  const std::string& certPem() const { return certPem_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string certPem_;
};

// A self-signed certificate (its own CA), for the simplest cases.
PemPair selfSigned(const CertSpec& spec);

// Writes `content` to `p`, creating missing parent directories.
void writePem(const std::filesystem::path& p, const std::string& content);

// The subject CN of a certificate, or "" (to check which one was served).
std::string commonName(X509* cert);

}  // namespace pw::test
