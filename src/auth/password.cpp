#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "base/crypt_format.h"

namespace pw::auth {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Equal-length digests, so the comparison takes the same time whatever the
// texts are.
bool equalConstantTime(std::string_view a, std::string_view b) {
  const Digest da = sha256(a);
  const Digest db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// crypt_r's scratch state (about 32 KiB: too big for a thread's stack),
// zeroed as the library wants it on first use and wiped afterwards.
struct CryptScratch {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
};

// crypt_r of `password` with `setting` (a stored hash, or a fresh salt), or
// nullopt when the library refuses (it answers "*0" or "*1" then).
std::optional<std::string> cryptText(std::string_view password, const char* setting) {
  std::string phrase(password);
  CryptScratch scratch;
  const char* out = ::crypt_r(phrase.c_str(), setting, scratch.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

}  // namespace

bool passwordMatches(std::string_view stored, std::string_view given) {
  if (!isCryptHash(stored)) return equalConstantTime(stored, given);
  if (given.find('\0') != std::string_view::npos) return false;
  const std::string setting(stored);
  const std::optional<std::string> computed = cryptText(given, setting.c_str());
  return computed && equalConstantTime(*computed, stored);
}

Result<std::string> hashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return fail("password contains a NUL byte");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // No random bytes given: the library takes them from the system.
  if (::crypt_gensalt_rn("$y$", 0, nullptr, 0, setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return failf("crypt_gensalt_rn: {}", std::error_code(errno, std::generic_category()).message());
  }
  auto hash = cryptText(password, setting.data());
  if (!hash) return fail("crypt_r failed to hash the password");
  return std::move(*hash);
}

}  // namespace pw::auth
