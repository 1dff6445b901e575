/*
 * Builds version 4 UUIDs from 16 random bytes, taken from OpenSSL or else from getrandom(2), and
 * aborts when neither source yields them.
 */
#include "base/uuid.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"

namespace pw {

namespace {

// Loops because getrandom may return fewer bytes than asked for, or be interrupted by a signal
// (EINTR).
bool systemRandom(uint8_t* out, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    ssize_t got = ::getrandom(out + have, n - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::string newUUIDv4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1 && !systemRandom(b.data(), b.size())) {
    LOG("错误: 无法获取随机数，无法生成邮件标识");
    std::abort();
  }
  // The top nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10, leaving 122
  // random bits.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

}  // namespace pw
