// DKIM signatures of outgoing messages: relaxed/relaxed canonicalization,
// rsa-sha256 or ed25519-sha256 (the Ed25519 signature is made over the
// SHA-256 digest of the signed header data), the body hash over the whole
// body, and the header fields a reader sees: From (signed once more than it
// occurs, so that no From can be added), To, Cc, Subject, Date, Message-ID,
// Reply-To, In-Reply-To, References, MIME-Version, Content-Type and
// Content-Transfer-Encoding when present.
//
// The signature is one "DKIM-Signature:" field to put before the message,
// folded so that no line is longer than 78 characters; the message itself is
// not changed. Input bounds are those of canon.h; a message beyond them is
// an error, never a crash.
//
// A KeySet is built once at start-up and then only read: sign() may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dkim/dkim_key.h"

namespace pw::dkim {

inline constexpr std::size_t kMaxSignatureLine = 78;

struct SigningKey {
  std::string domain;    // d=
  std::string selector;  // s=
  PrivateKey key;
};

// The key of `domain` in the file `keyFile`, to be published under
// `selector`. Errors: a domain or selector that is not a DNS name, and those
// of loadPrivateKey.
Result<SigningKey> loadSigningKey(const std::string& domain, const std::string& selector, const std::string& keyFile);

// The "DKIM-Signature: ...\r\n" field that signs `message` with `key`, with
// t=`timestamp` (seconds since the Unix epoch). Errors: those of
// splitMessage, and a failure of the signing itself.
Result<std::string> signatureField(std::string_view message, const SigningKey& key, int64_t timestamp);

// The signing keys of the served domains.
class KeySet {
 public:
  // Adds (or replaces) the key of `key.domain`.
  void add(SigningKey key);
  // The key of `domain` (exact match), or null.
  const SigningKey* find(std::string_view domain) const;
  std::size_t size() const { return keys_.size(); }

  // `message` with the signature of `senderDomain`'s key before it. The
  // message unchanged when the domain has no key, or when signing fails
  // (logged): a message is sent unsigned rather than not at all.
  std::string sign(std::string message, std::string_view senderDomain) const;

 private:
  std::map<std::string, SigningKey, std::less<>> keys_;
};

}  // namespace pw::dkim
