// Raw message files: every stored message kept whole, exactly as received,
// in a file of its own beside the mailbox file:
//
//   <dataDir>/<address>.raw/<ID>.eml
//
// The mailbox file never refers to these files and its layout knows nothing
// of them: a message has a raw file when a file of its ID's name exists.
// Backups copy the mailbox file only.
//
// Life of a raw file (the mailbox and the SMTP intake follow these rules):
//  - Written, and its bytes flushed, before the journal record of its
//    message is appended; its folder is flushed before that record is
//    (Mailbox's journal flush does both, for every delivery waiting on it),
//    so a message on disk never lacks bytes that a reply promised. The
//    copies of one delivery may share one file through hard links (one name
//    per copy).
//  - Removed after the record that drops its message is on disk (expunge).
//  - Orphans (a crash during the raw write, between it and the record, or
//    between the removal's record and the file's removal) are removed at
//    load; see Mailbox::removeOrphanRawFiles.
//
// File names come from message IDs, which a mailbox file may hold in any
// form; only IDs that make a plain file name (isSafeRawId) get a raw file, so
// no ID read from a file can name a path outside the folder.
//
// Thread-safe: plain functions over the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace pw::store {

inline constexpr std::string_view kRawDirSuffix = ".raw";
inline constexpr std::string_view kRawFileSuffix = ".eml";
// The longest ID that names a raw file (a UUID has 36 characters).
inline constexpr std::size_t kMaxRawIdBytes = 128;
// A raw file longer than this is not read (the largest message the SMTP
// listeners accept is far smaller).
inline constexpr std::size_t kMaxRawFileBytes = std::size_t{1} << 30;

// True when `id` can name a raw file: 1 to kMaxRawIdBytes bytes of ASCII
// letters, digits, "-" and "_". The IDs the system makes (UUIDs) always can.
bool isSafeRawId(std::string_view id);

std::string rawDir(std::string_view dataDir, std::string_view address);  // <dir>/<address>.raw
// <dir>/<address>.raw/<id>.eml; empty when the ID is not safe.
std::string rawPath(std::string_view dataDir, std::string_view address, std::string_view id);

// Writes `bytes` to the new file `path` and flushes them, but not the folder
// (the caller does, see above); the folder is made, and its parent flushed,
// when new. A failed write leaves no file.
Status writeRawFile(const std::string& path, std::string_view bytes);
// Gives the file at `from` a second name `to` and flushes the folder of `to`
// (unless `flushFolder` is false: the caller then flushes it before it relies
// on the name, as for a written file). Fails when `from` is gone or the two
// lie on different file systems.
Status linkRawFile(const std::string& from, const std::string& to, bool flushFolder = true);
// Removes the file; a file that is already gone is not an error.
Status removeRawFile(const std::string& path);

// The IDs that have a raw file in `dir`, and the names in it that are
// leftovers (temporary files of an interrupted write, names that no safe ID
// makes are not listed at all). A missing folder holds nothing.
struct RawListing {
  std::unordered_set<std::string> ids;
  std::vector<std::string> leftovers;
};
Result<RawListing> listRawFiles(const std::string& dir);

}  // namespace pw::store
