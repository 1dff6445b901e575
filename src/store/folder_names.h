// Folder names and the file names they give.
//
// A user's mailboxes are INBOX (the mailbox file "<address>.mailbox.json" of
// paths.h) and folders, each a mailbox of the same layout under
// "<dataDir>/<address>.folders/": "<stem>.mailbox.json" with its journal and
// raw folder "<stem>.raw/". A folder name is UTF-8 text with "/" between the
// levels of its hierarchy ("Archive/2024"); its stem is the name with "%",
// "/" and a leading "." written as "%25", "%2F" and "%2E", so every name
// gives one plain file name and the stem gives the name back.
//
// Names are checked before they name anything: see checkFolderName. Pure
// functions, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::store {

inline constexpr std::string_view kInboxName = "INBOX";
inline constexpr char kFolderDelimiter = '/';
inline constexpr std::string_view kFolderDirSuffix = ".folders";
// The longest stem: the longest name made from it (an unreadable file kept
// aside, "<stem>.mailbox.json.unreadable-<stamp>-<n>") stays within NAME_MAX.
inline constexpr std::size_t kMaxFolderStemBytes = 200;

// Why a name cannot be a folder, or nothing when it can: empty, not UTF-8, a
// control character (below 0x20, or 0x7F), an empty level ("a//b", a leading
// or trailing "/"), a level "." or "..", INBOX (in any letter case) as the
// first level, a name ending with ".mailbox" (its stem's older file name
// would be another folder's mailbox file), or a stem longer than
// kMaxFolderStemBytes.
std::optional<std::string> folderNameProblem(std::string_view name);
// The same as an error: "邮箱名无效: <name> (<problem>)".
Status checkFolderName(std::string_view name);

// The stem of a valid folder name (see the file comment).
std::string folderStem(std::string_view name);
// The name of a stem, or nullopt when `stem` is not one that folderStem
// makes from a valid name.
std::optional<std::string> folderNameOfStem(std::string_view stem);

// True when `name` lies below `parent` in the hierarchy ("a/b" below "a").
bool isBelow(std::string_view name, std::string_view parent);

// The standard folders made for every user at first use, with their
// special-use attribute (RFC 6154).
struct StandardFolder {
  std::string_view name;
  std::string_view attribute;
};
inline constexpr StandardFolder kStandardFolders[] = {
    {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"}, {"Archive", "\\Archive"},
};
// The special-use attribute of a folder name, "" for none.
std::string_view specialUseOf(std::string_view name);

}  // namespace pw::store
