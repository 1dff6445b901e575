/*
 * Loads, checks and generates DKIM private keys through OpenSSL, and turns a key's public half
 * into TXT record text. parsePrivateKey reads PEM from memory, refuses encrypted keys, and keeps
 * only RSA keys of at least kMinRsaBits bits or Ed25519 keys. loadPrivateKey reads the file under
 * the same size bound first. Each OpenSSL failure empties the thread's error queue through
 * takeCryptoError, so no entry is left behind for a later call. Raw OpenSSL objects are held by
 * unique_ptr deleters or a shared_ptr, so they are freed on every return path.
 */
#include "dkim/dkim_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fs.h"

namespace pw::dkim {

namespace {

// 253 is the longest textual DNS name without a trailing dot.
constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kEd25519KeyBytes = 32;

// Empties this thread's OpenSSL error queue; its first entry's reason, or
// `fallback` when it was empty.
std::string takeCryptoError(const char* fallback) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  // ERR_get_error gives 0 on an empty queue, and a code may have no registered reason string, so
  // both cases fall back.
  const char* reason = first == 0 ? nullptr : ERR_reason_error_string(first);
  return reason == nullptr ? std::string(fallback) : std::string(reason);
}

// Never asks for a passphrase: an encrypted key fails to load instead of
// prompting on the console.
int noPassphrase(char*, int, int, void*) { return 0; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// PrivateKey copies share one EVP_PKEY, which is freed when the last copy goes.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string_view algorithmName(Algorithm a) { return a == Algorithm::Ed25519Sha256 ? "ed25519-sha256" : "rsa-sha256"; }

Result<PrivateKey> parsePrivateKey(std::string_view pem) {
  // This bound also keeps the size within int range for the cast on the next line.
  if (pem.size() > kMaxKeyFileBytes) return failf("key larger than {} bytes", kMaxKeyFileBytes);
  // A read-only memory BIO reads `pem` in place, which is valid because `pem` outlives `bio`.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(takeCryptoError("out of memory"));
  // The reader accepts both PKCS #8 and traditional PEM. With noPassphrase, an encrypted key gives
  // null here instead of prompting.
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
  if (raw == nullptr)
    return failf("no usable private key in the PEM data (an unencrypted RSA or Ed25519 key is needed; OpenSSL: {})",
                 takeCryptoError("not found"));
  PrivateKey key;
  // The key is owned before the type checks, so each rejecting return below frees it.
  key.pkey = ownKey(raw);
  switch (EVP_PKEY_get_base_id(raw)) {
    case EVP_PKEY_RSA: {
      // A 1024-bit key returns "RSA key of 1024 bits, at least 2048 needed".
      const int bits = EVP_PKEY_get_bits(raw);
      if (bits < kMinRsaBits) return failf("RSA key of {} bits, at least {} needed", bits, kMinRsaBits);
      key.algorithm = Algorithm::RsaSha256;
      return key;
    }
    case EVP_PKEY_ED25519: key.algorithm = Algorithm::Ed25519Sha256; return key;
    default: {
      // The type name may be null, so it is printed as "unknown".
      const char* type = EVP_PKEY_get0_type_name(raw);
      return failf("unsupported key type {} (RSA or Ed25519 needed)", type == nullptr ? "unknown" : type);
    }
  }
}

Result<PrivateKey> loadPrivateKey(const std::string& path) {
  auto text = fs::readFile(path, kMaxKeyFileBytes);
  if (!text) return fail(std::move(text).error());
  auto key = parsePrivateKey(*text);
  if (!key) return fail(key.error().wrap(path + ": "));
  return key;
}

Result<std::string> generateRsaKeyPem() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // The steps short-circuit, and `raw` stays null unless keygen succeeded, so a failure leaves
  // nothing to free.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kGeneratedRsaBits) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return failf("RSA key generation failed: {}", takeCryptoError("unknown error"));
  }
  const auto key = ownKey(raw);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // With a null cipher the key is written unencrypted as PKCS #8 "PRIVATE KEY".
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failf("writing the key failed: {}", takeCryptoError("unknown error"));
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so it is copied into a string before `bio` is freed
  // on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> publicKeyRecord(const PrivateKey& key) {
  if (key.algorithm == Algorithm::Ed25519Sha256) {
    unsigned char pub[kEd25519KeyBytes];
    std::size_t len = sizeof pub;
    // `len` is in/out and must come back as exactly 32 bytes.
    if (EVP_PKEY_get_raw_public_key(key.pkey.get(), pub, &len) != 1 || len != kEd25519KeyBytes) {
      return failf("reading the public key failed: {}", takeCryptoError("unknown error"));
    }
    return "v=DKIM1; k=ed25519; p=" + encodeBase64(std::string_view(reinterpret_cast<const char*>(pub), len));
  }
  unsigned char* der = nullptr;
  // With a null `der`, i2d_PUBKEY allocates the SubjectPublicKeyInfo DER, which is released after
  // encoding.
  const int len = i2d_PUBKEY(key.pkey.get(), &der);
  if (len <= 0) return failf("reading the public key failed: {}", takeCryptoError("unknown error"));
  std::string p = encodeBase64(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return "v=DKIM1; k=rsa; p=" + p;
}

std::string txtStrings(std::string_view record) {
  std::string out;
  // The do-while makes an empty record give one empty string. A 300-byte record gives a quoted
  // 255-byte piece, a space and a quoted 45-byte piece.
  do {
    const std::string_view piece = record.substr(0, kTxtStringBytes);
    record.remove_prefix(piece.size());
    if (!out.empty()) out += ' ';
    out += fmt::format("\"{}\"", piece);
  } while (!record.empty());
  return out;
}

bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDnsName) return false;
  // labelStart is true at the start and after each dot. A dot while it is set means an empty
  // label, so "a..b" fails at the second dot, and "mail." fails at the end.
  bool labelStart = true;
  for (char c : name) {
    if (c == '.') {
      if (labelStart) return false;
      labelStart = true;
    } else if (isLabelChar(c)) {
      labelStart = false;
    } else {
      return false;
    }
  }
  return !labelStart;
}

}  // namespace pw::dkim
