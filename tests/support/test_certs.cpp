/*
 * Generates keys and X.509 certificates with OpenSSL and returns them as PEM text. makeCert fills
 * in the serial, validity, names, extensions and signature. TestCA keeps an ECDSA CA key and a
 * self-signed CA certificate for its lifetime and signs leaves with them, while selfSigned signs a
 * leaf with the leaf's own key. Each checked OpenSSL failure throws through die.
 */
#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace pw::test {
namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

EVP_PKEY* newKey(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::ECDSA: k = EVP_EC_gen("P-256"); break;
    case KeyKind::RSA: k = EVP_RSA_gen(2048); break;
    case KeyKind::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (k == nullptr) die("key generation failed");
  return k;
}

// The BIO is freed here, so callers must not touch it after this call.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return s;
}

std::string certText(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, x) != 1) die("PEM_write_bio_X509");
  return bioText(bio);
}

// traditional selects the algorithm-specific PEM block instead of PKCS #8.
std::string keyText(EVP_PKEY* k, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) die("PEM_write_bio_PrivateKey");
  return bioText(bio);
}

void addExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set on the context so that extensions referring to either one can be
  // resolved.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("extension " + value);
  // X509_add_ext keeps its own copy, so the local extension is freed right away.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuerKey (self-signed when issuer is null).
X509* makeCert(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& names,
               std::chrono::seconds notBefore, std::chrono::seconds notAfter, bool isCA, X509* issuer,
               EVP_PKEY* issuerKey) {
  X509* x = X509_new();
  // The value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Validity is given as offsets from now: the default spec gives -1 hour and +365 days.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(notAfter.count()));
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Postwick tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer, the subject name is reused, so the certificate is self-issued.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (isCA) {
    addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, iss, NID_ext_key_usage, "serverAuth");
    std::string san;
    // Example: names {"a.test","b.test"} give "DNS:a.test,DNS:b.test"; an empty list adds no SAN.
    for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    if (!san.empty()) addExt(x, iss, NID_subject_alt_name, san);
  }
  EVP_PKEY* signer = issuerKey ? issuerKey : key;
  // Ed25519 signs without a separate digest, so OpenSSL must be given a null md there.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x, signer, md) == 0) die("X509_sign");
  return x;
}

}  // namespace

TestCA::TestCA(const std::string& cn) {
  key_ = newKey(KeyKind::ECDSA);
  // The CA is valid from one day ago for ten years.
  cert_ = makeCert(key_, cn, {}, -std::chrono::hours(24), std::chrono::hours(24 * 3650), true, nullptr, nullptr);
  certPem_ = certText(cert_);
}

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

PemPair TestCA::issue(const CertSpec& spec) const {
  EVP_PKEY* k = newKey(spec.key);
  // The first name becomes the CN, or "test" when the list is empty.
  std::string cn = spec.names.empty() ? "test" : spec.names.front();
  X509* x = makeCert(k, cn, spec.names, spec.notBefore, spec.notAfter, false, cert_, key_);
  PemPair p{certText(x), keyText(k, spec.traditionalKey), certPem_};
  X509_free(x);
  EVP_PKEY_free(k);
  return p;
}

PemPair selfSigned(const CertSpec& spec) {
  EVP_PKEY* k = newKey(spec.key);
  std::string cn = spec.names.empty() ? "test" : spec.names.front();
  X509* x = makeCert(k, cn, spec.names, spec.notBefore, spec.notAfter, false, nullptr, nullptr);
  PemPair p{certText(x), keyText(k, spec.traditionalKey), ""};
  X509_free(x);
  EVP_PKEY_free(k);
  return p;
}

void writePem(const std::filesystem::path& p, const std::string& content) {
  // Parent directories are created first, so a path like certs/x.pem works even in an empty
  // directory.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) die("cannot write " + p.string());
}

std::string commonName(X509* cert) {
  if (cert == nullptr) return "";
  char buf[256] = {};
  // A negative return means the name has no CN entry, so the result is "".
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf) < 0) return "";
  return buf;
}

}  // namespace pw::test
