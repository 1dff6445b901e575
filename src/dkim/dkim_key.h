// DKIM private keys: loading a PEM key, making a new RSA key, and the DNS
// record that publishes a key's public half.
//
// Accepted keys: RSA of at least kMinRsaBits bits and Ed25519, in PEM
// ("PRIVATE KEY" PKCS #8 or "RSA PRIVATE KEY" PKCS #1, unencrypted); anything
// else is refused with an error naming what was found. Trusts nothing in the
// file (OpenSSL parses it); bounds: a file of at most kMaxKeyFileBytes.
// A PrivateKey is immutable and may be used from several threads at once.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::dkim {

inline constexpr int kMinRsaBits = 2048;
inline constexpr int kGeneratedRsaBits = 2048;
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
// One character-string of a DNS TXT record holds at most this many bytes.
inline constexpr std::size_t kTxtStringBytes = 255;

enum class Algorithm { RsaSha256, Ed25519Sha256 };

// "rsa-sha256" or "ed25519-sha256", the value of a=.
std::string_view algorithmName(Algorithm a);

struct PrivateKey {
  Algorithm algorithm = Algorithm::RsaSha256;
  std::shared_ptr<EVP_PKEY> pkey;  // never null in a loaded key
};

// The key in `pem`. Errors name the cause ("RSA key of 1024 bits, at least
// 2048 needed", "unsupported key type EC", "no private key in PEM data").
Result<PrivateKey> parsePrivateKey(std::string_view pem);

// The key in the file at `path` (read whole, at most kMaxKeyFileBytes).
Result<PrivateKey> loadPrivateKey(const std::string& path);

// A new RSA key of kGeneratedRsaBits bits, as PKCS #8 PEM text.
Result<std::string> generateRsaKeyPem();

// The TXT record's text for `key`: "v=DKIM1; k=rsa; p=<base64 of the DER
// public key>" or "v=DKIM1; k=ed25519; p=<base64 of the 32 raw bytes>".
Result<std::string> publicKeyRecord(const PrivateKey& key);

// `record` as the character-strings of a TXT record: each at most
// kTxtStringBytes, in double quotes, separated by one space.
std::string txtStrings(std::string_view record);

// True for a name usable as a DKIM domain or selector: dot-separated labels
// of letters, digits, "-" and "_", none empty, at most 253 bytes in all.
bool isDnsName(std::string_view name);

}  // namespace pw::dkim
