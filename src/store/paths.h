// Names of the mail store's files, and which addresses may name them.
//
// All files live in one data directory (`maildata`, relative to the working
// directory, in the running server): the current mailbox file
// "<address>.mailbox.json", the older form "<address>.json" (read only),
// backups in "backups/", and an unreadable mailbox file kept aside as
// "<address>.mailbox.json.unreadable-<YYYYMMDD-HHMMSS>". The address is used
// verbatim, so only addresses that make a safe file name are accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.h"

namespace pw::store {

inline constexpr std::string_view kDataDir = "maildata";
inline constexpr std::string_view kBackupSubdir = "backups";
inline constexpr std::string_view kMailboxSuffix = ".mailbox.json";
inline constexpr std::string_view kOldMailboxSuffix = ".json";
inline constexpr std::string_view kUnreadableInfix = ".unreadable-";
// The longest address accepted: the longest name made from it (the kept-aside
// unreadable file, with a counter) must stay within NAME_MAX (255).
inline constexpr std::size_t kMaxAddressBytes = 200;

// True when `address` can name files: exactly one "@", a non-empty part before
// it, no "/" or "\", no NUL or other control character (below 0x20, or 0x7F),
// and at most kMaxAddressBytes bytes. The registry refuses every other address.
bool isSafeAddress(std::string_view address);

std::string mailboxPath(std::string_view dataDir, std::string_view address);     // <dir>/<address>.mailbox.json
std::string oldMailboxPath(std::string_view dataDir, std::string_view address);  // <dir>/<address>.json
std::string backupDir(std::string_view dataDir);                                 // <dir>/backups

// "YYYYMMDD-HHMMSS" of `t` in its own zone: fifteen characters.
std::string fileTimestamp(const Time& t);

}  // namespace pw::store
