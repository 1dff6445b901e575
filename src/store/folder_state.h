// A user's folder state file: "<dataDir>/<address>.folders/folders.state",
// the UID validity of each folder and the names the user subscribed to.
//
// Which folders exist is told by their mailbox files, not by this file; it
// only keeps what the mailbox files cannot hold. A text file, one item a line:
//
//   postwick-folders 1
//   next-uidvalidity <n>
//   uidvalidity <n> <folder name>
//   subscribed <mailbox name>
//
// Names are UTF-8 and hold no control characters, so the rest of a line is
// the name. Written whole with fs::writeFileAtomic (atomic and durable).
// Reading trusts nothing: the file is bounded (kMaxFolderStateBytes), a line
// that does not parse or names an invalid folder is skipped, and a file
// without the first line is not a state file.
//
// Pure functions (apart from readFolderState/writeFolderState), thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::store {

inline constexpr std::string_view kFolderStateName = "folders.state";
inline constexpr std::size_t kMaxFolderStateBytes = 1 << 20;
// At most this many folders per user (and as many subscriptions).
inline constexpr std::size_t kMaxFoldersPerUser = 2000;

struct FolderState {
  uint32_t nextUidValidity = 1;
  std::map<std::string, uint32_t> uidValidity;  // folder name -> its UIDVALIDITY
  std::set<std::string> subscribed;             // mailbox names, INBOX included
  bool operator==(const FolderState&) const = default;

  // A UIDVALIDITY never handed out before for this user, at least `now`
  // (seconds since the epoch), so that a folder made again under an old name
  // tells clients that their UIDs are stale.
  uint32_t takeUidValidity(uint32_t now);
};

std::string encodeFolderState(const FolderState& state);
// nullopt when `text` does not start with the header line.
std::optional<FolderState> decodeFolderState(std::string_view text);

// The file of `folderDir`; a missing file gives nullopt (a user's first use).
Result<std::optional<FolderState>> readFolderState(const std::string& folderDir);
Status writeFolderState(const std::string& folderDir, const FolderState& state);

}  // namespace pw::store
