/*
 * Decides which addresses may name files and builds the store's paths by formatting alone, without
 * touching the file system.
 */
#include "store/paths.h"

#include <fmt/format.h>

namespace pw::store {

bool isSafeAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressBytes) return false;
  std::size_t at = address.find('@');
  // Needs exactly one "@" past the first byte: "@x", "x" and "a@b@c" all fail.
  if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != std::string_view::npos) return false;
  for (char ch : address) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so UTF-8 addresses are accepted.
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string mailboxPath(std::string_view dataDir, std::string_view address) {
  return fmt::format("{}/{}{}", dataDir, address, kMailboxSuffix);
}

std::string oldMailboxPath(std::string_view dataDir, std::string_view address) {
  return fmt::format("{}/{}{}", dataDir, address, kOldMailboxSuffix);
}

std::string backupDir(std::string_view dataDir) { return fmt::format("{}/{}", dataDir, kBackupSubdir); }

std::string fileTimestamp(const Time& t) {
  Civil c = civil(t);
  // Fields are zero-padded, so 9:05:07 gives "090507" after the dash.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.min, c.sec);
}

}  // namespace pw::store
