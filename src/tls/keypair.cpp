/*
 * Loads a certificate chain and its private key from PEM text or files. readPemFile reads a file
 * under a size cap, and x509KeyPair splits each text into PEM blocks with OpenSSL. It decodes
 * every CERTIFICATE block into the chain, takes the first private-key block, parses it and checks
 * it against the leaf before a Certificate takes ownership of both. The OpenSSL error queue is
 * emptied after each expected failure, so stale entries never reach a later takeSslError.
 */
#include "tls/keypair.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "tls/ssl_error.h"

namespace pw::tls {

// x509KeyPair builds a Certificate only from a non-empty chain, which leaf() relies on through
// front().
Certificate::Certificate(std::vector<X509*> chain, EVP_PKEY* key) : chain_(std::move(chain)), key_(key) {}

Certificate::~Certificate() {
  for (X509* c : chain_) X509_free(c);
  EVP_PKEY_free(key_);
}

// ASN1_TIME_to_tm gives broken-down UTC time, and timegm converts it as UTC rather than local
// time.
Result<int64_t> Certificate::notAfter() const {
  const ASN1_TIME* t = X509_get0_notAfter(leaf());
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return fail("x509: invalid validity period");
  return static_cast<int64_t>(::timegm(&tm));
}

namespace {

// type is the PEM label and der the base64-decoded body.
struct PemBlock {
  std::string type;
  std::string der;
};

// Every PEM block of the text, in order; stops at the first undecodable one.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio allocates name, header and data, which are freed below; the header is dropped.
    // A return other than 1 means the end of the text or an undecodable block.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  clearSslErrors();  // the end of the text is reported as an error
  return blocks;
}

// " PRIVATE KEY" is 12 characters, so a label needs a prefix before it, as in "EC PRIVATE KEY";
// the bare " PRIVATE KEY" is rejected.
bool isKeyType(const std::string& type) {
  return type == "PRIVATE KEY" || (type.size() > 12 && type.compare(type.size() - 12, 12, " PRIVATE KEY") == 0);
}

// {"A", "B"} gives "[A B]".
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

// d2i advances p, so it is rewound before the fallback. d2i_AutoPrivateKey detects the format for
// plain "PRIVATE KEY" or when the typed decode fails. Failure shows as a null result, so the queue
// is cleared.
EVP_PKEY* parseKey(const PemBlock& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
  long len = static_cast<long>(b.der.size());
  EVP_PKEY* key = nullptr;
  if (b.type == "RSA PRIVATE KEY") key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  if (b.type == "EC PRIVATE KEY") key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  if (key == nullptr) {
    p = reinterpret_cast<const unsigned char*>(b.der.data());
    key = d2i_AutoPrivateKey(nullptr, &p, len);
  }
  clearSslErrors();
  return key;
}

}  // namespace

Result<std::string> readPemFile(const std::string& path) {
  // The first letter of the strerror text is lowered, e.g. "No such file or directory" becomes "no
  // such file or directory".
  auto sysErr = [&](const char* op, int err) {
    std::string why = ::strerror(err);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return failf("{} {}: {}", op, path, why);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysErr("read", err);
  }
  // A file whose size is known to exceed the cap is rejected before any read.
  if (st.st_size > static_cast<off_t>(kMaxPemFileSize)) {
    ::close(fd);
    return failf("read {}: file larger than {} bytes", path, kMaxPemFileSize);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysErr("read", err);
    }
    if (n == 0) break;
    // The running total also bounds content that st_size understates; exactly kMaxPemFileSize
    // bytes pass, one more fails.
    if (out.size() + static_cast<std::size_t>(n) > kMaxPemFileSize) {
      ::close(fd);
      return failf("read {}: file larger than {} bytes", path, kMaxPemFileSize);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<CertificatePtr> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
  std::vector<X509*> chain;
  // The chain holds raw X509 pointers until the Certificate is built, so every failure path must
  // free them.
  auto freeChain = [&chain] {
    for (X509* c : chain) X509_free(c);
    chain.clear();
  };
  std::vector<std::string> skipped;
  // Non-certificate labels are kept for the error text; a block that cannot be decoded ends the
  // scan without an error.
  for (const auto& b : pemBlocks(certPem)) {
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (c == nullptr) {
      clearSslErrors();
      freeChain();
      return fail("x509: malformed certificate");
    }
    chain.push_back(c);
  }
  if (chain.empty()) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
    // The "switched" hint is given only when the single skipped block is a key.
    if (skipped.size() == 1 && isKeyType(skipped[0])) {
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
          "PEM inputs may have been switched");
    }
    return failf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        typeList(skipped));
  }

  skipped.clear();
  const PemBlock* keyBlock = nullptr;
  // Held in a named variable because keyBlock points into it.
  auto keyBlocks = pemBlocks(keyPem);
  for (const auto& b : keyBlocks) {
    if (isKeyType(b.type)) {
      keyBlock = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (keyBlock == nullptr) {
    freeChain();
    if (skipped.empty()) return fail("tls: failed to find any PEM data in key input");
    // The hint is given only when the sole skipped block is a certificate.
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return fail("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return failf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        typeList(skipped));
  }
  EVP_PKEY* key = parseKey(*keyBlock);
  if (key == nullptr) {
    freeChain();
    return fail("tls: failed to parse private key");
  }
  // Compares the key with the leaf's public key, not with any intermediate.
  if (X509_check_private_key(chain.front(), key) != 1) {
    clearSslErrors();
    freeChain();
    EVP_PKEY_free(key);
    return fail("tls: private key does not match public key");
  }
  // From here the Certificate's destructor frees the chain and the key.
  return CertificatePtr(std::make_shared<Certificate>(std::move(chain), key));
}

// Read errors are passed on unchanged; the key file is read only if the certificate file was read.
Result<CertificatePtr> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = readPemFile(certFile);
  if (!cert) return fail(std::move(cert).error());
  auto key = readPemFile(keyFile);
  if (!key) return fail(std::move(key).error());
  return x509KeyPair(*cert, *key);
}

}  // namespace pw::tls
