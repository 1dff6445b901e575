// Backups of mailbox files, taken when the registry first loads a mailbox.
//
// A backup of "<dir>/<name>.<ext>" is "<backupDir>/<name>-YYYYMMDD-HHMMSS.json"
// (local time of the copy), a byte-for-byte copy written atomically; a backup
// made in the same second as an earlier one of the same file replaces it. Each
// mailbox file keeps its ten newest backups. Failures are logged and never stop
// a load. Thread-safe as far as the file system is (the registry takes at most
// one backup per address at a time).
#pragma once

#include <cstddef>
#include <string>

#include "base/time.h"

namespace pw::store {

inline constexpr std::size_t kBackupsKept = 10;

// Copies the mailbox file into `backupDir` (created 0755 when missing), then
// rotates that file's backups. Returns the backup's path, or "" when none was
// written (each failure logged).
std::string createMailboxBackup(const std::string& mailboxPath, const std::string& backupDir);
std::string createMailboxBackup(const std::string& mailboxPath, const std::string& backupDir, const Time& now);

// Deletes all but the `keepCount` newest (by modification time) backups named
// `mailboxBaseName` + "-" + fifteen-character timestamp + ".json" in `backupDir`;
// other names (another address that starts with the same text) are never
// touched. A backup whose time cannot be read is left alone.
void manageBackups(const std::string& backupDir, const std::string& mailboxBaseName, std::size_t keepCount);

// The base name used for a mailbox file's backups: its file name without the
// last extension ("a@b.mailbox" for ".../a@b.mailbox.json").
std::string backupBaseName(const std::string& mailboxPath);

}  // namespace pw::store
